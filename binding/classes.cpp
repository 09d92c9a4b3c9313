// Classes made with the semantics of a class statement.
#include "binding/module.h"

namespace binding {
namespace {

// Replaces every base that is not a class but provides __mro_entries__ by the
// entries it returns, as a class statement does.
Ref resolve_bases(PyObject* bases, bool& changed) {
    // `changed` tells define_class whether any base was replaced, which decides whether
    // __orig_bases__ is recorded.
    changed = false;
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);  // borrowed
        Ref mro_entries;
        // A class is always kept as it is. Only a base that is not a class is asked for
        // __mro_entries__.
        if (!PyType_Check(base)) {
            mro_entries = Ref::steal(PyObject_GetAttrString(base, "__mro_entries__"));
            if (!mro_entries) {
                // A base with no __mro_entries__ is appended unchanged.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
                PyErr_Clear();
            }
        }
        if (!mro_entries) {
            if (PyList_Append(resolved.get(), base) < 0) return Ref();
            continue;
        }
        // The hook receives the whole original bases tuple, not the partly resolved list.
        Ref entries = Ref::steal(PyObject_CallOneArg(mro_entries.get(), bases));
        if (!entries) return Ref();
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return Ref();
        }
        changed = true;
        // The returned entries are spliced in at the end, in place of the base. Example: bases (A,
        // g), where g.__mro_entries__ returns (G,), resolve to (A, G). An empty tuple removes the
        // base.
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) return Ref();
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases, or `type` when there are none.
Ref calculate_metaclass(PyObject* bases) {
    // Starting from `type` means no bases yields `type`.
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // Keeps the current winner when it already derives from this base's metaclass, and takes
        // the candidate when the candidate derives from the winner. Example: metaclasses `type`
        // then M, with M a subclass of type, leave M as the winner. Two unrelated metaclasses are
        // a conflict.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return Ref();
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) {
    // A metaclass with no __prepare__ gets a plain new dict as its namespace.
    Ref prepare = Ref::steal(PyObject_GetAttrString(meta, "__prepare__"));
    if (!prepare) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
        return Ref::steal(PyDict_New());
    }
    Ref ns = Ref::steal(PyObject_CallFunctionObjArgs(prepare.get(), name, bases, nullptr));
    // The mapping check runs only when the call succeeded. A failed call returns its empty Ref
    // with the error already set.
    if (ns && !PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     reinterpret_cast<PyTypeObject*>(meta)->tp_name, Py_TYPE(ns.get())->tp_name);
        return Ref();
    }
    return ns;
}

bool set_string_item(PyObject* mapping, const char* key, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyMapping_SetItemString(mapping, key, value.get()) == 0;
}

// A dict-factory field becomes a call to field(default_factory=dict). Any other field becomes its
// plain default value. fill_namespace never asks here for a Required field without a factory.
Ref field_default(ModuleBuilder& m, const Field& f) {
    if (f.dict_factory) {
        // Uses whatever `field` the module's globals hold, so it must be bound before this class
        // is defined.
        Ref make_field = m.global("field");
        if (!make_field) return Ref();
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs ||
            PyDict_SetItemString(kwargs.get(), "default_factory", reinterpret_cast<PyObject*>(&PyDict_Type)) < 0)
            return Ref();
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!empty) return Ref();
        return Ref::steal(PyObject_Call(make_field.get(), empty.get(), kwargs.get()));
    }
    switch (f.default_value.kind) {
        case Default::Kind::None: return none();
        case Default::Kind::Int: return Ref::steal(PyLong_FromLongLong(f.default_value.int_value));
        case Default::Kind::Float: return Ref::steal(PyFloat_FromDouble(f.default_value.float_value));
        case Default::Kind::Required: break;
    }
    return Ref();
}

// Runs the class body: the namespace entries in source order.
bool fill_namespace(ModuleBuilder& m, const ClassSpec& spec, PyObject* ns) {
    // __module__, __qualname__ and the optional __doc__ go in first, as the start of a class body
    // sets them. __qualname__ is the bare spec.name.
    if (PyMapping_SetItemString(ns, "__module__", m.full_name()) < 0 ||
        !set_string_item(ns, "__qualname__", spec.name) ||
        (spec.doc && !set_string_item(ns, "__doc__", spec.doc)))
        return false;

    Ref annotations;
    for (const Member& member : spec.members) {
        // The annotations dict is made, and stored in the namespace, only when at least one member
        // is a field. A class with no fields therefore gets no __annotations__.
        if (member.field && !annotations) {
            annotations = Ref::steal(PyDict_New());
            if (!annotations || PyMapping_SetItemString(ns, "__annotations__", annotations.get()) < 0) return false;
        }
    }
    for (const Member& member : spec.members) {
        if (member.field) {
            const Field& f = *member.field;
            // The annotation is stored as its source text, not as an evaluated object.
            if (!set_string_item(annotations.get(), f.name, f.annotation)) return false;
            // A required field with no factory is annotated only, with no class attribute, just as
            // `x: int` in a class body.
            if (f.default_value.kind == Default::Kind::Required && !f.dict_factory) continue;
            Ref value = field_default(m, f);
            if (!value || PyMapping_SetItemString(ns, f.name, value.get()) < 0) return false;
            continue;
        }
        Ref fn = m.function(*member.function, spec.name);
        // Wraps the function by calling the classmethod type on it. If the call fails, `fn` is
        // empty and the check below returns false.
        if (fn && member.is_classmethod)
            fn = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fn.get()));
        if (!fn || PyMapping_SetItemString(ns, member.function->name, fn.get()) < 0) return false;
    }
    return true;
}

}  // namespace

// Follows the steps of a class statement: it resolves base names from globals, applies
// __mro_entries__, picks the metaclass, prepares and fills the namespace, calls the metaclass,
// applies decorators, then binds the class in the module dict.
bool ModuleBuilder::define_class(const ClassSpec& spec) {
    Ref orig_bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.bases.size())));
    if (!orig_bases) return false;
    for (std::size_t i = 0; i < spec.bases.size(); ++i) {
        Ref base = global(spec.bases[i]);
        if (!base) return false;
        // release() hands the reference to the tuple, because PyTuple_SET_ITEM takes ownership.
        PyTuple_SET_ITEM(orig_bases.get(), static_cast<Py_ssize_t>(i), base.release());
    }
    bool changed = false;
    Ref bases = resolve_bases(orig_bases.get(), changed);
    if (!bases) return false;
    Ref meta = calculate_metaclass(bases.get());
    if (!meta) return false;
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) return false;
    Ref ns = prepare_namespace(meta.get(), name.get(), bases.get());
    if (!ns || !fill_namespace(*this, spec, ns.get())) return false;
    // __orig_bases__ is set only when __mro_entries__ replaced some base, as a class statement
    // does.
    if (changed && PyMapping_SetItemString(ns.get(), "__orig_bases__", orig_bases.get()) < 0) return false;

    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(meta.get(), name.get(), bases.get(), ns.get(), nullptr));
    // Decorators run from the last listed to the first, as stacked decorators do. The loop stops
    // as soon as a call fails, leaving `cls` empty.
    for (auto it = spec.decorators.rbegin(); cls && it != spec.decorators.rend(); ++it) {
        Ref decorator = global(*it);
        if (!decorator) return false;
        cls = Ref::steal(PyObject_CallOneArg(decorator.get(), cls.get()));
    }
    return cls && PyDict_SetItem(dict(), name.get(), cls.get()) == 0;
}

}  // namespace binding
