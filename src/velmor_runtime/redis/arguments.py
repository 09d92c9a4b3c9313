"""Argument binding with the wording of the runtime's extension modules, so
that the adapters fail at the same call and with the same text as the
contracts they meet: the count and keyword messages, exact built-in types and
the int/float conversions."""
import functools
import inspect
import types
from typing import Any, Callable, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

_HEAPTYPE = 1 << 9

_SUBCLASS_NOTE = (
    "Subclasses of built-in types are refused here, more strictly than PEP 484 asks; "
    "a build with VELMOR_ACCEPT_BUILTIN_SUBCLASSES=ON accepts them."
)


def type_name(tp: type) -> str:
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        return tp.__name__
    return f"{tp.__module__}.{tp.__name__}"


def exact(name: str, expected: type, value):
    if type(value) is not expected:
        text = f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type_name(type(value))})"
        if isinstance(value, expected):
            text += ". " + _SUBCLASS_NOTE
        raise TypeError(text)
    return value


def optional_str(name: str, value):
    return value if value is None else exact(name, str, value)


def as_int(name: str, value) -> int:
    tp = type(value)
    if tp is int:
        return value
    if hasattr(tp, "__int__") or hasattr(tp, "__index__") or hasattr(tp, "__float__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type_name(tp)})")


def as_float(name: str, value) -> float:
    tp = type(value)
    if tp is float:
        return value
    if isinstance(value, float):
        return float.__float__(value)
    if hasattr(tp, "__float__") or hasattr(tp, "__index__"):
        return float(value)
    raise TypeError(f"must be real number, not {type_name(tp)}")


def _count_error(name, npos, min_pos, given, too_few):
    if min_pos == npos:
        bound, expected = "exactly", npos
    elif too_few:
        bound, expected = "at least", min_pos
    else:
        bound, expected = "at most", npos
    plural = "" if expected == 1 else "s"
    return TypeError(f"{name}() takes {bound} {expected} positional argument{plural} ({given} given)")


def _bind(func, args, kwargs):
    """The arguments of a call of `func` as one dict, or the binding TypeError."""
    code = func.__code__
    name = func.__name__
    npos, nkw = code.co_argcount, code.co_kwonlyargcount
    params = code.co_varnames[:npos + nkw]
    defaults = func.__defaults__ or ()
    kwdefaults = func.__kwdefaults__ or {}
    min_pos = npos - len(defaults)
    if len(args) > npos:
        raise _count_error(name, npos, min_pos, len(args), too_few=False)
    values = dict(zip(params, args))
    for key, value in kwargs.items():
        if key not in params:
            raise TypeError(f"{name}() got an unexpected keyword argument '{key}'")
        if key in values:
            raise TypeError(f"{name}() got multiple values for keyword argument '{key}'")
        values[key] = value
    for index in range(min_pos):
        if params[index] not in values:
            raise _count_error(name, npos, min_pos, index, too_few=True)
    for index, param in enumerate(params[min_pos:npos], min_pos):
        values.setdefault(param, defaults[index - min_pos])
    for param in params[npos:]:
        if param not in values:
            if param not in kwdefaults:
                raise TypeError(f"{name}() needs keyword-only argument {param}")
            values[param] = kwdefaults[param]
    return values


def _prepare(func, checks, args, kwargs):
    values = _bind(func, args, kwargs)
    # Conversions first, then the exact-type checks, as the extension modules do.
    for stage in (0, 1):
        for param, check in checks.items():
            if (check in (as_int, as_float)) == (stage == 0):
                values[param] = check(param, values[param])
    return values


_FAST_TYPES: dict = {}  # check -> the exact types that pass it unchanged; filled below


def _fast_path(func, checks):
    """For the common call (positional parameters given positionally, keyword
    ones by keyword, every checked argument already of a type its check
    passes unchanged): True when the arguments can go through as they are;
    otherwise the general binding decides, with its messages."""
    code = func.__code__
    npos, nkw = code.co_argcount, code.co_kwonlyargcount
    if func.__defaults__:
        return None
    names = code.co_varnames[:npos + nkw]
    if any(check not in _FAST_TYPES for check in checks.values()):
        return None
    positional = tuple(_FAST_TYPES.get(checks.get(p), None) for p in names[:npos])
    keyword = {p: _FAST_TYPES[checks[p]] for p in names[npos:] if p in checks}
    keyword_names = frozenset(names[npos:])
    required = tuple(p for p in names[npos:] if p not in (func.__kwdefaults__ or {}))

    def fast(args, kwargs):
        if len(args) != npos:
            return False
        for name in required:
            if name not in kwargs:
                return False
        for value, types_ in zip(args, positional):
            if types_ is not None and type(value) not in types_:
                return False
        for name, value in kwargs.items():
            if name not in keyword_names:
                return False
            types_ = keyword.get(name)
            if types_ is not None and type(value) not in types_:
                return False
        return True
    return fast


class _CoroutineMethod:
    """An ``async def`` whose arguments are bound and checked at the call,
    before any coroutine exists, as the runtime's asynchronous methods are.

    It looks like a coroutine function to ``inspect`` and ``asyncio`` (it
    carries the wrapped function's code object) and binds to instances as a
    method does."""

    def __init__(self, func, checks):
        self._func, self._checks = func, checks
        self._fast = _fast_path(func, checks)
        functools.update_wrapper(self, func)
        self.__code__ = func.__code__
        self.__defaults__ = func.__defaults__
        self.__kwdefaults__ = func.__kwdefaults__

    def __call__(self, *args, **kwargs):
        if self._fast is not None and self._fast(args, kwargs):
            return self._func(*args, **kwargs)
        return self._func(**_prepare(self._func, self._checks, args, kwargs))

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return types.MethodType(self, instance)

    def __repr__(self):
        return f"<coroutine method {self.__qualname__}>"


def _exact_str(name, value):
    return exact(name, str, value)


_FAST_TYPES.update({_exact_str: (str,), as_int: (int,), as_float: (float,), optional_str: (str, type(None))})


def checked(**checks: Any) -> Callable[[F], F]:
    """Binds with the runtime's wording and applies `checks` (parameter ->
    `exact`-style check or conversion) at the call. Works on plain and on
    ``async def`` methods."""
    def decorate(func: F) -> F:
        resolved: dict = {}
        for param, check in checks.items():
            if check is str:
                resolved[param] = _exact_str
            elif isinstance(check, type):
                resolved[param] = (lambda expected: (lambda n, v: exact(n, expected, v)))(check)
            else:
                resolved[param] = check
        if inspect.iscoroutinefunction(func):
            return _CoroutineMethod(func, resolved)  # type: ignore[return-value]
        fast = _fast_path(func, resolved)

        @functools.wraps(func)
        def method(*args, **kwargs):
            if fast is not None and fast(args, kwargs):
                return func(*args, **kwargs)
            return func(**_prepare(func, resolved, args, kwargs))
        return method  # type: ignore[return-value]
    return decorate




def client_kind(client, wanted: str, owner: str):
    """Refuses a client of the other kind: a synchronous adapter given an
    asyncio client would get coroutines back instead of replies, and the
    other way round."""
    execute = getattr(client, "execute_command", None)
    if execute is None:
        raise TypeError(f"{owner} needs a Redis client, got {type(client).__name__}")
    is_async = inspect.iscoroutinefunction(execute)
    if is_async != (wanted == "asyncio"):
        kind = "an asyncio client (redis.asyncio.Redis)" if wanted == "asyncio" else \
            "a synchronous client (redis.Redis)"
        raise TypeError(f"{owner} needs {kind}, got {type(client).__module__}.{type(client).__name__}")
    return client
