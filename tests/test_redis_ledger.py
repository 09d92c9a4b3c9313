"""RedisBudgetLedger against BudgetLedger: the same results, breaches and
messages for the same calls, bit-exact float sums, the tree's state kept in
Redis and the run's own fields kept in the object."""
import math
import random

import pytest

from support import require_redis_client

require_redis_client()
from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger  # noqa: E402
from velmor_runtime.redis import MalformedValueError, RedisBudgetLedger, TreeNotFoundError  # noqa: E402


@pytest.fixture
def shared(redis_client, namespace):
    """shared(ledger) -> a RedisBudgetLedger of a new tree saved from `ledger`."""
    trees = iter(range(10 ** 6))

    def make(ledger):
        tree = RedisBudgetLedger(redis_client, f"tree-{next(trees)}", namespace=namespace)
        tree.save(ledger)
        return tree
    return make


def outcome(call):
    """What a call did: its result, or the exception with every field the caller can read."""
    try:
        return ("ok", call())
    except BudgetExceeded as e:
        return ("BudgetExceeded", str(e), e.args, e.cap_name, e.cap_value.hex(), e.would_be.hex())
    except (TypeError, ValueError) as e:
        return (type(e).__name__, str(e))


def state(ledger):
    if isinstance(ledger, RedisBudgetLedger):
        stored = ledger.load()
        stored.current_depth = ledger.current_depth
        return stored
    return ledger


def same(local, remote):
    """Field by field, floats compared bit for bit and types included."""
    a, b = state(local), state(remote)
    for name in ("cost_cap_usd", "token_cap", "spent_cost_usd", "spent_tokens", "active_child_count",
                 "cumulative_child_count", "max_concurrent_spawns", "current_depth"):
        x, y = getattr(a, name), getattr(b, name)
        assert type(x) is type(y) and (x.hex() == y.hex() if type(x) is float else x == y), name
    assert a.tool_call_counts == b.tool_call_counts
    assert a == b


# One table of calls for both: (initial fields, calls). Every call must do
# the same on both ledgers (same result or the same exception), and leave
# the same state.
CASES = {
    "cost cap reached exactly, then breached, then breached again": (
        dict(cost_cap_usd=1.0),
        [lambda l: l.debit(cost_usd=1.0), lambda l: l.debit(cost_usd=0.5), lambda l: l.debit(),
         lambda l: l.remaining_usd(), lambda l: l.to_trace_data()]),
    "token breach reports floats and text": (
        dict(token_cap=1000, spent_tokens=900),
        [lambda l: l.debit(tokens=200), lambda l: l.remaining_tokens()]),
    "both caps: the cost breach is the one reported": (
        dict(cost_cap_usd=1.0, token_cap=10),
        [lambda l: l.debit(cost_usd=2.0, tokens=20, tool_name="llm"), lambda l: l.debit(tokens=1)]),
    "clamps and tool counts": (
        dict(),
        [lambda l: l.debit(cost_usd=-5.0, tokens=-3, tool_name="search"), lambda l: l.debit(tool_name=""),
         lambda l: l.debit(cost_usd=math.nan), lambda l: l.debit(cost_usd=2, tokens=2.9, tool_name="search"),
         lambda l: l.debit(tokens=True, tool_name="ü{}")]),
    "check_can_afford": (
        dict(cost_cap_usd=2.0, spent_cost_usd=1.0),
        [lambda l: l.check_can_afford(1.0), lambda l: l.check_can_afford(1.5), lambda l: l.check_can_afford(2),
         lambda l: l.check_can_afford(-10)]),
    "depth and fan-out": (
        dict(current_depth=3),
        [lambda l: l.check_depth(), lambda l: l.check_depth(0), lambda l: l.check_fanout(10),
         lambda l: l.check_fanout(11), lambda l: l.check_fanout(10.9)]),
    "concurrency and children": (
        dict(active_child_count=19),
        [lambda l: l.check_concurrent(1), lambda l: l.register_child_spawned(), lambda l: l.check_concurrent(1),
         lambda l: l.register_child_completed(), lambda l: l.register_child_completed(),
         lambda l: l.to_trace_data()]),
    "completions never go below zero": (
        dict(),
        [lambda l: l.register_child_spawned(), lambda l: l.register_child_completed(),
         lambda l: l.register_child_completed()]),
    "caps at 0 or below switch checks off": (
        dict(cost_cap_usd=0.0, token_cap=-1, max_spawn_depth=0, max_spawn_fanout=-2, max_concurrent_spawns=0,
             current_depth=50, active_child_count=99),
        [lambda l: l.debit(cost_usd=1e9, tokens=10 ** 9), lambda l: l.check_depth(5), lambda l: l.check_fanout(10 ** 6),
         lambda l: l.check_concurrent(10 ** 6), lambda l: l.check_can_afford(10.0), lambda l: l.remaining_usd()]),
    "int fields where floats are usual": (
        dict(cost_cap_usd=3, spent_cost_usd=1),
        [lambda l: l.remaining_usd(), lambda l: l.debit(cost_usd=2.5), lambda l: l.to_trace_data()]),
    "binding errors": (
        dict(),
        [lambda l: l.debit(1), lambda l: l.debit(tool_name=5), lambda l: l.debit(tokens="3"),
         lambda l: l.debit(cost_usd="x", tool_name=5), lambda l: l.debit(costs=1.0), lambda l: l.check_concurrent(),
         lambda l: l.check_can_afford(None), lambda l: l.check_depth(1, 2), lambda l: l.check_fanout(count="3"),
         lambda l: l.register_child_spawned(1)]),
}


@pytest.mark.parametrize("fields, calls", CASES.values(), ids=CASES.keys())
def test_same_results_breaches_and_state_as_the_in_process_ledger(shared, fields, calls):
    local = BudgetLedger(**fields)
    remote = shared(BudgetLedger(**fields))
    assert remote.current_depth == local.current_depth
    for index, call in enumerate(calls):
        assert outcome(lambda: call(remote)) == outcome(lambda: call(local)), f"call {index}"
        same(local, remote)


def test_many_random_debits_sum_bit_for_bit_as_in_process(shared):
    rng = random.Random(20261213)
    local = BudgetLedger(cost_cap_usd=1e6, token_cap=10 ** 12)
    remote = shared(BudgetLedger(cost_cap_usd=1e6, token_cap=10 ** 12))
    for i in range(3000):
        cost = rng.choice([rng.random() * 10.0 ** rng.randint(-12, 2), 0.1, 1 / 3, -1.0, 5e-324, 2.0 ** -30])
        tokens = rng.randint(-10, 5000)
        tool = rng.choice([None, "", "llm", "search"])
        assert outcome(lambda: remote.debit(cost_usd=cost, tokens=tokens, tool_name=tool)) == \
            outcome(lambda: local.debit(cost_usd=cost, tokens=tokens, tool_name=tool))
        if i % 500 == 0:
            same(local, remote)
    same(local, remote)
    assert remote.load().spent_cost_usd.hex() == local.spent_cost_usd.hex()


def test_save_and_load_keep_every_field_and_its_type(shared):
    ledger = BudgetLedger(cost_cap_usd=2, token_cap=500, wall_time_cap_seconds=90.5, max_spawn_depth=5,
                          max_spawn_fanout=0, max_concurrent_spawns=-1, spent_cost_usd=0.1 + 0.2,
                          spent_tokens=7, started_at_monotonic=12345.678, current_depth=2, active_child_count=1,
                          cumulative_child_count=4, tool_call_counts={"llm": 3, "ü": 1, "": 2})
    remote = shared(ledger)
    back = remote.load()
    assert back == ledger and type(back) is BudgetLedger
    assert [type(getattr(back, f)) for f in ("cost_cap_usd", "spent_cost_usd", "wall_time_cap_seconds")] == \
        [int, float, float]
    assert back.spent_cost_usd.hex() == (0.1 + 0.2).hex()
    assert (remote.current_depth, remote.started_at_monotonic) == (2, 12345.678)


@pytest.mark.parametrize("fields, message", [
    (dict(cost_cap_usd=math.nan), "cost_cap_usd must be a finite number: nan"),
    (dict(spent_cost_usd=math.inf), "spent_cost_usd must be a finite number: inf"),
    (dict(token_cap=True), "token_cap must be an int or a float to be stored, not bool"),
    (dict(token_cap=None), "token_cap must be an int or a float to be stored, not NoneType"),
    (dict(spent_tokens=2 ** 60), f"spent_tokens must be within 2**53 to stay exact in Redis: {2 ** 60}"),
    (dict(tool_call_counts={1: 1}), "tool_call_counts has a key that is not a str: 1"),
    (dict(tool_call_counts={"a": "1"}), "tool_call_counts['a'] must be an int or a float to be stored, not str"),
])
def test_save_refuses_what_would_not_come_back_and_keeps_the_old_ledger(shared, fields, message):
    remote = shared(BudgetLedger(cost_cap_usd=1.0))
    with pytest.raises(ValueError) as e:
        remote.save(BudgetLedger(**fields))
    assert str(e.value) == message
    assert remote.load() == BudgetLedger(cost_cap_usd=1.0)


def test_the_run_fields_belong_to_each_worker(shared, redis_client):
    first = shared(BudgetLedger(max_spawn_depth=3, current_depth=1, started_at_monotonic=5.0))
    second = RedisBudgetLedger(redis_client, first.tree_id, namespace=first.key.split(":")[0], current_depth=3)
    second.check_depth(0)
    with pytest.raises(BudgetExceeded, match=r"^max_spawn_depth breached: would reach depth 4 \(cap 3\)$"):
        second.check_depth()
    first.check_depth(2)
    assert (first.to_trace_data()["current_depth"], second.to_trace_data()["current_depth"]) == (1, 3)
    second.debit(cost_usd=0.25)
    assert first.to_trace_data()["spent_cost_usd"] == 0.25  # the spend is the tree's
    assert first.load().current_depth == 1  # as saved; a worker's own depth is not written


def test_admit_children_is_the_check_and_the_registration_in_one(shared):
    remote = shared(BudgetLedger(max_concurrent_spawns=3))
    remote.admit_children(2)
    with pytest.raises(BudgetExceeded) as e:
        remote.admit_children(2)
    assert (str(e.value), e.value.would_be) == ("max_concurrent_spawns breached: 2 in flight + 2 requested (cap 3)", 4.0)
    assert (remote.load().active_child_count, remote.load().cumulative_child_count) == (2, 2)
    remote.admit_children()
    remote.register_child_completed()
    assert (remote.load().active_child_count, remote.load().cumulative_child_count) == (2, 3)


def test_a_tree_never_saved_is_an_error(redis_client, namespace):
    remote = RedisBudgetLedger(redis_client, "nobody saved me", namespace=namespace)
    for call in (remote.load, remote.debit, remote.register_child_spawned, remote.remaining_usd):
        with pytest.raises(TreeNotFoundError, match="no ledger saved for spawn tree 'nobody saved me'"):
            call()
    assert list(redis_client.scan_iter(f"{namespace}:*")) == []


@pytest.mark.parametrize("field, stored, call", [
    ("spent_cost_usd", b"lots", lambda l: l.debit(cost_usd=1.0, tool_name="t")),
    ("spent_tokens", b"", lambda l: l.debit(tokens=1)),
    ("t:llm", b"x", lambda l: l.debit(cost_usd=1.0, tokens=1, tool_name="llm")),
    ("active_child_count", b"1.2.3", lambda l: l.register_child_spawned()),
    ("max_concurrent_spawns", b"none", lambda l: l.admit_children(1)),
    ("cost_cap_usd", b"0x10", lambda l: l.check_can_afford(1.0)),
])
def test_a_malformed_stored_value_names_key_and_field_and_changes_nothing(shared, redis_client, field, stored, call):
    remote = shared(BudgetLedger(tool_call_counts={"llm": 1}))
    redis_client.hset(remote.key, field, stored)
    before = redis_client.hgetall(remote.key)
    with pytest.raises(MalformedValueError) as e:
        call(remote)
    assert (e.value.key, e.value.field) == (remote.key, field)
    assert repr(remote.key) in str(e.value) and repr(field) in str(e.value)
    assert redis_client.hgetall(remote.key) == before


def test_counters_past_2_53_are_refused_with_nothing_changed(shared):
    remote = shared(BudgetLedger(spent_tokens=2 ** 53 - 1))
    with pytest.raises(ValueError, match="nothing was changed"):
        remote.debit(cost_usd=1.0, tokens=5)
    with pytest.raises(ValueError, match="tokens must not exceed 2"):
        remote.debit(tokens=2 ** 54)
    assert remote.load() == BudgetLedger(spent_tokens=2 ** 53 - 1)


def test_docstring_says_which_fields_are_the_trees_and_which_the_runs():
    doc = " ".join(RedisBudgetLedger.__doc__.split())
    for phrase in ["Whole tree (in Redis, one hash under one hash tag)",
                   "One run (attributes of this object, never shared): ``current_depth``",
                   "``started_at_monotonic``", "A worker on another host may rely on",
                   "Floats stay bit-exact"]:
        assert phrase in doc, phrase
