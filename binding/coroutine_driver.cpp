#include "binding/coroutine_driver.h"

#include "binding/args.h"
#include "binding/constants.h"
#include "binding/exception_state.h"

namespace binding {
namespace {

Str k_close{"close"};
Str k_throw{"throw"};
Str k_warnings{"warnings"};
Str k_warn_unawaited_coroutine{"_warn_unawaited_coroutine"};

void raise_from_cause(PyObject* type, const char* message) {
    PyObject *cause_type, *cause, *traceback;
    PyErr_Fetch(&cause_type, &cause, &traceback);
    PyErr_NormalizeException(&cause_type, &cause, &traceback);
    if (traceback) {
        PyException_SetTraceback(cause, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(cause_type);
    PyErr_SetString(type, message);
    PyObject *error_type, *error, *error_traceback;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, cause);
    PyErr_Restore(error_type, error, error_traceback);
}

// An exception thrown in while the body is handling another one gets that one
// as its __context__. Our entry heads the stack here, so the interpreter's
// own chaining in PyErr_SetObject does it.
void chain_with_handled(Coroutine* co) {
    PyObject* handled = co->exc_state.exc_value;
    if (!handled || handled == Py_None) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    PyErr_SetObject(type, value);
    Py_DECREF(type);
    Py_XDECREF(value);
}

// Takes the body's outcome once its frame has run to the end.
bool take_if_done(Coroutine* co, Ref& result) {
    if (!co->body.done()) return false;
    result = co->body.promise().take_result();
    co->body.destroy();
    co->body = nullptr;
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "asynchronous body failed without setting an error");
    return true;
}

// First resumption. An exception thrown in before the start is raised at the
// start: none of the body runs. Returns true when the body has finished.
bool start_body(Coroutine* co, bool exc, Ref& result) {
    if (exc) return true;
    AsyncBody body = co->function->spec->async_body;
    if (!body) {  // protocol stub
        result = none();
        return true;
    }
    Task task = body(AsyncCall(*co, co->bound, co->locals()));
    if (!task.handle()) {
        PyErr_NoMemory();
        return true;
    }
    co->body = task.handle();
    return take_if_done(co, result);
}

bool resume_body(Coroutine* co, Ref& result) {
    co->body.resume();
    return take_if_done(co, result);
}

PySendResult finish(Coroutine* co, Ref result, PyObject** out) {
    co->state = CoroutineState::Finished;
    if (!result && PyErr_ExceptionMatches(PyExc_StopIteration))
        raise_from_cause(PyExc_RuntimeError, "generator raised StopIteration");
    coroutine_release(co);
    if (!result) return PYGEN_ERROR;
    *out = result.release();
    return PYGEN_RETURN;
}

// One resumption: with `arg` as the value of the pending await, or, when
// `exc`, with the error that is set raised at the suspension point.
// `closing` keeps a finished coroutine silent, as close() wants.
PySendResult send_ex(Coroutine* co, PyObject* arg, bool exc, bool closing, PyObject** out) {
    *out = nullptr;
    switch (co->state) {
        case CoroutineState::Created:
            if (!exc && arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            break;
        case CoroutineState::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case CoroutineState::Finished:
            if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case CoroutineState::Suspended:
            break;
    }

    Ref keep_alive = Ref::borrow(as_object(co));
    const bool starting = co->state == CoroutineState::Created;
    co->state = CoroutineState::Running;
    Ref result;
    {
        ExceptionStateScope own_state(co->exc_state);
        if (exc) chain_with_handled(co);
        bool done;
        if (starting) {
            done = start_body(co, exc, result);
        } else if (!exc && co->awaiting) {
            // Delegation: the awaited object gets the value; the body resumes
            // only when it has finished.
            PyObject* value = nullptr;
            PySendResult status = PyIter_Send(co->awaiting, arg, &value);
            if (status == PYGEN_NEXT) {
                co->state = CoroutineState::Suspended;
                *out = value;
                return PYGEN_NEXT;
            }
            Py_CLEAR(co->awaiting);
            if (status == PYGEN_RETURN) co->transfer = value;
            done = resume_body(co, result);
        } else {
            Py_CLEAR(co->awaiting);
            if (!exc) co->transfer = Py_NewRef(arg);
            done = resume_body(co, result);
        }
        if (!done) {
            co->state = CoroutineState::Suspended;
            *out = std::exchange(co->transfer, nullptr);
            return PYGEN_NEXT;
        }
        if (result) result = convert_return(*co->function->sig, std::move(result));
        // close() swallows the GeneratorExit it threw in: no entry for it.
        if (!result && !(closing && PyErr_ExceptionMatches(PyExc_GeneratorExit)))
            add_function_traceback(co->function);
    }
    return finish(co, std::move(result), out);
}

// Closes the awaited object when the coroutine is closed: our own coroutines
// directly, anything else through its close method if it has one.
int close_delegate(PyObject* delegate) {
    if (Py_IS_TYPE(delegate, &coroutine_type_object)) return coroutine_close(as_coroutine(delegate)) ? 0 : -1;
    Ref close = Ref::steal(PyObject_GetAttr(delegate, k_close));
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        else PyErr_WriteUnraisable(delegate);
        return 0;
    }
    return Ref::steal(PyObject_CallNoArgs(close.get())) ? 0 : -1;
}

// `_PyGen_FetchStopIterationValue`: the value a finished iterator returned.
// When the StopIteration cannot be made (its creation failed), the error
// that replaced it stays set and goes on instead.
bool fetch_stop_value(Ref& value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        if (PyErr_Occurred()) return false;
        value = none();
        return true;
    }
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    if (!error || !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        PyErr_Restore(type, error, traceback);
        return false;
    }
    PyObject* returned = reinterpret_cast<PyStopIterationObject*>(error)->value;  // borrowed
    value = Ref::borrow(returned ? returned : Py_None);
    Py_XDECREF(type);
    Py_DECREF(error);
    Py_XDECREF(traceback);
    return true;
}

// Raises the exception described by throw()'s arguments inside the body.
PySendResult throw_here(Coroutine* co, PyObject* type, PyObject* value, PyObject* traceback, PyObject** out) {
    *out = nullptr;
    if (traceback == Py_None) {
        traceback = nullptr;
    } else if (traceback && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return PYGEN_ERROR;
    }
    if (PyExceptionClass_Check(type)) {
        PyObject* t = Py_NewRef(type);
        PyObject* v = Py_XNewRef(value);
        PyObject* tb = Py_XNewRef(traceback);
        PyErr_NormalizeException(&t, &v, &tb);
        PyErr_Restore(t, v, tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return PYGEN_ERROR;
        }
        PyObject* tb = traceback ? Py_NewRef(traceback) : PyException_GetTraceback(type);
        PyErr_Restore(Py_NewRef(PyExceptionInstance_Class(type)), Py_NewRef(type), tb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return PYGEN_ERROR;
    }
    return send_ex(co, Py_None, true, false, out);
}

// Marks the coroutine running while its delegate is being closed or thrown
// into, so that a call back into it is refused as "already executing".
class DelegateCall {
public:
    explicit DelegateCall(Coroutine* co) noexcept : co_(co) { co_->state = CoroutineState::Running; }
    ~DelegateCall() { co_->state = CoroutineState::Suspended; }
    DelegateCall(const DelegateCall&) = delete;
    DelegateCall& operator=(const DelegateCall&) = delete;

private:
    Coroutine* co_;
};

}  // namespace

PySendResult coroutine_send(Coroutine* co, PyObject* value, PyObject** result) {
    return send_ex(co, value, false, false, result);
}

PySendResult coroutine_throw(Coroutine* co, PyObject* type, PyObject* value, PyObject* traceback,
                             PyObject** result) {
    *result = nullptr;
    if (co->state != CoroutineState::Suspended || !co->awaiting)
        return throw_here(co, type, value, traceback, result);

    Ref keep_alive = Ref::borrow(as_object(co));
    Ref delegate = Ref::borrow(co->awaiting);
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        int closed;
        {
            DelegateCall running(co);
            closed = close_delegate(delegate.get());
        }
        if (closed < 0) return send_ex(co, Py_None, true, false, result);
        return throw_here(co, type, value, traceback, result);
    }

    Ref yielded;
    if (Py_IS_TYPE(delegate.get(), &coroutine_type_object)) {
        DelegateCall running(co);
        PyObject* out = nullptr;
        PySendResult status = coroutine_throw(as_coroutine(delegate.get()), type, value, traceback, &out);
        yielded = Ref::steal(as_method_result(status, out));
    } else {
        Ref method = Ref::steal(PyObject_GetAttr(delegate.get(), k_throw));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
            PyErr_Clear();
            return throw_here(co, type, value, traceback, result);
        }
        PyObject* args[] = {type, value, traceback};
        size_t nargs = !value ? 1 : !traceback ? 2 : 3;
        DelegateCall running(co);
        yielded = Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
    }
    if (yielded) {
        *result = yielded.release();
        return PYGEN_NEXT;
    }
    // The delegate has finished: what it returned resumes the body; what it
    // raised is raised there.
    Py_CLEAR(co->awaiting);
    Ref returned;
    if (fetch_stop_value(returned)) return send_ex(co, returned.get(), false, false, result);
    return send_ex(co, Py_None, true, false, result);
}

Ref coroutine_close(Coroutine* co) {
    int closed = 0;
    Ref keep_alive = Ref::borrow(as_object(co));
    if (co->state == CoroutineState::Suspended && co->awaiting) {
        Ref delegate = Ref::borrow(co->awaiting);
        DelegateCall running(co);
        closed = close_delegate(delegate.get());
    }
    // An error from closing the delegate is raised in the body in place of GeneratorExit.
    if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    PySendResult status = send_ex(co, Py_None, true, true, &out);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return Ref();
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(out);
        return none();
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return none();
    }
    return Ref();
}

namespace {

// As the interpreter warns about its own coroutines: through the warnings
// module's hook, which adds where the coroutine was made (cr_origin) and lets
// tracemalloc name its allocation; the plain message when there is no hook.
void warn_never_awaited(Coroutine* co) {
    PyObject* self = as_object(co);
    bool warned = false;
    Ref warnings = Ref::steal(PyImport_GetModule(k_warnings));
    Ref hook = warnings ? Ref::steal(PyObject_GetAttr(warnings.get(), k_warn_unawaited_coroutine)) : Ref();
    if (!hook && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();  // no hook: the plain message
    if (hook) {
        Ref done = Ref::steal(PyObject_CallOneArg(hook.get(), self));
        warned = done || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (warned) return;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                         co->qualname ? co->qualname : Py_None) < 0)
        PyErr_WriteUnraisable(self);
}

}  // namespace

void coroutine_finalize(Coroutine* co) {
    if (co->state == CoroutineState::Finished || co->state == CoroutineState::Running) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* self = as_object(co);
    if (co->state == CoroutineState::Created) {
        warn_never_awaited(co);
    } else if (!coroutine_close(co)) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

void coroutine_release(Coroutine* co) {
    co->state = CoroutineState::Finished;
    if (co->body) {
        // A body destroyed while suspended unwinds here: whatever its scopes
        // put back (an except clause's handled exception) goes to its own entry.
        Task::Handle body = std::exchange(co->body, nullptr);
        ExceptionStateScope own_state(co->exc_state);
        body.destroy();
    }
    Py_CLEAR(co->awaiting);
    Py_CLEAR(co->transfer);
    Py_CLEAR(co->exc_state.exc_value);
    for (std::uint16_t i = 0; i < co->nlocals; ++i) co->locals()[i] = Ref();
    PyObject** args = co->args();
    for (std::uint16_t i = 0; i < co->nargs; ++i) Py_CLEAR(args[i]);
}

PyObject* as_method_result(PySendResult status, PyObject* result) {
    if (status != PYGEN_RETURN) return result;
    if (result == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        // Made into StopIteration(result) only if somebody looks at it.
        PyErr_SetObject(PyExc_StopIteration, result);
    } else if (PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result)) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    Py_DECREF(result);
    return nullptr;
}

}  // namespace binding
