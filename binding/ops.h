// Python operators applied the way source code applies them, with the fast
// paths that the interpreter's own specialised instructions take for exact
// built-in types. Subclasses and every other type take the generic protocol.
#pragma once

#include "binding/ref.h"

namespace binding {

namespace detail {
int compare_generic(PyObject* a, PyObject* b, int op);
int compare_int_zero_generic(PyObject* value, int op);
int compare_float_zero_generic(PyObject* value, int op);

inline bool apply(double a, double b, int op) {
    switch (op) {
        case Py_LT: return a < b;
        case Py_LE: return a <= b;
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_GT: return a > b;
        default: return a >= b;
    }
}

inline bool apply(long long a, long long b, int op) {
    switch (op) {
        case Py_LT: return a < b;
        case Py_LE: return a <= b;
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_GT: return a > b;
        default: return a >= b;
    }
}

// The value of an exact int that fits in a long long; false otherwise.
inline bool small_int(PyObject* value, long long& out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value, &overflow);
    return !overflow;  // an exact int raises nothing here
}
}  // namespace detail

// `a <op> b` taken as a truth value, as `if a <op> b:` would: the rich
// comparison, then the truth of its result. Unlike PyObject_RichCompareBool
// there is no shortcut for identical objects, so `nan != nan` holds here too.
// Returns 1 or 0, or -1 with an error set.
inline int compare(PyObject* a, PyObject* b, int op) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return detail::apply(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), op);
    long long x, y;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b) && detail::small_int(a, x) && detail::small_int(b, y))
        return detail::apply(x, y, op);
    if ((op == Py_EQ || op == Py_NE) && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b))
        return (a == b || _PyUnicode_EQ(a, b)) == (op == Py_EQ);
    return detail::compare_generic(a, b, op);
}

// `value <op> 0`, with the int 0 the source writes, but no int object made.
inline int compare_zero(PyObject* value, int op) {
    if (PyFloat_CheckExact(value)) return detail::apply(PyFloat_AS_DOUBLE(value), 0.0, op);
    if (PyLong_CheckExact(value)) return detail::apply(static_cast<long long>(_PyLong_Sign(value)), 0LL, op);
    return detail::compare_int_zero_generic(value, op);
}

// `value <op> 0.0`: the same for exact floats and ints (their comparisons
// are exact), a float zero for every other type.
inline int compare_zero_float(PyObject* value, int op) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return compare_zero(value, op);
    return detail::compare_float_zero_generic(value, op);
}

// The sum of two exact floats or two exact ints that fit a long long;
// nullptr (no error set) for anything else.
inline PyObject* add_exact(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b));
    long long x, y, sum;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b) && detail::small_int(a, x) && detail::small_int(b, y) &&
        !__builtin_add_overflow(x, y, &sum))
        return PyLong_FromLongLong(sum);
    return nullptr;
}

// `a += b` on a value (the result is what to store back)
inline Ref add_in_place(PyObject* a, PyObject* b) {
    if (PyObject* sum = add_exact(a, b)) return Ref::steal(sum);
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyNumber_InPlaceAdd(a, b));
}

// `a + b`
inline Ref add(PyObject* a, PyObject* b) {
    if (PyObject* sum = add_exact(a, b)) return Ref::steal(sum);
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyNumber_Add(a, b));
}

// `a - b`
inline Ref subtract(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) - PyFloat_AS_DOUBLE(b)));
    long long x, y, difference;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b) && detail::small_int(a, x) && detail::small_int(b, y) &&
        !__builtin_sub_overflow(x, y, &difference))
        return Ref::steal(PyLong_FromLongLong(difference));
    return Ref::steal(PyNumber_Subtract(a, b));
}

// `round(value, ndigits)` with the builtin `round`, as the name resolves in
// the builtins at this moment. An exact float is rounded here while that
// name is still the interpreter's own `round`.
Ref round_builtin(PyObject* value, int ndigits);

// The exact-float rounding behind round_builtin: false when `x` is outside
// the range where it is exact (then the interpreter's rounding must run).
bool round_double(double x, int ndigits, double& out);

}  // namespace binding
