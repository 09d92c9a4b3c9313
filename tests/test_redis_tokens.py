"""RedisTokenSemaphore beyond the shared table of cases (test_inmemory_tokens.py):
leases on the server's clock, several holders on one queue, the key layout,
and stored values that it did not write."""
import time

import pytest

from support import require_redis_client

require_redis_client()
from velmor_runtime.redis import MalformedValueError, RedisTokenSemaphore  # noqa: E402


@pytest.fixture
def make(redis_client, namespace):
    return lambda **options: RedisTokenSemaphore(redis_client, namespace=namespace, **options)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def test_holders_share_the_capacity_and_release_only_their_own(make):
    a, b = make(), make()
    a.set_capacity("q", 2)
    assert a.try_acquire("q") and b.try_acquire("q")
    assert not a.try_acquire("q") and not b.try_acquire("q")
    c = make()
    c.release("q")  # c holds nothing: another worker's token stays taken
    assert (a.held_count("q"), c.try_acquire("q")) == (2, False)
    b.release("q")
    assert (a.held_by_me("q"), b.held_by_me("q"), a.held_count("q")) == (1, 0, 1)
    assert c.try_acquire("q")


def test_an_unrenewed_lease_comes_back_and_a_renewed_one_stays(make):
    # The keeper's lease is long enough that a slow machine cannot let it lapse
    # between two renewals; the idler's runs out quickly.
    keeper, idler = make(lease_seconds=3.0), make(lease_seconds=0.3)
    keeper.set_capacity("q", 2)
    assert keeper.try_acquire("q") and idler.try_acquire("q")
    newcomer = make()

    def renew_and_try():
        assert keeper.renew("q") == 1
        return newcomer.try_acquire("q")

    assert wait_until(renew_and_try)  # the idler's lease ran out, the keeper's did not
    assert not newcomer.try_acquire("q")
    assert idler.renew() == 0 and idler.held_by_me("q") == 0  # a lost lease is forgotten
    idler.release("q")  # and releasing it afterwards takes nobody else's token
    assert keeper.held_count("q") == 2


def test_release_after_the_lease_ran_out_frees_nothing_twice(make):
    holder = make(lease_seconds=0.2)
    holder.set_capacity("q", 1)
    assert holder.try_acquire("q")
    other = make()
    assert wait_until(lambda: other.try_acquire("q"))
    holder.release("q")  # its lease is gone; the other's token stays
    assert other.held_count("q") == 1 and not holder.try_acquire("q")


@pytest.mark.parametrize("queue", ["plain", "a}{b", "{x}", "ünï:cödé", ""])
def test_one_hash_tag_per_queue_and_no_user_text_in_keys(make, redis_client, namespace, queue):
    sem = make()
    sem.set_capacity(queue, 3)
    assert sem.try_acquire(queue)
    names = sorted(k.decode() for k in redis_client.scan_iter(f"{namespace}:*"))
    assert len(names) == 2
    tags = {n[n.index("{") + 1:n.index("}")] for n in names}
    assert len(tags) == 1 and all(n.startswith(f"{namespace}:sem:{{") for n in names)
    assert queue == "" or all(queue not in n for n in names)
    other = make()
    other.set_capacity(queue + "!", 1)
    assert len(list(redis_client.scan_iter(f"{namespace}:*"))) == 3
    assert (sem.capacity(queue), sem.capacity(queue + "!")) == (3, 1)


def test_namespaces_are_independent(redis_client, namespace):
    a = RedisTokenSemaphore(redis_client, namespace=namespace + "a")
    b = RedisTokenSemaphore(redis_client, namespace=namespace + "b")
    a.set_capacity("q", 0)
    assert not a.try_acquire("q") and b.try_acquire("q")


@pytest.mark.parametrize("options, error, message", [
    (dict(namespace="a{b"), ValueError, "namespace must be a non-empty str without braces: 'a{b'"),
    (dict(namespace=""), ValueError, "namespace must be a non-empty str without braces: ''"),
    (dict(namespace=b"ns"), TypeError, "namespace must be a str, not bytes"),
    (dict(lease_seconds=0), ValueError, "lease_seconds must be a positive number of seconds: 0.0"),
    (dict(lease_seconds=float("nan")), ValueError, "lease_seconds must be a positive number of seconds: nan"),
    (dict(lease_seconds="5"), TypeError, "must be real number, not str"),
])
def test_bad_options_are_refused(redis_client, options, error, message):
    with pytest.raises(error) as e:
        RedisTokenSemaphore(redis_client, **options)
    assert str(e.value) == message


@pytest.mark.parametrize("stored", [b"many", b"", b"1.5.2"])
def test_a_malformed_capacity_is_an_error_naming_the_key(make, redis_client, stored):
    sem = make()
    sem.set_capacity("q", 1)
    cap_key = sem._keys("q")[0]
    redis_client.set(cap_key, stored)
    for call in (lambda: sem.try_acquire("q"), lambda: sem.capacity("q")):
        with pytest.raises(MalformedValueError) as e:
            call()
        assert e.value.key == cap_key and repr(cap_key) in str(e.value)


def test_works_with_a_decoding_client(redis_package, redis_server, namespace):
    client = redis_package.Redis.from_url(redis_server.url, decode_responses=True)
    sem = RedisTokenSemaphore(client, namespace=namespace, default_capacity=2)
    assert [sem.try_acquire("q") for _ in range(3)] == [True, True, False]
    assert sem.renew() == 2 and (sem.capacity("q"), sem.held_count("q")) == (2, 2)


def test_docstring_states_the_choices():
    doc = " ".join(RedisTokenSemaphore.__doc__.split())
    for phrase in ["atomic by means of Lua scripts run in Redis", "lease on the Redis server's clock",
                   "has ``default_capacity`` tokens (1 unless given)", "a capacity of 0 admits nothing",
                   "refuses a negative count with ValueError",
                   "lowering a capacity below the tokens held keeps those tokens valid",
                   "never goes below zero", "It never blocks"]:
        assert phrase in doc, phrase
