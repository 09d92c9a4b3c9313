// Attribute names with a per-name cache, for reading, replacing and calling
// instance attributes the way `obj.name`, `obj.name = v` and `obj.name(...)`
// do. A cache entry is keyed by the exact type and its version tag, and is
// made only when the type uses the generic attribute protocol and no data
// descriptor (or descriptor of a mutable class) sits under the name: the rule
// the interpreter's own specialiser follows. The fast tier then works on the
// instance's inline values (binding/instance_values.h); anything else, and
// every guard that fails, takes PyObject_GetAttr / PyObject_SetAttr.
#pragma once

#include "binding/constants.h"
#include "binding/instance_values.h"

namespace binding {

// What one type does with one name, as seen under one version tag.
struct AttrEntry {
    PyTypeObject* type = nullptr;  // compared only; valid while `version` matches
    unsigned int version = 0;      // 0: empty
    bool readable = false;         // the value may be read in place ...
    bool writable = false;         // ... or replaced in place
    bool dictless = false;         // instances have no attribute dict at all
    Py_ssize_t index = -1;         // the name's slot in the shared keys; -1 while absent
    Py_ssize_t keys_length = 0;    // the shared keys' length when `index` was looked up
    PyObject* method = nullptr;    // borrowed from the type: a method descriptor under the name
};

class Attr {
public:
    explicit Attr(const char* text) noexcept : name_(text) {}
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    PyObject* name() const noexcept { return name_.get(); }  // borrowed, interned
    operator PyObject*() const noexcept { return name_.get(); }

    // `obj.name`
    Ref read(PyObject* obj) const {
        if (PyObject** slot = filled_slot(obj, &AttrEntry::readable)) return Ref::borrow(*slot);
        return Ref::steal(PyObject_GetAttr(obj, name_.get()));
    }
    // `obj.name = value`; false with an error set.
    bool write(PyObject* obj, PyObject* value) const {
        if (PyObject** slot = filled_slot(obj, &AttrEntry::writable)) {
            PyObject* old = *slot;
            *slot = Py_NewRef(value);
            Py_DECREF(old);
            return true;
        }
        return PyObject_SetAttr(obj, name_.get(), value) == 0;
    }
    // `obj.name(*args)`: `args` holds `nargs` arguments from `args[1]` on;
    // `args[0]` is where `obj` goes.
    Ref call(PyObject* obj, PyObject** args, std::size_t nargs) const;

private:
    PyObject** filled_slot(PyObject* obj, bool AttrEntry::*allowed) const {
        if (!inline_values_enabled()) return nullptr;
        const AttrEntry* e = entry_for(Py_TYPE(obj));
        if (!e || !(e->*allowed) || e->index < 0) return nullptr;
        PyObject** values = instance_values(obj);
        if (!values || !values[e->index]) return nullptr;
        return values + e->index;
    }
    const AttrEntry* entry_for(PyTypeObject* type) const {
        for (AttrEntry& e : entries_) {
            if (e.type != type || e.version != type->tp_version_tag) continue;
            if (e.index >= 0 || e.keys_length < 0) return &e;
            return refreshed(e);
        }
        return fill(type);
    }
    const AttrEntry* refreshed(AttrEntry& e) const;
    const AttrEntry* fill(PyTypeObject* type) const;

    static constexpr int kEntries = 4;
    Str name_;
    mutable AttrEntry entries_[kEntries];
    mutable int next_ = 0;
};

// `obj.name`, through the name's cache when it has one.
inline Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }
inline Ref attr(PyObject* obj, const Attr& name) { return name.read(obj); }

}  // namespace binding
