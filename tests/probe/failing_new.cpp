// A failing `operator new` for test builds, linked in with
// -Wl,--wrap=_Znwm,--wrap=_Znam: every `new` (and every std::string growth)
// of the objects in that link comes here first. The interpreter's allocation
// hook does not reach C++ allocations; this does. A test arms it through
// ctypes (`velmor_fail_new(n)`: n more allocations succeed, then every one
// fails; -1 disarms it).
#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);
}

namespace {

std::atomic<long> remaining{-1};  // allocations left before failing; -1: never fail

void fail_if_due() {
    long left = remaining.load();
    while (left >= 0) {
        if (left == 0) throw std::bad_alloc();
        if (remaining.compare_exchange_weak(left, left - 1)) return;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void velmor_fail_new(long after) { remaining.store(after); }

void* __wrap__Znwm(std::size_t size) {
    fail_if_due();
    return __real__Znwm(size);
}

void* __wrap__Znam(std::size_t size) {
    fail_if_due();
    return __real__Znam(size);
}

}  // extern "C"
