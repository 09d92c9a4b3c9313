// A test-only extension module that exercises binding features which the six
// runtime modules do not reach: optional positionals, return conversions, and
// class creation from bases chosen by the test (taken from `probe_config`).
#include "binding/module.h"

namespace {

using binding::Call;
using binding::Ref;

Ref echo(const Call& call) { return Ref::borrow(call[0]); }

// Returns its bound arguments as a tuple, so a test can see conversions.
Ref bound_arguments(const Call& call) {
    return Ref::steal(PyTuple_Pack(6, call[0], call[1], call[2], call[3], call[4], call[5]));
}

namespace d = binding::defaults;
const binding::Param mixed_params[] = {
    {.name = "a", .annotation = "list[int]"},
    {.name = "b", .annotation = "float", .default_value = d::float_(0.5)},
    {.name = "c", .annotation = "tuple[str, ...] | None", .default_value = d::none},
    {.name = "d", .annotation = "int", .keyword_only = true},
    {.name = "e", .annotation = "Optional[dict]", .default_value = d::none, .keyword_only = true},
    {.name = "f", .annotation = "Optional[Callable[..., Any]]", .default_value = d::int_(7), .keyword_only = true},
};
const binding::FunctionSpec mixed{
    .name = "mixed", .qualname = "mixed", .params = mixed_params, .returns = "tuple", .body = bound_arguments};

const binding::Param value_param[] = {{.name = "value"}};
const binding::FunctionSpec echo_int{
    .name = "echo_int", .qualname = "echo_int", .params = value_param, .returns = "int", .body = echo};
const binding::FunctionSpec echo_dict{
    .name = "echo_dict", .qualname = "echo_dict", .params = value_param, .returns = "dict[str, Any]", .body = echo};

const binding::Param self_param[] = {{.name = "self"}};
const binding::FunctionSpec probe_method{
    .name = "method", .qualname = "Probe.method", .params = self_param, .returns = "str", .body = echo};

const char* const probe_bases[] = {"Base1", "Base2"};
const char* const probe_decorators[] = {"outer", "inner"};
const binding::Member probe_members[] = {binding::method(probe_method)};

bool body(binding::ModuleBuilder& m) {
    return m.def(mixed) && m.def(echo_int) && m.def(echo_dict) &&
           m.import_from("probe_config", {"Base1", "Base2", "outer", "inner"}) &&
           m.define_class({.name = "Probe",
                           .doc = "Probe class.",
                           .bases = probe_bases,
                           .members = probe_members,
                           .decorators = probe_decorators});
}

binding::ModuleFrame frame{
    .def = binding::module_def("binding_probe", nullptr),
    .full_name = "binding_probe",
    .source_file = "tests/probe/binding_probe.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_binding_probe() { return binding::init_module(frame); }
