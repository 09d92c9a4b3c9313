"""The Redis adapters on a 3-node Redis Cluster: every script touches the keys
of one unit, which one hash tag keeps in one slot (a script across slots
would fail with CROSSSLOT), while different units spread over the nodes."""
import asyncio
import collections

import pytest

from support import require_redis_client

require_redis_client()
import redis  # noqa: E402
import redis.asyncio.cluster  # noqa: E402
import redis.cluster  # noqa: E402

from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger  # noqa: E402
from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter, UserInputWaiter  # noqa: E402
from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry  # noqa: E402


@pytest.fixture
def cluster_client(redis_cluster):
    client = redis.cluster.RedisCluster(
        startup_nodes=[redis.cluster.ClusterNode(host, port) for host, port in redis_cluster.startup_nodes])
    yield client
    client.close()


def async_cluster_client(redis_cluster):
    return redis.asyncio.cluster.RedisCluster(
        startup_nodes=[redis.asyncio.cluster.ClusterNode(host, port) for host, port in redis_cluster.startup_nodes])


def test_tokens_and_budgets_on_the_cluster(cluster_client, namespace):
    gate = RedisTokenSemaphore(cluster_client, namespace=namespace)
    queues = [f"queue-{i}" for i in range(12)]
    for i, queue in enumerate(queues):
        gate.set_capacity(queue, i % 3)
    assert [sum(gate.try_acquire(q) for _ in range(3)) for q in queues] == [i % 3 for i in range(12)]
    for queue in queues:
        gate.release(queue)
    assert [gate.held_count(q) for q in queues] == [max(0, i % 3 - 1) for i in range(12)]
    assert gate.renew() == sum(max(0, i % 3 - 1) for i in range(12))

    local = BudgetLedger(cost_cap_usd=1.0, max_concurrent_spawns=2)
    tree = RedisBudgetLedger(cluster_client, "tree", namespace=namespace)
    tree.save(BudgetLedger(cost_cap_usd=1.0, max_concurrent_spawns=2))
    for cost in (0.1, 0.2, 0.3, 0.4):
        tree.debit(cost_usd=cost, tool_name="llm")
        local.debit(cost_usd=cost, tool_name="llm")
    with pytest.raises(BudgetExceeded) as e:
        tree.debit(cost_usd=0.05)
    assert str(e.value).startswith("tree cost cap breached: spent=$1.0500")
    tree.admit_children(2)
    with pytest.raises(BudgetExceeded):
        tree.admit_children(1)
    assert tree.load().spent_cost_usd == local.spent_cost_usd + 0.05


def test_the_registry_on_the_cluster(redis_cluster, namespace):
    async def scenario():
        client = async_cluster_client(redis_cluster)
        registry = RedisWaiterRegistry(client, namespace=namespace, clock=lambda: 100.0, sweep_batch=3)
        for i in range(10):
            await registry.register_timer(TimerWaiter(f"r{i}", "t", float(95 + i)))
            await registry.register_signal_waiter(SignalWaiter(f"r{i}", "s", f"signal-{i % 4}", {"n": i % 2}))
            await registry.register_user_input_waiter(UserInputWaiter(f"r{i}", "u", "?"))
        counts = (await registry.signal_waiter_count(), await registry.timer_count(),
                  await registry.user_input_waiter_count())
        swept = await registry.sweep_expired_timers()
        signalled = await registry.resolve_signal(signal_name="signal-1", payload={"n": 1})
        answered = await registry.resolve_user_input(parent_run_id="r3", resume_key="u", response=None)
        after = (await registry.signal_waiter_count(), await registry.timer_count(),
                 await registry.user_input_waiter_count())
        await client.aclose()
        return counts, swept, signalled, answered, after
    counts, swept, signalled, answered, after = asyncio.run(scenario())
    assert counts == (10, 10, 10)
    assert swept == [(f"r{i}", "t") for i in range(6)]
    assert signalled == [("r1", "s", {"n": 1}), ("r5", "s", {"n": 1}), ("r9", "s", {"n": 1})]
    assert answered is True and after == (7, 4, 9)


def test_each_units_keys_share_one_slot_and_units_spread_over_the_nodes(redis_cluster, cluster_client, namespace):
    gate = RedisTokenSemaphore(cluster_client, namespace=namespace)
    for i in range(20):
        gate.set_capacity(f"q{i}", 2)
        assert gate.try_acquire(f"q{i}")
        tree = RedisBudgetLedger(cluster_client, f"tree-{i}", namespace=namespace)
        tree.save(BudgetLedger())
        tree.debit(cost_usd=1.0)

    async def register():
        client = async_cluster_client(redis_cluster)
        registry = RedisWaiterRegistry(client, namespace=namespace)
        for i in range(20):
            await registry.register_signal_waiter(SignalWaiter("r", "k", f"signal {{{i}}}"))
        await client.aclose()
    asyncio.run(register())

    slots_of_tag = collections.defaultdict(set)
    nodes_of_tag = collections.defaultdict(set)
    for node in redis_cluster.nodes:
        direct = redis.Redis(port=node.port)
        for key in direct.scan_iter(f"{namespace}:*"):
            name = key.decode()
            tag = name[name.index("{"):name.index("}") + 1]
            slots_of_tag[tag].add(direct.execute_command("CLUSTER", "KEYSLOT", name))
            nodes_of_tag[tag].add(node.port)
        direct.close()
    assert len(slots_of_tag) == 20 + 20 + 20 + 1  # queues, trees, signal names, the signal-name index
    assert all(len(slots) == 1 for slots in slots_of_tag.values())
    assert len({port for ports in nodes_of_tag.values() for port in ports}) == 3
