"""RedisTokenSemaphore: per-queue admission control shared by every process
that talks to the same Redis."""
from __future__ import annotations

import itertools
import math
import os
import threading
import uuid

from . import keys
from .arguments import as_float, as_int, checked, client_kind
from .errors import MalformedValueError
from .results import run_script, text
from .scripts import register


class RedisTokenSemaphore:
    """Distributed token semaphore: meets ``TokenSemaphore``, atomic by means
    of Lua scripts run in Redis.

    Each token is a lease on the Redis server's clock. ``try_acquire`` is one
    script, one round trip: it first drops the leases that have run out, then
    takes a lease if fewer than the capacity are live. It never blocks. A
    worker that dies without releasing loses its tokens after
    ``lease_seconds``; a live holder that keeps a token longer calls
    ``renew()`` within each lease period.

    The documented choices are those of ``InMemoryTokenSemaphore``: a queue
    whose capacity was never set has ``default_capacity`` tokens (1 unless
    given); a capacity of 0 admits nothing; ``set_capacity`` refuses a negative
    count with ValueError; lowering a capacity below the tokens held keeps
    those tokens valid, and no new token is handed out until enough come back.
    ``release`` gives back one token that this instance holds for the queue;
    when it holds none, the call does nothing, so a queue's count never goes
    below zero and one worker can never release another worker's token. The
    default capacity lives in the instance: give every process the same one.
    One instance may be shared by the threads of a process; after a fork,
    make a new one in the child.
    """

    @checked(default_capacity=as_int, lease_seconds=as_float)
    def __init__(self, client, *, namespace: str = "velmor", lease_seconds: float = 60.0,
                 default_capacity: int = 1) -> None:
        if default_capacity < 0:
            raise ValueError(f"default_capacity must not be negative: {default_capacity}")
        if not lease_seconds > 0 or math.isinf(lease_seconds):
            raise ValueError(f"lease_seconds must be a positive number of seconds: {lease_seconds!r}")
        self._client = client_kind(client, "sync", "RedisTokenSemaphore")
        self._namespace = keys.check_namespace(namespace)
        self._lease_ms = max(1, math.ceil(lease_seconds * 1000))
        self._default = default_capacity
        self._scripts = register(client, "sem_acquire", "sem_renew", "sem_state")
        self._owner = f"{uuid.uuid4().hex}:{os.getpid()}"
        self._serial = itertools.count()
        self._held: dict[str, list[str]] = {}  # queue -> lease members this instance holds, oldest first
        self._lock = threading.Lock()

    @property
    def namespace(self) -> str:
        return self._namespace

    @property
    def lease_seconds(self) -> float:
        return self._lease_ms / 1000

    def _keys(self, queue: str) -> list:
        prefix = keys.unit(self._namespace, "sem", queue)
        return [f"{prefix}:cap", f"{prefix}:leases", prefix]

    @checked(queue=str)
    def try_acquire(self, queue: str) -> bool:
        """Atomically acquire a token from the queue.

        Args:
            queue: Queue name (e.g. 'default', 'heavy').

        Returns:
            True if a token was acquired, False if none is available.
        """
        member = f"{self._owner}:{next(self._serial)}"
        taken = run_script(self._scripts["sem_acquire"], self._keys(queue)[:2],
                           [self._default, self._lease_ms, member])
        if taken != 1:
            return False
        with self._lock:
            self._held.setdefault(queue, []).append(member)
        return True

    @checked(queue=str)
    def release(self, queue: str) -> None:
        """Release a token back to the queue.

        Args:
            queue: Queue name.
        """
        with self._lock:
            members = self._held.get(queue)
            if not members:
                return None
            member = members.pop()  # the newest lease is the least likely to have run out
            if not members:
                del self._held[queue]
        # One command; a lease that already ran out was taken back by Redis.
        try:
            self._client.zrem(self._keys(queue)[1], member)
        except BaseException:
            with self._lock:  # still ours: a later release or renew can use it
                self._held.setdefault(queue, []).append(member)
            raise
        return None

    @checked(count=as_int, queue=str)
    def set_capacity(self, queue: str, count: int) -> None:
        """Set the total capacity for a queue.

        Args:
            queue: Queue name.
            count: Maximum number of concurrent tokens.
        """
        if count < 0:
            raise ValueError(f"capacity must not be negative: {count}")
        self._client.set(self._keys(queue)[0], str(count))
        return None

    @checked(queue=str)
    def capacity(self, queue: str) -> int:
        """The queue's capacity: the one set, else this instance's default."""
        return self._state(queue)[0]

    @checked(queue=str)
    def held_count(self, queue: str) -> int:
        """The number of live tokens of the queue, over all holders."""
        return self._state(queue)[1]

    def _state(self, queue):
        cap_key, leases, _ = self._keys(queue)
        stored, live = run_script(self._scripts["sem_state"], [cap_key, leases], [])
        if stored is None:
            return self._default, int(live)
        value = text(stored)
        try:
            return int(value), int(live)
        except ValueError:
            raise MalformedValueError(cap_key, f"capacity is not an integer: {value!r}") from None

    def renew(self, queue: "str | None" = None) -> int:
        """Extends this instance's live leases (of one queue, or of all) by
        ``lease_seconds`` from now; returns how many were renewed. A lease that
        already ran out is forgotten: its token went back to the queue."""
        if queue is not None and type(queue) is not str:
            raise TypeError(f"queue must be a str or None, not {type(queue).__name__}")
        with self._lock:
            queues = [queue] if queue is not None else list(self._held)
            wanted = {q: list(self._held.get(q, ())) for q in queues}
        renewed = 0
        for q, members in wanted.items():
            if not members:
                continue
            kept = {text(m) for m in run_script(self._scripts["sem_renew"], self._keys(q)[1:2],
                                                [self._lease_ms, *members])}
            renewed += len(kept)
            with self._lock:
                current = self._held.get(q, [])
                current[:] = [m for m in current if m in kept or m not in members]
                if not current:
                    self._held.pop(q, None)
        return renewed

    def held_by_me(self, queue: str) -> int:
        """How many tokens of the queue this instance holds (by its own books)."""
        with self._lock:
            return len(self._held.get(queue, ()))
