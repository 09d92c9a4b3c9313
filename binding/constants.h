// Strings and other constants that a module creates once, at initialisation,
// and then hands out by identity. They live as long as the process.
#pragma once

#include "binding/ref.h"

namespace binding {

class Str {
public:
    // Declared at namespace scope in a module source; registers itself so that
    // the module's exec step can create every constant in one pass.
    explicit Str(const char* text) noexcept;
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;

    PyObject* get() const noexcept { return obj_; }  // borrowed
    operator PyObject*() const noexcept { return obj_; }
    Ref ref() const noexcept { return Ref::borrow(obj_); }

private:
    friend bool create_constants();
    const char* text_;
    PyObject* obj_ = nullptr;  // owned for the life of the process
    Str* next_;
};

// Creates (interns) every registered string of this module. Safe to call again
// after a failed initialisation: strings already made are kept.
bool create_constants();

}  // namespace binding
