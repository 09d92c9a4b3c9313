// velmor_runtime.core.runtime.tokens: the contract for per-queue admission control.
#include "binding/module.h"

namespace {

constexpr const char kModuleDoc[] =
    "Token semaphore protocol for admission control.\n"
    "\n"
    "This module defines the interface for queue-based admission control.\n"
    "The runtime provides an in-memory default; the platform's infrastructure\n"
    "provides a Redis-backed production implementation.\n";

// Class docstring attached to the TokenSemaphore class that body defines.
constexpr const char kSemaphoreDoc[] =
    "Admission control for queue capacity.\n"
    "\n"
    "Implementations control how many concurrent executions can run per queue.\n"
    "The runtime uses this to throttle workflow execution.\n"
    "\n"
    "Default: InMemoryTokenSemaphore (single-process, thread-safe).\n"
    "Production: RedisTokenSemaphore (distributed, atomic via Lua scripts in Redis).\n";

constexpr const char kTryAcquireDoc[] =
    "Atomically acquire a token from the queue.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name (e.g. 'default', 'heavy').\n"
    "\n"
    "Returns:\n"
    "    True if a token was acquired, False if none is available.\n";

constexpr const char kReleaseDoc[] =
    "Release a token back to the queue.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name.\n";

constexpr const char kSetCapacityDoc[] =
    "Set the total capacity for a queue.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name.\n"
    "    count: Maximum number of concurrent tokens.\n";

// Both try_acquire and release take self plus a queue string, so they share one parameter list.
// Annotations are given as text.
const binding::Param queue_params[] = {{.name = "self"}, {.name = "queue", .annotation = "str"}};
const binding::Param capacity_params[] = {
    {.name = "self"}, {.name = "queue", .annotation = "str"}, {.name = "count", .annotation = "int"}};

// No .body is set on these specs, so they declare signatures only. __LINE__ records the line where
// each spec starts.
const binding::FunctionSpec try_acquire{
    .name = "try_acquire",
    .params = queue_params,
    .returns = "bool",
    .doc = kTryAcquireDoc,
    .line = __LINE__,
};
const binding::FunctionSpec release{
    .name = "release",
    .params = queue_params,
    .returns = "None",
    .doc = kReleaseDoc,
    .line = __LINE__,
};
const binding::FunctionSpec set_capacity{
    .name = "set_capacity",
    .params = capacity_params,
    .returns = "None",
    .doc = kSetCapacityDoc,
    .line = __LINE__,
};

// The base and the decorator are named as text. body imports Protocol and runtime_checkable from
// typing before define_class needs them.
const char* const protocol_bases[] = {"Protocol"};
const char* const runtime_checkable[] = {"runtime_checkable"};
const binding::Member semaphore_members[] = {
    binding::method(try_acquire), binding::method(release), binding::method(set_capacity)};

// The && chain stops at the first step that fails and returns false, so the class is never defined
// if the import fails.
bool body(binding::ModuleBuilder& m) {
    return m.import_from("typing", {"Protocol", "runtime_checkable"}) &&
           m.define_class({.name = "TokenSemaphore",
                           .doc = kSemaphoreDoc,
                           .bases = protocol_bases,
                           .members = semaphore_members,
                           .decorators = runtime_checkable});
}

// This definition ties together the short module name, the dotted import name, the source path and
// the body that fills the module.
binding::ModuleDefinition definition{
    .def = binding::module_def("tokens", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.tokens",
    .source_file = "core/runtime/tokens.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_tokens() { return binding::init_module(definition); }
