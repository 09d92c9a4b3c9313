"""The Lua scripts, shipped beside this module in lua/ and registered with the
client, which runs each by its SHA (EVALSHA, loading it once if the server
does not know it): one round trip per call."""
from functools import lru_cache
from importlib import resources


@lru_cache(maxsize=None)
def source(name: str, prelude: str = "") -> str:
    """The script `name`, after the shared helpers of `prelude` if given."""
    def read(stem):
        return resources.files(__package__).joinpath("lua", f"{stem}.lua").read_text(encoding="utf-8")
    return (read(prelude) + "\n" if prelude else "") + read(name)


def register(client, *names: str, prelude: str = "") -> dict:
    """{name: script object} for `client` (sync, asyncio or cluster)."""
    return {name: client.register_script(source(name, prelude)) for name in names}
