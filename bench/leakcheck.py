"""Calls the modules' functions a million times each, with accepted and with
rejected arguments, and reports the reference counts of the argument objects
and the process's resident memory along the way. Everything should stay flat.

    python bench/leakcheck.py [calls]
"""
import gc
import sys

from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider
from velmor_runtime.core.runtime.tokens import TokenSemaphore
from velmor_runtime.core.runtime.waiters import parse_duration


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def main(calls):
    provider = NoOpPolicyProvider()
    name = "policy-" + "n" * 20
    envelope = {"last_event": "run", "memory_rss_mb": "12"}
    bad = [1, 2, 3]
    text = "1d 2h 30m 15s"
    watched = {"name": name, "envelope": envelope, "bad": bad, "text": text}

    def once():
        provider.get_policy(name)
        classify_failure(envelope)
        parse_duration(text)
        TokenSemaphore.set_capacity(provider, name, 2.5)
        for call in (lambda: provider.get_policy(bad), lambda: classify_failure(bad),
                     lambda: TokenSemaphore.set_capacity(provider, bad, bad),
                     lambda: parse_duration(bad), lambda: classify_failure(envelope, x=bad)):
            try:
                call()
            except (TypeError, ValueError):
                pass

    for _ in range(10_000):  # warm caches and allocator pools before the first reading
        once()
    gc.collect()
    def refcounts():
        return {k: sys.getrefcount(watched[k]) for k in watched}

    counts = refcounts()
    start = rss_kib()
    step = calls // 4
    print(f"{'calls':>10} {'rss KiB':>10}  refcounts")
    for done in range(step, calls + 1, step):
        for _ in range(step):
            once()
        gc.collect()
        print(f"{done:>10} {rss_kib():>10}  {refcounts()}")
    now = refcounts()
    grew = {k for k in watched if now[k] != counts[k]}
    print(f"rss grew by {rss_kib() - start} KiB over {calls} rounds; refcount changes: {sorted(grew) or 'none'}")
    return 1 if grew else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000))
