"""Worker bodies for the cross-process tests: each runs in a process of its
own (multiprocessing, spawn), talks to the test server through its own client
and reports what it saw. Every loop is bounded in count and time."""
import asyncio
import time


def hold_counted(books, in_use, peak, admitted):
    """Counts one holder in (keeping the peak), holds briefly and counts it
    out again: the books kept outside Redis."""
    with books:
        in_use.value += 1
        peak.value = max(peak.value, in_use.value)
        admitted.value += 1
    time.sleep(0.0005)
    with books:
        in_use.value -= 1


def race_for_tokens(url, namespace, queue, rounds, start, books, in_use, peak, admitted):
    import redis
    from velmor_runtime.redis import RedisTokenSemaphore
    sem = RedisTokenSemaphore(redis.Redis.from_url(url), namespace=namespace)
    start.wait(30)
    for _ in range(rounds):
        if not sem.try_acquire(queue):
            continue
        hold_counted(books, in_use, peak, admitted)
        sem.release(queue)


def sweep_and_resolve(url, namespace, index, own, shared_inputs, start, results):
    """Registers `own` timers and signal waiters of its own while sweeping and
    resolving the shared ones, then answers the shared user-input waiters;
    reports everything it was handed."""
    async def main():
        import redis.asyncio
        from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter
        from velmor_runtime.redis import RedisWaiterRegistry
        client = redis.asyncio.Redis.from_url(url)
        registry = RedisWaiterRegistry(client, namespace=namespace, clock=lambda: 1000.0, sweep_batch=37)
        start.wait(30)
        swept, resolved = [], []
        for i in range(own):
            await registry.register_timer(TimerWaiter(f"w{index}", f"t{i}", float(i % 50)))
            await registry.register_signal_waiter(SignalWaiter(f"w{index}", f"s{i}", "go", {"n": i % 3}))
            if i % 25 == 0:
                swept += await registry.sweep_expired_timers()
                resolved += await registry.resolve_signal(signal_name="go", payload={"n": i % 3})
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            batch = await registry.sweep_expired_timers()
            swept += batch
            if not batch and await registry.timer_count() == 0:
                break
        for n in range(3):
            resolved += await registry.resolve_signal(signal_name="go", payload={"n": n})
        # Every process answers every shared question: each must go to one only.
        answered = [key for key in (f"u{i}" for i in range(shared_inputs))
                    if await registry.resolve_user_input(parent_run_id="shared", resume_key=key, response=index)]
        await client.aclose()
        return swept, [r[:2] for r in resolved], answered
    results.put(asyncio.run(main()))


def debit_until_breached(url, namespace, tree_id, seed, start, results):
    import random

    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetExceeded
    from velmor_runtime.redis import RedisBudgetLedger
    tree = RedisBudgetLedger(redis.Redis.from_url(url), tree_id, namespace=namespace)
    rng = random.Random(seed)
    debits, breaching = [], None
    start.wait(30)
    for _ in range(10_000):
        cost = rng.randint(1, 64) / 64  # exact in binary, so any order sums the same
        debits.append(cost)
        try:
            tree.debit(cost_usd=cost, tokens=1)
        except BudgetExceeded:
            breaching = cost
            break
    results.put((debits, breaching))


def spawn_children(url, namespace, tree_id, rounds, start, books, in_use, peak, admitted):
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetExceeded
    from velmor_runtime.redis import RedisBudgetLedger
    tree = RedisBudgetLedger(redis.Redis.from_url(url), tree_id, namespace=namespace)
    start.wait(30)
    for _ in range(rounds):
        try:
            tree.admit_children(1)
        except BudgetExceeded:
            continue
        hold_counted(books, in_use, peak, admitted)
        tree.register_child_completed()
