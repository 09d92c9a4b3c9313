// Functions described as data. A module declares each of its functions once
// (name, parameters with kinds, defaults and annotations, docstring, body) and
// the binding layer turns the description into a function object, its code
// object and its argument binding.
#pragma once

#include "binding/ref.h"

#include <cstdint>
#include <span>

namespace binding {

struct Default {
    enum class Kind : std::uint8_t { Required, None, Int, Float };
    Kind kind = Kind::Required;
    long long int_value = 0;
    double float_value = 0.0;
};

namespace defaults {
inline constexpr Default required{};
inline constexpr Default none{Default::Kind::None};
constexpr Default int_(long long v) { return {Default::Kind::Int, v, 0.0}; }
constexpr Default float_(double v) { return {Default::Kind::Float, 0, v}; }
}  // namespace defaults

// One parameter. The annotation is kept as source text; it also selects the
// check made at binding: `float` and `int` convert, `str`, `dict`, `list` and
// `tuple` (bare, subscripted, `| None`, `Optional[...]`) require that exact type.
struct Param {
    const char* name;
    const char* annotation = nullptr;
    Default default_value = {};
    bool keyword_only = false;
};

// The arguments of one call, bound in parameter order, defaults filled in,
// conversions done. Borrowed for the duration of the body.
struct Call {
    PyObject* const* args;
    PyObject* globals;  // borrowed: the defining module's dict

    PyObject* operator[](std::size_t i) const noexcept { return args[i]; }
    // Value of a parameter annotated `float` (always a float object by now).
    double real(std::size_t i) const noexcept { return PyFloat_AS_DOUBLE(args[i]); }
};

using Body = Ref (*)(const Call&);

// An asynchronous body: a C++20 coroutine (binding/async.h), started at the
// Python coroutine's first resumption.
class Task;
class AsyncCall;
using AsyncBody = Task (*)(AsyncCall);

// The qualified name is derived: the name itself, or `Class.name` for a
// method that a class definition creates.
struct FunctionSpec {
    const char* name;
    std::span<const Param> params = {};
    const char* returns = nullptr;       // return annotation; `int` and `dict` also convert
    const char* doc = nullptr;
    Body body = nullptr;                 // no body and no async body: a protocol stub
    AsyncBody async_body = nullptr;
    bool is_async = false;
    std::span<const char* const> locals = {};  // local variable names, for __code__
    // Where the body begins in the module's source (a stub: the line that
    // declares it), for co_firstlineno and the traceback entries the binding
    // adds. Written beside the body: `constexpr int f_line = __LINE__ + 1;`.
    int line = 1;
};

// Creates the function object for `spec`, defined in the module whose dict
// is `globals` and whose full name is `module_name`, inside the body of the
// class `class_name` when that is given. `source_file` names the C++ source
// in code objects and traceback entries.
Ref make_function(const FunctionSpec& spec, PyObject* globals, PyObject* module_name,
                  const char* source_file, const char* class_name = nullptr);

bool ready_function_type();

// Looks a module global up at call time, falling back to the builtins; a name
// found in neither raises NameError.
Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace binding
