// velmor_runtime.core.runtime.tokens
#include "binding/module.h"

namespace {
bool body(binding::ModuleBuilder&) { return true; }
binding::ModuleFrame frame{
    .def = binding::module_def("tokens", nullptr),
    .full_name = "velmor_runtime.core.runtime.tokens",
    .source_file = "core/runtime/tokens.cpp",
    .body = body,
};
}  // namespace

PyMODINIT_FUNC PyInit_tokens() { return binding::init_module(frame); }
