// velmor_runtime.core.runtime.waiters: suspended runs waiting on timers,
// signals and user input, and the parser for duration texts.
#include "binding/async.h"
#include "binding/attrs.h"
#include "binding/constants.h"
#include "binding/module.h"
#include "binding/ops.h"

#include <cstdarg>
#include <source_location>
#include <string>

namespace {

using binding::Attr;
using binding::attr;
using binding::Call;
using binding::Ref;
using binding::Str;

constexpr const char kModuleDoc[] =
    "Waiter records and the registry of suspended runs.\n"
    "\n"
    "Three kinds of suspension meet in the registry:\n"
    "\n"
    "- signal waiters (``ctx.wait_for_signal``): the parent waits for a named\n"
    "  signal whose payload satisfies a shallow-equality match predicate;\n"
    "- timers (``ctx.sleep``): the parent waits until a wall-clock time;\n"
    "- user-input waiters (``ctx.ask_user``): the parent waits for typed user input.\n"
    "\n"
    "The in-memory registry is not thread-safe; production workloads go through\n"
    "the durable implementation.\n";

// The examples follow from the _DURATION_UNITS factors set in define_duration_units. For example,
// "2h30m" is 2*3600 + 30*60 = 9000.0.
constexpr const char kParseDurationDoc[] =
    "Parse a duration spec into seconds.\n"
    "\n"
    "Accepted forms:\n"
    "    int / float -> seconds, unchanged (30, 2.5)\n"
    "    \"30s\"       -> 30.0\n"
    "    \"5m\"        -> 300.0\n"
    "    \"1h\"        -> 3600.0\n"
    "    \"2h30m\"     -> 9000.0\n"
    "    \"1d\"        -> 86400.0\n"
    "\n"
    "Multi-unit strings are summed left to right. Anything unparseable raises\n"
    "``ValueError``.\n";

// Python strings used as attribute and method names in C API calls. _DURATION_UNITS names the
// module global that is looked up on every parse.
Str k_duration_units{"_DURATION_UNITS"};
Str k_strip{"strip"};
Str k_lower{"lower"};
Str k_isdigit{"isdigit"};
Str k_isspace{"isspace"};
// parse_any compares each character with this "." to accept the decimal point next to the digits.
Str k_point{"."};

// ---------------------------------------------------------------------------
// Waiter records: plain data classes, one per kind of suspension.

constexpr const char kSignalWaiterDoc[] = "One parent run awaiting one named signal + match predicate.";
constexpr const char kTimerWaiterDoc[] = "One parent run awaiting a deliberate timer.";
constexpr const char kUserInputWaiterDoc[] = "One parent run awaiting typed user input.";

// Example: match {"a": 1} with payload {"a": 1, "b": 2} matches. Match {"c": None} also matches
// that payload, because the missing "c" counts as None.
constexpr const char kMatchesDoc[] =
    "Shallow equality: every key in ``match`` must equal the same key in ``payload``.\n"
    "\n"
    "The payload may carry additional keys. A key missing from the payload\n"
    "counts as ``None``, and nested values are compared as a whole, not as subsets.\n";

// Attr values are read, written or called on an object. Str values are passed where the C API
// wants a name object.
Attr k_signal_name{"signal_name"};
Attr k_match{"match"};
Str k_items{"items"};

// `k, v = item` for one entry of `items()`: dict items are pairs already; any
// other mapping's entries are unpacked as an assignment would unpack them.
bool unpack_pair(PyObject* item, Ref& key, Ref& value) {
    // A dict's items() yields exact 2-tuples, so both elements are borrowed without building an
    // iterator.
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        key = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        value = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    // Any other item is iterated. A TypeError from a non-iterable item is replaced by the message
    // an unpacking assignment gives.
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref* targets[] = {&key, &value};
    // got counts the values obtained so far. A one-element item therefore reports "got 1", and an
    // iterator error raised by PyIter_Next is kept as it is.
    for (int got = 0; got < 2; ++got) {
        *targets[got] = Ref::steal(PyIter_Next(it.get()));
        if (*targets[got]) continue;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
        return false;
    }
    // After two values the iterator must be exhausted. A third value is an error, and running out
    // without an error set means success.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (!extra) return !PyErr_Occurred();
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
}

// `payload.get(key) != expected` (payload is exactly a dict)
int differs_from_payload(PyObject* payload, PyObject* key, PyObject* expected) {
    // A null result with no error set means the key is missing. That case is then compared as
    // None.
    PyObject* found = PyDict_GetItemWithError(payload, key);  // borrowed
    if (!found && PyErr_Occurred()) return -1;
    // The borrowed Ref holds its own reference, so the value stays alive even if the comparison
    // mutates payload.
    Ref actual = Ref::borrow(found ? found : Py_None);
    // compare is negative on error and otherwise gives the truth of `actual != expected`.
    return binding::compare(actual.get(), expected, Py_NE);
}

// The predicate walk over an exact dict, with PyDict_Next, raising what the
// dict's item iterator raises when a comparison changes the dict under it.
int dict_predicate_differs(PyObject* match, PyObject* payload) {
    // size and left reproduce the dict iterator's two checks. The first catches a change in size.
    // The second catches more entries than the starting size, which happens when keys are swapped
    // while the size stays the same.
    Py_ssize_t size = PyDict_GET_SIZE(match);
    Py_ssize_t left = size;
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    for (;;) {
        if (PyDict_GET_SIZE(match) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        // PyDict_Next returning 0 means every predicate pair was equal, so there is no difference.
        if (!PyDict_Next(match, &pos, &key, &value)) return 0;
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        // Key and value are held because a comparison may delete them from match while they are
        // still in use.
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        int differs = differs_from_payload(payload, key, value);
        // A nonzero result covers both a mismatch (1) and an error (-1), and either one ends the
        // walk.
        if (differs) return differs;
    }
}

// The predicate walk through `items()`, for any other mapping.
int mapping_predicate_differs(PyObject* match, PyObject* payload) {
    // match.items() is called and iterated, so any object with an items method that yields pairs
    // works here.
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(match, k_items));
    if (!items) return -1;
    Ref entries = Ref::steal(PyObject_GetIter(items.get()));
    if (!entries) return -1;
    while (Ref item = Ref::steal(PyIter_Next(entries.get()))) {
        Ref key, expected;
        if (!unpack_pair(item.get(), key, expected)) return -1;
        int differs = differs_from_payload(payload, key.get(), expected.get());
        if (differs) return differs;
    }
    // The loop also ends when PyIter_Next fails, so the error indicator separates exhaustion from
    // failure.
    if (PyErr_Occurred()) return -1;
    return 0;
}

// Every predicate pair is compared with `payload.get(k) != v`, in the
// predicate's order; the first mismatch decides.
constexpr int signal_waiter_matches_line = __LINE__ + 1;
// The signal name is checked first. A different name returns False without reading match at all.
Ref signal_waiter_matches(const Call& call) {
    PyObject* self = call[0];
    PyObject* signal_name = call[1];  // exactly a str
    PyObject* payload = call[2];      // exactly a dict
    Ref own_name = k_signal_name.read(self);
    if (!own_name) return own_name;
    int other_signal = binding::compare(signal_name, own_name.get(), Py_NE);
    if (other_signal < 0) return Ref();
    if (other_signal) return binding::boolean(false);

    Ref match = k_match.read(self);
    if (!match) return match;
    // Exact dicts take the PyDict_Next walk, and every other mapping goes through items().
    int differs = PyDict_CheckExact(match.get()) ? dict_predicate_differs(match.get(), payload)
                                                 : mapping_predicate_differs(match.get(), payload);
    if (differs < 0) return Ref();
    // differs is 0 here when every pair matched, so the method returns True.
    return binding::boolean(!differs);
}

const binding::Param matches_params[] = {
    {.name = "self"}, {.name = "signal_name", .annotation = "str"}, {.name = "payload", .annotation = "dict"}};
const char* const matches_locals[] = {"k", "v"};
const binding::FunctionSpec matches_spec{
    .name = "matches",
    .params = matches_params,
    .returns = "bool",
    .doc = kMatchesDoc,
    .body = signal_waiter_matches,
    .locals = matches_locals,
    .line = signal_waiter_matches_line,
};

const binding::Field parent_run_id_field{.name = "parent_run_id", .annotation = "str"};
const binding::Field resume_key_field{.name = "resume_key", .annotation = "str"};
// Fields are shared by the three records. timeout_at_unix defaults to 0.0.
const binding::Field timeout_field{.name = "timeout_at_unix", .annotation = "float",
                                   .default_value = binding::defaults::float_(0.0)};

const binding::Field signal_name_field{.name = "signal_name", .annotation = "str"};
// dict_factory gives match a default built per instance, so instances do not share one dict.
const binding::Field match_field{.name = "match", .annotation = "dict[str, Any]", .dict_factory = true};
// The dataclass needs fields without defaults before fields with defaults. That is why match and
// timeout_at_unix come after the three required fields.
const binding::Member signal_waiter_members[] = {
    binding::field(parent_run_id_field), binding::field(resume_key_field), binding::field(signal_name_field),
    binding::field(match_field),         binding::field(timeout_field),    binding::method(matches_spec),
};

// resume_at_unix has no default, so every TimerWaiter must be given its wake time.
const binding::Field resume_at_field{.name = "resume_at_unix", .annotation = "float"};
const binding::Member timer_waiter_members[] = {
    binding::field(parent_run_id_field), binding::field(resume_key_field), binding::field(resume_at_field)};

const binding::Field question_field{.name = "question", .annotation = "str"};
const binding::Field choices_field{.name = "choices", .annotation = "Optional[list[str]]",
                                   .default_value = binding::defaults::none};
// choices defaults to None, so it is placed after question and before timeout_at_unix.
const binding::Member user_input_waiter_members[] = {
    binding::field(parent_run_id_field), binding::field(resume_key_field), binding::field(question_field),
    binding::field(choices_field),       binding::field(timeout_field),
};

// The dataclass decorator is named as text. body imports it from dataclasses before these classes
// are defined.
const char* const data_class[] = {"dataclass"};

// The records are defined in order, and the first failure stops the chain.
bool define_records(binding::ModuleBuilder& m) {
    return m.define_class({.name = "SignalWaiter",
                           .doc = kSignalWaiterDoc,
                           .members = signal_waiter_members,
                           .decorators = data_class}) &&
           m.define_class({.name = "TimerWaiter",
                           .doc = kTimerWaiterDoc,
                           .members = timer_waiter_members,
                           .decorators = data_class}) &&
           m.define_class({.name = "UserInputWaiter",
                           .doc = kUserInputWaiterDoc,
                           .members = user_input_waiter_members,
                           .decorators = data_class});
}

// ---------------------------------------------------------------------------
// The registry: the contract, and the in-memory default whose asynchronous
// methods never suspend, so each awaited call runs as one atomic step.

constexpr const char kRegistryDoc[] =
    "Registry that tracks suspended runs and resolves them.\n"
    "\n"
    "The durable implementation (Redis persistence, a Celery Beat timer sweep and\n"
    "the integration with the platform's signal handler) lives in the\n"
    "infrastructure; this module provides the in-memory default for local\n"
    "development and tests.\n";

constexpr const char kResolveSignalDoc[] =
    "Check every registered signal waiter for a match.\n"
    "\n"
    "Returns a list of ``(parent_run_id, resume_key, payload)`` tuples, one for\n"
    "every waiter that matched. The caller is responsible for triggering the\n"
    "parent resume for each.\n";

constexpr const char kResolveUserInputDoc[] =
    "Mark a user-input waiter as resolved.\n"
    "\n"
    "Returns True if a matching waiter existed. The caller arranges the parent\n"
    "resume with the response value.\n";

constexpr const char kSweepDoc[] =
    "Return ``(parent_run_id, resume_key)`` for every timer whose\n"
    "``resume_at_unix`` is in the past. The caller arranges the parent resume.\n";

constexpr const char kInMemoryRegistryDoc[] =
    "Synchronous, in-process registry for local dev + tests.\n"
    "\n"
    "Does not persist across process restarts; production deployments configure\n"
    "the Redis-backed implementation instead.\n";

constexpr const char kInMemoryResolveSignalDoc[] =
    "Match every registered signal waiter, remove the matched ones, and return\n"
    "the match records so that the caller can resume each parent.\n";

// Instance attributes set by registry_init. _clock yields the current time, and the three lists
// hold the registered waiters of each kind.
Attr k_clock{"_clock"};
Attr k_signal_waiters{"_signal_waiters"};
Attr k_timers{"_timers"};
Attr k_user_inputs{"_user_inputs"};
Str k_time{"time"};
Attr k_matches{"matches"};
Attr k_parent_run_id{"parent_run_id"};
Attr k_resume_key{"resume_key"};
Attr k_resume_at_unix{"resume_at_unix"};
Str k_append{"append"};

// An exact list is appended directly. Any other store gets its own append method called, and a
// null result means failure.
bool append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) return PyList_Append(list, item) == 0;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(list, k_append, item)));
}

// `(w.parent_run_id, w.resume_key)`
Ref resume_pair(PyObject* waiter) {
    // Both attributes are read before the tuple is allocated. release() then hands each reference
    // to the tuple, whose SET_ITEM steals it.
    Ref run_id = k_parent_run_id.read(waiter);
    if (!run_id) return run_id;
    Ref key = k_resume_key.read(waiter);
    if (!key) return key;
    PyObject* pair = PyTuple_New(2);
    if (!pair) return Ref();
    PyTuple_SET_ITEM(pair, 0, run_id.release());
    PyTuple_SET_ITEM(pair, 1, key.release());
    return Ref::steal(pair);
}

constexpr int registry_init_line = __LINE__ + 1;
// A falsy clock, including the default None, selects time.time. Any truthy callable is stored as
// the clock.
Ref registry_init(const Call& call) {
    PyObject* self = call[0];
    PyObject* clock = call[1];
    int truthy = PyObject_IsTrue(clock);
    if (truthy < 0) return Ref();
    Ref chosen = Ref::borrow(clock);
    if (!truthy) {
        // time is looked up in the module globals at call time, so rebinding the module's time
        // changes the default clock.
        Ref time_module = binding::lookup_global(call.globals, k_time);
        if (!time_module) return time_module;
        chosen = attr(time_module.get(), k_time);
        if (!chosen) return chosen;
    }
    if (!k_clock.write(self, chosen.get())) return Ref();
    // Each store starts as its own fresh empty list.
    for (const Attr* store : {&k_signal_waiters, &k_timers, &k_user_inputs}) {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty || !store->write(self, empty.get())) return Ref();
    }
    return binding::none();
}

// The waiter is appended with no duplicate check, so registering the same waiter twice stores it
// twice.
Ref register_into(const Call& call, const Attr& store_name) {
    Ref store = attr(call[0], store_name);
    if (!store || !append(store.get(), call[1])) return Ref();
    return binding::none();
}

constexpr int register_signal_waiter_line = __LINE__ + 1;
// Each line constant records where its coroutine starts. The coroutine finishes on its first step.
binding::Task register_signal_waiter(binding::AsyncCall co) { co_return register_into(co.call(), k_signal_waiters); }
constexpr int register_timer_line = __LINE__ + 1;
binding::Task register_timer(binding::AsyncCall co) { co_return register_into(co.call(), k_timers); }
constexpr int register_user_input_waiter_line = __LINE__ + 1;
binding::Task register_user_input_waiter(binding::AsyncCall co) { co_return register_into(co.call(), k_user_inputs); }

// `(w.parent_run_id, w.resume_key, dict(payload))`: what a match reports.
Ref match_record(PyObject* waiter, PyObject* payload) {
    Ref run_id = attr(waiter, k_parent_run_id);
    if (!run_id) return run_id;
    Ref key = attr(waiter, k_resume_key);
    if (!key) return key;
    // The payload copy is shallow. Later changes to the caller's dict do not alter reported
    // records, but nested values are still shared.
    Ref payload_copy = Ref::steal(PyDict_Copy(payload));
    if (!payload_copy) return payload_copy;
    return Ref::steal(PyTuple_Pack(3, run_id.get(), key.get(), payload_copy.get()));
}

// `w.matches(signal_name, payload)` taken as a truth value.
int waiter_matches(PyObject* waiter, PyObject* signal_name, PyObject* payload) {
    // The waiter's own matches method is called, so a subclass override decides the match.
    PyObject* args[] = {nullptr, signal_name, payload};
    Ref verdict = k_matches.call(waiter, args, 2);
    if (!verdict) return -1;
    return PyObject_IsTrue(verdict.get());
}

// Builds the matched and remaining lists in one pass; the store is rebound
// only when the whole pass succeeded.
constexpr int resolve_signal_line = __LINE__ + 1;
// Example: store [A(signal "x"), B(signal "y")] with signal "x" matching A. The result is
// [(A.parent_run_id, A.resume_key, payload copy)], and _signal_waiters becomes [B].
binding::Task resolve_signal(binding::AsyncCall co) {
    const Call& call = co.call();
    PyObject* self = call[0];
    PyObject* signal_name = call[1];
    PyObject* payload = call[2];
    Ref remaining = Ref::steal(PyList_New(0));
    if (!remaining) co_return Ref();
    Ref matched = Ref::steal(PyList_New(0));
    if (!matched) co_return Ref();
    Ref store = attr(self, k_signal_waiters);
    if (!store) co_return Ref();
    Ref waiters = Ref::steal(PyObject_GetIter(store.get()));
    if (!waiters) co_return Ref();
    while (Ref waiter = Ref::steal(PyIter_Next(waiters.get()))) {
        int is_match = waiter_matches(waiter.get(), signal_name, payload);
        if (is_match < 0) co_return Ref();
        if (!is_match) {
            if (PyList_Append(remaining.get(), waiter.get()) < 0) co_return Ref();
            continue;
        }
        Ref record = match_record(waiter.get(), payload);
        if (!record || PyList_Append(matched.get(), record.get()) < 0) co_return Ref();
    }
    // An error raised by PyIter_Next also stops the rebinding. On success the matched waiters are
    // dropped from the store.
    if (PyErr_Occurred() || !k_signal_waiters.write(self, remaining.get())) co_return Ref();
    co_return std::move(matched);
}

// `w.parent_run_id == parent_run_id and w.resume_key == resume_key`
int waits_for(PyObject* waiter, PyObject* parent_run_id, PyObject* resume_key) {
    // Short-circuits like `and`: a different run id, or an error reading it, returns before
    // resume_key is read.
    Ref run_id = attr(waiter, k_parent_run_id);
    if (!run_id) return -1;
    int same = binding::compare(run_id.get(), parent_run_id, Py_EQ);
    if (same <= 0) return same;
    Ref key = attr(waiter, k_resume_key);
    if (!key) return -1;
    return binding::compare(key.get(), resume_key, Py_EQ);
}

// Removes the first waiter registered for exactly this run and key.
constexpr int resolve_user_input_line = __LINE__ + 1;
// Only the first waiter with equal parent_run_id and resume_key is removed, and later duplicates
// stay registered.
binding::Task resolve_user_input(binding::AsyncCall co) {
    const Call& call = co.call();
    PyObject* self = call[0];
    PyObject* parent_run_id = call[1];
    PyObject* resume_key = call[2];
    Ref store = attr(self, k_user_inputs);
    if (!store) co_return Ref();
    Ref waiters = Ref::steal(PyObject_GetIter(store.get()));
    if (!waiters) co_return Ref();
    // index follows the iteration position so that the matched waiter can be deleted by position.
    Py_ssize_t index = 0;
    for (; Ref waiter = Ref::steal(PyIter_Next(waiters.get())); ++index) {
        int same = waits_for(waiter.get(), parent_run_id, resume_key);
        if (same < 0) co_return Ref();
        if (!same) continue;
        // The store is re-read and deleted from by index. Example: store [w1, w2] where w2 matches
        // deletes index 1, leaving [w1], and returns True.
        Ref current = attr(self, k_user_inputs);
        if (!current || PySequence_DelItem(current.get(), index) < 0) co_return Ref();
        co_return binding::boolean(true);
    }
    // Running out of waiters with no match returns False, while an iteration error propagates
    // instead.
    if (PyErr_Occurred()) co_return Ref();
    co_return binding::boolean(false);
}

// `w.resume_at_unix <= now`
int is_due(PyObject* waiter, PyObject* now) {
    // The comparison is <=, so a timer due exactly at now counts as expired.
    Ref due_at = k_resume_at_unix.read(waiter);
    if (!due_at) return -1;
    return binding::compare(due_at.get(), now, Py_LE);
}

// One timer of the sweep: its resume pair goes to `expired` when it is due,
// the timer itself to `remaining` otherwise.
bool sort_timer(PyObject* timer, PyObject* now, PyObject* expired, PyObject* remaining) {
    // A due timer contributes only its (parent_run_id, resume_key) pair. A timer not yet due is
    // kept whole for the next sweep.
    int due = is_due(timer, now);
    if (due < 0) return false;
    if (!due) return PyList_Append(remaining, timer) == 0;
    Ref record = resume_pair(timer);
    if (!record) return false;
    return PyList_Append(expired, record.get()) == 0;
}

// `for t in timers: ...`: an exact list is walked by index, re-reading its
// length every step as its iterator does; anything else is iterated.
bool sort_timers(PyObject* timers, PyObject* now, PyObject* expired, PyObject* remaining) {
    if (PyList_CheckExact(timers)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(timers); ++i) {
            // Each item is held while sort_timer runs, because its attribute reads and comparisons
            // can run Python code.
            Ref timer = Ref::borrow(PyList_GET_ITEM(timers, i));
            if (!sort_timer(timer.get(), now, expired, remaining)) return false;
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(timers));
    if (!it) return false;
    while (Ref timer = Ref::steal(PyIter_Next(it.get())))
        if (!sort_timer(timer.get(), now, expired, remaining)) return false;
    return !PyErr_Occurred();
}

constexpr int sweep_expired_timers_line = __LINE__ + 1;
// The clock is called once, so every timer is compared with the same now. Example: now=100 with
// timers at 90, 100 and 110 gives two expired pairs, and only the 110 timer remains.
binding::Task sweep_expired_timers(binding::AsyncCall co) {
    PyObject* self = co.call()[0];
    Ref clock = k_clock.read(self);
    if (!clock) co_return clock;
    Ref now = Ref::steal(PyObject_CallNoArgs(clock.get()));
    if (!now) co_return now;
    Ref expired = Ref::steal(PyList_New(0));
    if (!expired) co_return expired;
    Ref remaining = Ref::steal(PyList_New(0));
    if (!remaining) co_return remaining;
    Ref store = k_timers.read(self);
    if (!store) co_return store;
    if (!sort_timers(store.get(), now.get(), expired.get(), remaining.get())) co_return Ref();
    // _timers is replaced only after the whole pass succeeds, so a failure leaves every timer
    // registered.
    if (!k_timers.write(self, remaining.get())) co_return Ref();
    co_return std::move(expired);
}

// len() of the named store. A negative size means len raised, and that error propagates.
Ref store_size(const Call& call, const Attr& store_name) {
    Ref store = attr(call[0], store_name);
    if (!store) return store;
    Py_ssize_t size = PyObject_Size(store.get());
    if (size < 0) return Ref();
    return Ref::steal(PyLong_FromSsize_t(size));
}
constexpr int signal_waiter_count_line = __LINE__ + 1;
Ref signal_waiter_count(const Call& call) { return store_size(call, k_signal_waiters); }
constexpr int timer_count_line = __LINE__ + 1;
Ref timer_count(const Call& call) { return store_size(call, k_timers); }
constexpr int user_input_waiter_count_line = __LINE__ + 1;
Ref user_input_waiter_count(const Call& call) { return store_size(call, k_user_inputs); }

const binding::Param self_only[] = {{.name = "self"}};
const binding::Param signal_waiter_param[] = {{.name = "self"}, {.name = "waiter", .annotation = "SignalWaiter"}};
const binding::Param timer_param[] = {{.name = "self"}, {.name = "waiter", .annotation = "TimerWaiter"}};
const binding::Param user_input_param[] = {{.name = "self"}, {.name = "waiter", .annotation = "UserInputWaiter"}};
// signal_name and payload are keyword-only, so callers must pass them by name.
const binding::Param resolve_signal_params[] = {
    {.name = "self"},
    {.name = "signal_name", .annotation = "str", .keyword_only = true},
    {.name = "payload", .annotation = "dict", .keyword_only = true},
};
const binding::Param resolve_user_input_params[] = {
    {.name = "self"},
    {.name = "parent_run_id", .annotation = "str", .keyword_only = true},
    {.name = "resume_key", .annotation = "str", .keyword_only = true},
    {.name = "response", .annotation = "Any", .keyword_only = true},
};
// clock is keyword-only and defaults to None, which registry_init turns into time.time.
const binding::Param registry_init_params[] = {
    {.name = "self"}, {.name = "clock", .default_value = binding::defaults::none, .keyword_only = true}};

// The registry's asynchronous methods: `declared` as the protocol has them
// (no body; the stub's own line names it in tracebacks), `implemented` as the
// in-memory registry runs them.
struct RegistryMethod {
    // One entry describes a method once, so the protocol and the in-memory class share its name,
    // parameters and return annotation.
    const char* name;
    std::span<const binding::Param> params;
    const char* returns;
    binding::AsyncBody body;
    int body_line;
};

// The source_location default is evaluated at the call site. Each declared spec therefore records
// the line of its own entry in protocol_specs.
constexpr binding::FunctionSpec declared(const RegistryMethod& m, const char* doc,
                                         std::source_location where = std::source_location::current()) {
    return {.name = m.name, .params = m.params, .returns = m.returns, .doc = doc, .is_async = true,
            .line = static_cast<int>(where.line())};
}

// The implemented spec uses body_line, the line recorded just above the coroutine itself.
constexpr binding::FunctionSpec implemented(const RegistryMethod& m, const char* doc) {
    return {.name = m.name, .params = m.params, .returns = m.returns, .doc = doc, .async_body = m.body,
            .is_async = true, .line = m.body_line};
}

constexpr RegistryMethod register_signal_waiter_method{
    "register_signal_waiter", signal_waiter_param, "None", register_signal_waiter, register_signal_waiter_line};
constexpr RegistryMethod register_timer_method{
    "register_timer", timer_param, "None", register_timer, register_timer_line};
constexpr RegistryMethod register_user_input_waiter_method{
    "register_user_input_waiter", user_input_param, "None", register_user_input_waiter,
    register_user_input_waiter_line};
constexpr RegistryMethod resolve_signal_method{
    "resolve_signal", resolve_signal_params, "list[tuple[str, str, dict]]", resolve_signal, resolve_signal_line};
constexpr RegistryMethod resolve_user_input_method{
    "resolve_user_input", resolve_user_input_params, "bool", resolve_user_input, resolve_user_input_line};
constexpr RegistryMethod sweep_expired_timers_method{
    "sweep_expired_timers", self_only, "list[tuple[str, str]]", sweep_expired_timers, sweep_expired_timers_line};

// Only the three resolve and sweep methods carry docstrings on the protocol.
constexpr binding::FunctionSpec protocol_specs[] = {
    declared(register_signal_waiter_method, nullptr),
    declared(register_timer_method, nullptr),
    declared(register_user_input_waiter_method, nullptr),
    declared(resolve_signal_method, kResolveSignalDoc),
    declared(resolve_user_input_method, kResolveUserInputDoc),
    declared(sweep_expired_timers_method, kSweepDoc),
};
// __init__ and the three count methods are synchronous and exist only on the in-memory class, not
// on the protocol.
constexpr binding::FunctionSpec in_memory_specs[] = {
    {.name = "__init__", .params = registry_init_params, .body = registry_init, .line = registry_init_line},
    implemented(register_signal_waiter_method, nullptr),
    implemented(register_timer_method, nullptr),
    implemented(register_user_input_waiter_method, nullptr),
    implemented(resolve_signal_method, kInMemoryResolveSignalDoc),
    implemented(resolve_user_input_method, nullptr),
    implemented(sweep_expired_timers_method, nullptr),
    {.name = "signal_waiter_count", .params = self_only, .returns = "int", .body = signal_waiter_count,
     .line = signal_waiter_count_line},
    {.name = "timer_count", .params = self_only, .returns = "int", .body = timer_count, .line = timer_count_line},
    {.name = "user_input_waiter_count", .params = self_only, .returns = "int", .body = user_input_waiter_count,
     .line = user_input_waiter_count_line},
};
constexpr auto protocol_members = binding::methods(protocol_specs);
constexpr auto in_memory_members = binding::methods(in_memory_specs);

const char* const protocol_bases[] = {"Protocol"};
const char* const runtime_checkable[] = {"runtime_checkable"};

// InMemoryWaiterRegistry is given no bases. It satisfies the runtime_checkable WaiterRegistry
// protocol by having methods of the same names.
bool define_registry(binding::ModuleBuilder& m) {
    return m.define_class({.name = "WaiterRegistry",
                           .doc = kRegistryDoc,
                           .bases = protocol_bases,
                           .members = protocol_members,
                           .decorators = runtime_checkable}) &&
           m.define_class({.name = "InMemoryWaiterRegistry", .doc = kInMemoryRegistryDoc, .members = in_memory_members});
}

// ---------------------------------------------------------------------------
// parse_duration

// The text being walked: a range of a str, lower-cased on the fly when the
// normalisation was done here rather than by str.lower().
struct DurationText {
    // owner keeps the str alive while data points into it. kind and data feed PyUnicode_READ, and
    // start and end bound the stripped range.
    Ref owner;
    int kind = 0;
    const void* data = nullptr;
    Py_ssize_t start = 0, end = 0;
    bool lower_ascii = false;

    // With lower_ascii set, ASCII capitals are folded on read, so "1H" is seen as "1h" without
    // building a new string.
    Py_UCS4 at(Py_ssize_t i) const {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        return (lower_ascii && ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch;
    }
};

// `value.strip().lower()`. Plain ASCII text is handled in place; anything else
// goes through the methods themselves, and `lowered` is what they returned.
bool normalise(PyObject* value, DurationText& out, Ref& lowered) {
    // An exact ASCII str is handled in place. Whitespace is trimmed from both ends by index,
    // lowering is left to at(), and lowered stays unset.
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        out = {Ref::borrow(value), PyUnicode_KIND(value), PyUnicode_DATA(value), 0,
               PyUnicode_GET_LENGTH(value), true};
        while (out.start < out.end && Py_UNICODE_ISSPACE(out.at(out.start))) ++out.start;
        while (out.end > out.start && Py_UNICODE_ISSPACE(out.at(out.end - 1))) --out.end;
        return true;
    }
    // Other strings call their own strip() and lower(), so overrides in a str subclass take
    // effect.
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(value, k_strip));
    if (!stripped) return false;
    lowered = Ref::steal(PyObject_CallMethodNoArgs(stripped.get(), k_lower));
    if (!lowered) return false;
    // A non-exact-str result from lower() stays in lowered, and parse_text hands it to parse_any.
    if (!PyUnicode_CheckExact(lowered.get())) return true;
    PyObject* s = lowered.get();
    // s is taken before the move hands the string to out.owner. lower_ascii is false because
    // lower() has already folded the case.
    out = {std::move(lowered), PyUnicode_KIND(s), PyUnicode_DATA(s), 0, PyUnicode_GET_LENGTH(s), false};
    return true;
}

// `float(num_buf)`. Up to 15 ASCII digits are an integer that a double holds
// exactly; other digits-and-point text that the float syntax accepts is
// parsed directly; anything else goes to float() for its own result or error.
Ref number_from(const std::u32string& digits) {
    // Fifteen decimal digits stay below 2**53, so the digit loop is exact. Example: "90" gives
    // 90.0.
    if (!digits.empty() && digits.size() <= 15) {
        double whole = 0.0;
        bool plain = true;
        for (char32_t ch : digits) {
            if (ch < '0' || ch > '9') {
                plain = false;
                break;
            }
            whole = whole * 10.0 + static_cast<double>(ch - '0');
        }
        if (plain) return Ref::steal(PyFloat_FromDouble(whole));
    }
    // The second path handles ASCII text with at most one point and at least one digit, such as
    // "2.5", ".5" or "5.".
    bool ascii = true;
    int points = 0, figures = 0;
    std::string text;
    for (char32_t ch : digits) {
        if (ch >= 128) {
            ascii = false;
            break;
        }
        points += ch == '.';
        figures += ch != '.';
        text.push_back(static_cast<char>(ch));
    }
    if (ascii && points <= 1 && figures > 0) {
        // -1.0 is also a valid result, so only an error set at the same time marks a failure.
        double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) return Ref();
        return Ref::steal(PyFloat_FromDouble(d));
    }
    // The fallback rebuilds a str from the code points and calls float() on it. That accepts other
    // Unicode decimal digits and raises ValueError for text such as "1.2.3".
    Ref str = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, digits.data(),
                                                   static_cast<Py_ssize_t>(digits.size())));
    if (!str) return str;
    return Ref::steal(PyFloat_FromString(str.get()));
}

// The running sum: a double while every unit factor is a float, a Python
// object once a factor of another type has joined in.
class Total {
public:
    // While every term is an exact float, they are summed as a C double. The first other term
    // converts the sum to a Python float, and from then on `+=` is done on objects.
    bool add(PyObject* term) {
        if (!generic_ && PyFloat_CheckExact(term)) {
            sum_ += PyFloat_AS_DOUBLE(term);
            return true;
        }
        if (!generic_) {
            generic_ = Ref::steal(PyFloat_FromDouble(sum_));
            if (!generic_) return false;
        }
        generic_ = Ref::steal(PyNumber_InPlaceAdd(generic_.get(), term));  // `total += term`
        return static_cast<bool>(generic_);
    }
    // Adds a term just made; false when making it failed.
    bool add(const Ref& term) { return term && add(term.get()); }
    // On the double path, !(sum_ <= 0) treats a NaN sum as positive. The object path compares with
    // int 0 through rich comparison.
    int positive() const {
        if (!generic_) return !(sum_ <= 0);  // `total <= 0` refuses; a NaN total is returned
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) return -1;
        int not_positive = PyObject_RichCompareBool(generic_.get(), zero.get(), Py_LE);
        return not_positive < 0 ? -1 : !not_positive;
    }
    // value() returns the object sum when there is one, or a new float from the double.
    Ref value() const { return generic_ ? generic_ : Ref::steal(PyFloat_FromDouble(sum_)); }

private:
    double sum_ = 0.0;
    Ref generic_;
};

// `key in units`, directly for an exact dict
int units_contain(PyObject* units, PyObject* key) {
    // For any non-dict, `in` goes through PySequence_Contains, which uses the object's own
    // containment test.
    if (PyDict_CheckExact(units)) return PyDict_Contains(units, key);
    return PySequence_Contains(units, key);
}

// `units[key]`, directly for an exact dict that has the key
Ref unit_factor(PyObject* units, PyObject* key) {
    if (PyDict_CheckExact(units)) {
        PyObject* found = PyDict_GetItemWithError(units, key);  // borrowed
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    // A non-dict, or a dict missing the key, goes through __getitem__. A missing key then raises
    // KeyError there.
    return Ref::steal(PyObject_GetItem(units, key));
}

// `_DURATION_UNITS[ch]`, the table looked up as the global it is.
Ref unit_factor(const Call& call, PyObject* unit) {
    // The table is looked up on every call, so rebinding _DURATION_UNITS in the module changes
    // parsing.
    Ref units = binding::lookup_global(call.globals, k_duration_units);
    if (!units) return units;
    return unit_factor(units.get(), unit);
}

// `ch in _DURATION_UNITS`, the table read from the module globals
int is_unit(const Call& call, PyObject* ch) {
    Ref units = binding::lookup_global(call.globals, k_duration_units);
    if (!units) return -1;
    return units_contain(units.get(), ch);
}

// `float(num_buf) * _DURATION_UNITS[ch]`
Ref unit_amount(const Call& call, const std::u32string& digits, PyObject* unit) {
    // Example: digits "30" with unit "m" gives 30.0 * 60.0 = 1800.0. number is always a Python
    // float here, so the double product is used whenever the factor is an exact float.
    Ref number = number_from(digits);
    if (!number) return number;
    Ref factor = unit_factor(call, unit);
    if (!factor) return factor;
    if (PyFloat_CheckExact(factor.get()))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(number.get()) * PyFloat_AS_DOUBLE(factor.get())));
    return Ref::steal(PyNumber_Multiply(number.get(), factor.get()));
}

// `raise ValueError(f"...")`. A repr() that raises while the message is
// built leaves its own error, as it would in the f-string.
Ref raise_value_error(const char* format, ...) {
    // %R calls repr() on its argument. If that fails, the repr error is left set instead of the
    // ValueError.
    va_list args;
    va_start(args, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (!message) return message;
    PyErr_SetObject(PyExc_ValueError, message.get());
    return Ref();
}

// `obj.<method>()` taken as a truth value.
int method_truth(PyObject* obj, PyObject* method) {
    // A negative result means the call or the truth test raised.
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(obj, method));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// The loop over whatever `strip().lower()` returned when that is not exactly
// a str (overridden methods of a str subclass): every step as the source
// spells it, on whatever the iteration yields.
Ref parse_any(const Call& call, PyObject* value, PyObject* s) {
    // A falsy s raises the same "empty duration string" as the ASCII path.
    int nonempty = PyObject_IsTrue(s);
    if (nonempty < 0) return Ref();
    if (!nonempty) {
        PyErr_SetString(PyExc_ValueError, "empty duration string");
        return Ref();
    }
    Ref it = Ref::steal(PyObject_GetIter(s));
    if (!it) return it;
    Ref num_buf = Ref::steal(PyUnicode_New(0, 0));
    if (!num_buf) return num_buf;
    Total total;
    while (Ref ch = Ref::steal(PyIter_Next(it.get()))) {
        // isdigit() is asked first and "." only when that is false, so either one adds the
        // character to num_buf with +=.
        int digit = method_truth(ch.get(), k_isdigit);
        if (digit == 0) digit = binding::compare(ch.get(), k_point, Py_EQ);
        if (digit < 0) return Ref();
        if (digit) {
            num_buf = Ref::steal(PyNumber_InPlaceAdd(num_buf.get(), ch.get()));
            if (!num_buf) return Ref();
            continue;
        }
        int unit = is_unit(call, ch.get());
        if (unit < 0) return Ref();
        if (unit) {
            int have_number = PyObject_IsTrue(num_buf.get());
            if (have_number < 0) return Ref();
            if (!have_number)
                return raise_value_error("duration unit %R with no preceding number in %R", ch.get(), value);
            // float(num_buf) is multiplied by the table's factor with generic multiplication, and
            // the product goes into Total.
            Ref number = Ref::steal(PyNumber_Float(num_buf.get()));
            if (!number) return number;
            Ref factor = unit_factor(call, ch.get());
            if (!factor) return factor;
            if (!total.add(Ref::steal(PyNumber_Multiply(number.get(), factor.get())))) return Ref();
            // num_buf restarts empty after each unit, so "2h30m" gives 2 and 30 as separate
            // numbers.
            num_buf = Ref::steal(PyUnicode_New(0, 0));
            if (!num_buf) return Ref();
            continue;
        }
        // Whitespace is skipped, and any other character raises ValueError naming it.
        int space = method_truth(ch.get(), k_isspace);
        if (space < 0) return Ref();
        if (!space) return raise_value_error("unrecognized character %R in duration %R", ch.get(), value);
    }
    if (PyErr_Occurred()) return Ref();
    int rest = PyObject_IsTrue(num_buf.get());
    if (rest < 0) return Ref();
    // Digits left after the last unit count as seconds, so "1h30" gives 3600 + 30 = 3630.0.
    if (rest && !total.add(Ref::steal(PyNumber_Float(num_buf.get())))) return Ref();
    int positive = total.positive();
    if (positive < 0) return Ref();
    if (!positive) return raise_value_error("duration must be positive: %R", value);
    return total.value();
}

Ref parse_text(const Call& call, PyObject* value) {
    DurationText s;
    Ref lowered;
    if (!normalise(value, s, lowered)) return Ref();
    if (lowered) return parse_any(call, value, lowered.get());
    // Text that is all whitespace, such as "   ", is empty after trimming.
    if (s.start == s.end) {
        PyErr_SetString(PyExc_ValueError, "empty duration string");
        return Ref();
    }
    Total total;
    std::u32string num_buf;
    // Example "2h30m": "2" is buffered, and "h" adds 2*3600 = 7200. Then "30" is buffered, and "m"
    // adds 30*60 = 1800, for a total of 9000.0.
    for (Py_ssize_t i = s.start; i < s.end; ++i) {
        Py_UCS4 ch = s.at(i);
        if (Py_UNICODE_ISDIGIT(ch) || ch == '.') {
            num_buf.push_back(ch);
            continue;
        }
        // Each non-digit character becomes a one-character str, so the table lookup and the error
        // messages see the same key.
        Ref ch_str = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        if (!ch_str) return ch_str;
        int unit = is_unit(call, ch_str.get());
        if (unit < 0) return Ref();
        if (unit) {
            // A unit with no digits before it, as in "h5", raises instead of counting zero.
            if (num_buf.empty()) {
                PyErr_Format(PyExc_ValueError, "duration unit %R with no preceding number in %R", ch_str.get(), value);
                return Ref();
            }
            if (!total.add(unit_amount(call, num_buf, ch_str.get()))) return Ref();
            num_buf.clear();
            continue;
        }
        // Inner whitespace, as in "1h 30m", is skipped. A character such as the "x" in "1x" raises
        // unless the table has it as a unit.
        if (!Py_UNICODE_ISSPACE(ch)) {
            PyErr_Format(PyExc_ValueError, "unrecognized character %R in duration %R", ch_str.get(), value);
            return Ref();
        }
    }
    if (!num_buf.empty() && !total.add(number_from(num_buf))) return Ref();
    // Text that sums to zero or less, such as "0s", is refused.
    int positive = total.positive();
    if (positive < 0) return Ref();
    if (!positive) {
        PyErr_Format(PyExc_ValueError, "duration must be positive: %R", value);
        return Ref();
    }
    return total.value();
}

// `isinstance(value, type)`, which also believes an object whose __class__
// names the type (a proxy).
int is_instance(PyObject* value, PyTypeObject* type) {
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
}

constexpr int parse_duration_line = __LINE__ + 1;
Ref parse_duration(const Call& call) {
    PyObject* value = call[0];
    // int and float subclasses pass here, including bool, so True gives 1.0.
    int number = PyLong_Check(value) || PyFloat_Check(value);
    // The isinstance fallback runs only for objects that are neither numbers nor exact strs, which
    // lets a proxy whose __class__ claims int or float through.
    if (!number && !PyUnicode_CheckExact(value)) {
        number = is_instance(value, &PyLong_Type);
        if (number == 0) number = is_instance(value, &PyFloat_Type);
        if (number < 0) return Ref();
    }
    // Numbers go straight to float() with no positivity check. For example, 30 gives 30.0 and -5
    // gives -5.0.
    if (number) return Ref::steal(PyNumber_Float(value));
    // str subclasses also reach parse_text, where normalise calls their own strip() and lower().
    int text = PyUnicode_Check(value) ? 1 : is_instance(value, &PyUnicode_Type);
    if (text < 0) return Ref();
    if (!text) {
        // The message names the value's type. If reading __name__ raises, that error propagates
        // instead.
        Ref type_name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
        if (type_name) PyErr_Format(PyExc_ValueError, "unsupported duration type: %S", type_name.get());
        return Ref();
    }
    return parse_text(call, value);
}

const binding::Param parse_duration_params[] = {{.name = "value"}};
const char* const parse_duration_locals[] = {"s", "total", "num_buf", "ch"};
const binding::FunctionSpec parse_duration_spec{
    .name = "parse_duration",
    .params = parse_duration_params,
    .returns = "float",
    .doc = kParseDurationDoc,
    .body = parse_duration,
    .locals = parse_duration_locals,
    .line = parse_duration_line,
};

// Every factor is a float, so with the default table Total keeps to its double path.
bool define_duration_units(binding::ModuleBuilder& m) {
    static const std::pair<const char*, double> units[] = {{"s", 1.0}, {"m", 60.0}, {"h", 3600.0}, {"d", 86400.0}};
    Ref table = Ref::steal(PyDict_New());
    if (!table) return false;
    for (const auto& [letter, seconds] : units) {
        Ref factor = Ref::steal(PyFloat_FromDouble(seconds));
        if (!factor || PyDict_SetItemString(table.get(), letter, factor.get()) < 0) return false;
    }
    // The table becomes the module global that is_unit and unit_factor look up on each call.
    return m.set("_DURATION_UNITS", table.get());
}

// ---------------------------------------------------------------------------

bool body(binding::ModuleBuilder& m) {
    // The imports come first because the class definitions name their decorators and bases as
    // text.
    return m.import_module("time") &&
           m.import_from("dataclasses", {"dataclass", "field"}) &&
           m.import_from("typing", {"Any", "Optional", "Protocol", "runtime_checkable"}) &&
           define_records(m) &&
           define_registry(m) &&
           define_duration_units(m) &&
           m.def(parse_duration_spec);
}

binding::ModuleDefinition definition{
    .def = binding::module_def("waiters", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.waiters",
    .source_file = "core/runtime/waiters.cpp",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_waiters() { return binding::init_module(definition); }
