// Running a coroutine: resumption with a value or an exception, delegation to
// the awaited object, closing and finalisation. The type's slots (coroutine.cpp)
// are thin shells over these.
#pragma once

#include "binding/coroutine.h"

namespace binding {

// `send(value)`: the result of the await the body is suspended on.
PySendResult coroutine_send(Coroutine* co, PyObject* value, PyObject** result);

// `throw(type[, value[, traceback]])`; `value` and `traceback` may be nullptr.
PySendResult coroutine_throw(Coroutine* co, PyObject* type, PyObject* value, PyObject* traceback,
                             PyObject** result);

// `close()`: None, or null with the error set.
Ref coroutine_close(Coroutine* co);

// At destruction: warns about a coroutine never started, closes a suspended
// one; failures are reported as unraisable.
void coroutine_finalize(Coroutine* co);

// Drops the body's frame, locals, arguments and saved exception state; the
// coroutine is finished from then on.
void coroutine_release(Coroutine* co);

// The method-call form of a send result: the yielded value, or null with
// StopIteration (carrying the return value) or the error set.
PyObject* as_method_result(PySendResult status, PyObject* result);

}  // namespace binding
