"""Argument checks and conversions shared by the baseline modules.

They raise the same exceptions, with the same texts, as the extension modules'
binding layer, so that a baseline function fails exactly where and how its
extension counterpart fails.
"""
import dataclasses
import inspect

_HEAPTYPE = 1 << 9

SUBCLASS_NOTE = (
    "Subclasses of built-in types are refused here, more strictly than PEP 484 asks; "
    "a build with VELMOR_ACCEPT_BUILTIN_SUBCLASSES=ON accepts them."
)


def type_name(tp):
    """The name that the interpreter's own messages use for a type.

    Classes written in Python go by their bare name; static C types carry
    their module in it, as ``collections.OrderedDict`` does.
    """
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        return tp.__name__
    return f"{tp.__module__}.{tp.__name__}"


def wrong_type(name, expected, value):
    """The TypeError for an argument that is not exactly of the expected built-in type."""
    tp = type(value)
    text = f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type_name(tp)})"
    if issubclass(tp, expected):
        text += ". " + SUBCLASS_NOTE
    return TypeError(text)


def as_float(value):
    """The conversion of a ``float`` parameter: any real number, but no text."""
    tp = type(value)
    if tp is float:
        return value
    if isinstance(value, float):
        return float.__float__(value)
    if hasattr(tp, "__float__") or hasattr(tp, "__index__"):
        return float(value)
    raise TypeError(f"must be real number, not {type_name(tp)}")


def as_int(name, value):
    """The conversion of an ``int`` parameter: an exact int as is, any other number through int()."""
    tp = type(value)
    if tp is int:
        return value
    if hasattr(tp, "__int__") or hasattr(tp, "__index__") or hasattr(tp, "__float__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type_name(tp)})")


def return_int(value):
    """An ``int`` result: an exact int as is, any other number through int()."""
    tp = type(value)
    if tp is int:
        return value
    if hasattr(tp, "__int__") or hasattr(tp, "__index__") or hasattr(tp, "__float__"):
        return int(value)
    raise TypeError(f"Expected int, got {type_name(tp)}")


def return_dict(value):
    """A ``dict`` result: exactly a dict, or None."""
    if value is None or type(value) is dict:
        return value
    raise TypeError(f"Expected dict, got {type_name(type(value))}")


# --- binding with the extension modules' wording ----------------------------

def _count_error(name, npos, min_pos, given, too_few):
    if min_pos == npos:
        bound, expected = "exactly", npos
    elif too_few:
        bound, expected = "at least", min_pos
    else:
        bound, expected = "at most", npos
    plural = "" if expected == 1 else "s"
    return TypeError(f"{name}() takes {bound} {expected} positional argument{plural} ({given} given)")


def _check_binding(func, args, kwargs):
    code = func.__code__
    name = func.__name__
    npos = code.co_argcount
    nkw = code.co_kwonlyargcount
    params = code.co_varnames[:npos + nkw]
    defaults = func.__defaults__ or ()
    kwdefaults = func.__kwdefaults__ or {}
    min_pos = npos - len(defaults)
    nargs = len(args)

    if nargs > npos:
        raise _count_error(name, npos, min_pos, nargs, too_few=False)
    filled = set(range(nargs))
    for key in kwargs:
        if type(key) is not str and not isinstance(key, str):
            raise TypeError(f"{name}() keywords must be strings")
        if key not in params:
            raise TypeError(f"{name}() got an unexpected keyword argument '{key}'")
        index = params.index(key)
        if index < nargs:
            raise TypeError(f"{name}() got multiple values for keyword argument '{key}'")
        filled.add(index)
    for index in range(min_pos):
        if index not in filled:
            raise _count_error(name, npos, min_pos, index, too_few=True)
    for index in range(npos, npos + nkw):
        if index not in filled and params[index] not in kwdefaults:
            raise TypeError(f"{name}() needs keyword-only argument {params[index]}")


def call(target, *args, **kwargs):
    """Calls a baseline function, method or class, binding the arguments as
    the extension modules do (their count and keyword messages), then runs it.

    Data-class initialisers are the standard library's on both sides and are
    called as they are.
    """
    func, lead = target, ()
    if inspect.ismethod(target):
        func, lead = target.__func__, (target.__self__,)
    elif isinstance(target, type):
        init = target.__dict__.get("__init__")
        if init is None or dataclasses.is_dataclass(target):
            return target(*args, **kwargs)
        _check_binding(init, (None, *args), kwargs)
        return target(*args, **kwargs)
    if inspect.isfunction(func):
        _check_binding(func, (*lead, *args), kwargs)
    return target(*args, **kwargs)
