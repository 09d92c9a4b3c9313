// A test-only extension module with asynchronous functions that reach the
// coroutine features the runtime modules' bodies do not: a body that lets
// everything from its awaitable through, one that awaits in a loop, one that
// ignores GeneratorExit, one that suspends while handling an exception, a
// stub, and a converted return.
#include "binding/async.h"
#include "binding/module.h"

namespace {

using binding::AsyncCall;
using binding::Ref;
using binding::Task;

// `return await awaitable`
Task relay(AsyncCall co) { co_return co_await binding::await_(co, Ref::borrow(co.call()[0])); }

// `results = []; for a in awaitables: results.append(await a); return results`
Task relay_all(AsyncCall co) {
    PyObject* awaitables = co.call()[0];  // an exact tuple
    Ref& results = co.local(0);
    results = Ref::steal(PyList_New(0));
    if (!results) co_return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables); ++i) {
        Ref value = co_await binding::await_(co, Ref::borrow(PyTuple_GET_ITEM(awaitables, i)));
        if (!value || PyList_Append(results.get(), value.get()) < 0) co_return Ref();
    }
    co_return std::move(results);
}

// `try: return await first` / `except GeneratorExit: return await again`,
// all while handling a ValueError of its own.
Task stubborn(AsyncCall co) {
    PyErr_SetString(PyExc_ValueError, "held");
    binding::Handling held;
    Ref value = co_await binding::await_(co, Ref::borrow(co.call()[0]));
    if (value || !PyErr_ExceptionMatches(PyExc_GeneratorExit)) co_return value;
    PyErr_Clear();
    co_return co_await binding::await_(co, Ref::borrow(co.call()[1]));
}

// `try: raise ValueError("held")` / `except ValueError: value = await awaitable`,
// then returns `(value, sys.exception())` as seen inside the handler.
Task hold_exception(AsyncCall co) {
    PyErr_SetString(PyExc_ValueError, "held");
    binding::Handling held;
    Ref value = co_await binding::await_(co, Ref::borrow(co.call()[0]));
    if (!value) co_return Ref();
    Ref handled = Ref::steal(PyErr_GetHandledException());
    co_return Ref::steal(PyTuple_Pack(2, value.get(), handled ? handled.get() : Py_None));
}

// `return value`, under a return annotation that converts.
Task give(AsyncCall co) { co_return Ref::borrow(co.call()[0]); }

const binding::Param awaitable_param[] = {{.name = "awaitable"}};
const binding::Param awaitables_param[] = {{.name = "awaitables", .annotation = "tuple"}};
const binding::Param stubborn_params[] = {{.name = "first"}, {.name = "again"}};
const binding::Param value_param[] = {{.name = "value"}};
const binding::Param stub_params[] = {{.name = "name", .annotation = "str"},
                                      {.name = "count", .annotation = "int", .keyword_only = true}};
const char* const relay_all_locals[] = {"results", "a"};

const binding::FunctionSpec relay_spec{
    .name = "relay", .params = awaitable_param, .async_body = relay, .is_async = true};
const binding::FunctionSpec relay_all_spec{.name = "relay_all",
                                           .params = awaitables_param,
                                           .returns = "list",
                                           .async_body = relay_all,
                                           .is_async = true,
                                           .locals = relay_all_locals};
const binding::FunctionSpec stubborn_spec{
    .name = "stubborn", .params = stubborn_params, .async_body = stubborn, .is_async = true};
const binding::FunctionSpec hold_exception_spec{.name = "hold_exception",
                                                .params = awaitable_param,
                                                .async_body = hold_exception,
                                                .is_async = true};
const binding::FunctionSpec give_dict_spec{.name = "give_dict",
                                           .params = value_param,
                                           .returns = "dict[str, Any]",
                                           .async_body = give,
                                           .is_async = true};
const binding::FunctionSpec stub_spec{
    .name = "stub", .params = stub_params, .returns = "int", .is_async = true};

bool body(binding::ModuleBuilder& m) {
    return m.def(relay_spec) && m.def(relay_all_spec) && m.def(stubborn_spec) && m.def(hold_exception_spec) &&
           m.def(give_dict_spec) && m.def(stub_spec);
}

binding::ModuleDefinition definition{
    .def = binding::module_def("coroutine_probe", nullptr),
    .full_name = "coroutine_probe",
    .source_file = "tests/probe/coroutine_probe.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_coroutine_probe() { return binding::init_module(definition); }
