"""Differential fuzzing against the plain-Python baseline in tests/baseline.

Generated values (text with any Unicode, numbers of every kind, NaN and ints
past 64 bits, objects of many types and subclasses of the built-in types) go
to the same function on both sides, also on subclasses of the records with
properties (some added after first use), mixed with base instances, and with
builtins rebound, and the outcomes must agree: the result, or the exception type,
message and cap fields. Calls go through ``BASELINE.call`` (the baseline's
``_frame.call``) on the baseline side, so that argument-count and keyword
errors are worded as the extension modules word them.

The run in the suite is short and always the same (derandomized). A longer,
random run:

    scripts/fuzz.sh                         # VELMOR_FUZZ_EXAMPLES=20000 by default
    VELMOR_FUZZ_EXAMPLES=5000 python -m pytest tests/test_fuzz_differential.py
"""
import builtins
import dataclasses
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from velmor_runtime.core.runtime import faultsort, policy, spawn, spendrail, tokens, waiters
from velmor_runtime.core.runtime.exceptions import ChildSpec

from baseline import faultsort as b_faultsort
from baseline import policy as b_policy
from baseline import spawn as b_spawn
from baseline import spendrail as b_spendrail
from baseline import tokens as b_tokens
from baseline import waiters as b_waiters
from differential import BASELINE, PACKAGE, drive, outcome, plain

EXAMPLES = int(os.environ.get("VELMOR_FUZZ_EXAMPLES", "0"))
SETTINGS = settings(
    max_examples=EXAMPLES or 60,
    derandomize=not EXAMPLES,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)


def FUZZ(test):
    # Hypothesis keeps records of every run of a test, so the leak hunter sees
    # its own tests grow; test_fuzz_examples_leave_nothing_behind replays the
    # very same examples for the hunter instead.
    return pytest.mark.no_refleak_check(SETTINGS(test))


# --- values ---------------------------------------------------------------------

class StrSub(str):
    pass


class DictSub(dict):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Opaque:
    """An object with no number, text or mapping behaviour at all."""

    def __repr__(self):
        return "Opaque()"


class OnlyIndex:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __repr__(self):
        return f"OnlyIndex({self.n})"


class OnlyFloat:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x

    def __repr__(self):
        return f"OnlyFloat({self.x!r})"


class OnlyInt:
    def __init__(self, n):
        self.n = n

    def __int__(self):
        return self.n

    def __repr__(self):
        return f"OnlyInt({self.n!r})"


class Refusing:
    """Every conversion, comparison and text form raises."""

    def _refuse(self, *args):
        raise ArithmeticError("refused")

    __float__ = __int__ = __index__ = __str__ = __format__ = _refuse
    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _refuse
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __bool__ = _refuse
    __hash__ = object.__hash__

    def __repr__(self):
        return "Refusing()"


DURATION_PIECES = ["0", "1", "5", "9", "12", "007", ".", "..", "s", "m", "h", "d", "S", "M", "H", "D",
                   " ", "\t", "\n", "\u3000", "\x1c", "\u0663", "\u00b2", "\uff15", "e", "E", "-", "+", "_",
                   "w", "x", "\u0130", "\u212a", "ms", "1e3", "inf", "nan", "\ud800"]

any_text = st.text(st.characters(codec=None, categories=None), max_size=20)
duration_text = st.lists(st.sampled_from(DURATION_PIECES) | st.characters(codec=None, categories=None),
                         max_size=10).map("".join)
texts = any_text | duration_text | st.sampled_from(["", "s", "signal_", "signal_SIGTERM", "512", "abort", "cost"])

plain_numbers = (
    st.integers(min_value=-(2 ** 70), max_value=2 ** 70)
    | st.integers(min_value=-(2 ** 400), max_value=2 ** 400)
    | st.floats()
    | st.booleans()
    | st.sampled_from([0, 1, -1, 0.0, -0.0, 0.5, 1.5, math.inf, -math.inf, math.nan, -math.nan, 2 ** 63, 10 ** 400,
                       2 ** 63 - 1, -2 ** 63, -2 ** 63 - 1, 2 ** 64, 2 ** 53 + 1, 1e16 + 0.5])
)
numbers = (
    plain_numbers
    | st.fractions(max_denominator=1000)
    | st.decimals(allow_nan=True, allow_infinity=True)
    | st.complex_numbers(max_magnitude=1e6)
    | st.integers(-(2 ** 80), 2 ** 80).map(IntSub)
    | st.floats().map(FloatSub)
    | st.integers(-1000, 1000).map(OnlyIndex)
    | st.floats().map(OnlyFloat)
    | (st.integers(-1000, 1000) | st.floats() | st.just("1")).map(OnlyInt)
)
hashables = texts | plain_numbers | st.none() | texts.map(StrSub) | st.integers().map(IntSub) \
    | st.tuples(texts, plain_numbers)
atoms = (
    texts | numbers | st.none() | st.binary(max_size=8) | texts.map(StrSub)
    | st.sampled_from([Opaque(), Refusing(), object, int, str, Ellipsis, NotImplemented, len, b"1s",
                       bytearray(b"5m"), frozenset({1}), range(3)])
)
values = st.recursive(
    atoms,
    lambda inner: (st.lists(inner, max_size=3) | st.lists(inner, max_size=3).map(ListSub)
                   | st.lists(inner, max_size=3).map(tuple) | st.lists(inner, max_size=3).map(TupleSub)
                   | st.dictionaries(hashables, inner, max_size=3)
                   | st.dictionaries(hashables, inner, max_size=3).map(DictSub)),
    max_leaves=6,
)


# --- comparing outcomes ------------------------------------------------------------

def agree(package_thunk, baseline_thunk):
    ours = outcome(package_thunk)
    theirs = outcome(baseline_thunk)
    assert ours == theirs


def both(package_target, baseline_target, args, kwargs, run=None):
    """The outcome of one call on each side; `run` finishes a coroutine."""
    finish = run or (lambda r: r)
    agree(lambda: finish(package_target(*args, **kwargs)),
          lambda: finish(BASELINE.call(baseline_target, *args, **kwargs)))


def keywords(names):
    """Keyword dicts over the parameter names, a stray name, and str subclasses of the names."""
    key = st.sampled_from([*names, "bogus", "self"]) | st.sampled_from(names).map(StrSub) if names else \
        st.sampled_from(["bogus", "self"])
    return st.dictionaries(key, values, max_size=len(names) + 1)


# --- parse_duration ----------------------------------------------------------------

@FUZZ
@given(value=texts | texts.map(StrSub) | values)
def test_parse_duration(value):
    both(waiters.parse_duration, b_waiters.parse_duration, (value,), {})


class Rewritten(str):
    """A str whose strip() gives itself and whose lower() gives `lowered`,
    whatever that is: parse_duration goes on with it as plain code does
    (its truth, its iteration, each item's isdigit/isspace and concatenation)."""

    def __new__(cls, text, lowered):
        s = super().__new__(cls, text)
        s.lowered = lowered
        return s

    def strip(self, *chars):
        return self

    def lower(self):
        return self.lowered


class IterAs(str):
    """A str that iterates over other items and may claim another length."""

    def __new__(cls, text, items, length):
        s = super().__new__(cls, text)
        s.items, s.length = items, length
        return s

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items) if self.length is None else self.length


duration_items = st.lists(st.sampled_from(DURATION_PIECES) | texts.map(StrSub) | plain_numbers | st.none()
                          | st.just([]), max_size=8)
lowered_values = (
    duration_items | duration_items.map(tuple) | duration_text.map(StrSub)
    | st.builds(IterAs, duration_text, duration_items, st.none() | st.integers(0, 3))
    | values
)


@FUZZ
@given(value=st.builds(Rewritten, duration_text, lowered_values))
def test_parse_duration_with_overridden_str_methods(value):
    both(waiters.parse_duration, b_waiters.parse_duration, (value,), {})


@FUZZ
@given(args=st.lists(texts | numbers, max_size=2), kwargs=keywords(["value"]))
def test_parse_duration_binding(args, kwargs):
    both(waiters.parse_duration, b_waiters.parse_duration, args, kwargs)


# --- classify_failure ----------------------------------------------------------------

envelopes = st.fixed_dictionaries(
    {}, optional={"last_event": texts | texts.map(StrSub) | values, "memory_rss_mb": numbers | texts | values,
                  "memory_mb": numbers}
) | st.dictionaries(hashables, values, max_size=3)


@FUZZ
@given(envelope=envelopes | envelopes.map(DictSub) | values)
def test_classify_failure(envelope):
    both(faultsort.classify_failure, b_faultsort.classify_failure, (envelope,), {})


# --- SignalWaiter.matches and resolve_signal -----------------------------------------------

names = st.sampled_from(["go", "stop", ""]) | texts
predicates = st.dictionaries(hashables, values, max_size=3)
matches_args = st.tuples(names | values, st.dictionaries(hashables, values, max_size=4) | values)


@FUZZ
@given(name=names, match=predicates | predicates.map(DictSub) | st.none() | values, call=matches_args,
       shared=st.lists(st.tuples(hashables, values), max_size=3))
def test_signal_waiter_matches(name, match, call, shared):
    signal_name, payload = call
    if isinstance(match, dict) and isinstance(payload, dict):
        for k, v in shared:  # the same keys on both sides, so the comparisons run
            match[k] = v
            payload[k] = v if len(payload) % 2 else payload.get(k, v)
    ours = waiters.SignalWaiter("r", "k", name, match)
    theirs = b_waiters.SignalWaiter("r", "k", name, match)
    both(ours.matches, theirs.matches, (signal_name, payload), {})


@FUZZ
@given(args=st.lists(names | values, max_size=3), kwargs=keywords(["signal_name", "payload"]))
def test_matches_binding(args, kwargs):
    both(waiters.SignalWaiter("r", "k", "go").matches, b_waiters.SignalWaiter("r", "k", "go").matches,
         args, kwargs)


@FUZZ
@given(waiters_=st.lists(st.tuples(names, predicates), max_size=5), kwargs=keywords(["signal_name", "payload"]),
       good=st.tuples(names, st.dictionaries(hashables, values, max_size=3)))
def test_resolve_signal(waiters_, kwargs, good):
    def scenario(m, call):
        registry = m.InMemoryWaiterRegistry()
        for i, (name, match) in enumerate(waiters_):
            drive(registry.register_signal_waiter(m.SignalWaiter(f"r{i}", "k", name, match)))
        out = []
        for kw in (kwargs, {"signal_name": good[0], "payload": good[1]}):
            out.append(outcome(lambda: drive(call(registry.resolve_signal, **kw))))
        return out, registry.signal_waiter_count()

    assert scenario(waiters, PACKAGE.call) == scenario(b_waiters, BASELINE.call)


# --- the ledger: construction from guards, debits and checks ---------------------------------

ledger_numbers = plain_numbers | st.fractions(max_denominator=100) | st.decimals(allow_nan=True, places=3) \
    | st.integers(-50, 50).map(IntSub) | st.floats(-100, 100).map(FloatSub)
field_values = ledger_numbers | st.sampled_from([None, "3", Refusing()])
LEDGER_FIELDS = ["cost_cap_usd", "token_cap", "max_spawn_depth", "max_spawn_fanout", "max_concurrent_spawns",
                 "spent_cost_usd", "spent_tokens", "current_depth", "active_child_count"]
ledger_states = st.fixed_dictionaries({}, optional={f: field_values for f in LEDGER_FIELDS})
amounts = ledger_numbers | st.sampled_from([None, "1", b"1", Opaque(), Refusing(), OnlyIndex(3), OnlyFloat(2.5)])
tool_names = st.none() | st.sampled_from(["", "search", "search"]) | texts | texts.map(StrSub) | values

OPERATIONS = {
    "debit": ["cost_usd", "tokens", "tool_name"],
    "check_can_afford": ["cost_usd"],
    "check_depth": ["additional"],
    "check_fanout": ["count"],
    "check_concurrent": ["additional"],
    "register_child_spawned": [],
    "register_child_completed": [],
    "remaining_usd": [],
    "remaining_tokens": [],
    "to_trace_data": [],
}


@st.composite
def ledger_operations(draw):
    name = draw(st.sampled_from(sorted(OPERATIONS)))
    params = OPERATIONS[name]
    if draw(st.integers(0, 9)) == 0:  # now and then a call that may not bind
        return name, tuple(draw(st.lists(amounts, max_size=2))), draw(keywords(params))
    kwargs = {}
    for p in params:
        if draw(st.booleans()):
            kwargs[p] = draw(tool_names if p == "tool_name" else amounts)
    if name != "debit" and params and "additional" not in kwargs and name != "check_depth":
        kwargs.setdefault(params[0], draw(amounts))
    return name, (), kwargs


def ledger_state(ledger):
    return [plain(getattr(ledger, f.name)) for f in dataclasses.fields(ledger)]


@FUZZ
@given(state=ledger_states, ops=st.lists(ledger_operations(), max_size=6))
def test_ledger_operations(state, ops):
    def scenario(m, call):
        ledger = m.BudgetLedger(**state)
        out = []
        for name, args, kwargs in ops:
            out.append(outcome(lambda: call(getattr(ledger, name), *args, **kwargs)))
            out.append(ledger_state(ledger))
        return out

    assert scenario(spendrail, PACKAGE.call) == scenario(b_spendrail, BASELINE.call)


# --- subclasses, properties added late, rebound builtins ------------------------------------

def logged_field(name, log):
    """A property over a record field that logs every access; the value lives
    under another name, or where the instance kept it before the property came."""
    hidden = "_" + name

    def get(self):
        log.append(("get", name))
        state = vars(self)
        return state[hidden] if hidden in state else state[name]

    def set(self, value):
        log.append(("set", name))
        vars(self)[hidden] = value

    return property(get, set)


PROPERTY_FIELDS = ["spent_cost_usd", "max_spawn_depth", "tool_call_counts", "active_child_count"]
LEDGER_KINDS = ["base", "subclass", "properties", "override"]


def ledger_classes(m, log):
    class Subclass(m.BudgetLedger):
        pass

    class WithProperties(m.BudgetLedger):
        pass

    for name in PROPERTY_FIELDS:
        setattr(WithProperties, name, logged_field(name, log))

    class Overriding(m.BudgetLedger):
        def remaining_usd(self):
            log.append(("call", "remaining_usd"))
            return super().remaining_usd() / 3

    return {"base": m.BudgetLedger, "subclass": Subclass, "properties": WithProperties, "override": Overriding}


def fake_round(x, ndigits=None):
    return ("round", type(x).__name__, repr(x), ndigits)


class Rebound:
    """Rebinds a builtin for the length of a with block."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __enter__(self):
        self.saved = getattr(builtins, self.name)
        if self.value is not None:
            setattr(builtins, self.name, self.value)

    def __exit__(self, *exc):
        setattr(builtins, self.name, self.saved)


@FUZZ
@given(state=ledger_states, kinds=st.lists(st.sampled_from(LEDGER_KINDS), min_size=1, max_size=3),
       ops=st.lists(st.tuples(st.integers(0, 2), ledger_operations()), max_size=8),
       late=st.none() | st.tuples(st.integers(0, 7), st.sampled_from(PROPERTY_FIELDS + ["token_cap"])),
       rounding=st.sampled_from([None, fake_round, abs]))
def test_ledger_subclasses_and_late_properties(state, kinds, ops, late, rounding):
    """Base and subclass instances used in turn, fields behind properties
    (from the start, or added to the subclass after its instances were used),
    an override of a method the ledger calls, and `round` rebound: the
    outcomes, the fields and the order of every logged access agree."""
    def scenario(m, call):
        log = []
        classes = ledger_classes(m, log)
        ledgers = [classes[kind](**state) for kind in kinds]
        out = []
        for step, (which, (name, args, kwargs)) in enumerate(ops):
            if late and step == late[0]:
                setattr(classes["subclass"], late[1], logged_field(late[1], log))
            ledger = ledgers[which % len(ledgers)]
            target = getattr(ledger, name)
            # The test's own override binds its arguments as Python does, on both sides.
            own = getattr(target, "__func__", None) is not getattr(m.BudgetLedger, name)
            out.append(outcome(lambda: (PACKAGE.call if own else call)(target, *args, **kwargs)))
            out.append([ledger_state(each) for each in ledgers])
        out.append(outcome(lambda: [each.to_trace_data() for each in ledgers]))
        out.append(log)
        return out

    with Rebound("round", rounding):
        ours = scenario(spendrail, PACKAGE.call)
        theirs = scenario(b_spendrail, BASELINE.call)
    assert ours == theirs


due_times = ledger_numbers | st.sampled_from([None, "1", Opaque()])


@FUZZ
@given(timers=st.lists(st.tuples(st.booleans(), due_times), max_size=5), now=ledger_numbers,
       late=st.integers(0, 3), signals=st.lists(st.tuples(st.booleans(), names, predicates), max_size=4),
       signal=st.tuples(names, st.dictionaries(hashables, values, max_size=3)))
def test_registry_with_record_subclasses(timers, now, late, signals, signal):
    """Timers and signal waiters of the record classes and of subclasses with
    logged properties, mixed in one registry; a property added to the timer
    subclass between two sweeps."""
    def scenario(m, call):
        log = []

        class Timer(m.TimerWaiter):
            pass

        class Signal(m.SignalWaiter):
            pass

        Signal.match = logged_field("match", log)
        Signal.signal_name = logged_field("signal_name", log)
        registry = m.InMemoryWaiterRegistry(clock=lambda: now)
        out = []
        for i, (sub, due) in enumerate(timers):
            if i == late:
                Timer.resume_at_unix = logged_field("resume_at_unix", log)
            drive(registry.register_timer((Timer if sub else m.TimerWaiter)(f"r{i}", "k", due)))
            if i % 2:
                out.append(outcome(lambda: drive(registry.sweep_expired_timers())))
        out.append(outcome(lambda: drive(registry.sweep_expired_timers())))
        for i, (sub, name, match) in enumerate(signals):
            drive(registry.register_signal_waiter((Signal if sub else m.SignalWaiter)(f"s{i}", "k", name, match)))
        out.append(outcome(lambda: drive(call(registry.resolve_signal, signal_name=signal[0], payload=signal[1]))))
        out.append((registry.timer_count(), registry.signal_waiter_count(), log))
        return out

    assert scenario(waiters, PACKAGE.call) == scenario(b_waiters, BASELINE.call)


class Guard:
    def __init__(self, attrs):
        for name, value in attrs.items():
            setattr(self, name, value)
        self.limit = attrs.get("limit")

    def limit_as_usd(self):
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


guard_types = st.sampled_from(["cost", "token_count", "spawn_depth", "spawn_fanout", "spawn_concurrent",
                               "wall_time", "other"]) | st.sampled_from(["cost", "token_count"]).map(StrSub) \
    | st.none() | values
guard_actions = st.sampled_from(["abort", "warn", "require_approval"]) | st.just("abort").map(StrSub) | values
guards = st.fixed_dictionaries({"limit": ledger_numbers | values},
                               optional={"type": guard_types, "action": guard_actions}).map(Guard)


@FUZZ
@given(items=st.lists(guards | values, max_size=5), container=st.sampled_from([list, list, list, tuple, ListSub]))
def test_from_guards(items, container):
    guards_ = container(items)
    agree(lambda: ledger_state(spendrail.BudgetLedger.from_guards(guards_)),
          lambda: ledger_state(BASELINE.call(b_spendrail.BudgetLedger.from_guards, guards_)))


@FUZZ
@given(args=st.lists(texts | values, max_size=2),
       kwargs=keywords(["reason", "cap_name", "cap_value", "would_be"]))
def test_budget_exceeded_binding(args, kwargs):
    both(spendrail.BudgetExceeded, b_spendrail.BudgetExceeded, args, kwargs)


# --- binding of the other modules' functions ------------------------------------------------

@FUZZ
@given(args=st.lists(texts | values, max_size=3), kwargs=keywords(["name"]))
def test_get_policy_binding(args, kwargs):
    both(policy.NoOpPolicyProvider().get_policy, b_policy.NoOpPolicyProvider().get_policy, args, kwargs)
    both(policy.PolicyProvider.get_policy, b_policy.PolicyProvider.get_policy, [object(), *args], kwargs)


@FUZZ
@given(args=st.lists(texts | numbers | values, max_size=3), kwargs=keywords(["queue", "count"]))
def test_token_semaphore_binding(args, kwargs):
    target = object()
    for name in ("try_acquire", "release", "set_capacity"):
        both(getattr(tokens.TokenSemaphore, name), getattr(b_tokens.TokenSemaphore, name), [target, *args], kwargs)


ENQUEUE_PARAMS = ["parent_run_id", "parent_resume_key", "specs", "return_when", "timeout_seconds", "group_key",
                  "tenant_id", "parent_trace_id", "parent_span_id", "parent_sub_user_identity"]
specs = st.lists(st.builds(ChildSpec, agent=texts) | values, max_size=3).map(tuple)


@st.composite
def enqueue_arguments(draw):
    kwargs = {
        "parent_run_id": draw(texts | values), "parent_resume_key": draw(texts | values),
        "specs": draw(specs | values), "return_when": draw(st.sampled_from(["all", "any", "first_success"]) | values),
        "timeout_seconds": draw(numbers | values),
    }
    for name in ENQUEUE_PARAMS[5:]:
        if draw(st.booleans()):
            kwargs[name] = draw(st.none() | texts | values)
    for name in draw(st.lists(st.sampled_from(ENQUEUE_PARAMS[:5]), max_size=1)):
        del kwargs[name]
    return tuple(draw(st.lists(values, max_size=1))), kwargs


@FUZZ
@given(call=enqueue_arguments())
def test_enqueue_children(call):
    args, kwargs = call

    def scenario(m, call):
        dispatcher = call(m.InMemorySpawnDispatcher)
        enqueued = outcome(lambda: drive(call(dispatcher.enqueue_children, *args, **kwargs)))
        key = {"parent_run_id": kwargs.get("parent_run_id"), "resume_key": kwargs.get("parent_resume_key")}
        collected = outcome(lambda: drive(call(dispatcher.collect_results, **key)))
        return enqueued, collected

    assert scenario(spawn, PACKAGE.call) == scenario(b_spawn, BASELINE.call)


# --- the same examples, for the leak hunter -------------------------------------------------

FUZZ_TARGETS = [name for name, f in list(globals().items())
                if name.startswith("test_") and hasattr(f, "hypothesis")]


@pytest.fixture(scope="module")
def recorded_examples():
    """The examples that each fuzz target gets, recorded by running it once."""
    recorded = {}
    for name in FUZZ_TARGETS:
        test = globals()[name]
        inner, examples = test.hypothesis.inner_test, []

        def record(inner=inner, examples=examples, **kwargs):
            examples.append(kwargs)
            inner(**kwargs)

        test.hypothesis.inner_test = record
        try:
            test()
        finally:
            test.hypothesis.inner_test = inner
        recorded[name] = (inner, examples)
    return recorded


@pytest.mark.parametrize("name", FUZZ_TARGETS)
def test_fuzz_examples_leave_nothing_behind(name, request):
    """Under the leak hunter (which reruns this test and watches the counts),
    the fuzz examples run again without Hypothesis around them."""
    if not request.config.getoption("--refleaks", False):
        pytest.skip("replays the fuzz examples for the leak hunter (--refleaks) only")
    inner, examples = request.getfixturevalue("recorded_examples")[name]
    assert examples
    for kwargs in examples:
        inner(**kwargs)
