"""The Celery application of the spawn workers: Redis as broker and result
store, late acknowledgement (a task whose worker dies is delivered again),
one task in hand per worker process."""
from __future__ import annotations

from celery import Celery
from redis.exceptions import ConnectionError as RedisConnectionError
from redis.exceptions import TimeoutError as RedisTimeoutError

from . import worker
from .worker import WorkerSettings

DEFAULT_QUEUE = "velmor-spawn"
RUN_CHILD = "velmor_runtime.spawn.run_child"
TIME_OUT = "velmor_runtime.spawn.time_out"
RESUME = "velmor_runtime.spawn.resume"


def create_app(redis_url: str, *, runners=(), resume_hook: str | None = None,
               spec_loader: str = worker.DEFAULT_SPEC_LOADER, queue: str = DEFAULT_QUEUE,
               visibility_timeout: float = 3600.0, delivery_lease_seconds: float = 60.0) -> Celery:
    """A Celery app for `redis_url` with the spawn tasks registered.

    The dispatcher needs only the broker settings; a worker also uses
    `runners` (import paths of the child runners it runs, the first being
    the default; the in-process dispatcher's no-op runner when none is
    given), `resume_hook` (import path of ``hook(parent_run_id, resume_key,
    payload)``, called with each resume handed out) and `spec_loader`
    (import path of a callable that rebuilds a ChildSpec from its
    ``to_dict()``). `visibility_timeout` is how long a message taken by a
    worker that vanished (without its process pool noticing) waits before it
    is delivered again; it must be longer than any child runs.
    `delivery_lease_seconds` is how long one worker holds a resume it
    delivers before another may take it over (longer than the hook runs)."""
    app = Celery("velmor_runtime.celery", broker=redis_url, backend=redis_url, set_as_current=False)
    app.conf.update(
        task_acks_late=True,
        task_reject_on_worker_lost=True,
        worker_prefetch_multiplier=1,
        task_ignore_result=True,  # results are filed in the batch store
        task_serializer="json",
        accept_content=["json"],
        result_serializer="json",
        task_default_queue=queue,
        broker_transport_options={"visibility_timeout": visibility_timeout},
        broker_connection_retry_on_startup=True,
        worker_hijack_root_logger=False,
        worker_redirect_stdouts=False,
    )
    settings = WorkerSettings(redis_url, tuple(runners), resume_hook, spec_loader, delivery_lease_seconds)
    app.velmor_settings = settings

    # A task that could not reach Redis, or deliver a resume, runs again
    # (with backoff): filing is idempotent and the retry delivers what the
    # batch still has pending. The tasks are not shared: a shared task is
    # added to every app this process makes later, where it would shadow that
    # app's own (and its settings), and is kept for ever by Celery.
    retried = {"autoretry_for": (worker.DeliveryFailed, RedisConnectionError, RedisTimeoutError),
               "retry_backoff": 0.5, "retry_backoff_max": 30, "max_retries": 10, "shared": False}

    def run(task, coroutine):
        try:
            return settings.run(coroutine)
        except worker.DeliveryBusy as busy:
            raise task.retry(countdown=busy.seconds, exc=busy)

    @app.task(name=RUN_CHILD, bind=True, **retried)
    def run_child(task, payload):
        # Only a message delivered again, or a retry, can find its child filed.
        request = task.request
        again = bool((request.delivery_info or {}).get("redelivered")) or bool(request.retries)
        return run(task, worker.run_child(settings, payload, delivered_before=again))

    @app.task(name=TIME_OUT, bind=True, **retried)
    def time_out(task, payload):
        return run(task, worker.time_out(settings, payload))

    @app.task(name=RESUME, bind=True, **retried)
    def resume(task, payload):
        return run(task, worker.resume(settings, payload))

    return app
