/*
 * Runs multi-phase initialisation for a module declared as a ModuleDefinition, allowing a single
 * interpreter and one module object per process. module_create records the first interpreter's id
 * and returns the existing instance when there is one. Otherwise it builds a fresh module seeded
 * with the loader, file, package and path taken from the import spec. module_exec marks the
 * instance, readies the shared runtime pieces, registers the module in sys.modules and runs the
 * body through a ModuleBuilder. On failure it adds an "init" traceback entry, removes a
 * sys.modules entry it added itself and clears the instance so the import can be tried again.
 */
#include "binding/module.h"

#include "binding/code.h"
#include "binding/constants.h"
#include "binding/coroutine.h"
#include "binding/errors.h"
#include "binding/instance_values.h"

#include <cstdio>

#ifndef VELMOR_COMPILED_PY_MAJOR
#define VELMOR_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#define VELMOR_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

namespace binding {
namespace {

// Valid because def is the first member of ModuleDefinition, and the interpreter passes back the
// address of that same member.
ModuleDefinition& definition_of(PyModuleDef* def) { return *reinterpret_cast<ModuleDefinition*>(def); }

const char* short_name(const ModuleDefinition& definition) { return definition.def.m_name; }

// Copies one attribute of the import spec into the module dict. A missing
// attribute is skipped; any other error fails the step.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* dict, const char* to, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // skip_none is set only for __path__, so a spec whose search locations are None leaves
    // __path__ unset rather than None.
    if (skip_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef* def) {
    ModuleDefinition& definition = definition_of(def);
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    // The first interpreter to create the module is remembered; a later create from a different
    // interpreter raises ImportError.
    if (definition.interpreter_id == -1) {
        definition.interpreter_id = id;
    } else if (definition.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import in the same interpreter gets the existing module with a new reference, and
    // module_exec then sees that same object and returns 0 at once.
    if (definition.instance) return Py_NewRef(definition.instance);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (!copy_spec_attribute(spec, "loader", dict, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true))
        return nullptr;
    // release() hands the only reference to the caller; on any earlier failure the Ref drops the
    // half-built module.
    return module.release();
}

bool set_builtins(PyObject* dict) {
    // Bound before the body runs, so the namespace has a __builtins__ entry as a Python module's
    // namespace does.
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    return builtins && PyDict_SetItemString(dict, "__builtins__", builtins) == 0;
}

bool check_version(const ModuleDefinition& definition) {
    int major = 0, minor = 0;
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major == VELMOR_COMPILED_PY_MAJOR && minor == VELMOR_COMPILED_PY_MINOR) return true;
    // A mismatch only warns; this returns false only if the warning was turned into an error, for
    // example by an "error" warnings filter.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            VELMOR_COMPILED_PY_MAJOR, VELMOR_COMPILED_PY_MINOR, definition.full_name,
                            "does not match", major, minor) == 0;
}

// Puts the module into sys.modules unless something is already there, so the
// body can be imported by name (data classes look their module up there).
// Returns 1 when it registered, 0 when an entry existed, -1 on error.
int register_in_sys_modules(PyObject* full_name, PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    int present = PyDict_Contains(modules, full_name);
    // An existing entry is left in place and reported as 0, so the failure path in module_exec
    // does not remove an entry it did not add.
    if (present != 0) return present < 0 ? -1 : 0;
    return PyDict_SetItem(modules, full_name, module) < 0 ? -1 : 1;
}

bool run_body(ModuleDefinition& definition, PyObject* module, PyObject* full_name) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    ModuleBuilder builder(dict, full_name, definition.source_file);
    if (!python_errors_from([&] { return definition.body(builder); })) return false;
    Ref test = Ref::steal(PyDict_New());
    // Set after the body has run, so any __test__ the body bound is replaced by an empty dict.
    return test && PyDict_SetItemString(dict, "__test__", test.get()) == 0;
}

void add_init_traceback(const ModuleDefinition& definition, PyObject* module) {
    Ref entry = Ref::steal(PyUnicode_FromFormat("init %s", definition.full_name));
    if (!entry) return;
    // With no error pending, an ImportError naming the init step is raised, so the -1 from
    // module_exec carries an exception.
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_ImportError, entry.get());
        return;
    }
    PyObject *type, *value, *traceback;
    // The pending exception is set aside while the code object is built and anything raised there
    // is cleared, so the entry is either added to the original exception or left out.
    PyErr_Fetch(&type, &value, &traceback);
    Ref filename = Ref::steal(PyUnicode_FromString(definition.source_file));
    Ref code = filename ? make_traceback_code(entry.get(), filename.get(), 1) : Ref();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (code) add_traceback_entry(make_traceback_frame(code.get(), PyModule_GetDict(module)).get());
}

int module_exec(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) return -1;
    ModuleDefinition& definition = definition_of(def);
    if (definition.instance) {
        if (definition.instance == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name(definition));
        return -1;
    }
    // Set before the steps run: a repeated exec of this same module then returns 0, and any other
    // module object for this definition is refused.
    definition.instance = Py_NewRef(module);
    // Called on every exec, but it returns at once once a final answer exists.
    init_inline_values();

    PyObject* dict = PyModule_GetDict(module);  // borrowed
    Ref full_name = Ref::steal(PyUnicode_FromString(definition.full_name));
    int registered = 0;
    // The steps run in order and stop at the first failure; registered is assigned only if the
    // chain reaches that step, so it stays 0 when an earlier step fails.
    bool ok = full_name && set_builtins(dict) && check_version(definition) && create_constants() &&
              ready_function_type() && ready_coroutine_types() &&
              (registered = register_in_sys_modules(full_name.get(), module)) >= 0 &&
              run_body(definition, module, full_name.get());
    if (ok) return 0;

    add_init_traceback(definition, module);
    // Only an entry this call added is removed, and the init error is held aside so a failed
    // delete cannot replace it.
    if (registered == 1) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyDict_DelItem(PyImport_GetModuleDict(), full_name.get()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    // The instance is cleared so a later import attempt can run module_exec again; interpreter_id
    // is kept.
    Py_CLEAR(definition.instance);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def(const char* short_name, const char* doc) {
    PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
    PyModuleDef def{};
    def.m_base = base;
    def.m_name = short_name;
    def.m_doc = doc;
    def.m_size = 0;
    // The create and exec slots make initialisation multi-phase, and m_size 0 means the module has
    // no per-module state.
    def.m_slots = module_slots;
    return def;
}

// PyModuleDef_Init returns the definition itself, which the interpreter then drives through the
// create and exec slots.
PyObject* init_module(ModuleDefinition& definition) { return PyModuleDef_Init(&definition.def); }

}  // namespace binding
