// The coroutine type that asynchronous functions return, and its layout. One
// allocation holds the object, the bound arguments, the body's locals and,
// once its size is known, the body's frame:
//
//   Coroutine | PyObject* args[nargs] | Ref locals[nlocals] | pad | frame area
//
// Bodies see none of this: they get an AsyncCall (binding/async.h).
#pragma once

#include "binding/async.h"
#include "binding/function_object.h"

#include <cstdint>

namespace binding {

enum class CoroutineState : std::uint8_t { Created, Running, Suspended, Finished };

struct Coroutine {
    PyObject_VAR_HEAD              // ob_size: bytes after the fixed part
    FunctionObject* function;      // the function that made it (owned)
    PyObject* name;                // __name__
    PyObject* qualname;            // __qualname__
    PyObject* awaiting;            // the object it delegates to while suspended, or nullptr
    PyObject* transfer;            // the value crossing an await: yielded out, or sent back in
    PyObject* frame_object;        // cr_frame, made on first read
    PyObject* origin;              // cr_origin: where it was made, when origin tracking is on
    PyObject* weakrefs;
    _PyErr_StackItem exc_state;    // exc_value owned
    Task::Handle body;             // the started body's frame, until it finishes
    Call bound;                    // args point into this object; globals borrowed from function
    std::uint16_t nargs;
    std::uint16_t nlocals;
    std::uint32_t frame_offset;    // from the start of the object
    std::uint32_t frame_capacity;  // bytes available for the body's frame
    CoroutineState state;

    PyObject** args() noexcept { return reinterpret_cast<PyObject**>(this + 1); }
    Ref* locals() noexcept { return reinterpret_cast<Ref*>(args() + nargs); }
    void* frame_area() noexcept { return reinterpret_cast<char*>(this) + frame_offset; }
};

inline Coroutine* as_coroutine(PyObject* o) { return reinterpret_cast<Coroutine*>(o); }
inline PyObject* as_object(Coroutine* co) { return reinterpret_cast<PyObject*>(co); }

extern PyTypeObject coroutine_type_object;

// Creates the coroutine for one call of `f`, holding the bound arguments.
// Nothing of the body runs until it is first resumed.
Ref make_coroutine(FunctionObject* f, PyObject* const* args);

bool ready_coroutine_types();

}  // namespace binding
