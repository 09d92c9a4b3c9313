// How errors leave the binding layer.
#pragma once

#include "binding/ref.h"

namespace binding {

// Adds one traceback entry, named by `code`, to the exception being raised.
void add_traceback_entry(PyObject* code, PyObject* globals);

}  // namespace binding
