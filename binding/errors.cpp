#include "binding/errors.h"

#include <frameobject.h>

namespace binding {

Ref make_traceback_frame(PyObject* code, PyObject* globals) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    PyErr_Restore(type, value, traceback);  // drops any error of the frame's own
    return frame;
}

void add_traceback_entry(PyObject* frame) {
    if (frame && PyErr_Occurred()) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
}

}  // namespace binding
