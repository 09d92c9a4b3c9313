"""The plain-Python baseline in tests/baseline must behave as the extension
modules do: same results, same exception types and messages. Each scenario
runs once against each side and the outcomes are compared."""
import collections

import pytest

from differential import BASELINE, PACKAGE, drive, on_both_sides, plain


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Guard:
    def __init__(self, type, limit, action="abort"):
        self.type, self.limit, self.action = type, limit, action

    def limit_as_usd(self):
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


def timers_due_at_100(m):
    reg = m.waiters.InMemoryWaiterRegistry(clock=lambda: 100.0)
    for i, due in enumerate((99.0, 100.0, 101.0)):
        drive(reg.register_timer(m.waiters.TimerWaiter(f"r{i}", "k", due)))
    return drive(reg.sweep_expired_timers()), reg.timer_count()


def signals_and_answers(m):
    w = m.waiters
    reg = w.InMemoryWaiterRegistry()
    for i, match in enumerate(({}, {"ok": False}, {"ok": 1})):
        drive(reg.register_signal_waiter(w.SignalWaiter(f"r{i}", "k", "go", match)))
    for _ in range(2):
        drive(reg.register_user_input_waiter(w.UserInputWaiter("r9", "ask", "why?")))
    resolved = drive(reg.resolve_signal(signal_name="go", payload={"ok": 1.0}))
    answers = [drive(reg.resolve_user_input(parent_run_id="r9", resume_key=key, response="x"))
               for key in ("ask", "other", "ask", "ask")]
    return resolved, reg.signal_waiter_count(), answers, reg.user_input_waiter_count()


def spawn_flow(m, return_when, runner=None):
    from velmor_runtime.core.runtime.exceptions import ChildSpec
    d = m.call(m.spawn.InMemorySpawnDispatcher, child_runner=runner)
    specs = tuple(ChildSpec(agent=f"a{i}") for i in range(3))
    ids = drive(d.enqueue_children(parent_run_id="r1", parent_resume_key="k", specs=specs,
                                   return_when=return_when, timeout_seconds=30))
    return ids, drive(d.collect_results(parent_run_id="r1", resume_key="k")), \
        drive(d.collect_results(parent_run_id="r1", resume_key="k"))


async def fails_then_succeeds(spec):
    if spec.agent == "a0":
        raise ValueError("boom")
    return {"output": None} if spec.agent == "a1" else {"output": {}}


def not_awaitable(spec):
    return {}


def ledger_breach(m, **caps):
    ledger = m.spendrail.BudgetLedger(**caps)
    ledger.debit(cost_usd=-5.0, tokens=-3, tool_name="search")
    try:
        ledger.debit(cost_usd=1.5, tokens=1100, tool_name="search")
    finally:
        trace = (ledger.to_trace_data(), ledger.tool_call_counts)
    return trace


# (id, scenario)
SCENARIOS = [
    ("parse_duration 1d 2h 30m 15s", lambda m: m.waiters.parse_duration("1d 2h 30m 15s")),
    ("parse_duration stripped and lower-cased",
     lambda m: [m.waiters.parse_duration(v) for v in (" 5M ", "1 2s", ".5m", 90, True, "\u0663s")]),
    *[(f"parse_duration rejects {v!r}", lambda m, v=v: m.waiters.parse_duration(v))
      for v in ("h", "1hh", "5X", "0s", "   ", None, b"1s", "1.2.3s")],
    *[(f"classify_failure {type(d).__name__} {d!r}", lambda m, d=d: m.faultsort.classify_failure(d))
      for d in ({}, {"last_event": "signal_SIGKILL", "memory_rss_mb": 4096}, {"memory_rss_mb": "512"},
                {"memory_rss_mb": "abc"}, {"memory_rss_mb": 1.5}, {"memory_rss_mb": float("inf")},
                {"last_event": None}, None, DictSub(), collections.OrderedDict())],
    ("classify_failure() count error", lambda m: m.call(m.faultsort.classify_failure)),
    ("classify_failure repeated keyword",
     lambda m: m.call(m.faultsort.classify_failure, {}, envelope_data={})),
    ("classify_failure unknown keyword", lambda m: m.call(m.faultsort.classify_failure, data={})),
    ("get_policy by keyword", lambda m: m.call(m.policy.NoOpPolicyProvider().get_policy, name="x")),
    ("get_policy two arguments", lambda m: m.call(m.policy.NoOpPolicyProvider().get_policy, "a", "b")),
    ("get_policy str subclass", lambda m: m.policy.NoOpPolicyProvider().get_policy(StrSub("x"))),
    ("protocol stub get_policy", lambda m: m.policy.PolicyProvider.get_policy(object(), "x")),
    ("set_capacity converts count first", lambda m: m.tokens.TokenSemaphore.set_capacity(object(), 1, "x")),
    ("set_capacity float count", lambda m: m.tokens.TokenSemaphore.set_capacity(object(), "q", 2.9)),
    ("set_capacity missing count",
     lambda m: m.call(m.tokens.TokenSemaphore.set_capacity, object(), queue="q")),
    ("debit breaches the cost cap", lambda m: ledger_breach(m, cost_cap_usd=1.0, token_cap=1000)),
    ("debit breaches the token cap", lambda m: ledger_breach(m, token_cap=1000)),
    ("debit tool_name of a wrong type", lambda m: m.spendrail.BudgetLedger().debit(tool_name=5)),
    ("debit positional argument", lambda m: m.call(m.spendrail.BudgetLedger().debit, 1.0)),
    ("check_depth at depth 3", lambda m: m.spendrail.BudgetLedger(current_depth=3).check_depth()),
    ("check_concurrent at 20 in flight",
     lambda m: m.spendrail.BudgetLedger(active_child_count=20).check_concurrent(1)),
    ("check_can_afford an int",
     lambda m: m.spendrail.BudgetLedger(cost_cap_usd=2.0, spent_cost_usd=1.0).check_can_afford(2)),
    ("from_guards", lambda m: m.spendrail.BudgetLedger.from_guards(
         [Guard("cost", 5.0), Guard("cost", 2.0), Guard("token_count", 500), Guard("token_count", 1000),
          Guard("spawn_depth", 5), Guard("wall_time", 60), Guard("cost", 9.0, action="warn"), object()])),
    ("remaining and trace", lambda m: (m.spendrail.BudgetLedger(token_cap=100.5).remaining_tokens(),
                m.spendrail.BudgetLedger(spent_cost_usd=0.1234567).to_trace_data())),
    ("BudgetExceeded without its keywords", lambda m: m.call(m.spendrail.BudgetExceeded, "x")),
    ("matches", lambda m: [m.waiters.SignalWaiter("r", "k", "go", {"a": None, "b": 1}).matches(name, payload)
                for name, payload in (("go", {"b": 1.0}), ("go", {"b": 2}), ("stop", {"b": 1}))]),
    ("matches a dict subclass", lambda m: m.waiters.SignalWaiter("r", "k", "go").matches("go", DictSub())),
    ("timers due at 100", timers_due_at_100),
    ("signals and user answers", signals_and_answers),
    ("resolve_signal payload of a wrong type",
     lambda m: drive(m.waiters.InMemoryWaiterRegistry().resolve_signal(signal_name="s", payload=[]))),
    ("enqueue on the default runner", lambda m: spawn_flow(m, "all")),
    ("enqueue first_success", lambda m: spawn_flow(m, "first_success", fails_then_succeeds)),
    ("enqueue a runner that is not async", lambda m: spawn_flow(m, "any", not_awaitable)),
    ("enqueue specs as a list", lambda m: drive(m.spawn.InMemorySpawnDispatcher().enqueue_children(
         parent_run_id="r", parent_resume_key="k", specs=[], return_when="all", timeout_seconds=1))),
    ("enqueue timeout as text", lambda m: drive(m.spawn.InMemorySpawnDispatcher().enqueue_children(
         parent_run_id=1, parent_resume_key="k", specs=(), return_when="all", timeout_seconds="1"))),
    ("dispatcher runner given positionally",
     lambda m: m.call(m.spawn.InMemorySpawnDispatcher, not_awaitable)),
]


@pytest.mark.parametrize("scenario", [s[1] for s in SCENARIOS], ids=[s[0] for s in SCENARIOS])
def test_baseline_behaves_like_the_package(scenario):
    ours, theirs = on_both_sides(scenario)
    assert theirs == ours


# --- BudgetExceeded: raising a rebound name, and super().__init__ ---------------

class NotAnException:
    pass


class MadeElsewhere(Exception):
    """An exception class whose call returns an instance of another class."""

    def __new__(cls, *args):
        return KeyError("made elsewhere")


class ReturnsNothing(Exception):
    def __new__(cls, *args):
        return NotAnException()


class RefusesToBeMade(Exception):
    def __init__(self, *args):
        raise OSError("cannot make it")


# What the module-global name `BudgetExceeded` is rebound to before a breach:
# the ledger calls it with the breach's message and fields and raises what
# the call returns, as `raise BudgetExceeded(...)` does.
REBINDINGS = {
    "a class: instantiated with no arguments": lambda *a, **k: ValueError,
    "an instance": lambda *a, **k: ValueError(*a, *k),
    "not an exception": lambda *a, **k: "not an exception",
    "a class that is not an exception": lambda *a, **k: NotAnException,
    "a class whose call returns another exception": lambda *a, **k: MadeElsewhere,
    "a class whose call returns no exception": lambda *a, **k: ReturnsNothing,
    "a class whose call raises": lambda *a, **k: RefusesToBeMade,
    "an exception class itself": ValueError,
}


def breach_with_rebound_name(m, replacement, breach):
    saved = m.spendrail.BudgetExceeded
    m.spendrail.BudgetExceeded = replacement
    try:
        breach(m.spendrail.BudgetLedger)
    finally:
        m.spendrail.BudgetExceeded = saved


@pytest.mark.parametrize("breach", [lambda ledger: ledger(current_depth=5).check_depth(),
                                    lambda ledger: ledger(token_cap=1).debit(tokens=2)],
                         ids=["check_depth", "debit"])
@pytest.mark.parametrize("replacement", REBINDINGS.values(), ids=REBINDINGS.keys())
def test_raising_a_rebound_budget_exceeded(replacement, breach):
    ours, theirs = on_both_sides(lambda m: breach_with_rebound_name(m, replacement, breach))
    assert ours[0] == "raised" and theirs == ours


class Mixin(Exception):
    """Comes between BudgetExceeded and Exception in a subclass's MRO."""

    def __init__(self, *args):
        self.mixed = args
        super().__init__(*args)


# The object BudgetExceeded.__init__ is called on, directly through the class.
INIT_TARGETS = {
    "another exception": lambda m: ValueError("v"),
    "a plain object": lambda m: object(),
    "a subclass instance": lambda m: type("Sub", (m.spendrail.BudgetExceeded,), {})("r", cap_name="c",
                                                                                    cap_value=1, would_be=2),
    "a subclass with a mixin after it": lambda m: Exception.__new__(type("Both", (m.spendrail.BudgetExceeded,
                                                                                  Mixin), {})),
    "a subclass itself": lambda m: type("Sub", (m.spendrail.BudgetExceeded,), {}),
}


def init_called_on(m, make_target):
    target = make_target(m)
    try:
        m.spendrail.BudgetExceeded.__init__(target, "x", cap_name="n", cap_value=1, would_be=2)
        error = None
    except Exception as e:
        error = (type(e).__name__, str(e))
    fields = [getattr(target, name, None) for name in ("args", "cap_name", "cap_value", "would_be", "mixed")]
    return error, plain(fields)


@pytest.mark.parametrize("make_target", INIT_TARGETS.values(), ids=INIT_TARGETS.keys())
def test_budget_exceeded_init_called_through_the_class(make_target):
    ours, theirs = init_called_on(PACKAGE, make_target), init_called_on(BASELINE, make_target)
    assert theirs == ours


# --- function defaults: writable, and what later calls fill in ---------------------

# The functions whose defaults the scenarios below change, by where they live.
DEFAULTED = [("spendrail", "BudgetLedger", "check_depth"), ("spendrail", "BudgetLedger", "debit"),
             ("waiters", None, "parse_duration"), ("spawn", "InMemorySpawnDispatcher", "collect_results")]


def defaulted(m, module, cls, name):
    owner = getattr(m, module)
    return getattr(getattr(owner, cls) if cls else owner, name)


@pytest.fixture
def restore_defaults():
    """Puts every changed function's defaults back (the kwdefaults dict too)."""
    saved = []
    for m in (PACKAGE, BASELINE):
        for where in DEFAULTED:
            f = defaulted(m, *where)
            kwdefaults = f.__kwdefaults__
            saved.append((f, f.__defaults__, kwdefaults, dict(kwdefaults) if kwdefaults is not None else None))
    yield
    for f, defaults, kwdefaults, contents in saved:
        f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
        if kwdefaults is not None:
            kwdefaults.clear()
            kwdefaults.update(contents)


class TupleSub(tuple):
    pass


class LyingDict(dict):
    """Its own lookups answer otherwise; a call reads the dict's contents."""

    def __getitem__(self, key):
        return 99

    def get(self, key, default=None):
        return 99


class DropsTheDefaults:
    """A cost default whose conversion drops the function's __kwdefaults__
    while the call is being bound: the defaults already filled in must live on."""

    def __init__(self, function):
        self.function = function

    def __float__(self):
        self.function.__kwdefaults__ = None
        return 1.5


def set_attr(name, value):
    return lambda f: setattr(f, name, value)


def update_kwdefaults(**changes):
    return lambda f: f.__kwdefaults__.update(changes)


def spent(m, ledger):
    return ledger.spent_cost_usd, ledger.spent_tokens, ledger.tool_call_counts


def check_depth_from(depth):
    return lambda m: m.spendrail.BudgetLedger(current_depth=depth).check_depth()


def debit_and_show(m):
    ledger = m.spendrail.BudgetLedger()
    ledger.debit()
    return spent(m, ledger)


def collect_for(m):
    return drive(m.spawn.InMemorySpawnDispatcher().collect_results(parent_run_id="r"))


# (id, function, change, call)
DEFAULT_CHANGES = [
    ("positional default raised", DEFAULTED[0], set_attr("__defaults__", (5,)), check_depth_from(0)),
    ("positional default removed", DEFAULTED[0], set_attr("__defaults__", None),
     lambda m: m.call(m.spendrail.BudgetLedger().check_depth)),
    ("positional default deleted", DEFAULTED[0], lambda f: delattr(f, "__defaults__"),
     lambda m: m.call(m.spendrail.BudgetLedger().check_depth)),
    ("more defaults than parameters", DEFAULTED[0], set_attr("__defaults__", (7, 8, 2)), check_depth_from(1)),
    ("more defaults than parameters, self too", DEFAULTED[0], set_attr("__defaults__", (7, 8, 2)),
     lambda m: m.call(m.spendrail.BudgetLedger.check_depth)),
    ("positional default of a wrong type", DEFAULTED[0], set_attr("__defaults__", ("x",)), check_depth_from(0)),
    ("positional default converted", DEFAULTED[0], set_attr("__defaults__", (2.9,)), check_depth_from(1)),
    ("defaults as a tuple subclass", DEFAULTED[0], set_attr("__defaults__", TupleSub((4,))), check_depth_from(0)),
    ("a default where there was none", DEFAULTED[2], set_attr("__defaults__", ("5m",)),
     lambda m: m.waiters.parse_duration()),
    ("keyword-only defaults replaced", DEFAULTED[1], set_attr("__kwdefaults__", {"cost_usd": 2, "tokens": 3.5,
                                                                               "tool_name": "t"}), debit_and_show),
    ("keyword-only default missing", DEFAULTED[1], set_attr("__kwdefaults__", {"cost_usd": 2.0, "tokens": 3}),
     lambda m: m.call(m.spendrail.BudgetLedger().debit)),
    ("keyword-only defaults removed", DEFAULTED[1], set_attr("__kwdefaults__", None),
     lambda m: m.call(m.spendrail.BudgetLedger().debit)),
    ("keyword-only defaults changed in place", DEFAULTED[1], update_kwdefaults(tokens=9, tool_name="x"),
     debit_and_show),
    ("keyword-only defaults of a dict subclass", DEFAULTED[1],
     set_attr("__kwdefaults__", LyingDict(cost_usd=1.0, tokens=2, tool_name=None)), debit_and_show),
    ("keyword-only default of a wrong type", DEFAULTED[1], update_kwdefaults(tool_name=5), debit_and_show),
    ("defaults dropped while binding", DEFAULTED[1],
     lambda f: setattr(f, "__kwdefaults__", {"cost_usd": DropsTheDefaults(f), "tokens": int("7" * 40),
                                             "tool_name": "".join(["to", "ol"])}), debit_and_show),
    ("an asynchronous function's keyword-only default", DEFAULTED[3],
     set_attr("__kwdefaults__", {"resume_key": "k"}), collect_for),
]


@pytest.mark.parametrize("where, change, call", [c[1:] for c in DEFAULT_CHANGES], ids=[c[0] for c in DEFAULT_CHANGES])
def test_changed_defaults_are_honoured(restore_defaults, where, change, call):
    def scenario(m):
        change(defaulted(m, *where))
        return call(m)
    ours, theirs = on_both_sides(scenario)
    assert theirs == ours


@pytest.mark.parametrize("name, value", [("__defaults__", [1]), ("__defaults__", 1), ("__defaults__", {}),
                                         ("__kwdefaults__", (1,)), ("__kwdefaults__", [])])
def test_defaults_refuse_what_plain_functions_refuse(restore_defaults, name, value):
    def assign(m):
        f = defaulted(m, *DEFAULTED[1])
        before = (f.__defaults__, f.__kwdefaults__)
        setattr(f, name, value)
        return before
    ours, theirs = on_both_sides(assign)
    assert ours[0] == "raised" and theirs == ours
