// velmor_runtime.core.runtime.spendrail
#include "binding/module.h"

namespace {
bool body(binding::ModuleBuilder&) { return true; }
binding::ModuleFrame frame{
    .def = binding::module_def("spendrail", nullptr),
    .full_name = "velmor_runtime.core.runtime.spendrail",
    .source_file = "core/runtime/spendrail.cpp",
    .body = body,
};
}  // namespace

PyMODINIT_FUNC PyInit_spendrail() { return binding::init_module(frame); }
