"""The batch store in Redis, shared by the dispatchers and the workers.

A batch lives under its deduplication key (the ``group_key``, or else the
parent's run id and resume key): one hash tag per batch, so each script
touches one slot. Its keys:

- ``<ns>:spawn:{<tag>}:meta``: ids (JSON), count, return_when, filed,
  succeeded, fired ('0', 'return_when' or 'timeout'), and until the tasks
  are sent: sent ('0'), send_by (ms on the server's clock) and the tasks;
- ``...:subs``: each subscribing (parent_run_id, resume_key) pair, as JSON,
  with its state (lua/fire.lua lists them): waiting, fired, handed,
  delivering (claimed by one worker for a while), delivered, collected;
- ``...:members``: the child run ids, so a stray filing is refused;
- ``...:results``: child run id -> the filed ChildResult as JSON.

A parent's pair finds its batch through ``<ns>:spawn-pair:{<tag>}:batch``
(in the pair's own slot), and ``...:waiter`` marks that the pair's resume
waiter has been registered. Every key expires after the retention time.
"""
from __future__ import annotations

import json
import re
from functools import lru_cache
from importlib import resources

from velmor_runtime.redis import keys
from velmor_runtime.redis.errors import MalformedValueError
from velmor_runtime.redis.results import run_script_async, text

_SCRIPTS = ("batch_open", "child_file", "batch_timeout", "batch_collect", "batch_claim", "batch_settle",
            "batch_sent")
_USES_FIRE = ("batch_open", "child_file", "batch_timeout", "batch_claim")
_TAG = re.compile(r"[0-9a-f]{24}")


@lru_cache(maxsize=None)
def _source(name: str) -> str:
    lua = resources.files(__package__).joinpath("lua")
    body = lua.joinpath(f"{name}.lua").read_text(encoding="utf-8")
    if name in _USES_FIRE:
        body = lua.joinpath("fire.lua").read_text(encoding="utf-8") + body
    return body


def pair_field(parent_run_id: str, resume_key: str) -> str:
    return json.dumps([parent_run_id, resume_key], ensure_ascii=False)


def batch_tag(group_key: str | None, parent_run_id: str, resume_key: str) -> str:
    if group_key is not None:
        return keys.tag("spawn", "group", group_key)
    return keys.tag("spawn", "pair", parent_run_id, resume_key)


class BatchStore:
    """Script calls on one namespace's batches, for a redis.asyncio client."""

    def __init__(self, client, namespace: str) -> None:
        self.client = client
        self.namespace = keys.check_namespace(namespace)
        self._scripts = {name: client.register_script(_source(name)) for name in _SCRIPTS}

    def batch_keys(self, tag: str) -> list[str]:
        if type(tag) is not str or not _TAG.fullmatch(tag):
            raise ValueError(f"not a batch tag: {tag!r}")
        prefix = f"{self.namespace}:spawn:{{{tag}}}"
        return [f"{prefix}:meta", f"{prefix}:subs", f"{prefix}:members", f"{prefix}:results"]

    def pair_keys(self, parent_run_id: str, resume_key: str) -> tuple[str, str]:
        prefix = keys.unit(self.namespace, "spawn-pair", parent_run_id, resume_key)
        return f"{prefix}:batch", f"{prefix}:waiter"

    async def open(self, tag, ids, return_when, pair, retention_ms, send_ms, tasks: str):
        """(created, ids, tasks JSON to send again or '', [pairs fired now])."""
        reply = await run_script_async(
            self._scripts["batch_open"], self.batch_keys(tag)[:3],
            [json.dumps(ids), return_when, pair, retention_ms, send_ms, tasks, *ids])
        return reply[0] == 1, self._ids(tag, reply[1]), text(reply[2]), [text(p) for p in reply[3:]]

    async def sent(self, tag) -> None:
        await run_script_async(self._scripts["batch_sent"], self.batch_keys(tag)[:1], [])

    async def file(self, tag, child_run_id, record: str, succeeded: bool, claim):
        """(outcome, [pairs fired now and claimed by `claim`]); outcome as
        child_file.lua returns it. `claim` is (owner, lease ms, fallback)."""
        reply = await run_script_async(self._scripts["child_file"], self.batch_keys(tag),
                                       [child_run_id, record, "1" if succeeded else "0", *claim])
        return int(reply[0]), [text(p) for p in reply[1:]]

    async def time_out(self, tag, claim):
        reply = await run_script_async(self._scripts["batch_timeout"], self.batch_keys(tag)[:2], list(claim))
        return int(reply[0]), [text(p) for p in reply[1:]]

    async def claim(self, tag, claim):
        """(reason, ms until another worker's claim runs out or 0,
        [(pair, state it had)]) of the resumes claimed for delivery."""
        reply = await run_script_async(self._scripts["batch_claim"], self.batch_keys(tag)[:2], list(claim))
        pairs = [(text(reply[i]), text(reply[i + 1])) for i in range(2, len(reply), 2)]
        return text(reply[0]), int(reply[1]), pairs

    async def settle(self, tag, owner: str, outcome: str, pairs) -> None:
        await run_script_async(self._scripts["batch_settle"], self.batch_keys(tag)[:2], [owner, outcome, *pairs])

    async def collect(self, tag, pair):
        """None when nothing is to be handed over, else [(child id, JSON)] in
        the order of the batch's ids."""
        batch = self.batch_keys(tag)
        reply = await run_script_async(self._scripts["batch_collect"], batch, [pair])
        if text(reply[0]) != "fired":
            return None
        order = {ident: n for n, ident in enumerate(self._ids(tag, reply[1]))}
        found = [(text(reply[i]), reply[i + 1]) for i in range(2, len(reply), 2)]
        return sorted(found, key=lambda item: order.get(item[0], len(order)))

    async def state(self, tag, pair) -> str | None:
        found = await self.client.hget(self.batch_keys(tag)[1], pair)
        return None if found is None else text(found).partition("|")[0]

    def _ids(self, tag, raw) -> list[str]:
        try:
            ids = json.loads(raw)
        except (TypeError, ValueError):
            ids = None
        if type(ids) is not list or not all(type(i) is str for i in ids):
            raise MalformedValueError(self.batch_keys(tag)[0], f"not a list of child ids: {raw!r}"[:300], "ids")
        return ids
