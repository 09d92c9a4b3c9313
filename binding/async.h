// What an asynchronous body includes. A body reads top to bottom:
//
//     binding::Task run(binding::AsyncCall co) {
//         const binding::Call& call = co.call();
//         binding::Ref& result = co.local(kResult);   // lives across the await
//         result = co_await binding::await_(co, start_something(call[1]));
//         if (!result) co_return binding::Ref();       // raised: error is set
//         co_return std::move(result);
//     }
//
// Python objects that must survive an await go in co.local(i), where the
// garbage collector sees them; a C++ local must not hold a reference across
// a co_await. Borrowed pointers into the bound arguments are always safe.
//
// The binding layer starts a body at its Python coroutine's first resumption
// and drives it from then on; the body never touches its Task.
#pragma once

#include "binding/exception_state.h"
#include "binding/function.h"

#include <coroutine>
#include <cstddef>

namespace binding {

struct Coroutine;  // the Python coroutine object (binding/coroutine.h)
class TaskPromise;

// What a body sees of the Python coroutine that runs it: the bound
// arguments, the locals that live across an await, and (through await_) the
// point to suspend at. A small value, copied into the body's frame.
class AsyncCall {
public:
    AsyncCall(Coroutine& co, const Call& call, Ref* locals) noexcept : co_(&co), call_(&call), locals_(locals) {}

    // The bound arguments (borrowed; the coroutine holds them while the body runs).
    const Call& call() const noexcept { return *call_; }
    // A local that lives across an await; slot i is the i-th name of FunctionSpec::locals.
    Ref& local(std::size_t i) const noexcept { return locals_[i]; }

private:
    friend class Await;
    friend class TaskPromise;
    Coroutine* co_;
    const Call* call_;
    Ref* locals_;
};

// The C++20 coroutine type of asynchronous bodies.
class Task {
public:
    using promise_type = TaskPromise;
    using Handle = std::coroutine_handle<TaskPromise>;

    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Handle handle() const noexcept { return handle_; }

private:
    Handle handle_;
};

class TaskPromise {
public:
    explicit TaskPromise(const AsyncCall&) noexcept {}

    // The frame is placed inside the Python coroutine object when it fits
    // there, so starting a body normally allocates nothing.
    static void* operator new(std::size_t size, const AsyncCall& call) noexcept;
    static void operator delete(void* frame, std::size_t size) noexcept;
    static Task get_return_object_on_allocation_failure() noexcept { return Task(Task::Handle()); }

    Task get_return_object() noexcept { return Task(Task::Handle::from_promise(*this)); }
    // Runs at once: the first resumption of the Python coroutine is the call.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Stays suspended at the end so the driver can take the result.
    std::suspend_always final_suspend() noexcept { return {}; }

    // A null result means the body raised: the Python error is set.
    void return_value(Ref result) noexcept { result_ = std::move(result); }
    // No C++ exception may reach the interpreter: it becomes a Python error.
    void unhandled_exception() noexcept;

    Ref take_result() noexcept { return std::move(result_); }

private:
    Ref result_;
};

// `await awaitable` inside a body. Yields what the awaitable's iterator
// yields until it finishes, then gives its result; null with the Python error
// set when it raised, or when an exception (CancelledError, GeneratorExit) was
// thrown in while the body was suspended here. A null `awaitable` (its
// creation failed) passes its error straight through.
class Await {
public:
    Await(const AsyncCall& call, Ref awaitable) noexcept : co_(*call.co_), awaitable_(std::move(awaitable)) {}

    // Starts the awaitable; true when it finished (or failed) at once and the
    // body goes on without suspending.
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Ref await_resume() noexcept;

private:
    Coroutine& co_;
    Ref awaitable_;  // released before any suspension
    Ref result_;     // only when no suspension happened
    bool suspended_ = false;
};

inline Await await_(const AsyncCall& call, Ref awaitable) noexcept { return Await(call, std::move(awaitable)); }

}  // namespace binding
