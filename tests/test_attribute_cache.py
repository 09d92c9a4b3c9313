"""The binding's cached attribute access (binding/attrs.h) against the
attribute protocol itself: `attr_read(o)`, `attr_write(o, v)` and
`attr_call(o, a)` of the test-only module must do exactly what `o.value`,
`o.value = v` and `o.method(a)` do, whatever the class does with the name,
and keep doing it when the class changes under a filled cache.

The whole suite's core and differential tests also run with the fast tier
switched off (VELMOR_GENERIC_ATTRIBUTES=1), see test_generic_tier_suite."""
import os
import subprocess
import sys

import pytest

from differential import outcome
from support import REPO

GENERIC = os.environ.get("VELMOR_GENERIC_ATTRIBUTES", "") not in ("", "0")


class PythonSide:
    """The same three operations written in Python."""

    @staticmethod
    def attr_read(obj):
        return obj.value

    @staticmethod
    def attr_write(obj, value):
        obj.value = value

    @staticmethod
    def attr_call(obj, arg):
        return obj.method(arg)


def run_both(probe, scenario):
    """`scenario(ops, classes)` once with the probe's operations and once with
    Python's, each on classes of its own; the observations must agree."""
    def observe(ops):
        seen = []
        scenario(ops, lambda thunk: seen.append(outcome(thunk)))
        return seen
    ours, theirs = observe(probe), observe(PythonSide)
    assert ours == theirs
    return ours


def test_tier_is_on_unless_switched_off(probe):
    expected = sys.version_info[:2] == (3, 11) and not GENERIC
    assert probe.inline_values_enabled() is expected


# --- scenarios: each makes its own classes, so that the two runs share nothing ---

def plain_values(ops, see):
    class C:
        def __init__(self, v):
            self.value = v
    a, b = C(1), C("two")
    for _ in range(3):  # the first pass fills the cache, the others use it
        see(lambda: ops.attr_read(a))
        see(lambda: ops.attr_read(b))
        see(lambda: ops.attr_write(a, [len(a.__class__.__name__)]))
        see(lambda: (a.value, b.value))
    empty = C.__new__(C)
    see(lambda: ops.attr_read(empty))           # no value yet: AttributeError
    see(lambda: ops.attr_write(empty, 3.5))     # inserts: the generic path
    see(lambda: ops.attr_read(empty))
    del a.value
    see(lambda: ops.attr_read(a))
    see(lambda: ops.attr_write(a, None))
    see(lambda: ops.attr_read(a))


def class_defaults(ops, see):
    class C:
        value = 10
        def method(self, x):
            return ("method", x)
    c = C()
    see(lambda: ops.attr_read(c))
    see(lambda: ops.attr_call(c, 1))
    see(lambda: ops.attr_write(c, 11))
    see(lambda: (ops.attr_read(c), C.value))
    c.method = lambda x: ("shadow", x)        # an instance value hides the method
    see(lambda: ops.attr_call(c, 2))
    del c.method
    see(lambda: ops.attr_call(c, 3))


def properties(ops, see):
    log = []

    class Base:
        def __init__(self):
            self.value = "base"

    class WithProperty(Base):
        @property
        def value(self):
            log.append("get")
            return getattr(self, "_v", "unset")

        @value.setter
        def value(self, v):
            log.append(("set", v))
            self._v = v

    class ReadOnly(Base):
        value = property(lambda self: "read-only")

    objs = [Base(), WithProperty(), Base(), WithProperty()]
    for i in range(3):  # mixed subclass and base instances, alternately
        for j, o in enumerate(objs):
            see(lambda: ops.attr_read(o))
            see(lambda: ops.attr_write(o, (i, j)))
    see(lambda: ReadOnly())                     # its __init__ cannot set the value
    see(lambda: log.copy())


def property_added_after_first_use(ops, see):
    class C:
        def __init__(self):
            self.value = 1
    class Sub(C):
        pass
    c, s = C(), Sub()
    for o in (c, s, c, s):
        see(lambda: ops.attr_read(o))
        see(lambda: ops.attr_write(o, 2))
    C.value = property(lambda self: "property", lambda self, v: None)  # changes Sub too
    for o in (c, s):
        see(lambda: ops.attr_read(o))
        see(lambda: ops.attr_write(o, 3))
        see(lambda: ops.attr_read(o))
    del C.value
    for o in (c, s):
        see(lambda: ops.attr_read(o))


def descriptor_class_gains_set(ops, see):
    class Descriptor:
        def __get__(self, obj, owner):
            return "from descriptor"
    class C:
        value = Descriptor()
    c = C()
    object.__setattr__(c, "value", "instance")
    see(lambda: ops.attr_read(c))              # non-data descriptor: the instance wins
    see(lambda: ops.attr_write(c, "again"))
    see(lambda: ops.attr_read(c))
    Descriptor.__set__ = lambda self, obj, v: None   # C's version does not change
    see(lambda: ops.attr_read(c))
    see(lambda: ops.attr_write(c, "ignored"))
    see(lambda: c.__dict__["value"])


def own_attribute_protocol(ops, see):
    class Hooked:
        def __init__(self):
            self.value = 1
        def __getattribute__(self, name):
            if name == "value":
                return "hooked"
            return object.__getattribute__(self, name)
        def __setattr__(self, name, v):
            object.__setattr__(self, name, ("wrapped", v))
    class Fallback:
        def __getattr__(self, name):
            return ("fallback", name)
    h, f = Hooked(), Fallback()
    for _ in range(2):
        see(lambda: ops.attr_read(h))
        see(lambda: ops.attr_write(h, 2))
        see(lambda: object.__getattribute__(h, "value"))
        see(lambda: ops.attr_read(f))
        see(lambda: ops.attr_call(f, 1))


def real_dict_and_slots(ops, see):
    class C:
        def __init__(self):
            self.value = 1
        def method(self, x):
            return x
    c = C()
    see(lambda: ops.attr_read(c))
    d = c.__dict__                            # the values move into a real dict
    see(lambda: ops.attr_write(c, 2))
    see(lambda: (ops.attr_read(c), d["value"]))
    d["method"] = lambda x: ("shadow", x)
    see(lambda: ops.attr_call(c, 1))

    class Slotted:
        __slots__ = ("value",)
        def method(self, x):
            return ("slotted", x)
    s = Slotted()
    see(lambda: ops.attr_read(s))
    see(lambda: ops.attr_write(s, 5))
    see(lambda: ops.attr_read(s))
    see(lambda: ops.attr_call(s, 2))
    see(lambda: ops.attr_write(1, 2))         # a built-in instance: no attribute dict
    see(lambda: ops.attr_read(1))


def methods_change(ops, see):
    class C:
        def method(self, x):
            return ("first", x)
    class Static:
        method = staticmethod(lambda x: ("static", x))
    class Cls:
        method = classmethod(lambda cls, x: (cls.__name__, x))
    c = C()
    for _ in range(2):
        see(lambda: ops.attr_call(c, 1))
        see(lambda: ops.attr_call(Static(), 2))
        see(lambda: ops.attr_call(Cls(), 3))
    C.method = lambda self, x: ("second", x)
    see(lambda: ops.attr_call(c, 4))
    del C.method
    see(lambda: ops.attr_call(c, 5))


def class_assigned(ops, see):
    # Assigning __class__ gives the instance another class's keys: its values
    # move into a real dict first, and the cache of the old class must not apply.
    class A:
        def __init__(self):
            self.first = "a-first"
            self.value = "a-value"
        def method(self, x):
            return ("A", x)

    class B:
        def __init__(self):
            self.value = "b-value"
        def method(self, x):
            return ("B", x)

    a, b = A(), B()
    for o in (a, b, a, b):
        see(lambda: ops.attr_read(o))
        see(lambda: ops.attr_call(o, 1))
    a.__class__ = B
    for o in (a, b):
        see(lambda: ops.attr_read(o))
        see(lambda: ops.attr_write(o, "again"))
        see(lambda: (ops.attr_read(o), ops.attr_call(o, 2), sorted(vars(o).items())))


def many_classes(ops, see):
    # More classes than a name has cache entries, used in turn.
    classes = [type(f"K{i}", (), {}) for i in range(9)]
    objs = []
    for i, k in enumerate(classes):
        o = k()
        o.value = i
        objs.append(o)
    for round_ in range(3):
        for o in objs:
            see(lambda: ops.attr_read(o))
            see(lambda: ops.attr_write(o, o.value + round_))


def many_attributes(ops, see):
    # Past what the shared keys hold, instances keep a real dict.
    class Wide:
        def __init__(self):
            for i in range(40):
                setattr(self, f"a{i}", i)
            self.value = "wide"
    w = Wide()
    for _ in range(2):
        see(lambda: ops.attr_read(w))
        see(lambda: ops.attr_write(w, "wider"))


SCENARIOS = [plain_values, class_defaults, properties, property_added_after_first_use,
             descriptor_class_gains_set, own_attribute_protocol, real_dict_and_slots, methods_change,
             class_assigned, many_classes, many_attributes]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
def test_cached_access_behaves_as_the_protocol(probe, scenario):
    run_both(probe, scenario)


def test_replacing_a_value_moves_the_references(probe):
    class C:
        pass
    c = C()
    old, new = object(), object()
    c.value = old
    probe.attr_read(c)                         # fills the cache
    before_old, before_new = sys.getrefcount(old), sys.getrefcount(new)
    probe.attr_write(c, new)
    assert (sys.getrefcount(old), sys.getrefcount(new)) == (before_old - 1, before_new + 1)
    assert probe.attr_read(c) is new and c.__dict__ == {"value": new}


# The core and differential tests once more, with the fast tier switched off.
GENERIC_TIER_TESTS = ["test_attribute_cache.py", "test_spendrail.py", "test_waiter_records.py",
                      "test_waiter_registry.py", "test_spawn.py", "test_hostile.py", "test_baseline.py",
                      "test_fuzz_differential.py"]


@pytest.mark.no_refleak_check
@pytest.mark.skipif(GENERIC, reason="this run is the generic tier already")
def test_generic_tier_suite(request, probe_build):
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *GENERIC_TIER_TESTS]
    if request.config.getoption("--refleaks", False):
        args += ["-p", "refleak", "--refleaks"]
    env = dict(os.environ, VELMOR_GENERIC_ATTRIBUTES="1", VELMOR_PROBE_BUILD=str(probe_build))
    result = subprocess.run(args, cwd=REPO / "tests", env=env, capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-3000:]
