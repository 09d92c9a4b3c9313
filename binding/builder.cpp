// What a module body does to its namespace: imports, definitions, globals.
#include "binding/module.h"

namespace binding {

// Interns the key so that later lookups in the module dict can match by identity. If interning or
// insertion fails, the result is false and the failing call has set the error.
bool ModuleBuilder::set(const char* name, PyObject* value) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return key && PyDict_SetItem(dict_, key.get(), value) == 0;
}

// When interning fails, the result is an empty Ref with the error set, and lookup_global is never
// called.
Ref ModuleBuilder::global(const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return key ? lookup_global(dict_, key.get()) : Ref();
}

// Passes dict_ as the globals of the import and uses level 0, so the import is absolute. The
// result is bound under the exact text of `module`.
bool ModuleBuilder::import_module(const char* module) {
    Ref imported = Ref::steal(PyImport_ImportModuleLevel(module, dict_, nullptr, nullptr, 0));
    return imported && set(module, imported.get());
}

// Imports with a fromlist of interned names, so the call returns the named module itself rather
// than its top package. Each name is then bound in this module's dict. `level` is the count of
// leading dots in a relative `from ... import`.
bool ModuleBuilder::import_from(const char* module, std::initializer_list<const char*> names, int level) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* s = PyUnicode_InternFromString(name);
        // The tuple already owns the names stored before this one, so dropping the tuple on return
        // releases them.
        if (!s) return false;
        PyTuple_SET_ITEM(fromlist.get(), i++, s);
    }
    Ref imported = Ref::steal(PyImport_ImportModuleLevel(module, dict_, nullptr, fromlist.get(), level));
    if (!imported) return false;
    // The fromlist tuple doubles as the list of names to bind, in the order they were given.
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);  // borrowed
        Ref value = Ref::steal(PyObject_GetAttr(imported.get(), name));
        if (!value) {
            // Only a missing attribute falls through to the submodule check; any other error is
            // passed on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            // A submodule that is imported but not yet bound on its package.
            Ref package = Ref::steal(PyObject_GetAttrString(imported.get(), "__name__"));
            // Example: a package named "pkg" and the name "sub" give "pkg.sub", which is then
            // looked up in sys.modules.
            Ref submodule_name = package ? Ref::steal(PyUnicode_FromFormat("%S.%S", package.get(), name)) : Ref();
            if (!submodule_name) return false;
            PyObject* submodule = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule_name.get());
            if (!submodule) {
                // If the sys.modules lookup itself raised, that error is kept. Otherwise an
                // ImportError reports the name, as a from-import would.
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
                return false;
            }
            value = Ref::borrow(submodule);
        }
        if (PyDict_SetItem(dict_, name, value.get()) < 0) return false;
    }
    return true;
}

// The function gets this module's dict as its globals, plus the module's full name and source
// file. `class_name` is passed through for functions in a class body; fill_namespace passes the
// class name here.
Ref ModuleBuilder::function(const FunctionSpec& spec, const char* class_name) {
    return make_function(spec, dict_, full_name_, source_file_, class_name);
}

bool ModuleBuilder::def(const FunctionSpec& spec) {
    Ref f = function(spec);
    return f && set(spec.name, f.get());
}

}  // namespace binding
