/*
 * Compiles a function's parameter list once into a Signature, then binds each call's arguments
 * into a per-parameter array in BoundArgs. compile_signature turns each annotation into a slot
 * check (convert to float or int, or require an exact built-in type) and keeps the defaults as a
 * __defaults__ tuple and a __kwdefaults__ dict. bind_vector and bind_tuple place positional
 * values, then keywords by name, and finish fills the gaps from the defaults before running
 * conversions and then exact-type checks. bind_vector remembers, in the Signature's mutable
 * fields, where the last call's keywords went, so a call repeating the same names tuple skips name
 * matching. Failures set a Python exception and return false or nullptr.
 */
#include "binding/args.h"

#include "binding/constants.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace binding {
namespace {

Str subclass_note{
    "Subclasses of built-in types are refused here, more strictly than PEP 484 asks; "
    "a build with VELMOR_ACCEPT_BUILTIN_SUBCLASSES=ON accepts them."};
Str no_note{""};

struct ParsedAnnotation {
    Check check = Check::None;
    PyTypeObject* exact_type = nullptr;
    bool admits_none = false;
};

// Trims prefix and suffix only when both are present. The length test keeps them from overlapping:
// "Optional[str]" becomes "str".
bool strip(std::string_view& s, std::string_view prefix, std::string_view suffix) {
    if (s.size() < prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix))
        return false;
    s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
    return true;
}

// Reads the check that an annotation asks for from its source text.
ParsedAnnotation parse_annotation(const char* annotation) {
    ParsedAnnotation parsed;
    if (!annotation) return parsed;
    std::string_view s(annotation);
    // Only one wrapper is removed, so "Optional[str]" and "str | None" both reduce to "str".
    if (strip(s, "Optional[", "]") || strip(s, "", " | None")) parsed.admits_none = true;
    // An optional float or int gets no conversion: it falls through to the type lookup, matches
    // nothing, and ends as Check::None.
    if (!parsed.admits_none) {
        if (s == "float") { parsed.check = Check::Float; return parsed; }
        if (s == "int") { parsed.check = Check::Int; return parsed; }
    }
    // With no '[' the find gives npos and the whole text is kept, so "dict" and "dict[str, int]"
    // both give "dict".
    std::string_view base = s.substr(0, s.find('['));
    if (base == "str") parsed.exact_type = &PyUnicode_Type;
    else if (base == "dict") parsed.exact_type = &PyDict_Type;
    else if (base == "list") parsed.exact_type = &PyList_Type;
    else if (base == "tuple") parsed.exact_type = &PyTuple_Type;
    if (parsed.exact_type) parsed.check = Check::Exact;
    else parsed.admits_none = false;
    return parsed;
}

// Only "int", "dict" and "dict[...]" ask for a return check. An optional form such as "dict |
// None" gets none.
ReturnCheck parse_return(const char* annotation) {
    if (!annotation) return ReturnCheck::None;
    std::string_view s(annotation);
    if (s == "int") return ReturnCheck::Int;
    if (s == "dict" || s.starts_with("dict[")) return ReturnCheck::Dict;
    return ReturnCheck::None;
}

// Required yields nullptr without an error. compile_signature only calls through add_default for
// parameters that have a default.
PyObject* make_default(const Default& d) {
    switch (d.kind) {
        case Default::Kind::Required: return nullptr;
        case Default::Kind::None: return Py_NewRef(Py_None);
        case Default::Kind::Int: return PyLong_FromLongLong(d.int_value);
        case Default::Kind::Float: return PyFloat_FromDouble(d.float_value);
    }
    return nullptr;
}

// Puts the default of `p` where a function written in Python keeps it: the
// positional ones in order into `positional`, the keyword-only ones into
// the signature's __kwdefaults__ dict.
bool add_default(Signature& sig, const Param& p, PyObject* name, PyObject* positional) {
    Ref value = Ref::steal(make_default(p.default_value));
    if (!value) return false;
    if (!p.keyword_only) return PyList_Append(positional, value.get()) == 0;
    // The kwdefaults dict is made on the first keyword-only default, so a function without any
    // keeps nullptr.
    if (!sig.kwdefaults && !(sig.kwdefaults = PyDict_New())) return false;
    return PyDict_SetItem(sig.kwdefaults, name, value.get()) == 0;
}

// --- errors -------------------------------------------------------------

void raise_count(const Signature& sig, Py_ssize_t given, bool too_few) {
    // For npos=3 and min_pos=1, a call with no arguments reads "takes at least 1 positional
    // argument (0 given)". When no positional default exists, min_pos equals npos and the wording
    // is "exactly".
    const char* bound = "exactly";
    Py_ssize_t expected = sig.npos;
    if (sig.min_pos != sig.npos) {
        bound = too_few ? "at least" : "at most";
        expected = too_few ? sig.min_pos : sig.npos;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.func_name, bound, expected, expected == 1 ? "" : "s", given);
}

void raise_keywords_must_be_strings(const Signature& sig) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.func_name);
}

void raise_bad_type(const ParamSlot& slot, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    // The subclass note is appended only when the value's type derives from the required type. An
    // unrelated type gets the plain message.
    bool subclass = PyType_IsSubtype(type, slot.exact_type);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 PyUnicode_AsUTF8(slot.name), slot.exact_type->tp_name, type->tp_name,
                 subclass ? ". " : "", subclass ? subclass_note.get() : no_note.get());
}

// --- conversions --------------------------------------------------------

bool has_number_protocol(PyObject* value) {
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    return nb && (nb->nb_int || nb->nb_index || nb->nb_float);
}

// The `int` rule: an exact int passes; any other number becomes int(value).
// Returns a new reference, or nullptr with no error set when `value` is no number.
PyObject* to_exact_int(PyObject* value) {
    // A float 2.7 becomes int 2 through PyNumber_Long. A str has none of the three number slots,
    // so "12" yields nullptr rather than being parsed.
    if (PyLong_CheckExact(value)) return Py_NewRef(value);
    if (!has_number_protocol(value)) return nullptr;
    return PyNumber_Long(value);
}

bool matches_exact(const ParamSlot& slot, PyObject* value) {
    if (Py_TYPE(value) == slot.exact_type) return true;
    // None passes only for slots whose annotation was an Optional or "| None" form.
    if (slot.admits_none && value == Py_None) return true;
#ifdef VELMOR_ACCEPT_BUILTIN_SUBCLASSES
    if (PyObject_TypeCheck(value, slot.exact_type)) return true;
#endif
    return false;
}

// Each conversion replaces its slot through out.replace, so BoundArgs owns the new object and
// releases it after the call.
bool convert(const Signature& sig, BoundArgs& out) {
    PyObject** values = out.values();
    for (int k = 0; k < sig.nconversions; ++k) {
        int i = sig.conversions[k];
        const ParamSlot& slot = sig.slots[i];
        PyObject* value = values[i];
        if (slot.check == Check::Float) {
            if (PyFloat_CheckExact(value)) continue;
            double d = PyFloat_AsDouble(value);
            // -1.0 is also a valid result, so only a pending error marks failure.
            if (d == -1.0 && PyErr_Occurred()) return false;
            PyObject* f = PyFloat_FromDouble(d);
            if (!f) return false;
            out.replace(i, f);
        } else {
            if (PyLong_CheckExact(value)) continue;
            PyObject* n = to_exact_int(value);
            if (!n) {
                // A conversion that raised keeps its own error. Only a value with no number
                // protocol gets this message.
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_TypeError,
                                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                 PyUnicode_AsUTF8(slot.name), "int", Py_TYPE(value)->tp_name);
                return false;
            }
            out.replace(i, n);
        }
    }
    return true;
}

// Conversions first, then the exact-type checks, each in parameter order.
bool convert_and_check(const Signature& sig, BoundArgs& out) {
    // Each slot has a single check kind, so the two passes touch different slots. Running
    // conversions first decides which error a call with several bad arguments reports.
    if (sig.nconversions && !convert(sig, out)) return false;
    PyObject* const* values = out.values();
    for (int k = 0; k < sig.nexact_checks; ++k) {
        const ParamSlot& slot = sig.slots[sig.exact_checks[k]];
        PyObject* value = values[sig.exact_checks[k]];
        if (!matches_exact(slot, value)) {
            raise_bad_type(slot, value);
            return false;
        }
    }
    return true;
}

// --- keyword matching ---------------------------------------------------

int find_param(const Signature& sig, PyObject* key) {
    // Slot names are interned, so an interned keyword usually matches by identity. The second loop
    // compares by value.
    for (int i = 0; i < sig.nparams; ++i)
        if (sig.slots[i].name == key) return i;
    for (int i = 0; i < sig.nparams; ++i) {
        int cmp = PyUnicode_Compare(sig.slots[i].name, key);
        if (cmp == 0) return i;
        // A failed comparison is cleared so the search goes on over the remaining names.
        if (cmp == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// Puts one keyword argument in its slot; returns the slot, or -1 with the error set.
int place_keyword(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** values) {
    // Keys from a kwargs dict can be any object. Only str names can match a slot.
    if (!PyUnicode_Check(key)) {
        raise_keywords_must_be_strings(sig);
        return -1;
    }
    int i = find_param(sig, key);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.func_name, key);
        return -1;
    }
    // A slot below nargs was already filled by position. Keyword-only slots start at npos, so they
    // never hit this.
    if (i < nargs) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     sig.func_name, key);
        return -1;
    }
    values[i] = value;
    return i;
}

// Fills what the call left out from the defaults, or reports the first
// required parameter that is missing. The defaults line up with the last
// positional parameters; a tuple longer than those gives its last items.
bool fill_missing(const Signature& sig, BoundArgs& out) {
    PyObject** values = out.values();
    // Example: npos=3 with defaults (10, 20) gives first_default=1, so slot 1 takes 10 and slot 2
    // takes 20. A 4-item tuple gives first_default=-1, and slot 0 takes item 1.
    const Py_ssize_t first_default = sig.npos - (sig.defaults ? PyTuple_GET_SIZE(sig.defaults) : 0);
    for (int i = 0; i < sig.npos; ++i) {
        if (values[i]) continue;
        if (i < first_default) {
            // The index of the first empty required slot is reported as the number given.
            raise_count(sig, i, /*too_few=*/true);
            return false;
        }
        // hold takes its own reference, so replacing __defaults__ during the call frees nothing
        // bound here.
        out.hold(i, PyTuple_GET_ITEM(sig.defaults, i - first_default));
    }
    for (int i = sig.npos; i < sig.nparams; ++i) {
        if (values[i]) continue;
        PyObject* found = sig.kwdefaults ? PyDict_GetItemWithError(sig.kwdefaults, sig.slots[i].name) : nullptr;
        if (found) {
            out.hold(i, found);
            continue;
        }
        // A lookup that raised keeps its error. Only a plain absence reports the missing argument.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", sig.func_name, sig.slots[i].name);
        return false;
    }
    return true;
}

bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, bool has_keywords,
                     PyObject** values) {
    // When keywords are present, too few positional values may still be made up by keywords, so
    // that case is left to fill_missing. Example: f(1, b=2, c=3) with min_pos=3.
    if (nargs > sig.npos || (!has_keywords && nargs < sig.min_pos)) {
        raise_count(sig, nargs, nargs < sig.min_pos);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    // Slots left empty are set to nullptr, because place_keyword and fill_missing treat nullptr as
    // "not given".
    for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) values[i] = nullptr;
    return true;
}

// A call in the keyword layout of the last call, passing every parameter,
// each already of its exact type: the values go to their slots and the call
// needs nothing else. False leaves the full binding to run.
bool bind_complete_layout(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t nkw,
                          PyObject** values) {
    // nargs + nkw equals nparams here, so every slot is written without clearing. When the types
    // are not already exact, bind_vector rebinds from scratch.
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) values[sig.cached_positions[k]] = args[nargs + k];
    return already_exact(sig, values);
}

bool finish(const Signature& sig, BoundArgs& out) {
    if (!fill_missing(sig, out)) return false;
    // Defaults are filled before checks, so a default value also goes through its parameter's
    // conversion.
    return !sig.has_checks || convert_and_check(sig, out);
}

}  // namespace

Signature::~Signature() {
    Py_XDECREF(cached_kwnames);
    Py_XDECREF(defaults);
    Py_XDECREF(kwdefaults);
    for (ParamSlot& slot : slots) Py_XDECREF(slot.name);
}

void set_positional_defaults(Signature& sig, PyObject* defaults) {
    Py_XSETREF(sig.defaults, Py_XNewRef(defaults));
    const Py_ssize_t count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Example: npos=3 with one default gives min_pos=2. A tuple at least as long as npos gives 0.
    sig.min_pos = count < sig.npos ? sig.npos - static_cast<int>(count) : 0;
}

void set_keyword_defaults(Signature& sig, PyObject* kwdefaults) {
    Py_XSETREF(sig.kwdefaults, Py_XNewRef(kwdefaults));
}

Signature* compile_signature(const FunctionSpec& spec) {
    // kMaxParams bounds the fixed slot arrays, and every position fits in the uint8_t lists.
    if (spec.params.size() > static_cast<std::size_t>(kMaxParams)) {
        PyErr_Format(PyExc_SystemError, "%s: too many parameters", spec.name);
        return nullptr;
    }
    auto* sig = new Signature;
    Ref positional_defaults = Ref::steal(PyList_New(0));
    if (!positional_defaults) { delete sig; return nullptr; }
    sig->func_name = spec.name;
    sig->nparams = static_cast<int>(spec.params.size());
    // Return checks apply only to functions with a body, synchronous or async.
    sig->return_check = (spec.body || spec.async_body) ? parse_return(spec.returns) : ReturnCheck::None;
    for (int i = 0; i < sig->nparams; ++i) {
        const Param& p = spec.params[i];
        ParamSlot& slot = sig->slots[i];
        slot.name = PyUnicode_InternFromString(p.name);
        if (!slot.name) { delete sig; return nullptr; }
        if (p.default_value.kind != Default::Kind::Required &&
            !add_default(*sig, p, slot.name, positional_defaults.get())) {
            delete sig;
            return nullptr;
        }
        ParsedAnnotation parsed = parse_annotation(p.annotation);
        slot.check = parsed.check;
        slot.exact_type = parsed.exact_type;
        slot.admits_none = parsed.admits_none;
        // Each parameter goes into at most one list, according to its check kind, in parameter
        // order.
        if (parsed.check == Check::Exact) sig->exact_checks[sig->nexact_checks++] = static_cast<std::uint8_t>(i);
        else if (parsed.check != Check::None) sig->conversions[sig->nconversions++] = static_cast<std::uint8_t>(i);
        sig->has_checks |= parsed.check != Check::None;
        // npos ends as one past the last parameter that is not keyword-only.
        if (!p.keyword_only) sig->npos = i + 1;
    }
    // Without positional defaults __defaults__ is None, as for a function
    // written in Python.
    set_positional_defaults(*sig, nullptr);
    // With no positional default, defaults stays nullptr and min_pos stays npos.
    if (PyList_GET_SIZE(positional_defaults.get()) == 0) return sig;
    Ref defaults = Ref::steal(PyList_AsTuple(positional_defaults.get()));
    if (!defaults) { delete sig; return nullptr; }
    set_positional_defaults(*sig, defaults.get());
    return sig;
}

bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 BoundArgs& out) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject** values = out.values();
    // Nothing is missing here, so fill_missing is skipped.
    if (nkw == 0 && nargs == sig.nparams && sig.npos == sig.nparams) {
        // The common call: every parameter given by position, nothing to fill in.
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        return !sig.has_checks || convert_and_check(sig, out);
    }
    // A repeated layout that supplies every parameter with exact types needs no filling and no
    // conversion.
    if (kwnames == sig.cached_kwnames && nargs == sig.cached_nargs && nargs + nkw == sig.nparams &&
        bind_complete_layout(sig, args, nargs, nkw, values))
        return true;
    if (!bind_positional(sig, args, nargs, nkw > 0, values)) return false;
    if (nkw == 0) return finish(sig, out);
    // The cached layout applies but some parameters are missing, so the defaults are still filled.
    if (kwnames == sig.cached_kwnames && nargs == sig.cached_nargs) {
        for (Py_ssize_t k = 0; k < nkw; ++k) values[sig.cached_positions[k]] = args[nargs + k];
        return finish(sig, out);
    }
    // Positions are collected locally, so a keyword that fails leaves the cached layout of the
    // previous call intact.
    std::uint8_t positions[kMaxParams];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        int slot = place_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values);
        if (slot < 0) return false;
        positions[k] = static_cast<std::uint8_t>(slot);
    }
    // Every keyword found its own slot: remember the layout for the next call.
    std::copy(positions, positions + nkw, sig.cached_positions);
    // Holding a reference keeps the cached tuple alive, so its address cannot be reused by a
    // different tuple that would then compare equal by identity.
    Py_XSETREF(sig.cached_kwnames, Py_NewRef(kwnames));
    sig.cached_nargs = nargs;
    return finish(sig, out);
}

// Dict keywords are matched one by one on every call; this path keeps no layout cache.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    bool has_keywords = kwargs && PyDict_GET_SIZE(kwargs) > 0;
    PyObject** values = out.values();
    // Points at the tuple's item array, so positional values are read in place.
    if (!bind_positional(sig, &PyTuple_GET_ITEM(args, 0), nargs, has_keywords, values)) return false;
    if (has_keywords) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (place_keyword(sig, nargs, key, value, values) < 0) return false;
    }
    return finish(sig, out);
}

// Int follows the parameter rule: an exact int passes, and another number becomes int(value). Dict
// accepts only an exact dict or None, refusing subclasses. Any failure returns an empty Ref with
// the error set.
Ref convert_return_slow(const Signature& sig, Ref result) {
    PyObject* value = result.get();
    switch (sig.return_check) {
        case ReturnCheck::None:
            return result;
        case ReturnCheck::Int: {
            if (PyLong_CheckExact(value)) return result;
            PyObject* n = to_exact_int(value);
            if (!n && !PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
            // The converted value replaces the result, whose reference is released when it goes
            // out of scope. An empty Ref here carries the error.
            return Ref::steal(n);
        }
        case ReturnCheck::Dict:
            if (PyDict_CheckExact(value) || value == Py_None) return result;
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
            return Ref();
    }
    return result;
}

}  // namespace binding
