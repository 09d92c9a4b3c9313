// How errors leave the binding layer.
#pragma once

#include "binding/ref.h"

#include <exception>
#include <new>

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

// Runs `step` where the interpreter has called us. A C++ exception from
// inside (`new` or a growing std::string out of memory) must not unwind
// through the interpreter's frames: it becomes a Python error here, and the
// edge returns its failure value (a null Ref, false).
template <class Step>
auto python_errors_from(Step&& step) noexcept -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "a C++ exception escaped: %s", e.what());
    }
    return {};
}

}  // namespace binding
