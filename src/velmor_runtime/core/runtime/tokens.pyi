"""Token semaphore protocol for admission control."""

from typing import Any, Protocol, runtime_checkable

# Every module body ends by binding an empty doctest table.
__test__: dict[str, Any]

@runtime_checkable
class TokenSemaphore(Protocol):
    def try_acquire(self, queue: str) -> bool: ...
    def release(self, queue: str) -> None: ...
    def set_capacity(self, queue: str, count: int) -> None: ...
