"""The budget ledger: construction, guards, remaining budgets, the trace
snapshot, debits, cap checks, child bookkeeping and BudgetExceeded."""
import copy
import dataclasses
import math
import pickle
from fractions import Fraction

import pytest

from velmor_runtime.core.runtime import spendrail
from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger

FIELDS = [
    # name, annotation, default
    ("cost_cap_usd", "float", 0.0),
    ("token_cap", "int", 0),
    ("wall_time_cap_seconds", "float", 0.0),
    ("max_spawn_depth", "int", 3),
    ("max_spawn_fanout", "int", 10),
    ("max_concurrent_spawns", "int", 20),
    ("spent_cost_usd", "float", 0.0),
    ("spent_tokens", "int", 0),
    ("started_at_monotonic", "float", 0.0),
    ("current_depth", "int", 0),
    ("active_child_count", "int", 0),
    ("cumulative_child_count", "int", 0),
    ("tool_call_counts", "dict[str, int]", {}),
]
FIELD_NAMES = tuple(name for name, _, _ in FIELDS)


class Guard:
    """A guard record as the SDK provides it; `limits` are handed out one per
    call of the limit method, the last one repeating."""

    def __init__(self, type, *limits, action="abort"):
        self.type = type
        self.action = action
        self.limits = list(limits)
        self.calls = 0

    def _next(self):
        self.calls += 1
        return self.limits.pop(0) if len(self.limits) > 1 else self.limits[0]

    limit_as_usd = limit_as_count = limit_as_seconds = _next


class NoAction:
    def __init__(self, type, limit):
        self.type = type
        self.limit_as_count = lambda: limit


class NoType:
    action = "abort"

    def limit_as_count(self):
        raise AssertionError("a guard without a type is never applied")


def state(ledger):
    return {name: getattr(ledger, name) for name in FIELD_NAMES}


def breach(call):
    with pytest.raises(BudgetExceeded) as info:
        call()
    exc = info.value
    return str(exc), exc.cap_name, exc.cap_value, exc.would_be


# --- the record ------------------------------------------------------------

def test_module_surface():
    assert spendrail.__doc__.startswith("Tree-aware cost + spawn tracking for Phase 1.1.\n")
    public = [name for name in vars(spendrail) if not name.startswith("__")]
    assert public == ["dataclass", "field", "Any", "Optional", "BudgetExceeded", "BudgetLedger"]
    assert BudgetLedger.__doc__.startswith("Per-spawn-tree cost + structure ledger.")
    assert BudgetExceeded.__doc__.startswith("Raised when a debit or spawn would breach a cap.")
    assert BudgetLedger.__module__ == BudgetExceeded.__module__ == spendrail.__name__
    assert BudgetExceeded.__bases__ == (Exception,)


def test_fields_defaults_and_annotations():
    fields = dataclasses.fields(BudgetLedger)
    assert [(f.name, f.type) for f in fields] == [(name, ann) for name, ann, _ in FIELDS]
    assert BudgetLedger.__match_args__ == FIELD_NAMES
    assert fields[-1].default_factory is dict
    ledger = BudgetLedger()
    assert state(ledger) == {name: default for name, _, default in FIELDS}
    assert type(ledger.cost_cap_usd) is float and type(ledger.token_cap) is int


def test_generated_members():
    a, b = BudgetLedger(), BudgetLedger()
    assert a == b and a.tool_call_counts is not b.tool_call_counts
    a.tool_call_counts["x"] = 1
    assert b.tool_call_counts == {}
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    positional = BudgetLedger(*range(1, 13), {"t": 1})
    assert state(positional) == dict(zip(FIELD_NAMES, [*range(1, 13), {"t": 1}]))
    assert repr(BudgetLedger()).startswith("BudgetLedger(cost_cap_usd=0.0, token_cap=0, wall_time_cap_seconds=0.0, ")
    assert repr(positional).endswith("cumulative_child_count=12, tool_call_counts={'t': 1})")
    assert BudgetLedger(token_cap=5) != BudgetLedger()

    class Sub(BudgetLedger):
        pass
    assert Sub() != BudgetLedger()  # equality only within exactly the same class


def test_dataclass_tools_pickle_and_copies():
    ledger = BudgetLedger(cost_cap_usd=2.0, current_depth=1, tool_call_counts={"search": 2})
    assert dataclasses.asdict(ledger)["tool_call_counts"] == {"search": 2}
    assert dataclasses.replace(ledger, token_cap=9) == BudgetLedger(2.0, 9, current_depth=1,
                                                                    tool_call_counts={"search": 2})
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(ledger, protocol))
        assert type(restored) is BudgetLedger and restored == ledger
    deep = copy.deepcopy(ledger)
    assert deep == ledger and deep.tool_call_counts is not ledger.tool_call_counts
    assert copy.copy(ledger).tool_call_counts is ledger.tool_call_counts


def test_values_are_stored_unconverted():
    cap = Fraction(3, 2)
    ledger = BudgetLedger(cost_cap_usd=cap, token_cap=True, spent_cost_usd=1)
    assert ledger.cost_cap_usd is cap and ledger.token_cap is True
    ledger.debit(cost_usd=0.25)
    assert ledger.spent_cost_usd == 1.25 and type(ledger.spent_cost_usd) is float


# --- from_guards -------------------------------------------------------------

FROM_GUARDS = [
    # guards, expected changes from BudgetLedger()
    ([], {}),
    ([Guard("cost", 5.0, action="warn")], {}),
    ([Guard("spawn_depth", 1, action="require_approval")], {}),
    ([NoAction("spawn_depth", 7)], {"max_spawn_depth": 7}),
    ([NoType()], {}),
    ([Guard("rate_limit", 1), Guard(None, 1)], {}),
    ([Guard("cost", 5.0), Guard("cost", 2.0)], {"cost_cap_usd": 2.0}),
    ([Guard("cost", 2.0), Guard("cost", 5.0)], {"cost_cap_usd": 5.0}),
    ([Guard("token_count", 1000), Guard("token_count", 500)], {"token_cap": 500}),
    ([Guard("token_count", 500), Guard("token_count", 1000)], {"token_cap": 500}),
    ([Guard("token_count", 500), Guard("token_count", 0)], {"token_cap": 0}),
    ([Guard("token_count", 500), Guard("token_count", 0), Guard("token_count", 800)], {"token_cap": 800}),
    ([Guard("spawn_depth", 5), Guard("spawn_depth", 2)], {"max_spawn_depth": 2}),
    ([Guard("spawn_depth", 2), Guard("spawn_depth", 5)], {"max_spawn_depth": 5}),
    ([Guard("spawn_fanout", 4), Guard("spawn_fanout", 0)], {"max_spawn_fanout": 0}),
    ([Guard("spawn_concurrent", 50)], {"max_concurrent_spawns": 50}),
    ([Guard("wall_time", Fraction(90, 7))], {"wall_time_cap_seconds": Fraction(90, 7)}),
    ([Guard("cost", 1.5), Guard("token_count", 10), Guard("cost", 1.0, action="warn"), Guard("wall_time", 60)],
     {"cost_cap_usd": 1.5, "token_cap": 10, "wall_time_cap_seconds": 60}),
]


@pytest.mark.parametrize("guards, changes", FROM_GUARDS)
def test_from_guards(guards, changes):
    ledger = BudgetLedger.from_guards(guards)
    assert type(ledger) is BudgetLedger
    assert ledger == dataclasses.replace(BudgetLedger(), **changes)
    for name, value in changes.items():
        assert type(getattr(ledger, name)) is type(value)  # stored as returned


@pytest.mark.parametrize("earlier, limits, expected", [
    # The limit is fetched twice: first the cap is raised to it (or set when
    # uncapped), then lowered to it (or set when the cap is 0.0).
    ([], (3.0, 1.0), 1.0),
    ([], (1.0, 3.0), 1.0),
    ([], (0.0, 0.5), 0.5),
    ([], (-1.0, 2.0), -1.0),
    ([Guard("cost", 4.0)], (2.0, 2.0), 2.0),
    ([Guard("cost", 4.0)], (6.0, 5.0), 5.0),
    ([Guard("cost", 4.0)], (3.0, 5.0), 4.0),
])
def test_cost_guard_fetches_its_limit_twice(earlier, limits, expected):
    guard = Guard("cost", *limits)
    assert BudgetLedger.from_guards([*earlier, guard]).cost_cap_usd == expected
    assert guard.calls == 2


def test_other_guards_fetch_their_limit_once():
    guards = [Guard(kind, 5) for kind in ("token_count", "spawn_depth", "spawn_fanout", "spawn_concurrent",
                                          "wall_time")]
    BudgetLedger.from_guards(guards)
    assert [g.calls for g in guards] == [1] * 5


def test_from_guards_builds_the_class_it_is_called_on():
    @dataclasses.dataclass
    class Strict(BudgetLedger):
        max_spawn_depth: "int" = 1

    built = Strict.from_guards([Guard("spawn_fanout", 2)])
    assert type(built) is Strict and built.max_spawn_depth == 1 and built.max_spawn_fanout == 2
    assert type(Strict().from_guards([])) is Strict


class ListSub(list):
    pass


@pytest.mark.parametrize("guards, got", [(None, "NoneType"), ((), "tuple"), (ListSub(), "ListSub")])
def test_from_guards_wants_exactly_a_list(guards, got):
    with pytest.raises(TypeError, match=rf"^Argument 'guards' has incorrect type \(expected list, got {got}\)"):
        BudgetLedger.from_guards(guards)


def test_from_guards_errors_propagate():
    class Broken:
        action = "abort"

        @property
        def type(self):
            raise RuntimeError("type unreadable")

    class ActionMissing:
        type = "spawn_fanout"

        @property
        def action(self):
            raise AttributeError("counts as missing")

        def limit_as_count(self):
            return 3

    with pytest.raises(RuntimeError, match="type unreadable"):
        BudgetLedger.from_guards([Broken()])
    with pytest.raises(AttributeError, match="limit_as_usd"):
        BudgetLedger.from_guards([NoAction("cost", 1.0)])
    with pytest.raises(TypeError, match="'>' not supported"):
        BudgetLedger.from_guards([Guard("cost", 1.0), Guard("cost", "1.0")])
    assert BudgetLedger.from_guards([ActionMissing()]).max_spawn_fanout == 3


def test_from_guards_description():
    f = BudgetLedger.from_guards
    assert isinstance(vars(BudgetLedger)["from_guards"], classmethod)
    assert f.__qualname__ == "BudgetLedger.from_guards"
    assert f.__annotations__ == {"guards": "list[Any]", "return": "'BudgetLedger'"}
    assert f.__doc__.startswith("Build a ledger from a list of :class:`~velmor_sdk.core.specs.guards_spec.Guard`.")


# --- remaining budgets and the trace snapshot ---------------------------------

@pytest.mark.parametrize("fields, usd", [
    ({}, 0.0),
    ({"cost_cap_usd": -1.0, "spent_cost_usd": -5.0}, 0.0),
    ({"cost_cap_usd": 10.0, "spent_cost_usd": 2.5}, 7.5),
    ({"cost_cap_usd": 10.0, "spent_cost_usd": 10.0}, 0.0),
    ({"cost_cap_usd": 10.0, "spent_cost_usd": 12.0}, 0.0),
    ({"cost_cap_usd": 10, "spent_cost_usd": 4}, 6),
])
def test_remaining_usd(fields, usd):
    left = BudgetLedger(**fields).remaining_usd()
    assert left == usd and type(left) is type(usd)


@pytest.mark.parametrize("fields, tokens", [
    ({}, 0),
    ({"token_cap": -5}, 0),
    ({"token_cap": 100, "spent_tokens": 40}, 60),
    ({"token_cap": 100, "spent_tokens": 150}, 0),
    ({"token_cap": 100.5}, 100),
    ({"token_cap": 10, "spent_tokens": 0.5}, 9),
])
def test_remaining_tokens_is_an_exact_int(fields, tokens):
    left = BudgetLedger(**fields).remaining_tokens()
    assert left == tokens and type(left) is int


def test_remaining_tokens_refuses_a_result_that_is_no_number():
    class Odd:
        def __le__(self, other): return False
        def __gt__(self, other): return True
        def __sub__(self, other): return self

    with pytest.raises(TypeError, match=r"^Expected int, got Odd$"):
        BudgetLedger(token_cap=Odd()).remaining_tokens()


def test_remaining_with_a_cap_of_none_raises():
    with pytest.raises(TypeError):
        BudgetLedger(cost_cap_usd=None).remaining_usd()
    with pytest.raises(TypeError):
        BudgetLedger(token_cap=None).to_trace_data()


def test_to_trace_data():
    ledger = BudgetLedger(token_cap=50, max_spawn_depth=4, spent_cost_usd=0.1234567, spent_tokens=20,
                          current_depth=1, active_child_count=2, cumulative_child_count=5,
                          wall_time_cap_seconds=9.0, tool_call_counts={"t": 1})
    data = ledger.to_trace_data()
    assert list(data.items()) == [
        ("cost_cap_usd", 0.0), ("token_cap", 50), ("max_spawn_depth", 4), ("max_spawn_fanout", 10),
        ("spent_cost_usd", 0.123457), ("spent_tokens", 20), ("current_depth", 1), ("active_child_count", 2),
        ("cumulative_child_count", 5), ("remaining_usd", 0.0), ("remaining_tokens", 30),
    ]
    assert data is not ledger.to_trace_data()
    assert BudgetLedger(cost_cap_usd=1.0, spent_cost_usd=0.3333333333).to_trace_data()["remaining_usd"] == 0.666667


def test_to_trace_data_asks_the_instance_for_remaining_budgets():
    class Generous(BudgetLedger):
        def remaining_usd(self): return 1 / 3
        def remaining_tokens(self): return "plenty"

    data = Generous().to_trace_data()
    assert data["remaining_usd"] == 0.333333 and data["remaining_tokens"] == "plenty"


# --- debits ----------------------------------------------------------------------

DEBITS = [
    # ledger fields, debit arguments, breach (message, cap_name, cap_value, would_be) or None, fields after
    ({}, dict(cost_usd=-5.0, tokens=-3, tool_name="search"), None,
     {"spent_cost_usd": 0.0, "spent_tokens": 0, "tool_call_counts": {"search": 1}}),
    ({"tool_call_counts": {"search": 2}}, dict(tool_name="search"), None, {"tool_call_counts": {"search": 3}}),
    ({}, dict(cost_usd=0.5, tokens=7, tool_name=""), None, {"spent_cost_usd": 0.5, "spent_tokens": 7}),
    ({}, dict(cost_usd=math.nan, tokens=True), None, {"spent_cost_usd": 0.0, "spent_tokens": 1}),
    ({}, dict(cost_usd=2, tokens=2.9), None, {"spent_cost_usd": 2.0, "spent_tokens": 2}),
    ({"cost_cap_usd": 1.0}, dict(cost_usd=1.0), None, {"spent_cost_usd": 1.0}),
    ({"cost_cap_usd": 1.0, "spent_cost_usd": 1.0}, dict(cost_usd=0.5, tool_name="llm"),
     ("tree cost cap breached: spent=$1.5000 > cap=$1.0000", "cost_cap_usd", 1.0, 1.5),
     {"spent_cost_usd": 1.5, "tool_call_counts": {"llm": 1}}),
    ({"cost_cap_usd": 1.0, "spent_cost_usd": 1.5}, {},
     ("tree cost cap breached: spent=$1.5000 > cap=$1.0000", "cost_cap_usd", 1.0, 1.5), {"spent_cost_usd": 1.5}),
    ({"token_cap": 1000, "spent_tokens": 900}, dict(tokens=200),
     ("tree token cap breached: 1100 > 1000", "token_cap", 1000.0, 1100.0), {"spent_tokens": 1100}),
    ({"cost_cap_usd": 1.0, "token_cap": 10}, dict(cost_usd=2.0, tokens=20),
     ("tree cost cap breached: spent=$2.0000 > cap=$1.0000", "cost_cap_usd", 1.0, 2.0),
     {"spent_cost_usd": 2.0, "spent_tokens": 20}),
    ({"cost_cap_usd": 0.0, "token_cap": -1}, dict(cost_usd=1e9, tokens=10**12), None,
     {"spent_cost_usd": 1e9, "spent_tokens": 10**12}),
    ({"cost_cap_usd": 3, "spent_cost_usd": 3}, dict(cost_usd=1.25),
     ("tree cost cap breached: spent=$4.2500 > cap=$3.0000", "cost_cap_usd", 3.0, 4.25), {"spent_cost_usd": 4.25}),
]


@pytest.mark.parametrize("fields, kwargs, expected, after", DEBITS)
def test_debit(fields, kwargs, expected, after):
    fields = copy.deepcopy(fields)  # the ledger writes into the dict it was given
    ledger = BudgetLedger(**fields)
    if expected is None:
        assert ledger.debit(**kwargs) is None
    else:
        assert breach(lambda: ledger.debit(**kwargs)) == expected
    assert state(ledger) == {**state(BudgetLedger(**fields)), **after}


def test_breached_ledger_raises_on_every_later_debit():
    ledger = BudgetLedger(token_cap=10)
    for tokens in (11, 0, -5):
        with pytest.raises(BudgetExceeded, match="tree token cap breached: 11 > 10"):
            ledger.debit(tokens=tokens)
    assert ledger.spent_tokens == 11
    ledger.token_cap = 100
    assert ledger.debit() is None


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1.0,), {}, TypeError, r"^debit\(\) takes exactly 1 positional argument \(2 given\)$"),
    ((), {"tool_name": 5}, TypeError, r"^Argument 'tool_name' has incorrect type \(expected str, got int\)$"),
    ((), {"tokens": "5"}, TypeError, r"^Argument 'tokens' has incorrect type \(expected int, got str\)$"),
    ((), {"tokens": math.inf}, OverflowError, "infinity"),
    ((), {"cost_usd": "1.0", "tool_name": 5}, TypeError, "must be real number, not str"),
    ((), {"cost": 1.0}, TypeError, r"^debit\(\) got an unexpected keyword argument 'cost'$"),
])
def test_debit_binding_errors_leave_the_ledger_untouched(args, kwargs, error, message):
    ledger = BudgetLedger(cost_cap_usd=1.0)
    with pytest.raises(error, match=message):
        ledger.debit(*args, **kwargs)
    assert ledger == BudgetLedger(cost_cap_usd=1.0)


def test_debit_keeps_what_it_wrote_before_an_error():
    ledger = BudgetLedger(cost_cap_usd=None)
    with pytest.raises(TypeError):
        ledger.debit(cost_usd=1.0, tokens=5, tool_name="t")
    assert (ledger.spent_cost_usd, ledger.spent_tokens, ledger.tool_call_counts) == (1.0, 5, {"t": 1})


# --- pre-spawn checks ---------------------------------------------------------------

CHECKS = [
    # method, ledger fields, arguments, breach or None
    ("check_depth", {"current_depth": 2}, (), None),
    ("check_depth", {"current_depth": 3}, (),
     ("max_spawn_depth breached: would reach depth 4 (cap 3)", "max_spawn_depth", 3.0, 4.0)),
    ("check_depth", {"current_depth": 1}, (2,), None),
    ("check_depth", {"current_depth": 1}, (True,), None),
    ("check_depth", {"current_depth": 1, "max_spawn_depth": 2}, (2.7,),
     ("max_spawn_depth breached: would reach depth 3 (cap 2)", "max_spawn_depth", 2.0, 3.0)),
    ("check_depth", {"current_depth": 50, "max_spawn_depth": 0}, (), None),
    ("check_fanout", {}, (10,), None),
    ("check_fanout", {}, (11,),
     ("max_spawn_fanout breached: requested 11 children (cap 10)", "max_spawn_fanout", 10.0, 11.0)),
    ("check_fanout", {"max_spawn_fanout": -1}, (10**6,), None),
    ("check_concurrent", {"active_child_count": 19}, (1,), None),
    ("check_concurrent", {"active_child_count": 20}, (1,),
     ("max_concurrent_spawns breached: 20 in flight + 1 requested (cap 20)", "max_concurrent_spawns", 20.0, 21.0)),
    ("check_concurrent", {"active_child_count": 5, "max_concurrent_spawns": 6}, (3,),
     ("max_concurrent_spawns breached: 5 in flight + 3 requested (cap 6)", "max_concurrent_spawns", 6.0, 8.0)),
    ("check_concurrent", {"active_child_count": 99, "max_concurrent_spawns": 0}, (1,), None),
    ("check_can_afford", {"cost_cap_usd": 2.0, "spent_cost_usd": 1.0}, (1.0,), None),
    ("check_can_afford", {"cost_cap_usd": 2.0, "spent_cost_usd": 1.0}, (1.5,),
     ("child of $1.5000 wouldn't fit: remaining $1.0000", "cost_cap_usd", 2.0, 2.5)),
    ("check_can_afford", {"cost_cap_usd": 2.0, "spent_cost_usd": 1.0}, (2,),
     ("child of $2.0000 wouldn't fit: remaining $1.0000", "cost_cap_usd", 2.0, 3.0)),
    ("check_can_afford", {"cost_cap_usd": 2.0, "spent_cost_usd": 3.0}, (-0.5,),
     ("child of $-0.5000 wouldn't fit: remaining $0.0000", "cost_cap_usd", 2.0, 2.5)),
    ("check_can_afford", {"cost_cap_usd": 2.0, "spent_cost_usd": 3.0}, (-1.5,), None),
    ("check_can_afford", {"spent_cost_usd": 100.0}, (50.0,), None),
]


@pytest.mark.parametrize("method, fields, args, expected", CHECKS)
def test_checks(method, fields, args, expected):
    ledger = BudgetLedger(**fields)
    check = getattr(ledger, method)
    if expected is None:
        assert check(*args) is None
    else:
        assert breach(lambda: check(*args)) == expected
    assert ledger == BudgetLedger(**fields)  # checks never change the ledger


@pytest.mark.parametrize("call, message", [
    (lambda l: l.check_concurrent(), r"^check_concurrent\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda l: l.check_fanout("3"), r"^Argument 'count' has incorrect type \(expected int, got str\)$"),
    (lambda l: l.check_can_afford(None), "must be real number, not NoneType"),
    (lambda l: l.check_depth(1, 2), r"^check_depth\(\) takes at most 2 positional arguments \(3 given\)$"),
])
def test_check_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(BudgetLedger(cost_cap_usd=1.0))


def test_subclass_remaining_usd_is_used_in_the_affordability_message():
    class Quoted(BudgetLedger):
        def remaining_usd(self): return 0.125

    assert breach(lambda: Quoted(cost_cap_usd=1.0).check_can_afford(2.0))[0] == \
        "child of $2.0000 wouldn't fit: remaining $0.1250"


# --- child bookkeeping ------------------------------------------------------------

@pytest.mark.parametrize("steps, active, cumulative", [
    ("", 0, 0),
    ("c", 0, 0),
    ("scc", 0, 1),
    ("sssc", 2, 3),
    ("ssccs", 1, 3),
])
def test_child_bookkeeping(steps, active, cumulative):
    ledger = BudgetLedger()
    for step in steps:
        result = ledger.register_child_spawned() if step == "s" else ledger.register_child_completed()
        assert result is None
    assert (ledger.active_child_count, ledger.cumulative_child_count) == (active, cumulative)


def test_completion_clamps_a_negative_count_to_zero():
    ledger = BudgetLedger(active_child_count=-4, cumulative_child_count=2)
    ledger.register_child_completed()
    assert (ledger.active_child_count, ledger.cumulative_child_count) == (0, 2)


# --- BudgetExceeded -------------------------------------------------------------

def test_budget_exceeded_fields():
    exc = BudgetExceeded("x", cap_name="c", cap_value=1, would_be=Fraction(5, 2))
    assert (str(exc), exc.args, exc.cap_name, exc.cap_value, exc.would_be) == ("x", ("x",), "c", 1.0, 2.5)
    assert type(exc.cap_value) is float and type(exc.would_be) is float
    assert not hasattr(exc, "reason")
    assert BudgetExceeded(reason="y", cap_name="c", cap_value=0, would_be=0).args == ("y",)


@pytest.mark.parametrize("args, kwargs, message", [
    (("x",), {}, r"^__init__\(\) needs keyword-only argument cap_name$"),
    (("x",), {"cap_name": "c", "cap_value": 1.0}, r"^__init__\(\) needs keyword-only argument would_be$"),
    ((), {"cap_name": "c", "cap_value": 1.0, "would_be": 1.0}, r"takes exactly 2 positional arguments \(1 given\)"),
    (("x", "c"), {}, r"takes exactly 2 positional arguments \(3 given\)"),
    ((b"x",), {"cap_name": 1, "cap_value": "no", "would_be": 1.0}, "must be real number, not str"),
    ((b"x",), {"cap_name": 1, "cap_value": 1.0, "would_be": 1.0},
     r"^Argument 'reason' has incorrect type \(expected str, got bytes\)$"),
    (("x",), {"cap_name": None, "cap_value": 1.0, "would_be": 1.0},
     r"^Argument 'cap_name' has incorrect type \(expected str, got NoneType\)$"),
])
def test_budget_exceeded_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        BudgetExceeded(*args, **kwargs)


@pytest.fixture
def raised():
    ledger = BudgetLedger(cost_cap_usd=1.0)
    with pytest.raises(BudgetExceeded) as info:
        ledger.debit(cost_usd=3.0)
    info.value.add_note("tree t-1")
    return info.value


COPIES = [pytest.param(lambda e, p=p: pickle.loads(pickle.dumps(e, p)), id=f"pickle{p}")
          for p in range(pickle.HIGHEST_PROTOCOL + 1)]
COPIES += [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


@pytest.mark.parametrize("duplicate", COPIES)
def test_budget_exceeded_survives_pickling_and_copying(raised, duplicate):
    twin = duplicate(raised)
    assert twin is not raised and type(twin) is BudgetExceeded
    assert str(twin) == "tree cost cap breached: spent=$3.0000 > cap=$1.0000"
    assert twin.args == raised.args == (str(twin),)
    assert (twin.cap_name, twin.cap_value, twin.would_be) == ("cost_cap_usd", 1.0, 3.0)
    assert twin.__notes__ == ["tree t-1"]


class Halt(BudgetExceeded):
    def __init__(self, reason, *, cap_name, cap_value, would_be, tree):
        super().__init__(reason, cap_name=cap_name, cap_value=cap_value, would_be=would_be)
        self.tree = tree


def test_subclass_survives_pickling():
    halt = pickle.loads(pickle.dumps(Halt("stop", cap_name="token_cap", cap_value=5, would_be=6, tree="t-9")))
    assert (type(halt), halt.args, halt.cap_value, halt.would_be, halt.tree) == (Halt, ("stop",), 5.0, 6.0, "t-9")


def test_budget_exceeded_is_looked_up_at_each_raise(namespace_order_kept, monkeypatch):
    namespace_order_kept(spendrail)
    class Replacement(Exception):
        def __init__(self, message, **fields):
            super().__init__(message, fields)

    monkeypatch.setattr(spendrail, "BudgetExceeded", Replacement)
    with pytest.raises(Replacement) as info:
        BudgetLedger().check_fanout(11)
    assert info.value.args == ("max_spawn_fanout breached: requested 11 children (cap 10)",
                               {"cap_name": "max_spawn_fanout", "cap_value": 10.0, "would_be": 11.0})
    monkeypatch.delattr(spendrail, "BudgetExceeded")
    with pytest.raises(NameError, match="^name 'BudgetExceeded' is not defined$"):
        BudgetLedger(token_cap=1).debit(tokens=2)
    monkeypatch.setattr(spendrail, "BudgetExceeded", lambda *a, **k: "not an exception", raising=False)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        BudgetLedger(current_depth=5).check_depth()


# --- descriptions ------------------------------------------------------------------

METHODS = [
    # name, annotations, docstring start (None: no docstring)
    ("remaining_usd", {"return": "float"}, "USD budget left before the cost cap fires. 0 if uncapped."),
    ("remaining_tokens", {"return": "int"}, None),
    ("to_trace_data", {"return": "dict[str, Any]"}, "Serializable snapshot for trace events + dashboards."),
    ("debit", {"cost_usd": "float", "tokens": "int", "tool_name": "Optional[str]", "return": "None"},
     "Record spend. Raises :class:`BudgetExceeded` if any cap breaches."),
    ("check_can_afford", {"cost_usd": "float", "return": "None"},
     "Pre-flight: will a child with ``cost_usd`` budget fit in what's left?"),
    ("check_depth", {"additional": "int", "return": "None"},
     "Verify ``current_depth + additional`` stays under ``max_spawn_depth``."),
    ("check_fanout", {"count": "int", "return": "None"},
     "Verify a group of size ``count`` fits under ``max_spawn_fanout``."),
    ("check_concurrent", {"additional": "int", "return": "None"}, "Verify "),
    ("register_child_spawned", {"return": "None"}, "Bookkeeping: called when a child is enqueued."),
    ("register_child_completed", {"return": "None"},
     "Bookkeeping: called when a child terminates (success or failure)."),
]


@pytest.mark.parametrize("name, annotations, doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_descriptions(name, annotations, doc):
    f = vars(BudgetLedger)[name]
    assert (f.__name__, f.__qualname__, f.__module__) == (name, f"BudgetLedger.{name}", spendrail.__name__)
    assert f.__annotations__ == annotations and list(f.__annotations__) == list(annotations)
    assert f.__doc__ is None if doc is None else f.__doc__.startswith(doc)


def test_defaults_and_init_description():
    assert BudgetLedger.debit.__kwdefaults__ == {"cost_usd": 0.0, "tokens": 0, "tool_name": None}
    assert BudgetLedger.debit.__defaults__ is None and BudgetLedger.debit.__code__.co_kwonlyargcount == 3
    assert BudgetLedger.check_depth.__defaults__ == (1,)
    assert "max_concurrent_spawns" in BudgetLedger.check_concurrent.__doc__
    init = vars(BudgetExceeded)["__init__"]
    assert (init.__qualname__, init.__doc__) == ("BudgetExceeded.__init__", None)
    assert init.__annotations__ == {"reason": "str", "cap_name": "str", "cap_value": "float",
                                    "would_be": "float", "return": "None"}
    assert init.__kwdefaults__ is None and init.__code__.co_kwonlyargcount == 3
