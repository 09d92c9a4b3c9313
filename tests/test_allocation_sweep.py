"""Allocation failures (tests/allocation_sweep.py): the import of every module
and every public operation, with allocations failing from each index on and
at each index alone, end in their result or a Python exception (MemoryError,
or what the operation documents), never in a crash, a hang, a SystemError or
a leak; after a failed call the next one works.

The interpreter has faults of its own under allocation failure. Each is
reproduced at the end of this file with the standard library alone, and the
sweep keeps out of exactly that case (KNOWN_FAULTS).
"""
import importlib
import json
import re
import subprocess
import sys

import pytest

import allocation_sweep
from allocation_sweep import Operation, sweep
from support import REPO, RUNTIME

pytestmark = pytest.mark.no_refleak_check  # the sweep counts references itself, per attempt

MODULES = ["waiters", "spendrail", "spawn", "faultsort", "policy", "tokens", "inmemory_tokens"]


# --- the interpreter's own faults ----------------------------------------------

def _items_iterator_crash(problem):
    """3.11's dict item iterator crashes when the tuple it caches cannot be
    made: it frees itself as if it were tracked by the collector, which it is
    not yet. The data-class decorator iterates `__annotations__.items()`: a
    crash whose innermost Python line iterates items is this fault; a debug
    build names it, stopping on its assertion in the iterator's dealloc."""
    frame = problem["innermost"]
    if problem["kind"] != "crash":
        return False
    if re.search(r"dictobject\.c:\d+: _PyObject_GC_UNTRACK: .* object not tracked", problem["detail"]):
        return True
    return frame is not None and re.search(r"\.items\(\)|iter\(items\)", frame["source"]) is not None


def _importlib_spin(problem):
    """importlib's bootstrap code spins when it cannot allocate while it
    unwinds (a handler whose own code fails, covered by itself). The import
    sweep therefore loads a module by the two calls that importlib's extension
    loader makes (`_imp.create_dynamic`, `_imp.exec_dynamic`) and goes through
    importlib only unarmed; a module body's own imports still pass through it."""
    frame = problem["innermost"]
    return problem["kind"] == "hang" and frame is not None and frame["file"].startswith("<frozen importlib.")


LOST_ERROR_RELEASE = "builtins.SystemError: error return without exception set"
LOST_ERROR_DEBUG = "Assertion `_PyErr_Occurred(tstate)' failed"


def _lost_error_in_python_code(problem):
    """3.11's evaluation loop loses the exception when an allocation fails as
    it carries an exception out of a Python function into the caller's
    handler (or as it starts a function): it goes to its error path with no
    error set, which a release build reports as SystemError "error return
    without exception set" and a debug build stops on as a failed assertion.
    Our own functions cannot hide behind this: a failure of theirs without
    an error set stops a debug build on an assertion in binding/function.cpp
    instead."""
    frame = problem["innermost"]
    if problem["kind"] == "raised":
        return problem["detail"] == LOST_ERROR_RELEASE and frame is not None and frame["file"].endswith(".py")
    return problem["kind"] == "crash" and LOST_ERROR_DEBUG in problem["detail"]


STACK_ASSERTION = "Assertion `STACK_LEVEL() == 0' failed"


def _stack_assertion_at_function_start(problem):
    """A debug build of 3.11 stops on an assertion about its value stack when
    an allocation fails as a Python function starts (making the cell of a
    variable that a nested function uses), before its first line."""
    frame = problem["innermost"]
    return (problem["kind"] == "crash" and STACK_ASSERTION in problem["detail"]
            and frame is not None and frame["line"] is None)


def _tuple_resize_leak(problem):
    """3.11's `_PyTuple_Resize`, when it cannot reallocate, frees the tuple
    without releasing its items: their references leak. `tuple(generator)`
    resizes its tuple (dataclasses.fields() does it, at every asdict()). The
    allocation hook of tests/probe/nomemory_probe.cpp tells where the failed
    allocation was made."""
    return problem["kind"] == "leak" and "_PyTuple_Resize" in problem.get("failed_in", ())


def _class_creation_leak(problem):
    """A class statement whose metaclass runs Python code (ABCMeta, and
    typing's Protocol on top of it) leaks the half-made class, its
    functions and annotations when an allocation inside that code fails: the
    failed allocation was made below the metaclass's own `__new__`, which a
    type call reaches through `_PyObject_Call_Prepend`. Only imports define
    classes (and the import sweep runs in a process of its own, where nothing
    else on the stack calls through `_PyObject_Call_Prepend`)."""
    stack = problem.get("failed_in", [])
    return (problem["kind"] == "leak" and problem["where"].startswith("import ")
            and "_PyObject_Call_Prepend" in stack and "_PyObject_MakeTpCall" in stack
            and stack.index("_PyObject_Call_Prepend") < stack.index("_PyObject_MakeTpCall"))


EVALUATION_LOOP = "_PyEval_EvalFrameDefault"


def _data_class_decorator_leak(problem):
    """3.11 leaks objects that the data-class decorator's Python code made
    (its Field objects, which the collector no longer lists) when an
    allocation that the evaluation loop makes itself fails as that code runs:
    making a function or an iterator, reading a class's `__dict__`. The
    failed allocation was made by the evaluation loop with no function of
    ours in between (failed_in names the functions of an extension module by
    their file, in brackets), in code that a call reached, not a metaclass's
    `__new__` (the class creation leak). Only imports run the decorator."""
    stack = problem.get("failed_in", [])
    if problem["kind"] != "leak" or not problem["where"].startswith("import ") or EVALUATION_LOOP not in stack:
        return False
    innermost = stack.index(EVALUATION_LOOP)
    caller = EVALUATION_LOOP in stack[innermost + 1:] and stack.index(EVALUATION_LOOP, innermost + 1)
    return (not any(frame.startswith("[") for frame in stack[:innermost])
            and "_PyObject_Call_Prepend" not in stack[innermost:caller or None])


KNOWN_FAULTS = {"tuple resize leak": _tuple_resize_leak, "data-class decorator leak": _data_class_decorator_leak,
                "class creation leak": _class_creation_leak,
                "dict item iterator crash": _items_iterator_crash, "importlib spin": _importlib_spin,
                "lost error in Python code": _lost_error_in_python_code,
                "stack assertion at function start": _stack_assertion_at_function_start}


def known_interpreter_fault(problem):
    return next((name for name, matches in KNOWN_FAULTS.items() if matches(problem)), None)


def assert_clean(problems):
    unknown = [p for p in problems if not known_interpreter_fault(p)]
    assert not unknown, "\n\n".join(map(allocation_sweep.describe, unknown[:10]))


@pytest.fixture(scope="module", autouse=True)
def allocation_hook(probe_build):
    allocation_sweep.use_probe(probe_build)


@pytest.mark.parametrize("module", MODULES)
def test_import(module, probe_build):
    # In a fresh interpreter: the module must not have been imported yet.
    result = subprocess.run([sys.executable, str(REPO / "tests" / "allocation_sweep.py"), "import",
                             f"{RUNTIME}.{module}", str(probe_build)], capture_output=True, text=True,
                            timeout=None if allocation_sweep.FULL else 600)
    assert result.returncode == 0, result.stderr
    assert_clean(json.loads(result.stdout.splitlines()[-1]))


# --- operations -------------------------------------------------------------------

def run(coro):
    """Drives a coroutine that never suspends, to its end."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("suspended")


def once(call):
    """prepare() for a call with no set-up: it is made once unarmed first."""
    def prepare():
        call()
        return call
    return prepare


def waiters_operations():
    from velmor_runtime.core.runtime.waiters import (
        InMemoryWaiterRegistry, SignalWaiter, TimerWaiter, UserInputWaiter, parse_duration)

    def records():
        signal = SignalWaiter("r1", "k1", "go", {"a": 1}, 5.0)
        other = SignalWaiter("r1", "k1", "go", {"a": 1}, 5.0)
        user = UserInputWaiter("r1", "k2", "why?", ["a", "b"])
        return (repr(signal), signal == other, signal.matches("go", {"a": 1, "b": 2}),
                signal.matches("go", {"a": 2}), repr(TimerWaiter("r1", "k3", 7.5)), repr(user), user == user)

    def registry():
        reg = InMemoryWaiterRegistry(clock=lambda: 100.0)
        run(reg.register_signal_waiter(SignalWaiter("r1", "k1", "go", {"a": 1})))
        run(reg.register_signal_waiter(SignalWaiter("r2", "k1", "stop")))
        run(reg.register_timer(TimerWaiter("r1", "k2", 50.0)))
        run(reg.register_timer(TimerWaiter("r2", "k2", 500.0)))
        run(reg.register_user_input_waiter(UserInputWaiter("r1", "k3", "why?")))
        return reg

    def method(name, **kwargs):
        def prepare():
            getattr(registry(), name)(**kwargs).close()
            run(getattr(registry(), name)(**kwargs))
            return lambda: run(getattr(registry(), name)(**kwargs))
        return Operation(f"InMemoryWaiterRegistry.{name}", prepare)

    return [
        Operation("parse_duration text", once(lambda: parse_duration(" 1h 30M 12.5s 2d ")), allowed=(ValueError,)),
        Operation("parse_duration long number", once(lambda: parse_duration("123456789012345678.25m"))),
        Operation("parse_duration number", once(lambda: parse_duration(90))),
        Operation("parse_duration errors", once(lambda: [_raises(parse_duration, bad, ValueError)
                                                          for bad in ("", "h", "5x", "0s", b"1")])),
        Operation("waiter records", once(records)),
        Operation("InMemoryWaiterRegistry()", once(registry)),
        method("resolve_signal", signal_name="go", payload={"a": 1}),
        method("resolve_user_input", parent_run_id="r1", resume_key="k3", response="yes"),
        method("sweep_expired_timers"),
        Operation("waiter counts", once(lambda: [registry().signal_waiter_count(), registry().timer_count(),
                                                 registry().user_input_waiter_count()])),
    ]


def _raises(function, argument, expected):
    """Calls function(argument), which must raise `expected` (or run out of memory)."""
    try:
        function(argument)
    except expected:
        return True
    raise AssertionError(f"{function.__name__}({argument!r}) did not raise")


class Guard:
    def __init__(self, type, limit, action="abort"):
        self.type, self.action, self.limit = type, action, limit

    def limit_as_usd(self):
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


def spendrail_operations():
    from velmor_runtime.core.runtime.spendrail import BudgetExceeded, BudgetLedger

    guards = [Guard("cost", 1.5), Guard("token_count", 10), Guard("cost", 1.0, action="warn"),
              Guard("wall_time", 60), Guard("spawn_depth", 2), Guard("spawn_fanout", 4),
              Guard("spawn_concurrent", 5)]

    def ledger():
        return BudgetLedger(cost_cap_usd=1.0, token_cap=100, max_spawn_depth=2, max_spawn_fanout=3,
                            max_concurrent_spawns=2, spent_cost_usd=0.5, tool_call_counts={"search": 1})

    def breach(call):
        try:
            call()
        except BudgetExceeded as e:
            return (str(e), e.cap_name, e.cap_value, e.would_be)
        raise AssertionError("no breach")

    def checks():
        led = ledger()
        return (led.check_can_afford(0.25), breach(lambda: led.check_can_afford(5.0)),
                led.check_depth(), breach(lambda: led.check_depth(5)),
                led.check_fanout(3), breach(lambda: led.check_fanout(4)),
                led.check_concurrent(1), breach(lambda: led.check_concurrent(3)))

    def children():
        led = ledger()
        led.register_child_spawned()
        led.register_child_spawned()
        led.register_child_completed()
        return led.active_child_count, led.cumulative_child_count

    def debit():
        led = ledger()
        led.debit(cost_usd=0.25, tokens=7, tool_name="search")
        led.debit(tokens=3, tool_name="llm")
        return led.remaining_usd(), led.remaining_tokens()

    return [
        Operation("BudgetLedger()", once(lambda: (BudgetLedger(), ledger()))),
        Operation("BudgetLedger.from_guards", once(lambda: BudgetLedger.from_guards(guards))),
        Operation("BudgetLedger.debit", once(debit)),
        Operation("BudgetLedger.debit breach", once(lambda: breach(lambda: ledger().debit(cost_usd=2.0,
                                                                                          tool_name="llm")))),
        Operation("BudgetLedger checks", once(checks)),
        Operation("BudgetLedger children", once(children)),
        Operation("BudgetLedger.to_trace_data", once(lambda: ledger().to_trace_data())),
        Operation("BudgetLedger repr eq", once(lambda: (repr(ledger()), ledger() == ledger()))),
        Operation("BudgetExceeded", once(lambda: repr(BudgetExceeded("r", cap_name="c", cap_value=1.0,
                                                                     would_be=2.0)))),
    ]


class Suspend:
    def __await__(self):
        return (yield "tick")


def spawn_operations():
    from velmor_runtime.core.runtime.exceptions import ChildSpec
    from velmor_runtime.core.runtime.spawn import ChildResult, InMemorySpawnDispatcher

    specs = (ChildSpec("a", {"x": 1}), ChildSpec("b"), ChildSpec("c"))

    async def failing_runner(spec):
        if spec.agent == "b":
            raise ValueError("child failed")
        return ChildResult(status="completed", output={"agent": spec.agent})

    async def suspending_runner(spec):
        await Suspend()
        return ChildResult(status="completed", output=None)

    def enqueue(dispatcher, return_when="all"):
        return dispatcher.enqueue_children(parent_run_id="p", parent_resume_key="k", specs=specs,
                                           return_when=return_when, timeout_seconds=30.0)

    def batch(runner=None, return_when="all"):
        dispatcher = InMemorySpawnDispatcher(child_runner=runner)
        ids = run(enqueue(dispatcher, return_when))
        return ids, run(dispatcher.collect_results(parent_run_id="p", resume_key="k"))

    def suspended():
        coro = enqueue(InMemorySpawnDispatcher(child_runner=suspending_runner))
        coro.send(None)
        return coro

    def throw():
        coro = suspended()
        try:
            coro.throw(KeyError("thrown"))
        except KeyError:
            pass
        return coro

    return [
        Operation("enqueue_children + collect_results", once(batch)),
        Operation("enqueue_children failing child", once(lambda: batch(failing_runner, "first_success"))),
        Operation("coroutine throw", once(lambda: _thrown(suspended()))),
        # When closing the awaited child fails (MemoryError), that error is
        # raised in the body in place of GeneratorExit; the body files it as
        # the child's error and goes on to the next child, which suspends:
        # "coroutine ignored GeneratorExit", as plain code gives.
        Operation("coroutine close", once(lambda: suspended().close()), allowed=(RuntimeError,)),
        Operation("coroutine throw twice", once(throw)),
    ]


def _thrown(coro):
    """Throws into a coroutine suspended in a child: the child's error is filed
    and the next child runs (and suspends) in turn."""
    return coro.throw(KeyError("thrown"))


def small_operations():
    from velmor_runtime.core.runtime.faultsort import classify_failure
    from velmor_runtime.core.runtime.inmemory_tokens import InMemoryTokenSemaphore
    from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
    from velmor_runtime.core.runtime.tokens import TokenSemaphore

    envelopes = [{"last_event": "SIGKILL"}, {"last_event": "sigterm"}, {"last_event": "completed", "memory_rss_mb": 1},
                 {"memory_rss_mb": "512"}, {"memory_rss_mb": "abc"}, {"memory_rss_mb": 1.5}, {}]

    def semaphore():
        tokens = InMemoryTokenSemaphore(default_capacity=2)
        acquired = [tokens.try_acquire("q") for _ in range(3)]
        tokens.release("q")
        tokens.set_capacity("q", 1)
        tokens.set_capacity("other", 4)
        return acquired, tokens.capacity("q"), tokens.held_count("q"), tokens.capacity("new")

    return [
        Operation("classify_failure", once(lambda: [classify_failure(e) for e in envelopes])),
        Operation("policy", once(lambda: (NoOpPolicyProvider().get_runtime_configs(),
                                          NoOpPolicyProvider().get_policy("p"),
                                          isinstance(NoOpPolicyProvider(), PolicyProvider)))),
        Operation("token semaphore", once(semaphore)),
        Operation("token semaphore protocol", once(lambda: isinstance(InMemoryTokenSemaphore(), TokenSemaphore))),
    ]


OPERATIONS = {op.name: op for op in
              waiters_operations() + spendrail_operations() + spawn_operations() + small_operations()}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation(name):
    assert_clean(sweep(OPERATIONS[name]))


# --- reproductions of the interpreter's faults, standard library alone --------

def test_interpreter_fault_items_iterator_crash():
    items = {"a": 1}.items()

    def iterate():
        return iter(items), iter(items)  # the crash shows this line: items ... (items)

    def prepare():
        iterate()
        # Pairs come from a free list when it has one: it is emptied here, and
        # the one pair that arming the hook puts back goes to the first iterator.
        prepare.pairs = [tuple([i, i]) for i in range(5000)]
        return iterate

    problems = sweep(Operation("dict item iteration", prepare))
    assert problems and all(known_interpreter_fault(p) == "dict item iterator crash" for p in problems), problems


def test_interpreter_fault_importlib_spin(monkeypatch):
    monkeypatch.setattr(allocation_sweep, "TIMEOUT", 2)

    def prepare():
        sys.modules.pop("colorsys", None)
        return lambda: importlib.import_module("colorsys")

    operation = Operation("import colorsys", prepare)
    for start in range(0, 2000, 10):
        result = allocation_sweep.attempt(operation, start, single=False)
        if result.problems or result.completed:
            break
    assert [known_interpreter_fault(p) for p in result.problems] == ["importlib spin"], result.problems


def test_interpreter_fault_lost_error_in_python_code():
    def lookup(table):
        try:
            return table()
        except KeyError:
            return None

    def prepare():
        call = lambda: lookup(lambda: {}.pop("missing"))  # noqa: E731
        call()
        return call

    problems = sweep(Operation("KeyError caught by the caller", prepare))
    assert problems and all(known_interpreter_fault(p) == "lost error in Python code" for p in problems), problems


@pytest.mark.skipif(not allocation_sweep.DEBUG, reason="an assertion of the debug interpreter")
def test_interpreter_fault_stack_assertion_at_function_start():
    def make_counter():
        count = 0

        def counter():
            return count + 1
        return counter

    problems = sweep(Operation("a function with a cell", once(make_counter)))
    assert any(known_interpreter_fault(p) == "stack assertion at function start" for p in problems), problems
    assert all(known_interpreter_fault(p) for p in problems), problems


@pytest.mark.skipif(not allocation_sweep.DEBUG, reason="counts references: the debug interpreter")
def test_interpreter_fault_tuple_resize_leak():
    items = [object() for _ in range(40)]
    problems = sweep(Operation("tuple(generator)", once(lambda: tuple(item for item in items))))
    assert problems and all(known_interpreter_fault(p) == "tuple resize leak" for p in problems), problems


@pytest.mark.skipif(not allocation_sweep.DEBUG, reason="counts references: the debug interpreter")
def test_interpreter_fault_class_creation_leak(monkeypatch):
    monkeypatch.setattr(allocation_sweep, "FULL", True)  # a few indices only show it
    from typing import Any, Protocol, runtime_checkable

    def define():
        @runtime_checkable
        class Provider(Protocol):
            def get(self, name: str) -> dict[str, Any]:
                ...
        return Provider

    problems = sweep(Operation("import of a Protocol class statement", once(define)))
    leaks = [p for p in problems if p["kind"] == "leak"]
    assert any(known_interpreter_fault(p) == "class creation leak" for p in leaks), \
        [(p["where"], p.get("objects"), p.get("failed_in")) for p in leaks]
    assert all(known_interpreter_fault(p) for p in problems), problems


@pytest.mark.skipif(not (allocation_sweep.DEBUG and allocation_sweep.FULL),
                    reason="counts references (the debug interpreter); a few indices of a full sweep show it")
def test_interpreter_fault_data_class_decorator_leak(monkeypatch):
    import builtins
    import dataclasses

    # As a module's exec step makes its records: each class, then the decorator.
    records = [("Signal", {"run": "str", "key": "str", "name": "str", "match": "dict[str, Any]", "limit": "float"},
                {"match": dataclasses.field(default_factory=dict), "limit": 0.0}),
               ("Timer", {"run": "str", "key": "str", "at": "float"}, {}),
               ("Question", {"run": "str", "key": "str", "text": "str", "choices": "Optional[list[str]]",
                             "limit": "float"}, {"choices": None, "limit": 0.0})]

    def define():
        return [dataclasses.dataclass(type(name, (), {"__module__": __name__, "__qualname__": name, "__doc__": name,
                                                      "__annotations__": dict(annotations), **defaults}))
                for name, annotations, defaults in records]

    sources = []  # what the decorator compiles, recorded; the name goes at the end of the test
    monkeypatch.setattr(dataclasses, "exec", lambda source, *namespaces: (
        sources.append(source), builtins.exec(source, *namespaces))[1], raising=False)
    define()
    allocation_sweep._compile_data_classes_ahead(sources)

    problems = sweep(Operation("import of data classes", once(define)))
    leaks = [p for p in problems if p["kind"] == "leak"]
    assert any(known_interpreter_fault(p) == "data-class decorator leak" for p in leaks), \
        [(p["where"], p.get("objects"), p.get("failed_in")) for p in leaks]
    unknown = [p for p in problems if not known_interpreter_fault(p)]
    assert not unknown, unknown
