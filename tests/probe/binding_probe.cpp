// A test-only extension module that exercises binding features which the six
// runtime modules do not reach: optional positionals, return conversions,
// class creation from bases chosen by the test (taken from `probe_config`),
// the cached attribute access on objects of any class the test makes, and the
// float rounding next to the builtin round.
#include "binding/attrs.h"
#include "binding/module.h"
#include "binding/ops.h"

#include <cstring>
#include <vector>

namespace {

using binding::Call;
using binding::Ref;

// Hands back its first argument unchanged; echo_int, echo_dict and Probe.method all share it, so
// any difference a test sees between them comes from their specs, not from this body.
Ref echo(const Call& call) { return Ref::borrow(call[0]); }

// Returns its bound arguments as a tuple, so a test can see conversions.
Ref bound_arguments(const Call& call) {
    // Packs exactly six slots, one for each entry of mixed_params in declaration order; adding a
    // parameter there needs a matching slot here.
    return Ref::steal(PyTuple_Pack(6, call[0], call[1], call[2], call[3], call[4], call[5]));
}

namespace d = binding::defaults;
// a has no default, b and c are optional positionals, d is keyword-only with no default, and e and
// f are keyword-only with defaults.
const binding::Param mixed_params[] = {
    {.name = "a", .annotation = "list[int]"},
    {.name = "b", .annotation = "float", .default_value = d::float_(0.5)},
    {.name = "c", .annotation = "tuple[str, ...] | None", .default_value = d::none},
    {.name = "d", .annotation = "int", .keyword_only = true},
    {.name = "e", .annotation = "Optional[dict]", .default_value = d::none, .keyword_only = true},
    {.name = "f", .annotation = "Optional[Callable[..., Any]]", .default_value = d::int_(7), .keyword_only = true},
};
const binding::FunctionSpec mixed{
    .name = "mixed", .params = mixed_params, .returns = "tuple", .body = bound_arguments};

// Shared by echo_int and echo_dict, which differ only in name and return annotation.
const binding::Param value_param[] = {{.name = "value"}};
const binding::FunctionSpec echo_int{
    .name = "echo_int", .params = value_param, .returns = "int", .body = echo};
const binding::FunctionSpec echo_dict{
    .name = "echo_dict", .params = value_param, .returns = "dict[str, Any]", .body = echo};

// The Probe class's method takes only self, so echo returns the instance itself.
const binding::Param self_param[] = {{.name = "self"}};
const binding::FunctionSpec probe_method{
    .name = "method", .params = self_param, .returns = "str", .body = echo};

// `obj.value`, `obj.value = v` and `obj.method(arg)` through cached names.
binding::Attr k_value{"value"};
binding::Attr k_method{"method"};

Ref attr_read(const Call& call) { return k_value.read(call[0]); }
Ref attr_write(const Call& call) {
    // A failed write yields an empty Ref so the pending error propagates; success returns None.
    if (!k_value.write(call[0], call[1])) return Ref();
    return binding::none();
}
Ref attr_call(const Call& call) {
    // The array has an empty leading slot before the single argument call[1], and the count passed
    // is 1.
    PyObject* args[] = {nullptr, call[1]};
    return k_method.call(call[0], args, 1);
}
Ref inline_values_enabled(const Call&) { return binding::boolean(binding::inline_values_enabled()); }

const binding::Param obj_param[] = {{.name = "obj"}};
const binding::Param obj_value_params[] = {{.name = "obj"}, {.name = "value"}};
const binding::FunctionSpec attr_read_spec{
    .name = "attr_read", .params = obj_param, .body = attr_read};
const binding::FunctionSpec attr_write_spec{
    .name = "attr_write", .params = obj_value_params, .body = attr_write};
const binding::FunctionSpec attr_call_spec{
    .name = "attr_call", .params = obj_value_params, .body = attr_call};
const binding::FunctionSpec inline_values_spec{
    .name = "inline_values_enabled", .body = inline_values_enabled};

// `round(value, ndigits)` as the runtime modules do it.
Ref round_builtin(const Call& call) {
    // PyLong_AsLong returns -1 both on error and for a real -1, so PyErr_Occurred tells them
    // apart.
    long ndigits = PyLong_AsLong(call[1]);
    if (ndigits == -1 && PyErr_Occurred()) return Ref();
    return binding::round_builtin(call[0], static_cast<int>(ndigits));
}

// The exact-float rounding on many doubles at once (packed native doubles):
// (the results, packed; one byte per value, 1 where it answered itself).
Ref round_doubles(const Call& call) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(call[0], &data, &size) < 0) return Ref();
    long ndigits = PyLong_AsLong(call[1]);
    if (ndigits == -1 && PyErr_Occurred()) return Ref();
    // Only whole doubles are read: with 8-byte doubles, 20 bytes give a count of 2 and the last 4
    // bytes are ignored.
    Py_ssize_t count = size / static_cast<Py_ssize_t>(sizeof(double));
    std::vector<double> results(count);
    std::vector<char> answered(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        double x;
        // Copying through memcpy reads each double whatever the alignment of the bytes buffer.
        std::memcpy(&x, data + i * sizeof(double), sizeof x);
        answered[i] = binding::round_double(x, static_cast<int>(ndigits), results[i]) ? 1 : 0;
        // Where round_double did not answer, the input value is passed through and its flag stays
        // 0.
        if (!answered[i]) results[i] = x;
    }
    Ref packed = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(results.data()),
                                                      count * static_cast<Py_ssize_t>(sizeof(double))));
    // Flags are only built if packing the results succeeded; either failure leaves flags empty and
    // returns an empty Ref with the error set.
    Ref flags = packed ? Ref::steal(PyBytes_FromStringAndSize(answered.data(), count)) : Ref();
    if (!flags) return Ref();
    return Ref::steal(PyTuple_Pack(2, packed.get(), flags.get()));
}

const binding::Param value_ndigits_params[] = {{.name = "value"}, {.name = "ndigits"}};
const binding::FunctionSpec round_builtin_spec{
    .name = "round_builtin", .params = value_ndigits_params, .body = round_builtin};
const binding::FunctionSpec round_doubles_spec{
    .name = "round_doubles", .params = value_ndigits_params, .body = round_doubles};

// These names are bound in the module by the import_from call in body before define_class uses
// them.
const char* const probe_bases[] = {"Base1", "Base2"};
const char* const probe_decorators[] = {"outer", "inner"};
const binding::Member probe_members[] = {binding::method(probe_method)};

// The steps run in order and stop at the first that fails; the import must come before
// define_class, which refers to the imported bases and decorators.
bool body(binding::ModuleBuilder& m) {
    return m.def(mixed) && m.def(echo_int) && m.def(echo_dict) && m.def(attr_read_spec) &&
           m.def(attr_write_spec) && m.def(attr_call_spec) && m.def(inline_values_spec) &&
           m.def(round_builtin_spec) && m.def(round_doubles_spec) &&
           m.import_from("probe_config", {"Base1", "Base2", "outer", "inner"}) &&
           m.define_class({.name = "Probe",
                           .doc = "Probe class.",
                           .bases = probe_bases,
                           .members = probe_members,
                           .decorators = probe_decorators});
}

binding::ModuleDefinition definition{
    .def = binding::module_def("binding_probe", nullptr),
    .full_name = "binding_probe",
    .source_file = "tests/probe/binding_probe.cpp",
    .body = body,
};

}  // namespace

// Module entry point; all registration happens in body, run through definition.
PyMODINIT_FUNC PyInit_binding_probe() { return binding::init_module(definition); }
