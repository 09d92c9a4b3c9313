// CPython 3.11 keeps the attributes of most class instances in a values
// array beside the object, indexed like the shared keys of the class, until
// something asks for a real `__dict__`. This tier reads and replaces those
// values directly, the way the interpreter's specialised attribute
// instructions do. It is compiled only for 3.11, enabled only when the
// running interpreter is 3.11, checked at import against PyObject_GetAttr on
// a probe instance, and switched off by VELMOR_GENERIC_ATTRIBUTES=1.
#pragma once

#include "binding/ref.h"

namespace binding {

namespace detail {
extern bool inline_values_on;
}

// True when the tier passed its checks in this process.
inline bool inline_values_enabled() noexcept { return detail::inline_values_on; }

// Runs the checks once; later calls return at once. Never fails: anything
// unexpected (an error included, which is cleared) leaves the tier off.
void init_inline_values() noexcept;

// For a type whose instances may keep inline values (managed dict, GC,
// generic attribute protocol as asked): its shared keys' length, or -1.
Py_ssize_t shared_keys_length(PyTypeObject* type) noexcept;

// The slot of `name` (compared by identity) in the type's shared keys, or -1.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept;

// The instance's values array, or nullptr when it has none (a real dict).
// Only for instances of types that shared_keys_length() accepted.
inline PyObject** instance_values(PyObject* obj) noexcept {
    return reinterpret_cast<PyObject***>(obj)[-4];
}

}  // namespace binding
