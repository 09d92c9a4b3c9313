// velmor_runtime.core.runtime.spendrail: one shared budget for a whole spawn
// tree, and the exception raised when a spawn or a debit breaches it.
//
// The ledger is a data class: its fields are ordinary instance attributes, so
// every method reads and writes them through attribute access on `self` (a
// subclass may turn them into properties or override the methods it calls).
#include "binding/attrs.h"
#include "binding/constants.h"
#include "binding/errors.h"
#include "binding/module.h"
#include "binding/ops.h"

#include <iterator>

namespace {

using binding::Attr;
using binding::attr;
using binding::Call;
using binding::Ref;
using binding::Str;

constexpr const char kModuleDoc[] =
    "Tree-aware cost + spawn tracking for Phase 1.1.\n"
    "\n"
    "One :class:`BudgetLedger` is shared by a whole spawn tree. When a run spawns\n"
    "child agent runs, the children spend from the same budget as the parent, so\n"
    "one confused orchestrator cannot spawn a thousand specialists overnight and\n"
    "spend hundreds of dollars before anyone notices.\n"
    "\n"
    "The ledger holds the tree's USD and token caps, what has been spent so far\n"
    "(debited by every LLM, tool and MCP call), the recursion and fan-out caps and\n"
    "the live child counts. The runtime owns the shape of this record; persisting\n"
    "the root ledger between suspensions, so that a suspended parent is restored\n"
    "with its remaining budget intact, is done by an infrastructure persister\n"
    "(Redis-backed). Used purely in memory (tests, local development), the ledger\n"
    "needs nothing else.\n"
    "\n"
    "The road of one spawn:\n"
    "\n"
    "1. At run start, infrastructure builds the tree's ledger with\n"
    "   :meth:`BudgetLedger.from_guards` and attaches it to the ``ExecutionContext``.\n"
    "2. Before children are enqueued, ``check_depth``, ``check_fanout`` and\n"
    "   ``check_concurrent``, and the dispatcher's pre-flight ``check_can_afford``,\n"
    "   either return or raise :class:`BudgetExceeded`, which governance translates\n"
    "   into its own policy-violation halt.\n"
    "3. ``register_child_spawned`` counts each enqueued child and\n"
    "   ``register_child_completed`` each terminated one; callers raise\n"
    "   ``current_depth`` after a child has actually run.\n"
    "4. ``debit`` records spend after each LLM or tool call. A breach raises\n"
    "   :class:`BudgetExceeded` after the spend has been recorded, so governance\n"
    "   aborts the tree at its next check.\n";

constexpr const char kBudgetExceededDoc[] =
    "Raised when a debit or spawn would breach a cap.\n"
    "\n"
    "The governance layer translates this into its own ``PolicyViolationHalt``, so\n"
    "that the run's envelope records the violation with full context.\n";

constexpr const char kReduceDoc[] =
    "Rebuild from ``args`` and the instance attributes.\n"
    "\n"
    "The initialiser's keyword-only arguments are required, so the default\n"
    "reduction of an exception (calling the class with ``args`` alone) cannot\n"
    "rebuild one; pickling and copying go through ``__new__`` instead.\n";

constexpr const char kLedgerDoc[] =
    "Per-spawn-tree cost + structure ledger.\n"
    "\n"
    "Caps of 0 mean \"no cap\". Negative values are treated as 0, so that no sign\n"
    "error reaches later arithmetic: debits are clamped at 0, and the remaining\n"
    "budgets and the active child count never go below 0.\n"
    "\n"
    "Not thread-safe on its own. The runtime serialises access per workflow;\n"
    "coordination across workers, for the child runs that actually execute\n"
    "elsewhere, belongs to the persister.\n";

constexpr const char kFromGuardsDoc[] =
    "Build a ledger from a list of :class:`~velmor_sdk.core.specs.guards_spec.Guard`.\n"
    "\n"
    "Guards that are not cap-shaped (the ``warn`` and ``require_approval``\n"
    "actions, or kinds that the ledger does not track) are accepted silently:\n"
    "policy handlers enforce them separately.\n"
    "\n"
    "Infrastructure calls this at run start to attach a ledger to the\n"
    "``ExecutionContext``; an agent without a guards block gets ``cls()``.\n";

constexpr const char kRemainingUsdDoc[] = "USD budget left before the cost cap fires. 0 if uncapped.";

constexpr const char kToTraceDataDoc[] = "Serializable snapshot for trace events + dashboards.";

constexpr const char kDebitDoc[] =
    "Record spend. Raises :class:`BudgetExceeded` if any cap breaches.\n"
    "\n"
    "Called from the ``after_llm_call`` and ``after_tool_call`` hooks, after the\n"
    "work has landed: the spend is recorded first, and a breach tells governance\n"
    "to abort the tree at its next check rather than refusing the work up front.\n";

constexpr const char kCheckCanAffordDoc[] =
    "Pre-flight: will a child with ``cost_usd`` budget fit in what's left?\n"
    "\n"
    "Spawn dispatchers call this before enqueueing a child with a USD budget, so\n"
    "that they fail fast.\n";

constexpr const char kCheckDepthDoc[] = "Verify ``current_depth + additional`` stays under ``max_spawn_depth``.";

constexpr const char kCheckFanoutDoc[] = "Verify a group of size ``count`` fits under ``max_spawn_fanout``.";

constexpr const char kCheckConcurrentDoc[] =
    "Verify the children in flight plus ``additional`` fit under ``max_concurrent_spawns``.\n"
    "\n"
    "This is the agent-level cap declared through a ``spawn_concurrent`` guard.\n"
    "Tenant-level limits (``SpawnLimitHandler``) are enforced separately and\n"
    "stack on top of it.\n";

constexpr const char kRegisterSpawnedDoc[] = "Bookkeeping: called when a child is enqueued.";

constexpr const char kRegisterCompletedDoc[] = "Bookkeeping: called when a child terminates (success or failure).";

// Ledger fields.
Attr k_cost_cap_usd{"cost_cap_usd"};
Attr k_token_cap{"token_cap"};
Attr k_wall_time_cap_seconds{"wall_time_cap_seconds"};
Attr k_max_spawn_depth{"max_spawn_depth"};
Attr k_max_spawn_fanout{"max_spawn_fanout"};
Attr k_max_concurrent_spawns{"max_concurrent_spawns"};
Attr k_spent_cost_usd{"spent_cost_usd"};
Attr k_spent_tokens{"spent_tokens"};
Attr k_current_depth{"current_depth"};
Attr k_active_child_count{"active_child_count"};
Attr k_cumulative_child_count{"cumulative_child_count"};
Attr k_tool_call_counts{"tool_call_counts"};
// remaining_usd and remaining_tokens are method names: the trace snapshot uses them both as keys
// and as the methods it calls through self.
Attr k_remaining_usd{"remaining_usd"};
Attr k_remaining_tokens{"remaining_tokens"};

// Guard records.
Str k_type{"type"};
Str k_action{"action"};
// Only guards whose action equals "abort" change the ledger; a guard without an action attribute
// counts as abort.
Str k_abort{"abort"};
Str k_cost{"cost"};
Str k_token_count{"token_count"};
Str k_spawn_depth{"spawn_depth"};
Str k_spawn_fanout{"spawn_fanout"};
Str k_spawn_concurrent{"spawn_concurrent"};
Str k_wall_time{"wall_time"};
Str k_limit_as_usd{"limit_as_usd"};
Str k_limit_as_count{"limit_as_count"};
Str k_limit_as_seconds{"limit_as_seconds"};

// BudgetExceeded and its raising.
Str k_budget_exceeded{"BudgetExceeded"};
Str k_cap_name{"cap_name"};
Str k_cap_value{"cap_value"};
Str k_would_be{"would_be"};
// Format spec for money(): four decimal places, so 12.5 renders as "12.5000" and 1.23456 as
// "1.2346".
Str k_money_format{".4f"};
Str k_args{"args"};
// Read by __reduce__ as the state restored after unpickling or copying.
Str k_instance_dict{"__dict__"};
Str k_copyreg{"copyreg"};
Str k_newobj{"__newobj__"};
Str k_init{"__init__"};

Str k_get{"get"};

// ---------------------------------------------------------------------------
// Small pieces shared by the methods

// `obj.name = value`
bool set_attr(PyObject* obj, PyObject* name, PyObject* value) { return PyObject_SetAttr(obj, name, value) == 0; }
// Two spellings of `obj.name = value`: a plain name goes through PyObject_SetAttr, an Attr through
// its own write.
bool set_attr(PyObject* obj, const Attr& name, PyObject* value) { return name.write(obj, value); }

Ref call_method(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(obj, name)); }
// Calls the named method with no arguments; the one-slot array is never read because the count is
// 0.
Ref call_method(PyObject* obj, const Attr& name) {
    PyObject* args[1];
    return name.call(obj, args, 0);
}

// Each call makes a new zero object, used wherever a value is clamped or a cap is absent.
Ref int_zero() { return Ref::steal(PyLong_FromLong(0)); }
Ref float_zero() { return Ref::steal(PyFloat_FromDouble(0.0)); }

using binding::compare_zero;

// `self.<field> <op> 0`, with the int 0 as the comparisons against caps are written.
int field_vs_zero(PyObject* self, const Attr& field, int op) {
    // Returns 1 or 0 for the comparison, or -1 with the error set when the read or the comparison
    // fails.
    Ref value = attr(self, field);
    if (!value) return -1;
    return compare_zero(value.get(), op);
}

// `self.<field> += amount`
bool add_to_field(PyObject* self, const Attr& field, PyObject* amount) {
    Ref current = attr(self, field);
    if (!current) return false;
    // add_in_place follows `+=`, so a field whose type defines __iadd__ is updated through it, and
    // the result is always written back to the attribute.
    Ref sum = binding::add_in_place(current.get(), amount);
    if (!sum) return false;
    return field.write(self, sum.get());
}

// `self.<field> + amount` (`amount` borrowed)
Ref field_plus(PyObject* self, const Attr& field, PyObject* amount) {
    Ref current = attr(self, field);
    if (!current) return current;
    return binding::add(current.get(), amount);
}

// `max(current, limit)` (op Py_GT) or `min(current, limit)` (op Py_LT): the
// limit replaces the current value only when strictly beyond it.
Ref pick(PyObject* current, PyObject* limit, int op) {
    // Example with op Py_LT: current 5 and limit 3 give 3; current 5 and limit 5 give 5, the
    // current object, because equality is not beyond. Either way the chosen object is returned
    // with its own reference.
    int beyond = binding::compare(limit, current, op);
    if (beyond < 0) return Ref();
    return Ref::borrow(beyond ? limit : current);
}

// ---------------------------------------------------------------------------
// BudgetExceeded

// BudgetExceeded as its class statement made it: what `__class__` holds for a
// method written in Python, so `super()` in __init__ keeps meaning this class
// whatever the module-global name is rebound to later. Set once the class
// exists; lives as long as the process, as the module does.
PyObject* budget_exceeded_defined = nullptr;

// `super().__init__(reason)`
bool init_base(PyObject* self, PyObject* reason) {
    PyObject* cls = budget_exceeded_defined;
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        return false;
    }
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(cls)) {
        // The class itself: next in its MRO is Exception, whose initialiser
        // cannot be replaced.
        Ref args = Ref::steal(PyTuple_Pack(1, reason));
        // Exception's own initialiser stores the packed tuple, so self.args becomes (reason,) and
        // str(self) is the reason.
        initproc base_init = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init;
        return args && base_init(self, args.get(), nullptr) == 0;
    }
    // Anything else (a subclass, with whatever its MRO holds, or an object of
    // another class, which super() refuses) goes through super() itself.
    Ref parent = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self,
                                                         nullptr));
    if (!parent) return false;
    Ref init = attr(parent.get(), k_init);
    if (!init) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallOneArg(init.get(), reason)));
}

constexpr int budget_exceeded_init_line = __LINE__ + 1;
// Sets cap_name, cap_value and would_be before the base initialiser runs; if one assignment fails,
// the rest, including the base initialiser, are skipped. Only reason reaches the base class, so
// args holds the reason alone.
Ref budget_exceeded_init(const Call& call) {
    PyObject* self = call[0];
    if (!set_attr(self, k_cap_name, call[2]) ||
        !set_attr(self, k_cap_value, call[3]) ||
        !set_attr(self, k_would_be, call[4]) ||
        !init_base(self, call[1]))
        return Ref();
    return binding::none();
}

// `(copyreg.__newobj__, (type(self), *self.args), self.__dict__)`: unpickling
// and copying call `__new__` with the args, which sets them without running
// the initialiser, and then restore cap_name, cap_value and would_be (and any
// other attribute) from the instance dict.
constexpr int budget_exceeded_reduce_line = __LINE__ + 1;
Ref budget_exceeded_reduce(const Call& call) {
    PyObject* self = call[0];
    // copyreg is imported on each call; after the first import the import system hands back the
    // cached module.
    Ref copyreg = Ref::steal(PyImport_Import(k_copyreg));
    if (!copyreg) return copyreg;
    Ref newobj = attr(copyreg.get(), k_newobj);
    if (!newobj) return newobj;
    Ref args = attr(self, k_args);
    if (!args) return args;
    // args is read as an attribute and turned into a tuple, so a list assigned to args still
    // reduces. Example: BudgetExceeded("over", cap_name="token_cap", cap_value=10, would_be=12)
    // reduces to (copyreg.__newobj__, (BudgetExceeded, "over"), its instance dict), and the copy
    // gets its three attributes back from that dict.
    Ref args_tuple = Ref::steal(PySequence_Tuple(args.get()));
    if (!args_tuple) return args_tuple;
    Ref state = attr(self, k_instance_dict);
    if (!state) return state;

    Py_ssize_t nargs = PyTuple_GET_SIZE(args_tuple.get());
    Ref new_args = Ref::steal(PyTuple_New(nargs + 1));
    if (!new_args) return Ref();
    // PyTuple_SET_ITEM takes over a reference without adding one, so each item is given a new
    // reference first. type(self) goes first, so a subclass rebuilds as the subclass.
    PyTuple_SET_ITEM(new_args.get(), 0, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(new_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args_tuple.get(), i)));
    return Ref::steal(PyTuple_Pack(3, newobj.get(), new_args.get(), state.get()));
}

// The exception class as the module-global name finds it at this moment, so
// that rebinding `BudgetExceeded` in the module changes what the ledger raises.
Ref budget_exceeded_class(const Call& call) { return binding::lookup_global(call.globals, k_budget_exceeded); }

// `raise cls(message, cap_name=..., cap_value=..., would_be=...)`, with the
// pieces evaluated already, in the order the call evaluates them. Always
// returns null.
Ref raise_breach(PyObject* cls, PyObject* message, PyObject* cap_name, PyObject* cap_value, PyObject* would_be) {
    // One positional argument, the message, then three keywords: kwnames and args[1..3] must list
    // cap_name, cap_value and would_be in the same order. If building the exception fails, that
    // failure is what the caller sees instead.
    Ref kwnames = Ref::steal(PyTuple_Pack(3, k_cap_name.get(), k_cap_value.get(), k_would_be.get()));
    if (!kwnames) return Ref();
    PyObject* args[] = {message, cap_name, cap_value, would_be};
    Ref exc = Ref::steal(PyObject_Vectorcall(cls, args, 1, kwnames.get()));
    if (exc) binding::raise_value(exc.get());
    return Ref();
}

// `format(value, ".4f")`
Ref money(PyObject* value) { return Ref::steal(PyObject_Format(value, k_money_format)); }

// ---------------------------------------------------------------------------
// BudgetLedger.from_guards

// `getattr(obj, name, fallback)`: only AttributeError turns into the fallback.
Ref attr_or(PyObject* obj, PyObject* name, PyObject* fallback) {
    // Any other error raised while the attribute is computed propagates unchanged.
    Ref value = attr(obj, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    return Ref::borrow(fallback);
}

// Two assignments, each with a fresh `limit_as_usd()`: first raised to the
// larger of cap and limit (or set, when uncapped), then lowered to the
// smaller (or set, when the cap is 0.0). With a limit that answers the same
// both times, the guard's own limit ends up stored: the last cost guard wins.
bool apply_cost_guard(PyObject* ledger, PyObject* guard) {
    // Example: cap 10.0 and a guard of 5.0: the first step keeps max(10.0, 5.0) = 10.0, the second
    // stores min(10.0, 5.0) = 5.0. Cap 2.0 and a guard of 5.0: the first step stores 5.0 and the
    // second keeps it. A cap still at 0.0 is simply set to the limit. The first test compares with
    // the int 0, the second with the float 0.0.
    int capped = field_vs_zero(ledger, k_cost_cap_usd, Py_GT);
    if (capped < 0) return false;
    Ref raised = call_method(guard, k_limit_as_usd);
    if (!raised) return false;
    if (capped) {
        Ref current = attr(ledger, k_cost_cap_usd);
        if (!current) return false;
        raised = pick(current.get(), raised.get(), Py_GT);
        if (!raised) return false;
    }
    if (!set_attr(ledger, k_cost_cap_usd, raised.get())) return false;

    Ref stored = attr(ledger, k_cost_cap_usd);
    if (!stored) return false;
    Ref zero = float_zero();
    if (!zero) return false;
    int unset = binding::compare(stored.get(), zero.get(), Py_EQ);
    if (unset < 0) return false;
    Ref lowered = call_method(guard, k_limit_as_usd);
    if (!lowered) return false;
    if (!unset) {
        Ref current = attr(ledger, k_cost_cap_usd);
        if (!current) return false;
        lowered = pick(current.get(), lowered.get(), Py_LT);
        if (!lowered) return false;
    }
    return set_attr(ledger, k_cost_cap_usd, lowered.get());
}

// The smallest token limit wins; a cap of 0 counts as unset.
bool apply_token_guard(PyObject* ledger, PyObject* guard) {
    // The limit is read before the cap. Example: guards of 500, 200 and 800 on a fresh ledger give
    // 500, then min(500, 200) = 200, then min(200, 800) = 200.
    Ref limit = call_method(guard, k_limit_as_count);
    if (!limit) return false;
    Ref current = attr(ledger, k_token_cap);
    if (!current) return false;
    int unset = compare_zero(current.get(), Py_EQ);
    if (unset < 0) return false;
    if (!unset) {
        // The cap is read a second time, as the Python expression would evaluate it, so a property
        // backing token_cap is consulted twice.
        current = attr(ledger, k_token_cap);
        if (!current) return false;
        limit = pick(current.get(), limit.get(), Py_LT);
        if (!limit) return false;
    }
    return set_attr(ledger, k_token_cap, limit.get());
}

// What an abort guard of one type does to the ledger: a combining rule for
// cost and tokens, otherwise the last guard's limit replaces the field.
struct GuardRule {
    const Str* type;
    bool (*combine)(PyObject* ledger, PyObject* guard);
    const Attr* field;
    const Str* limit_method;
};

// Each type appears once, so at most one rule matches a guard. Depth, fanout and concurrency
// limits come from limit_as_count and wall time from limit_as_seconds; for these the last abort
// guard of the type overwrites the field.
const GuardRule guard_rules[] = {
    {&k_cost, apply_cost_guard, nullptr, nullptr},
    {&k_token_count, apply_token_guard, nullptr, nullptr},
    {&k_spawn_depth, nullptr, &k_max_spawn_depth, &k_limit_as_count},
    {&k_spawn_fanout, nullptr, &k_max_spawn_fanout, &k_limit_as_count},
    {&k_spawn_concurrent, nullptr, &k_max_concurrent_spawns, &k_limit_as_count},
    {&k_wall_time, nullptr, &k_wall_time_cap_seconds, &k_limit_as_seconds},
};

bool apply_guard(PyObject* ledger, PyObject* guard) {
    // A guard without a type attribute gets None, which matches no rule, so it is accepted and
    // ignored.
    Ref type = attr_or(guard, k_type, Py_None);
    if (!type) return false;
    Ref action = attr_or(guard, k_action, k_abort);
    if (!action) return false;
    // compare returns 1 when the action differs from abort, so that guard is accepted without
    // change; -1 ends the build with the error set.
    int skipped = binding::compare(action.get(), k_abort, Py_NE);
    if (skipped) return skipped > 0;  // warn, require_approval: enforced by policy handlers
    for (const GuardRule& rule : guard_rules) {
        int hit = binding::compare(type.get(), *rule.type, Py_EQ);
        if (hit < 0) return false;
        if (!hit) continue;
        if (rule.combine) return rule.combine(ledger, guard);
        Ref limit = call_method(guard, *rule.limit_method);
        if (!limit) return false;
        return set_attr(ledger, *rule.field, limit.get());
    }
    return true;  // a kind the ledger does not track
}

constexpr int from_guards_line = __LINE__ + 1;
// The ledger is built with cls() and no arguments, so every field starts at its default, including
// the spawn caps of 3, 10 and 20, and a subclass must accept a call without arguments. A failing
// guard ends the build and the partial ledger is dropped.
Ref from_guards(const Call& call) {
    PyObject* cls = call[0];
    PyObject* guards = call[1];  // exactly a list
    Ref ledger = Ref::steal(PyObject_CallNoArgs(cls));
    if (!ledger) return ledger;
    // Indexed like a list iterator: a limit method that changes the list is
    // seen the way a for loop would see it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(guards); ++i) {
        // Holding its own reference keeps the guard alive even if a limit method removes it from
        // the list.
        Ref guard = Ref::borrow(PyList_GET_ITEM(guards, i));
        if (!apply_guard(ledger.get(), guard.get())) return Ref();
    }
    return ledger;
}

// ---------------------------------------------------------------------------
// Remaining budgets and the trace snapshot

// `self.<cap> - self.<spent>`
Ref cap_left(PyObject* self, const Attr& cap_field, const Attr& spent_field) {
    // Returns cap minus spent with no clamping; callers decide what a negative difference means.
    Ref cap = attr(self, cap_field);
    if (!cap) return cap;
    Ref spent = attr(self, spent_field);
    if (!spent) return spent;
    return binding::subtract(cap.get(), spent.get());
}

constexpr int remaining_usd_line = __LINE__ + 1;
// A cap of 0 or less is uncapped and answers 0.0, the same as an exhausted budget. Example: cap
// 10.0 and spent 3.25 give 6.75; cap 10.0 and spent 12.5 give -2.5, clamped to 0.0.
Ref remaining_usd(const Call& call) {
    PyObject* self = call[0];
    int uncapped = field_vs_zero(self, k_cost_cap_usd, Py_LE);
    if (uncapped < 0) return Ref();
    if (uncapped) return float_zero();
    Ref left = cap_left(self, k_cost_cap_usd, k_spent_cost_usd);
    if (!left) return left;
    int positive = binding::compare_zero_float(left.get(), Py_GT);
    if (positive < 0) return Ref();
    return positive ? left : float_zero();
}

// The binding converts the result to an exact int (the return annotation).
constexpr int remaining_tokens_line = __LINE__ + 1;
// Same shape for tokens. Example: token_cap 1000 and spent_tokens 1200 give -200, clamped to 0;
// token_cap 1000 and spent 400 give 600.
Ref remaining_tokens(const Call& call) {
    PyObject* self = call[0];
    int uncapped = field_vs_zero(self, k_token_cap, Py_LE);
    if (uncapped < 0) return Ref();
    if (uncapped) return int_zero();
    Ref left = cap_left(self, k_token_cap, k_spent_tokens);
    if (!left) return left;
    int positive = compare_zero(left.get(), Py_GT);
    if (positive < 0) return Ref();
    return positive ? left : int_zero();
}


// Whether a trace entry is a field or a method, and whether its value is passed through
// round(value, 6).
enum class TraceSource { Field, RoundedField, RoundedMethod, Method };

// The snapshot's entries in order; each key is also the field or method read.
struct TraceEntry {
    const Attr* key;
    TraceSource source;
};

// Only spent_cost_usd and remaining_usd are rounded. wall_time_cap_seconds, max_concurrent_spawns,
// started_at_monotonic and tool_call_counts are not in the snapshot.
const TraceEntry trace_entries[] = {
    {&k_cost_cap_usd, TraceSource::Field},
    {&k_token_cap, TraceSource::Field},
    {&k_max_spawn_depth, TraceSource::Field},
    {&k_max_spawn_fanout, TraceSource::Field},
    {&k_spent_cost_usd, TraceSource::RoundedField},
    {&k_spent_tokens, TraceSource::Field},
    {&k_current_depth, TraceSource::Field},
    {&k_active_child_count, TraceSource::Field},
    {&k_cumulative_child_count, TraceSource::Field},
    {&k_remaining_usd, TraceSource::RoundedMethod},
    {&k_remaining_tokens, TraceSource::Method},
};

// Reads one entry and rounds it when its source asks. Example: spent_cost_usd 0.1234567 appears as
// 0.123457, while counts and caps appear unchanged.
Ref trace_value(PyObject* self, const TraceEntry& entry) {
    const bool method = entry.source == TraceSource::Method || entry.source == TraceSource::RoundedMethod;
    // A method is called through the instance, so that a subclass's override is honoured.
    Ref value = method ? call_method(self, *entry.key) : attr(self, *entry.key);
    if (!value) return value;
    if (entry.source == TraceSource::Field || entry.source == TraceSource::Method) return value;
    return binding::round_builtin(value.get(), 6);  // `round(value, 6)` with the builtin round
}

constexpr int to_trace_data_line = __LINE__ + 1;
// Keys go in trace_entries order, which becomes the snapshot's iteration order. Any failing read
// ends the call and drops the partial dict.
Ref to_trace_data(const Call& call) {
    // Made at its final size: eleven keys, no resize while it fills.
    Ref data = Ref::steal(_PyDict_NewPresized(std::size(trace_entries)));
    if (!data) return data;
    for (const TraceEntry& entry : trace_entries) {
        Ref value = trace_value(call[0], entry);
        if (!value || PyDict_SetItem(data.get(), *entry.key, value.get()) < 0) return Ref();
    }
    return data;
}

// ---------------------------------------------------------------------------
// Debits

// `mapping.get(key, 0)`: looked up directly in an exact dict.
Ref get_or_zero(PyObject* mapping, PyObject* key) {
    // The exact-dict path skips the method call; a dict subclass or other mapping goes through its
    // own get, so an overridden get is honoured.
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = PyDict_GetItemWithError(mapping, key);  // borrowed
        if (found) return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
        return int_zero();
    }
    Ref zero = int_zero();
    if (!zero) return zero;
    return Ref::steal(PyObject_CallMethodObjArgs(mapping, k_get, key, zero.get(), nullptr));
}

// `self.tool_call_counts[tool] = self.tool_call_counts.get(tool, 0) + 1`
bool count_tool(PyObject* self, PyObject* tool) {
    // Example: counts {"search": 2} and tool "search" store 3; a tool not yet seen stores 1.
    // tool_call_counts is read again for the assignment, as the Python statement would.
    Ref counts = attr(self, k_tool_call_counts);
    if (!counts) return false;
    Ref seen = get_or_zero(counts.get(), tool);
    if (!seen) return false;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return false;
    Ref total = binding::add(seen.get(), one.get());
    if (!total) return false;
    Ref target = attr(self, k_tool_call_counts);
    if (!target) return false;
    return PyObject_SetItem(target.get(), tool, total.get()) == 0;
}

// `self.<cap> > 0 and self.<spent> > self.<cap>`
int breached(PyObject* self, const Attr& cap_field, const Attr& spent_field) {
    // A cap of 0 or less never breaches, and spent is then not read. Reaching the cap exactly is
    // not a breach: spent must be strictly greater.
    int capped = field_vs_zero(self, cap_field, Py_GT);
    if (capped <= 0) return capped;
    Ref spent = attr(self, spent_field);
    if (!spent) return -1;
    Ref cap = attr(self, cap_field);
    if (!cap) return -1;
    return binding::compare(spent.get(), cap.get(), Py_GT);
}

Ref raise_cost_breach(const Call& call) {
    PyObject* self = call[0];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref spent = attr(self, k_spent_cost_usd);
    if (!spent) return spent;
    Ref spent_text = money(spent.get());
    if (!spent_text) return spent_text;
    Ref cap = attr(self, k_cost_cap_usd);
    if (!cap) return cap;
    Ref cap_text = money(cap.get());
    if (!cap_text) return cap_text;
    Ref message = Ref::steal(
        PyUnicode_FromFormat("tree cost cap breached: spent=$%U > cap=$%U", spent_text.get(), cap_text.get()));
    if (!message) return message;
    Ref cap_value = attr(self, k_cost_cap_usd);
    if (!cap_value) return cap_value;
    Ref would_be = attr(self, k_spent_cost_usd);
    if (!would_be) return would_be;
    return raise_breach(cls.get(), message.get(), k_cost_cap_usd, cap_value.get(), would_be.get());
}

// %S formats with str(): token_cap 1000 and spent_tokens 1200 give "tree token cap breached: 1200
// > 1000". Unlike the spawn checks, cap_value and would_be keep the fields' own types.
Ref raise_token_breach(const Call& call) {
    PyObject* self = call[0];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref spent = attr(self, k_spent_tokens);
    if (!spent) return spent;
    Ref cap = attr(self, k_token_cap);
    if (!cap) return cap;
    Ref message = Ref::steal(PyUnicode_FromFormat("tree token cap breached: %S > %S", spent.get(), cap.get()));
    if (!message) return message;
    Ref cap_value = attr(self, k_token_cap);
    if (!cap_value) return cap_value;
    Ref would_be = attr(self, k_spent_tokens);
    if (!would_be) return would_be;
    return raise_breach(cls.get(), message.get(), k_token_cap, cap_value.get(), would_be.get());
}

// Spend is written before any check, so a breach leaves the debit recorded
// and every later debit raises again until the cap or the spend changes.
constexpr int debit_line = __LINE__ + 1;
Ref debit(const Call& call) {
    PyObject* self = call[0];
    PyObject* tool = call[3];  // None or exactly a str
    // Negative and NaN costs, and negative token counts, add nothing.
    Ref cost = call.real(1) > 0.0 ? Ref::borrow(call[1]) : float_zero();
    if (!cost) return cost;
    // Example: cost_usd -1.0 and tokens 50 add 0.0 and 50.
    int tokens_positive = compare_zero(call[2], Py_GT);
    if (tokens_positive < 0) return Ref();
    Ref tokens = tokens_positive ? Ref::borrow(call[2]) : int_zero();
    if (!tokens) return tokens;

    // The cost is added before the tokens and the tool count, and the cost cap is checked before
    // the token cap, so when both are breached only the cost breach is raised.
    if (!add_to_field(self, k_spent_cost_usd, cost.get())) return Ref();
    if (!add_to_field(self, k_spent_tokens, tokens.get())) return Ref();
    // A None or empty tool name is not counted; the tool count is updated even when this debit
    // breaches a cap.
    if (tool != Py_None && PyUnicode_GET_LENGTH(tool) > 0 && !count_tool(self, tool)) return Ref();

    int over = breached(self, k_cost_cap_usd, k_spent_cost_usd);
    if (over < 0) return Ref();
    if (over) return raise_cost_breach(call);
    over = breached(self, k_token_cap, k_spent_tokens);
    if (over < 0) return Ref();
    if (over) return raise_token_breach(call);
    return binding::none();
}

// ---------------------------------------------------------------------------
// Pre-spawn checks: none of them changes the ledger.

Ref raise_afford_breach(const Call& call) {
    // Example: cap 10.0, spent 8.0 and cost_usd 3.0 give "child of $3.0000 wouldn't fit: remaining
    // $2.0000" and would_be 11.0. remaining_usd is called through self, so a subclass override
    // shapes the message.
    PyObject* self = call[0];
    PyObject* cost = call[1];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref cost_text = money(cost);
    if (!cost_text) return cost_text;
    Ref left = call_method(self, k_remaining_usd);
    if (!left) return left;
    Ref left_text = money(left.get());
    if (!left_text) return left_text;
    Ref message = Ref::steal(
        PyUnicode_FromFormat("child of $%U wouldn't fit: remaining $%U", cost_text.get(), left_text.get()));
    if (!message) return message;
    Ref cap_value = attr(self, k_cost_cap_usd);
    if (!cap_value) return cap_value;
    Ref would_be = field_plus(self, k_spent_cost_usd, cost);
    if (!would_be) return would_be;
    return raise_breach(cls.get(), message.get(), k_cost_cap_usd, cap_value.get(), would_be.get());
}

constexpr int check_can_afford_line = __LINE__ + 1;
Ref check_can_afford(const Call& call) {
    PyObject* self = call[0];
    PyObject* cost = call[1];  // a float; not clamped, so a negative amount lowers the sum
    // A cap of 0 or less lets any child through. An exact fit passes: spent 7.0 plus cost 3.0
    // against a cap of 10.0 does not raise.
    int uncapped = field_vs_zero(self, k_cost_cap_usd, Py_LE);
    if (uncapped < 0) return Ref();
    if (uncapped) return binding::none();
    Ref after = field_plus(self, k_spent_cost_usd, cost);
    if (!after) return after;
    Ref cap = attr(self, k_cost_cap_usd);
    if (!cap) return cap;
    int over = binding::compare(after.get(), cap.get(), Py_GT);
    if (over < 0) return Ref();
    if (over) return raise_afford_breach(call);
    return binding::none();
}

// `raise cls(message, cap_name=<cap>, cap_value=float(self.<cap>), would_be=float(would_be))`
Ref raise_spawn_breach(PyObject* cls, PyObject* self, PyObject* message, const Attr& cap_field, PyObject* would_be) {
    Ref cap = attr(self, cap_field);
    if (!cap) return cap;
    Ref cap_value = Ref::steal(PyNumber_Float(cap.get()));
    if (!cap_value) return cap_value;
    Ref would_be_value = Ref::steal(PyNumber_Float(would_be));
    if (!would_be_value) return would_be_value;
    return raise_breach(cls, message, cap_field, cap_value.get(), would_be_value.get());
}

// Example: current_depth 3, additional 1 and max_spawn_depth 3 give would_be 4 and
// "max_spawn_depth breached: would reach depth 4 (cap 3)".
Ref raise_depth_breach(const Call& call, const Ref& would_be) {
    PyObject* self = call[0];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref cap = attr(self, k_max_spawn_depth);
    if (!cap) return cap;
    Ref message = Ref::steal(PyUnicode_FromFormat("max_spawn_depth breached: would reach depth %S (cap %S)",
                                                  would_be.get(), cap.get()));
    if (!message) return message;
    return raise_spawn_breach(cls.get(), self, message.get(), k_max_spawn_depth, would_be.get());
}

// For fanout the requested count itself is would_be; the message and the exception both report it.
Ref raise_fanout_breach(const Call& call, const Ref& would_be) {
    PyObject* self = call[0];
    PyObject* count = call[1];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref cap = attr(self, k_max_spawn_fanout);
    if (!cap) return cap;
    Ref message = Ref::steal(PyUnicode_FromFormat("max_spawn_fanout breached: requested %S children (cap %S)",
                                                  count, cap.get()));
    if (!message) return message;
    return raise_spawn_breach(cls.get(), self, message.get(), k_max_spawn_fanout, would_be.get());
}

// active_child_count is read again for the message, after check_spawn_cap already added it into
// would_be. Example: 18 in flight, 3 requested and cap 20 give "max_concurrent_spawns breached: 18
// in flight + 3 requested (cap 20)" and would_be 21.0.
Ref raise_concurrent_breach(const Call& call, const Ref& would_be) {
    PyObject* self = call[0];
    Ref cls = budget_exceeded_class(call);
    if (!cls) return cls;
    Ref active = attr(self, k_active_child_count);
    if (!active) return active;
    Ref cap = attr(self, k_max_concurrent_spawns);
    if (!cap) return cap;
    Ref message = Ref::steal(PyUnicode_FromFormat("max_concurrent_spawns breached: %S in flight + %S requested (cap %S)",
                                                  active.get(), call[1], cap.get()));
    if (!message) return message;
    return raise_spawn_breach(cls.get(), self, message.get(), k_max_concurrent_spawns, would_be.get());
}

// The shape of the three spawn checks: a cap of zero or less is no cap;
// otherwise the count the spawn would reach (the requested count itself, or
// `self.<base> + count`) above the cap raises the breach.
Ref check_spawn_cap(const Call& call, const Attr& cap_field, const Attr* base,
                    Ref (*raise_breach_of)(const Call&, const Ref&)) {
    PyObject* self = call[0];
    int uncapped = field_vs_zero(self, cap_field, Py_LE);
    if (uncapped < 0) return Ref();
    if (uncapped) return binding::none();
    // call[1] is the second parameter of each check: `additional` for depth and concurrency,
    // `count` for fanout.
    Ref would_be = base ? field_plus(self, *base, call[1]) : Ref::borrow(call[1]);
    if (!would_be) return would_be;
    // The cap is read again for the comparison, after the test against zero has already read it
    // once.
    Ref cap = attr(self, cap_field);
    if (!cap) return cap;
    int over = binding::compare(would_be.get(), cap.get(), Py_GT);  // reaching the cap is allowed
    if (over < 0) return Ref();
    if (over) return raise_breach_of(call, would_be);
    return binding::none();
}

constexpr int check_depth_line = __LINE__ + 1;
// Example: current_depth 2 and max_spawn_depth 3: check_depth() uses the default additional of 1
// and passes at 3; at depth 3 the same call raises.
Ref check_depth(const Call& call) {
    return check_spawn_cap(call, k_max_spawn_depth, &k_current_depth, raise_depth_breach);
}

constexpr int check_fanout_line = __LINE__ + 1;
// Example: with the default max_spawn_fanout of 10, a group of 10 passes and a group of 11 raises;
// the ledger's counters play no part.
Ref check_fanout(const Call& call) { return check_spawn_cap(call, k_max_spawn_fanout, nullptr, raise_fanout_breach); }

constexpr int check_concurrent_line = __LINE__ + 1;
// Example: with the default cap of 20 and 18 children in flight, additional 2 passes and
// additional 3 raises.
Ref check_concurrent(const Call& call) {
    return check_spawn_cap(call, k_max_concurrent_spawns, &k_active_child_count, raise_concurrent_breach);
}

// ---------------------------------------------------------------------------
// Child bookkeeping

constexpr int register_child_spawned_line = __LINE__ + 1;
// No cap is checked here; check_concurrent is the call that refuses a spawn. Both counters rise by
// the same int 1, and only active_child_count ever comes down again.
Ref register_child_spawned(const Call& call) {
    PyObject* self = call[0];
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return one;
    if (!add_to_field(self, k_active_child_count, one.get())) return Ref();
    if (!add_to_field(self, k_cumulative_child_count, one.get())) return Ref();
    return binding::none();
}

constexpr int register_child_completed_line = __LINE__ + 1;
// The count is clamped at 0: completing with none active stores 0 instead of -1, and
// cumulative_child_count is left as it is.
Ref register_child_completed(const Call& call) {
    PyObject* self = call[0];
    Ref active = attr(self, k_active_child_count);
    if (!active) return active;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return one;
    Ref less = binding::subtract(active.get(), one.get());
    if (!less) return less;
    int positive = compare_zero(less.get(), Py_GT);
    if (positive < 0) return Ref();
    Ref stored = positive ? less : int_zero();
    if (!stored || !k_active_child_count.write(self, stored.get())) return Ref();
    return binding::none();
}

// ---------------------------------------------------------------------------
// Descriptions

using binding::Param;
namespace defaults = binding::defaults;

// reason is the only positional parameter; the three cap details are keyword-only and required.
const Param exception_init_params[] = {
    {.name = "self"},
    {.name = "reason", .annotation = "str"},
    {.name = "cap_name", .annotation = "str", .keyword_only = true},
    {.name = "cap_value", .annotation = "float", .keyword_only = true},
    {.name = "would_be", .annotation = "float", .keyword_only = true},
};
const Param self_only[] = {{.name = "self"}};
const Param from_guards_params[] = {{.name = "cls"}, {.name = "guards", .annotation = "list[Any]"}};
// Every debit argument is keyword-only with a default, so debit() with none of them adds nothing
// but still runs both breach checks.
const Param debit_params[] = {
    {.name = "self"},
    {.name = "cost_usd", .annotation = "float", .default_value = defaults::float_(0.0), .keyword_only = true},
    {.name = "tokens", .annotation = "int", .default_value = defaults::int_(0), .keyword_only = true},
    {.name = "tool_name", .annotation = "Optional[str]", .default_value = defaults::none, .keyword_only = true},
};
const Param check_can_afford_params[] = {{.name = "self"}, {.name = "cost_usd", .annotation = "float"}};
const Param check_depth_params[] = {
    {.name = "self"}, {.name = "additional", .annotation = "int", .default_value = defaults::int_(1)}};
const Param check_fanout_params[] = {{.name = "self"}, {.name = "count", .annotation = "int"}};
// check_concurrent has no default for additional, unlike check_depth, whose additional defaults to
// 1.
const Param check_concurrent_params[] = {{.name = "self"}, {.name = "additional", .annotation = "int"}};

const char* const from_guards_locals[] = {"ledger", "g", "gtype", "action", "val"};
const char* const would_be_local[] = {"would_be"};

const binding::FunctionSpec exception_init_spec{
    .name = "__init__",
    .params = exception_init_params,
    .returns = "None",
    .body = budget_exceeded_init,
    .line = budget_exceeded_init_line,
};
const binding::FunctionSpec exception_reduce_spec{
    .name = "__reduce__",
    .params = self_only,
    .doc = kReduceDoc,
    .body = budget_exceeded_reduce,
    .line = budget_exceeded_reduce_line,
};
const binding::FunctionSpec from_guards_spec{
    .name = "from_guards",
    .params = from_guards_params,
    .returns = "'BudgetLedger'",
    .doc = kFromGuardsDoc,
    .body = from_guards,
    .locals = from_guards_locals,
    .line = from_guards_line,
};
const binding::FunctionSpec remaining_usd_spec{
    .name = "remaining_usd",
    .params = self_only,
    .returns = "float",
    .doc = kRemainingUsdDoc,
    .body = remaining_usd,
    .line = remaining_usd_line,
};
const binding::FunctionSpec remaining_tokens_spec{
    .name = "remaining_tokens",
    .params = self_only,
    .returns = "int",
    .body = remaining_tokens,
    .line = remaining_tokens_line,
};
const binding::FunctionSpec to_trace_data_spec{
    .name = "to_trace_data",
    .params = self_only,
    .returns = "dict[str, Any]",
    .doc = kToTraceDataDoc,
    .body = to_trace_data,
    .line = to_trace_data_line,
};
const binding::FunctionSpec debit_spec{
    .name = "debit",
    .params = debit_params,
    .returns = "None",
    .doc = kDebitDoc,
    .body = debit,
    .line = debit_line,
};
const binding::FunctionSpec check_can_afford_spec{
    .name = "check_can_afford",
    .params = check_can_afford_params,
    .returns = "None",
    .doc = kCheckCanAffordDoc,
    .body = check_can_afford,
    .line = check_can_afford_line,
};
const binding::FunctionSpec check_depth_spec{
    .name = "check_depth",
    .params = check_depth_params,
    .returns = "None",
    .doc = kCheckDepthDoc,
    .body = check_depth,
    .locals = would_be_local,
    .line = check_depth_line,
};
const binding::FunctionSpec check_fanout_spec{
    .name = "check_fanout",
    .params = check_fanout_params,
    .returns = "None",
    .doc = kCheckFanoutDoc,
    .body = check_fanout,
    .line = check_fanout_line,
};
const binding::FunctionSpec check_concurrent_spec{
    .name = "check_concurrent",
    .params = check_concurrent_params,
    .returns = "None",
    .doc = kCheckConcurrentDoc,
    .body = check_concurrent,
    .locals = would_be_local,
    .line = check_concurrent_line,
};
const binding::FunctionSpec register_child_spawned_spec{
    .name = "register_child_spawned",
    .params = self_only,
    .returns = "None",
    .doc = kRegisterSpawnedDoc,
    .body = register_child_spawned,
    .line = register_child_spawned_line,
};
const binding::FunctionSpec register_child_completed_spec{
    .name = "register_child_completed",
    .params = self_only,
    .returns = "None",
    .doc = kRegisterCompletedDoc,
    .body = register_child_completed,
    .line = register_child_completed_line,
};

// Caps of 0 count as uncapped, so cost and tokens are unlimited by default, while the spawn depth,
// fanout and concurrency caps of 3, 10 and 20 apply even to a ledger built without guards.
const binding::Field ledger_fields[] = {
    {.name = "cost_cap_usd", .annotation = "float", .default_value = defaults::float_(0.0)},
    {.name = "token_cap", .annotation = "int", .default_value = defaults::int_(0)},
    {.name = "wall_time_cap_seconds", .annotation = "float", .default_value = defaults::float_(0.0)},
    {.name = "max_spawn_depth", .annotation = "int", .default_value = defaults::int_(3)},
    {.name = "max_spawn_fanout", .annotation = "int", .default_value = defaults::int_(10)},
    {.name = "max_concurrent_spawns", .annotation = "int", .default_value = defaults::int_(20)},
    {.name = "spent_cost_usd", .annotation = "float", .default_value = defaults::float_(0.0)},
    {.name = "spent_tokens", .annotation = "int", .default_value = defaults::int_(0)},
    {.name = "started_at_monotonic", .annotation = "float", .default_value = defaults::float_(0.0)},
    {.name = "current_depth", .annotation = "int", .default_value = defaults::int_(0)},
    {.name = "active_child_count", .annotation = "int", .default_value = defaults::int_(0)},
    {.name = "cumulative_child_count", .annotation = "int", .default_value = defaults::int_(0)},
    {.name = "tool_call_counts", .annotation = "dict[str, int]", .dict_factory = true},
};

const binding::Member exception_members[] = {
    binding::method(exception_init_spec),
    binding::method(exception_reduce_spec),
};

// Fields come first and in declaration order, which the dataclass decorator uses for the generated
// __init__ parameters; from_guards is bound as a class method, so cls is the class it is called
// on.
const binding::Member ledger_members[] = {
    binding::field(ledger_fields[0]),
    binding::field(ledger_fields[1]),
    binding::field(ledger_fields[2]),
    binding::field(ledger_fields[3]),
    binding::field(ledger_fields[4]),
    binding::field(ledger_fields[5]),
    binding::field(ledger_fields[6]),
    binding::field(ledger_fields[7]),
    binding::field(ledger_fields[8]),
    binding::field(ledger_fields[9]),
    binding::field(ledger_fields[10]),
    binding::field(ledger_fields[11]),
    binding::field(ledger_fields[12]),
    binding::class_method(from_guards_spec),
    binding::method(remaining_usd_spec),
    binding::method(remaining_tokens_spec),
    binding::method(to_trace_data_spec),
    binding::method(debit_spec),
    binding::method(check_can_afford_spec),
    binding::method(check_depth_spec),
    binding::method(check_fanout_spec),
    binding::method(check_concurrent_spec),
    binding::method(register_child_spawned_spec),
    binding::method(register_child_completed_spec),
};

// BudgetExceeded derives directly from Exception, which is why init_base can call Exception's
// initialiser when self is exactly this class.
const char* const exception_bases[] = {"Exception"};
// The ledger gets the dataclass decorator and no explicit __init__, so its constructor comes from
// ledger_fields.
const char* const data_class[] = {"dataclass"};

bool remember_budget_exceeded(binding::ModuleBuilder& m) {
    Ref cls = m.global("BudgetExceeded");
    if (!cls) return false;
    // Py_XSETREF drops any class kept from an earlier initialisation of the module and keeps the
    // new one, holding the reference for the life of the process.
    Py_XSETREF(budget_exceeded_defined, cls.release());
    return true;
}

// The imports come first because BudgetLedger names its decorator dataclass by string.
// remember_budget_exceeded sits between the two class definitions so that super() in the
// exception's __init__ has its class as soon as the class exists.
bool body(binding::ModuleBuilder& m) {
    return m.import_from("dataclasses", {"dataclass", "field"}) &&
           m.import_from("typing", {"Any", "Optional"}) &&
           m.define_class({.name = "BudgetExceeded",
                           .doc = kBudgetExceededDoc,
                           .bases = exception_bases,
                           .members = exception_members}) &&
           remember_budget_exceeded(m) &&
           m.define_class({.name = "BudgetLedger",
                           .doc = kLedgerDoc,
                           .members = ledger_members,
                           .decorators = data_class});
}

binding::ModuleDefinition definition{
    .def = binding::module_def("spendrail", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.spendrail",
    .source_file = "core/runtime/spendrail.cpp",
    .body = body,
};

}  // namespace

// Entry point named after the short module name "spendrail", as CPython requires.
PyMODINIT_FUNC PyInit_spendrail() { return binding::init_module(definition); }
