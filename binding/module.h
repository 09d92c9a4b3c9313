// Modules: the definition each extension module declares once (with the
// record of its one module object per process), multi-phase initialisation,
// and the builder that a module body uses to fill its namespace.
#pragma once

#include "binding/function.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace binding {

class ModuleBuilder;
using ModuleBody = bool (*)(ModuleBuilder&);  // false with a Python error set

// A class attribute that a data class reads as a field.
struct Field {
    const char* name;
    const char* annotation;
    Default default_value = {};
    bool dict_factory = false;  // `field(default_factory=dict)`
};

// One entry of a class body, in source order.
struct Member {
    const FunctionSpec* function = nullptr;
    const Field* field = nullptr;
    bool is_classmethod = false;
};
constexpr Member method(const FunctionSpec& spec) { return {&spec, nullptr, false}; }
constexpr Member class_method(const FunctionSpec& spec) { return {&spec, nullptr, true}; }
constexpr Member field(const Field& f) { return {nullptr, &f, false}; }

// The members of a class body that holds only the methods `specs`, in order.
template <std::size_t N>
constexpr std::array<Member, N> methods(const FunctionSpec (&specs)[N]) {
    std::array<Member, N> members{};
    for (std::size_t i = 0; i < N; ++i) members[i] = method(specs[i]);
    return members;
}

struct ClassSpec {
    const char* name;
    const char* doc = nullptr;
    std::span<const char* const> bases = {};       // module globals or builtins, by name
    std::span<const Member> members = {};
    std::span<const char* const> decorators = {};  // module globals, outermost first
};

class ModuleBuilder {
public:
    ModuleBuilder(PyObject* dict, PyObject* full_name, const char* source_file)
        : dict_(dict), full_name_(full_name), source_file_(source_file) {}

    PyObject* dict() const { return dict_; }            // borrowed
    PyObject* full_name() const { return full_name_; }  // borrowed

    // `import <module>`: binds the module under its own name.
    bool import_module(const char* module);
    // `from <module> import <names>`; `level` 1 imports relative to the package.
    bool import_from(const char* module, std::initializer_list<const char*> names, int level = 0);
    // `def`: binds a new function object under its name.
    bool def(const FunctionSpec& spec);
    // A function object; a method of the class `class_name` when that is given.
    Ref function(const FunctionSpec& spec, const char* class_name = nullptr);
    // A class statement, decorators included; binds the result under the class name.
    bool define_class(const ClassSpec& spec);
    bool set(const char* name, PyObject* value);
    Ref global(const char* name);

private:
    PyObject* dict_;
    PyObject* full_name_;
    const char* source_file_;
};

// What a module source declares at namespace scope and hands to init_module.
struct ModuleDefinition {
    PyModuleDef def;           // first member: the interpreter hands it back to us
    const char* full_name;
    const char* source_file;
    ModuleBody body;
    std::int64_t interpreter_id = -1;
    PyObject* instance = nullptr;  // the process's module object once its exec step began
};

PyModuleDef module_def(const char* short_name, const char* doc);
PyObject* init_module(ModuleDefinition& definition);

}  // namespace binding
