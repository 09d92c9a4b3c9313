// Static type objects, filled in field by field.
#pragma once

#include "binding/ref.h"

namespace binding {

inline PyTypeObject blank_type() {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;  // statically allocated: never freed
    return t;
}

}  // namespace binding
