// Layout of the function type, shared with the coroutine type.
#pragma once

#include "binding/args.h"
#include "binding/function.h"

namespace binding {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Signature* sig;            // owned; holds __defaults__ and __kwdefaults__
    PyObject* globals;         // the module dict
    PyObject* module;          // __module__
    PyObject* name;            // __name__
    PyObject* qualname;        // __qualname__
    PyObject* doc;             // __doc__
    PyObject* annotations;     // __annotations__
    PyObject* code;            // __code__
    PyObject* dict;            // __dict__, made on first use
    PyObject* is_coroutine;    // _is_coroutine, worked out on first read
    PyObject* traceback_frame; // names this function's traceback entries, made on first error
    PyObject* weakrefs;
    std::size_t async_frame_bytes;  // size of the async body's frame, once a coroutine has run it
};

inline FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// Adds this function's entry ("<module>.<qualname>") to the exception being raised.
void add_function_traceback(FunctionObject* f);

}  // namespace binding
