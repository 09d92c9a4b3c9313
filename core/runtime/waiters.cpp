// velmor_runtime.core.runtime.waiters: suspended runs waiting on timers,
// signals and user input, and the parser for duration texts.
#include "binding/constants.h"
#include "binding/module.h"

#include <string>

namespace {

using binding::Call;
using binding::Ref;
using binding::Str;

constexpr const char kModuleDoc[] =
    "Waiter records and the registry of suspended runs.\n"
    "\n"
    "Three kinds of suspension meet in the registry:\n"
    "\n"
    "- signal waiters (``ctx.wait_for_signal``): the parent waits for a named\n"
    "  signal whose payload satisfies a shallow-equality match predicate;\n"
    "- timers (``ctx.sleep``): the parent waits until a wall-clock time;\n"
    "- user-input waiters (``ctx.ask_user``): the parent waits for typed user input.\n"
    "\n"
    "The in-memory registry is not thread-safe; production workloads go through\n"
    "the durable implementation.\n";

constexpr const char kParseDurationDoc[] =
    "Parse a duration spec into seconds.\n"
    "\n"
    "Accepted forms:\n"
    "    int / float -> seconds, unchanged (30, 2.5)\n"
    "    \"30s\"       -> 30.0\n"
    "    \"5m\"        -> 300.0\n"
    "    \"1h\"        -> 3600.0\n"
    "    \"2h30m\"     -> 9000.0\n"
    "    \"1d\"        -> 86400.0\n"
    "\n"
    "Multi-unit strings are summed left to right. Anything unparseable raises\n"
    "``ValueError``.\n";

Str k_duration_units{"_DURATION_UNITS"};
Str k_strip{"strip"};
Str k_lower{"lower"};

// ---------------------------------------------------------------------------
// parse_duration

// The text being walked: a range of a str, lower-cased on the fly when the
// normalisation was done here rather than by str.lower().
struct DurationText {
    Ref owner;
    int kind;
    const void* data;
    Py_ssize_t start, end;
    bool lower_ascii;

    Py_UCS4 at(Py_ssize_t i) const {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        return (lower_ascii && ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch;
    }
};

// `value.strip().lower()`. Plain ASCII text is handled in place; anything else
// goes through the str methods themselves.
bool normalise(PyObject* value, DurationText& out) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        out = {Ref::borrow(value), PyUnicode_KIND(value), PyUnicode_DATA(value), 0,
               PyUnicode_GET_LENGTH(value), true};
        while (out.start < out.end && Py_UNICODE_ISSPACE(out.at(out.start))) ++out.start;
        while (out.end > out.start && Py_UNICODE_ISSPACE(out.at(out.end - 1))) --out.end;
        return true;
    }
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(value, k_strip));
    Ref lowered = stripped ? Ref::steal(PyObject_CallMethodNoArgs(stripped.get(), k_lower)) : Ref();
    if (!lowered) return false;
    if (!PyUnicode_Check(lowered.get())) {
        PyErr_Format(PyExc_TypeError, "lower() returned %.200s, not str", Py_TYPE(lowered.get())->tp_name);
        return false;
    }
    PyObject* s = lowered.get();
    out = {std::move(lowered), PyUnicode_KIND(s), PyUnicode_DATA(s), 0, PyUnicode_GET_LENGTH(s), false};
    return true;
}

// `float(num_buf)`. Digits-and-point text that the float syntax accepts is
// parsed directly; anything else goes to float() for its own result or error.
Ref number_from(const std::u32string& digits) {
    bool ascii = true;
    int points = 0, figures = 0;
    std::string text;
    for (char32_t ch : digits) {
        if (ch >= 128) { ascii = false; break; }
        points += ch == '.';
        figures += ch != '.';
        text.push_back(static_cast<char>(ch));
    }
    if (ascii && points <= 1 && figures > 0) {
        double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) return Ref();
        return Ref::steal(PyFloat_FromDouble(d));
    }
    Ref str = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, digits.data(),
                                                   static_cast<Py_ssize_t>(digits.size())));
    return str ? Ref::steal(PyFloat_FromString(str.get())) : Ref();
}

// The running sum: a double while every unit factor is a float, a Python
// object once a factor of another type has joined in.
class Total {
public:
    bool add(Ref term) {
        if (!term) return false;
        if (!generic_ && PyFloat_CheckExact(term.get())) {
            sum_ += PyFloat_AS_DOUBLE(term.get());
            return true;
        }
        if (!generic_ && !(generic_ = Ref::steal(PyFloat_FromDouble(sum_)))) return false;
        generic_ = Ref::steal(PyNumber_Add(generic_.get(), term.get()));
        return static_cast<bool>(generic_);
    }
    int positive() const {
        if (!generic_) return sum_ > 0;
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return -1;
        int not_positive = PyObject_RichCompareBool(generic_.get(), zero.get(), Py_LE);
        return not_positive < 0 ? -1 : !not_positive;
    }
    Ref value() const { return generic_ ? generic_ : Ref::steal(PyFloat_FromDouble(sum_)); }

private:
    double sum_ = 0.0;
    Ref generic_;
};

// `float(num_buf) * _DURATION_UNITS[ch]`
Ref unit_amount(const Call& call, const std::u32string& digits, PyObject* unit) {
    Ref number = number_from(digits);
    Ref units = number ? binding::lookup_global(call.globals, k_duration_units) : Ref();
    Ref factor = units ? Ref::steal(PyObject_GetItem(units.get(), unit)) : Ref();
    if (!factor) return Ref();
    if (PyFloat_CheckExact(factor.get()))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(number.get()) * PyFloat_AS_DOUBLE(factor.get())));
    return Ref::steal(PyNumber_Multiply(number.get(), factor.get()));
}

Ref parse_text(const Call& call, PyObject* value) {
    DurationText s;
    if (!normalise(value, s)) return Ref();
    if (s.start == s.end) {
        PyErr_SetString(PyExc_ValueError, "empty duration string");
        return Ref();
    }
    Total total;
    std::u32string num_buf;
    for (Py_ssize_t i = s.start; i < s.end; ++i) {
        Py_UCS4 ch = s.at(i);
        if (Py_UNICODE_ISDIGIT(ch) || ch == '.') {
            num_buf.push_back(ch);
            continue;
        }
        Ref ch_str = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        Ref units = ch_str ? binding::lookup_global(call.globals, k_duration_units) : Ref();
        int is_unit = units ? PySequence_Contains(units.get(), ch_str.get()) : -1;
        if (is_unit < 0) return Ref();
        if (is_unit) {
            if (num_buf.empty()) {
                PyErr_Format(PyExc_ValueError, "duration unit %R with no preceding number in %R", ch_str.get(), value);
                return Ref();
            }
            if (!total.add(unit_amount(call, num_buf, ch_str.get()))) return Ref();
            num_buf.clear();
        } else if (!Py_UNICODE_ISSPACE(ch)) {
            PyErr_Format(PyExc_ValueError, "unrecognized character %R in duration %R", ch_str.get(), value);
            return Ref();
        }
    }
    if (!num_buf.empty() && !total.add(number_from(num_buf))) return Ref();
    int positive = total.positive();
    if (positive < 0) return Ref();
    if (!positive) {
        PyErr_Format(PyExc_ValueError, "duration must be positive: %R", value);
        return Ref();
    }
    return total.value();
}

Ref parse_duration(const Call& call) {
    PyObject* value = call[0];
    if (PyLong_Check(value) || PyFloat_Check(value)) return Ref::steal(PyNumber_Float(value));
    if (!PyUnicode_Check(value)) {
        Ref type_name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
        if (type_name) PyErr_Format(PyExc_ValueError, "unsupported duration type: %S", type_name.get());
        return Ref();
    }
    return parse_text(call, value);
}

const binding::Param parse_duration_params[] = {{.name = "value"}};
const char* const parse_duration_locals[] = {"s", "total", "num_buf", "ch"};
const binding::FunctionSpec parse_duration_spec{
    .name = "parse_duration",
    .qualname = "parse_duration",
    .params = parse_duration_params,
    .returns = "float",
    .doc = kParseDurationDoc,
    .body = parse_duration,
    .locals = parse_duration_locals,
    .line = 190,
};

bool define_duration_units(binding::ModuleBuilder& m) {
    static const std::pair<const char*, double> units[] = {{"s", 1.0}, {"m", 60.0}, {"h", 3600.0}, {"d", 86400.0}};
    Ref table = Ref::steal(PyDict_New());
    if (!table) return false;
    for (const auto& [letter, seconds] : units) {
        Ref factor = Ref::steal(PyFloat_FromDouble(seconds));
        if (!factor || PyDict_SetItemString(table.get(), letter, factor.get()) < 0) return false;
    }
    return m.set("_DURATION_UNITS", table.get());
}

// ---------------------------------------------------------------------------

bool body(binding::ModuleBuilder& m) {
    return m.import_module("time") &&
           m.import_from("dataclasses", {"dataclass", "field"}) &&
           m.import_from("typing", {"Any", "Optional", "Protocol", "runtime_checkable"}) &&
           define_duration_units(m) &&
           m.def(parse_duration_spec);
}

binding::ModuleFrame frame{
    .def = binding::module_def("waiters", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.waiters",
    .source_file = "core/runtime/waiters.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_waiters() { return binding::init_module(frame); }
