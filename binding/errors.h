// How errors leave the binding layer.
#pragma once

#include "binding/ref.h"

namespace binding {

// A frame that names traceback entries: made from `code` once, then reused for
// every entry it names (it never runs, so it has no state of its own to lose).
Ref make_traceback_frame(PyObject* code, PyObject* globals);

// `raise exc`: an exception instance is raised as it is; an exception class is
// called with no arguments and the instance it returns is raised; anything
// else is a TypeError, with the interpreter's messages. Consumes nothing.
void raise_value(PyObject* exc);

// Adds one traceback entry for `frame` to the exception being raised.
void add_traceback_entry(PyObject* frame);

}  // namespace binding
