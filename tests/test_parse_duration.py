import math
from fractions import Fraction
from decimal import Decimal

import pytest

from velmor_runtime.core.runtime import waiters
from velmor_runtime.core.runtime.waiters import _DURATION_UNITS, parse_duration


def test_units_table():
    assert _DURATION_UNITS == {"s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
    assert list(_DURATION_UNITS) == ["s", "m", "h", "d"]
    assert all(type(v) is float for v in _DURATION_UNITS.values())


class IntSub(int):
    def __float__(self):
        return 42.0


@pytest.mark.parametrize("value, seconds", [
    (90, 90.0), (2.5, 2.5), (True, 1.0), (0, 0.0), (-5, -5.0), (2**70, float(2**70)),
    (IntSub(3), 42.0),
])
def test_numbers_come_back_as_floats(value, seconds):
    result = parse_duration(value)
    assert type(result) is float and result == seconds


def test_exact_float_is_returned_as_is():
    value = 12.75
    assert parse_duration(value) is value
    assert math.isnan(parse_duration(float("nan")))
    assert parse_duration(float("-inf")) == float("-inf")


@pytest.mark.parametrize("text, seconds", [
    ("90", 90.0), ("30s", 30.0), ("5m", 300.0), ("1h", 3600.0), ("2h30m", 9000.0), ("1d", 86400.0),
    ("1h30", 3630.0), (" 5M ", 300.0), ("1h 30m", 5400.0), ("5 m", 300.0), ("1 2s", 12.0),
    ("1.5h", 5400.0), (".5m", 30.0), ("5.m", 300.0), ("30m2h", 9000.0), ("1m1m", 120.0),
    ("\u06633s", 33.0), ("\u0663s", 3.0), ("\u3000 1H\u2003", 3600.0), ("1d 2h 30m 15s", 95415.0),
    ("0.1s0.2s", 0.1 + 0.2),
])
def test_texts(text, seconds):
    result = parse_duration(text)
    assert type(result) is float and result == seconds


def test_str_subclass_is_accepted():
    class Text(str):
        pass

    assert parse_duration(Text("2m")) == 120.0


@pytest.mark.parametrize("value, message", [
    ("", "empty duration string"),
    ("   ", "empty duration string"),
    ("h", "duration unit 'h' with no preceding number in 'h'"),
    ("1hh", "duration unit 'h' with no preceding number in '1hh'"),
    ("5X", "unrecognized character 'x' in duration '5X'"),
    ("-5s", "unrecognized character '-' in duration '-5s'"),
    ("1e3", "unrecognized character 'e' in duration '1e3'"),
    ("1w", "unrecognized character 'w' in duration '1w'"),
    ("0", "duration must be positive: '0'"),
    ("0s", "duration must be positive: '0s'"),
    ("0.0h", "duration must be positive: '0.0h'"),
    (None, "unsupported duration type: NoneType"),
    (b"5s", "unsupported duration type: bytes"),
    ([1], "unsupported duration type: list"),
    (Fraction(1, 2), "unsupported duration type: Fraction"),
    (Decimal("1"), "unsupported duration type: Decimal"),
    (".", "could not convert string to float: '.'"),
    ("1.2.3s", "could not convert string to float: '1.2.3'"),
    ("\u00b2s", "could not convert string to float: '\u00b2'"),
])
def test_rejections(value, message):
    with pytest.raises(ValueError) as info:
        parse_duration(value)
    assert str(info.value) == message


def test_units_are_looked_up_at_each_call(namespace_order_kept, monkeypatch):
    namespace_order_kept(waiters)
    monkeypatch.setattr(waiters, "_DURATION_UNITS", {"s": 1.0, "w": 604800.0})
    assert parse_duration("1w2s") == 604802.0
    with pytest.raises(ValueError, match="unrecognized character 'm'"):
        parse_duration("5m")
    monkeypatch.setattr(waiters, "_DURATION_UNITS", {"s": Fraction(1, 3)})
    assert parse_duration("3s") == 1.0
    monkeypatch.delattr(waiters, "_DURATION_UNITS")
    with pytest.raises(NameError, match="name '_DURATION_UNITS' is not defined"):
        parse_duration("5s")
    assert parse_duration("5") == 5.0  # no unit letter, no lookup


def test_binding_errors():
    with pytest.raises(TypeError, match=r"parse_duration\(\) takes exactly 1 positional argument \(0 given\)"):
        parse_duration()
    assert parse_duration(value="1m") == 60.0
