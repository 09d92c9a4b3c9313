// What an asynchronous body includes. A body reads top to bottom:
//
//     binding::Task run(binding::Coroutine& co) {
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
#pragma once

#include "binding/coroutine_object.h"
#include "binding/exception_state.h"

namespace binding {

// `await awaitable` inside a body. Yields what the awaitable's iterator
// yields until it finishes, then gives its result; null with the Python error
// set when it raised, or when an exception (CancelledError, GeneratorExit) was
// thrown in while the body was suspended here. A null `awaitable` (its
// creation failed) passes its error straight through.
class Await {
public:
    Await(Coroutine& co, Ref awaitable) noexcept : co_(co), awaitable_(std::move(awaitable)) {}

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

inline Await await_(Coroutine& co, Ref awaitable) noexcept { return Await(co, std::move(awaitable)); }

}  // namespace binding
