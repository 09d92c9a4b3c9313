// velmor_runtime.core.runtime.policy: where the runtime reads policy rules.
#include "binding/module.h"

namespace {

using binding::Call;
using binding::Ref;

// Becomes the module's docstring through binding::module_def, paired with the short name "policy";
// the dotted name in `definition` is set separately, so the two must be kept in step when the
// module moves.
constexpr const char kModuleDoc[] =
    "Policy provider protocol for runtime policy configuration.\n"
    "\n"
    "This module defines the interface for accessing policy configurations.\n"
    "The runtime provides a no-op default; the platform's infrastructure\n"
    "provides policies backed by Django models.\n";

constexpr const char kProviderDoc[] =
    "Provides policy configurations at runtime.\n"
    "\n"
    "Implementations give access to the policy rules and configurations that\n"
    "govern workflow execution.\n"
    "\n"
    "Default: NoOpPolicyProvider (returns an empty configuration).\n"
    "Production: PolicyRegistry (backed by Django models).\n";

constexpr const char kGetRuntimeConfigsDoc[] =
    "Get all active policy configurations.\n"
    "\n"
    "Returns:\n"
    "    Dict mapping policy names to their configurations.\n";

constexpr const char kGetPolicyDoc[] =
    "Get a specific policy configuration.\n"
    "\n"
    "Args:\n"
    "    name: Policy name.\n"
    "\n"
    "Returns:\n"
    "    The policy configuration dict, or an empty dict if not found.\n";

constexpr const char kNoOpDoc[] =
    "No-op policy provider for standalone runtime.\n"
    "\n"
    "Returns empty configurations: all execution is allowed.\n"
    "Used for local development and testing without governance.\n";

// Both no-op specs share the one body below, so they also share this line number as their `.line`.
constexpr int new_empty_dict_line = __LINE__ + 1;
// Builds a new empty dict on every call and ignores its arguments, including `name`, so a caller
// that mutates the returned configuration never affects the next call. A failed allocation leaves
// a null Ref with the Python error set.
Ref new_empty_dict(const Call&) { return Ref::steal(PyDict_New()); }

const binding::Param self_only[] = {{.name = "self"}};
// Parameter lists shared by the protocol and the no-op class, so both expose the same signatures;
// only `name` carries an annotation.
const binding::Param self_and_name[] = {{.name = "self"}, {.name = "name", .annotation = "str"}};

// The protocol's methods get a signature and a docstring but no `.body`; the no-op methods below
// get a body and no docstring.
const binding::FunctionSpec protocol_get_runtime_configs{
    .name = "get_runtime_configs",
    .params = self_only,
    .returns = "Dict[str, Any]",
    .doc = kGetRuntimeConfigsDoc,
    .line = __LINE__,
};
const binding::FunctionSpec protocol_get_policy{
    .name = "get_policy",
    .params = self_and_name,
    .returns = "Dict[str, Any]",
    .doc = kGetPolicyDoc,
    .line = __LINE__,
};
const binding::FunctionSpec noop_get_runtime_configs{
    .name = "get_runtime_configs",
    .params = self_only,
    .returns = "Dict[str, Any]",
    .body = new_empty_dict,
    .line = new_empty_dict_line,
};
const binding::FunctionSpec noop_get_policy{
    .name = "get_policy",
    .params = self_and_name,
    .returns = "Dict[str, Any]",
    .body = new_empty_dict,
    .line = new_empty_dict_line,
};

const char* const protocol_bases[] = {"Protocol"};
const char* const runtime_checkable[] = {"runtime_checkable"};
const binding::Member provider_members[] = {
    binding::method(protocol_get_runtime_configs),
    binding::method(protocol_get_policy),
};
const binding::Member noop_members[] = {
    binding::method(noop_get_runtime_configs),
    binding::method(noop_get_policy),
};

// Imports come first because the provider class names its base Protocol and its decorator
// runtime_checkable by string. The && chain stops at the first step that fails and returns false
// with that Python error still set.
bool body(binding::ModuleBuilder& m) {
    return m.import_from("typing", {"Any", "Dict", "Protocol", "runtime_checkable"}) &&
           m.define_class({.name = "PolicyProvider",
                           .doc = kProviderDoc,
                           .bases = protocol_bases,
                           .members = provider_members,
                           .decorators = runtime_checkable}) &&
           m.define_class({.name = "NoOpPolicyProvider", .doc = kNoOpDoc, .members = noop_members});
}

binding::ModuleDefinition definition{
    .def = binding::module_def("policy", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.policy",
    .source_file = "core/runtime/policy.cpp",
    .body = body,
};

}  // namespace

// CPython finds this entry point by the name PyInit_ followed by the module's short name, so it
// must stay in step with "policy" above.
PyMODINIT_FUNC PyInit_policy() { return binding::init_module(definition); }
