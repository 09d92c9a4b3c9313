"""What function and class objects look like from Python code."""
import asyncio
import inspect
import pickle

import pytest

from velmor_runtime.core.runtime import faultsort, policy, tokens
from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.tokens import TokenSemaphore
from velmor_runtime.core.runtime.waiters import parse_duration

from support import RUNTIME

FUNCTIONS = [
    # function, module, qualname, annotations
    (classify_failure, faultsort, "classify_failure", {"envelope_data": "dict", "return": "str"}),
    (parse_duration, None, "parse_duration", {"return": "float"}),
    (PolicyProvider.get_runtime_configs, policy, "PolicyProvider.get_runtime_configs", {"return": "Dict[str, Any]"}),
    (PolicyProvider.get_policy, policy, "PolicyProvider.get_policy", {"name": "str", "return": "Dict[str, Any]"}),
    (NoOpPolicyProvider.get_policy, policy, "NoOpPolicyProvider.get_policy", {"name": "str", "return": "Dict[str, Any]"}),
    (TokenSemaphore.set_capacity, tokens, "TokenSemaphore.set_capacity", {"queue": "str", "count": "int", "return": "None"}),
    (TokenSemaphore.try_acquire, tokens, "TokenSemaphore.try_acquire", {"queue": "str", "return": "bool"}),
]


@pytest.mark.parametrize("f, module, qualname, annotations", FUNCTIONS, ids=lambda v: getattr(v, "__qualname__", None))
def test_function_attributes(f, module, qualname, annotations):
    module = module or __import__(f"{RUNTIME}.waiters", fromlist=["*"])
    assert f.__name__ == qualname.rpartition(".")[2]
    assert f.__qualname__ == qualname
    assert f.__module__ == module.__name__
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)  # parameters in order, then return
    assert f.__globals__ is vars(module)
    assert f.__closure__ is None
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f._is_coroutine is False
    assert qualname in repr(f)
    assert not inspect.iscoroutinefunction(f) and not asyncio.iscoroutinefunction(f)
    code = f.__code__
    assert code.co_name == f.__name__ and code.co_qualname == qualname
    assert code.co_argcount == len(inspect.signature(f).parameters)
    assert code.co_kwonlyargcount == 0
    assert not code.co_flags & inspect.CO_COROUTINE


def test_code_object_names_parameters_then_locals():
    assert classify_failure.__code__.co_varnames == ("envelope_data", "last_event", "memory_mb")
    assert parse_duration.__code__.co_varnames[0] == "value"


def test_docstrings():
    assert classify_failure.__doc__.startswith("Classify a workflow failure based on envelope data.")
    assert parse_duration.__doc__.startswith("Parse a duration spec into seconds.")
    assert PolicyProvider.get_policy.__doc__.startswith("Get a specific policy configuration.")
    assert NoOpPolicyProvider.get_policy.__doc__ is None
    assert TokenSemaphore.try_acquire.__doc__.startswith("Atomically acquire a token from the queue.")


def test_signature_reports_names_kinds_and_string_annotations():
    sig = inspect.signature(NoOpPolicyProvider.get_policy)
    assert [(p.name, p.kind, p.annotation) for p in sig.parameters.values()] == [
        ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("name", inspect.Parameter.POSITIONAL_OR_KEYWORD, "str"),
    ]
    assert sig.return_annotation == "Dict[str, Any]"
    assert str(inspect.signature(NoOpPolicyProvider().get_policy)) == "(name: 'str') -> 'Dict[str, Any]'"
    assert str(inspect.signature(TokenSemaphore.set_capacity)) == "(self, queue: 'str', count: 'int') -> 'None'"


def test_method_binding():
    provider = NoOpPolicyProvider()
    f = NoOpPolicyProvider.get_policy
    assert NoOpPolicyProvider.get_policy is f  # the same object on every read through the class
    bound = provider.get_policy
    assert bound is not provider.get_policy
    assert inspect.ismethod(bound) and bound.__func__ is f and bound.__self__ is provider
    assert bound("x") == {}
    assert f.__get__(None, NoOpPolicyProvider) is f


def test_function_dict_and_writable_names():
    f = TokenSemaphore.release
    f.custom = 1
    assert f.__dict__ == {"custom": 1}
    del f.custom
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        f.__name__ = 3
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        f.__qualname__ = None
    with pytest.raises(AttributeError):
        f.__globals__ = {}


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(classify_failure)) is classify_failure
    assert pickle.loads(pickle.dumps(NoOpPolicyProvider.get_policy)) is NoOpPolicyProvider.get_policy


@pytest.mark.parametrize("cls, module, doc", [
    (PolicyProvider, policy, "Provides policy configurations at runtime."),
    (NoOpPolicyProvider, policy, "No-op policy provider for standalone runtime."),
    (TokenSemaphore, tokens, "Admission control for queue capacity."),
])
def test_classes_are_made_like_class_statements(cls, module, doc):
    assert cls.__module__ == module.__name__
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__.startswith(doc)
    assert "__qualname__" not in vars(cls)
    assert list(vars(cls))[:2] == ["__module__", "__doc__"]


def test_protocols_check_structurally():
    class Duck:
        def try_acquire(self, queue): ...
        def release(self, queue): ...
        def set_capacity(self, queue, count): ...

    class Lame:
        def try_acquire(self, queue): ...
        def release(self, queue): ...

    assert isinstance(Duck(), TokenSemaphore)
    assert not isinstance(Lame(), TokenSemaphore)
    assert not isinstance(object(), PolicyProvider)
    assert isinstance(NoOpPolicyProvider(), PolicyProvider)
    assert issubclass(NoOpPolicyProvider, PolicyProvider)
    assert PolicyProvider not in NoOpPolicyProvider.__mro__
    assert PolicyProvider._is_protocol and PolicyProvider._is_runtime_protocol

    class Derived(TokenSemaphore):
        pass

    # Inherited stubs bind and check but do nothing.
    assert Derived().try_acquire("q") is None
    with pytest.raises(TypeError, match="expected str, got int"):
        Derived().release(1)


def test_assigning_defaults_raises_the_audit_events_of_plain_functions(python):
    result = python("""
        import sys
        from velmor_runtime.core.runtime.waiters import parse_duration

        def plain(value):
            pass

        for f in (parse_duration, plain):
            seen = []
            sys.addaudithook(lambda event, args, f=f, seen=seen:
                             seen.append((event, args[1:])) if args and args[0] is f else None)
            f.__defaults__ = ("1s",)
            f.__kwdefaults__ = {"x": 1}
            del f.__defaults__
            f.__kwdefaults__ = None
            print(seen)
    """)
    ours, theirs = result.stdout.splitlines()
    assert ours == theirs
    assert "('object.__setattr__', ('__defaults__', ('1s',)))" in ours
