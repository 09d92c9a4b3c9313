"""The demo's token, waiter and budget sections on Redis, with several worker
processes sharing one server: `python examples/demo.py --redis [URL]`.

Without a URL it starts a throwaway redis-server on a free loopback port
(Debian's redis-server must be installed) and stops it at the end.
"""
import asyncio
import importlib
import multiprocessing
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Any, Callable

SPAWN = multiprocessing.get_context("spawn")
# The cross-process objects of the spawn context (queues and barriers).
Queue = Any
Barrier = Any


# --- what each worker process does ---------------------------------------------------

def token_worker(url: str, namespace: str, index: int, start: Barrier, hold: Barrier, out: Queue) -> None:
    import redis
    from velmor_runtime.redis import RedisTokenSemaphore
    gate = RedisTokenSemaphore(redis.Redis.from_url(url), namespace=namespace)
    start.wait(30)
    got = gate.try_acquire("heavy")
    out.put((index, got))
    hold.wait(30)  # everybody has tried before anybody lets go
    if got:
        gate.release("heavy")


def dying_holder(url: str, namespace: str, out: Queue) -> None:
    import os
    import redis
    from velmor_runtime.redis import RedisTokenSemaphore
    gate = RedisTokenSemaphore(redis.Redis.from_url(url), namespace=namespace, lease_seconds=1.0)
    out.put(gate.try_acquire("solo"))
    out.close()
    out.join_thread()  # the report is on its way
    os._exit(1)  # dies holding its token: no release, no cleanup


def sweep_worker(url: str, namespace: str, index: int, start: Barrier, out: Queue) -> None:
    async def main() -> tuple[list[tuple[str, str]], list[tuple[str, str, dict[str, Any]]]]:
        import redis.asyncio
        from velmor_runtime.redis import RedisWaiterRegistry
        client = redis.asyncio.Redis.from_url(url)
        registry = RedisWaiterRegistry(client, namespace=namespace, sweep_batch=7)
        start.wait(30)
        swept: list[tuple[str, str]] = []
        for _ in range(50):
            batch = await registry.sweep_expired_timers()
            swept += batch
            if not batch and await registry.timer_count() <= 1:  # the overnight timer stays
                break
        signalled = await registry.resolve_signal(signal_name="review.done", payload={"verdict": "ok"})
        await client.aclose()
        return swept, signalled
    out.put((index, *asyncio.run(main())))


def debit_worker(url: str, namespace: str, index: int, start: Barrier, out: Queue) -> None:
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetExceeded
    from velmor_runtime.redis import RedisBudgetLedger
    tree = RedisBudgetLedger(redis.Redis.from_url(url), "tree-1", namespace=namespace)
    start.wait(30)
    debits, breach = 0, None
    for _ in range(1000):
        try:
            tree.debit(cost_usd=0.125, tokens=100, tool_name=f"worker-{index}")
            debits += 1
        except BudgetExceeded as e:
            debits += 1  # recorded, then reported
            breach = str(e)
            break
    out.put((index, debits, breach))


def child_worker(url: str, namespace: str, index: int, start: Barrier, hold: Barrier, out: Queue) -> None:
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetExceeded
    from velmor_runtime.redis import RedisBudgetLedger
    tree = RedisBudgetLedger(redis.Redis.from_url(url), "tree-1", namespace=namespace)
    start.wait(30)
    try:
        tree.admit_children(1)
        admitted = True
    except BudgetExceeded:
        admitted = False
    out.put((index, admitted))
    hold.wait(30)
    if admitted:
        tree.register_child_completed()


def run_workers(count: int, target: Callable[..., None], *args: str, barriers: int = 1) -> list[Any]:
    """Runs `count` processes of target(*args, index, barriers..., out); returns their reports."""
    out = SPAWN.Queue()
    gates = [SPAWN.Barrier(count) for _ in range(barriers)]
    procs = [SPAWN.Process(target=target, args=(*args, i, *gates, out)) for i in range(count)]
    for p in procs:
        p.start()
    reports = sorted((out.get(timeout=60) for _ in procs), key=lambda r: r[0])
    for p in procs:
        p.join(30)
    return reports


# --- the sections ---------------------------------------------------------------------

def tokens(url: str, namespace: str) -> None:
    import redis
    from velmor_runtime.core.runtime.tokens import TokenSemaphore
    from velmor_runtime.redis import RedisTokenSemaphore
    gate = RedisTokenSemaphore(redis.Redis.from_url(url), namespace=namespace)
    print(f"  RedisTokenSemaphore satisfies TokenSemaphore: {isinstance(gate, TokenSemaphore)}")
    gate.set_capacity("heavy", 3)
    reports = run_workers(8, token_worker, url, namespace, barriers=2)
    won = [i for i, got in reports if got]
    print(f"  8 processes race for 'heavy' (capacity 3): {len(won)} admitted, {8 - len(won)} refused")
    print(f"  after they released: {gate.held_count('heavy')} held")
    gate.set_capacity("solo", 1)
    out = SPAWN.Queue()
    holder = SPAWN.Process(target=dying_holder, args=(url, namespace, out))
    holder.start()
    print(f"  a worker takes 'solo' (capacity 1) and dies holding it: acquired -> {out.get(timeout=30)}")
    holder.join(30)
    print(f"  right after its death: acquire -> {gate.try_acquire('solo')}")
    died = time.monotonic()
    while not gate.try_acquire("solo") and time.monotonic() - died < 10:
        time.sleep(0.05)
    print(f"  its 1 s lease ran out: the token came back (acquired again after "
          f"{round(time.monotonic() - died, 1):.1f} s)")


def waits(url: str, namespace: str) -> None:
    import redis.asyncio
    from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter
    from velmor_runtime.redis import RedisWaiterRegistry

    async def setup() -> tuple[int, int]:
        client = redis.asyncio.Redis.from_url(url)
        registry = RedisWaiterRegistry(client, namespace=namespace)
        now = time.time()
        for i in range(20):
            await registry.register_timer(TimerWaiter(f"run-{i}", "nap", now - 1))
        await registry.register_timer(TimerWaiter("run-99", "overnight", now + 12 * 3600))
        await registry.register_signal_waiter(SignalWaiter("run-5", "approval", "review.done", {"verdict": "ok"}))
        counts = (await registry.timer_count(), await registry.signal_waiter_count())
        await client.aclose()
        return counts

    timers, signals = asyncio.run(setup())
    print(f"  waiting in Redis: {timers} timers (20 due), {signals} signal waiter")
    reports = run_workers(4, sweep_worker, url, namespace)
    handed = [pair for _, swept, _ in reports for pair in swept]
    for index, swept, signalled in reports:
        print(f"  sweeper {index} handed out {len(swept)} timers" + (f" and resumed {signalled}" if signalled else ""))
    print(f"  4 sweepers together: {len(handed)} timers, {len(set(handed))} distinct, "
          f"signal resolved {sum(len(s) for _, _, s in reports)} time(s)")


def budget(url: str, namespace: str) -> None:
    import redis
    from velmor_runtime.core.runtime.spendrail import BudgetLedger
    from velmor_runtime.redis import RedisBudgetLedger
    tree = RedisBudgetLedger(redis.Redis.from_url(url), "tree-1", namespace=namespace)
    tree.save(BudgetLedger(cost_cap_usd=2.0, max_concurrent_spawns=3))
    print(f"  tree-1 saved with cap $2.00: {tree.to_trace_data()['remaining_usd']} left")
    reports = run_workers(4, debit_worker, url, namespace)
    ledger = tree.load()
    for index, debits, breach in reports:
        print(f"  worker {index}: {debits} debits of $0.125, then BudgetExceeded: {breach}")
    total = sum(debits for _, debits, _ in reports)
    print(f"  the tree recorded all {total} debits: spent ${ledger.spent_cost_usd:.3f} "
          f"(= {total} x $0.125: {ledger.spent_cost_usd == total * 0.125}), {ledger.spent_tokens} tokens")
    admitted = run_workers(5, child_worker, url, namespace, barriers=2)
    print(f"  5 workers ask for a child at once (max 3 concurrent): "
          f"{sum(1 for _, a in admitted if a)} admitted, {sum(1 for _, a in admitted if not a)} refused")
    print(f"  after they completed: {tree.load().active_child_count} active, "
          f"{tree.load().cumulative_child_count} spawned in all")


def main(url: str | None = None) -> None:
    server = None
    if url is None:
        # The tests' own server starter, from tests/ in this checkout.
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
        server = importlib.import_module("redis_server").start_redis_server(tempfile.mkdtemp(prefix="velmor-demo-redis-"))
        url = server.url
        print(f"started redis-server (pid {server.pid}) at {url}")
    namespace = f"demo-{uuid.uuid4().hex[:8]}"
    try:
        print("\n== token semaphore on Redis, 8 worker processes")
        tokens(url, namespace)
        print("\n== waits on Redis, 4 sweeper processes")
        waits(url, namespace)
        print("\n== one spawn tree's budget on Redis, shared by worker processes")
        budget(url, namespace)
    finally:
        import redis
        client = redis.Redis.from_url(url)
        stale = list(client.scan_iter(f"{namespace}:*"))
        if stale:
            client.delete(*stale)
        client.close()
        if server is not None:
            server.stop()
            print(f"\nstopped redis-server (pid {server.pid})")
