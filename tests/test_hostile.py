"""Hostile objects: values whose special methods raise, answer with the wrong
type or change the registry, ledger or dispatcher in the middle of a call,
objects dropped and collected mid-call, several threads at once, and a
coroutine resumed from inside its own body.

Each call must end in a Python exception or in its documented result, and the
stores keep what they promise. Where that result is what plain Python code
does, the scenario runs on both sides (the extension modules and the
baseline in tests/baseline) and the two outcomes must be the same.
"""
import asyncio
import gc
import math
import sys
import threading

import pytest

from differential import BASELINE, PACKAGE, drive, on_both_sides, outcome

from velmor_runtime.core.runtime import spawn, spendrail, waiters
from velmor_runtime.core.runtime.exceptions import ChildSpec


class Hostile(Exception):
    pass


def boom(*args):
    raise Hostile("boom")


class Armed:
    """Hashes and compares like the text it wraps until it is armed; then its
    hash and every comparison raise."""

    armed = False

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        if self.armed:
            boom()
        return hash(self.text)

    def __eq__(self, other):
        if self.armed:
            boom()
        return self.text == other

    def __ne__(self, other):
        if self.armed:
            boom()
        return self.text != other


class Refusing:
    """Every comparison raises."""

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    __hash__ = object.__hash__


def raise_(error):
    raise error


class Falsehood:
    """A comparison result whose truth value cannot be taken."""

    __bool__ = boom


class Answers:
    """Every comparison answers with `result`."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        return self.result

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__
    __hash__ = object.__hash__


def float_of(f):
    cls = type("FloatOnly", (), {"__float__": lambda self: f()})
    return cls()


def int_of(f):
    cls = type("IntOnly", (), {"__int__": lambda self: f()})
    return cls()


def index_of(f):
    cls = type("IndexOnly", (), {"__index__": lambda self: f()})
    return cls()


class StrMethods(str):
    """A str whose strip/lower are replaced."""

    def __new__(cls, text, **methods):
        s = super().__new__(cls, text)
        for name, f in methods.items():
            setattr(s, f"_{name}", f)
        return s

    def strip(self, *args):
        return self._strip() if hasattr(self, "_strip") else str.strip(self, *args)

    def lower(self):
        return self._lower() if hasattr(self, "_lower") else str.lower(self)


def lowered_as(result):
    """A str whose `strip().lower()` gives `result`."""
    return StrMethods(" 5m ", strip=lambda: StrMethods("5m", lower=lambda: result))


def Proxy(claimed, **methods):
    """An object whose __class__ claims another type, as proxies do."""
    attrs = {name: (lambda f: lambda self, *a: f(*a))(f) for name, f in methods.items()}
    attrs["__class__"] = claimed if isinstance(claimed, property) else property(lambda self: claimed)
    attrs["__repr__"] = lambda self: "<proxy>"
    return type("Proxy", (), attrs)()


def same(scenario):
    ours, theirs = on_both_sides(scenario)
    assert ours == theirs
    return ours


# --- parse_duration --------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: StrMethods(" 5m ", strip=boom),
    lambda: StrMethods(" 5m ", strip=lambda: 5),
    lambda: StrMethods(" 5m ", lower=boom),
    lambda: type("IntSub", (int,), {"__float__": boom})(3),
    lambda: type("FloatSub", (float,), {"__float__": boom})(3.0),
    lambda: type("FloatSub", (float,), {"__float__": lambda self: 7})(3.0),
    lambda: type("IntSub", (int,), {"__float__": lambda self: 2.5})(3),
    lambda: Proxy(int, __float__=lambda: 4.0),
    lambda: Proxy(float, __float__=lambda: 0.5),
    lambda: Proxy(str, strip=lambda: StrMethods("2H", lower=lambda: "2h")),
    lambda: Proxy(str, strip=lambda: "5x"),
    lambda: Proxy(property(boom)),
    lambda: lowered_as(["1", "h", " ", "3", "0", "m"]),
    lambda: lowered_as(("12", "s", "x")),
    lambda: lowered_as([1, "s"]),
    lambda: lowered_as([]),
    lambda: lowered_as(5),
    lambda: lowered_as(type("Backwards", (str,), {"__iter__": lambda s: iter("s5")})("5s")),
], ids=["strip raises", "strip gives an int", "lower raises", "int __float__ raises", "float __float__ raises",
        "float __float__ gives an int", "int __float__ answers", "proxy of an int", "proxy of a float",
        "proxy of a str", "proxy of a bad str", "__class__ raises", "lower gives a list", "lower gives a tuple",
        "lower gives a list with an int", "lower gives an empty list", "lower gives an int",
        "lower gives a str that iterates otherwise"])
def test_parse_duration_with_hostile_numbers_and_texts(make):
    same(lambda m: m.waiters.parse_duration(make()))


@pytest.mark.parametrize("units", [
    {"s": math.nan},
    {"s": 0.0, "m": 60.0},
    {"s": 1, "m": 60},
    {"s": __import__("decimal").Decimal(1)},
    {"s": Answers(True)},
    type("Refuses", (dict,), {"__contains__": boom})({"s": 1.0}),
    type("Missing", (dict,), {"__getitem__": lambda self, key: boom()})({"s": 1.0}),
    None,
], ids=["nan factor", "zero factor", "int factors", "decimal factor", "odd factor", "membership raises",
        "lookup raises", "no table"])
def test_parse_duration_reads_the_unit_table_at_each_use(units):
    namespaces = [vars(m.waiters) for m in (PACKAGE, BASELINE)]
    saved = [dict(ns) for ns in namespaces]
    try:
        for ns in namespaces:
            del ns["_DURATION_UNITS"]
            if units is not None:
                ns["_DURATION_UNITS"] = units
        for text in ("1s", "1" * 400 + "s", "90", "2m"):
            same(lambda m: m.waiters.parse_duration(text))
    finally:
        for ns, names in zip(namespaces, saved):  # the same names in the same order again
            ns.clear()
            ns.update(names)


# --- classify_failure ------------------------------------------------------------

def classify_cases():
    colliding = Armed("last_event")
    yield "startswith raises", lambda: {"last_event": type("E", (str,), {"startswith": boom})("x")}
    yield "startswith answers untruthfully", lambda: {
        "last_event": type("E", (str,), {"startswith": lambda self, p: Falsehood()})("x")}
    yield "memory __int__ raises ValueError", lambda: {"memory_rss_mb": int_of(lambda: int("x"))}
    yield "memory __int__ raises", lambda: {"memory_rss_mb": int_of(boom)}
    yield "memory __int__ gives text", lambda: {"memory_rss_mb": int_of(lambda: "5")}
    yield "memory __int__ clears the envelope", clearing_envelope
    yield "memory compares untruthfully", lambda: {"memory_rss_mb": int_of(lambda: Answers(Falsehood()))}

    def armed_key():
        envelope = {colliding: 1, "memory_rss_mb": 5}
        colliding.armed = True
        return envelope
    yield "a key that collides with last_event raises", armed_key


def clearing_envelope():
    envelope = {}
    envelope["memory_rss_mb"] = int_of(lambda: envelope.clear() or 7)
    return envelope


@pytest.mark.parametrize("make", [c[1] for c in classify_cases()], ids=[c[0] for c in classify_cases()])
def test_classify_failure_with_hostile_values(make):
    same(lambda m: m.faultsort.classify_failure(make()))


# --- SignalWaiter.matches and the registry ---------------------------------------------

def matches_cases():
    yield "predicate value's != raises", lambda: ({"k": Refusing()}, {"k": 1}), True
    yield "payload value's != raises", lambda: ({"k": 1}, {"k": Refusing()}), True
    yield "comparison answers untruthfully", lambda: ({"k": Answers(Falsehood())}, {"k": 1}), True
    yield "stored name's != raises", lambda: ({}, {}), False
    yield "predicate changes while compared", growing_predicate, True
    yield "predicate is None", lambda: (None, {}), True
    yield "predicate items are single values", lambda: (Items([1]), {}), True
    yield "predicate items are short", lambda: (Items([("k",)]), {}), True
    yield "predicate items are long", lambda: (Items([("k", 1, 2)]), {}), True
    yield "predicate items are a generator", lambda: (Items(iter([("k", None)])), {}), True
    yield "comparison clears the payload", clearing_payload, True
    yield "predicate key's hash raises", armed_predicate_key, True


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def growing_predicate():
    predicate = {}
    predicate["a"] = Answers(False)
    predicate["b"] = type("Grow", (), {"__ne__": lambda self, other: predicate.setdefault("c", 1) and False,
                                       "__hash__": object.__hash__})()
    return predicate, {"a": 1, "b": 2}


def armed_predicate_key():
    key = Armed("k")
    predicate, payload = {key: 1}, {"other": 1}
    Armed.armed = True  # disarmed again by the test
    return predicate, payload


def clearing_payload():
    payload = {}
    payload["a"] = type("Clear", (), {"__ne__": lambda self, other: payload.clear() or False,
                                      "__hash__": object.__hash__})()
    return {"a": 1, "b": None}, payload


@pytest.mark.parametrize("make, plain_name", [c[1:] for c in matches_cases()], ids=[c[0] for c in matches_cases()])
def test_matches_with_hostile_values(make, plain_name):
    def scenario(m):
        predicate, payload = make()
        name = "go" if plain_name else type("Name", (), {"__ne__": boom, "__eq__": boom})()
        try:
            return m.waiters.SignalWaiter("r", "k", name, predicate).matches("go", payload)
        finally:
            Armed.armed = False
    same(scenario)


class Waiter:
    """A registered object that runs `hook(registry)` from one of its members."""

    def __init__(self, run_id, hook=None, due=0.0, name="go"):
        self.parent_run_id, self.resume_key, self.signal_name, self.match = run_id, "k", name, {}
        self._due, self.hook, self.registry = due, hook, None

    def matches(self, signal_name, payload):
        if self.hook:
            self.hook(self.registry)
        return signal_name == self.signal_name

    @property
    def resume_at_unix(self):
        if self.hook:
            self.hook(self.registry)
        return self._due


def registry_with(m, kind, *items, clock=lambda: 10.0):
    registry = m.waiters.InMemoryWaiterRegistry(clock=clock)
    register = {"signal": registry.register_signal_waiter, "timer": registry.register_timer,
                "user": registry.register_user_input_waiter}[kind]
    for item in items:
        if isinstance(item, Waiter):
            item.registry = registry
        drive(register(item))
    return registry


def stores(registry):
    return [list(registry._signal_waiters), list(registry._timers), list(registry._user_inputs)]


def run_ids(registry):
    return [[getattr(w, "parent_run_id", w) for w in store] for store in stores(registry)]


def nested_resolve(registry):
    nested_resolve.calls += 1
    if nested_resolve.calls == 1:
        nested_resolve.result = drive(registry.resolve_signal(signal_name="go", payload={}))


REGISTRY_HOOKS = {
    "registers another waiter": ("signal", lambda r: drive(r.register_signal_waiter(Waiter("late")))),
    "replaces the store": ("signal", lambda r: setattr(r, "_signal_waiters", [Waiter("swapped")])),
    "deletes the store and collects": ("signal", lambda r: (delattr(r, "_signal_waiters"), gc.collect())),
    "clears the store": ("signal", lambda r: r._signal_waiters.clear()),
    "resolves the same signal": ("signal", nested_resolve),
    "raises": ("signal", boom),
    "adds a timer while swept": ("timer", lambda r: r._timers.append(Waiter("late", due=1.0))
                                 if len(r._timers) < 4 else None),
    "replaces the timers": ("timer", lambda r: setattr(r, "_timers", [])),
    "sweeps again": ("timer", lambda r: drive(r.sweep_expired_timers()) if r._timers else None),
    "raises while swept": ("timer", boom),
}


@pytest.mark.parametrize("kind, hook", REGISTRY_HOOKS.values(), ids=REGISTRY_HOOKS.keys())
def test_registry_members_that_change_the_registry(kind, hook):
    def scenario(m):
        nested_resolve.calls = 0
        nested_resolve.result = None
        registry = registry_with(m, kind, Waiter("a"), Waiter("b", hook), Waiter("c", name="stop"))
        call = registry.resolve_signal(signal_name="go", payload={"x": 1}) if kind == "signal" \
            else registry.sweep_expired_timers()
        result = outcome(lambda: drive(call))
        return result, run_ids(registry), plain_ids(nested_resolve.result)
    same(scenario)


def plain_ids(result):
    return None if result is None else [r[:2] for r in result]


@pytest.mark.parametrize("kind, failure", [
    ("signal", lambda w: setattr(w, "matches", boom)),
    ("signal", lambda w: setattr(w, "matches", lambda name, payload: Falsehood())),
    ("signal", lambda w: delattr(w, "resume_key")),
    ("timer", lambda w: setattr(w, "_due", Answers(Falsehood()))),
    ("timer", lambda w: setattr(w, "_due", None)),
], ids=["matches raises", "matches answers untruthfully", "a matched waiter lacks its key",
        "due time compares untruthfully", "due time is None"])
def test_a_failed_pass_keeps_every_entry(kind, failure):
    for m in (PACKAGE, BASELINE):
        broken = Waiter("broken")
        failure(broken)
        registry = registry_with(m, kind, Waiter("a"), broken, Waiter("c"))
        before = stores(registry)
        call = registry.resolve_signal(signal_name="go", payload={}) if kind == "signal" \
            else registry.sweep_expired_timers()
        with pytest.raises((Hostile, TypeError, AttributeError)):
            drive(call)
        assert stores(registry) == before and all(a is b for a, b in zip(stores(registry)[0], before[0]))


def test_clock_answering_oddly_keeps_the_timers():
    for m in (PACKAGE, BASELINE):
        registry = registry_with(m, "timer", Waiter("a"), clock=lambda: Answers(Falsehood()))
        with pytest.raises(Hostile):
            drive(registry.sweep_expired_timers())
        assert run_ids(registry) == [[], ["a"], []]


class RunId(str):
    """A run id whose comparison with the wanted one runs `hook`."""

    hook = None

    def __eq__(self, other):
        if self.hook:
            self.hook()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("hook", [
    boom,
    "remove first",
    "clear",
    "register",
], ids=["comparison raises", "comparison removes an entry", "comparison clears the store",
        "comparison registers a waiter"])
def test_resolve_user_input_with_hostile_comparisons(hook):
    def scenario(m):
        registry = m.waiters.InMemoryWaiterRegistry()
        odd = RunId("p")
        entries = [m.waiters.UserInputWaiter("q", "k", "?"), m.waiters.UserInputWaiter(odd, "k", "?"),
                   m.waiters.UserInputWaiter("p", "k", "again?")]
        for w in entries:
            drive(registry.register_user_input_waiter(w))
        odd.hook = {
            "remove first": lambda: registry._user_inputs.pop(0),
            "clear": lambda: registry._user_inputs.clear(),
            "register": lambda: registry._user_inputs.insert(0, m.waiters.UserInputWaiter("z", "k", "?")),
        }.get(hook, hook)
        found = outcome(lambda: drive(registry.resolve_user_input(parent_run_id="p", resume_key="k", response=1)))
        odd.hook = None
        return found, [(w.parent_run_id, w.question) for w in registry._user_inputs]
    same(scenario)


def test_a_registry_coroutine_resumed_from_its_own_body():
    seen = []

    def resume(registry):
        for attempt in (lambda c: c.send(None), lambda c: c.throw(KeyError), lambda c: c.close()):
            try:
                attempt(registry.current)
            except ValueError as e:
                seen.append(str(e))

    registry = registry_with(PACKAGE, "signal", Waiter("a", resume))
    registry.current = registry.resolve_signal(signal_name="go", payload={})
    assert [m[:2] for m in drive(registry.current)] == [("a", "k")]
    assert seen == ["coroutine already executing"] * 3 and registry.signal_waiter_count() == 0


# --- the ledger --------------------------------------------------------------------

LEDGER_FIELDS = ("cost_cap_usd", "token_cap", "max_spawn_depth", "max_spawn_fanout", "max_concurrent_spawns",
                 "spent_cost_usd", "spent_tokens", "current_depth", "active_child_count", "cumulative_child_count")


def ledger_fields(ledger):
    return [(f, getattr(ledger, f)) for f in LEDGER_FIELDS] + [("tool_call_counts", dict(ledger.tool_call_counts))]


class Counts(dict):
    """tool_call_counts whose `get` runs `hook(ledger)` first."""

    def __init__(self, hook):
        super().__init__()
        self.hook, self.ledger = hook, None

    def get(self, key, default=None):
        self.hook(self.ledger)
        return dict.get(self, key, default)


def debit_again(ledger):
    if ledger.spent_tokens < 50:
        ledger.debit(tokens=10, tool_name="inner")


LEDGER_CASES = {
    "cost converts with an error": ({}, "debit", (), {"cost_usd": float_of(boom)}),
    "cost converts to an int": ({}, "debit", (), {"cost_usd": float_of(lambda: 1)}),
    "tokens convert with an error": ({}, "debit", (), {"tokens": index_of(boom)}),
    "tokens convert to text": ({}, "debit", (), {"tokens": int_of(lambda: "3")}),
    "tokens convert to a float": ({}, "debit", (), {"tokens": int_of(lambda: 2.5)}),
    "tokens compare untruthfully": ({}, "debit", (), {"tokens": type("I", (int,), {"__gt__": boom})(3)}),
    "tool counts get raises": (lambda: {"tool_call_counts": Counts(boom)}, "debit",
                               (), {"cost_usd": 1.0, "tokens": 5, "tool_name": "t"}),
    "tool counts get debits again": (lambda: {"tool_call_counts": Counts(debit_again), "token_cap": 45}, "debit",
                                     (), {"tokens": 10, "tool_name": "outer"}),
    "tool counts replaced while counted": (lambda: {"tool_call_counts": Counts(lambda l: setattr(
        l, "tool_call_counts", {"t": 40}))}, "debit", (), {"tool_name": "t"}),
    "cost cap compares untruthfully": ({"cost_cap_usd": Answers(Falsehood())}, "debit", (), {"cost_usd": 1.0}),
    "cost cap compares with an error": ({"cost_cap_usd": Refusing()}, "debit", (), {"cost_usd": 1.0}),
    "spend adds with an error": ({"spent_cost_usd": type("S", (), {"__iadd__": boom})()}, "debit", (),
                                 {"cost_usd": 1.0, "tokens": 3}),
    "cap text raises": ({"token_cap": type("T", (int,), {"__str__": boom})(5)}, "debit", (), {"tokens": 9}),
    "cap formats with an error": ({"cost_cap_usd": type("C", (float,), {"__format__": boom})(1.0)}, "debit", (),
                                  {"cost_usd": 2.0}),
    "depth text raises": ({"current_depth": type("D", (int,), {"__add__": lambda s, o: type(
        "W", (int,), {"__str__": boom})(9)})(3)}, "check_depth", (), {}),
    "additional converts through __index__": ({"active_child_count": 20}, "check_concurrent",
                                              (index_of(lambda: 5),), {}),
    "in-flight count text raises": ({"active_child_count": type("A", (int,), {"__str__": boom})(20)},
                                    "check_concurrent", (1,), {}),
    "remaining_usd overridden to raise": ({"cost_cap_usd": 1.0, "spent_cost_usd": 1.0}, "check_can_afford",
                                          (5.0,), {}),
    "remaining tokens are no number": ({"token_cap": type("Cap", (), {"__le__": lambda s, o: False,
                                                                       "__sub__": lambda s, o: Answers(True)})()},
                                       "remaining_tokens", (), {}),
    "completion subtracts with an error": ({"active_child_count": Refusing()}, "register_child_completed", (), {}),
    "spawn adds with an error": ({"active_child_count": None}, "register_child_spawned", (), {}),
}


@pytest.mark.parametrize("fields, method, args, kwargs", LEDGER_CASES.values(), ids=LEDGER_CASES.keys())
def test_ledger_with_hostile_values(fields, method, args, kwargs):
    def scenario(m):
        ledger = m.spendrail.BudgetLedger(**(fields() if callable(fields) else fields))
        if isinstance(ledger.tool_call_counts, Counts):
            ledger.tool_call_counts.ledger = ledger
        if method == "check_can_afford":
            ledger.remaining_usd = boom
        result = outcome(lambda: getattr(ledger, method)(*args, **kwargs))
        return result, [(name, repr(value)) for name, value in ledger_fields(ledger)]
    same(scenario)


def test_rebinding_budget_exceeded_changes_what_is_raised(monkeypatch):
    for replacement in (lambda *a, **kw: 5, boom, KeyError):
        for m in (PACKAGE, BASELINE):
            monkeypatch.setattr(m.spendrail, "BudgetExceeded", replacement)
        same(lambda m: m.spendrail.BudgetLedger(max_spawn_fanout=1).check_fanout(2))


def test_budget_exceeded_initialiser_on_foreign_objects():
    class Plain:
        pass
    target = Plain()
    with pytest.raises(TypeError, match=r"^super\(type, obj\): obj must be an instance or subtype of type$"):
        spendrail.BudgetExceeded.__init__(target, "r", cap_name="c", cap_value=1, would_be=2)
    assert vars(target) == {"cap_name": "c", "cap_value": 1.0, "would_be": 2.0}
    gc.collect()
    with pytest.raises(TypeError, match="incorrect type"):
        spendrail.BudgetExceeded.__init__(object(), 5, cap_name="c", cap_value=1, would_be=2)


class Guard:
    def __init__(self, type, limit, action="abort", hook=None):
        self.type, self.limit, self.action, self.hook = type, limit, action, hook
        self.guards = None

    def limit_as_usd(self):
        if self.hook:
            self.hook(self.guards)
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


GUARD_CASES = {
    "type compares with an error": [Guard(Armed("cost"), 1.0)],
    "action compares with an error": [Guard("cost", 1.0, action=Armed("abort"))],
    "type compares untruthfully": [Guard(Answers(Falsehood()), 1.0)],
    "type property raises": [type("G", (Guard,), {"type": property(boom, lambda s, v: None)})("cost", 1.0)],
    "type property raises AttributeError": [type("G", (Guard,), {"type": property(
        lambda s: s.missing, lambda s, v: None)})("cost", 1.0)],
    "limit compares with an error": [Guard("cost", 1.0), Guard("cost", Armed(2.0))],
    "limit method clears the list": [Guard("cost", 1.0, hook=lambda g: g.clear()), Guard("token_count", 5)],
    "limit method extends the list": [Guard("spawn_depth", 1, hook=lambda g: g.append(Guard("spawn_depth", 9))
                                            if len(g) < 4 else None)],
    "limit method raises": [Guard("wall_time", 1.0, hook=boom)],
}


@pytest.mark.parametrize("guards", GUARD_CASES.values(), ids=GUARD_CASES.keys())
def test_from_guards_with_hostile_guards(guards):
    def scenario(m):
        Armed.armed = False
        listed = list(guards)
        for g in listed:
            if isinstance(g, Guard):
                g.guards = listed
        Armed.armed = True
        try:
            ledger = m.spendrail.BudgetLedger.from_guards(listed)
        finally:
            Armed.armed = False
        return ledger_fields(ledger)
    same(scenario)


# --- the dispatcher ------------------------------------------------------------------

class Spec:
    def __init__(self, agent, to_dict=None):
        self.agent = agent
        self._to_dict = to_dict

    def to_dict(self):
        return self._to_dict() if self._to_dict else {"agent": self.agent}


def once(f):
    calls = []

    def wrapped():
        calls.append(1)
        return f() if len(calls) == 1 else {"second": True}
    return wrapped


class Awaiting:
    def __init__(self, await_):
        self._await = await_

    def __await__(self):
        return self._await()


def raises_when_awaited():
    raise Hostile("await")
    yield  # pragma: no cover


class Result(dict):
    """A runner result whose item assignment or `get` misbehaves."""

    setitem = None
    getter = None

    def __setitem__(self, key, value):
        if self.setitem:
            self.setitem()
        dict.__setitem__(self, key, value)

    def get(self, key, default=None):
        return self.getter() if self.getter else dict.get(self, key, default)


async def result(output=None, **kw):
    r = Result(output=output)
    for k, v in kw.items():
        setattr(r, k, v)
    return r


def runner_returning(make):
    async def runner(spec):
        return await make()
    return runner


DISPATCH_CASES = {
    "__await__ raises": (lambda spec: Awaiting(boom), "all"),
    "__await__ gives an int": (lambda spec: Awaiting(lambda: 1), "all"),
    "__await__ gives a coroutine": (lambda spec: Awaiting(lambda: result()), "all"),
    "__await__ raises once iterated": (lambda spec: Awaiting(raises_when_awaited), "all"),
    "runner gives no awaitable": (lambda spec: {"output": 1}, "all"),
    "runner raises": (boom, "first_success"),
    "error text raises": (lambda spec: Awaiting(lambda: raise_(type("E", (Exception,), {"__str__": boom})())),
                          "all"),
    "result refuses item assignment": (runner_returning(lambda: result(setitem=boom)), "all"),
    "result get raises": (runner_returning(lambda: result(getter=boom)), "first_success"),
    "result get answers": (runner_returning(lambda: result(getter=lambda: 1)), "first_success"),
    "to_dict raises once": ("to_dict once", "all"),
    "to_dict always raises": ("to_dict always", "all"),
    "return_when compares with an error": (None, Armed("any")),
    "return_when compares untruthfully": (None, Answers(Falsehood())),
}


@pytest.mark.filterwarnings("ignore:coroutine 'result' was never awaited")
@pytest.mark.parametrize("runner, return_when", DISPATCH_CASES.values(), ids=DISPATCH_CASES.keys())
def test_dispatcher_with_hostile_runners_and_specs(runner, return_when):
    def scenario(m):
        specs = (Spec("a"), Spec("b"))
        if runner == "to_dict once":
            specs = (Spec("a", once(boom)), Spec("b"))
        elif runner == "to_dict always":
            specs = (Spec("a"), Spec("b", boom))
        dispatcher = m.spawn.InMemorySpawnDispatcher(child_runner=None if isinstance(runner, str) else runner)
        Armed.armed = True
        try:
            ids = outcome(lambda: drive(dispatcher.enqueue_children(
                parent_run_id="r", parent_resume_key="k", specs=specs, return_when=return_when, timeout_seconds=1)))
        finally:
            Armed.armed = False
        return ids, outcome(lambda: drive(dispatcher.collect_results(parent_run_id="r", resume_key="k")))
    same(scenario)


def reentrant_runners(m, holder, seen):
    """Runners that reach back into the dispatcher (holder[0]) or the coroutine
    (holder[1]) running them."""
    def call(name, **kw):
        return drive(getattr(holder[0], name)(**kw))

    async def collects(spec):
        seen.append(call("collect_results", parent_run_id="r", resume_key="k"))
        return {"output": 1}

    async def enqueues_same_pair(spec):
        if spec.agent == "a":
            seen.append(call("enqueue_children", parent_run_id="r", parent_resume_key="k",
                             specs=(Spec("inner"),), return_when="all", timeout_seconds=1))
        return {"output": spec.agent}

    async def swaps_runner(spec):
        holder[0]._child_runner = m.spawn._default_noop_child_runner
        return {"output": "first"}

    async def breaks_pending(spec):
        holder[0]._pending = None
        return {"output": 1}

    async def drops_dispatcher(spec):
        del holder[0]  # now only the running call holds it
        gc.collect()
        return {"output": 1}

    async def resumes_itself(spec):
        for attempt in (lambda c: c.send(None), lambda c: c.throw(KeyError), lambda c: c.close()):
            try:
                attempt(holder[1])
            except ValueError as e:
                seen.append(str(e))
        return {"output": None}

    async def awaits_itself(spec):
        return await holder[1]

    return {"collects": collects, "enqueues the same pair": enqueues_same_pair, "swaps the runner": swaps_runner,
            "breaks the store": breaks_pending, "drops the dispatcher": drops_dispatcher,
            "resumes its own enqueue": resumes_itself, "awaits its own enqueue": awaits_itself}


@pytest.mark.parametrize("name", ["collects", "enqueues the same pair", "swaps the runner", "breaks the store",
                                  "drops the dispatcher", "resumes its own enqueue", "awaits its own enqueue"])
def test_runners_that_reenter_the_dispatcher(name):
    def scenario(m):
        seen, holder = [], [m.spawn.InMemorySpawnDispatcher()]
        holder[0]._child_runner = reentrant_runners(m, holder, seen)[name]
        holder.append(holder[0].enqueue_children(parent_run_id="r", parent_resume_key="k",
                                                 specs=(Spec("a"), Spec("b")), return_when="all",
                                                 timeout_seconds=1))
        ids = outcome(lambda: drive(holder[-1]))
        pending = holder[0]._pending if len(holder) == 2 else "dropped"
        return ids, seen, outcome(lambda: pending)
    same(scenario)


def test_dispatcher_batch_appears_only_when_whole():
    async def main():
        gate = asyncio.Event()
        seen = []

        async def runner(spec):
            seen.append(await dispatcher.collect_results(parent_run_id="r", resume_key="k"))
            await gate.wait()
            return {"output": spec.agent}

        dispatcher = spawn.InMemorySpawnDispatcher(child_runner=runner)
        task = asyncio.ensure_future(dispatcher.enqueue_children(
            parent_run_id="r", parent_resume_key="k", specs=(ChildSpec("a"), ChildSpec("b")),
            return_when="all", timeout_seconds=1))
        await asyncio.sleep(0)
        assert dispatcher._pending == {} and seen == [{}]
        gate.set()
        ids = await task
        return ids, seen, await dispatcher.collect_results(parent_run_id="r", resume_key="k")

    ids, seen, batch = asyncio.run(main())
    assert ids == ["inmem-r-k-0", "inmem-r-k-1"] and seen == [{}, {}]
    assert [v["output"] for v in batch.values()] == ["a", "b"]


# --- threads --------------------------------------------------------------------------

def in_threads(work, count=8):
    errors = []

    def run(i):
        try:
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []


def test_threads_calling_the_modules_at_once():
    shared_registry = waiters.InMemoryWaiterRegistry(clock=lambda: 5.0)
    ledgers = [spendrail.BudgetLedger(token_cap=10 ** 9) for _ in range(8)]

    def work(i):
        for n in range(200):
            assert waiters.parse_duration(f"{n}m {i + 1}s") == n * 60.0 + i + 1
            ledgers[i].debit(cost_usd=0.5, tokens=2, tool_name=f"tool{n % 3}")
            drive(shared_registry.register_timer(waiters.TimerWaiter(f"t{i}", str(n), float(n % 10))))
            drive(shared_registry.register_signal_waiter(waiters.SignalWaiter(f"s{i}", str(n), f"sig{i}")))
            if n % 20 == 19:
                drive(shared_registry.sweep_expired_timers())
                matched = drive(shared_registry.resolve_signal(signal_name=f"sig{i}", payload={"n": n}))
                assert {m[0] for m in matched} <= {f"s{i}"}
            dispatcher = spawn.InMemorySpawnDispatcher()
            assert drive(dispatcher.enqueue_children(parent_run_id=f"r{i}", parent_resume_key=str(n),
                                                     specs=(ChildSpec("a"),), return_when="all",
                                                     timeout_seconds=1)) == [f"inmem-r{i}-{n}-0"]

    in_threads(work)
    for ledger in ledgers:
        assert (ledger.spent_cost_usd, ledger.spent_tokens) == (100.0, 400)
        assert sum(ledger.tool_call_counts.values()) == 200
    # The in-memory registry is not meant to be shared by threads, so what it
    # still holds depends on the interleaving; it holds records, each once.
    for store, kind in ((shared_registry._timers, waiters.TimerWaiter),
                        (shared_registry._signal_waiters, waiters.SignalWaiter)):
        assert all(type(w) is kind for w in store) and len({id(w) for w in store}) == len(store)


def test_a_coroutine_resumed_from_another_thread_while_it_runs():
    entered, release = threading.Event(), threading.Event()

    async def runner(spec):
        entered.set()
        release.wait(30)  # lets the other thread run meanwhile
        return {"output": 1}

    dispatcher = spawn.InMemorySpawnDispatcher(child_runner=runner)
    coro = dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=(ChildSpec("a"),),
                                       return_when="all", timeout_seconds=1)
    outcomes = {}

    def drive_in_thread():
        outcomes["driver"] = outcome(lambda: drive(coro))

    driver = threading.Thread(target=drive_in_thread)
    driver.start()
    assert entered.wait(30)
    outcomes["intruder"] = [outcome(lambda: f(coro)) for f in (
        lambda c: c.send(None), lambda c: c.throw(KeyError), lambda c: c.close())]
    assert coro.cr_running
    release.set()
    driver.join()
    assert outcomes["intruder"] == [("raised", "ValueError", "coroutine already executing", {})] * 3
    assert outcomes["driver"] == ("returned", ("list", [("str", "inmem-r-k-0")]))
    assert not coro.cr_running


def test_event_loops_in_several_threads():
    def work(i):
        async def main():
            dispatcher = spawn.InMemorySpawnDispatcher(child_runner=runner)
            ids = await dispatcher.enqueue_children(parent_run_id=f"r{i}", parent_resume_key="k",
                                                    specs=tuple(ChildSpec(str(n)) for n in range(5)),
                                                    return_when="all", timeout_seconds=1)
            batch = await dispatcher.collect_results(parent_run_id=f"r{i}", resume_key="k")
            return ids, [batch[c]["output"] for c in ids]

        async def runner(spec):
            await asyncio.sleep(0)
            return {"output": spec.agent}

        for _ in range(20):
            ids, outputs = asyncio.run(main())
            assert ids == [f"inmem-r{i}-k-{n}" for n in range(5)] and outputs == [str(n) for n in range(5)]

    in_threads(work, count=4)
