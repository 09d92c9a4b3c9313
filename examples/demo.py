"""Drives the runtime modules on their in-memory defaults and prints what happened."""
import asyncio

from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger
from velmor_runtime.core.runtime.tokens import TokenSemaphore
from velmor_runtime.core.runtime.waiters import parse_duration


def show(title):
    print(f"\n== {title}")


class Guard:
    """A guard record as the SDK hands it to the ledger."""

    def __init__(self, type, limit, action="abort"):
        self.type, self.limit, self.action = type, limit, action

    def limit_as_usd(self):
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


def spend_until_breached():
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


async def main():
    show("durations")
    for text in ["30s", "2h30m", "1d 2h 30m 15s", 45]:
        print(f"  parse_duration({text!r}) = {parse_duration(text)}")
    try:
        parse_duration("5 fortnights")
    except ValueError as e:
        print(f"  parse_duration('5 fortnights') -> ValueError: {e}")

    show("budget ledger")
    spend_until_breached()

    show("failure classification")
    for envelope in [{"last_event": "signal_SIGKILL"}, {"memory_rss_mb": "4096"}, {"last_event": "exit"}, {}]:
        print(f"  {envelope} -> {classify_failure(envelope)}")

    show("policy")
    provider = NoOpPolicyProvider()
    print(f"  NoOpPolicyProvider satisfies PolicyProvider: {isinstance(provider, PolicyProvider)}")
    print(f"  get_policy('spend') = {provider.get_policy('spend')}")
    try:
        provider.get_policy(None)
    except TypeError as e:
        print(f"  get_policy(None) -> TypeError: {e}")

    show("token semaphore contract")
    print(f"  TokenSemaphore methods: try_acquire, release, set_capacity; "
          f"a plain object satisfies it: {isinstance(object(), TokenSemaphore)}")


if __name__ == "__main__":
    asyncio.run(main())
