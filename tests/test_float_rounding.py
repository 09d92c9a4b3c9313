"""The binding rounds exact floats itself (`round(x, 6)` in the ledger's trace)
while `builtins.round` is the interpreter's own. Its answers must be the
builtin's, bit for bit, on millions of values: random doubles of every
magnitude, values on the decimal grid and halfway between its points (the
ties that round half to even), and the edges of the range it handles (values
it cannot settle go to the builtin)."""
import array
import builtins
import math
import random
import struct

import pytest


def doubles(seed, count):
    rng = random.Random(seed)
    out = array.array("d")
    bits = struct.Struct("<Q")
    for _ in range(count // 4):
        # any bit pattern: every exponent, subnormals, infinities and NaNs
        out.append(struct.unpack("<d", bits.pack(rng.getrandbits(64)))[0])
        # the magnitudes a ledger holds
        out.append(rng.uniform(-1e4, 1e4) * 10.0 ** rng.randint(-12, 6))
        # on the 6-digit grid, and a hair off it
        k = rng.randint(-10 ** 12, 10 ** 12)
        out.append(k / 1e6)
        out.append(math.nextafter(k / 1e6, rng.choice([-math.inf, math.inf])))
    return out


def ties(count):
    # Exact binary values halfway between two 6-digit decimals: odd / 2**7
    # (and odd * 5**j / 2**(7+j)), with integer parts of growing size.
    out = array.array("d")
    for i in range(count):
        odd = 2 * i + 1
        for j in range(0, 4):
            x = odd * 5 ** j / 2 ** (7 + j)
            out.extend([x, -x, x + 2 ** 20, x + 2 ** 32])
    return out


EDGES = array.array("d", [
    0.0, -0.0, 5e-7, -5e-7, 4.9999999999999996e-07, 5.000000000000001e-07, 1e-6, 0.5e-6, 1.5e-6, 2.5e-6,
    5e-324, -5e-324, 2.2250738585072014e-308, 2 ** 53 / 1e6, math.nextafter(2 ** 53 / 1e6, 0), 2 ** 33,
    9007199254.740991, 9007199254.740993, 1e10, 1e15, 1.7976931348623157e308, math.inf, -math.inf, math.nan,
    0.0078125, 0.0234375, 1.0000005, 2.675, 0.125, 0.375,
    # large values: on the grid whatever their size, or off it past what a double counts exactly
    1e12 - 0.25, 1e12 - 0.001, 2 ** 40 + 2 ** -12, 2 ** 52 + 0.5, 123456789012.3456789, 1e22, 2 ** 70 + 2 ** 20,
])


def builtin_rounding(values, ndigits):
    return array.array("d", (round(x, ndigits) for x in values))


def same_bits(a, b):
    return a.tobytes() == b.tobytes()


# The leak hunter reruns every test; millions of values add nothing to what
# the small tests below show it about references.
@pytest.mark.no_refleak_check
@pytest.mark.parametrize("make", [lambda: doubles(20260513, 2_000_000), lambda: ties(100_000), lambda: EDGES],
                         ids=["random", "ties", "edges"])
def test_rounding_to_six_digits_is_the_builtins(probe, make):
    values = make()
    packed, answered = probe.round_doubles(values.tobytes(), 6)
    ours = array.array("d", packed)
    expected = builtin_rounding(values, 6)
    if not same_bits(ours, expected):
        first = next(i for i in range(len(values))
                     if struct.pack("d", ours[i]) != struct.pack("d", expected[i]))
        pytest.fail(f"round({values[first]!r}, 6): {ours[first]!r} != {expected[first]!r}")
    # Most values are answered here; the rest fall back to the builtin.
    assert answered.count(1) > len(values) // 2


@pytest.mark.no_refleak_check
@pytest.mark.parametrize("ndigits", [0, 1, 2, 3, 9, 15])
def test_other_digit_counts(probe, ndigits):
    values = doubles(ndigits, 200_000) + ties(2_000) + EDGES
    packed, _ = probe.round_doubles(values.tobytes(), ndigits)
    assert same_bits(array.array("d", packed), builtin_rounding(values, ndigits))


class FloatSub(float):
    def __round__(self, ndigits=None):
        return ("FloatSub.__round__", ndigits)


def test_subclasses_and_other_numbers_go_to_round(probe):
    assert probe.round_builtin(FloatSub(1.5), 6) == ("FloatSub.__round__", 6)
    assert probe.round_builtin(7, 6) == 7
    assert probe.round_builtin(2 ** 80 + 0.5, 6) == round(2 ** 80 + 0.5, 6)
    with pytest.raises(TypeError, match="type str doesn't define __round__ method"):
        probe.round_builtin("1", 6)


def test_a_rebound_round_is_called(probe, monkeypatch):
    calls = []

    def fake(x, n):
        calls.append((x, n))
        return "rebound"

    monkeypatch.setattr(builtins, "round", fake)
    assert probe.round_builtin(0.1234567, 6) == "rebound"
    monkeypatch.setattr(builtins, "round", math.floor)   # another builtin function
    with pytest.raises(TypeError):
        probe.round_builtin(0.5, 6)
    monkeypatch.undo()
    assert calls == [(0.1234567, 6)]
    assert probe.round_builtin(0.1234567, 6) == 0.123457
