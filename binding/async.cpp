// The machinery behind asynchronous bodies: where their frames live and how
// an await inside one starts, suspends on and finishes an awaitable.
#include "binding/async.h"

#include "binding/constants.h"
#include "binding/coroutine.h"

#include <new>

namespace binding {
namespace {

// Placed before each frame: whether it lives inside the coroutine object.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) FrameHeader {
    bool in_object;
};

bool is_iterable_coroutine(PyObject* o) {
    return PyGen_CheckExact(o) &&
           (reinterpret_cast<PyGenObject*>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE);
}

Str k_cr_await{"cr_await"};

// A coroutine that another await is already driving cannot be awaited again.
bool refuse_if_awaited(PyObject* coroutine) {
    bool awaited;
    if (Py_IS_TYPE(coroutine, &coroutine_type_object)) {
        Coroutine* co = as_coroutine(coroutine);
        awaited = co->state == CoroutineState::Suspended && co->awaiting;
    } else {
        Ref delegate = Ref::steal(PyObject_GetAttr(coroutine, k_cr_await));
        if (!delegate) return true;
        awaited = delegate.get() != Py_None;
    }
    if (awaited) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return awaited;
}

// What `await o` iterates: a coroutine itself, a generator marked as an
// iterable coroutine, or the iterator that o.__await__() returns.
Ref awaitable_iterator(PyObject* o) {
    if (Py_IS_TYPE(o, &coroutine_type_object) || PyCoro_CheckExact(o))
        return refuse_if_awaited(o) ? Ref() : Ref::borrow(o);
    if (is_iterable_coroutine(o)) return Ref::borrow(o);
    PyAsyncMethods* async_methods = Py_TYPE(o)->tp_as_async;
    unaryfunc get_iterator = async_methods ? async_methods->am_await : nullptr;
    if (!get_iterator) {
        PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        return Ref();
    }
    Ref iterator = Ref::steal(get_iterator(o));
    if (!iterator) return iterator;
    if (PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return Ref();
    }
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.get())->tp_name);
        return Ref();
    }
    return iterator;
}

}  // namespace

void* TaskPromise::operator new(std::size_t size, const AsyncCall& call) noexcept {
    Coroutine& co = *call.co_;
    std::size_t needed = sizeof(FrameHeader) + size;
    if (needed <= co.frame_capacity) return new (co.frame_area()) FrameHeader{true} + 1;
    // The first coroutine of a function learns the frame's size; the ones
    // made after it reserve room for the frame in their own allocation.
    if (co.function->async_frame_bytes < needed) co.function->async_frame_bytes = needed;
    void* memory = PyMem_Malloc(needed);
    if (!memory) return nullptr;
    return new (memory) FrameHeader{false} + 1;
}

void TaskPromise::operator delete(void* frame, std::size_t) noexcept {
    FrameHeader* header = static_cast<FrameHeader*>(frame) - 1;
    if (!header->in_object) PyMem_Free(header);
}

void TaskPromise::unhandled_exception() noexcept {
    result_ = Ref();
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a C++ exception escaped an asynchronous body");
    }
}

bool Await::await_ready() noexcept {
    Ref awaitable = std::move(awaitable_);
    if (!awaitable) return true;
    Ref iterator = awaitable_iterator(awaitable.get());
    awaitable = Ref();
    if (!iterator) return true;
    PyObject* value = nullptr;
    switch (PyIter_Send(iterator.get(), Py_None, &value)) {
        case PYGEN_RETURN:
            result_ = Ref::steal(value);
            return true;
        case PYGEN_ERROR:
            return true;
        case PYGEN_NEXT:
            break;
    }
    // Suspend: the coroutine holds the iterator (visible to the GC) and hands
    // the yielded value to whoever resumed it.
    co_.awaiting = iterator.release();
    co_.transfer = value;
    suspended_ = true;
    return false;
}

Ref Await::await_resume() noexcept {
    if (!suspended_) return std::move(result_);
    return Ref::steal(std::exchange(co_.transfer, nullptr));
}

}  // namespace binding
