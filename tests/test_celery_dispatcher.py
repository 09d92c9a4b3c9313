"""CelerySpawnDispatcher against a real redis-server and real worker processes
(the session's two prefork workers, tests/celery_workers.py): the binding of
the contract beside the in-process dispatcher's, filing, each return_when,
the timeout, group_key across parents and processes, injected inputs, a
worker killed mid-child, and bad input that becomes error entries."""
import asyncio
import functools
import inspect
import json
import math
import os
import signal
import time
import uuid
import warnings

import pytest

from support import require_celery

require_celery()
import redis  # noqa: E402
from redis.asyncio import Redis  # noqa: E402

from conftest import BAD_RUNNER  # noqa: E402
from velmor_runtime.celery import (  # noqa: E402
    RESUME_SIGNAL, CelerySpawnDispatcher, create_app, resume_signal, resume_waiter)
from velmor_runtime.celery import worker  # noqa: E402
from velmor_runtime.celery.app import RESUME, RUN_CHILD, TIME_OUT  # noqa: E402
from velmor_runtime.celery.store import BatchStore, batch_tag  # noqa: E402
from velmor_runtime.celery.worker import WorkerSettings  # noqa: E402
from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen  # noqa: E402
from velmor_runtime.core.runtime.spawn import ChildResult, InMemorySpawnDispatcher, SpawnDispatcher  # noqa: E402
from velmor_runtime.redis import RedisWaiterRegistry  # noqa: E402

SEVEN = ["child_run_id", "spec", "output", "error", "cost_usd", "tokens", "duration_ms"]


@functools.lru_cache(maxsize=None)
def app_for(url):
    """One app per server, as a process makes one: each app that has sent a
    message leaves state behind in Celery and kombu after it is gone (about a
    hundred references and fifty blocks on the debug interpreter)."""
    return create_app(url)


class Harness:
    """One test's view: a dispatcher factory on the test's namespace, the
    resume hook's records, waiting for a resume."""

    def __init__(self, url, namespace, client):
        self.url, self.namespace, self.client = url, namespace, client
        self.app = app_for(url)
        self.sync = redis.Redis.from_url(url)

    def dispatcher(self, **options):
        options.setdefault("namespace", self.namespace)
        return CelerySpawnDispatcher(app=self.app, client=self.client, **options)

    def resumes(self, parent_run_id, resume_key):
        raw = self.sync.lrange(f"test-resumed:{json.dumps([parent_run_id, resume_key])}", 0, -1)
        return [json.loads(r)["payload"] for r in raw]

    async def resumed(self, parent_run_id, resume_key, timeout=20.0):
        """The hook's records for the pair, once there is one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.resumes(parent_run_id, resume_key)
            if found:
                return found
            await asyncio.sleep(0.02)
        raise AssertionError(f"no resume for {parent_run_id!r}, {resume_key!r} within {timeout}s")


@pytest.fixture
def drive(redis_server, celery_workers, namespace):
    """drive(scenario): `await scenario(harness)` on a fresh loop."""
    def run(scenario):
        async def main():
            client = Redis.from_url(redis_server.url)
            try:
                return await scenario(Harness(redis_server.url, namespace, client))
            finally:
                await client.aclose()
        return asyncio.run(main())
    return run


def pair():
    return f"run-{uuid.uuid4().hex[:8]}", "k"


def ok(**inputs):
    return ChildSpec("ok", inputs)


def sleeper(seconds):
    return ChildSpec("sleep", {"seconds": seconds})


# -- the binding --------------------------------------------------------------

class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


GOOD = {"parent_run_id": "r", "parent_resume_key": "k", "specs": (), "return_when": "all", "timeout_seconds": 1.0}

BAD_CALLS = [
    ("enqueue_children", (1,), {}),
    ("enqueue_children", (), {"foo": 1}),
    ("enqueue_children", (), {"parent_run_id": ..., "timeout_seconds": ...}),
    ("enqueue_children", (), {"return_when": ...}),
    ("enqueue_children", (), {"timeout_seconds": "30", "parent_run_id": 1}),
    ("enqueue_children", (), {"timeout_seconds": None}),
    ("enqueue_children", (), {"parent_run_id": 1, "specs": []}),
    ("enqueue_children", (), {"parent_resume_key": None}),
    ("enqueue_children", (), {"specs": []}),
    ("enqueue_children", (), {"specs": TupleSub()}),
    ("enqueue_children", (), {"group_key": 1, "tenant_id": 2}),
    ("enqueue_children", (), {"tenant_id": StrSub("t")}),
    ("enqueue_children", (), {"parent_trace_id": b"t"}),
    ("enqueue_children", (), {"parent_span_id": 1.5}),
    ("enqueue_children", (), {"parent_sub_user_identity": DictSub()}),
    ("enqueue_children", (), {"parent_sub_user_identity": []}),
    ("collect_results", ("r",), {"resume_key": "k"}),
    ("collect_results", (), {"parent_run_id": "r"}),
    ("collect_results", (), {"parent_run_id": "r", "resume_key": b"k"}),
    ("collect_results", (), {"parent_run_id": StrSub("r"), "resume_key": "k"}),
    ("collect_results", (), {"parent_run_id": "r", "resume_key": "k", "spam": 1}),
]


def bad_call(dispatcher, method, args, changes):
    base = GOOD if method == "enqueue_children" else {}
    kwargs = {k: v for k, v in {**base, **changes}.items() if v is not ...}
    with pytest.raises(TypeError) as info:
        getattr(dispatcher, method)(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("method, args, changes", BAD_CALLS)
def test_bad_calls_fail_at_the_call_as_the_in_process_dispatcher_fails(redis_server, celery_package, method,
                                                                        args, changes, recwarn):
    celery = CelerySpawnDispatcher(app=create_app(redis_server.url), client=Redis.from_url(redis_server.url))
    assert bad_call(celery, method, args, changes) == bad_call(InMemorySpawnDispatcher(), method, args, changes)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]  # no coroutine was made


def test_each_app_runs_its_own_tasks_with_its_own_settings(celery_package):
    # Apps for two stores in one process: neither takes the other's tasks.
    apps = [create_app(f"redis://127.0.0.1:1/{db}", runners=(f"runners{db}:run",)) for db in (1, 2)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # Celery warns when a name is taken by another app's task
        for app in apps:
            app.finalize()
    for app in apps:
        for name in (RUN_CHILD, TIME_OUT, RESUME):
            run = type(app.tasks[name]).__dict__["run"]
            assert [cell.cell_contents for cell in run.__closure__
                    if isinstance(cell.cell_contents, WorkerSettings)] == [app.velmor_settings]


def test_methods_have_the_contracts_signatures(redis_server, celery_package):
    dispatcher = CelerySpawnDispatcher(app=create_app(redis_server.url), client=Redis.from_url(redis_server.url))
    assert isinstance(dispatcher, SpawnDispatcher)
    for name in ("enqueue_children", "collect_results"):
        ours, theirs = getattr(CelerySpawnDispatcher, name), getattr(InMemorySpawnDispatcher, name)
        assert inspect.signature(ours) == inspect.signature(theirs)
        assert ours.__kwdefaults__ == theirs.__kwdefaults__
        assert inspect.iscoroutinefunction(ours)


# -- filing and the resume ----------------------------------------------------

class RaisingSpec:
    agent = "ok"

    def to_dict(self):
        raise ValueError("nope")


class TupleSpec:
    agent = "ok"

    def to_dict(self):
        return {"agent": "ok", "inputs": {"pair": (1, 2)}}


def test_a_batch_files_every_child_once_and_resumes_once_through_the_signal(drive):
    specs = (ok(n=1), ChildSpec("fail"), ChildSpec("list"), ChildSpec("nan"), RaisingSpec(), TupleSpec())

    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=specs,
                                                return_when="all", timeout_seconds=30)
        registry = RedisWaiterRegistry(h.client, namespace=h.namespace)
        await h.resumed(p, k)
        await asyncio.sleep(0.2)  # room for a second resume, were there one
        results = await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        again = await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        return ids, h.resumes(p, k), results, again, await registry.signal_waiter_count(), (p, k)

    ids, resumes, results, again, waiting, (p, k) = drive(scenario)
    batch = ids[0].rsplit("-", 1)[0]
    assert ids == [f"{batch}-{n}" for n in range(6)] and batch.startswith("celery-")
    assert resumes == [{"parent_run_id": p, "resume_key": k, "reason": "return_when"}]
    assert (again, waiting) == ({}, 0)
    assert list(results) == ids and all(type(r) is ChildResult for r in results.values())
    assert [list(r)[:7] for r in results.values()] == [SEVEN] * 6
    first = results[ids[0]]
    assert first == {"child_run_id": ids[0], "spec": {"agent": "ok", "inputs": {"n": 1}, "budget_usd": 0.0},
                     "output": {"agent": "ok", "inputs": {"n": 1}}, "error": None, "cost_usd": 0.25,
                     "tokens": 7, "duration_ms": 1.5, "extra": "kept"}
    errors = [(r["output"], r["error"], r["cost_usd"], r["tokens"], r["duration_ms"]) for r in results.values()]
    assert [e[0] for e in errors[1:]] == [None] * 5 and all(e[2:] == (0.0, 0, 0.0) for e in errors[1:])
    assert [e[1] for e in errors[1:]] == [
        "boom",
        "the child runner returned list, not a mapping",
        "the child's result cannot be stored: result['output']['x'] is NaN",
        "spec.to_dict() raised ValueError: nope",
        "spec.to_dict() cannot be sent as it is: spec['inputs']['pair'] is a tuple, which JSON does not keep",
    ]
    assert [results[i]["spec"] for i in ids[4:]] == [None, None]


@pytest.mark.parametrize("return_when, agents, resumed_with", [
    # The resume comes as soon as the clause holds: the sleeper is not waited for.
    ("any", ["sleep", "ok"], ["ok"]),
    (ReturnWhen.ANY, ["sleep", "fail"], ["fail"]),
    ("first_success", ["fail", "sleep", "ok"], ["fail", "ok"]),
    # No success: every child filed.
    ("first_success", ["fail", "none", "list"], ["fail", "none", "list"]),
    ("all", ["ok", "fail", "ok"], ["ok", "fail", "ok"]),
    ("anything else", ["ok", "none"], ["ok", "none"]),
])
def test_each_return_when_resumes_when_it_first_holds(drive, return_when, agents, resumed_with):
    specs = tuple(sleeper(2) if a == "sleep" else ChildSpec(a) for a in agents)

    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        started = time.monotonic()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=specs,
                                                return_when=return_when, timeout_seconds=30.0)
        resumes = await h.resumed(p, k)
        elapsed = time.monotonic() - started
        results = await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        return ids, resumes, elapsed, results

    ids, resumes, elapsed, results = drive(scenario)
    assert len(ids) == len(specs) and [r["reason"] for r in resumes] == ["return_when"]
    assert [r["spec"]["agent"] for r in results.values()] == resumed_with
    if "sleep" in agents:
        assert elapsed < 2


def test_the_timeout_resumes_with_what_was_filed_and_a_late_child_changes_nothing(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k,
                                                specs=(ok(), sleeper(2.5), ChildSpec("fail")),
                                                return_when="all", timeout_seconds=1.0)
        resumes = await h.resumed(p, k)
        results = await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        await asyncio.sleep(2.0)  # the sleeper is filed meanwhile, after the resume
        store = BatchStore(h.client, h.namespace)
        filed = await h.client.hget(store.batch_keys(batch_tag(None, p, k))[0], "filed")
        return ids, resumes, h.resumes(p, k), results, filed

    ids, first, later, results, filed = drive(scenario)
    assert [r["reason"] for r in first] == ["timeout"] and later == first
    assert list(results) == [ids[0], ids[2]]
    assert filed == b"3"


def test_timeouts_on_a_queue_of_their_own_fire_while_every_child_process_is_busy(drive, redis_server,
                                                                                 tmp_path):
    from celery_workers import start_worker
    timers = f"timers-{uuid.uuid4().hex[:8]}"
    worker = start_worker(tmp_path, redis_server.url, "timers", pool="solo", concurrency=1, queues=(timers,))
    try:
        async def scenario(h):
            busy = pair()
            await h.dispatcher().enqueue_children(parent_run_id=busy[0], parent_resume_key=busy[1],
                                                  specs=(sleeper(2.5),) * 6, return_when="all", timeout_seconds=30)
            await asyncio.sleep(0.3)  # all six processes of the two pools sleep now
            p, k = pair()
            started = time.monotonic()
            await h.dispatcher(timer_queue=timers).enqueue_children(
                parent_run_id=p, parent_resume_key=k, specs=(ok(),), return_when="all", timeout_seconds=0.3)
            resumes = await h.resumed(p, k)
            return resumes, time.monotonic() - started
        resumes, elapsed = drive(scenario)
    finally:
        worker.stop()
    assert [r["reason"] for r in resumes] == ["timeout"] and elapsed < 2


class Seconds:
    def __float__(self):
        return 0.2


@pytest.mark.parametrize("timeout, options", [
    (Seconds(), {}), (0, {}), (-5, {}), (-math.inf, {}),
    # Never later than the batch's retention, so no parent waits on keys that expired.
    (math.inf, {"retention_seconds": 1}), (math.nan, {"retention_seconds": 1}), (5.0, {"retention_seconds": 1}),
])
def test_timeout_seconds_is_converted_to_float_and_bounded_by_the_retention(drive, timeout, options):
    async def scenario(h):
        p, k = pair()
        await h.dispatcher(**options).enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(sleeper(2.0),),
                                              return_when="all", timeout_seconds=timeout)
        return await h.resumed(p, k, timeout=4)
    assert [r["reason"] for r in drive(scenario)] == ["timeout"]


def test_an_empty_batch_resumes_at_once(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(),
                                                return_when="any", timeout_seconds=30)
        resumes = await h.resumed(p, k)
        return ids, resumes, await dispatcher.collect_results(parent_run_id=p, resume_key=k)
    ids, resumes, results = drive(scenario)
    assert (ids, [r["reason"] for r in resumes], results) == ([], ["return_when"], {})


def test_resume_by_hook_alone_registers_no_waiter(drive):
    async def scenario(h):
        dispatcher = h.dispatcher(resume="hook")
        registry = RedisWaiterRegistry(h.client, namespace=h.namespace)
        p, k = pair()
        await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(sleeper(0.3),),
                                          return_when="all", timeout_seconds=30)
        waiting = await registry.signal_waiter_count()
        resumes = await h.resumed(p, k)
        return waiting, resumes, await dispatcher.collect_results(parent_run_id=p, resume_key=k)
    waiting, resumes, results = drive(scenario)
    assert waiting == 0 and len(resumes) == 1 and len(results) == 1


def test_the_parent_waits_on_the_resume_signal_until_the_batch_resumes(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        registry = RedisWaiterRegistry(h.client, namespace=h.namespace)
        p, k = pair()
        await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(sleeper(0.5),),
                                          return_when="all", timeout_seconds=30)
        before = (await registry.signal_waiter_count(), await dispatcher.resume_state(parent_run_id=p, resume_key=k),
                  await dispatcher.collect_results(parent_run_id=p, resume_key=k))
        await h.resumed(p, k)
        await asyncio.sleep(0.2)
        after = (await registry.signal_waiter_count(), await dispatcher.resume_state(parent_run_id=p, resume_key=k))
        # The waiter was the parent's, matched by its run and resume key.
        stale = await registry.resolve_signal(signal_name=resume_signal(p, k),
                                              payload={"parent_run_id": p, "resume_key": k})
        return before, after, stale
    before, after, stale = drive(scenario)
    assert before == (1, "waiting", {}) and after == (0, "delivered") and stale == []


def test_resume_waiter_names_the_run_and_resume_key():
    waiter = resume_waiter("r1", "k1")
    name = resume_signal("r1", "k1")
    assert (waiter.parent_run_id, waiter.resume_key, waiter.signal_name) == ("r1", "k1", name)
    assert waiter.matches(name, {"parent_run_id": "r1", "resume_key": "k1", "reason": "timeout"})
    assert not waiter.matches(name, {"parent_run_id": "r1", "resume_key": "k2"})
    # Pairs spread over 64 names, each a bucket of RESUME_SIGNAL.
    names = {resume_signal(f"run-{n}", "k") for n in range(2000)}
    assert names == {f"{RESUME_SIGNAL}.{b:02d}" for b in range(64)}


# -- ids, deduplication, injected inputs ------------------------------------------

def test_ids_are_unique_across_pairs_that_the_in_process_ids_confuse(drive):
    async def scenario(h):
        first, second = h.dispatcher(), h.dispatcher()
        a = await first.enqueue_children(parent_run_id="a-b", parent_resume_key="c", specs=(ok(),),
                                         return_when="all", timeout_seconds=30)
        b = await second.enqueue_children(parent_run_id="a", parent_resume_key="b-c", specs=(ok(),),
                                          return_when="all", timeout_seconds=30)
        await h.resumed("a-b", "c")
        await h.resumed("a", "b-c")
        return a, b, await first.collect_results(parent_run_id="a", resume_key="b-c")
    a, b, results = drive(scenario)
    assert a != b and list(results) == b


def test_group_key_collapses_calls_of_two_parents_into_one_batch(drive):
    async def scenario(h):
        key = f"count-{uuid.uuid4().hex}"
        first, second = pair(), pair()
        group = f"g-{uuid.uuid4().hex}"
        a = await h.dispatcher().enqueue_children(parent_run_id=first[0], parent_resume_key=first[1],
                                                  specs=(ChildSpec("count", {"key": key}), sleeper(0.5)),
                                                  return_when="all", timeout_seconds=30, group_key=group)
        b = await h.dispatcher().enqueue_children(parent_run_id=second[0], parent_resume_key=second[1],
                                                  specs=(ChildSpec("count", {"key": key}),) * 3,
                                                  return_when="any", timeout_seconds=0, group_key=group)
        resumes = [await h.resumed(*first), await h.resumed(*second)]
        # A third parent joins after the batch has resumed: it resumes at once.
        third = pair()
        c = await h.dispatcher().enqueue_children(parent_run_id=third[0], parent_resume_key=third[1],
                                                  specs=(), return_when="all", timeout_seconds=30, group_key=group)
        resumes.append(await h.resumed(*third))
        await asyncio.sleep(0.3)
        collected = [await h.dispatcher().collect_results(parent_run_id=p, resume_key=k)
                     for p, k in (first, second, third)]
        return a, b, c, resumes, [h.resumes(*x) for x in (first, second, third)], collected, h.sync.get(key)
    a, b, c, resumes, later, collected, runs = drive(scenario)
    assert a == b == c and len(a) == 2
    assert [[r["reason"] for r in x] for x in resumes] == [["return_when"]] * 3 and later == resumes
    assert [list(x) for x in collected] == [a] * 3 and collected[0] == collected[1] == collected[2]
    assert runs == b"1"  # only the first call dispatched


def test_concurrent_calls_with_one_group_key_open_one_batch(drive, redis_server):
    import subprocess
    import sys

    async def scenario(h):
        key, group = f"count-{uuid.uuid4().hex}", f"g-{uuid.uuid4().hex}"
        specs = (ChildSpec("count", {"key": key}),)
        pairs = [pair() for _ in range(4)]
        # Two other processes race the four calls of this one.
        code = f"""
import asyncio
from redis.asyncio import Redis
from velmor_runtime.celery import CelerySpawnDispatcher, create_app
from velmor_runtime.core.runtime.exceptions import ChildSpec
async def main():
    client = Redis.from_url({redis_server.url!r})
    dispatcher = CelerySpawnDispatcher(app=create_app({redis_server.url!r}), client=client, namespace={h.namespace!r})
    print(" ".join(await dispatcher.enqueue_children(parent_run_id="other", parent_resume_key=__import__("sys").argv[1],
        specs=(ChildSpec("count", {{"key": {key!r}}}),), return_when="all", timeout_seconds=30, group_key={group!r})))
    await client.aclose()
asyncio.run(main())
"""
        others = [subprocess.Popen([sys.executable, "-c", code, f"k{n}"], stdout=subprocess.PIPE, text=True)
                  for n in range(2)]
        calls = await asyncio.gather(*(h.dispatcher().enqueue_children(
            parent_run_id=p, parent_resume_key=k, specs=specs, return_when="all", timeout_seconds=30,
            group_key=group) for p, k in pairs))
        theirs = [o.communicate(timeout=60)[0].split() for o in others]
        resumes = [await h.resumed(p, k) for p, k in [*pairs, ("other", "k0"), ("other", "k1")]]
        await asyncio.sleep(0.3)
        return calls + theirs, resumes, [h.resumes(p, k) for p, k in pairs], h.sync.get(key)
    calls, resumes, later, runs = drive(scenario)
    assert len({tuple(c) for c in calls}) == 1 and len(calls[0]) == 1
    assert [len(r) for r in resumes] == [1] * 6 and later == resumes[:4] and runs == b"1"


def test_every_key_is_in_the_namespace_under_one_hash_tag_without_user_text(drive):
    import re

    async def scenario(h):
        p, k, group = "run:{evil}", "key}{x", "group:{g}"
        dispatcher = h.dispatcher()
        await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(ok(),), return_when="all",
                                          timeout_seconds=30, group_key=group)
        await h.resumed(p, k)
        await asyncio.sleep(0.3)
        await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        return sorted([key.decode() async for key in h.client.scan_iter(f"{h.namespace}:*")])
    stored = drive(scenario)
    tagged = re.compile(r"[^{}]*\{[0-9a-f]{24}\}[^{}]*")
    assert stored and all(tagged.fullmatch(key) for key in stored)
    assert not any(text in key for key in stored for text in ("evil", "key}", "group:"))
    kinds = {key.split(":")[1] for key in stored}
    assert {"spawn", "spawn-pair", "signal"} <= kinds


def test_the_same_pair_twice_dispatches_once(drive):
    async def scenario(h):
        p, k = pair()
        key = f"count-{uuid.uuid4().hex}"
        calls = [await h.dispatcher().enqueue_children(parent_run_id=p, parent_resume_key=k,
                                                       specs=(ChildSpec("count", {"key": key}),),
                                                       return_when="all", timeout_seconds=30) for _ in range(2)]
        await h.resumed(p, k)
        await asyncio.sleep(0.3)
        registry = RedisWaiterRegistry(h.client, namespace=h.namespace)
        return calls, h.resumes(p, k), h.sync.get(key), await registry.signal_waiter_count()
    calls, resumes, runs, waiting = drive(scenario)
    assert calls[0] == calls[1] and len(resumes) == 1 and runs == b"1" and waiting == 0


def test_a_batch_whose_opener_died_before_sending_is_sent_by_a_later_call(drive):
    class Died(BaseException):
        pass

    async def scenario(h):
        p, k = pair()
        key = f"count-{uuid.uuid4().hex}"
        specs = (ChildSpec("count", {"key": key}), RaisingSpec())
        opener = h.dispatcher(send_seconds=0.5)

        async def die(messages):
            raise Died()
        opener._send = die
        with pytest.raises(Died):
            await opener.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=specs,
                                          return_when="all", timeout_seconds=30)
        call = dict(parent_run_id=p, parent_resume_key=k, specs=(), return_when="any", timeout_seconds=0)
        early = await h.dispatcher().enqueue_children(**call)  # the opener may still be sending
        await asyncio.sleep(0.4)
        runs_early = h.sync.get(key)
        await asyncio.sleep(0.3)
        late = await h.dispatcher().enqueue_children(**call)
        resumes = await h.resumed(p, k)
        again = await h.dispatcher().enqueue_children(**call)  # sent: never again
        await asyncio.sleep(0.3)
        results = await h.dispatcher().collect_results(parent_run_id=p, resume_key=k)
        return early, runs_early, late, again, resumes, h.resumes(p, k), results, h.sync.get(key)
    early, runs_early, late, again, resumes, later, results, runs = drive(scenario)
    assert early == late == again == list(results) and len(early) == 2 and runs_early is None
    assert [r["reason"] for r in resumes] == ["return_when"] and later == resumes and runs == b"1"
    assert [r["error"] for r in results.values()] == [None, "spec.to_dict() raised ValueError: nope"]


@pytest.mark.parametrize("options, injected", [
    ({}, {}),
    ({"tenant_id": "t-1", "parent_trace_id": "0af7651916cd43dd8448eb211c80319c",
      "parent_span_id": "b7ad6b7169203331", "parent_sub_user_identity": {"sub": "u-9", "roles": ["a"]}},
     {"_tenant_id": "t-1", "agent_id": "ok", "_trace_id": "0af7651916cd43dd8448eb211c80319c",
      "_signal_span_id": "b7ad6b7169203331", "_sub_user_identity": {"sub": "u-9", "roles": ["a"]}}),
    ({"parent_sub_user_identity": {}}, {"_sub_user_identity": {}}),
])
def test_the_runner_sees_the_injected_inputs(drive, options, injected):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(ok(own="x"),),
                                          return_when="all", timeout_seconds=30, **options)
        await h.resumed(p, k)
        return await dispatcher.collect_results(parent_run_id=p, resume_key=k)
    (result,) = drive(scenario).values()
    assert result["output"]["inputs"] == {"own": "x", **injected}
    assert result["spec"]["inputs"] == {"own": "x"}  # the child spec as the parent gave it


def test_an_identity_that_cannot_be_sent_is_refused_before_anything_is_stored(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        call = dict(parent_run_id=p, parent_resume_key=k, specs=(ok(),), return_when="all", timeout_seconds=30)
        with pytest.raises(ValueError) as info:
            await dispatcher.enqueue_children(**call, parent_sub_user_identity={"roles": ("a",)})
        stored = sorted([key.decode() async for key in h.client.scan_iter(f"{h.namespace}:*")])
        await dispatcher.enqueue_children(**call, parent_sub_user_identity={"roles": ["a"]})
        resumes = await h.resumed(p, k)
        return str(info.value), stored, resumes
    message, stored, resumes = drive(scenario)
    assert message == ("parent_sub_user_identity cannot be sent as it is: "
                       "parent_sub_user_identity['roles'] is a tuple, which JSON does not keep")
    assert stored == [] and len(resumes) == 1


# -- bad input and runners ----------------------------------------------------

@pytest.mark.parametrize("runner, error", [
    (BAD_RUNNER, "cannot import the child runner 'no_such_module_for_velmor_tests:run': "
                 "ModuleNotFoundError: No module named 'no_such_module_for_velmor_tests'"),
    ("celery_children:record_resume", "the child runner 'celery_children:record_resume' "
                                      "is not configured on this worker"),
])
def test_a_runner_that_cannot_run_files_an_error_for_each_child(drive, runner, error):
    async def scenario(h):
        dispatcher = h.dispatcher(child_runner=runner)
        p, k = pair()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(ok(), ok()),
                                                return_when="first_success", timeout_seconds=30)
        resumes = await h.resumed(p, k)
        return ids, resumes, await dispatcher.collect_results(parent_run_id=p, resume_key=k)
    ids, resumes, results = drive(scenario)
    assert [r["reason"] for r in resumes] == ["return_when"] and list(results) == ids
    assert [(r["output"], r["error"]) for r in results.values()] == [(None, error)] * 2


def test_a_task_delivered_twice_files_and_counts_once(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        key = f"count-{uuid.uuid4().hex}"
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k,
                                                specs=(ChildSpec("count", {"key": key}), sleeper(0.6)),
                                                return_when="all", timeout_seconds=30)
        store = BatchStore(h.client, h.namespace)
        tag = batch_tag(None, p, k)
        payload = {"namespace": h.namespace, "batch": tag, "child_run_id": ids[0],
                   "spec": {"agent": "count", "inputs": {"key": key}, "budget_usd": 0.0},
                   "inputs": {}, "runner": None, "signal": True}
        await asyncio.sleep(0.3)
        for _ in range(2):  # the child's message once more, twice
            h.app.send_task("velmor_runtime.spawn.run_child", args=(payload,))
        # The script itself refuses a second filing, whoever files.
        claim = ("test", 1000, "handed")
        again = await store.file(tag, ids[0], '{"child_run_id": "x"}', True, claim)
        stray = await store.file(tag, "celery-not-a-child", "{}", True, claim)
        await h.resumed(p, k)
        await asyncio.sleep(0.5)
        meta = await h.client.hgetall(store.batch_keys(tag)[0])
        results = await dispatcher.collect_results(parent_run_id=p, resume_key=k)
        # A message that the broker flags as delivered again does not run a filed child.
        settings = WorkerSettings(h.url, ("celery_children:run",))
        runs = h.sync.get(key)
        outcome = await worker.run_child(settings, payload, delivered_before=True)
        await settings.process().client.aclose()
        return ids, again, stray, meta, h.resumes(p, k), results, outcome, (runs, h.sync.get(key))
    ids, again, stray, meta, resumes, results, outcome, runs = drive(scenario)
    assert again == (0, []) and stray == (-2, [])
    assert (meta[b"filed"], meta[b"succeeded"]) == (b"2", b"2")
    assert len(resumes) == 1 and list(results) == ids
    assert results[ids[0]]["output"]["agent"] == "count"
    assert outcome == "filed before" and runs[0] == runs[1]


@pytest.mark.parametrize("resume", ["signal", "hook"])
def test_a_resume_whose_deliverer_died_is_taken_over_when_its_claim_runs_out(drive, resume):
    async def scenario(h):
        dispatcher = h.dispatcher(resume=resume)
        p, k = pair()
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(sleeper(0.3),),
                                                return_when="all", timeout_seconds=30)
        store = BatchStore(h.client, h.namespace)
        tag = batch_tag(None, p, k)
        # As a worker that files first and dies while it delivers, its claim held for 1.5 s.
        record = '{"child_run_id": "%s", "spec": null, "output": {}, "error": null}' % ids[0]
        claimed = await store.file(tag, ids[0], record, True,
                                   ("dead", 1500, "handed" if resume == "signal" else "fired"))
        died = time.time()
        state = await dispatcher.resume_state(parent_run_id=p, resume_key=k)
        # The child's own task finds it filed and the claim live, and looks
        # again when the claim has run out.
        resumes = await h.resumed(p, k)
        await asyncio.sleep(0.3)
        at = [json.loads(r)["at"] for r in h.sync.lrange(f"test-resumed:{json.dumps([p, k])}", 0, -1)]
        return ids, claimed, state, resumes, h.resumes(p, k), at, died, await dispatcher.resume_state(
            parent_run_id=p, resume_key=k), await dispatcher.collect_results(parent_run_id=p, resume_key=k)
    ids, claimed, state, resumes, later, at, died, after, results = drive(scenario)
    assert claimed[0] == 2 and state == "delivering"
    assert [r["reason"] for r in resumes] == ["return_when"] and later == resumes and after == "delivered"
    assert at[0] >= died + 1.4
    assert list(results) == ids and results[ids[0]]["output"] == {}


def test_a_hook_that_fails_is_retried_and_the_resume_delivered_once(drive):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = f"hook-fails-once-{uuid.uuid4().hex}", "k"
        await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k, specs=(ok(),),
                                          return_when="all", timeout_seconds=30)
        resumes = await h.resumed(p, k)
        await asyncio.sleep(0.3)
        return (resumes, h.resumes(p, k), h.sync.get(f"hook-failed:{p}"),
                await dispatcher.resume_state(parent_run_id=p, resume_key=k))
    resumes, later, failed, state = drive(scenario)
    assert len(resumes) == 1 and later == resumes and failed == b"1" and state == "delivered"


def test_a_child_whose_worker_process_is_killed_runs_again_and_is_filed_once(drive, celery_workers):
    async def scenario(h):
        dispatcher = h.dispatcher()
        p, k = pair()
        key = f"pid-{uuid.uuid4().hex}"
        ids = await dispatcher.enqueue_children(parent_run_id=p, parent_resume_key=k,
                                                specs=(ChildSpec("die-once", {"key": key}), ok()),
                                                return_when="all", timeout_seconds=60)
        deadline = time.monotonic() + 20
        while h.sync.get(key) is None and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        pid = int(h.sync.get(key))
        # Only a process of our own workers' pools is killed.
        assert any(pid in w.pool_pids() for w in celery_workers)
        os.kill(pid, signal.SIGKILL)
        await h.resumed(p, k, timeout=30)
        await asyncio.sleep(0.3)
        store = BatchStore(h.client, h.namespace)
        meta = await h.client.hgetall(store.batch_keys(batch_tag(None, p, k))[0])
        return ids, h.resumes(p, k), await dispatcher.collect_results(parent_run_id=p, resume_key=k), meta
    ids, resumes, results, meta = drive(scenario)
    assert [r["reason"] for r in resumes] == ["return_when"]
    assert list(results) == ids and [r["error"] for r in results.values()] == [None, None]
    assert results[ids[0]]["output"]["agent"] == "die-once" and meta[b"filed"] == b"2"
    assert all(w.alive() and len(w.pool_pids()) == 3 for w in celery_workers)


def test_two_dispatchers_in_two_processes_share_one_batch_store(drive, python, redis_server):
    async def scenario(h):
        p, k = pair()
        q, j = pair()
        group = f"g-{uuid.uuid4().hex}"
        # Another process opens the batch and goes away; this one joins it and collects.
        result = python(f"""
            import asyncio
            from redis.asyncio import Redis
            from velmor_runtime.celery import CelerySpawnDispatcher, create_app
            from velmor_runtime.core.runtime.exceptions import ChildSpec
            async def main():
                client = Redis.from_url({redis_server.url!r})
                dispatcher = CelerySpawnDispatcher(app=create_app({redis_server.url!r}), client=client,
                                                   namespace={h.namespace!r})
                ids = await dispatcher.enqueue_children(
                    parent_run_id={p!r}, parent_resume_key={k!r}, specs=(ChildSpec("ok"), ChildSpec("fail")),
                    return_when="all", timeout_seconds=30, group_key={group!r})
                print(" ".join(ids))
                await client.aclose()
            asyncio.run(main())
        """)
        theirs = result.stdout.split()
        ours = await h.dispatcher().enqueue_children(parent_run_id=q, parent_resume_key=j, specs=(ok(),),
                                                     return_when="all", timeout_seconds=30, group_key=group)
        await h.resumed(p, k)
        await h.resumed(q, j)
        # Any dispatcher collects for any pair: the state is all in Redis.
        return (theirs, ours, await h.dispatcher().collect_results(parent_run_id=p, resume_key=k),
                await h.dispatcher().collect_results(parent_run_id=q, resume_key=j))
    theirs, ours, first, second = drive(scenario)
    assert theirs == ours and len(ours) == 2
    assert list(first) == ours and first == second
    assert [r["error"] for r in first.values()] == [None, "boom"]


def test_the_example_parent_spawns_children_across_both_workers(celery_workers, redis_server):
    import subprocess
    import sys
    from support import REPO
    result = subprocess.run([sys.executable, str(REPO / "examples" / "celery_spawn.py"), "--redis-url",
                             redis_server.url, "--children", "8"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].endswith("spawned 8 children") and len(lines) == 10
    assert all(" error=None" in line for line in lines[1:9])
    # Eight children of 0.1 s on two pools of three: more than one process ran them.
    assert lines[-1].startswith("resumed with 8 of 8 results from ") and not lines[-1].endswith(" 1 worker process(es)")
