// The C++20 coroutine type of asynchronous bodies. A body is written as
//
//     binding::Task body(binding::Coroutine& co) { ...; co_return result; }
//
// and the binding layer starts it at the Python coroutine's first resumption
// and drives it from then on; the body never touches its Task.
#pragma once

#include "binding/ref.h"

#include <coroutine>
#include <cstddef>

namespace binding {

struct Coroutine;
class TaskPromise;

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
    explicit TaskPromise(Coroutine&) noexcept {}

    // The frame is placed inside the Python coroutine object when it fits
    // there, so starting a body normally allocates nothing.
    static void* operator new(std::size_t size, Coroutine& co) noexcept;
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

}  // namespace binding
