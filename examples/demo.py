"""Drives the runtime modules on their in-memory defaults and prints what happened.

    python examples/demo.py                 # in-memory, one process
    python examples/demo.py --redis [URL]   # token, waiter and budget sections on Redis, several processes

It type-checks under the package's stubs (`mypy --strict examples/demo.py`).
"""
import asyncio
import sys
import threading
import time
from typing import Any

from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.inmemory_tokens import InMemoryTokenSemaphore
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.spawn import ChildResult, ChildSpec, InMemorySpawnDispatcher, ReturnWhen
from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger
from velmor_runtime.core.runtime.tokens import TokenSemaphore
from velmor_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry, SignalWaiter, TimerWaiter, UserInputWaiter, parse_duration)


def show(title: str) -> None:
    print(f"\n== {title}")


class Guard:
    """A guard record as the SDK hands it to the ledger."""

    def __init__(self, type: str, limit: float, action: str = "abort") -> None:
        self.type, self.limit, self.action = type, limit, action

    def limit_as_usd(self) -> float:
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


def spend_until_breached() -> None:
    guards = [Guard("cost", 1.0), Guard("token_count", 4000), Guard("spawn_depth", 2),
              Guard("cost", 0.05, action="warn")]
    ledger = BudgetLedger.from_guards(guards)
    print(f"  from {len(guards)} guards: cost cap ${ledger.cost_cap_usd}, token cap {ledger.token_cap}, "
          f"depth cap {ledger.max_spawn_depth}")
    ledger.check_depth()
    ledger.register_child_spawned()
    step = 0
    try:
        while True:
            step += 1
            ledger.debit(cost_usd=0.3, tokens=900, tool_name="search" if step % 2 else "llm")
            print(f"  debit {step}: spent ${ledger.spent_cost_usd:.2f}, {ledger.spent_tokens} tokens, "
                  f"${ledger.remaining_usd():.2f} left")
    except BudgetExceeded as e:
        print(f"  debit {step} -> BudgetExceeded: {e}")
        print(f"    cap_name={e.cap_name!r} cap_value={e.cap_value} would_be={e.would_be}")
    print(f"  trace: {ledger.to_trace_data()}")
    print(f"  tool calls: {ledger.tool_call_counts}")


async def spawn_tree() -> None:
    ledger = BudgetLedger(cost_cap_usd=2.0, token_cap=20_000, max_spawn_fanout=4)
    envelopes: dict[str, dict[str, Any]] = {}

    async def run_child(spec: ChildSpec) -> ChildResult:
        await asyncio.sleep(0.01)  # the child really suspends on the loop
        if spec.agent == "flaky-scraper":
            envelopes[spec.agent] = {"last_event": "signal_SIGKILL", "memory_rss_mb": 812}
            raise RuntimeError("worker killed by SIGKILL")
        cost, tokens = spec.budget_usd / 2, 1500
        ledger.debit(cost_usd=cost, tokens=tokens, tool_name=spec.agent)
        return ChildResult(child_run_id="", spec={}, output={"summary": f"{spec.agent} done"}, error=None,
                           cost_usd=cost, tokens=tokens, duration_ms=10.0)

    dispatcher = InMemorySpawnDispatcher(child_runner=run_child)
    specs = tuple(ChildSpec(agent=a, budget_usd=0.4) for a in ("researcher", "flaky-scraper", "writer"))
    ledger.check_fanout(len(specs))
    ledger.check_concurrent(len(specs))
    ledger.check_can_afford(sum(s.budget_usd for s in specs))
    for _ in specs:
        ledger.register_child_spawned()
    ids = await dispatcher.enqueue_children(parent_run_id="run-1", parent_resume_key="fanout", specs=specs,
                                            return_when=ReturnWhen.ALL, timeout_seconds=30)
    print(f"  enqueued {ids}")
    results = await dispatcher.collect_results(parent_run_id="run-1", resume_key="fanout")
    for child_id, result in results.items():
        ledger.register_child_completed()
        outcome = result["output"] or f"error: {result['error']}"
        print(f"  {child_id}: {outcome}")
    for agent, envelope in envelopes.items():
        print(f"  {agent} failed; its envelope {envelope} classifies as {classify_failure(envelope)!r}")
    first = await InMemorySpawnDispatcher().enqueue_children(
        parent_run_id="run-2", parent_resume_key="race", specs=specs, return_when=ReturnWhen.FIRST_SUCCESS,
        timeout_seconds=5.0)
    print(f"  first_success on the default runner ran {first}")
    print(f"  ledger after the tree: {ledger.to_trace_data()}")


async def waits() -> None:
    registry = InMemoryWaiterRegistry()
    now = time.time()
    await registry.register_timer(TimerWaiter("run-3", "nap", now + parse_duration("0.05s")))
    await registry.register_timer(TimerWaiter("run-4", "overnight", now + parse_duration("12h")))
    await registry.register_signal_waiter(SignalWaiter("run-5", "approval", "review.done", {"verdict": "ok"}))
    await registry.register_user_input_waiter(UserInputWaiter("run-6", "ask", "Ship it?", ["yes", "no"]))
    print(f"  waiting: {registry.timer_count()} timers, {registry.signal_waiter_count()} signal waiter, "
          f"{registry.user_input_waiter_count()} user-input waiter")
    print(f"  sweep right away: {await registry.sweep_expired_timers()}")
    await asyncio.sleep(0.06)
    print(f"  sweep after 60 ms: {await registry.sweep_expired_timers()}")
    print(f"  signal with verdict 'no': {await registry.resolve_signal(signal_name='review.done', payload={'verdict': 'no'})}")
    print(f"  signal with verdict 'ok': {await registry.resolve_signal(signal_name='review.done', payload={'verdict': 'ok', 'by': 'ana'})}")
    answered = await registry.resolve_user_input(parent_run_id="run-6", resume_key="ask", response="yes")
    print(f"  user answered run-6: {answered}; left waiting: {registry.timer_count()} timer")


def admission() -> None:
    gate = InMemoryTokenSemaphore()
    print(f"  InMemoryTokenSemaphore satisfies TokenSemaphore: {isinstance(gate, TokenSemaphore)}")
    print(f"  a queue never configured has {gate.capacity('default')} token: "
          f"{[gate.try_acquire('default') for _ in range(2)]}")
    gate.set_capacity("heavy", 3)
    admitted = []
    workers = [threading.Thread(target=lambda: admitted.append(gate.try_acquire("heavy"))) for _ in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(f"  8 threads race for 'heavy' (capacity 3): {admitted.count(True)} admitted, "
          f"{admitted.count(False)} refused")
    gate.set_capacity("heavy", 1)
    gate.release("heavy")
    print(f"  capacity lowered to 1, one of 3 released: {gate.held_count('heavy')} still held, "
          f"acquire -> {gate.try_acquire('heavy')}")
    gate.release("heavy")
    gate.release("heavy")
    gate.release("heavy")  # one more than was held: the count stays at zero
    print(f"  all released (and one extra): {gate.held_count('heavy')} held, acquire -> {gate.try_acquire('heavy')}")


async def main() -> None:
    show("durations")
    durations: list[str | float] = ["30s", "2h30m", "1d 2h 30m 15s", 45]
    for text in durations:
        print(f"  parse_duration({text!r}) = {parse_duration(text)}")
    try:
        parse_duration("5 fortnights")
    except ValueError as e:
        print(f"  parse_duration('5 fortnights') -> ValueError: {e}")

    show("budget ledger")
    spend_until_breached()

    show("spawn tree on the in-memory dispatcher")
    await spawn_tree()

    show("waits on timers, signals and user input")
    await waits()

    show("failure classification")
    for envelope in [{"last_event": "signal_SIGKILL"}, {"memory_rss_mb": "4096"}, {"last_event": "exit"}, {}]:
        print(f"  {envelope} -> {classify_failure(envelope)}")

    show("policy")
    provider = NoOpPolicyProvider()
    print(f"  NoOpPolicyProvider satisfies PolicyProvider: {isinstance(provider, PolicyProvider)}")
    print(f"  get_policy('spend') = {provider.get_policy('spend')}")
    try:
        provider.get_policy(None)  # type: ignore[arg-type]  # on purpose: the runtime refuses it too
    except TypeError as e:
        print(f"  get_policy(None) -> TypeError: {e}")

    show("token semaphore")
    admission()

if __name__ == "__main__":
    if sys.argv[1:2] == ["--redis"]:
        sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
        from redis_demo import main as redis_main
        redis_main(sys.argv[2] if len(sys.argv) > 2 else None)
    else:
        asyncio.run(main())
