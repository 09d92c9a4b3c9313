/*
 * Builds code objects from the interpreter's empty code object. make_code takes one and swaps in
 * parameter counts, flags, local names and both names through its replace() method.
 * make_traceback_code returns the empty object as it is, to label a traceback entry.
 */
#include "binding/code.h"

namespace binding {
namespace {

// The interpreter's own empty code object: a valid instruction stream whose
// line table points at `line`, so tracebacks and frames built on it render.
Ref empty_code(PyObject* filename, PyObject* name, int line) {
    const char* file_text = PyUnicode_AsUTF8(filename);
    // The name is converted only when the filename converted. Either failure leaves its error set
    // and returns an empty Ref.
    const char* name_text = file_text ? PyUnicode_AsUTF8(name) : nullptr;
    if (!name_text) return Ref();
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_text, name_text, line)));
}

}  // namespace

Ref make_code(const CodeShape& shape) {
    Ref base = empty_code(shape.filename, shape.name, shape.firstlineno);
    if (!base) return base;
    Ref replace = Ref::steal(PyObject_GetAttrString(base.get(), "replace"));
    if (!replace) return Ref();
    // co_nlocals is taken from the length of varnames, so varnames must be a tuple holding the
    // parameters first, then the other locals.
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:n,s:O,s:O,s:O}",
                                          "co_argcount", shape.argcount,
                                          "co_kwonlyargcount", shape.kwonlyargcount,
                                          "co_flags", shape.flags,
                                          "co_nlocals", PyTuple_GET_SIZE(shape.varnames),
                                          "co_varnames", shape.varnames,
                                          "co_name", shape.name,
                                          "co_qualname", shape.qualname));
    if (!kwargs) return Ref();
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Ref();
    // replace() is called with keywords only and returns a new code object.
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

Ref make_traceback_code(PyObject* name, PyObject* filename, int line) {
    return empty_code(filename, name, line);
}

}  // namespace binding
