"""The waiter registry contract and its in-memory default.

The behaviour that the contract promises is one table of cases run against
InMemoryWaiterRegistry and RedisWaiterRegistry alike (the `drive` fixture);
what only the in-memory store shows (its lists, objects it never checks)
is tested on it alone."""
import asyncio
import gc
import inspect
import time
import warnings

import pytest

from velmor_runtime.core.runtime import waiters
from velmor_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry, SignalWaiter, TimerWaiter, UserInputWaiter, WaiterRegistry)

ASYNC_METHODS = ["register_signal_waiter", "register_timer", "register_user_input_waiter",
                 "resolve_signal", "resolve_user_input", "sweep_expired_timers"]


def run(coro):
    """Drives a coroutine that never suspends, as one step."""
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    return done.value.value


class Clock:
    def __init__(self, now):
        self.now, self.calls = now, 0

    def __call__(self):
        self.calls += 1
        return self.now


@pytest.fixture
def clock():
    return Clock(100.0)


@pytest.fixture
def registry(clock):
    return InMemoryWaiterRegistry(clock=clock)


def stores(registry):
    return (list(registry._signal_waiters), list(registry._timers), list(registry._user_inputs))


@pytest.mark.parametrize("name", ASYNC_METHODS)
def test_async_methods_are_coroutine_functions(name):
    for cls in (WaiterRegistry, InMemoryWaiterRegistry):
        f = getattr(cls, name)
        assert inspect.iscoroutinefunction(f) and asyncio.iscoroutinefunction(f)
        assert f.__qualname__ == f"{cls.__name__}.{name}"
    for name in ("signal_waiter_count", "timer_count", "user_input_waiter_count", "__init__"):
        assert not inspect.iscoroutinefunction(getattr(InMemoryWaiterRegistry, name))


def test_signatures():
    sig = lambda f: str(inspect.signature(f))
    assert sig(WaiterRegistry.resolve_signal) == (
        "(self, *, signal_name: 'str', payload: 'dict') -> 'list[tuple[str, str, dict]]'")
    assert sig(InMemoryWaiterRegistry.resolve_user_input) == (
        "(self, *, parent_run_id: 'str', resume_key: 'str', response: 'Any') -> 'bool'")
    assert sig(InMemoryWaiterRegistry.register_timer) == "(self, waiter: 'TimerWaiter') -> 'None'"
    assert sig(InMemoryWaiterRegistry.sweep_expired_timers) == "(self) -> 'list[tuple[str, str]]'"
    assert sig(InMemoryWaiterRegistry) == "(*, clock=None)"
    assert InMemoryWaiterRegistry.__init__.__kwdefaults__ == {"clock": None}


def test_fresh_in_memory_registry_has_its_three_lists(registry):
    assert list(vars(registry)) == ["_clock", "_signal_waiters", "_timers", "_user_inputs"]


def test_protocol_stubs_and_structural_check():
    for name in ASYNC_METHODS:
        kwargs = {"resolve_signal": dict(signal_name="s", payload={}),
                  "resolve_user_input": dict(parent_run_id="p", resume_key="k", response=1)}.get(name, {})
        args = (None,) if name.startswith("register") else ()
        assert run(getattr(WaiterRegistry, name)(object(), *args, **kwargs)) is None
    assert isinstance(InMemoryWaiterRegistry(), WaiterRegistry)
    assert WaiterRegistry not in InMemoryWaiterRegistry.__mro__
    assert not isinstance(object(), WaiterRegistry)
    assert WaiterRegistry.__doc__.startswith("Registry that tracks suspended runs and resolves them.")
    assert InMemoryWaiterRegistry.__doc__.startswith("Synchronous, in-process registry for local dev + tests.")


@pytest.mark.parametrize("clock", [None, 0, "", False])
def test_falsy_clock_means_wall_time(clock):
    registry = InMemoryWaiterRegistry(clock=clock) if clock is not None else InMemoryWaiterRegistry()
    assert registry._clock is time.time


def test_clock_is_keyword_only():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        InMemoryWaiterRegistry(lambda: 1.0)


def test_resolve_signal_rebinds_the_store(registry):
    run(registry.register_signal_waiter(SignalWaiter("r", "k", "s")))
    old = registry._signal_waiters
    run(registry.resolve_signal(signal_name="s", payload={}))
    assert old == [SignalWaiter("r", "k", "s")] and registry._signal_waiters == []


class Exploding:
    parent_run_id = "p"
    resume_key = "k"

    def matches(self, signal_name, payload):
        raise LookupError("boom")


@pytest.mark.parametrize("make_call, error", [
    (lambda r: r.resolve_signal(signal_name="s", payload={}), LookupError),
    (lambda r: r.sweep_expired_timers(), TypeError),
])
def test_failed_pass_leaves_the_stores_unchanged(registry, make_call, error):
    good = SignalWaiter("p", "k", "s")
    for waiter in (good, Exploding()):
        run(registry.register_signal_waiter(waiter))
    run(registry.register_timer(TimerWaiter("p", "due", 1.0)))
    run(registry.register_timer(TimerWaiter("p", "broken", None)))
    before = stores(registry)
    with pytest.raises(error):
        run(make_call(registry))
    assert stores(registry) == before


def test_objects_without_the_fields_fail_at_resolve_time(registry):
    run(registry.register_user_input_waiter(object()))
    with pytest.raises(AttributeError):
        run(registry.resolve_user_input(parent_run_id="p", resume_key="k", response=None))
    assert registry.user_input_waiter_count() == 1


# ---------------------------------------------------------------------------
# One table of cases for every implementation. `drive(scenario, clock)` runs
# `await scenario(registry)` on a fresh registry of the kind under test, on
# a fresh event loop, and returns its result.


async def counts(registry):
    """(signal, timer, user-input) counts; the Redis registry's are coroutines."""
    found = []
    for name in ("signal_waiter_count", "timer_count", "user_input_waiter_count"):
        value = getattr(registry, name)()
        found.append(await value if inspect.isawaitable(value) else value)
    return tuple(found)


@pytest.fixture(params=["in-memory", "redis"])
def kind(request):
    if request.param == "in-memory":
        return InMemoryWaiterRegistry, {}
    server = request.getfixturevalue("redis_server")
    namespace = request.getfixturevalue("namespace")
    request.getfixturevalue("redis_package")  # skips, or fails under CI, without the client
    from redis.asyncio import Redis
    from velmor_runtime.redis import RedisWaiterRegistry
    return RedisWaiterRegistry, {"url": server.url, "namespace": namespace, "client": Redis}


@pytest.fixture
def drive(kind):
    cls, redis = kind

    def run_scenario(scenario, clock=None):
        async def main():
            if not redis:
                return await scenario(cls(clock=clock))
            client = redis["client"].from_url(redis["url"])
            try:
                return await scenario(cls(client, namespace=redis["namespace"], clock=clock))
            finally:
                await client.aclose()
        return asyncio.run(main())
    return run_scenario


@pytest.mark.parametrize("name", ASYNC_METHODS)
def test_every_kind_has_the_protocol_methods(kind, name):
    cls = kind[0]
    ours, contract = getattr(cls, name), getattr(WaiterRegistry, name)
    assert inspect.iscoroutinefunction(ours) and asyncio.iscoroutinefunction(ours)
    assert inspect.signature(ours) == inspect.signature(contract)
    assert ours.__qualname__ == f"{cls.__name__}.{name}"


def test_fresh_registry(drive, clock):
    async def scenario(registry):
        assert isinstance(registry, WaiterRegistry)
        assert await counts(registry) == (0, 0, 0)
        assert await registry.sweep_expired_timers() == []
        assert clock.calls == 1  # the clock is read even when there is nothing to sweep
        assert await registry.resolve_signal(signal_name="s", payload={}) == []
        assert await registry.resolve_user_input(parent_run_id="p", resume_key="k", response=None) is False
    drive(scenario, clock)


def test_sweep_takes_due_timers_in_order(drive, clock):
    async def scenario(registry):
        for due in (99.0, 100.0, 101.0, 50):
            await registry.register_timer(TimerWaiter("run", f"k{due}", due))
        assert await registry.sweep_expired_timers() == [("run", "k99.0"), ("run", "k100.0"), ("run", "k50")]
        assert clock.calls == 1
        assert await counts(registry) == (0, 1, 0)
        clock.now = 101.0
        assert await registry.sweep_expired_timers() == [("run", "k101.0")]
        assert await registry.sweep_expired_timers() == []
        assert await counts(registry) == (0, 0, 0)
    drive(scenario, clock)


def test_resolve_signal_takes_every_match_and_keeps_the_rest(drive):
    async def scenario(registry):
        first = SignalWaiter("r1", "k1", "approved", {"id": 7})
        failing = SignalWaiter("r2", "k2", "approved", {"id": 8})
        third = SignalWaiter("r3", "k3", "approved")
        other = SignalWaiter("r4", "k4", "rejected")
        for waiter in (first, failing, third, other, first):
            await registry.register_signal_waiter(waiter)
        payload = {"id": 7.0, "extra": True}  # 7.0 == 7: the record's own matches decides
        matched = await registry.resolve_signal(signal_name="approved", payload=payload)
        assert [m[:2] for m in matched] == [("r1", "k1"), ("r3", "k3"), ("r1", "k1")]
        dicts = [m[2] for m in matched]
        assert all(d == payload and type(d) is dict and d is not payload for d in dicts)
        assert len({id(d) for d in dicts}) == 3
        assert await counts(registry) == (2, 0, 0)
        assert await registry.resolve_signal(signal_name="approved", payload={"id": 7}) == []
        assert await registry.resolve_signal(signal_name="approved", payload={"id": 8}) == [("r2", "k2", {"id": 8})]
        assert await registry.resolve_signal(signal_name="rejected", payload={}) == [("r4", "k4", {})]
        assert await counts(registry) == (0, 0, 0)
    drive(scenario)


def test_resolve_user_input_removes_the_first_match_only(drive):
    async def scenario(registry):
        waiters = [UserInputWaiter("p", "other", "?"), UserInputWaiter("p", "k", "ok?"),
                   UserInputWaiter("p", "k", "sure?", ["y", "n"]), UserInputWaiter("q", "k", "?")]
        for waiter in waiters:
            await registry.register_user_input_waiter(waiter)

        async def resolve(run="p", key="k"):
            return await registry.resolve_user_input(parent_run_id=run, resume_key=key, response="maybe")
        assert [await resolve(), (await counts(registry))[2]] == [True, 3]
        assert [await resolve(), (await counts(registry))[2]] == [True, 2]
        assert [await resolve(), (await counts(registry))[2]] == [False, 2]
        assert [await resolve("p", "other"), await resolve("q", "k"), await resolve("q", "other")] == [True, True, False]
        assert await counts(registry) == (0, 0, 0)
    drive(scenario)


def test_registration_happens_only_when_awaited(drive):
    async def scenario(registry):
        registry.register_timer(TimerWaiter("p", "k", 1.0)).close()
        registry.register_signal_waiter(SignalWaiter("p", "k", "s")).close()
        return await counts(registry)
    assert drive(scenario) == (0, 0, 0)


@pytest.mark.parametrize("make_call, message", [
    (lambda r: r.resolve_signal("s", payload={}), "resolve_signal() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.resolve_signal(signal_name="s"), "resolve_signal() needs keyword-only argument payload"),
    (lambda r: r.resolve_signal(signal_name="s", payload=type("D", (dict,), {})()),
     "Argument 'payload' has incorrect type (expected dict, got D)"),
    (lambda r: r.resolve_signal(signal_name=b"s", payload={}),
     "Argument 'signal_name' has incorrect type (expected str, got bytes)"),
    (lambda r: r.resolve_user_input(parent_run_id="p", resume_key=1, response=None),
     "Argument 'resume_key' has incorrect type (expected str, got int)"),
    (lambda r: r.resolve_user_input(parent_run_id="p", resume_key="k"),
     "resolve_user_input() needs keyword-only argument response"),
    (lambda r: r.sweep_expired_timers(1), "sweep_expired_timers() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.register_timer(), "register_timer() takes exactly 2 positional arguments (1 given)"),
    (lambda r: r.register_signal_waiter(waiter=None, other=1),
     "register_signal_waiter() got an unexpected keyword argument 'other'"),
])
def test_binding_errors_are_raised_at_the_call(drive, make_call, message):
    async def scenario(registry):
        await registry.register_signal_waiter(SignalWaiter("p", "k", "s"))
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no coroutine is made, so nothing can go unawaited
            with pytest.raises(TypeError) as info:
                make_call(registry)
            gc.collect()
        assert str(info.value).startswith(message)
        return await counts(registry)
    assert drive(scenario) == (1, 0, 0)


def test_clock_error_propagates_with_store_unchanged(drive):
    def broken_clock():
        raise OSError("no time")

    async def scenario(registry):
        await registry.register_timer(TimerWaiter("p", "k", 0.0))
        with pytest.raises(OSError, match="no time"):
            await registry.sweep_expired_timers()
        return await counts(registry)
    assert drive(scenario, broken_clock) == (0, 1, 0)


def test_concurrent_calls_on_one_loop(drive):
    async def scenario(registry):
        await asyncio.gather(*(registry.register_timer(TimerWaiter(f"r{i}", "sleep", float(i))) for i in range(20)))
        await registry.register_signal_waiter(SignalWaiter("r", "k", "go", {"ok": True}))
        due, signalled = await asyncio.gather(registry.sweep_expired_timers(),
                                              registry.resolve_signal(signal_name="go", payload={"ok": True}))
        return sorted(due), signalled, (await counts(registry))[1]

    due, signalled, left = drive(scenario, lambda: 10.0)
    assert due == sorted((f"r{i}", "sleep") for i in range(11))
    assert signalled == [("r", "k", {"ok": True})]
    assert left == 9
