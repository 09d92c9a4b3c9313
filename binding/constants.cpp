#include "binding/constants.h"

namespace binding {
namespace {
// Each extension module links its own copy of this library, so the list holds
// exactly the constants of one module.
Str* registered = nullptr;
}  // namespace

Str::Str(const char* text) noexcept : text_(text), next_(registered) { registered = this; }

bool create_constants() {
    for (Str* s = registered; s; s = s->next_) {
        if (s->obj_) continue;
        s->obj_ = PyUnicode_InternFromString(s->text_);
        if (!s->obj_) return false;
    }
    return true;
}

}  // namespace binding
