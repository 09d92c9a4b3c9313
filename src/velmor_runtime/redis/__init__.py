"""Production adapters on Redis: the token semaphore, the waiter registry and
the shared spawn-tree budget, for deployments that run more than one worker.

Install with ``pip install "velmor_runtime[redis]"``. Every key lives under the
caller's namespace with one hash tag per unit (queue, timer set, signal name,
user-input store, spawn tree), so that each atomic script touches one slot and
the adapters run on Redis Cluster as well as on a single server.

Each operation is one round trip running one script (a signal's resolution
is two: the waiters are read, matched in the client, then removed). The
client may resend a command whose reply it lost (redis-py retries on
timeouts and broken connections by default); the scripts that change state
recognise the resent call and answer with the first run's result, so no
operation is applied twice.
"""
try:
    import redis as _redis_client  # noqa: F401  (the standard client)
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "velmor_runtime.redis needs the Redis client: install the extra with "
        "pip install \"velmor_runtime[redis]\"", name=__name__) from error

from .errors import MalformedValueError, TreeNotFoundError
from .ledger import RedisBudgetLedger
from .tokens import RedisTokenSemaphore
from .waiters import RedisWaiterRegistry

__all__ = ["MalformedValueError", "RedisBudgetLedger", "RedisTokenSemaphore", "RedisWaiterRegistry",
           "TreeNotFoundError"]
