// Placeholder until the coroutine type lands: no module defines an
// asynchronous function yet.
#include "binding/coroutine.h"

namespace binding {

Ref make_coroutine(FunctionObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "asynchronous functions are not supported yet");
    return Ref();
}

bool ready_coroutine_types() { return true; }

}  // namespace binding
