"""Binding features that the runtime modules do not reach, through a small
test-only extension module built from tests/probe/."""
import textwrap
import traceback

import pytest

from support import BENIGN_CONFIG, run_python

def import_probe(probe_build, tmp_path, config, code):
    (tmp_path / "probe_config.py").write_text(textwrap.dedent(config))
    header = f"import sys, traceback\nsys.path[:0] = [{str(probe_build)!r}, {str(tmp_path)!r}]\n"
    return run_python(header + textwrap.dedent(code))


class DictSub(dict):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "mixed() takes at least 1 positional argument (0 given)"),
    (([1], 2, None, 4), {}, "mixed() takes at most 3 positional arguments (4 given)"),
    ((), {"b": 1.0, "d": 1}, "mixed() takes at least 1 positional argument (0 given)"),
    (([1],), {}, "mixed() needs keyword-only argument d"),
    (([1],), {"d": 1, "g": 2}, "mixed() got an unexpected keyword argument 'g'"),
    (((1,),), {"d": 1}, "Argument 'a' has incorrect type (expected list, got tuple)"),
    (([1],), {"c": ["x"], "d": 1}, "Argument 'c' has incorrect type (expected tuple, got list)"),
    (([1],), {"d": "1"}, "Argument 'd' has incorrect type (expected int, got str)"),
    (([1], "x"), {"d": 1}, "must be real number, not str"),
    # conversions run before the exact-type checks, whatever the parameter order
    ((None, "x"), {"d": 1}, "must be real number, not str"),
    (([1],), {"d": 1, "e": DictSub()}, "Argument 'e' has incorrect type (expected dict, got DictSub)"),
])
def test_binding_errors(probe, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.mixed(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_defaults_conversions_and_optional_types(probe):
    assert probe.mixed([1], d=True) == ([1], 0.5, None, 1, None, 7)
    assert probe.mixed([], 2, ("x",), d=2.9, e={}, f="anything") == ([], 2.0, ("x",), 2, {}, "anything")
    result = probe.mixed([], 3, d=1)
    assert type(result[1]) is float
    assert probe.mixed.__defaults__ == (0.5, None)
    assert probe.mixed.__kwdefaults__ == {"e": None, "f": 7}
    assert probe.mixed.__code__.co_argcount == 3 and probe.mixed.__code__.co_kwonlyargcount == 3


@pytest.mark.parametrize("value, expected", [(5, 5), (True, 1), (2.9, 2), (2**90, 2**90)])
def test_int_return_conversion(probe, value, expected):
    result = probe.echo_int(value)
    assert type(result) is int and result == expected


@pytest.mark.parametrize("value, error, message", [
    ("x", TypeError, "Expected int, got str"),
    (None, TypeError, "Expected int, got NoneType"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
])
def test_int_return_conversion_errors(probe, value, error, message):
    with pytest.raises(error) as info:
        probe.echo_int(value)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "binding_probe.echo_int"


def test_dict_return_conversion(probe):
    d = {}
    assert probe.echo_dict(d) is d
    assert probe.echo_dict(None) is None
    for value, name in [(DictSub(), "DictSub"), ([], "list")]:
        with pytest.raises(TypeError) as info:
            probe.echo_dict(value)
        assert str(info.value) == f"Expected dict, got {name}"


def test_class_namespace_order_and_decorators(probe_build, tmp_path):
    result = import_probe(probe_build, tmp_path, BENIGN_CONFIG + """
class Recording(dict):
    order = []
    def __setitem__(self, key, value):
        Recording.order.append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return Recording()

class Base1(metaclass=Meta):
    pass
""", """
        import binding_probe, probe_config
        print(probe_config.Recording.order[-4:])
        print(binding_probe.Probe.decorated, type(binding_probe.Probe).__name__)
        print(binding_probe.Probe.__qualname__, binding_probe.Probe.__module__, binding_probe.Probe.__doc__)
        print(binding_probe.Probe().method())
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['__module__', '__qualname__', '__doc__', 'method']"
    assert lines[1] == "['inner', 'outer'] Meta"
    assert lines[2] == "Probe binding_probe Probe class."
    assert lines[3].startswith("<binding_probe.Probe object")


def test_mro_entries_and_orig_bases(probe_build, tmp_path):
    result = import_probe(probe_build, tmp_path, BENIGN_CONFIG + """
import typing
T = typing.TypeVar("T")
Base1 = typing.Generic[T]
""", """
        import binding_probe, typing
        print(binding_probe.Probe.__orig_bases__)
        print(binding_probe.Probe.__bases__, binding_probe.Probe.__parameters__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "(typing.Generic[~T], <class 'object'>)",
        "(<class 'typing.Generic'>, <class 'object'>) (~T,)",
    ]


@pytest.mark.parametrize("config, message", [
    ("""
class M1(type): pass
class M2(type): pass
class Base1(metaclass=M1): pass
class Base2(metaclass=M2): pass
""", "TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) "
     "subclass of the metaclasses of all its bases"),
    ("""
class Entries:
    def __mro_entries__(self, bases):
        return [object]
Base1 = Entries()
""", "TypeError: __mro_entries__ must return a tuple"),
])
def test_class_creation_errors_fail_the_import(probe_build, tmp_path, config, message):
    result = import_probe(probe_build, tmp_path, BENIGN_CONFIG + config, """
        try:
            import binding_probe
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
            print(traceback.extract_tb(e.__traceback__)[-1].name)
            print("binding_probe" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [message, "init binding_probe", "False"]


def test_repeated_keyword_calls_keep_each_value_in_its_slot(probe):
    same = 1
    for _ in range(3):  # the second and third calls reuse the first one's keyword layout
        assert probe.mixed([], f=same, d=same) == ([], 0.5, None, 1, None, 1)
        assert probe.mixed([], d=2, f="z") == ([], 0.5, None, 2, None, "z")
        assert probe.mixed([], e={}, d=3) == ([], 0.5, None, 3, {}, 7)
