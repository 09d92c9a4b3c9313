// velmor_runtime.core.runtime.policy
#include "binding/module.h"

namespace {
bool body(binding::ModuleBuilder&) { return true; }
binding::ModuleFrame frame{
    .def = binding::module_def("policy", nullptr),
    .full_name = "velmor_runtime.core.runtime.policy",
    .source_file = "core/runtime/policy.cpp",
    .body = body,
};
}  // namespace

PyMODINIT_FUNC PyInit_policy() { return binding::init_module(frame); }
