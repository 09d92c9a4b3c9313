"""Pure failure classification algorithm."""

from typing import Any, Literal

# Every module body ends by binding an empty doctest table.
__test__: dict[str, Any]

def classify_failure(
    envelope_data: dict[str, Any],
) -> Literal["terminated_by_signal", "suspected_oom", "abnormal_exit", "unknown"]: ...
