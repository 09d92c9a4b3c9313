#include "binding/attrs.h"

namespace binding {
namespace {

// True when nothing under `name` on the type takes part in instance attribute
// access beyond the instance's own value: no entry at all, or a class
// attribute of an immutable type without __set__ (a default value, a method).
// A descriptor of a mutable class could gain __set__ without the owner's
// version changing, so it is left to the generic path.
bool instance_value_wins(PyObject* descr) {
    if (!descr) return true;
    PyTypeObject* kind = Py_TYPE(descr);
    return (kind->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && !kind->tp_descr_set;
}

// Only through its values slot could the instance shadow a method of its
// class: an instance with a real dict takes the generic path.
bool shadow_free(const AttrEntry& e, PyObject* obj) {
    if (e.dictless) return true;
    PyObject** values = instance_values(obj);
    return values && (e.index < 0 || !values[e.index]);
}

bool is_method(PyObject* descr) {
    return descr && (Py_TYPE(descr)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) && instance_value_wins(descr);
}

}  // namespace

// An entry whose name had no slot yet is looked up again once the shared
// keys have grown (they only ever grow, and a slot never moves).
const AttrEntry* Attr::refreshed(AttrEntry& e) const {
    Py_ssize_t length = shared_keys_length(e.type);
    if (length != e.keys_length) {
        e.index = shared_key_index(e.type, name_.get());
        e.keys_length = length;
    }
    return &e;
}

const AttrEntry* Attr::fill(PyTypeObject* type) const {
    PyObject* descr = _PyType_Lookup(type, name_.get());  // borrowed; also assigns the version tag
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) return nullptr;
    Py_ssize_t length = shared_keys_length(type);
    bool generic_get = type->tp_getattro == PyObject_GenericGetAttr;
    bool value_wins = length >= 0 && instance_value_wins(descr);
    AttrEntry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    // A type that answers for itself, or keeps no inline values, is
    // remembered too, so that it pays for the lookup once per version.
    e.type = type;
    e.version = type->tp_version_tag;
    e.readable = generic_get && value_wins;
    e.writable = type->tp_setattro == PyObject_GenericSetAttr && value_wins;
    e.dictless = type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    e.index = length >= 0 ? shared_key_index(type, name_.get()) : -1;
    e.keys_length = length;
    e.method = (generic_get && (length >= 0 || e.dictless) && is_method(descr)) ? descr : nullptr;
    return &e;
}

Ref Attr::call(PyObject* obj, PyObject** args, std::size_t nargs) const {
    args[0] = obj;
    if (inline_values_enabled()) {
        const AttrEntry* e = entry_for(Py_TYPE(obj));
        if (e && e->method && shadow_free(*e, obj)) {
            Ref method = Ref::borrow(e->method);  // the call may change the class
            return Ref::steal(PyObject_Vectorcall(method.get(), args, nargs + 1, nullptr));
        }
    }
    return Ref::steal(PyObject_VectorcallMethod(name_.get(), args, nargs + 1, nullptr));
}

}  // namespace binding
