// How errors leave the binding layer.
#pragma once

#include "binding/ref.h"

namespace binding {

// A frame that names traceback entries: made from `code` once, then reused for
// every entry it names (it never runs, so it has no state of its own to lose).
Ref make_traceback_frame(PyObject* code, PyObject* globals);

// Adds one traceback entry for `frame` to the exception being raised.
void add_traceback_entry(PyObject* frame);

}  // namespace binding
