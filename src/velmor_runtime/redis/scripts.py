"""The Lua scripts, shipped beside this module in lua/ and registered with the
client, which runs each by its SHA (EVALSHA, loading it once if the server
does not know it): one round trip per call."""
from functools import lru_cache
from importlib import resources


import os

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


def register(client, *names: str) -> dict:
    """{name: script object} for `client` (sync, asyncio or cluster)."""
    return {name: client.register_script(source(name)) for name in names}


def call_key(unit_prefix: str) -> str:
    """A key naming one call, in the unit's slot, for the scripts that use "once"."""
    return f"{unit_prefix}:op:{os.urandom(12).hex()}"
