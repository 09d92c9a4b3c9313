// velmor_runtime.core.runtime.spawn: handing a batch of child runs to a
// dispatcher, and the in-process dispatcher that runs them inline.
#include "binding/async.h"
#include "binding/attrs.h"
#include "binding/constants.h"
#include "binding/module.h"

#include <charconv>
#include <iterator>

namespace {

using binding::Attr;
using binding::Call;
using binding::Ref;
using binding::Str;

constexpr const char kModuleDoc[] =
    "Spawn dispatcher protocol + in-memory default.\n"
    "\n"
    "Contract between the runtime and the infrastructure that deploys it:\n"
    "\n"
    "1. The runtime raises ``velmor_runtime.core.runtime.exceptions.SpawnAwaited``\n"
    "   when ``ctx.spawn()`` or ``ctx.spawn_many()`` is called.\n"
    "2. The run's envelope catches it and persists the parent's state.\n"
    "3. The infrastructure's ``SpawnDispatcher`` implementation enqueues the child\n"
    "   runs (typically through Celery) and arranges for the parent to be resumed.\n"
    "4. On resume the parent re-enters with ``ctx.inputs[\"spawn_results\"][resume_key]``\n"
    "   filled in: a dict from child_run_id to the child's output.\n"
    "\n"
    "The runtime ships ``InMemorySpawnDispatcher`` as the default for local\n"
    "development and tests: it runs child specs inline, with no real distribution\n"
    "and no Redis. Production swaps in the infrastructure implementation with\n"
    "``RuntimeConfig.configure(spawn_dispatcher=...)``.\n";

// ChildResult is defined below as a dict subclass with no members of its own; child_result() fills
// it by keyword, so these keys are simply the keyword names it is called with.
constexpr const char kChildResultDoc[] =
    "Dict-shaped child result. Plain dict so it serializes cleanly for resume.\n"
    "\n"
    "Keys:\n"
    "    child_run_id: str, id of the child run (also its key in the results)\n"
    "    spec: dict, the child's ``ChildSpec.to_dict()``\n"
    "    output: dict | None, the child's output (None if it produced none or failed)\n"
    "    error: str | None, failure text (None on success)\n"
    "    cost_usd: float, cost of the child run in US dollars\n"
    "    tokens: int, tokens consumed by the child run\n"
    "    duration_ms: float, wall time of the child run in milliseconds\n";

constexpr const char kDispatcherDoc[] =
    "Enqueue child runs and return their results on resume.\n"
    "\n"
    "Runtime defines the shape; infra implements against Celery + Redis.\n";

constexpr const char kEnqueueDoc[] =
    "Enqueue child runs; return their child_run_ids. Non-blocking.\n"
    "\n"
    "The parent is already suspended when this is called. The dispatcher's job\n"
    "is to (a) mint run ids, (b) start the work, and (c) arrange a resume signal\n"
    "once the ``return_when`` clause is satisfied.\n"
    "\n"
    "``group_key``, when given, overrides the default dedup key derived from\n"
    "``(parent_run_id, parent_resume_key)``. Two calls with the same\n"
    "``group_key``, even from different parent runs, collapse into one group:\n"
    "the later call returns the child_run_ids of the first and dispatches\n"
    "nothing again.\n"
    "\n"
    "``tenant_id`` is the parent's tenant. Infra implementations need it to look\n"
    "up the child agent's ``TenantAgent`` record and to put ``agent_id`` and\n"
    "``_tenant_id`` into the child's inputs, so that the Celery launcher accepts\n"
    "them. The in-memory default ignores it.\n"
    "\n"
    "``parent_trace_id`` / ``parent_span_id`` are the hex-encoded OTel ids of the\n"
    "parent's current span. The dispatcher injects them into each child's inputs\n"
    "as ``_trace_id`` / ``_signal_span_id``, the same keys the signal-dispatch\n"
    "path uses, so the supervisor's instrumentation nests the child span under\n"
    "the parent's and spawn chains over several levels show as one trace tree.\n"
    "\n"
    "``parent_sub_user_identity`` is the parent's ``_sub_user_identity`` dict, or\n"
    "None. Infra implementations inject it into each child's inputs as\n"
    "``_sub_user_identity``; the child envelope then rebuilds its\n"
    "``ExecutionContext`` with the same end-user identity, and later domain calls\n"
    "send the signed per-user auth header when the tenant has\n"
    "``per_user_auth_enabled=True``. Without it, children silently fall back to\n"
    "tenant-level credentials.\n";

constexpr const char kCollectDoc[] =
    "Called during the parent's resume. Return completed child results.\n"
    "\n"
    "The dict is keyed by child_run_id; its contents satisfy the ``return_when``\n"
    "clause that the dispatcher honoured when it signalled the resume.\n";

constexpr const char kInMemoryDoc[] =
    "Synchronous, in-process dispatcher. Local dev + tests only.\n"
    "\n"
    "Doesn't really suspend the parent: the envelope's catch still fires, but\n"
    "``collect_results`` at once returns the child results computed up front.\n"
    "Production configures the infra implementation (Celery-backed) instead.\n"
    "\n"
    "Takes a ``child_runner`` callable that, given a ``ChildSpec``, returns an\n"
    "awaitable of a ``ChildResult``. Tests supply fakes; local dev could plug in\n"
    "something that runs the agent spec synchronously.\n";

constexpr const char kNoopRunnerDoc[] =
    "Default fake child runner \u2014 returns an empty success.\n"
    "\n"
    "Tests and local-dev configurations override it.\n";

// Attr names are read and written as attributes on an object; Str names serve as dict keys, method
// names, global names and string pieces. `_child_runner` and `_pending` are the only instance
// state, set in init and read by the other methods.
Attr k_child_runner{"_child_runner"};
Attr k_pending{"_pending"};
Str k_default_runner{"_default_noop_child_runner"};
Str k_ChildResult{"ChildResult"};
Attr k_to_dict{"to_dict"};
Attr k_agent{"agent"};
Str k_get{"get"};
Str k_pop{"pop"};
Str k_setdefault{"setdefault"};
Str k_first_success{"first_success"};
Str k_any{"any"};
Str k_noop{"_noop"};
// Serves twice: as the separator that joins the pieces of a child run id, and as the placeholder
// child_run_id of a no-op result before stamp() replaces it.
Str k_empty{""};
Str k_inmem_prefix{"inmem-"};
Str k_dash{"-"};
Str k_child_run_id{"child_run_id"};
Str k_spec{"spec"};
Str k_output{"output"};
Str k_error{"error"};
Str k_cost_usd{"cost_usd"};
Str k_tokens{"tokens"};
Str k_duration_ms{"duration_ms"};

// Made once at initialisation and shared by every call, like the constants
// of a code object. Owned for the life of the process.
PyObject* child_result_keys = nullptr;  // the keywords of a ChildResult, in key order
// Shared defaults for cost_usd and duration_ms (the float) and tokens (the int) in every
// ChildResult built here.
PyObject* zero_float = nullptr;
PyObject* zero_int = nullptr;

// Each constant is made only while still null, so a repeated module initialisation reuses the
// objects already made. Returns false with the Python error set when any of the three allocations
// failed.
bool make_constants() {
    if (!child_result_keys)
        child_result_keys = PyTuple_Pack(7, k_child_run_id.get(), k_spec.get(), k_output.get(), k_error.get(),
                                         k_cost_usd.get(), k_tokens.get(), k_duration_ms.get());
    if (!zero_float) zero_float = PyFloat_FromDouble(0.0);
    if (!zero_int) zero_int = PyLong_FromLong(0);
    return child_result_keys && zero_float && zero_int;
}

// ---------------------------------------------------------------------------
// ChildResult records

// `ChildResult(child_run_id=..., spec=..., output=..., error=..., cost_usd=0.0,
// tokens=0, duration_ms=0.0)`, with the class already looked up.
Ref child_result(PyObject* cls, PyObject* child_run_id, PyObject* spec_dict, PyObject* output, PyObject* error) {
    // No positional arguments: all seven values go by keyword, paired in order with the names in
    // child_result_keys, so this array and that tuple must list the keys in the same order. A
    // failed call leaves a null Ref.
    PyObject* values[] = {child_run_id, spec_dict, output, error, zero_float, zero_int, zero_float};
    return Ref::steal(PyObject_Vectorcall(cls, values, 0, child_result_keys));
}

// Calls `spec.to_dict()` with no arguments; the one-slot array is never read because the count is
// 0.
Ref to_dict(PyObject* spec) {
    PyObject* args[1];
    return k_to_dict.call(spec, args, 0);
}

// The entry filed for a child that failed with `e`.
Ref error_entry(PyObject* globals, PyObject* child_run_id, PyObject* spec, PyObject* e) {
    // ChildResult is looked up in the module globals at every call, so rebinding that name changes
    // the class of every later entry. The entry has output None and the exception's str() as
    // error.
    Ref cls = binding::lookup_global(globals, k_ChildResult);
    if (!cls) return cls;
    Ref spec_dict = to_dict(spec);
    if (!spec_dict) return spec_dict;
    Ref text = Ref::steal(PyObject_Str(e));
    if (!text) return text;
    return child_result(cls.get(), child_run_id, spec_dict.get(), Py_None, text.get());
}

// An empty success: output {"_noop": True, "agent": spec.agent}.
Ref noop_result(PyObject* globals, PyObject* spec) {
    // Here too the class is looked up at call time. The child_run_id is the empty string;
    // enqueue_children overwrites it with the real id through stamp().
    Ref cls = binding::lookup_global(globals, k_ChildResult);
    if (!cls) return cls;
    Ref spec_dict = to_dict(spec);
    if (!spec_dict) return spec_dict;
    Ref agent = k_agent.read(spec);
    if (!agent) return agent;
    Ref output = Ref::steal(PyDict_New());
    if (!output) return output;
    if (PyDict_SetItem(output.get(), k_noop, Py_True) < 0 || PyDict_SetItem(output.get(), k_agent, agent.get()) < 0)
        return Ref();
    return child_result(cls.get(), k_empty, spec_dict.get(), output.get(), Py_None);
}

// ---------------------------------------------------------------------------
// InMemorySpawnDispatcher

enum DispatchArg : std::size_t {
    kSelf,
    kParentRunId,
    kParentResumeKey,
    kSpecs,
    kReturnWhen,
};

constexpr int init_line = __LINE__ + 1;
Ref init(const Call& call) {
    PyObject* self = call[0];
    PyObject* child_runner = call[1];
    // A truth test, not a comparison with None: any falsy child_runner also falls back to the
    // default runner. A failing __bool__ returns -1 and ends the call.
    int given = PyObject_IsTrue(child_runner);
    if (given < 0) return Ref();
    // Looked up now, so replacing the module global affects later instances.
    Ref runner = given ? Ref::borrow(child_runner) : binding::lookup_global(call.globals, k_default_runner);
    if (!runner || !k_child_runner.write(self, runner.get())) return Ref();
    // _pending maps parent_run_id to a dict of resume key to results batch. Each instance gets its
    // own dict, so two dispatchers never see each other's batches.
    Ref pending = Ref::steal(PyDict_New());
    if (!pending || !k_pending.write(self, pending.get())) return Ref();
    return binding::none();
}

// `self._child_runner(spec)`: the awaitable of one child's result.
Ref start_child(PyObject* self, PyObject* spec) {
    // The runner is read from the instance at each call, so assigning self._child_runner after
    // construction takes effect for the next child.
    Ref runner = k_child_runner.read(self);
    if (!runner) return runner;
    return Ref::steal(PyObject_CallOneArg(runner.get(), spec));
}

// The id and spec in a runner's result are always ours.
bool stamp(PyObject* result, PyObject* child_run_id, PyObject* spec) {
    // The result must accept item assignment; a runner that returns something else raises here,
    // and enqueue_children then files that child as an error entry.
    if (PyObject_SetItem(result, k_child_run_id, child_run_id) < 0) return false;
    Ref spec_dict = to_dict(spec);
    return spec_dict && PyObject_SetItem(result, k_spec, spec_dict.get()) == 0;
}

// `result.get("output") is not None`
int has_output(PyObject* result) {
    // Returns -1 with the error set, 1 when output is present and not None, and 0 otherwise,
    // including when the key is missing.
    Ref output = Ref::steal(PyObject_CallMethodOneArg(result, k_get, k_output));
    if (!output) return -1;
    return output.get() != Py_None;
}

// `self._pending.setdefault(parent_run_id, {})[parent_resume_key] = results`
bool store_batch(PyObject* self, PyObject* parent_run_id, PyObject* resume_key, PyObject* results) {
    // setdefault keeps the batches already stored for this parent; the same resume key replaces
    // its earlier batch. A fresh empty dict is made on every call even when the parent already has
    // an entry.
    Ref pending = k_pending.read(self);
    if (!pending) return false;
    Ref fresh = Ref::steal(PyDict_New());
    if (!fresh) return false;
    Ref batches = Ref::steal(
        PyObject_CallMethodObjArgs(pending.get(), k_setdefault.get(), parent_run_id, fresh.get(), nullptr));
    if (!batches) return false;
    return PyObject_SetItem(batches.get(), resume_key, results) == 0;
}

// `f"inmem-{parent_run_id}-{parent_resume_key}-{idx}"` (both ids are exact
// strs), joined as the f-string joins its pieces.
Ref make_child_run_id(PyObject* parent_run_id, PyObject* resume_key, Py_ssize_t idx) {
    // Example: parent_run_id "run1", resume key "k" and idx 2 give "inmem-run1-k-2". Indices run
    // from 0 in spec order, so ids are unique within one call but repeat when the same parent and
    // key are enqueued again.
    char digits[24];
    auto [end, failed] = std::to_chars(digits, digits + sizeof digits, idx);  // 24 digits always suffice
    if (failed != std::errc()) {
        PyErr_SetString(PyExc_SystemError, "child index does not fit");
        return Ref();
    }
    Ref number = Ref::steal(PyUnicode_FromStringAndSize(digits, end - digits));
    if (!number) return number;
    PyObject* pieces[] = {k_inmem_prefix, parent_run_id, k_dash, resume_key, k_dash, number.get()};
    // Joins with the empty separator, as "".join(pieces) would; each piece must be a str.
    return Ref::steal(_PyUnicode_JoinArray(k_empty, pieces, std::size(pieces)));
}

// Python locals of enqueue_children, in FunctionSpec::locals order; the ones
// that live across the await are kept in the coroutine's slots, at the
// position of their name.
enum EnqueueLocal : std::size_t { kResults = 0, kChildIds = 1, kChildRunId = 4, kResult = 5 };
const char* const enqueue_locals[] = {"results", "child_ids", "idx", "spec", "child_run_id", "result", "e"};

constexpr int enqueue_children_line = __LINE__ + 1;
// Runs the specs one after another in tuple order, awaiting each child before starting the next,
// so children never overlap. Example with return_when "first_success": spec 0 returns output None,
// spec 1 returns a dict output, and the loop stops; spec 2 never runs, gets no id, and the
// returned list holds two ids.
binding::Task enqueue_children(binding::AsyncCall co) {
    const Call& call = co.call();
    PyObject* self = call[kSelf];
    PyObject* specs = call[kSpecs];  // an exact tuple: binding checked it
    PyObject* return_when = call[kReturnWhen];
    // References into the coroutine's slots, so these values live across each suspension at
    // co_await.
    Ref& results = co.local(kResults);
    Ref& child_ids = co.local(kChildIds);
    Ref& child_run_id = co.local(kChildRunId);
    Ref& result = co.local(kResult);

    results = Ref::steal(PyDict_New());
    if (!results) co_return Ref();
    child_ids = Ref::steal(PyList_New(0));
    if (!child_ids) co_return Ref();
    for (Py_ssize_t idx = 0; idx < PyTuple_GET_SIZE(specs); ++idx) {
        PyObject* spec = PyTuple_GET_ITEM(specs, idx);  // borrowed: the bound tuple holds it
        // The id is made and appended before the child runs, so a child that fails still appears
        // in the returned ids and in results.
        child_run_id = make_child_run_id(call[kParentRunId], call[kParentResumeKey], idx);
        if (!child_run_id || PyList_Append(child_ids.get(), child_run_id.get()) < 0) co_return Ref();

        // A null result means the child failed with an exception set, handled just below.
        result = co_await binding::await_(co, start_child(self, spec));
        if (!result || !stamp(result.get(), child_run_id.get(), spec)) {
            // Only an Exception becomes an error entry; cancellation and the
            // like leave at once and nothing is stored.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) co_return Ref();
            binding::Handling e;
            // The exception text becomes the entry's error and its output is None, so under
            // first_success a failed child never ends the loop.
            result = error_entry(call.globals, child_run_id.get(), spec, e.exception());
            if (!result) co_return Ref();
        }
        if (PyDict_SetItem(results.get(), child_run_id.get(), result.get()) < 0) co_return Ref();

        // first_success stops once a child has a non-None output; any stops after the first child
        // whatever its outcome, error entries included; any other return_when value runs every
        // spec. A failed comparison or output lookup gives -1 and ends the call with nothing
        // stored.
        int stop = PyObject_RichCompareBool(return_when, k_first_success, Py_EQ);
        if (stop > 0) stop = has_output(result.get());
        if (stop == 0) stop = PyObject_RichCompareBool(return_when, k_any, Py_EQ);
        if (stop < 0) co_return Ref();
        if (stop) break;
    }
    // The batch appears whole, only once every child has run.
    if (!store_batch(self, call[kParentRunId], call[kParentResumeKey], results.get())) co_return Ref();
    // The ids come back in spec order and cover only the children that ran; the results themselves
    // wait in _pending for collect_results.
    co_return std::move(child_ids);
}

// `self._pending.get(parent_run_id, {}).pop(resume_key, {})`: the very batch,
// forgotten by the dispatcher from now on.
constexpr int collect_results_line = __LINE__ + 1;
// A parent or resume key never stored gives a new empty dict. pop removes the batch, so a second
// call for the same key returns {}, while the parent's inner dict stays in _pending even once it
// is empty.
binding::Task collect_results(binding::AsyncCall co) {
    const Call& call = co.call();
    Ref pending = k_pending.read(call[0]);
    if (!pending) co_return Ref();
    Ref no_runs = Ref::steal(PyDict_New());
    if (!no_runs) co_return Ref();
    Ref batches = Ref::steal(PyObject_CallMethodObjArgs(pending.get(), k_get.get(), call[1], no_runs.get(), nullptr));
    if (!batches) co_return Ref();
    Ref no_batch = Ref::steal(PyDict_New());
    if (!no_batch) co_return Ref();
    co_return Ref::steal(PyObject_CallMethodObjArgs(batches.get(), k_pop.get(), call[2], no_batch.get(), nullptr));
}

constexpr int default_noop_child_runner_line = __LINE__ + 1;
// The module-level default runner: the spec is its only argument, and the result comes from
// noop_result with this module's globals.
binding::Task default_noop_child_runner(binding::AsyncCall co) {
    co_return noop_result(co.call().globals, co.call()[0]);
}

// ---------------------------------------------------------------------------
// Function and class descriptions

constexpr const char kRunnerAnnotation[] = "Optional[Callable[[ChildSpec], Awaitable[ChildResult]]]";

// Every parameter built here is keyword-only, and required unless a default is given.
constexpr binding::Param keyword(const char* name, const char* annotation,
                                 binding::Default d = binding::defaults::required) {
    return {.name = name, .annotation = annotation, .default_value = d, .keyword_only = true};
}

// Shared by the protocol and the in-memory class, so both declare the same keyword-only signature.
const binding::Param enqueue_params[] = {
    {.name = "self"},
    keyword("parent_run_id", "str"),
    keyword("parent_resume_key", "str"),
    keyword("specs", "tuple[ChildSpec, ...]"),
    keyword("return_when", "ReturnWhen"),
    keyword("timeout_seconds", "float"),
    keyword("group_key", "str | None", binding::defaults::none),
    keyword("tenant_id", "str | None", binding::defaults::none),
    keyword("parent_trace_id", "str | None", binding::defaults::none),
    keyword("parent_span_id", "str | None", binding::defaults::none),
    keyword("parent_sub_user_identity", "dict | None", binding::defaults::none),
};

const binding::Param collect_params[] = {
    {.name = "self"},
    keyword("parent_run_id", "str"),
    keyword("resume_key", "str"),
};

const binding::Param init_params[] = {
    {.name = "self"},
    keyword("child_runner", kRunnerAnnotation, binding::defaults::none),
};

const binding::Param runner_params[] = {{.name = "spec", .annotation = "ChildSpec"}};

const binding::FunctionSpec protocol_enqueue_children{
    .name = "enqueue_children",
    .params = enqueue_params,
    .returns = "list[str]",
    .doc = kEnqueueDoc,
    .is_async = true,
    .line = __LINE__,
};
const binding::FunctionSpec protocol_collect_results{
    .name = "collect_results",
    .params = collect_params,
    .returns = "dict[str, ChildResult]",
    .doc = kCollectDoc,
    .is_async = true,
    .line = __LINE__,
};
const binding::FunctionSpec in_memory_init{
    .name = "__init__",
    .params = init_params,
    .returns = "None",
    .body = init,
    .line = init_line,
};
// Unlike the protocol spec, this one has an async body and names the locals whose slots
// enqueue_children uses.
const binding::FunctionSpec in_memory_enqueue_children{
    .name = "enqueue_children",
    .params = enqueue_params,
    .returns = "list[str]",
    .async_body = enqueue_children,
    .is_async = true,
    .locals = enqueue_locals,
    .line = enqueue_children_line,
};
const binding::FunctionSpec in_memory_collect_results{
    .name = "collect_results",
    .params = collect_params,
    .returns = "dict[str, ChildResult]",
    .async_body = collect_results,
    .is_async = true,
    .line = collect_results_line,
};
const binding::FunctionSpec noop_runner{
    .name = "_default_noop_child_runner",
    .params = runner_params,
    .returns = "ChildResult",
    .doc = kNoopRunnerDoc,
    .async_body = default_noop_child_runner,
    .is_async = true,
    .line = default_noop_child_runner_line,
};

const char* const dict_base[] = {"dict"};
const char* const protocol_base[] = {"Protocol"};
const char* const runtime_checkable[] = {"runtime_checkable"};
const binding::Member dispatcher_members[] = {
    binding::method(protocol_enqueue_children),
    binding::method(protocol_collect_results),
};
const binding::Member in_memory_members[] = {
    binding::method(in_memory_init),
    binding::method(in_memory_enqueue_children),
    binding::method(in_memory_collect_results),
};

// make_constants runs before any class is defined, so the shared keyword tuple and zeros exist
// before any method can build a ChildResult. The methods look up ChildResult and the default
// runner in the module globals when called, so defining the runner last does not affect them.
bool body(binding::ModuleBuilder& m) {
    return make_constants() &&
           m.import_from("typing", {"Awaitable", "Callable", "Optional", "Protocol", "runtime_checkable"}) &&
           m.import_from("exceptions", {"ChildSpec", "ReturnWhen"}, 1) &&
           m.define_class({.name = "ChildResult", .doc = kChildResultDoc, .bases = dict_base}) &&
           m.define_class({.name = "SpawnDispatcher",
                           .doc = kDispatcherDoc,
                           .bases = protocol_base,
                           .members = dispatcher_members,
                           .decorators = runtime_checkable}) &&
           m.define_class({.name = "InMemorySpawnDispatcher", .doc = kInMemoryDoc, .members = in_memory_members}) &&
           m.def(noop_runner);
}

binding::ModuleDefinition definition{
    .def = binding::module_def("spawn", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.spawn",
    .source_file = "core/runtime/spawn.cpp",
    .body = body,
};

}  // namespace

// Entry point named after the short module name "spawn", as CPython requires for extension
// modules.
PyMODINIT_FUNC PyInit_spawn() { return binding::init_module(definition); }
