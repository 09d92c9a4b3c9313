"""Key names. Every key is ``<namespace>:<kind>:{<tag>}...``: the braces hold
the unit's hash tag, so all keys of one unit (and so every script on it) land
in one Cluster slot. User text (queue, signal and tree names) is hashed before
it goes into a tag, so no character of it can change the slot or the layout."""
import hashlib


def check_namespace(namespace: object) -> str:
    if type(namespace) is not str:
        raise TypeError(f"namespace must be a str, not {type(namespace).__name__}")
    if not namespace or "{" in namespace or "}" in namespace:
        raise ValueError(f"namespace must be a non-empty str without braces: {namespace!r}")
    return namespace


def tag(*parts: str) -> str:
    """The hash tag of a unit named by `parts` (user text included)."""
    digest = hashlib.blake2b(digest_size=12)
    for part in parts:
        data = part.encode("utf-8", "surrogatepass")
        digest.update(len(data).to_bytes(8, "little"))
        digest.update(data)
    return digest.hexdigest()


def unit(namespace: str, kind: str, *name: str) -> str:
    """The common prefix of one unit's keys, hash tag included."""
    return f"{namespace}:{kind}:{{{tag(kind, *name)}}}"
