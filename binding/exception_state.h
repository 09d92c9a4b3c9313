// The thread's stack of handled exceptions (what sys.exception() reads).
#pragma once

#include "binding/ref.h"

#include <utility>

namespace binding {

// Puts a coroutine's own entry on top of the stack while its body runs, so an
// exception handled inside the body stays with the coroutine across
// suspensions and never shows in the caller's state.
class ExceptionStateScope {
public:
    explicit ExceptionStateScope(_PyErr_StackItem& own) noexcept
        : own_(own), thread_(PyThreadState_Get()) {
        own_.previous_item = thread_->exc_info;
        thread_->exc_info = &own_;
    }
    ~ExceptionStateScope() {
        thread_->exc_info = own_.previous_item;
        own_.previous_item = nullptr;
    }
    ExceptionStateScope(const ExceptionStateScope&) = delete;
    ExceptionStateScope& operator=(const ExceptionStateScope&) = delete;

private:
    _PyErr_StackItem& own_;
    PyThreadState* thread_;
};

// The body of `except ... as e:` in C++: takes the exception being raised and
// makes it the handled one until the scope ends, so an error raised while
// handling it gets it as its __context__, as in Python.
//
// The handled-exception entry holds the only reference. In an asynchronous
// body that entry is the coroutine's own, which the garbage collector sees;
// a reference kept here, in the body's frame, would hide a cycle through the
// exception from it while the body is suspended inside the clause.
class Handling {
public:
    Handling() noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value && traceback) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        exception_ = value;
        saved_ = std::exchange(top_entry().exc_value, value);
    }
    ~Handling() { Py_XSETREF(top_entry().exc_value, saved_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

    // Borrowed from the entry; valid until the scope ends.
    PyObject* exception() const noexcept { return exception_; }

private:
    // Looked up each time: a coroutine may be resumed on another thread.
    static _PyErr_StackItem& top_entry() noexcept { return *PyThreadState_Get()->exc_info; }

    PyObject* exception_;
    PyObject* saved_;  // owned: the entry's previous value, put back at the end
};

}  // namespace binding
