// Code objects: they carry a function's names and parameter counts for
// introspection, and name the entries that the binding layer adds to tracebacks.
#pragma once

#include "binding/ref.h"

namespace binding {

struct CodeShape {
    PyObject* name;            // co_name
    PyObject* qualname;        // co_qualname
    PyObject* filename;        // co_filename
    PyObject* varnames;        // tuple: parameters, then locals
    int argcount = 0;
    int kwonlyargcount = 0;
    int flags = 0;
    int firstlineno = 1;
};

Ref make_code(const CodeShape& shape);

// A code object with no parameters, used only to name a traceback entry.
Ref make_traceback_code(PyObject* name, PyObject* filename, int line);

}  // namespace binding
