"""Token semaphore protocol for admission control (plain Python).

The runtime provides an in-memory default; the platform's infrastructure
provides a Redis-backed production implementation.
"""
from typing import Protocol, runtime_checkable

from ._frame import as_int, wrong_type


@runtime_checkable
class TokenSemaphore(Protocol):
    """Admission control for queue capacity.

    Implementations control how many executions can run at once per queue:
    ``InMemoryTokenSemaphore`` (single-process, thread-safe) and
    ``RedisTokenSemaphore`` (distributed, atomic through Lua scripts).
    """

    def try_acquire(self, queue: str) -> bool:
        """Atomically acquire a token from the queue.

        Returns True if a token was acquired, False if none is available.
        """
        if type(queue) is not str:
            raise wrong_type("queue", str, queue)

    def release(self, queue: str) -> None:
        """Release a token back to the queue."""
        if type(queue) is not str:
            raise wrong_type("queue", str, queue)

    def set_capacity(self, queue: str, count: int) -> None:
        """Set the total capacity for a queue."""
        count = as_int("count", count)
        if type(queue) is not str:
            raise wrong_type("queue", str, queue)
