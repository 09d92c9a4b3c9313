"""Module initialisation: one module object per process and interpreter,
the version check, the namespace a body leaves, and how failures leave."""
import builtins
import importlib
import re
import sys
import traceback

import pytest

from support import REPO, RUNTIME

MODULES = ["waiters", "spendrail", "spawn", "faultsort", "policy", "tokens"]

NAMESPACES = {
    "waiters": ["time", "dataclass", "field", "Any", "Optional", "Protocol", "runtime_checkable",
                "SignalWaiter", "TimerWaiter", "UserInputWaiter", "WaiterRegistry", "InMemoryWaiterRegistry",
                "_DURATION_UNITS", "parse_duration"],
    "spendrail": ["dataclass", "field", "Any", "Optional", "BudgetExceeded", "BudgetLedger"],
    "spawn": ["Awaitable", "Callable", "Optional", "Protocol", "runtime_checkable", "ChildSpec", "ReturnWhen",
              "ChildResult", "SpawnDispatcher", "InMemorySpawnDispatcher", "_default_noop_child_runner"],
    "faultsort": ["classify_failure"],
    "policy": ["Any", "Dict", "Protocol", "runtime_checkable", "PolicyProvider", "NoOpPolicyProvider"],
    "tokens": ["Protocol", "runtime_checkable", "TokenSemaphore"],
}
DUNDERS = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"]


@pytest.mark.parametrize("short", NAMESPACES)
def test_namespace_holds_exactly_the_bound_names_in_order(short):
    module = importlib.import_module(f"{RUNTIME}.{short}")
    assert list(vars(module)) == DUNDERS + NAMESPACES[short] + ["__test__"]
    assert module.__test__ == {}
    assert module.__builtins__ is builtins
    assert module.__package__ == RUNTIME
    assert module.__name__ == f"{RUNTIME}.{short}"
    assert module.__file__ == module.__spec__.origin
    assert module.__loader__ is module.__spec__.loader
    assert not hasattr(module, "__path__")


# Each import keeps a little of the import system's own bookkeeping.
@pytest.mark.no_refleak_check
@pytest.mark.parametrize("short", MODULES)
def test_reimport_yields_the_same_module_without_rerunning_the_body(short):
    name = f"{RUNTIME}.{short}"
    first = importlib.import_module(name)
    before = dict(vars(first))
    first.__dict__["_marker"] = object()
    try:
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is first
        assert sys.modules[name] is first
        # A body run again would have rebound every class and function anew.
        for key, value in before.items():
            if key in ("__spec__", "__loader__", "__doc__"):  # refreshed by the import system
                assert vars(again)[key] == value, key
            else:
                assert vars(again)[key] is value, key
    finally:
        del first.__dict__["_marker"]


def test_exec_step_on_a_second_module_object_is_refused(python):
    result = python(f"""
        import importlib.util
        spec = importlib.util.find_spec("{RUNTIME}.tokens")
        first = spec.loader.create_module(spec)
        second = spec.loader.create_module(spec)
        assert first is not second
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)          # the same object: nothing happens
        assert spec.loader.create_module(spec) is first
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
    """)
    assert result.stdout.strip() == ("Module 'tokens' has already been imported. "
                                     "Re-initialisation is not supported.")


@pytest.mark.parametrize("import_first_in_main", [True, False])
def test_second_interpreter_is_refused(python, import_first_in_main):
    result = python(f"""
        import _xxsubinterpreters as interpreters
        if {import_first_in_main}:
            import {RUNTIME}.policy
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {RUNTIME}.policy")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    if import_first_in_main:
        assert result.stdout.strip().endswith(
            "ImportError'>: Interpreter change detected - this module can only be "
            "loaded into one interpreter per process.")
    else:
        # The subinterpreter came first and owns the module; the main one is refused.
        assert result.stdout.strip() == ""
        late = python(f"""
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            interpreters.run_string(interp, "import {RUNTIME}.policy")
            try:
                import {RUNTIME}.policy
            except ImportError as e:
                print(e)
        """)
        assert late.stdout.strip() == ("Interpreter change detected - this module can only be "
                                       "loaded into one interpreter per process.")


def test_failing_body_leaves_nothing_recorded(python):
    result = python(f"""
        import sys, traceback, typing
        saved = typing.runtime_checkable
        del typing.runtime_checkable
        try:
            import {RUNTIME}.tokens
        except ImportError as e:
            print(e)
            print([frame.name for frame in traceback.extract_tb(e.__traceback__)][-1])
        print("{RUNTIME}.tokens" in sys.modules)
        typing.runtime_checkable = saved
        import {RUNTIME}.tokens as tokens
        print(tokens.TokenSemaphore._is_runtime_protocol)
    """)
    assert result.stdout.split("\n")[:4] == [
        "cannot import name runtime_checkable",
        f"init {RUNTIME}.tokens",
        "False",
        "True",
    ]


def test_functions_add_one_traceback_entry_named_by_module_and_qualname():
    from velmor_runtime.core.runtime.faultsort import classify_failure
    from velmor_runtime.core.runtime.policy import NoOpPolicyProvider

    for call, name in [
        (lambda: classify_failure({"last_event": None}), f"{RUNTIME}.faultsort.classify_failure"),
        (lambda: classify_failure([]), f"{RUNTIME}.faultsort.classify_failure"),
        (lambda: NoOpPolicyProvider().get_policy(1), f"{RUNTIME}.policy.NoOpPolicyProvider.get_policy"),
    ]:
        with pytest.raises(Exception) as info:
            call()
        names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert names[-1] == name
        assert names.count(name) == 1


def _raise_in_registry(method, **init):
    import asyncio

    from velmor_runtime.core.runtime.waiters import InMemoryWaiterRegistry, TimerWaiter

    registry = InMemoryWaiterRegistry(**init)
    registry._timers = None  # no list to append to
    if method == "sweep_expired_timers":
        return asyncio.run(registry.sweep_expired_timers())
    return asyncio.run(registry.register_timer(TimerWaiter("run", "key", 1.0)))


def _stub_called_wrongly():
    from velmor_runtime.core.runtime.waiters import WaiterRegistry

    WaiterRegistry.register_timer(None)  # the waiter is missing


def _over_budget():
    from velmor_runtime.core.runtime.spendrail import BudgetLedger

    BudgetLedger(cost_cap_usd=1.0).debit(cost_usd=2.0)


# Each call raises in the C++ body named beside it (the protocol stub, which
# has no body, in the line that declares it).
RAISING_BODIES = [
    (lambda: importlib.import_module(f"{RUNTIME}.faultsort").classify_failure([]), "faultsort",
     r"Ref classify_failure\("),
    (lambda: importlib.import_module(f"{RUNTIME}.waiters").parse_duration(""), "waiters", r"Ref parse_duration\("),
    (_over_budget, "spendrail", r"Ref debit\("),
    (lambda: _raise_in_registry("register_timer"), "waiters", r"binding::Task register_timer\("),
    (lambda: _raise_in_registry("sweep_expired_timers", clock=lambda: 1 / 0), "waiters",
     r"binding::Task sweep_expired_timers\("),
    (_stub_called_wrongly, "waiters", r"declared\(register_timer_method"),
]


@pytest.mark.parametrize("call, module, source", RAISING_BODIES)
def test_traceback_entry_points_at_the_line_that_defines_the_body(call, module, source):
    with pytest.raises(Exception) as info:
        call()
    [entry] = [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename.endswith(".cpp")]
    assert entry.filename == f"core/runtime/{module}.cpp"
    line = (REPO / entry.filename).read_text().splitlines()[entry.lineno - 1]
    assert re.match(source, line.strip()), (entry.lineno, line)


def test_constant_strings_are_shared():
    from velmor_runtime.core.runtime.faultsort import classify_failure

    assert classify_failure({"x": 1}) is classify_failure({"y": 2})
    assert classify_failure({}) is classify_failure({})


@pytest.fixture(scope="session")
def skewed_tokens(probe_build):
    """`tokens` built as if for Python 3.12."""
    return next((probe_build / "py312").glob("tokens*.so"))


LOAD_SKEWED = """
    import importlib.util, sys, warnings
    import velmor_runtime.core.runtime
    spec = importlib.util.spec_from_file_location("{name}", r"{path}")
    def load():
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[spec.name]
            raise
        return module
"""


def test_version_mismatch_warns_once_and_imports(python, skewed_tokens):
    result = python(LOAD_SKEWED.format(name=f"{RUNTIME}.tokens", path=skewed_tokens) + """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        module = load()
    print(len(caught), caught[0].category.__name__)
    print(caught[0].message)
    print(hasattr(module, "TokenSemaphore"))
    """)
    assert result.stdout.split("\n")[:3] == [
        "1 RuntimeWarning",
        f"compile time Python version 3.12 of module '{RUNTIME}.tokens' does not match runtime version 3.11",
        "True",
    ]


def test_version_warning_as_error_fails_the_import_and_leaves_nothing(python, skewed_tokens):
    result = python(LOAD_SKEWED.format(name=f"{RUNTIME}.tokens", path=skewed_tokens) + """
    warnings.simplefilter("error", RuntimeWarning)
    try:
        load()
    except RuntimeWarning as e:
        print("failed:", e)
    warnings.simplefilter("ignore", RuntimeWarning)
    print(hasattr(load(), "TokenSemaphore"))
    """)
    lines = result.stdout.split("\n")
    assert lines[0].startswith("failed: compile time Python version 3.12 of module")
    assert lines[1] == "True"


def test_matching_version_issues_no_warning(python):
    result = python(f"""
        import warnings
        warnings.simplefilter("error")
        import {RUNTIME}.tokens, {RUNTIME}.policy, {RUNTIME}.faultsort, {RUNTIME}.waiters
        print("ok")
    """)
    assert result.stdout.strip() == "ok"
