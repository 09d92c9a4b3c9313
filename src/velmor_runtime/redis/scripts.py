"""The Lua scripts, shipped beside this module in lua/, each run by its SHA
(EVALSHA, loading it once if the server does not know it): one round trip
per call."""
import hashlib
import inspect
import os
from functools import lru_cache
from importlib import resources

from redis.exceptions import NoScriptError

# Scripts that start with the shared helpers of other files: "once" makes a
# repeated call (a client retry) return the first run's result.
_PRELUDES = {
    "timer_register": ("once",),
    "timer_settle": ("once",),
    "append_record": ("once",),
    "remove_records": ("once",),
    "input_resolve": ("once",),
    "ledger_debit": ("once", "ledger_lib"),
    "ledger_children": ("once", "ledger_lib"),
}


def _read(stem: str) -> str:
    return resources.files(__package__).joinpath("lua", f"{stem}.lua").read_text(encoding="utf-8")


@lru_cache(maxsize=None)
def source(name: str) -> str:
    """The script `name`, after the shared helpers it uses."""
    return "\n".join([*map(_read, _PRELUDES.get(name, ())), _read(name)])


class Script:
    """A script run with EVALSHA on a synchronous client (or cluster client,
    which routes it by its keys); loaded once when the server lacks it. The
    client's own script object does the same with more work per call."""

    __slots__ = ("_client", "_source", "sha")

    def __init__(self, client, text: str) -> None:
        self._client = client
        self._source = text
        self.sha = hashlib.sha1(text.encode("utf-8")).hexdigest()

    def __call__(self, keys=(), args=()):
        try:
            return self._client.evalsha(self.sha, len(keys), *keys, *args)
        except NoScriptError:
            self._client.script_load(self._source)
            return self._client.evalsha(self.sha, len(keys), *keys, *args)


class AsyncScript(Script):
    """The same on an asyncio client."""

    __slots__ = ()

    async def __call__(self, keys=(), args=()):  # type: ignore[override]
        try:
            return await self._client.evalsha(self.sha, len(keys), *keys, *args)
        except NoScriptError:
            await self._client.script_load(self._source)
            return await self._client.evalsha(self.sha, len(keys), *keys, *args)


def register(client, *names: str) -> dict:
    """{name: script} for `client` (sync, asyncio or cluster)."""
    kind = AsyncScript if inspect.iscoroutinefunction(client.execute_command) else Script
    return {name: kind(client, source(name)) for name in names}


def call_key(unit_prefix: str) -> str:
    """A key naming one call, in the unit's slot, for the scripts that use "once"."""
    return f"{unit_prefix}:op:{os.urandom(12).hex()}"
