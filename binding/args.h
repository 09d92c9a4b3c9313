// Argument binding: the parameter list compiled once per function, and the
// binding of one call (vector or tuple/dict protocol) against it.
#pragma once

#include "binding/function.h"

#include <cstdint>

namespace binding {

inline constexpr int kMaxParams = 16;

enum class Check : std::uint8_t { None, Float, Int, Exact };
enum class ReturnCheck : std::uint8_t { None, Int, Dict };

struct ParamSlot {
    PyObject* name = nullptr;           // interned, owned
    PyTypeObject* exact_type = nullptr; // for Check::Exact
    Check check = Check::None;
    bool admits_none = false;
};

struct Signature {
    const char* func_name = nullptr;
    int nparams = 0;
    int npos = 0;       // positional-or-keyword parameters
    int min_pos = 0;    // ... of which `defaults` leaves without a default
    // The defaults as __defaults__ and __kwdefaults__ show them, and as a call
    // finds them: a tuple for the last positional parameters, a dict by name
    // for the keyword-only ones; either may be nullptr. Owned; whoever
    // replaces them goes through set_positional_defaults/set_keyword_defaults.
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;
    bool has_checks = false;
    ReturnCheck return_check = ReturnCheck::None;
    ParamSlot slots[kMaxParams];
    // Positions of the parameters that convert, and of those that require an
    // exact type, each in parameter order.
    std::uint8_t conversions[kMaxParams];
    std::uint8_t exact_checks[kMaxParams];
    int nconversions = 0;
    int nexact_checks = 0;
    // Where the keywords of the last call went. A call site passes the same
    // tuple of keyword names every time, so a repeated call skips the matching.
    mutable PyObject* cached_kwnames = nullptr;  // owned
    mutable Py_ssize_t cached_nargs = -1;
    mutable std::uint8_t cached_positions[kMaxParams];

    Signature() = default;
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;
    ~Signature();
};

// Builds the signature of `spec`; nullptr with an exception set on failure.
Signature* compile_signature(const FunctionSpec& spec);

// Replace the defaults (a tuple, a dict, or nullptr for none), taking a new
// reference; later calls use them.
void set_positional_defaults(Signature& sig, PyObject* defaults);
void set_keyword_defaults(Signature& sig, PyObject* kwdefaults);

// The bound arguments of one call. Values are borrowed from the caller; the
// defaults filled in and the values a conversion made are owned here, so that
// rebinding __defaults__ while the call runs frees nothing it uses.
class BoundArgs {
public:
    BoundArgs() = default;
    BoundArgs(const BoundArgs&) = delete;
    BoundArgs& operator=(const BoundArgs&) = delete;
    ~BoundArgs() { for (int i = 0; i < nowned_; ++i) Py_DECREF(owned_[i]); }

    PyObject* const* values() const noexcept { return values_; }
    PyObject** values() noexcept { return values_; }
    void replace(int i, PyObject* fresh) noexcept { owned_[nowned_++] = fresh; values_[i] = fresh; }
    void hold(int i, PyObject* borrowed) noexcept { replace(i, Py_NewRef(borrowed)); }

private:
    PyObject* values_[kMaxParams];
    PyObject* owned_[2 * kMaxParams];  // each parameter: a default, then its conversion
    int nowned_ = 0;
};

// True when every exact-type parameter of an all-positional call already has
// its type, so the call needs no binding work at all.
inline bool exact_types_match(const Signature& sig, PyObject* const* args) {
    for (int k = 0; k < sig.nexact_checks; ++k) {
        const ParamSlot& slot = sig.slots[sig.exact_checks[k]];
        PyObject* value = args[sig.exact_checks[k]];
        if (Py_TYPE(value) != slot.exact_type && !(slot.admits_none && value == Py_None)) return false;
    }
    return true;
}

// True when every value already has the exact type its parameter converts
// to or requires, so that no conversion or check has anything to do.
inline bool already_exact(const Signature& sig, PyObject* const* values) {
    for (int k = 0; k < sig.nconversions; ++k) {
        int i = sig.conversions[k];
        PyTypeObject* wanted = sig.slots[i].check == Check::Float ? &PyFloat_Type : &PyLong_Type;
        if (Py_TYPE(values[i]) != wanted) return false;
    }
    return exact_types_match(sig, values);
}

bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, BoundArgs& out);
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out);

// Applies the signature's return conversion to a body's result (which it consumes).
Ref convert_return_slow(const Signature& sig, Ref result);
inline Ref convert_return(const Signature& sig, Ref result) {
    if (sig.return_check == ReturnCheck::None || !result) return result;
    return convert_return_slow(sig, std::move(result));
}

}  // namespace binding
