"""CelerySpawnDispatcher: children run as Celery tasks on any number of
worker processes; their results and the parent's resume live in Redis."""
from __future__ import annotations

import asyncio
import json
import math
import time
import uuid
from typing import Optional

from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from velmor_runtime.core.runtime.spawn import ChildResult
from velmor_runtime.core.runtime.waiters import SignalWaiter
from velmor_runtime.redis import RedisWaiterRegistry
from velmor_runtime.redis.arguments import as_float, checked, exact, optional_str
from velmor_runtime.redis.records import _first_difference

from . import results
from .app import DEFAULT_QUEUE, RESUME, RUN_CHILD, TIME_OUT
from .store import BatchStore, batch_tag, pair_field
from .worker import resume_signal


def _optional_dict(name, value):
    return value if value is None else exact(name, dict, value)


def resume_waiter(parent_run_id: str, resume_key: str) -> SignalWaiter:
    """The signal waiter that a parent's resume resolves."""
    return SignalWaiter(parent_run_id, resume_key, resume_signal(parent_run_id, resume_key),
                        {"parent_run_id": parent_run_id, "resume_key": resume_key})


_GRACE_MS = 60_000


def _rule(return_when) -> str:
    # The in-process dispatcher's comparisons, in its order; anything else waits for all.
    if return_when == "first_success":
        return "first_success"
    if return_when == "any":
        return "any"
    return "all"


class CelerySpawnDispatcher:
    """Distributed ``SpawnDispatcher``: each child is one Celery task, its
    result is filed in the batch's Redis store, and the parent's resume is
    fired exactly once, by resolving a signal through RedisWaiterRegistry.

    ``enqueue_children`` returns at once with the minted ids: "celery-", a
    random 128-bit batch id in hex, "-" and the child's position, unique
    across parents, dispatchers and processes. It registers the parent's
    waiter, ``SignalWaiter(parent_run_id, resume_key, "velmor.spawn.resume.NN",
    match={"parent_run_id": ..., "resume_key": ...})`` (``resume_waiter``
    builds it; NN is one of 64 buckets of pairs, ``resume_signal``), in the
    dispatcher's namespace, then sends one task per child
    carrying the child's ``to_dict()`` and the injected inputs: ``_tenant_id``
    and ``agent_id`` (the child spec's "agent") when ``tenant_id`` is given,
    ``_trace_id`` and ``_signal_span_id`` from ``parent_trace_id`` and
    ``parent_span_id``, ``_sub_user_identity`` from
    ``parent_sub_user_identity``, each only when given. The worker merges
    them into the child spec's "inputs".

    The batch is stored under its deduplication key: ``group_key``, or else
    the pair (``parent_run_id``, ``parent_resume_key``). A later call with the
    same key, from any parent and any process, returns the first call's ids
    and dispatches nothing; its pair subscribes to the batch and is resumed
    with the first (at once when the batch has resumed already), and its
    ``collect_results`` returns the same results.

    The resume fires, once per batch, when the filed results first satisfy
    ``return_when`` ("all": every child filed; "any": the first filed;
    "first_success": the first whose output is not None, or every child
    filed when none succeeded; other values wait for all) or when
    ``timeout_seconds`` have passed (a timeout task sent with that
    countdown fires it unless the batch fired first; a timeout longer than
    ``retention_seconds``, NaN or infinity fires when the retention ends,
    so that no parent waits on a batch that has expired). A batch without children resumes at once. The worker that
    fires it resolves the signal through the registry, with payload
    {"parent_run_id", "resume_key", "reason": "return_when" | "timeout"},
    and hands each resume the registry gives out to the worker's resume hook,
    when one is configured (``create_app(resume_hook=...)``). With
    ``resume="hook"`` no waiter is registered and the hook gets each resume
    directly. Children still running after the resume go on and are filed,
    but a parent that has collected gets nothing more.

    ``collect_results`` returns the filed results, keyed by child run id in
    spec order, as ChildResult objects, once the resume has fired: once per
    pair, then {}. Before the resume it returns {} and hands nothing over.

    Failures of a child are filed as its error entry (output None, cost 0.0,
    tokens 0, duration 0.0), as in the in-process dispatcher: a runner that
    raises (error: ``str()`` of the exception), a result that is not a
    mapping or that JSON would not bring back identical, a runner that the
    worker cannot import or is not configured with, a spec whose
    ``to_dict()`` raises or returns what JSON would not bring back identical
    (its "spec" is then None; a worker files the entry). Each counts as
    filed, so the batch still resumes. Runners: the task names the
    dispatcher's ``child_runner`` (an import path the worker is configured
    with) or, when it is None, the worker's default runner.

    Delivery of a resume is retried (ten times, with backoff) until it
    succeeds. One worker at a time delivers it, under a claim with a lease
    (``create_app(delivery_lease_seconds=...)``) that goes to the worker
    whose filing or timeout fires it. A hook that raises releases the claim and the task's retry delivers
    again; a worker that dies is taken over by the next task of the batch
    (the child delivered again, the timeout, a retry) once its claim has run
    out. The signal is handed out once; the hook is called again only when a
    worker dies between its return and the marking. Each resume resolves its
    bucket's signal, and the registry reads that bucket's waiters: a 64th of
    the parents suspended on a batch in the namespace.

    A task whose worker process dies is delivered again at once
    (``reject_on_worker_lost``); one taken by a worker that vanished whole is
    delivered again after the broker's visibility timeout
    (``create_app(visibility_timeout=...)``). Timeouts are tasks too: they
    run when a worker has a free process, so keep spare capacity, or give
    them a queue (``timer_queue``) and workers of their own, when children
    run long; resumes that a dispatcher finds fired go there too.

    The batch keeps its tasks until the call that opened it has sent them.
    Should that call die in between, a later call with the same key, made
    ``send_seconds`` after the opening or later, sends them again (filing is
    idempotent, so children that did run are not filed twice).

    Keys expire a minute after ``retention_seconds`` have passed since the
    batch was opened.
    """

    def __init__(self, *, app, client, namespace: str = "velmor",
                 child_runner: Optional[str] = None, queue: str = DEFAULT_QUEUE,
                 resume: str = "signal", retention_seconds: float = 7 * 86400.0,
                 send_seconds: float = 60.0, timer_queue: Optional[str] = None) -> None:
        if resume not in ("signal", "hook"):
            raise ValueError(f"resume must be 'signal' or 'hook': {resume!r}")
        if child_runner is not None and type(child_runner) is not str:
            raise TypeError(f"child_runner must be an import path (str) or None, not {type(child_runner).__name__}")
        if type(retention_seconds) not in (int, float) or not 1 <= retention_seconds < math.inf:
            raise ValueError(f"retention_seconds must be a number of seconds, at least 1: {retention_seconds!r}")
        self._app = app
        self._store = BatchStore(client, namespace)
        self._registry = RedisWaiterRegistry(client, namespace=namespace) if resume == "signal" else None
        self._child_runner = child_runner or None
        self._queues = {RUN_CHILD: queue, TIME_OUT: timer_queue or queue, RESUME: timer_queue or queue}
        if type(send_seconds) not in (int, float) or not 0 < send_seconds < math.inf:
            raise ValueError(f"send_seconds must be a positive number of seconds: {send_seconds!r}")
        self._retention = float(retention_seconds)
        # The keys outlive the latest timeout by a minute, for the timeout task to find them.
        self._retention_ms = int(retention_seconds * 1000) + _GRACE_MS
        self._send_ms = max(1, int(send_seconds * 1000))

    @property
    def namespace(self) -> str:
        return self._store.namespace

    @checked(parent_run_id=str, parent_resume_key=str, specs=tuple, timeout_seconds=as_float,
             group_key=optional_str, tenant_id=optional_str, parent_trace_id=optional_str,
             parent_span_id=optional_str, parent_sub_user_identity=_optional_dict)
    async def enqueue_children(
        self,
        *,
        parent_run_id: str,
        parent_resume_key: str,
        specs: tuple[ChildSpec, ...],
        return_when: ReturnWhen,
        timeout_seconds: float,
        group_key: str | None = None,
        tenant_id: str | None = None,
        parent_trace_id: str | None = None,
        parent_span_id: str | None = None,
        parent_sub_user_identity: dict | None = None,
    ) -> list[str]:
        """Enqueue child runs; return their child_run_ids. Non-blocking."""
        store = self._store
        signal = self._registry is not None
        tag = batch_tag(group_key, parent_run_id, parent_resume_key)
        batch_id = uuid.uuid4().hex
        ids = [f"celery-{batch_id}-{index}" for index in range(len(specs))]
        inputs = _injected(tenant_id, parent_trace_id, parent_span_id, parent_sub_user_identity)
        tasks = []
        for child_run_id, spec in zip(ids, specs):
            spec, problem = _spec_dict(spec)
            payload = {"namespace": self.namespace, "batch": tag, "child_run_id": child_run_id,
                       "spec": spec, "inputs": {}, "runner": self._child_runner, "signal": signal}
            if problem is not None:
                payload["error"] = problem  # filed as the child's error entry by a worker
            else:
                payload["inputs"] = dict(inputs)
                if tenant_id is not None:
                    payload["inputs"]["agent_id"] = spec.get("agent")
            tasks.append((RUN_CHILD, payload, None))
        # The timeout goes after the children, so they are the first messages a
        # worker takes; it carries its time, so that sending it again keeps it.
        if ids:
            tasks.append((TIME_OUT, {"namespace": self.namespace, "batch": tag, "signal": signal},
                          time.time() + self._countdown(timeout_seconds)))
        resume = (RESUME, {"namespace": self.namespace, "batch": tag, "signal": signal}, None)
        # Everything that is sent is JSON that comes back identical, checked
        # before anything is stored.
        problem = _first_difference(parent_sub_user_identity, "parent_sub_user_identity")
        if problem:
            raise ValueError(f"parent_sub_user_identity cannot be sent as it is: {problem}")
        kept = json.dumps([*tasks, resume], ensure_ascii=False, allow_nan=False)

        pair = pair_field(parent_run_id, parent_resume_key)
        batch_key, waiter_key = store.pair_keys(parent_run_id, parent_resume_key)
        pipe = store.client.pipeline(transaction=False)
        pipe.set(batch_key, tag, px=self._retention_ms)
        if signal:
            pipe.set(waiter_key, "1", nx=True, px=self._retention_ms)
        marked = await pipe.execute()
        # The waiter is registered (once per pair) before any task that can
        # fire the resume is sent; the batch opens meanwhile. The batch keeps
        # its tasks until they are sent, for a later call to send them again
        # should this one die in between.
        opening = store.open(tag, ids, _rule(return_when), pair, self._retention_ms, self._send_ms, kept)
        if signal and marked[1]:
            registering = self._register(parent_run_id, parent_resume_key, waiter_key)
            _, (created, ids, resend, fired) = await asyncio.gather(registering, opening)
        else:
            created, ids, resend, fired = await opening
        if not created:
            tasks = [tuple(task) for task in json.loads(resend)] if resend else []
        if fired and resume not in tasks:
            tasks.append(resume)  # nothing to wait for, or joined a batch that has resumed
        if tasks:
            await self._send(tasks)
            if created or resend:
                await store.sent(tag)
        return ids

    @checked(parent_run_id=str, resume_key=str)
    async def collect_results(self, *, parent_run_id: str, resume_key: str) -> dict[str, ChildResult]:
        """Called during the parent's resume: the filed child results, keyed
        by child_run_id, once; {} before the resume and after collecting."""
        store = self._store
        tag = await store.client.get(store.pair_keys(parent_run_id, resume_key)[0])
        if tag is None:
            return {}
        tag = tag.decode() if isinstance(tag, bytes) else tag
        found = await store.collect(tag, pair_field(parent_run_id, resume_key))
        if not found:
            return {}
        key = store.batch_keys(tag)[3]
        return {child_run_id: results.decode(raw, key, child_run_id) for child_run_id, raw in found}

    @checked(parent_run_id=str, resume_key=str)
    async def resume_state(self, *, parent_run_id: str, resume_key: str) -> str | None:
        """Where the pair's batch stands: None (no batch), "waiting",
        "fired" (resumed, to be delivered), "delivering" (a worker delivers
        it), "handed" (its delivery began and is to be finished),
        "delivered" or "collected"."""
        store = self._store
        tag = await store.client.get(store.pair_keys(parent_run_id, resume_key)[0])
        if tag is None:
            return None
        tag = tag.decode() if isinstance(tag, bytes) else tag
        return await store.state(tag, pair_field(parent_run_id, resume_key))

    async def _register(self, parent_run_id, resume_key, marker) -> None:
        """Registers the pair's resume waiter; should that fail, the pair's
        marker goes, so that the next call registers it."""
        try:
            await self._registry.register_signal_waiter(resume_waiter(parent_run_id, resume_key))
        except BaseException:
            await self._store.client.delete(marker)
            raise

    def _countdown(self, timeout_seconds: float) -> float:
        """Seconds until the timeout fires: at the latest when the batch's
        retention ends (also for NaN and infinity), at once when it is not
        positive."""
        retention = self._retention
        if not timeout_seconds <= retention:
            return retention
        return max(0.0, timeout_seconds)

    async def _send(self, messages) -> None:
        """Publishes the tasks in a thread, so the caller's loop never waits
        on the broker client."""
        if not messages:
            return
        await asyncio.get_running_loop().run_in_executor(None, self._publish, messages)

    def _publish(self, messages) -> None:
        with self._app.producer_or_acquire() as producer:
            for name, payload, at in messages:
                countdown = None if at is None else max(0.0, at - time.time())
                self._app.send_task(name, args=(payload,), queue=self._queues[name],
                                    countdown=countdown, producer=producer)


def _spec_dict(spec):
    """(to_dict() result, None) or (what to file as "spec", the error text)."""
    try:
        value = spec.to_dict()
    except Exception as error:
        return None, f"spec.to_dict() raised {type(error).__name__}: {error}"
    if type(value) is not dict:
        return None, f"spec.to_dict() returned {type(value).__name__}, not a dict"
    problem = _first_difference(value, "spec")
    if problem:
        return None, f"spec.to_dict() cannot be sent as it is: {problem}"
    return value, None


def _injected(tenant_id, trace_id, span_id, identity) -> dict:
    inputs = {}
    if tenant_id is not None:
        inputs["_tenant_id"] = tenant_id
    if trace_id is not None:
        inputs["_trace_id"] = trace_id
    if span_id is not None:
        inputs["_signal_span_id"] = span_id
    if identity is not None:
        inputs["_sub_user_identity"] = identity
    return inputs
