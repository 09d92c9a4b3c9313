"""Faults between the adapters and the server: a refused connection, a server
that stops answering, and replies lost on the way back (after which the
client resends the command). Each raises the client's own error or, when the
client's retry succeeds, applies the operation exactly once; nothing is ever
half applied."""
import asyncio
import os
import select
import signal
import socket
import threading

import pytest

from support import require_redis_client

require_redis_client()
import redis  # noqa: E402
import redis.asyncio  # noqa: E402
from redis.backoff import NoBackoff  # noqa: E402
from redis.asyncio.retry import Retry as AsyncRetry  # noqa: E402
from redis.retry import Retry  # noqa: E402

from redis_server import free_port, start_redis_server  # noqa: E402
from velmor_runtime.core.runtime.spendrail import BudgetLedger  # noqa: E402
from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter, UserInputWaiter  # noqa: E402
from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry  # noqa: E402


def sync_calls(client, namespace):
    sem = RedisTokenSemaphore(client, namespace=namespace)
    tree = RedisBudgetLedger(client, "tree", namespace=namespace)
    return {
        "try_acquire": lambda: sem.try_acquire("q"),
        "set_capacity": lambda: sem.set_capacity("q", 2),
        "held_count": lambda: sem.held_count("q"),
        "save": lambda: tree.save(BudgetLedger()),
        "debit": lambda: tree.debit(cost_usd=0.5, tokens=3, tool_name="llm"),
        "admit_children": lambda: tree.admit_children(1),
        "remaining_usd": tree.remaining_usd,
    }


def async_calls(registry):
    return {
        "register_timer": lambda: registry.register_timer(TimerWaiter("p", "k", 1.0)),
        "register_signal_waiter": lambda: registry.register_signal_waiter(SignalWaiter("p", "k", "s")),
        "resolve_signal": lambda: registry.resolve_signal(signal_name="s", payload={}),
        "resolve_user_input": lambda: registry.resolve_user_input(parent_run_id="p", resume_key="k", response=1),
        "sweep_expired_timers": registry.sweep_expired_timers,
        "timer_count": registry.timer_count,
    }


def test_a_refused_connection_raises_the_clients_error():
    port = free_port()  # nothing listens there
    client = redis.Redis(port=port, retry=Retry(NoBackoff(), 1), socket_connect_timeout=1)
    for name, call in sync_calls(client, "ns").items():
        with pytest.raises(redis.exceptions.ConnectionError):
            call()

    async def scenario():
        aclient = redis.asyncio.Redis(port=port, retry=AsyncRetry(NoBackoff(), 1), socket_connect_timeout=1)
        for name, call in async_calls(RedisWaiterRegistry(aclient, namespace="ns")).items():
            with pytest.raises(redis.exceptions.ConnectionError):
                await call()
        await aclient.aclose()
    asyncio.run(scenario())


@pytest.fixture
def own_server(tmp_path):
    """A server of this test's own, which the test may stop and resume."""
    server = start_redis_server(tmp_path / "redis")
    yield server
    os.kill(server.pid, signal.SIGCONT)
    server.stop()


def test_a_server_that_stops_answering_times_out_and_applies_each_debit_at_most_once(own_server, namespace):
    direct = redis.Redis.from_url(own_server.url)
    tree = RedisBudgetLedger(direct, "tree", namespace=namespace)
    tree.save(BudgetLedger(cost_cap_usd=100.0))
    tree.debit(cost_usd=0.125, tokens=1, tool_name="llm")  # the server knows the script now
    impatient = redis.Redis.from_url(own_server.url, socket_timeout=0.3, retry=Retry(NoBackoff(), 2))
    shared = RedisBudgetLedger(impatient, "tree", namespace=namespace)
    os.kill(own_server.pid, signal.SIGSTOP)
    try:
        with pytest.raises(redis.exceptions.TimeoutError):
            shared.debit(cost_usd=0.25, tokens=10, tool_name="llm")
    finally:
        os.kill(own_server.pid, signal.SIGCONT)
    # The server runs what it had received: the first send and both resends
    # of one debit. It counts once, whole, or (had it not arrived) not at all.
    after = tree.load()
    assert (after.spent_cost_usd, after.spent_tokens, after.tool_call_counts) in [
        (0.375, 11, {"llm": 2}), (0.125, 1, {"llm": 1})]


def test_a_release_that_fails_keeps_the_lease_for_a_later_release(own_server, namespace):
    impatient = redis.Redis.from_url(own_server.url, socket_timeout=0.3, retry=Retry(NoBackoff(), 0))
    gate = RedisTokenSemaphore(impatient, namespace=namespace)
    assert gate.try_acquire("q")
    os.kill(own_server.pid, signal.SIGSTOP)
    try:
        with pytest.raises(redis.exceptions.TimeoutError):
            gate.release("q")
    finally:
        os.kill(own_server.pid, signal.SIGCONT)
    assert gate.held_by_me("q") == 1  # not forgotten: releasing again is still possible
    gate.release("q")
    assert (gate.held_by_me("q"), gate.held_count("q")) == (0, 0)


class ReplyDropper:
    """A loopback proxy in front of the server that, for the next `drops`
    script calls, forwards the command and then cuts the connection instead
    of passing the reply back: the command ran, the client never heard."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.drops = 0
        self.dropped = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._pump, args=(client,), daemon=True).start()

    def _pump(self, client):
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        drop_next_reply = False
        try:
            while not self.closing:
                readable, _, _ = select.select([client, upstream], [], [], 0.2)
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    if sock is client:
                        if self.drops > 0 and b"EVALSHA" in data.upper():
                            self.drops -= 1
                            drop_next_reply = True
                        upstream.sendall(data)
                    elif drop_next_reply:
                        self.dropped += 1
                        return  # the reply is lost with the connection
                    else:
                        client.sendall(data)
        finally:
            client.close()
            upstream.close()

    def close(self):
        self.closing = True
        self.listener.close()


@pytest.fixture
def dropper(redis_server):
    proxy = ReplyDropper(redis_server.port)
    yield proxy
    proxy.close()


def test_resent_operations_after_lost_replies_apply_once(dropper, redis_client, namespace):
    client = redis.Redis(port=dropper.port, retry=Retry(NoBackoff(), 3))
    warm = RedisBudgetLedger(redis_client, "tree", namespace=namespace)
    warm.save(BudgetLedger(max_concurrent_spawns=5))
    warm.debit(cost_usd=0.0)
    warm.admit_children(0)
    RedisTokenSemaphore(redis_client, namespace=namespace).set_capacity("q", 3)
    assert RedisTokenSemaphore(redis_client, namespace=namespace).try_acquire("warm-up")

    tree = RedisBudgetLedger(client, "tree", namespace=namespace)
    sem = RedisTokenSemaphore(client, namespace=namespace)
    for call in (lambda: tree.debit(cost_usd=0.5, tokens=7, tool_name="llm"), lambda: tree.admit_children(2),
                 lambda: sem.try_acquire("q")):
        dropper.drops = 1
        call()
    assert dropper.dropped == 3  # every call lost its first reply and was sent again
    after = warm.load()
    assert (after.spent_cost_usd, after.spent_tokens, after.tool_call_counts) == (0.5, 7, {"llm": 1})
    assert (after.active_child_count, after.cumulative_child_count) == (2, 2)
    assert sem.held_count("q") == 1 and sem.held_by_me("q") == 1
    client.close()


def test_resent_registrations_and_resolutions_after_lost_replies_apply_once(dropper, redis_server, namespace):
    async def scenario():
        direct = redis.asyncio.Redis.from_url(redis_server.url)
        warm = RedisWaiterRegistry(direct, namespace=namespace + "-warm", clock=lambda: 10.0)
        await warm.register_timer(TimerWaiter("w", "k", 1.0))
        await warm.register_signal_waiter(SignalWaiter("w", "k", "s"))
        await warm.register_user_input_waiter(UserInputWaiter("w", "k", "?"))
        await warm.resolve_signal(signal_name="s", payload={})
        await warm.resolve_user_input(parent_run_id="w", resume_key="k", response=None)
        assert await warm.sweep_expired_timers() == [("w", "k")]

        client = redis.asyncio.Redis(port=dropper.port, retry=AsyncRetry(NoBackoff(), 3))
        registry = RedisWaiterRegistry(client, namespace=namespace, clock=lambda: 10.0)
        results = []
        for call in (lambda: registry.register_timer(TimerWaiter("p", "t", 1.0)),
                     lambda: registry.register_signal_waiter(SignalWaiter("p", "s", "go")),
                     lambda: registry.register_user_input_waiter(UserInputWaiter("p", "u", "?")),
                     lambda: registry.resolve_signal(signal_name="go", payload={"x": 1}),
                     lambda: registry.resolve_user_input(parent_run_id="p", resume_key="u", response="yes")):
            dropper.drops = 1
            results.append(await call())
        # The sweep's claim may be resent as well: whatever the lost reply
        # claimed comes back after the claim's lifetime, never twice.
        dropper.drops = 1
        results.append(await registry.sweep_expired_timers())
        counts = (await registry.signal_waiter_count(), await registry.timer_count(),
                  await registry.user_input_waiter_count())
        await client.aclose()
        await direct.aclose()
        return results, counts
    results, counts = asyncio.run(scenario())
    assert dropper.dropped == 6
    assert results[:5] == [None, None, None, [("p", "s", {"x": 1})], True]
    assert counts[0] == 0 and counts[2] == 0
    # The timer was handed out now, or is held by the lost claim until it expires.
    assert (results[5], counts[1]) in [([("p", "t")], 0), ([], 1)]
