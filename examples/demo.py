"""Drives the runtime modules on their in-memory defaults and prints what happened."""
import asyncio

from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.tokens import TokenSemaphore
from velmor_runtime.core.runtime.waiters import parse_duration


def show(title):
    print(f"\n== {title}")


async def main():
    show("durations")
    for text in ["30s", "2h30m", "1d 2h 30m 15s", 45]:
        print(f"  parse_duration({text!r}) = {parse_duration(text)}")
    try:
        parse_duration("5 fortnights")
    except ValueError as e:
        print(f"  parse_duration('5 fortnights') -> ValueError: {e}")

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
