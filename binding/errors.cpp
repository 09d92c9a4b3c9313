/*
 * Helpers for errors leaving the binding layer: a frame that is never run but names traceback
 * entries, the semantics of `raise exc`, and adding one traceback entry to the pending exception.
 */
#include "binding/errors.h"

#include <frameobject.h>

namespace binding {

Ref make_traceback_frame(PyObject* code, PyObject* globals) {
    PyObject *type, *value, *traceback;
    // Setting the pending error aside lets frame creation run with no error set.
    PyErr_Fetch(&type, &value, &traceback);
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    PyErr_Restore(type, value, traceback);  // drops any error of the frame's own
    return frame;
}

void raise_value(PyObject* exc) {
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
        return;
    }
    if (!PyExceptionClass_Check(exc)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // A failing constructor leaves its own error set, and that error is what the caller sees.
    Ref instance = Ref::steal(PyObject_CallNoArgs(exc));
    if (!instance) return;
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                     exc, Py_TYPE(instance.get()));
        return;
    }
    PyErr_SetObject(exc, instance.get());
}

void add_traceback_entry(PyObject* frame) {
    // With no frame or no pending error this does nothing, so callers need not check either.
    if (frame && PyErr_Occurred()) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
}

}  // namespace binding
