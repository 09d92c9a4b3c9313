// A test-only extension module: the interpreter's allocation hook, as
// _testcapi.set_nomemory(start, stop) installs it, which also remembers the
// C stack of the first allocation it failed. The allocation-failure sweep
// (tests/allocation_sweep.py) uses it to tell a leak of the interpreter's own
// code (a failing tuple resize) from one of ours by where it happened.
#include "binding/module.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace {

using binding::Call;
using binding::Ref;

struct Hook {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx original;
};
Hook hooks[] = {{PYMEM_DOMAIN_RAW, {}}, {PYMEM_DOMAIN_MEM, {}}, {PYMEM_DOMAIN_OBJ, {}}};

bool installed = false;
long count = 0, fail_after = 0, fail_until = 0;  // as _testcapi: allocations (after, until] fail
// The C stack of the first allocation failed since the hook was last set
// that failed any: a call that completes leaves the one before it standing.
void* failed_stack[64];
int failed_depth = 0;
bool failed_since_set = false;

bool fails() {
    ++count;
    if (count <= fail_after || (fail_until > 0 && count > fail_until)) return false;
    if (!failed_since_set) {
        failed_since_set = true;
        failed_depth = backtrace(failed_stack, 64);
    }
    return true;
}

void* hook_malloc(void* ctx, size_t size) {
    auto* hook = static_cast<Hook*>(ctx);
    return fails() ? nullptr : hook->original.malloc(hook->original.ctx, size);
}

void* hook_calloc(void* ctx, size_t n, size_t size) {
    auto* hook = static_cast<Hook*>(ctx);
    return fails() ? nullptr : hook->original.calloc(hook->original.ctx, n, size);
}

void* hook_realloc(void* ctx, void* p, size_t size) {
    auto* hook = static_cast<Hook*>(ctx);
    return fails() ? nullptr : hook->original.realloc(hook->original.ctx, p, size);
}

void hook_free(void* ctx, void* p) {
    auto* hook = static_cast<Hook*>(ctx);
    hook->original.free(hook->original.ctx, p);
}

void remove_hooks() {
    if (!installed) return;
    for (Hook& hook : hooks) PyMem_SetAllocator(hook.domain, &hook.original);
    installed = false;
}

// `set_nomemory(start, stop)`: allocations from index `start` on fail, up to
// (not including) index `stop`; a `stop` of 0 means all of them.
Ref set_nomemory(const Call& call) {
    long start = PyLong_AsLong(call[0]);
    long stop = start == -1 && PyErr_Occurred() ? 0 : PyLong_AsLong(call[1]);
    if (PyErr_Occurred()) return Ref();
    void* warm[1];
    backtrace(warm, 1);  // loads what backtrace needs now, not inside the hook
    remove_hooks();
    count = 0;
    fail_after = start;
    fail_until = stop;
    failed_since_set = false;
    for (Hook& hook : hooks) {
        PyMem_GetAllocator(hook.domain, &hook.original);
        PyMemAllocatorEx wrapper{&hook, hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(hook.domain, &wrapper);
    }
    installed = true;
    return binding::none();
}

Ref remove_mem_hooks(const Call&) {
    remove_hooks();
    return binding::none();
}

// The file that holds the function at `address`, as the dynamic linker says.
const char* file_of(const void* address) {
    Dl_info info;
    return dladdr(address, &info) ? info.dli_fname : nullptr;
}

// The C stack of the failed allocation (see failed_stack), innermost first:
// the name of each function the dynamic linker can name (the interpreter's), and
// "[<file>]" once for a run of unnamed ones in another extension (ours are
// hidden). The interpreter's unnamed functions and this module's are left out.
Ref failed_in(const Call&) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return Ref();
    const char* interpreter = file_of(reinterpret_cast<const void*>(&PyObject_Malloc));
    const char* probe = file_of(reinterpret_cast<const void*>(&fails));
    const char* previous = nullptr;
    for (int i = 0; i < failed_depth; ++i) {
        Dl_info info;
        if (!dladdr(failed_stack[i], &info)) continue;
        if (!info.dli_sname && (info.dli_fname == interpreter || info.dli_fname == probe ||
                                info.dli_fname == previous))
            continue;
        previous = info.dli_sname ? nullptr : info.dli_fname;
        Ref name = Ref::steal(info.dli_sname ? PyUnicode_FromString(info.dli_sname)
                                             : PyUnicode_FromFormat("[%s]", info.dli_fname));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return Ref();
    }
    return names;
}

const binding::Param range_params[] = {{.name = "start", .annotation = "int"}, {.name = "stop", .annotation = "int"}};
const binding::FunctionSpec set_nomemory_spec{
    .name = "set_nomemory", .params = range_params, .body = set_nomemory};
const binding::FunctionSpec remove_mem_hooks_spec{
    .name = "remove_mem_hooks", .body = remove_mem_hooks};
const binding::FunctionSpec failed_in_spec{.name = "failed_in", .body = failed_in};

bool body(binding::ModuleBuilder& m) {
    return m.def(set_nomemory_spec) && m.def(remove_mem_hooks_spec) && m.def(failed_in_spec);
}

binding::ModuleDefinition definition{
    .def = binding::module_def("nomemory_probe", nullptr),
    .full_name = "nomemory_probe",
    .source_file = "tests/probe/nomemory_probe.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_nomemory_probe() { return binding::init_module(definition); }
