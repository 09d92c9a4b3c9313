// The coroutine type and the iterator that its __await__ returns: the slots
// the interpreter calls. The work itself is in coroutine_driver.cpp.
#include "binding/coroutine.h"

#include "binding/coroutine_driver.h"
#include "binding/name_attributes.h"
#include "binding/types.h"

#include <cstdint>
#include <cstring>
#include <frameobject.h>
#include <new>

namespace binding {
namespace {

// --- attributes --------------------------------------------------------

PyObject* get_module(PyObject* self, void*) {
    // `function` is null after the coroutine has been cleared, in which case None is returned.
    FunctionObject* f = as_coroutine(self)->function;
    return or_none(f ? f->module : nullptr);
}

PyObject* get_cr_await(PyObject* self, void*) {
    Coroutine* co = as_coroutine(self);
    // The awaited object is shown only while the coroutine is suspended. At any other time the
    // result is None, even if `awaiting` is set.
    return or_none(co->state == CoroutineState::Suspended ? co->awaiting : nullptr);
}

PyObject* get_cr_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->state == CoroutineState::Running);
}

PyObject* get_cr_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->state == CoroutineState::Suspended);
}

PyObject* get_cr_origin(PyObject* self, void*) { return or_none(as_coroutine(self)->origin); }

PyObject* get_cr_code(PyObject* self, void*) {
    FunctionObject* f = as_coroutine(self)->function;
    return or_none(f ? f->code : nullptr);
}

// Made from cr_code on first read, then kept; None once the coroutine has
// finished, which is how inspect.getcoroutinestate() tells CORO_CLOSED.
PyObject* get_cr_frame(PyObject* self, void*) {
    Coroutine* co = as_coroutine(self);
    // Checked first, so a finished coroutine reads as None even when it still holds a frame
    // object.
    if (co->state == CoroutineState::Finished) Py_RETURN_NONE;
    FunctionObject* f = co->function;
    // Built only once, and only when the function has both code and globals. The frame is created
    // from the code but never executed.
    if (!co->frame_object && f && f->code && f->globals) {
        PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(f->code),
                                           f->globals, nullptr);
        if (!frame) return nullptr;
        co->frame_object = reinterpret_cast<PyObject*>(frame);
    }
    return or_none(co->frame_object);
}

// Every entry has a null setter, so all of these attributes are read-only.
PyGetSetDef coroutine_getset[] = {
    NameAttributes<Coroutine>::name,
    NameAttributes<Coroutine>::qualname,
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods (shared with the await iterator, which forwards) -------------

PyObject* send(Coroutine* co, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = coroutine_send(co, value, &result);
    return as_method_result(status, result);
}

PyObject* throw_(Coroutine* co, PyObject* const* args, Py_ssize_t nargs) {
    // Example: zero arguments gives "throw expected at least 1 argument, got 0", and four gives
    // "throw expected at most 3 arguments, got 4".
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at %s %d argument%s, got %zd",
                     nargs < 1 ? "least" : "most", nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
        return nullptr;
    }
    PyObject* result = nullptr;
    // A missing value or traceback argument is passed on as null.
    PySendResult status = coroutine_throw(co, args[0], nargs > 1 ? args[1] : nullptr,
                                          nargs > 2 ? args[2] : nullptr, &result);
    return as_method_result(status, result);
}

PyObject* coroutine_send_method(PyObject* self, PyObject* value) { return send(as_coroutine(self), value); }
PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_(as_coroutine(self), args, nargs);
}
PyObject* coroutine_close_method(PyObject* self, PyObject*) { return coroutine_close(as_coroutine(self)).release(); }

PyObject* refuse_pickle(PyObject* self) {
    const char* name = Py_TYPE(self)->tp_name;
    // Strips the module prefix, so "velmor_runtime.coroutine" is reported as "cannot pickle
    // 'coroutine' object".
    const char* dot = std::strrchr(name, '.');
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", dot ? dot + 1 : name);
    return nullptr;
}
// Serves both __reduce__ and __reduce_ex__. The protocol argument of the latter is ignored.
PyObject* coroutine_reduce(PyObject* self, PyObject*) { return refuse_pickle(self); }

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw_method)), METH_FASTCALL,
     nullptr},
    {"close", coroutine_close_method, METH_NOARGS, nullptr},
    {"__reduce__", coroutine_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", coroutine_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- the await iterator ----------------------------------------------------

struct AwaitIterator {
    PyObject_HEAD
    Coroutine* coroutine;  // owned
};

// The object's layout is AwaitIterator, and it holds a strong reference to its coroutine that
// keeps it alive for as long as the iterator lives.
AwaitIterator* as_iterator(PyObject* o) { return reinterpret_cast<AwaitIterator*>(o); }
Coroutine* coroutine_of(PyObject* iterator) { return as_iterator(iterator)->coroutine; }

// Iterating is send(None). A yielded value is returned as is, while a return ends the iteration.
PyObject* iterator_next(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult status = coroutine_send(coroutine_of(self), Py_None, &result);
    if (status != PYGEN_RETURN) return result;
    // A plain end of iteration for None; StopIteration(value) otherwise.
    if (result != Py_None) return as_method_result(status, result);
    // Drops the None reference and returns null with no error set, which ends iteration without
    // building a StopIteration.
    Py_DECREF(result);
    return nullptr;
}

// am_send lets an awaiting caller resume the coroutine and learn whether it yielded or returned,
// without going through StopIteration.
PySendResult iterator_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return coroutine_send(coroutine_of(self), value, result);
}

PyObject* iterator_send_method(PyObject* self, PyObject* value) { return send(coroutine_of(self), value); }
PyObject* iterator_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_(coroutine_of(self), args, nargs);
}
PyObject* iterator_close_method(PyObject* self, PyObject*) { return coroutine_close(coroutine_of(self)).release(); }

// The iterator is made only by __await__; calling its type from Python always raises.
PyObject* iterator_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "cannot instantiate type, use 'await coroutine' instead");
    return nullptr;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_iterator(self)->coroutine);
    return 0;
}

int iterator_clear(PyObject* self) {
    Py_CLEAR(as_iterator(self)->coroutine);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    // Untracked before clearing, so the collector never visits an object that is half torn down.
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    PyObject_GC_Del(self);
}

PyObject* iterator_reduce(PyObject* self, PyObject*) { return refuse_pickle(self); }

PyMethodDef iterator_methods[] = {
    {"send", iterator_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iterator_throw_method)), METH_FASTCALL,
     nullptr},
    {"close", iterator_close_method, METH_NOARGS, nullptr},
    {"__reduce__", iterator_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", iterator_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods iterator_async = [] {
    PyAsyncMethods m{};
    m.am_send = iterator_am_send;
    return m;
}();

PyTypeObject iterator_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "velmor_runtime.coroutine_wrapper";
    t.tp_basicsize = sizeof(AwaitIterator);
    t.tp_dealloc = iterator_dealloc;
    t.tp_as_async = &iterator_async;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "What a coroutine's __await__ returns: iterating it resumes the coroutine.";
    t.tp_traverse = iterator_traverse;
    t.tp_clear = iterator_clear;
    // Returning itself from __iter__ lets `yield from` and await loops drive the iterator
    // directly.
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = iterator_next;
    t.tp_methods = iterator_methods;
    t.tp_new = iterator_new;
    return t;
}();

// --- the coroutine type ------------------------------------------------------

PyObject* coroutine_await(PyObject* self) {
    // Each __await__ makes a new iterator holding a new reference to the coroutine. The iterator
    // is tracked only after the field is set, so traverse never reads an unset pointer.
    AwaitIterator* it = PyObject_GC_New(AwaitIterator, &iterator_type_object);
    if (!it) return nullptr;
    it->coroutine = as_coroutine(Py_NewRef(self));
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return coroutine_send(as_coroutine(self), value, result);
}

PyObject* coroutine_repr(PyObject* self) {
    Coroutine* co = as_coroutine(self);
    // `qualname` is null after a clear, in which case the repr shows None in its place.
    return PyUnicode_FromFormat("<coroutine object %S at %p>", co->qualname ? co->qualname : Py_None, self);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    Coroutine* co = as_coroutine(self);
    Py_VISIT(reinterpret_cast<PyObject*>(co->function));
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    Py_VISIT(co->awaiting);
    Py_VISIT(co->transfer);
    Py_VISIT(co->frame_object);
    Py_VISIT(co->origin);
    Py_VISIT(co->exc_state.exc_value);
    PyObject** args = co->args();
    // Argument and local slots are counted by `nargs` and `nlocals`. Empty slots are skipped
    // because Py_VISIT ignores null.
    for (std::uint16_t i = 0; i < co->nargs; ++i) Py_VISIT(args[i]);
    for (std::uint16_t i = 0; i < co->nlocals; ++i) Py_VISIT(co->locals()[i].get());
    return 0;
}

void drop_everything(Coroutine* co) {
    // coroutine_release runs first. Then the references set in make_coroutine and get_cr_frame are
    // dropped, each left null so a repeat call does nothing.
    coroutine_release(co);
    Py_CLEAR(co->frame_object);
    Py_CLEAR(co->origin);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    Py_CLEAR(co->function);
}

int coroutine_clear(PyObject* self) {
    Coroutine* co = as_coroutine(self);
    // A running coroutine is left untouched, because the code driving it is still using its
    // fields.
    if (co->state == CoroutineState::Running) return 0;  // whoever runs it holds it
    drop_everything(co);
    return 0;
}

void coroutine_finalize_slot(PyObject* self) { coroutine_finalize(as_coroutine(self)); }

void coroutine_dealloc(PyObject* self) {
    Coroutine* co = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    // Weak references are cleared before any finalizer can run.
    if (co->weakrefs) PyObject_ClearWeakRefs(self);
    // An unfinished coroutine gets its finalizer. It is tracked again first, so that if the
    // finalizer resurrects it, the object lives on tracked; a negative result means it was
    // resurrected and must not be freed.
    if (co->state != CoroutineState::Finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    // A finished coroutine skips the finalizer and is released at once.
    drop_everything(co);
    PyObject_GC_Del(self);
}

PyAsyncMethods coroutine_async = [] {
    PyAsyncMethods m{};
    m.am_await = coroutine_await;
    m.am_send = coroutine_am_send;
    return m;
}();

// cr_origin: (filename, line number, function name) of up to `depth` frames,
// the one that made the coroutine first.
Ref creation_origin(int depth) {
    // Walks outward from the current frame. With no Python frame and no error, the loop does not
    // run and the result is an empty tuple.
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames) return {};
    PyFrameObject* current = PyEval_GetFrame();  // borrowed
    if (!current && PyErr_Occurred()) return {};
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(current));
    for (int i = 0; frame && i < depth; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        auto* code = reinterpret_cast<PyCodeObject*>(PyFrame_GetCode(f));
        // Each entry is (filename, line number, function name) for one frame.
        Ref info = Ref::steal(Py_BuildValue("OiO", code->co_filename, PyFrame_GetLineNumber(f), code->co_name));
        Py_DECREF(code);
        if (!info || PyList_Append(frames.get(), info.get()) < 0) return {};
        // PyFrame_GetBack returns a new reference, or null at the outermost frame, which ends the
        // loop.
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
        if (!frame && PyErr_Occurred()) return {};
    }
    return Ref::steal(PyList_AsTuple(frames.get()));
}

constexpr std::size_t align_up(std::size_t n, std::size_t alignment) {
    // `alignment` must be a power of two. Example: align_up(40, 16) is 48, and align_up(48, 16)
    // stays 48.
    return (n + alignment - 1) & ~(alignment - 1);
}

}  // namespace

PyTypeObject coroutine_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "velmor_runtime.coroutine";
    t.tp_basicsize = sizeof(Coroutine);
    // With an item size of 1, the variable part of each object is sized in bytes.
    t.tp_itemsize = 1;  // ob_size counts the bytes of arguments, locals and frame
    t.tp_dealloc = coroutine_dealloc;
    t.tp_as_async = &coroutine_async;
    t.tp_repr = coroutine_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Coroutine of an asynchronous function of a velmor_runtime extension module.";
    t.tp_traverse = coroutine_traverse;
    t.tp_clear = coroutine_clear;
    // Gives coroutines weak-reference support through the `weakrefs` field.
    t.tp_weaklistoffset = offsetof(Coroutine, weakrefs);
    t.tp_methods = coroutine_methods;
    t.tp_getset = coroutine_getset;
    t.tp_finalize = coroutine_finalize_slot;
    return t;
}();

bool ready_coroutine_types() {
    // Each type is readied at most once. The ready flag makes repeat calls cheap, and the first
    // failure returns false with the error set.
    for (PyTypeObject* type : {&coroutine_type_object, &iterator_type_object})
        if (!(type->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(type) < 0) return false;
    return true;
}

Ref make_coroutine(FunctionObject* f, PyObject* const* args) {
    const FunctionSpec& spec = *f->spec;
    const std::size_t nargs = static_cast<std::size_t>(f->sig->nparams);
    // Local slots exist only for a body marked async_body; otherwise the count is zero.
    const std::size_t nlocals = spec.async_body ? spec.locals.size() : 0;
    const std::size_t slots_end = sizeof(Coroutine) + (nargs + nlocals) * sizeof(PyObject*);
    // Room for the body's frame once an earlier coroutine has told its size.
    const std::size_t frame_bytes = spec.async_body ? f->async_frame_bytes : 0;
    // Example: if `slots_end` were 196 and `frame_bytes` 512, the size would be align_up(196, 16)
    // = 208, plus 512, giving 720. With no known frame size, only the slots are allocated.
    const std::size_t size = frame_bytes ? align_up(slots_end, 16) + frame_bytes : slots_end;

    // The item count is the byte count past sizeof(Coroutine), because the item size is 1.
    Coroutine* co = PyObject_GC_NewVar(Coroutine, &coroutine_type_object,
                                       static_cast<Py_ssize_t>(size - sizeof(Coroutine)));
    if (!co) return Ref();
    co->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
    co->name = Py_XNewRef(f->name);
    co->qualname = Py_XNewRef(f->qualname);
    // Every pointer field is set before the object can be traversed or dropped, so no cleanup ever
    // reads uninitialised memory.
    co->awaiting = co->transfer = co->frame_object = co->origin = co->weakrefs = nullptr;
    co->exc_state.exc_value = nullptr;
    co->exc_state.previous_item = nullptr;
    co->body = nullptr;
    co->nargs = static_cast<std::uint16_t>(nargs);
    co->nlocals = static_cast<std::uint16_t>(nlocals);
    // Placed from the real address, so a frame never lands misaligned; a
    // frame that does not fit goes to the heap instead.
    const auto base = reinterpret_cast<std::uintptr_t>(co);
    // Example: an object at address 4104 with `slots_end` 196 ends its slots at 4300, which rounds
    // up to 4304, so the offset is 200. The 8 bytes of slack counted in `size` cover this shift.
    const std::size_t frame_offset = align_up(base + slots_end, 16) - base;
    co->frame_offset = static_cast<std::uint32_t>(frame_offset);
    // The capacity is zero when no frame bytes were reserved or the aligned offset falls at or
    // past the end. Otherwise it is whatever room remains after the offset.
    co->frame_capacity = static_cast<std::uint32_t>(frame_bytes && frame_offset < size ? size - frame_offset : 0);
    co->state = CoroutineState::Created;
    PyObject** slots = co->args();
    // Each argument is stored with a new reference. The caller keeps its own references.
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = Py_NewRef(args[i]);
    // Placement new builds each Ref in the raw allocated memory, starting it empty.
    for (std::size_t i = 0; i < nlocals; ++i) new (&co->locals()[i]) Ref();
    // `bound` pairs the coroutine's own argument slots with the function's globals.
    co->bound = Call{slots, f->globals};
    Ref owner = Ref::steal(as_object(co));  // a coroutine that fails here is never run, nor warned about
    // What sys.set_coroutine_origin_tracking_depth() set, read from the
    // thread state as the interpreter's own coroutines read it (no call).
    const int origin_depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    if (origin_depth > 0) {
        Ref origin = creation_origin(origin_depth);
        if (!origin) {
            // Marking the coroutine finished makes dropping `owner` free it directly, without
            // running the finalizer.
            co->state = CoroutineState::Finished;
            return {};
        }
        co->origin = origin.release();
    }
    // The coroutine is tracked by the collector only once it is fully built.
    PyObject_GC_Track(co);
    return owner;
}

}  // namespace binding
