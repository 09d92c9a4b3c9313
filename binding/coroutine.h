// The coroutine type that asynchronous functions return.
#pragma once

#include "binding/function_object.h"

namespace binding {

// Creates the coroutine for one call of `f`, holding the bound arguments.
// Nothing of the body runs until it is first resumed.
Ref make_coroutine(FunctionObject* f, PyObject* const* args);

bool ready_coroutine_types();

}  // namespace binding
