"""Distributed spawn dispatch: child runs as Celery tasks on worker
processes, their results and the parent's resume in Redis.

Install with ``pip install "velmor_runtime[celery]"``; start workers with
``python -m velmor_runtime.celery worker --redis-url redis://...``.
"""
try:
    import celery as _celery  # noqa: F401
    import redis as _redis_client  # noqa: F401
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "velmor_runtime.celery needs Celery and the Redis client: install the extra with "
        "pip install \"velmor_runtime[celery]\"", name=__name__) from error

from .app import DEFAULT_QUEUE, create_app
from .dispatcher import CelerySpawnDispatcher, resume_waiter
from .worker import RESUME_SIGNAL, resume_signal

__all__ = ["CelerySpawnDispatcher", "DEFAULT_QUEUE", "RESUME_SIGNAL", "create_app", "resume_signal",
           "resume_waiter"]
