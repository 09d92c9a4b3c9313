"""The Redis adapters across worker processes on one server: admission never
passes a capacity, every timer, signal and user-input waiter is handed out
exactly once, a dead holder's token comes back, and a shared tree's spend is
never lost nor overshot by more than the debits in flight."""
import asyncio
import collections
import multiprocessing
import subprocess
import sys
import textwrap
import time

import pytest

from support import require_redis_client

require_redis_client()
import redis  # noqa: E402
import redis.asyncio  # noqa: E402

import redis_workers  # noqa: E402
from velmor_runtime.core.runtime.spendrail import BudgetLedger  # noqa: E402
from velmor_runtime.core.runtime.waiters import TimerWaiter, UserInputWaiter  # noqa: E402
from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry  # noqa: E402

SPAWN = multiprocessing.get_context("spawn")


def run_processes(count, target, args_for, timeout=120):
    """Starts `count` processes of `target(*args_for(i))` and waits for all."""
    processes = [SPAWN.Process(target=target, args=args_for(i)) for i in range(count)]
    for p in processes:
        p.start()
    deadline = time.monotonic() + timeout
    for p in processes:
        p.join(max(0.1, deadline - time.monotonic()))
    stuck = [p.pid for p in processes if p.is_alive()]
    for p in processes:
        if p.is_alive():
            p.kill()
            p.join()
    assert not stuck, f"processes still running after {timeout}s: {stuck}"
    assert [p.exitcode for p in processes] == [0] * count


def counters():
    return SPAWN.Lock(), SPAWN.Value("i", 0, lock=False), SPAWN.Value("i", 0, lock=False), SPAWN.Value("i", 0, lock=False)


def test_eight_processes_racing_for_capacity_three_never_hold_more(redis_server, redis_client, namespace):
    RedisTokenSemaphore(redis_client, namespace=namespace).set_capacity("heavy", 3)
    start = SPAWN.Barrier(8)
    books, in_use, peak, admitted = counters()
    run_processes(8, redis_workers.race_for_tokens, lambda i: (
        redis_server.url, namespace, "heavy", 400, start, books, in_use, peak, admitted))
    assert 1 <= peak.value <= 3
    assert admitted.value >= 8 and in_use.value == 0
    assert RedisTokenSemaphore(redis_client, namespace=namespace).held_count("heavy") == 0


def test_concurrent_sweepers_and_resolvers_hand_out_every_waiter_exactly_once(redis_server, namespace):
    shared_inputs = 200

    async def preload():
        client = redis.asyncio.Redis.from_url(redis_server.url)
        registry = RedisWaiterRegistry(client, namespace=namespace)
        for i in range(1000):
            await registry.register_timer(TimerWaiter("pre", f"t{i}", float(i)))
        for i in range(shared_inputs):
            await registry.register_user_input_waiter(UserInputWaiter("shared", f"u{i}", "?"))
        await client.aclose()
    asyncio.run(preload())
    start = SPAWN.Barrier(4)
    results = SPAWN.Queue()
    own = 300
    run_processes(4, redis_workers.sweep_and_resolve,
                  lambda i: (redis_server.url, namespace, i, own, shared_inputs, start, results))
    reports = [results.get(timeout=10) for _ in range(4)]
    swept = collections.Counter(pair for report in reports for pair in report[0])
    resolved = collections.Counter(pair for report in reports for pair in report[1])
    expected_timers = {("pre", f"t{i}") for i in range(1000)} | {(f"w{w}", f"t{i}") for w in range(4) for i in range(own)}
    expected_signals = {(f"w{w}", f"s{i}") for w in range(4) for i in range(own)}
    assert set(swept) == expected_timers and max(swept.values()) == 1
    assert set(resolved) == expected_signals and max(resolved.values()) == 1
    answered = collections.Counter(key for report in reports for key in report[2])
    assert set(answered) == {f"u{i}" for i in range(shared_inputs)} and max(answered.values()) == 1
    assert sum(1 for report in reports if report[0]) >= 2  # the sweeps really ran side by side


def test_a_killed_holders_token_returns_after_its_lease(redis_server, redis_client, namespace):
    sem = RedisTokenSemaphore(redis_client, namespace=namespace)
    sem.set_capacity("q", 1)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time, redis
        from velmor_runtime.redis import RedisTokenSemaphore
        sem = RedisTokenSemaphore(redis.Redis.from_url({redis_server.url!r}), namespace={namespace!r},
                                  lease_seconds=1.0)
        print(sem.try_acquire("q"), flush=True)
        time.sleep(60)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "True"
    finally:
        holder.kill()  # by its pid, without a chance to release
        holder.wait()
    killed_at = time.monotonic()
    assert not sem.try_acquire("q")
    while not sem.try_acquire("q"):
        assert time.monotonic() - killed_at < 10, "the dead holder's token never came back"
        time.sleep(0.05)
    assert time.monotonic() - killed_at > 0.5  # it came back with the lease, not with the kill


def test_eight_workers_debiting_one_tree_lose_nothing_and_overshoot_only_by_debits_in_flight(
        redis_server, redis_client, namespace):
    cap = 40.0
    tree = RedisBudgetLedger(redis_client, "shared", namespace=namespace)
    tree.save(BudgetLedger(cost_cap_usd=cap))
    start = SPAWN.Barrier(8)
    results = SPAWN.Queue()
    run_processes(8, redis_workers.debit_until_breached,
                  lambda i: (redis_server.url, namespace, "shared", i, start, results))
    reports = [results.get(timeout=10) for _ in range(8)]
    spent = tree.load()
    assert spent.spent_cost_usd == sum(sum(debits) for debits, _ in reports)  # every debit counted once
    assert spent.spent_tokens == sum(len(debits) for debits, _ in reports)
    assert all(breaching is not None for _, breaching in reports)
    assert spent.spent_cost_usd > cap
    assert spent.spent_cost_usd <= cap + sum(breaching for _, breaching in reports)


def test_admitting_children_across_workers_never_passes_the_concurrency_cap(redis_server, redis_client, namespace):
    tree = RedisBudgetLedger(redis_client, "fan", namespace=namespace)
    tree.save(BudgetLedger(max_concurrent_spawns=3))
    start = SPAWN.Barrier(8)
    books, in_use, peak, admitted = counters()
    run_processes(8, redis_workers.spawn_children, lambda i: (
        redis_server.url, namespace, "fan", 300, start, books, in_use, peak, admitted))
    after = tree.load()
    assert 1 <= peak.value <= 3 and admitted.value >= 8
    assert (after.active_child_count, after.cumulative_child_count) == (0, admitted.value)
