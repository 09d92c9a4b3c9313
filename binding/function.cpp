/*
 * Defines the Python-visible function type that wraps a FunctionSpec. make_function builds the
 * object, compiles its Signature, picks a vectorcall entry and fills __annotations__ and a code
 * object for introspection. Calls arrive through vectorcall or tp_call and bind their arguments
 * against the signature, or skip binding on the fast positional paths. A synchronous body then
 * runs with C++ exceptions turned into Python errors, while an asynchronous one gets a new
 * coroutine. A failing call gets one traceback entry naming module.qualname, from a frame built on
 * first failure and cached on the function; several attributes share state with the signature.
 */
#include "binding/code.h"
#include "binding/coroutine.h"
#include "binding/errors.h"
#include "binding/function_object.h"
#include "binding/name_attributes.h"
#include "binding/types.h"

#include <structmember.h>

namespace binding {
namespace {

// Wrapping the body call in python_errors_from turns a bad_alloc or other std::exception into
// MemoryError or SystemError and a null Ref, instead of unwinding into the interpreter.
Ref run_body(Body body, const Call& call) {
    return python_errors_from([&] { return body(call); });
}

// Shared tail of the binding paths. An async function returns a new coroutine without running
// anything, a synchronous one runs its body and passes the result through convert_return, and a
// spec with neither body gives None. Only a null result adds the function's traceback entry.
Ref call_bound(FunctionObject* f, const BoundArgs& bound) {
    const FunctionSpec& spec = *f->spec;
    Ref result;
    if (spec.is_async) result = make_coroutine(f, bound.values());
    else if (spec.body) result = convert_return(*f->sig, run_body(spec.body, Call{bound.values(), f->globals}));
    else result = none();  // protocol stub
    if (!result) add_function_traceback(f);
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    BoundArgs bound;
    // Binding failures also get the function's traceback entry, so the error points at this
    // function even though no body ran.
    if (!bind_vector(*f->sig, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        add_function_traceback(f);
        return nullptr;
    }
    return call_bound(f, bound).release();
}

// For synchronous bodies whose parameters are all positional and none
// converts: a call that passes every argument by position, of the right
// types, goes straight to the body. Anything else takes the full path, which
// also reports the errors.
PyObject* function_vectorcall_direct(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const Signature& sig = *f->sig;
    // Example: with nparams 2, a call f(1, 2) whose arguments pass exact_types_match goes to the
    // body; f(1), f(1, y=2) or an argument failing the type check all fall back to
    // function_vectorcall.
    if (kwnames || PyVectorcall_NARGS(nargsf) != sig.nparams || !exact_types_match(sig, args))
        return function_vectorcall(self, args, nargsf, kwnames);
    // The arguments reach the body as they arrived: no BoundArgs copy is made on this path.
    Ref result = convert_return(sig, run_body(f->spec->body, Call{args, f->globals}));
    if (!result) add_function_traceback(f);
    return result.release();
}

// The same for positional parameters that convert or have defaults: a call
// that leaves out only parameters with defaults, passing each value with the
// exact type its parameter converts to or requires, goes straight to the body.
PyObject* function_vectorcall_positional(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const Signature& sig = *f->sig;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Outside the range min_pos..nparams, or with any keyword, the full binder handles the call
    // and reports the error.
    if (kwnames || nargs < sig.min_pos || nargs > sig.nparams) return function_vectorcall(self, args, nargsf, kwnames);
    PyObject* filled[kMaxParams];
    PyObject* const* values = args;
    // The defaults are writable: hold the tuple whose items fill the call.
    Ref defaults = Ref::borrow(sig.defaults);
    if (nargs < sig.nparams) {
        // nargs >= min_pos, so the tuple covers every parameter left out.
        const Py_ssize_t first_default = sig.npos - PyTuple_GET_SIZE(defaults.get());
        for (Py_ssize_t i = 0; i < nargs; ++i) filled[i] = args[i];
        for (Py_ssize_t i = nargs; i < sig.nparams; ++i) filled[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
        values = filled;
    }
    // The check runs on the filled values, so a default of the wrong exact type also sends the
    // call to the full path, which starts again from the original args rather than the filled
    // array.
    if (!already_exact(sig, values)) return function_vectorcall(self, args, nargsf, kwnames);
    Ref result = convert_return(sig, f->spec->body(Call{values, f->globals}));
    if (!result) add_function_traceback(f);
    return result.release();
}

vectorcallfunc direct_entry(const FunctionSpec& spec, const Signature& sig) {
    // Async functions, specs without a body and any keyword-only parameter (npos below nparams)
    // use the binding path; only an all-positional synchronous body can take the argument array as
    // it is.
    if (!spec.body || spec.is_async || sig.npos != sig.nparams) return function_vectorcall;
    // With no conversions and no parameter that may be left out, only the types need checking;
    // otherwise the positional entry fills defaults first.
    if (sig.nconversions == 0 && sig.min_pos == sig.nparams) return function_vectorcall_direct;
    return function_vectorcall_positional;
}

// The tp_call form for callers that pass a tuple and a dict; apart from bind_tuple it follows the
// same steps as function_vectorcall.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    BoundArgs bound;
    if (!bind_tuple(*f->sig, args, kwargs, bound)) {
        add_function_traceback(f);
        return nullptr;
    }
    return call_bound(f, bound).release();
}

// Read through an instance the function becomes a bound method; read through the class (obj null
// or None) it comes back itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    FunctionObject* f = as_function(self);
    // A null qualname prints as None, so repr does not fail on a partly built function.
    return PyUnicode_FromFormat("<function %S at %p>", f->qualname ? f->qualname : Py_None, self);
}

// Reports each object reference the function holds to the garbage collector, including the
// defaults that live in the separately allocated Signature.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->globals);
    Py_VISIT(f->module);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    if (f->sig) {
        Py_VISIT(f->sig->defaults);
        Py_VISIT(f->sig->kwdefaults);
    }
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    Py_VISIT(f->is_coroutine);
    Py_VISIT(f->traceback_frame);
    return 0;
}

// Drops the references that can lead back to the function; name, qualname and the Signature object
// stay until dealloc, so repr still works on a cleared function.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    if (f->sig) {
        Py_CLEAR(f->sig->defaults);
        Py_CLEAR(f->sig->kwdefaults);
    }
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->is_coroutine);
    Py_CLEAR(f->traceback_frame);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    // Untracking first keeps the collector from visiting an object that is being torn down.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // Deleted only after function_clear, so the defaults it held have already been released.
    delete f->sig;
    PyObject_GC_Del(self);
}

PyObject* get_doc(PyObject* self, void*) { return or_none(as_function(self)->doc); }
PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self)->globals); }
// Always None, whatever the function.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) { return or_none(as_function(self)->code); }

int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting __doc__ stores None rather than removing it, so the getter never returns null.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// __defaults__ and __kwdefaults__ are the signature's own: replacing them, or
// changing the __kwdefaults__ dict in place, changes what later calls fill in.
PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self)->sig->defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self)->sig->kwdefaults); }

// The audit event of `f.<name> = value` (`del f.<name>` for nullptr).
int audit_assignment(PyObject* self, const char* name, PyObject* value) {
    if (value) return PySys_Audit("object.__setattr__", "OsO", self, name, value);
    return PySys_Audit("object.__delattr__", "Os", self, name);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    // None and deletion both clear the defaults: set_positional_defaults receives nullptr for
    // either.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // An audit hook can refuse the assignment before the signature changes.
    if (audit_assignment(self, "__defaults__", value) < 0) return -1;
    set_positional_defaults(*as_function(self)->sig, value);
    return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (audit_assignment(self, "__kwdefaults__", value) < 0) return -1;
    set_keyword_defaults(*as_function(self)->sig, value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Made empty on first read when none is held, so reading after deleting __annotations__ yields
    // a fresh empty dict.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}
int set_dict(PyObject* self, PyObject* value, void*) {
    // Deleting __dict__ is refused, since a null value fails the dict check.
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

// asyncio's marker is looked up only when somebody asks, so that importing a
// module never imports asyncio.
PyObject* get_is_coroutine(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Worked out once and cached; later reads return the same object.
    if (!f->is_coroutine) {
        if (!f->spec->is_async) {
            f->is_coroutine = Py_NewRef(Py_False);
        } else {
            Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
            Ref marker = coroutines ? Ref::steal(PyObject_GetAttrString(coroutines.get(), "_is_coroutine")) : Ref();
            // When asyncio or its marker cannot be had, the error is dropped and True is cached
            // instead, so reading the attribute does not fail for that reason.
            if (!marker) {
                PyErr_Clear();
                marker = Ref::borrow(Py_True);
            }
            f->is_coroutine = marker.release();
        }
    }
    return Py_NewRef(f->is_coroutine);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a function defined in Python.
    return or_none(as_function(self)->qualname);
}

// Writable entries go through setters that check the value's type and, for the defaults, update
// the signature in place.
PyGetSetDef function_getset[] = {
    NameAttributes<FunctionObject>::name,
    NameAttributes<FunctionObject>::qualname,
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Built once during static initialisation from blank_type; Py_TPFLAGS_METHOD_DESCRIPTOR lets a
// method call on an instance skip making the bound method that function_descr_get would return.
PyTypeObject function_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "velmor_runtime.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    // Vectorcall reads the per-object entry at this offset, which make_function sets to the one
    // direct_entry chooses.
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "Function of a velmor_runtime extension module.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

// co_varnames lists the parameters, then the locals, in spec order. On a failure partway, null is
// returned and the partly filled tuple is released with its Ref.
Ref build_varnames(const FunctionSpec& spec) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size() + spec.locals.size())));
    if (!names) return names;
    Py_ssize_t i = 0;
    for (const Param& p : spec.params) {
        PyObject* s = PyUnicode_InternFromString(p.name);
        if (!s) return Ref();
        PyTuple_SET_ITEM(names.get(), i++, s);
    }
    for (const char* local : spec.locals) {
        PyObject* s = PyUnicode_InternFromString(local);
        if (!s) return Ref();
        PyTuple_SET_ITEM(names.get(), i++, s);
    }
    return names;
}

bool set_item_string(PyObject* dict, PyObject* key, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// Fills what introspection reads: __annotations__ from the spec's annotation text, kept as
// strings, and a code object whose argcount, kwonlyargcount, varnames and flags follow the
// signature.
bool fill_introspection(FunctionObject* f, const FunctionSpec& spec, const char* source_file) {
    const Signature& sig = *f->sig;
    f->annotations = PyDict_New();
    if (!f->annotations) return false;
    for (int i = 0; i < sig.nparams; ++i) {
        // The keys are the signature's slot names; the values are the raw annotation text.
        if (spec.params[i].annotation && !set_item_string(f->annotations, sig.slots[i].name, spec.params[i].annotation))
            return false;
    }
    if (spec.returns) {
        Ref key = Ref::steal(PyUnicode_InternFromString("return"));
        if (!key || !set_item_string(f->annotations, key.get(), spec.returns)) return false;
    }

    Ref varnames = build_varnames(spec);
    if (!varnames) return false;
    Ref filename = Ref::steal(PyUnicode_FromString(source_file));
    if (!filename) return false;
    CodeShape shape{.name = f->name, .qualname = f->qualname, .filename = filename.get(),
                    .varnames = varnames.get()};
    shape.argcount = sig.npos;
    // Example: two positional and one keyword-only parameter give argcount 2 and kwonlyargcount 1.
    shape.kwonlyargcount = sig.nparams - sig.npos;
    shape.flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.is_async ? CO_COROUTINE : 0);
    shape.firstlineno = spec.line;
    f->code = make_code(shape).release();
    return f->code != nullptr;
}

}  // namespace

bool ready_function_type() {
    // A type already readied is left as it is, so this may be called before every make_function.
    if (function_type_object.tp_flags & Py_TPFLAGS_READY) return true;
    return PyType_Ready(&function_type_object) == 0;
}

Ref make_function(const FunctionSpec& spec, PyObject* globals, PyObject* module_name, const char* source_file,
                  const char* class_name) {
    if (!ready_function_type()) return Ref();
    // Every field is set before the Ref below takes ownership, so dealloc after an early failure
    // finds only nulls or owned references.
    auto* f = PyObject_GC_New(FunctionObject, &function_type_object);
    if (!f) return Ref();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->sig = nullptr;
    f->globals = Py_NewRef(globals);
    f->module = Py_NewRef(module_name);
    f->name = f->qualname = f->doc = nullptr;
    f->annotations = f->code = f->dict = nullptr;
    f->is_coroutine = f->traceback_frame = f->weakrefs = nullptr;
    f->async_frame_bytes = 0;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));  // releases everything on failure

    // From here any failure returns a null Ref, and releasing the owner runs function_dealloc on
    // the partly filled object.
    f->sig = compile_signature(spec);
    if (!f->sig) return Ref();
    // Replaces the initial function_vectorcall only once the signature exists, since direct_entry
    // reads it.
    f->vectorcall = direct_entry(spec, *f->sig);
    f->name = PyUnicode_InternFromString(spec.name);
    if (!f->name) return Ref();
    if (class_name) {
        // A method gets a qualname such as "Point.norm" for class Point and spec name norm; a
        // module-level function reuses the name object.
        f->qualname = PyUnicode_FromFormat("%s.%s", class_name, spec.name);
        if (!f->qualname) return Ref();
        PyUnicode_InternInPlace(&f->qualname);
    } else {
        f->qualname = Py_NewRef(f->name);
    }
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    if (!f->doc || !fill_introspection(f, spec, source_file)) return Ref();
    // Tracked only after every field is set, so the collector never traverses a partly built
    // function.
    PyObject_GC_Track(owner.get());
    return owner;
}

// The first failure builds and caches a frame whose code is named module.qualname at spec.line;
// later failures reuse that frame.
void add_function_traceback(FunctionObject* f) {
    // A failure of ours always has its error set; the allocation-failure
    // sweep relies on this to tell the interpreter's lost errors from ours.
    assert(PyErr_Occurred());
    if (!f->traceback_frame) {
        PyObject *type, *value, *traceback;
        // The pending error is parked so the code and frame are built with no error set; any error
        // they raise is cleared before the original is restored.
        PyErr_Fetch(&type, &value, &traceback);
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%S.%S", f->module ? f->module : Py_None,
                                                        f->qualname ? f->qualname : Py_None));
        PyObject* filename = f->code ? reinterpret_cast<PyCodeObject*>(f->code)->co_filename : nullptr;
        Ref code = (full_name && filename) ? make_traceback_code(full_name.get(), filename, f->spec->line) : Ref();
        if (code && f->globals) f->traceback_frame = make_traceback_frame(code.get(), f->globals).release();
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    // If the frame could not be built, add_traceback_entry does nothing and the error goes on
    // without this entry.
    add_traceback_entry(f->traceback_frame);
}

// Resolves a global name: the function's globals first, then the current builtins, else a
// NameError naming it. A lookup that raises stops the search with that error.
Ref lookup_global(PyObject* globals, PyObject* name) {
    if (globals) {
        PyObject* found = PyDict_GetItemWithError(globals, name);  // borrowed
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        PyObject* found = PyDict_GetItemWithError(builtins, name);
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

}  // namespace binding
