// velmor_runtime.core.runtime.waiters
#include "binding/module.h"

namespace {
bool body(binding::ModuleBuilder&) { return true; }
binding::ModuleFrame frame{
    .def = binding::module_def("waiters", nullptr),
    .full_name = "velmor_runtime.core.runtime.waiters",
    .source_file = "core/runtime/waiters.cpp",
    .body = body,
};
}  // namespace

PyMODINIT_FUNC PyInit_waiters() { return binding::init_module(frame); }
