"""Waiter records as JSON, refusing at the door what would not come back as
an identical record."""
from __future__ import annotations

import dataclasses
import json

from .errors import MalformedValueError


def _first_difference(value, path="") -> str:
    """Why `value` would not come back from JSON as the same value of the same
    type, for the error message; "" when it would. JSON keeps exactly str,
    int, float (finite), bool, None, and lists and str-keyed dicts of these;
    a tuple would come back a list, a subclass its base, a non-str key a str."""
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


_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
_FIELD_NAMES: dict = {}  # record class -> its field names, in order


def _field_names(cls) -> tuple:
    names = _FIELD_NAMES.get(cls)
    if names is None:
        names = _FIELD_NAMES[cls] = tuple(f.name for f in dataclasses.fields(cls))
    return names


def encode(record, cls) -> str:
    """The record as JSON; ValueError (and nothing stored) when a field would
    not come back identical: a tuple, a non-str key, NaN or infinity, any
    object other than str, int, float, bool, None, list and dict."""
    if type(record) is not cls:
        raise TypeError(f"expected a {cls.__name__} record, got {type(record).__name__}")
    fields = {name: getattr(record, name) for name in _field_names(cls)}
    for name, value in fields.items():
        tp = type(value)
        if tp is str or tp is int or tp is bool or value is None or (tp is float and value - value == 0.0):
            continue  # the common fields, plainly fine (value - value is not 0.0 for NaN and infinity)
        problem = _first_difference(value, name)
        if problem:
            raise ValueError(f"{cls.__name__} cannot be stored as it is: {problem}")
    try:
        text = _ENCODER.encode(fields)
        text.encode("utf-8")  # what the client sends: a lone surrogate cannot go
    except (TypeError, ValueError) as error:
        raise ValueError(f"{cls.__name__} cannot be stored as it is: {error}") from None
    return text


def decode(raw, cls, key: str, field: str):
    """The record stored at `key` (hash `field`), or MalformedValueError."""
    try:
        fields = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as error:
        raise MalformedValueError(key, f"not a JSON record: {error}", field) from None
    if type(fields) is not dict or tuple(fields) != _field_names(cls):
        raise MalformedValueError(key, f"not a {cls.__name__} record: {raw!r}"[:300], field)
    return cls(**fields)
