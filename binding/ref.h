// Owning reference to a Python object. Borrowed references stay plain
// PyObject* and are named as such at the point of use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace binding {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (or nullptr, which means a Python error is set).
    static Ref steal(PyObject* owned) noexcept { Ref r; r.p_ = owned; return r; }
    static Ref borrow(PyObject* borrowed) noexcept { Py_XINCREF(borrowed); return steal(borrowed); }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept { std::swap(p_, other.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

}  // namespace binding
