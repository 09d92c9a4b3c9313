"""Waiter records as JSON, refusing at the door what would not come back as
an identical record."""
from __future__ import annotations

import dataclasses
import json

from .errors import MalformedValueError


def _identical(a, b) -> bool:
    """Equal and of exactly the same types all the way down (1 is not 1.0 or
    True here, and a tuple is not a list)."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(_identical(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(_identical(x, y) for x, y in zip(a, b))
    return a == b


def _first_difference(value, path="") -> str:
    """Why `value` would not survive JSON unchanged, for the error message."""
    tp = type(value)
    if tp is float and value != value:
        return f"{path or 'value'} is NaN"
    if tp is float and value in (float("inf"), float("-inf")):
        return f"{path or 'value'} is infinite"
    if tp is dict:
        for key, item in value.items():
            if type(key) is not str:
                return f"{path or 'value'} has a key that is not a str: {key!r}"
            found = _first_difference(item, f"{path}[{key!r}]")
            if found:
                return found
        return ""
    if tp is list:
        for index, item in enumerate(value):
            found = _first_difference(item, f"{path}[{index}]")
            if found:
                return found
        return ""
    if tp in (str, int, float, bool) or value is None:
        return ""
    return f"{path or 'value'} is a {tp.__name__}, which JSON does not keep"


def encode(record, cls) -> str:
    """The record as JSON; ValueError (and nothing stored) when a field would
    not come back identical: a tuple, a non-str key, NaN or infinity, any
    object other than str, int, float, bool, None, list and dict."""
    if type(record) is not cls:
        raise TypeError(f"expected a {cls.__name__} record, got {type(record).__name__}")
    fields = {f.name: getattr(record, f.name) for f in dataclasses.fields(cls)}
    for name, value in fields.items():
        problem = _first_difference(value, name)
        if problem:
            raise ValueError(f"{cls.__name__} cannot be stored as it is: {problem}")
    try:
        text = json.dumps(fields, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        text.encode("utf-8")  # what the client sends: a lone surrogate cannot go
    except (TypeError, ValueError) as error:
        raise ValueError(f"{cls.__name__} cannot be stored as it is: {error}") from None
    if not _identical(json.loads(text), fields):
        raise ValueError(f"{cls.__name__} cannot be stored as it is: its fields would not come back identical")
    return text


def decode(raw, cls, key: str, field: str):
    """The record stored at `key` (hash `field`), or MalformedValueError."""
    try:
        fields = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as error:
        raise MalformedValueError(key, f"not a JSON record: {error}", field) from None
    names = [f.name for f in dataclasses.fields(cls)]
    if type(fields) is not dict or list(fields) != names:
        raise MalformedValueError(key, f"not a {cls.__name__} record: {raw!r}"[:300], field)
    return cls(**fields)
