"""Running one scenario against the extension modules and against the
plain-Python baseline in tests/baseline, and comparing what each side did."""
import dataclasses
import importlib
import numbers
from types import SimpleNamespace

from baseline import _frame
from support import RUNTIME

MODULES = ("waiters", "spendrail", "spawn", "faultsort", "policy", "tokens")


def _side(prefix, call):
    return SimpleNamespace(call=call, **{name: importlib.import_module(f"{prefix}.{name}") for name in MODULES})


def _plain_call(target, *args, **kwargs):
    return target(*args, **kwargs)


# `m.call(f, *args, **kwargs)` calls f; on the baseline side it also binds the
# arguments first, so that count and keyword errors read as the package's do.
PACKAGE = _side(RUNTIME, _plain_call)
BASELINE = _side("baseline", _frame.call)


def plain(value, depth=0):
    """A comparable form of a result: types by name, floats and other numbers
    by repr (so NaN and -0.0 compare), containers element by element, records
    field by field, any other object by identity (both sides share it)."""
    if depth > 8:
        return ("deep",)
    name = type(value).__name__
    if isinstance(value, float):
        return (name, repr(float(value)))
    if isinstance(value, numbers.Number) and not isinstance(value, int):
        return (name, repr(value))
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (name, [plain(getattr(value, f.name), depth + 1) for f in dataclasses.fields(value)])
    if isinstance(value, dict):
        return (name, [(plain(k, depth + 1), plain(v, depth + 1)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (name, [plain(v, depth + 1) for v in value])
    if isinstance(value, (str, bytes, int, type(None))):
        return (name, value)
    return (name, id(value))


def outcome(thunk):
    """("returned", result) or ("raised", type name, message, cap fields)."""
    try:
        return ("returned", plain(thunk()))
    except Exception as e:
        fields = {k: plain(getattr(e, k)) for k in ("cap_name", "cap_value", "would_be") if hasattr(e, k)}
        return ("raised", type(e).__name__, str(e), fields)


def drive(coro):
    """Runs a coroutine that is not expected to suspend to its end."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError("the coroutine suspended")


def on_both_sides(scenario):
    """(package outcome, baseline outcome) of `scenario(m)`."""
    return outcome(lambda: scenario(PACKAGE)), outcome(lambda: scenario(BASELINE))
