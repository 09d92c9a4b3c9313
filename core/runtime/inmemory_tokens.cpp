// velmor_runtime.core.runtime.inmemory_tokens: the in-process token semaphore
// that the `tokens` contract names as its default. It lives in a module of its
// own so that the `tokens` namespace holds the contract and nothing else.
#include "binding/constants.h"
#include "binding/module.h"

#include <climits>

namespace {

using binding::Call;
using binding::Ref;
using binding::Str;

// The module's docstring, given to module_def in the definition at the end of the file.
constexpr const char kModuleDoc[] =
    "In-process token semaphore: the default ``TokenSemaphore``.\n"
    "\n"
    "``InMemoryTokenSemaphore`` keeps per-queue capacities and held tokens in\n"
    "the memory of one process. It is safe to share between threads of that\n"
    "process; admission across processes needs the Redis-backed implementation\n"
    "that the platform's infrastructure provides.\n";

// The class docstring; its thread-safety paragraph states the conditions that State::load and the
// methods below keep.
constexpr const char kSemaphoreDoc[] =
    "Per-queue counting semaphore for one process; satisfies ``TokenSemaphore``.\n"
    "\n"
    "Each queue has a capacity (the most tokens out at once) and a count of the\n"
    "tokens held. The choices this implementation makes:\n"
    "\n"
    "- A queue whose capacity was never set has ``default_capacity`` tokens, 1\n"
    "  unless the constructor is told otherwise: an unconfigured queue runs one\n"
    "  execution at a time instead of an unbounded number.\n"
    "- ``set_capacity`` accepts 0, which stops a queue from admitting anything,\n"
    "  and refuses a negative count with ValueError, leaving the capacity as it\n"
    "  was. The constructor refuses a negative ``default_capacity`` the same way.\n"
    "- Lowering a capacity below the tokens held keeps those tokens valid: new\n"
    "  acquires are refused until enough have been released to bring the count\n"
    "  under the new capacity.\n"
    "- ``release`` without a matching acquire is no error: a queue's count never\n"
    "  goes below zero.\n"
    "- ``try_acquire`` never blocks: it answers True or False at once.\n"
    "\n"
    "Thread safety: the state is two plain dicts on the instance, ``_capacities``\n"
    "and ``_held``, keyed by queue name. A call first reads those attributes, then\n"
    "tests and updates the dicts without running any Python code: the keys are\n"
    "exact strs and the values exact ints, which hash, compare and free without\n"
    "calling back into Python, and nothing allocated there is tracked by the\n"
    "garbage collector, so no collection (and no finaliser) can start midway.\n"
    "With the interpreter lock held throughout, no other thread runs between the\n"
    "test and the update, and each call is one atomic step. The two attributes\n"
    "must stay the dicts that the constructor made: other objects in their place\n"
    "are refused with TypeError.\n";

constexpr const char kInitDoc[] =
    "Create a semaphore with no queues configured.\n"
    "\n"
    "Args:\n"
    "    default_capacity: Capacity of every queue whose capacity was never set\n"
    "        (1 unless given; 0 refuses them all). Must not be negative.\n";

constexpr const char kTryAcquireDoc[] =
    "Atomically acquire a token from the queue, without blocking.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name (e.g. 'default', 'heavy').\n"
    "\n"
    "Returns:\n"
    "    True if a token was acquired, False if the queue's tokens are all held.\n";

constexpr const char kReleaseDoc[] =
    "Release a token back to the queue.\n"
    "\n"
    "A release with no token held does nothing: the count stays at zero.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name.\n";

constexpr const char kSetCapacityDoc[] =
    "Set the total capacity for a queue.\n"
    "\n"
    "Tokens already held stay valid when the capacity drops below their number;\n"
    "new acquires are refused until enough of them are released.\n"
    "\n"
    "Args:\n"
    "    queue: Queue name.\n"
    "    count: Maximum number of concurrent tokens; 0 admits nothing.\n"
    "\n"
    "Raises:\n"
    "    ValueError: ``count`` is negative. The capacity is left unchanged.\n";

constexpr const char kCapacityDoc[] =
    "The queue's capacity: the one set last, or ``default_capacity`` if none was set.";

constexpr const char kHeldCountDoc[] = "The number of tokens of the queue held at this moment.";

// Names of the three instance attributes that hold all semaphore state; each method reads them
// afresh through State::load, so nothing is cached between calls.
Str k_capacities{"_capacities"};
Str k_held{"_held"};
Str k_default_capacity{"_default_capacity"};

// A count as a C number. Counts are exact ints; a capacity beyond the range
// of long long stands for more tokens than could ever be held, so it saturates.
long long as_count(PyObject* number) {
    int overflow = 0;
    // Out-of-range values set overflow instead of an error: 2**70 saturates to LLONG_MAX, so a
    // huge capacity compares as larger than any held count.
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

// `count` has been converted to an exact int by the binding.
bool refuse_negative(PyObject* count, const char* what) {
    long long value = as_count(count);
    // -1 is also a real count, so only a pending error makes it a failure; a plain -1 falls
    // through to the refusal below.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value >= 0) return true;
    // For a capacity of -3 the message reads "capacity must not be negative: -3".
    PyErr_Format(PyExc_ValueError, "%s must not be negative: %R", what, count);
    return false;
}

// The instance's state, read before any test or update so that the attribute
// reads (which may run Python code in a subclass) lie outside the atomic part.
struct State {
    Ref capacities;        // dict: queue -> int
    // Entries written by these methods are at least 1: try_acquire stores the old count plus one,
    // and release deletes an entry rather than storing 0.
    Ref held;              // dict: queue -> int, only queues with tokens out
    Ref default_capacity;  // int

    bool load(PyObject* self) {
        // All three reads come before any type check, and a failure returns at once with the error
        // from that read; Refs already filled are dropped with the State.
        capacities = Ref::steal(PyObject_GetAttr(self, k_capacities));
        if (!capacities) return false;
        held = Ref::steal(PyObject_GetAttr(self, k_held));
        if (!held) return false;
        default_capacity = Ref::steal(PyObject_GetAttr(self, k_default_capacity));
        if (!default_capacity) return false;
        // Exact types only: a dict subclass in place of a store, or True as the default capacity
        // (a bool, not an exact int), is refused.
        return exact(capacities.get(), k_capacities, &PyDict_Type) && exact(held.get(), k_held, &PyDict_Type) &&
               exact(default_capacity.get(), k_default_capacity, &PyLong_Type);
    }

    static bool exact(PyObject* value, PyObject* name, PyTypeObject* type) {
        if (Py_IS_TYPE(value, type)) return true;
        // For a list in _held this reads "InMemoryTokenSemaphore._held must be a dict, not list".
        PyErr_Format(PyExc_TypeError, "InMemoryTokenSemaphore.%U must be a %s, not %.200s", name, type->tp_name,
                     Py_TYPE(value)->tp_name);
        return false;
    }

    // The queue's entry in `dict`, or `fallback` (all borrowed); nullptr with
    // an error set when the entry is no exact int, nullptr alone when absent
    // without a fallback.
    static PyObject* get(PyObject* dict, PyObject* queue, PyObject* fallback) {
        PyObject* value = PyDict_GetItemWithError(dict, queue);
        // An absent key without error gives the fallback, which is nullptr for held counts;
        // callers tell the two nullptr cases apart with PyErr_Occurred.
        if (!value) return PyErr_Occurred() ? nullptr : fallback;
        // Requiring an exact int means as_count can neither fail nor run Python code on the value.
        if (PyLong_CheckExact(value)) return value;
        PyErr_Format(PyExc_TypeError, "InMemoryTokenSemaphore: the count for queue %R must be an int, not %.200s",
                     queue, Py_TYPE(value)->tp_name);
        return nullptr;
    }
};

constexpr int semaphore_init_line = __LINE__ + 1;
Ref semaphore_init(const Call& call) {
    PyObject* self = call[0];
    PyObject* default_capacity = call[1];  // an exact int
    // Checked before any attribute is set, so a refused default leaves none of the three state
    // attributes set on the instance.
    if (!refuse_negative(default_capacity, "default_capacity")) return Ref();
    if (PyObject_SetAttr(self, k_default_capacity, default_capacity) < 0) return Ref();
    // Each store gets a dict of its own; sharing one dict would make held counts read as
    // capacities.
    for (PyObject* store : {k_capacities.get(), k_held.get()}) {
        Ref empty = Ref::steal(PyDict_New());
        if (!empty || PyObject_SetAttr(self, store, empty.get()) < 0) return Ref();
    }
    return binding::none();
}

// After `load`, the test and the update below run no Python code, which makes
// each call atomic under the interpreter lock (see the class docstring).
constexpr int try_acquire_line = __LINE__ + 1;
Ref try_acquire(const Call& call) {
    PyObject* queue = call[1];  // an exact str
    State s;
    if (!s.load(call[0])) return Ref();
    PyObject* capacity = State::get(s.capacities.get(), queue, s.default_capacity.get());
    // The held lookup runs only when the capacity lookup succeeded, so its error is never
    // replaced; an absent held entry means 0 tokens out.
    PyObject* held = capacity ? State::get(s.held.get(), queue, nullptr) : nullptr;
    if (!capacity || (!held && PyErr_Occurred())) return Ref();
    long long now_held = held ? as_count(held) : 0;
    // With capacity 2 and 2 held the answer is False; after the capacity drops from 3 to 1 with 3
    // held, acquires fail until releases bring held to 0. Since now_held is below the capacity,
    // now_held + 1 cannot overflow.
    if (now_held >= as_count(capacity)) return binding::boolean(false);
    Ref next = Ref::steal(PyLong_FromLongLong(now_held + 1));
    if (!next || PyDict_SetItem(s.held.get(), queue, next.get()) < 0) return Ref();
    return binding::boolean(true);
}

constexpr int release_line = __LINE__ + 1;
Ref release(const Call& call) {
    PyObject* queue = call[1];  // an exact str
    State s;
    if (!s.load(call[0])) return Ref();
    // No entry, as after a release without an acquire, returns None and changes nothing.
    PyObject* held = State::get(s.held.get(), queue, nullptr);
    if (!held) return PyErr_Occurred() ? Ref() : binding::none();
    long long now_held = as_count(held);
    // A count of 1, or any smaller value stored from outside, deletes the entry, so held keeps
    // only queues with tokens out.
    if (now_held <= 1) return PyDict_DelItem(s.held.get(), queue) < 0 ? Ref() : binding::none();
    Ref next = Ref::steal(PyLong_FromLongLong(now_held - 1));
    if (!next || PyDict_SetItem(s.held.get(), queue, next.get()) < 0) return Ref();
    return binding::none();
}

constexpr int set_capacity_line = __LINE__ + 1;
Ref set_capacity(const Call& call) {
    PyObject* queue = call[1];  // an exact str
    PyObject* count = call[2];  // an exact int
    State s;
    // The ValueError comes before the state is read, so a refused count leaves every capacity
    // unchanged; 0 is stored like any other count and admits nothing.
    if (!refuse_negative(count, "capacity") || !s.load(call[0])) return Ref();
    // The int object is stored as given, so a value past the long long range is kept whole and
    // only saturates when compared.
    if (PyDict_SetItem(s.capacities.get(), queue, count) < 0) return Ref();
    return binding::none();
}

constexpr int capacity_line = __LINE__ + 1;
Ref capacity(const Call& call) {
    State s;
    if (!s.load(call[0])) return Ref();
    // When the lookup fails, the borrowed nullptr stays a null Ref and the error passes on;
    // otherwise the set capacity or the default comes back.
    return Ref::borrow(State::get(s.capacities.get(), call[1], s.default_capacity.get()));
}

constexpr int held_count_line = __LINE__ + 1;
Ref held_count(const Call& call) {
    State s;
    if (!s.load(call[0])) return Ref();
    PyObject* held = State::get(s.held.get(), call[1], nullptr);
    if (!held && PyErr_Occurred()) return Ref();
    // A queue with no tokens out has no entry, which reads as 0.
    return held ? Ref::borrow(held) : Ref::steal(PyLong_FromLong(0));
}

// default_capacity is keyword-only with default 1, so it must be passed by name, e.g.
// default_capacity=4.
const binding::Param init_params[] = {
    {.name = "self"},
    {.name = "default_capacity", .annotation = "int", .default_value = binding::defaults::int_(1),
     .keyword_only = true},
};
// Shared by try_acquire, release, capacity and held_count, which all take only the queue after
// self.
const binding::Param queue_params[] = {{.name = "self"}, {.name = "queue", .annotation = "str"}};
const binding::Param capacity_params[] = {
    {.name = "self"}, {.name = "queue", .annotation = "str"}, {.name = "count", .annotation = "int"}};

const binding::FunctionSpec init_spec{
    .name = "__init__",
    .params = init_params,
    .returns = "None",
    .doc = kInitDoc,
    .body = semaphore_init,
    .line = semaphore_init_line,
};
const binding::FunctionSpec try_acquire_spec{
    .name = "try_acquire",
    .params = queue_params,
    .returns = "bool",
    .doc = kTryAcquireDoc,
    .body = try_acquire,
    .line = try_acquire_line,
};
const binding::FunctionSpec release_spec{
    .name = "release",
    .params = queue_params,
    .returns = "None",
    .doc = kReleaseDoc,
    .body = release,
    .line = release_line,
};
const binding::FunctionSpec set_capacity_spec{
    .name = "set_capacity",
    .params = capacity_params,
    .returns = "None",
    .doc = kSetCapacityDoc,
    .body = set_capacity,
    .line = set_capacity_line,
};
const binding::FunctionSpec capacity_spec{
    .name = "capacity",
    .params = queue_params,
    .returns = "int",
    .doc = kCapacityDoc,
    .body = capacity,
    .line = capacity_line,
};
const binding::FunctionSpec held_count_spec{
    .name = "held_count",
    .params = queue_params,
    .returns = "int",
    .doc = kHeldCountDoc,
    .body = held_count,
    .line = held_count_line,
};

// The methods of the class, in the order given to define_class.
const binding::Member semaphore_members[] = {
    binding::method(init_spec),         binding::method(try_acquire_spec), binding::method(release_spec),
    binding::method(set_capacity_spec), binding::method(capacity_spec),    binding::method(held_count_spec),
};

// The module's only content is this class; the result reports whether defining it succeeded.
bool body(binding::ModuleBuilder& m) {
    return m.define_class({.name = "InMemoryTokenSemaphore", .doc = kSemaphoreDoc, .members = semaphore_members});
}

binding::ModuleDefinition definition{
    .def = binding::module_def("inmemory_tokens", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.inmemory_tokens",
    .source_file = "core/runtime/inmemory_tokens.cpp",
    .body = body,
};

}  // namespace

// Entry point that Python looks up as PyInit_ plus the module name, inmemory_tokens.
PyMODINIT_FUNC PyInit_inmemory_tokens() { return binding::init_module(definition); }
