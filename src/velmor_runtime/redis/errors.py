"""Errors of the Redis adapters beyond those of the client itself."""


class MalformedValueError(ValueError):
    """A value stored in Redis is not what the adapters write there.

    Raised instead of falling back to a default, with the key (and the field
    of a hash) in the message and in ``key``/``field``.
    """

    def __init__(self, key: str, detail: str, field: "str | None" = None) -> None:
        where = f"{key!r}" if field is None else f"{key!r} field {field!r}"
        super().__init__(f"malformed value at Redis key {where}: {detail}")
        self.key = key
        self.field = field


class TreeNotFoundError(LookupError):
    """No ledger has been saved for the spawn tree."""
