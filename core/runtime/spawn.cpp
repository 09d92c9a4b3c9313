// velmor_runtime.core.runtime.spawn
#include "binding/module.h"

namespace {
bool body(binding::ModuleBuilder&) { return true; }
binding::ModuleFrame frame{
    .def = binding::module_def("spawn", nullptr),
    .full_name = "velmor_runtime.core.runtime.spawn",
    .source_file = "core/runtime/spawn.cpp",
    .body = body,
};
}  // namespace

PyMODINIT_FUNC PyInit_spawn() { return binding::init_module(frame); }
