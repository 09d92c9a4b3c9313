#include "binding/ops.h"

#include "binding/constants.h"
#include "binding/function.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace binding {
namespace {

Str k_round{"round"};
Str k_builtins{"builtins"};

// Set once a `round` found in the builtins proved to be the interpreter's
// own; held, so that its address cannot come back as another object.
PyObject* verified_round = nullptr;

bool is_original_round(PyObject* fn) {
    if (fn == verified_round) return true;
    if (!PyCFunction_CheckExact(fn)) return false;
    auto* c = reinterpret_cast<PyCFunctionObject*>(fn);
    if (std::strcmp(c->m_ml->ml_name, "round") != 0) return false;
    PyObject* module = c->m_module;  // the defining module's name
    if (!module || !PyUnicode_CheckExact(module) || !_PyUnicode_EQ(module, k_builtins)) return false;
    Py_XSETREF(verified_round, Py_NewRef(fn));
    return true;
}

static_assert(std::numeric_limits<double>::is_iec559, "the rounding reads IEEE 754 doubles");

constexpr int kMaxDigits = 15;
constexpr std::uint64_t kPow5[kMaxDigits + 1] = {
    1ULL, 5ULL, 25ULL, 125ULL, 625ULL, 3125ULL, 15625ULL, 78125ULL, 390625ULL, 1953125ULL, 9765625ULL,
    48828125ULL, 244140625ULL, 1220703125ULL, 6103515625ULL, 30517578125ULL};
constexpr double kPow10[kMaxDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

namespace detail {

int compare_generic(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

int compare_int_zero_generic(PyObject* value, int op) {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    return compare_generic(value, zero.get(), op);
}

int compare_float_zero_generic(PyObject* value, int op) {
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    if (!zero) return -1;
    return compare_generic(value, zero.get(), op);
}

}  // namespace detail

// The interpreter rounds a float to `ndigits` decimals by writing its exact
// value as a decimal string correctly rounded (half to even) at that digit,
// then reading the string back correctly rounded. Here the exact value times
// 10**ndigits is m * 5**ndigits * 2**(e + ndigits) with integers only, which
// is rounded half to even to the integer N; the result is the double nearest
// to N / 10**ndigits, which one IEEE division gives while N and 10**ndigits
// are both exact doubles. A value already on the grid is its own result,
// whatever its size. Beyond that the caller falls back.
bool round_double(double x, int ndigits, double& out) {
    if (ndigits < 0 || ndigits > kMaxDigits) return false;
    if (!std::isfinite(x) || x == 0.0) {  // nan, infinities and zeros round to themselves
        out = x;
        return true;
    }
    // |x| = mantissa * 2**exponent, read from the IEEE 754 fields.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // subnormal
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    int shift = exponent + ndigits;  // |x| * 10**ndigits = scaled * 2**shift
    unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPow5[ndigits];
    if (shift >= 0) {  // x * 10**ndigits is an integer: x is on the grid already
        out = x;
        return true;
    }
    int s = -shift;
    unsigned __int128 n = 0;
    if (s < 127) {
        unsigned __int128 one = 1;
        n = scaled >> s;
        unsigned __int128 rest = scaled & ((one << s) - 1);
        if (rest == 0) {
            out = x;
            return true;
        }
        unsigned __int128 half = one << (s - 1);
        if (rest > half || (rest == half && (n & 1))) ++n;
    }  // else below half of the last digit: rounds to zero
    if (n >= (static_cast<unsigned __int128>(1) << 53)) return false;
    if (n == 0) {
        out = std::copysign(0.0, x);
        return true;
    }
    double magnitude = static_cast<double>(static_cast<std::uint64_t>(n)) / kPow10[ndigits];
    out = x < 0 ? -magnitude : magnitude;
    return true;
}

Ref round_builtin(PyObject* value, int ndigits) {
    Ref round = lookup_global(nullptr, k_round);
    if (!round) return round;
    double rounded = 0.0;
    if (PyFloat_CheckExact(value) && is_original_round(round.get()) &&
        round_double(PyFloat_AS_DOUBLE(value), ndigits, rounded))
        return Ref::steal(PyFloat_FromDouble(rounded));
    Ref digits = Ref::steal(PyLong_FromLong(ndigits));
    if (!digits) return digits;
    PyObject* args[] = {value, digits.get()};
    return Ref::steal(PyObject_Vectorcall(round.get(), args, 2, nullptr));
}

}  // namespace binding
