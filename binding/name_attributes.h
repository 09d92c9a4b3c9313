// The attribute accessors that the function and coroutine types share: both
// keep __name__ and __qualname__ as fields that only a str may replace.
#pragma once

#include "binding/ref.h"

namespace binding {

// A new reference to `o`, or to None for an absent field.
inline PyObject* or_none(PyObject* o) { return Py_NewRef(o ? o : Py_None); }

// Replaces a field that must hold a str; -1 with a TypeError otherwise.
inline int set_string(PyObject*& field, PyObject* value, const char* message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

// The __name__ and __qualname__ entries of a getset table, for an object
// type with `name` and `qualname` fields.
template <class Object>
struct NameAttributes {
    static Object* of(PyObject* self) { return reinterpret_cast<Object*>(self); }
    static PyObject* get_name(PyObject* self, void*) { return or_none(of(self)->name); }
    static int set_name(PyObject* self, PyObject* value, void*) {
        return set_string(of(self)->name, value, "__name__ must be set to a string object");
    }
    static PyObject* get_qualname(PyObject* self, void*) { return or_none(of(self)->qualname); }
    static int set_qualname(PyObject* self, PyObject* value, void*) {
        return set_string(of(self)->qualname, value, "__qualname__ must be set to a string object");
    }
    static constexpr PyGetSetDef name{"__name__", get_name, set_name, nullptr, nullptr};
    static constexpr PyGetSetDef qualname{"__qualname__", get_qualname, set_qualname, nullptr, nullptr};
};

}  // namespace binding
