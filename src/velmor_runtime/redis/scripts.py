"""The Lua scripts, shipped beside this module in lua/ and registered with the
client, which runs each by its SHA (EVALSHA, loading it once if the server
does not know it): one round trip per call."""
from functools import lru_cache
from importlib import resources


@lru_cache(maxsize=None)
def source(name: str) -> str:
    return resources.files(__package__).joinpath("lua", f"{name}.lua").read_text(encoding="utf-8")


def register(client, *names: str) -> dict:
    """{name: script object} for `client` (sync, asyncio or cluster)."""
    return {name: client.register_script(source(name)) for name in names}
