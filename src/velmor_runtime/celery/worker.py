"""What the worker's tasks do: run a child and file its result, fire a
batch's timeout, deliver resumes. Each worker process keeps one event loop
and one Redis connection pool of its own (made lazily, so prefork children
never share their parent's)."""
from __future__ import annotations

import asyncio
import hashlib
import inspect
import json
import os
import time
import uuid
from dataclasses import dataclass, field

from redis.asyncio import Redis

from velmor_runtime.redis import RedisWaiterRegistry

from . import imports
from .results import encode_or_error, error_entry, from_runner
from .store import BatchStore

RESUME_SIGNAL = "velmor.spawn.resume"
RESUME_BUCKETS = 64
DEFAULT_RUNNER = "velmor_runtime.core.runtime.spawn:_default_noop_child_runner"
DEFAULT_SPEC_LOADER = "velmor_runtime.celery.worker:load_child_spec"


def resume_signal(parent_run_id: str, resume_key: str) -> str:
    """The name of the signal that resumes the pair: RESUME_SIGNAL and one
    of 64 buckets, so that resolving one reads a 64th of the waiting
    parents and the registry's index of names stays bounded."""
    pair = json.dumps([parent_run_id, resume_key], ensure_ascii=False).encode("utf-8", "surrogatepass")
    bucket = int.from_bytes(hashlib.blake2b(pair, digest_size=8).digest(), "big") % RESUME_BUCKETS
    return f"{RESUME_SIGNAL}.{bucket:02d}"


def load_child_spec(spec: dict):
    """The default spec loader: ``ChildSpec(**spec)`` with the ChildSpec of
    ``velmor_runtime.core.runtime.exceptions``."""
    from velmor_runtime.core.runtime.exceptions import ChildSpec
    return ChildSpec(**spec)


@dataclass
class WorkerSettings:
    """A worker's configuration: the runners it will run (import paths; the
    first is the default), the hook it calls with each resume, and how it
    rebuilds a ChildSpec from its ``to_dict()``."""

    redis_url: str
    runners: tuple = (DEFAULT_RUNNER,)
    resume_hook: str | None = None
    spec_loader: str = DEFAULT_SPEC_LOADER
    delivery_lease_seconds: float = 60.0
    _loaded: dict = field(default_factory=dict, repr=False)
    _process: object = field(default=None, repr=False)

    def __post_init__(self):
        self.runners = tuple(self.runners) or (DEFAULT_RUNNER,)

    def runner(self, path):
        """The runner a task names (None: the default); LookupError with the
        reason when this worker does not run it or it does not import."""
        path = path or self.runners[0]
        if path not in self.runners:
            raise LookupError(f"the child runner {path!r} is not configured on this worker")
        return self._load("child runner", path)

    def hook(self):
        return None if not self.resume_hook else self._load("resume hook", self.resume_hook)

    def spec_from(self, spec: dict):
        return self._load("spec loader", self.spec_loader)(spec)

    def _load(self, what, path):
        if path not in self._loaded:
            try:
                self._loaded[path] = imports.load(path)
            except Exception as error:
                raise LookupError(f"cannot import the {what} {path!r}: {type(error).__name__}: {error}") from None
        return self._loaded[path]

    def run(self, coroutine):
        """Runs `coroutine` on this process's own loop."""
        return self.process().loop.run_until_complete(coroutine)

    def process(self) -> "_Process":
        if self._process is None or self._process.pid != os.getpid():
            self._process = _Process(self.redis_url)
        return self._process


class _Process:
    def __init__(self, redis_url: str) -> None:
        self.pid = os.getpid()
        self.loop = asyncio.new_event_loop()
        self.client = Redis.from_url(redis_url)
        self._stores: dict = {}
        self._registries: dict = {}

    def store(self, namespace: str) -> BatchStore:
        if namespace not in self._stores:
            self._stores[namespace] = BatchStore(self.client, namespace)
        return self._stores[namespace]

    def registry(self, namespace: str) -> RedisWaiterRegistry:
        if namespace not in self._registries:
            self._registries[namespace] = RedisWaiterRegistry(self.client, namespace=namespace)
        return self._registries[namespace]


def _require(payload, name, tp):
    value = payload.get(name) if type(payload) is dict else None
    if type(value) is not tp:
        raise ValueError(f"malformed spawn task: {name!r} is not a {tp.__name__}: {payload!r}"[:500])
    return value


async def run_child(settings: WorkerSettings, payload: dict, *, delivered_before: bool = True) -> str:
    """Runs one child and files its result; what happened, for the task log.
    A message that may have been delivered before first looks whether its
    child is filed, and then does not run it again."""
    namespace = _require(payload, "namespace", str)
    tag = _require(payload, "batch", str)
    child_run_id = _require(payload, "child_run_id", str)
    error = payload.get("error")
    spec = payload.get("spec") if type(error) is str else _require(payload, "spec", dict)
    inputs = _require(payload, "inputs", dict)
    process = settings.process()
    store = process.store(namespace)
    results_key = store.batch_keys(tag)[3]
    signal = payload.get("signal", True)
    if delivered_before and await process.client.hexists(results_key, child_run_id):
        # A second delivery: the child has run. Its first may have died
        # between firing the resume and delivering it.
        await deliver_pending(settings, namespace, tag, signal)
        return "filed before"
    if type(error) is str:  # the dispatcher found the child spec unusable
        result = error_entry(child_run_id, spec, error)
    else:
        result = await _run(settings, child_run_id, spec, inputs, payload.get("runner"))
    record, succeeded = encode_or_error(result)
    delivery = Delivery(settings, namespace, tag, signal)
    outcome, fired = await store.file(tag, child_run_id, record, succeeded, delivery.claim)
    if fired:
        await delivery.run([(p, "fired") for p in fired], "return_when")
    elif outcome == 0:
        await deliver_pending(settings, namespace, tag, signal)
    return {-1: "batch gone", -2: "not a child of the batch", 0: "filed before", 1: "filed", 2: "filed, resumed"}[outcome]


async def _run(settings, child_run_id, spec, inputs, runner_path):
    try:
        runner = settings.runner(runner_path)
    except LookupError as error:
        return error_entry(child_run_id, spec, str(error))
    try:
        child_spec = settings.spec_from(with_inputs(spec, inputs))
    except Exception as error:
        return error_entry(child_run_id, spec,
                           f"cannot rebuild the child's spec: {type(error).__name__}: {error}")
    started = time.perf_counter()
    try:
        result = await runner(child_spec)
    except Exception as error:
        return error_entry(child_run_id, spec, str(error))
    return from_runner(child_run_id, spec, result, (time.perf_counter() - started) * 1000.0)


def with_inputs(spec: dict, inputs: dict) -> dict:
    """A copy of the child spec with the injected inputs added to its ``inputs``."""
    if not inputs:
        return spec
    given = spec.get("inputs")
    if given is None:
        given = {}
    if not isinstance(given, dict):
        raise TypeError(f"the child spec's inputs are a {type(given).__name__}, not a dict")
    return {**spec, "inputs": {**given, **inputs}}


async def time_out(settings: WorkerSettings, payload: dict) -> str:
    namespace = _require(payload, "namespace", str)
    tag = _require(payload, "batch", str)
    signal = payload.get("signal", True)
    delivery = Delivery(settings, namespace, tag, signal)
    outcome, fired = await settings.process().store(namespace).time_out(tag, delivery.claim)
    if fired:
        await delivery.run([(p, "fired") for p in fired], "timeout")
    elif outcome == 0:
        await deliver_pending(settings, namespace, tag, signal)
    return {-1: "batch gone", 0: "resumed before", 2: "timed out, resumed"}[outcome]


async def resume(settings: WorkerSettings, payload: dict) -> str:
    """Delivers the resumes that a dispatcher found fired (a batch without
    children, a pair that joined a batch that had resumed)."""
    namespace = _require(payload, "namespace", str)
    tag = _require(payload, "batch", str)
    await deliver_pending(settings, namespace, tag, payload.get("signal", True))
    return "resumed"


class DeliveryFailed(Exception):
    """A resume could not be delivered; the task is retried, and delivers
    what is still pending."""


class DeliveryBusy(Exception):
    """Another worker holds a claim on a resume of the batch; the task is
    retried when the claim runs out, in `seconds`."""

    def __init__(self, seconds: float) -> None:
        super().__init__(f"a resume is being delivered elsewhere; looking again in {seconds:.3f}s")
        self.seconds = seconds


async def deliver_pending(settings: WorkerSettings, namespace: str, tag: str, signal: bool) -> None:
    """Delivers the batch's resumes that are fired and not delivered, and
    not being delivered by another worker (whose claim has not run out)."""
    delivery = Delivery(settings, namespace, tag, signal)
    reason, busy_ms, claimed = await settings.process().store(namespace).claim(tag, delivery.claim)
    if claimed:
        await delivery.run(claimed, reason)
    if busy_ms:
        # Another worker delivers, or died delivering: look again once its claim runs out.
        raise DeliveryBusy(busy_ms / 1000.0)


class Delivery:
    """One worker's delivery of resumes it has claimed in the batch store.

    Each resume is claimed by one worker at a time, for the delivery lease
    (``delivery_lease_seconds``): the claim comes with the filing or the
    timeout that fires it, or from ``batch_claim``. The worker resolves the
    pair's signal (the registry hands it out once), calls the resume hook
    with what was handed out, and marks the pair delivered. Should the hook
    or Redis fail, the claim is released, and the task's retry delivers the
    resume; should the worker die, another takes the resume over once the
    claim has run out. A resume whose signal resolution had begun (handed)
    is handed to the hook without waiting for the registry, which may have
    handed it out already. So the hook is called once per resume, again only
    when a worker dies between its return and the marking (or the hook runs
    longer than the lease). Without the signal, the hook alone delivers."""

    def __init__(self, settings: WorkerSettings, namespace: str, tag: str, signal: bool) -> None:
        self.settings, self.namespace, self.tag, self.signal = settings, namespace, tag, signal
        self.owner = uuid.uuid4().hex
        lease_ms = max(1, int(settings.delivery_lease_seconds * 1000))
        self.claim = (self.owner, lease_ms, "handed" if signal else "fired")

    async def run(self, claimed, reason: str) -> None:
        """Delivers each (pair, state it had) of `claimed`."""
        process = self.settings.process()
        store = process.store(self.namespace)
        hook = self.settings.hook()
        for pair, prior in claimed:
            parent_run_id, resume_key = json.loads(pair)
            payload = {"parent_run_id": parent_run_id, "resume_key": resume_key, "reason": reason}
            try:
                handed = [(parent_run_id, resume_key, payload)]
                if self.signal:
                    given = await process.registry(self.namespace).resolve_signal(
                        signal_name=resume_signal(parent_run_id, resume_key), payload=payload)
                    if prior == "fired":
                        handed = given  # nothing when the parent has no waiter
                for run_id, key, delivered in handed if hook is not None else ():
                    outcome = hook(run_id, key, delivered)
                    if inspect.isawaitable(outcome):
                        await outcome
            except Exception as error:
                await store.settle(self.tag, self.owner, "release", [pair])
                raise DeliveryFailed(f"the resume of {pair} could not be delivered: "
                                     f"{type(error).__name__}: {error}") from error
            await store.settle(self.tag, self.owner, "delivered", [pair])
