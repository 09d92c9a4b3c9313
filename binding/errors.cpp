#include "binding/errors.h"

#include <frameobject.h>

namespace binding {

void add_traceback_entry(PyObject* code, PyObject* globals) {
    if (!code || !PyErr_Occurred()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                       globals, nullptr);
    PyErr_Restore(type, value, traceback);
    if (!frame) return;  // the frame's own error has replaced the original; nothing better to do
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace binding
