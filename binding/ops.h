// Python operators applied the way source code applies them.
#pragma once

#include "binding/ref.h"

namespace binding {

// `a <op> b` taken as a truth value, as `if a <op> b:` would: the rich
// comparison, then the truth of its result. Unlike PyObject_RichCompareBool
// there is no shortcut for identical objects, so `nan != nan` holds here too.
// Returns 1 or 0, or -1 with an error set.
inline int compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

}  // namespace binding
