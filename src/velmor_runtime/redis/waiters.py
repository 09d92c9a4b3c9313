"""RedisWaiterRegistry: the waiter registry shared by every worker process
that talks to the same Redis."""
from __future__ import annotations

import hashlib
import json
import math
import time
import uuid
from typing import Any

from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter, UserInputWaiter

from . import keys
from .arguments import checked, client_kind
from .errors import MalformedValueError
from .records import decode, encode
from .results import run_script_async, text
from .scripts import call_key, register


class RedisWaiterRegistry:
    """Durable registry of suspended runs in Redis; meets ``WaiterRegistry``.

    Semantics are those of ``InMemoryWaiterRegistry``, shared by any number
    of processes: waiters are kept in registration order; ``resolve_signal``
    resolves every matching signal waiter, each with its own copy of the
    payload; ``resolve_user_input`` resolves the first matching waiter only;
    ``sweep_expired_timers`` calls the clock once and hands out every timer
    with ``resume_at_unix <= now``, in registration order. Each registered
    waiter is handed out by exactly one resolve or sweep, whichever process
    makes it.

    Records are stored as JSON and come back as the same record classes. A
    record whose fields would not come back identical (a tuple, a dict with a
    key that is not a str, NaN or infinity, any other object than str, int,
    float, bool, None, list or dict) is refused at registration with
    ValueError, and nothing is stored; an object of another class than the
    record class is refused with TypeError.

    Signal waiters: ``matches`` is the record's own method, evaluated here in
    the client on the waiters of the signal's name; the removal that follows
    is one atomic script that hands out only the waiters it removed, so two
    processes resolving the same signal never both resume one run.

    Timers sit in a sorted set by ``resume_at_unix``. A sweep claims due
    timers with one script per batch of at most ``sweep_batch`` (so no single
    script holds the server for long), then settles its claims with one more
    script and returns what it settled. A sweeper that dies (or loses its
    connection) after claiming and before settling hands out nothing: its
    claims return to the due set once ``claim_seconds`` have passed on the
    server's clock, and a later sweep hands them out. A sweeper that dies
    after settling, before its caller arranged the resumes, has handed them
    out: those resumes are the caller's to recover. A sweep that fails (a
    malformed stored record, an error from the clock) puts back what it
    claimed and propagates the error; one that loses the server while
    settling returns the timers it did settle, and the rest come back after
    ``claim_seconds``, except a batch whose settling ran on the server while
    its reply and every resend of it were lost: that batch is gone.

    The three counts are coroutines here, since each needs the server: the
    signal waiter count reads every signal name's store (two round trips);
    the others are one round trip each.
    """

    def __init__(self, client, *, namespace: str = "velmor", clock=None,
                 sweep_batch: int = 100, claim_seconds: float = 60.0) -> None:
        if type(sweep_batch) is not int or not 1 <= sweep_batch <= 2000:
            raise ValueError(f"sweep_batch must be an int from 1 to 2000: {sweep_batch!r}")
        if type(claim_seconds) not in (int, float) or not 0 < claim_seconds < math.inf:
            raise ValueError(f"claim_seconds must be a positive number of seconds: {claim_seconds!r}")
        self._client = client_kind(client, "asyncio", "RedisWaiterRegistry")
        self._namespace = keys.check_namespace(namespace)
        self._clock = clock if clock else time.time
        self._batch = sweep_batch
        self._claim_ms = max(1, math.ceil(claim_seconds * 1000))
        self._scripts = register(client, "timer_register", "timer_claim", "timer_settle", "timer_count",
                                 "append_record", "remove_records", "input_resolve")
        timers = self._timer_prefix = keys.unit(self._namespace, "timers")
        self._timer_keys = [f"{timers}:due", f"{timers}:rec", f"{timers}:claims", f"{timers}:owners"]
        self._timer_seq = f"{timers}:seq"
        inputs = keys.unit(self._namespace, "input")
        self._input_prefix = inputs
        self._signal_index = keys.unit(self._namespace, "signals") + ":names"
        self._indexed: set = set()

    @property
    def namespace(self) -> str:
        return self._namespace

    # -- registration ------------------------------------------------------

    @checked()
    async def register_signal_waiter(self, waiter: SignalWaiter) -> None:
        record = encode(waiter, SignalWaiter)
        name = waiter.signal_name
        if type(name) is not str:
            raise ValueError(f"SignalWaiter cannot be stored as it is: signal_name is not a str: {name!r}")
        if name not in self._indexed:  # once per name and registry: the names the counts visit
            await self._client.sadd(self._signal_index, name)
            self._indexed.add(name)
        rec, seq = self._signal_keys(name)
        await run_script_async(self._scripts["append_record"], [rec, seq, call_key(rec)], [record])
        return None

    @checked()
    async def register_timer(self, waiter: TimerWaiter) -> None:
        record = encode(waiter, TimerWaiter)
        due = waiter.resume_at_unix
        if type(due) not in (int, float):
            raise ValueError(f"TimerWaiter cannot be stored as it is: resume_at_unix is not a number: {due!r}")
        try:
            score = repr(float(due))
        except OverflowError:
            raise ValueError(f"TimerWaiter cannot be stored as it is: resume_at_unix is out of range: {due!r}") \
                from None
        await run_script_async(self._scripts["timer_register"],
                               [self._timer_keys[0], self._timer_keys[1], self._timer_seq,
                                call_key(self._timer_prefix)], [score, record])
        return None

    @checked()
    async def register_user_input_waiter(self, waiter: UserInputWaiter) -> None:
        record = encode(waiter, UserInputWaiter)
        rec, seq = self._input_keys()
        await run_script_async(self._scripts["append_record"],
                               [rec, seq, self._pair_key(waiter.parent_run_id, waiter.resume_key),
                                call_key(self._input_prefix)], [record])
        return None

    # -- resolution --------------------------------------------------------

    @checked(signal_name=str, payload=dict)
    async def resolve_signal(self, *, signal_name: str, payload: dict) -> list[tuple[str, str, dict]]:
        """Match every signal waiter of the name, remove the matched ones in
        one atomic step and return ``(parent_run_id, resume_key, payload)``
        for each waiter removed here, in registration order."""
        rec, _ = self._signal_keys(signal_name)
        stored = await self._client.hgetall(rec)
        waiters = sorted(((_order(rec, text(i)), text(i), raw) for i, raw in stored.items()), key=lambda e: e[0])
        matched = []
        for _, ident, raw in waiters:
            waiter = decode(raw, SignalWaiter, rec, ident)
            if waiter.matches(signal_name, payload):
                matched.append((ident, waiter))
        if not matched:
            return []
        removed = {text(i) for i in await run_script_async(
            self._scripts["remove_records"], [rec, call_key(rec)], [ident for ident, _ in matched])}
        return [(w.parent_run_id, w.resume_key, dict(payload)) for ident, w in matched if ident in removed]

    @checked(parent_run_id=str, resume_key=str)
    async def resolve_user_input(self, *, parent_run_id: str, resume_key: str, response: Any) -> bool:
        """Remove the first registered user-input waiter of the pair; True if
        there was one. ``response`` is the caller's to deliver."""
        rec, _ = self._input_keys()
        found = await run_script_async(self._scripts["input_resolve"],
                                       [rec, self._pair_key(parent_run_id, resume_key),
                                        call_key(self._input_prefix)], [])
        return found == 1

    @checked()
    async def sweep_expired_timers(self) -> list[tuple[str, str]]:
        """Hand out ``(parent_run_id, resume_key)`` of every timer due now, in
        registration order, claiming them in bounded batches."""
        now = self._clock()
        if type(now) not in (int, float):
            now = float(now)
        if now != now:
            return []  # nothing is due at NaN, as nothing compares <= NaN
        limit = repr(float(now))
        sweep = uuid.uuid4().hex
        claimed: dict = {}
        try:
            while True:
                reply = await run_script_async(self._scripts["timer_claim"], self._timer_keys,
                                               [limit, sweep, self._batch, self._claim_ms])
                for i in range(0, len(reply), 2):
                    claimed[text(reply[i])] = reply[i + 1]
                if len(reply) < 2 * self._batch:
                    break
            if not claimed:
                return []
            records = {ident: self._timer_record(ident, raw) for ident, raw in claimed.items()}
        except BaseException:
            if claimed:
                await self._settle(sweep, "undo", list(claimed))
            raise
        settled = await self._settle(sweep, "done", sorted(records, key=int), keep_partial=True)
        return [(records[i].parent_run_id, records[i].resume_key) for i in sorted(settled, key=int)]

    async def _settle(self, sweep, outcome, idents, keep_partial=False):
        """Settles the sweep's claims in chunks. With `keep_partial`, an error
        after some chunks were settled returns those (they are gone from
        Redis and must be handed out); the rest stay claimed and come back
        after the claim's lifetime."""
        settled: list = []
        for start in range(0, len(idents), self._batch):
            chunk = idents[start:start + self._batch]
            try:
                reply = await run_script_async(
                    self._scripts["timer_settle"], [*self._timer_keys, call_key(self._timer_prefix)],
                    [sweep, outcome, *chunk])
            except Exception:
                if keep_partial and settled:
                    return settled
                raise
            settled += [text(i) for i in reply]
        return settled

    def _timer_record(self, ident, raw):
        if raw is None:
            raise MalformedValueError(self._timer_keys[1], "the timer's record is missing", ident)
        return decode(raw, TimerWaiter, self._timer_keys[1], ident)

    # -- counts ------------------------------------------------------------

    async def signal_waiter_count(self) -> int:
        names = [text(n) for n in await self._client.smembers(self._signal_index)]
        if not names:
            return 0
        pipe = self._client.pipeline(transaction=False)
        for name in names:
            pipe.hlen(self._signal_keys(name)[0])
        return sum(await pipe.execute())

    async def timer_count(self) -> int:
        return int(await run_script_async(self._scripts["timer_count"],
                                          [self._timer_keys[0], self._timer_keys[2]], []))

    async def user_input_waiter_count(self) -> int:
        return int(await self._client.hlen(self._input_keys()[0]))

    # -- keys --------------------------------------------------------------

    def _signal_keys(self, signal_name: str):
        prefix = keys.unit(self._namespace, "signal", signal_name)
        return f"{prefix}:rec", f"{prefix}:seq"

    def _input_keys(self):
        return f"{self._input_prefix}:rec", f"{self._input_prefix}:seq"

    def _pair_key(self, parent_run_id, resume_key) -> str:
        pair = json.dumps([parent_run_id, resume_key], ensure_ascii=False).encode("utf-8", "surrogatepass")
        return f"{self._input_prefix}:pair:{hashlib.blake2b(pair, digest_size=16).hexdigest()}"


def _order(key: str, ident: str) -> int:
    """The registration number of a stored entry."""
    if not ident.isascii() or not ident.isdigit():
        raise MalformedValueError(key, f"not an entry id: {ident!r}", ident)
    return int(ident)
