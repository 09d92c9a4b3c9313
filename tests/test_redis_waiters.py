"""RedisWaiterRegistry beyond the shared table of cases (test_waiter_registry.py):
records through JSON, refusals that store nothing, bounded sweep batches,
claims of a sweeper that died, malformed stored records, the key layout."""
import asyncio
import math
import time

import pytest

from support import require_redis_client

require_redis_client()
from redis.asyncio import Redis  # noqa: E402

from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter, UserInputWaiter  # noqa: E402
from velmor_runtime.redis import MalformedValueError, RedisWaiterRegistry  # noqa: E402


@pytest.fixture
def drive(redis_server, namespace):
    """drive(scenario, **options): `await scenario(registry, client)` on a fresh loop."""
    def run_scenario(scenario, **options):
        async def main():
            client = Redis.from_url(redis_server.url)
            try:
                return await scenario(RedisWaiterRegistry(client, namespace=namespace, **options), client)
            finally:
                await client.aclose()
        return asyncio.run(main())
    return run_scenario


async def counts(registry):
    return (await registry.signal_waiter_count(), await registry.timer_count(),
            await registry.user_input_waiter_count())


async def stored_keys(client, namespace):
    return sorted([k.decode() async for k in client.scan_iter(f"{namespace}:*")])


class Name(str):
    pass


REFUSED = [
    ("register_signal_waiter", SignalWaiter("p", "k", "s", {"a": (1, 2)}), "match['a'] is a tuple"),
    ("register_signal_waiter", SignalWaiter("p", "k", "s", {1: "x"}), "match has a key that is not a str: 1"),
    ("register_signal_waiter", SignalWaiter("p", "k", "s", {"a": {"b": math.nan}}), "match['a']['b'] is NaN"),
    ("register_signal_waiter", SignalWaiter("p", "k", "s", timeout_at_unix=math.inf), "timeout_at_unix is infinite"),
    ("register_signal_waiter", SignalWaiter("p", "k", "s", {"a": {1, 2}}), "match['a'] is a set"),
    ("register_signal_waiter", SignalWaiter("p", "k", 5), "signal_name is not a str: 5"),
    ("register_timer", TimerWaiter("p", "k", math.nan), "resume_at_unix is NaN"),
    ("register_timer", TimerWaiter("p", "k", None), "resume_at_unix is not a number: None"),
    ("register_timer", TimerWaiter("p", "k", 10 ** 400), "resume_at_unix is out of range"),
    ("register_timer", TimerWaiter(("p",), "k", 1.0), "parent_run_id is a tuple"),
    ("register_timer", TimerWaiter(Name("p"), "k", 1.0), "parent_run_id is a Name"),  # would come back a str
    ("register_signal_waiter", SignalWaiter("p", "k", "s", {"a": [1, Name("x")]}), "match['a'][1] is a Name"),
    ("register_user_input_waiter", UserInputWaiter("p", "k", "q", ("y", "n")), "choices is a tuple"),
    ("register_user_input_waiter", UserInputWaiter("p", "k", "\ud800"), "surrogates not allowed"),
]


@pytest.mark.parametrize("method, waiter, problem", REFUSED, ids=[r[2] for r in REFUSED])
def test_records_that_would_not_come_back_identical_are_refused(drive, namespace, method, waiter, problem):
    async def scenario(registry, client):
        with pytest.raises(ValueError) as e:
            await getattr(registry, method)(waiter)
        assert str(e.value).startswith(f"{type(waiter).__name__} cannot be stored as it is: ")
        assert problem in str(e.value)
        return await counts(registry), await stored_keys(client, namespace)
    assert drive(scenario) == ((0, 0, 0), [])


@pytest.mark.parametrize("method, waiter", [
    ("register_timer", SignalWaiter("p", "k", "s")),
    ("register_signal_waiter", object()),
    ("register_user_input_waiter", type("Sub", (UserInputWaiter,), {})("p", "k", "q")),
])
def test_objects_of_another_class_are_refused(drive, method, waiter):
    async def scenario(registry, client):
        with pytest.raises(TypeError, match="^expected a "):
            await getattr(registry, method)(waiter)
        return await counts(registry)
    assert drive(scenario) == (0, 0, 0)


def test_records_come_back_as_their_classes_with_every_field(drive):
    from velmor_runtime.redis.records import decode
    match = {"nested": {"list": [1, 2.5, None, True, "ü"]}, "none": None, "n": 1}
    originals = [SignalWaiter("run-ü", "key\n1", "sig:{x}", match, 12.5),
                 TimerWaiter("run", "k", 7),
                 UserInputWaiter("run", "k", "which?", ["a", "b"], 3.25)]

    async def scenario(registry, client):
        await registry.register_signal_waiter(originals[0])
        await registry.register_timer(originals[1])
        await registry.register_user_input_waiter(originals[2])
        stored = [(registry._signal_keys("sig:{x}")[0], SignalWaiter), (registry._timer_keys[1], TimerWaiter),
                  (registry._input_keys()[0], UserInputWaiter)]
        back = [decode((await client.hgetall(key))[b"1"], cls, key, "1") for key, cls in stored]
        # The predicate is the record's own shallow equality: a payload that
        # lacks "none" and has 1.0 for "n" matches.
        payload = {"nested": {"list": [1, 2.5, None, True, "ü"]}, "n": 1.0, "more": [1]}
        return back, await registry.resolve_signal(signal_name="sig:{x}", payload=payload)
    back, resolved = drive(scenario)
    assert [(type(r), r) for r in back] == [(type(r), r) for r in originals]
    assert type(back[1].resume_at_unix) is int and type(back[2].timeout_at_unix) is float
    assert resolved == [("run-ü", "key\n1", {"nested": {"list": [1, 2.5, None, True, "ü"]}, "n": 1.0, "more": [1]})]


def test_sweep_claims_in_bounded_batches_and_keeps_registration_order(drive, redis_server):
    import redis as sync_redis
    stats = sync_redis.Redis.from_url(redis_server.url)

    def script_calls():
        return stats.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0)

    async def scenario(registry, client):
        await registry.register_timer(TimerWaiter("warm-up", "k", 1.0))  # the server learns the scripts
        assert await registry.sweep_expired_timers() == [("warm-up", "k")]
        # Registration order differs from due order, so the result has to be re-sorted.
        for i in range(10):
            await registry.register_timer(TimerWaiter(f"r{i}", "k", float(10 - i)))
        await registry.register_timer(TimerWaiter("late", "k", 1000.0))
        before = script_calls()
        swept = await registry.sweep_expired_timers()
        return swept, script_calls() - before, await counts(registry)
    swept, calls, left = drive(scenario, clock=lambda: 100.0, sweep_batch=3)
    stats.close()
    assert swept == [(f"r{i}", "k") for i in range(10)]
    assert calls == 2 * math.ceil(10 / 3)  # claims of at most 3, then settles of at most 3
    assert left == (0, 1, 0)


def test_claims_of_a_dead_sweeper_come_back_after_their_lifetime(drive):
    async def scenario(registry, client):
        for i in range(3):
            await registry.register_timer(TimerWaiter(f"r{i}", "k", 1.0))
        # A sweeper that claimed and died before settling: its claim script ran, nothing else.
        await registry._scripts["timer_claim"](keys=registry._timer_keys, args=["100.0", "dead", 2, 200])
        first = await registry.sweep_expired_timers()  # only the one the dead sweeper did not claim
        assert await registry.timer_count() == 2
        deadline = time.monotonic() + 5
        later = []
        while not later and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            later = await registry.sweep_expired_timers()
        return first, later, await counts(registry)
    first, later, left = drive(scenario, clock=lambda: 100.0)
    assert first == [("r2", "k")]
    assert later == [("r0", "k"), ("r1", "k")]
    assert left == (0, 0, 0)


def test_a_malformed_timer_record_names_its_key_and_the_sweep_puts_its_claims_back(drive):
    async def scenario(registry, client):
        for i in range(4):
            await registry.register_timer(TimerWaiter(f"r{i}", "k", 1.0))
        records = registry._timer_keys[1]
        await client.hset(records, "3", b"{not json")
        with pytest.raises(MalformedValueError) as e:
            await registry.sweep_expired_timers()
        assert (e.value.key, e.value.field) == (records, "3")
        assert repr(records) in str(e.value)
        assert await registry.timer_count() == 4  # nothing handed out, nothing lost
        await client.hset(records, "3", b'{"parent_run_id":"r2","resume_key":"k","resume_at_unix":1.0}')
        return await registry.sweep_expired_timers()
    assert drive(scenario, clock=lambda: 100.0, sweep_batch=2) == [(f"r{i}", "k") for i in range(4)]


@pytest.mark.parametrize("stored", [b"[1, 2]", b'{"parent_run_id": "p"}', b"\xff"])
def test_a_malformed_signal_record_is_an_error_and_nothing_is_removed(drive, stored):
    async def scenario(registry, client):
        await registry.register_signal_waiter(SignalWaiter("p", "k", "s"))
        await registry.register_signal_waiter(SignalWaiter("p", "k2", "s"))
        records = registry._signal_keys("s")[0]
        await client.hset(records, "2", stored)
        with pytest.raises(MalformedValueError) as e:
            await registry.resolve_signal(signal_name="s", payload={})
        assert (e.value.key, e.value.field) == (records, "2")
        return await counts(registry)
    assert drive(scenario) == (2, 0, 0)


def test_one_hash_tag_per_unit_and_no_user_text_in_tags(drive, namespace):
    async def scenario(registry, client):
        for name in ("a}{b", "plain"):
            await registry.register_signal_waiter(SignalWaiter("p", "k", name))
        await registry.register_timer(TimerWaiter("p", "k", 5.0))
        await registry.register_user_input_waiter(UserInputWaiter("p", "k", "?"))
        return await stored_keys(client, namespace)
    names = drive(scenario)
    units = {}
    for name in names:
        assert name.startswith(namespace + ":") and name.count("{") == 1 and name.count("}") == 1
        kind = name.split(":")[1]
        units.setdefault((kind, name[name.index("{"):name.index("}") + 1]), []).append(name)
    assert sorted(kind for kind, _ in units) == ["input", "signal", "signal", "signals", "timers"]
    assert all("a}{b" not in name and "plain" not in name for name in names)


def test_a_nan_clock_makes_nothing_due(drive):
    async def scenario(registry, client):
        await registry.register_timer(TimerWaiter("p", "k", -1e300))
        return await registry.sweep_expired_timers(), await registry.timer_count()
    assert drive(scenario, clock=lambda: math.nan) == ([], 1)


@pytest.mark.parametrize("options, message", [
    (dict(sweep_batch=0), "sweep_batch must be an int from 1 to 2000: 0"),
    (dict(sweep_batch=10_000), "sweep_batch must be an int from 1 to 2000: 10000"),
    (dict(claim_seconds=0), "claim_seconds must be a positive number of seconds: 0"),
    (dict(namespace="x}"), "namespace must be a non-empty str without braces: 'x}'"),
])
def test_bad_options_are_refused(options, message):
    with pytest.raises(ValueError) as e:
        RedisWaiterRegistry(Redis(), **options)
    assert str(e.value) == message


def test_docstring_says_what_happens_to_a_dead_sweepers_timers():
    doc = " ".join(RedisWaiterRegistry.__doc__.split())
    for phrase in ["A sweeper that dies (or loses its connection) after claiming and before settling hands out nothing",
                   "its claims return to the due set once ``claim_seconds`` have passed",
                   "is refused at registration with ValueError, and nothing is stored",
                   "each registered waiter is handed out by exactly one resolve or sweep"]:
        assert phrase.lower() in doc.lower(), phrase
