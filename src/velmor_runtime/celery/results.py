"""Child results as the workers file them: the seven keys first, whatever the
runner returned, and refused (as an error entry) when JSON would not bring
them back identical."""
from __future__ import annotations

import json
from collections.abc import Mapping

from velmor_runtime.core.runtime.spawn import ChildResult
from velmor_runtime.redis.errors import MalformedValueError
from velmor_runtime.redis.records import _first_difference


def error_entry(child_run_id: str, spec, error: str) -> ChildResult:
    """The entry for a child that failed, with the keys in the order of the
    in-process dispatcher's error entries."""
    return ChildResult(child_run_id=child_run_id, spec=spec, output=None, error=error,
                       cost_usd=0.0, tokens=0, duration_ms=0.0)


def from_runner(child_run_id: str, spec, result, duration_ms: float) -> ChildResult:
    """The filed form of what a runner returned: its id and spec set here,
    output, error, cost_usd, tokens and duration_ms taken from it (None, None,
    0.0, 0 and the measured wall time when it has none), its other keys after
    them. An error entry when it is not a mapping."""
    if not isinstance(result, Mapping):
        return error_entry(child_run_id, spec,
                           f"the child runner returned {type(result).__name__}, not a mapping")
    filed = ChildResult(child_run_id=child_run_id, spec=spec, output=result.get("output"),
                        error=result.get("error"), cost_usd=result.get("cost_usd", 0.0),
                        tokens=result.get("tokens", 0), duration_ms=result.get("duration_ms", duration_ms))
    for key, value in result.items():
        if key not in filed:
            filed[key] = value
    return filed


def encode(result: ChildResult) -> str:
    """The result as JSON; ValueError naming what would not come back."""
    problem = _first_difference(dict(result), "result")
    if problem:
        raise ValueError(problem)
    return json.dumps(result, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def encode_or_error(result: ChildResult) -> tuple[str, bool]:
    """(JSON, succeeded): an error entry in place of a result that cannot be
    stored. A child succeeded when its output is not None."""
    try:
        return encode(result), result.get("output") is not None
    except ValueError as error:
        spec = result.get("spec")
        entry = error_entry(result["child_run_id"], spec, f"the child's result cannot be stored: {error}")
        return encode(entry), False


def decode(raw, key: str, child_run_id: str) -> ChildResult:
    try:
        value = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as error:
        raise MalformedValueError(key, f"not a JSON result: {error}", child_run_id) from None
    if type(value) is not dict:
        raise MalformedValueError(key, f"not a child result: {raw!r}"[:300], child_run_id)
    return ChildResult(value)
