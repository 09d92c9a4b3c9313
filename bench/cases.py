"""The benchmark cases: what each column runs.

Every case has one statement that runs against the extension package and
against the plain-Python baseline (`tests/baseline/`), each with its own
namespace, and a floor statement: the cheapest thing the interpreter itself
does with the same number of arguments (a built-in C call, or creating and
driving a native coroutine for the asynchronous cases).

A setup gets one side of the comparison (`differential.PACKAGE` or
`differential.BASELINE`, whose attributes are the six modules) and returns the
names that become local variables of the timed function.
Coroutines are driven by hand (`send(None)` until StopIteration) for package
and baseline alike, so that no event loop's overhead hides the difference.
"""
import itertools
from dataclasses import dataclass
from typing import Callable, Optional

from differential import drive, outcome

# Creating and driving one coroutine to completion: `c` must be bound first.
DRIVE = """\
try:
    c.send(None)
except StopIteration:
    pass
"""


def call_and_drive(call):
    return f"c = {call}\n{DRIVE}"


@dataclass
class Case:
    name: str
    group: str
    kind: str                    # "sync" or "async": which speed-up target applies
    stmt: str
    setup: Callable              # setup(m) -> namespace; m.waiters, m.spendrail, ... are one side's modules
    floor_stmt: str
    floor_setup: Callable        # floor_setup() -> namespace
    floor_label: str
    unroll: int = 10             # copies of the statement per loop iteration
    items: int = 1               # units of work per statement, for per-item figures
    trivial: bool = False        # the binding of a trivial call: compared with the floor
    # Upper limits on "package/baseline" and "package/floor"; None: the
    # defaults of bench/run.py for the kind (and for a trivial call).
    targets: Optional[dict] = None
    probe: Optional[Callable] = None   # probe(ns) -> plain data, compared across columns
    scaling: Optional[str] = None      # family name for the linear-growth check


# --- floors -------------------------------------------------------------------

class _NativeCoroutines:
    """Native coroutines with the same parameters as the runtime's async methods."""

    async def register_timer(self, waiter):
        pass

    async def sweep_expired_timers(self):
        pass

    async def resolve_signal(self, *, signal_name, payload):
        pass

    async def enqueue_children(self, *, parent_run_id, parent_resume_key, specs, return_when,
                               timeout_seconds, group_key=None, tenant_id=None, parent_trace_id=None,
                               parent_span_id=None, parent_sub_user_identity=None):
        pass

    async def collect_results(self, *, parent_run_id, resume_key):
        pass


def _floor_ns(**extra):
    return {"noop": _NativeCoroutines(), **extra}


# --- shared fixtures ------------------------------------------------------------

class LightSpec:
    """A child spec whose to_dict() is cheap, to show the dispatcher's own cost."""

    __slots__ = ("agent",)

    def __init__(self, agent):
        self.agent = agent

    def to_dict(self):
        return {"agent": self.agent}


# --- the cases -----------------------------------------------------------------

def build_cases():
    cases = []

    # parse_duration ----------------------------------------------------------
    for label, value in (("number", 90), ('"30s"', "30s"), ('"1d 2h 30m 15s"', "1d 2h 30m 15s")):
        floor = ("abs(v)", "abs(v)") if isinstance(value, int) else ("len(v)", "len(v)")
        cases.append(Case(
            name=f"parse_duration({label})", group="waiters", kind="sync",
            stmt="parse_duration(v)",
            setup=lambda m, value=value: {"parse_duration": m.waiters.parse_duration, "v": value},
            floor_stmt=floor[0], floor_setup=lambda value=value: {"v": value}, floor_label=floor[1],
            probe=lambda ns: outcome(lambda: ns["parse_duration"](ns["v"])),
        ))

    # classify_failure ----------------------------------------------------------
    envelopes = (
        ("unknown", {}),
        ("terminated_by_signal", {"last_event": "signal_SIGTERM", "memory_rss_mb": 4096}),
        ("suspected_oom", {"last_event": "step_finished", "memory_rss_mb": "2048"}),
        ("abnormal_exit", {"last_event": "step_finished", "memory_rss_mb": 0}),
    )
    for category, envelope in envelopes:
        cases.append(Case(
            name=f"classify_failure -> {category}", group="faultsort", kind="sync",
            stmt="classify_failure(d)",
            setup=lambda m, envelope=envelope: {"classify_failure": m.faultsort.classify_failure,
                                                 "d": dict(envelope)},
            floor_stmt="len(d)", floor_setup=lambda envelope=envelope: {"d": dict(envelope)},
            floor_label="len(d)", trivial=(category == "unknown"),
            probe=lambda ns: outcome(lambda: ns["classify_failure"](ns["d"])),
        ))

    # policy --------------------------------------------------------------------
    cases.append(Case(
        name='NoOpPolicyProvider().get_policy("x")', group="policy", kind="sync",
        stmt='p.get_policy("x")',
        setup=lambda m: {"p": m.policy.NoOpPolicyProvider()},
        floor_stmt='d.get("x")', floor_setup=lambda: {"d": {}}, floor_label='d.get("x")',
        trivial=True,
        probe=lambda ns: outcome(lambda: ns["p"].get_policy("x")),
    ))

    # error path: a wrong argument type, caught --------------------------------------
    cases.append(Case(
        name="get_policy(None) -> TypeError", group="binding", kind="sync",
        stmt="try:\n    p.get_policy(None)\nexcept TypeError:\n    pass\n",
        setup=lambda m: {"p": m.policy.NoOpPolicyProvider()},
        floor_stmt="try:\n    s.startswith(None)\nexcept TypeError:\n    pass\n",
        floor_setup=lambda: {"s": "x"}, floor_label="s.startswith(None) -> TypeError",
        probe=lambda ns: outcome(lambda: ns["p"].get_policy(None)),
    ))
    cases.append(Case(
        name="resolve_signal(payload=None) -> TypeError", group="binding", kind="async",
        stmt=("try:\n    c = r.resolve_signal(signal_name=\"s\", payload=None)\n    c.send(None)\n"
              "except TypeError:\n    pass\n"),
        setup=lambda m: {"r": m.waiters.InMemoryWaiterRegistry()},
        floor_stmt="try:\n    s.startswith(None)\nexcept TypeError:\n    pass\n",
        floor_setup=lambda: {"s": "x"}, floor_label="s.startswith(None) -> TypeError",
        probe=lambda ns: outcome(lambda: drive(ns["r"].resolve_signal(signal_name="s", payload=None))),
    ))

    # spendrail -------------------------------------------------------------------
    def ledger_ns(m):
        # Caps high enough never to breach, so that every check runs and passes.
        ledger = m.spendrail.BudgetLedger(cost_cap_usd=1e12, token_cap=10 ** 15)
        ledger.debit(cost_usd=0.25, tokens=100, tool_name="search")
        return {"ledger": ledger}

    LEDGER = {"package/baseline": 0.45}
    cases.append(Case(
        name="BudgetLedger.debit(cost_usd=, tokens=, tool_name=)", group="spendrail", kind="sync", targets=LEDGER,
        stmt='ledger.debit(cost_usd=0.001, tokens=12, tool_name="search")',
        setup=ledger_ns,
        floor_stmt='n.to_bytes(length=1, byteorder="big", signed=False)',
        floor_setup=lambda: {"n": 5}, floor_label="n.to_bytes(length=, byteorder=, signed=)",
        probe=lambda ns: outcome(lambda: (ns["ledger"].debit(cost_usd=0.5, tokens=-3, tool_name="t"),
                                          ns["ledger"].to_trace_data(), ns["ledger"].tool_call_counts)),
    ))
    # The checks and the bookkeeping: no argument, or one, against a method
    # of a built-in with as many.
    for method, args, floor in (("check_depth", (), "s.isascii()"), ("check_can_afford", (0.5,), 's.startswith("x")'),
                                ("check_fanout", (2,), 's.startswith("x")'),
                                ("check_concurrent", (1,), 's.startswith("x")'),
                                ("register_child_spawned", (), "s.isascii()"),
                                ("register_child_completed", (), "s.isascii()"),
                                ("remaining_usd", (), "s.isascii()"), ("remaining_tokens", (), "s.isascii()")):
        call = f"{method}({', '.join(map(repr, args))})"
        cases.append(Case(
            name=f"BudgetLedger.{call}", group="spendrail", kind="sync", targets=LEDGER,
            stmt=f"ledger.{call}", setup=ledger_ns,
            floor_stmt=floor, floor_setup=lambda: {"s": "x"}, floor_label=floor,
            probe=lambda ns, method=method, args=args: outcome(
                lambda: (getattr(ns["ledger"], method)(*args), ns["ledger"].to_trace_data())),
        ))
    cases.append(Case(
        name="BudgetLedger.to_trace_data()", group="spendrail", kind="sync",
        stmt="ledger.to_trace_data()", setup=ledger_ns,
        floor_stmt="d.copy()", floor_setup=lambda: {"d": {}}, floor_label="{}.copy()",
        probe=lambda ns: outcome(ns["ledger"].to_trace_data),
    ))

    # waiter records ----------------------------------------------------------------
    cases.append(Case(
        name="SignalWaiter.matches(name, payload)", group="waiters", kind="sync",
        stmt='w.matches("approval", payload)',
        setup=lambda m: {
            "w": m.waiters.SignalWaiter("run-1", "k1", "approval", {"decision": "yes", "by": "ops"}),
            "payload": {"decision": "yes", "by": "ops", "note": "ok"},
        },
        floor_stmt='d.get("approval", payload)', floor_setup=lambda: {"d": {}, "payload": {}},
        floor_label='d.get(k, default)',
        probe=lambda ns: outcome(lambda: ns["w"].matches("approval", ns["payload"])),
    ))

    # waiter registry: registering and sweeping N timers -------------------------------------
    register_stmt = (
        "reg = Registry(clock=clock)\n"
        "for w in timers:\n"
        "    c = reg.register_timer(w)\n"
        "    try:\n        c.send(None)\n    except StopIteration:\n        pass\n"
    )
    register_floor = (
        "for w in timers:\n"
        "    c = noop.register_timer(w)\n"
        "    try:\n        c.send(None)\n    except StopIteration:\n        pass\n"
    )
    # All timers due: the sweep hands back one pair per timer. The store is
    # refilled with a C-level slice copy before each sweep.
    sweep_stmt = "reg._timers = timers[:]\n" + call_and_drive("reg.sweep_expired_timers()")
    sweep_floor = "t = timers[:]\n" + call_and_drive("noop.sweep_expired_timers()")

    def registry_ns(m, n):
        timer = m.waiters.TimerWaiter
        timers = [timer(f"run-{i}", f"sleep-{i}", 1000.0 + i) for i in range(n)]
        clock = itertools.repeat(1e9).__next__   # a C callable: every timer is due
        return {"Registry": m.waiters.InMemoryWaiterRegistry, "clock": clock, "timers": timers,
                "reg": m.waiters.InMemoryWaiterRegistry(clock=clock)}

    def registry_probe(ns):
        reg = ns["Registry"](clock=ns["clock"])
        for w in ns["timers"][:3]:
            drive(reg.register_timer(w))
        return outcome(lambda: (reg.timer_count(), drive(reg.sweep_expired_timers()), reg.timer_count()))

    for n in (1, 100, 10_000):
        unroll = 10 if n == 1 else 1
        cases.append(Case(
            name=f"register_timer x{n} (new registry)", group="waiters", kind="async",
            stmt=register_stmt, setup=lambda m, n=n: registry_ns(m, n),
            floor_stmt=register_floor,
            floor_setup=lambda n=n: _floor_ns(timers=list(range(n))),
            floor_label="native coroutine(waiter) x N", targets={"package/floor": 1.1},
            unroll=unroll, items=n, scaling="register_timer", probe=registry_probe,
        ))
    for n in (1, 100, 10_000):
        unroll = 10 if n == 1 else 1
        cases.append(Case(
            name=f"sweep_expired_timers, {n} due", group="waiters", kind="async",
            stmt=sweep_stmt, setup=lambda m, n=n: registry_ns(m, n),
            floor_stmt=sweep_floor,
            floor_setup=lambda n=n: _floor_ns(timers=list(range(n))),
            floor_label="timers[:] + native coroutine()", targets={"package/baseline": 0.6},
            unroll=unroll, items=n, scaling="sweep_expired_timers", probe=registry_probe,
        ))

    # spawn: enqueue N children on the default runner, then collect -------------------------
    enqueue_stmt = (
        call_and_drive('d.enqueue_children(parent_run_id="run-1", parent_resume_key="k", specs=specs, '
                       'return_when=return_when, timeout_seconds=30.0)')
        + call_and_drive('d.collect_results(parent_run_id="run-1", resume_key="k")')
    )
    enqueue_floor = (
        call_and_drive('noop.enqueue_children(parent_run_id="run-1", parent_resume_key="k", specs=specs, '
                       'return_when=return_when, timeout_seconds=30.0)')
        + call_and_drive('noop.collect_results(parent_run_id="run-1", resume_key="k")')
    )

    def spawn_ns(m, n, light):
        from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
        make = LightSpec if light else (lambda agent: ChildSpec(agent=agent, inputs={"q": agent}))
        return {"d": m.spawn.InMemorySpawnDispatcher(), "return_when": ReturnWhen.ALL,
                "specs": tuple(make(f"agent-{i}") for i in range(n))}

    def spawn_probe(ns):
        d = ns["d"]
        ids = drive(d.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=ns["specs"][:2],
                                       return_when=ns["return_when"], timeout_seconds=1))
        return outcome(lambda: (ids, drive(d.collect_results(parent_run_id="r", resume_key="k")),
                                drive(d.collect_results(parent_run_id="r", resume_key="k"))))

    for n, light in ((1, False), (10, False), (100, False), (10, True)):
        spec_label = "light specs" if light else "ChildSpec"
        cases.append(Case(
            name=f"enqueue_children x{n} ({spec_label}) + collect_results", group="spawn", kind="async",
            stmt=enqueue_stmt, setup=lambda m, n=n, light=light: spawn_ns(m, n, light),
            floor_stmt=enqueue_floor,
            floor_setup=lambda n=n: _floor_ns(specs=tuple(range(n)), return_when="all"),
            floor_label="2 native coroutines (same keywords)", targets={"package/baseline": 0.8},
            unroll=10 if n == 1 else 1, items=n,
            scaling=None if light else "enqueue_children", probe=spawn_probe,
        ))

    return cases
