"""The allocation-failure sweep, as the interpreter's own test suite does it
with `_testcapi.set_nomemory(start, stop)`: an operation is run with every
allocation from index `start` on failing, and separately with allocation
`start` alone failing, for every `start` until the operation completes.

Every attempt runs in a forked child, which reports through a pipe what came
out: the result, or the exception raised. A crash shows as the signal that
ended the child, a hang as the traceback that faulthandler writes when the
child has not finished in time. On a debug interpreter every failing call is
repeated and must leave the total reference count flat; a leak is reported
with the objects it leaves and, with the hook of tests/probe/nomemory_probe.cpp,
the C functions that made the failed allocation.

The normal suite tries a sample of the indices; with
VELMOR_ALLOCATION_SWEEP=full (scripts/refleak.sh sets it) every index is
tried.
"""
import faulthandler
import gc
import json
import linecache
import os
import random
import re
import sys
import traceback
from dataclasses import dataclass, field
from typing import Callable

import _testcapi

FULL = os.environ.get("VELMOR_ALLOCATION_SWEEP") == "full"
SAMPLES = 8           # indices per mode in a sampled sweep
TIMEOUT = 20          # seconds for one attempt before it counts as a hang
SETTLE_ROUNDS = 5     # see _child(): rounds of SETTLE_CALLS failing calls
SETTLE_CALLS = 100    # that let what is made once per process complete
DEBUG = hasattr(sys, "gettotalrefcount")

# The allocation hook: _testcapi's, or the one of tests/probe/nomemory_probe.cpp
# (use_probe()), which also tells where the first failed allocation was made.
_hooks = _testcapi


def use_probe(directory):
    global _hooks
    sys.path.insert(0, str(directory))
    try:
        import nomemory_probe
    finally:
        del sys.path[0]
    _hooks = nomemory_probe


# What a failing call may raise besides MemoryError.
ALWAYS_ALLOWED = (MemoryError,)


@dataclass
class Operation:
    """`prepare()` runs in the child before the hook is armed and returns the
    call to make armed; it should make the call once itself, so that caches
    filled on first use are not counted as leaks. `retry()`, if given, runs
    after a failed call with the hook removed and must succeed."""
    name: str
    prepare: Callable[[], Callable[[], object]]
    allowed: tuple = ()
    retry: Callable[[], object] | None = None
    first: int = 0  # a sampled sweep tries these first indices all, too


@dataclass
class Attempt:
    start: int
    single: bool
    completed: bool = False
    problems: list[dict] = field(default_factory=list)  # see attempt()


def _describe(error):
    try:
        text = str(error)
    except BaseException as e:  # noqa: BLE001 - the description itself failed
        text = f"<str() failed: {type(e).__name__}>"
    return f"{type(error).__module__}.{type(error).__qualname__}: {text}"


def _outcome(operation, error):
    """What a failing call raised, and whether that is allowed, as JSON text."""
    allowed = isinstance(error, ALWAYS_ALLOWED + operation.allowed) or (
        # what the interpreter raises from a MemoryError, as a class statement
        # does from a failing __set_name__
        isinstance(error.__cause__, MemoryError) and not isinstance(error, SystemError))
    entries = traceback.extract_tb(error.__traceback__)
    where = {"file": entries[-1].filename, "line": entries[-1].lineno, "source": entries[-1].line or ""} \
        if entries else None
    return json.dumps({"raised": _describe(error), "allowed": allowed, "traceback": where})


def _armed_calls(operation, call, start, stop, times=1):
    """`times` armed calls in a row: the outcome of the last (None when it
    completed, else JSON text) and the change of the total reference count
    over all of them. The measurement itself adds a constant (and the first
    failing float, one more), so a leak shows as growth from two calls to
    four and again from four to six."""
    arm, disarm = _hooks.set_nomemory, _hooks.remove_mem_hooks
    gc.collect()
    before = sys.gettotalrefcount() if DEBUG else 0
    outcome = None
    for _ in range(times):
        outcome = None
        arm(start, stop)
        try:
            value = call()
        except BaseException as e:  # noqa: BLE001 - every outcome is reported
            error = e
        else:
            error = None
        disarm()
        value = None
        if error is not None:
            outcome = _outcome(operation, error)
            error.__traceback__ = None
            error = None
    gc.collect()
    after = sys.gettotalrefcount() if DEBUG else 0
    return outcome, after - before - (outcome is not None)


def _growth(operation, call, start, stop):
    """How much the total reference count grows from two failing calls to
    four and from four to six. Warmed up by an earlier call; caches that come
    and go make the counts wobble, a leak grows every time."""
    counts = [_armed_calls(operation, call, start, stop, times)[1] for times in (2, 4, 6)]
    return [later - earlier for earlier, later in zip(counts, counts[1:])]


def _type_counts():
    gc.collect()
    counts = {}
    for o in gc.get_objects():
        name = type(o).__qualname__
        counts[name] = counts.get(name, 0) + 1
    return counts


def _new_objects(operation, call, start, stop):
    """The kinds of objects (that the collector tracks) which two more
    failing calls leave behind: what a leak is made of."""
    before = _type_counts()
    before["dict"] = before.get("dict", 0) + 1  # `before` itself
    _armed_calls(operation, call, start, stop, 2)
    after = _type_counts()
    return {name: count - before.get(name, 0) for name, count in sorted(after.items())
            if count > before.get(name, 0)}


def _child(operation, start, stop, out):
    # What the parent made (a test run's whole heap) stays out of the many
    # collections below: they look at what the operation makes.
    gc.freeze()
    faulthandler.enable(file=out)
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=out)
    try:
        call = operation.prepare()
    except BaseException as e:  # noqa: BLE001
        out.write(json.dumps([{"prepare": _describe(e)}]) + "\n")
        return
    outcome, _ = _armed_calls(operation, call, start, stop)
    lines = [json.loads(outcome) if outcome else {"completed": True}]
    if DEBUG and outcome:
        growth = _growth(operation, call, start, stop)
        for _ in range(SETTLE_ROUNDS):
            if not all(g > 0 for g in growth):
                break
            # What is made once per process and kept (a module's interned
            # names, its readied types) is made one step further by each
            # failing call, as the failure moves on past what is there. It
            # grows until it is complete; a leak grows for ever.
            _armed_calls(operation, call, start, stop, SETTLE_CALLS)
            growth = _growth(operation, call, start, stop)
        if all(g > 0 for g in growth):
            objects = _new_objects(operation, call, start, stop)
            failed_in = _hooks.failed_in() if hasattr(_hooks, "failed_in") else []
            lines.append({"leak": growth, "objects": objects, "failed_in": failed_in})
    faulthandler.cancel_dump_traceback_later()
    if not lines[-1].get("completed") and operation.retry:
        try:
            operation.retry()
        except BaseException as e:  # noqa: BLE001
            lines.append({"retry": _describe(e)})
    out.write(json.dumps(lines) + "\n")
    out.flush()


def attempt(operation, start, single):
    """Runs one attempt in a forked child and says what came of it."""
    stop = start + 1 if single else 0
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 2)  # the interpreter's own fatal messages, too
        code = 0
        try:
            with os.fdopen(write_end, "w") as out:
                _child(operation, start, stop, out)
        except BaseException:  # noqa: BLE001 - the parent sees the missing report
            code = 3
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    result = Attempt(start, single)
    where = f"{operation.name}: allocation {start}{' alone' if single else ' on'} failing"

    def problem(kind, detail):
        result.problems.append({"where": where, "kind": kind, "detail": detail, "innermost": innermost_frame(text)})

    if os.WIFSIGNALED(status):
        problem("crash", f"signal {os.WTERMSIG(status)}\n{text}")
        return result
    try:
        lines = json.loads(text.splitlines()[-1]) if text.strip() else None
    except ValueError:
        lines = None
    if not isinstance(lines, list):
        problem("hang" if "Timeout" in text else "no report", f"exit status {os.WEXITSTATUS(status)}\n{text}")
        return result
    for line in lines:
        if line.get("completed"):
            result.completed = True
        elif "raised" in line and not line["allowed"]:
            problem("raised", line["raised"])
            result.problems[-1]["innermost"] = line["traceback"]
        elif "leak" in line:
            problem("leak", f"the total reference count grew by {line['leak']} with each two more failing calls; "
                            f"new objects: {line['objects']}")
            result.problems[-1].update(objects=line["objects"], failed_in=line["failed_in"])
        elif "prepare" in line:
            problem("prepare", f"the set-up failed: {line['prepare']}")
        elif "retry" in line:
            problem("retry", f"the call afterwards failed: {line['retry']}")
    return result


def innermost_frame(text):
    """The innermost Python frame of a faulthandler dump, as
    {"file", "line", "function", "source"}, or None; the line is None for a
    function that has not reached its first line."""
    match = re.search(r'most recent call first\):\n  File "([^"]+)", line (\d+|\?\?\?) in (\S+)', text)
    if not match:
        return None
    file, function = match.group(1), match.group(3)
    line = int(match.group(2)) if match.group(2).isdigit() else None  # ???: before the first line
    return {"file": file, "line": line, "function": function,
            "source": linecache.getline(file, line).strip() if line else ""}


def describe(problem):
    return f"{problem['where']}: {problem['kind']}: {problem['detail']}"


def _completes(operation, start):
    result = attempt(operation, start, single=False)
    for problem in result.problems:
        if problem["kind"] == "prepare":
            raise AssertionError(describe(problem))
    return result.completed


def allocation_count(operation):
    """The first index from which failing every allocation no longer stops
    the operation: how many allocations it makes, found by bisection."""
    low, high = 0, 1
    while not _completes(operation, high):
        low, high = high, high * 2
        if high > 1 << 20:
            raise AssertionError(f"{operation.name} never completes")
    while low < high:
        middle = (low + high) // 2
        if _completes(operation, middle):
            high = middle
        else:
            low = middle + 1
    return low


def sweep(operation):
    """Every problem found (see attempt()). The full sweep tries every index up to
    the first from which the operation completes; the sampled one bisects
    for that index and tries a spread of indices below it."""
    problems = []
    if FULL:
        start = 0
        while True:
            from_start = attempt(operation, start, single=False)
            alone = attempt(operation, start, single=True)
            problems += from_start.problems + alone.problems
            if from_start.completed:
                return problems
            start += 1
    count = allocation_count(operation)
    rng = random.Random(operation.name)
    starts = set(rng.sample(range(count), min(SAMPLES, count))) | {0, max(count - 1, 0)}
    starts |= set(range(min(operation.first, count)))
    for start in sorted(starts):
        for single in (False, True):
            problems += attempt(operation, start, single).problems
    return problems


# --- imports ------------------------------------------------------------------

# Lists what importing a module imports, and the sources that the data-class
# decorator compiles for it.
_LISTING = """
import builtins, dataclasses, json, sys
sources = []
def recording_exec(source, *namespaces):
    sources.append(source)
    return builtins.exec(source, *namespaces)
dataclasses.exec = recording_exec
import {0}
print(json.dumps([sorted(sys.modules), sources]))
"""


def _compile_data_classes_ahead(sources):
    """The interpreter's compiler crashes when an allocation fails while it
    compiles (test_allocation_sweep.py: the compiler's double free), and the
    data-class decorator compiles the methods it generates at every class
    definition. Its sources are compiled here, unarmed, and handed to it."""
    import builtins
    import dataclasses

    compiled = {source: compile(source, "<string>", "exec") for source in sources}

    def exec_compiled(source, *namespaces):
        return builtins.exec(compiled.get(source, source), *namespaces)

    dataclasses.exec = exec_compiled


def import_operation(full_name):
    """The import of one module, in a process that has not imported it. What
    it imports in turn is imported first, so that the sweep fails only the
    module's own allocations. The module is loaded by the two calls that
    importlib's extension loader makes, without importlib's bookkeeping
    around them (see test_allocation_sweep.py: importlib's spin)."""
    import _imp
    import importlib
    import importlib.util
    import subprocess

    listing = subprocess.run([sys.executable, "-c", _LISTING.format(full_name)],
                             capture_output=True, text=True, check=True)
    imported, sources = json.loads(listing.stdout)
    for name in imported:
        if name != full_name and name not in sys.modules:
            try:
                importlib.import_module(name)
            except ImportError:
                pass
    _compile_data_classes_ahead(sources)
    assert full_name not in sys.modules
    spec = importlib.util.find_spec(full_name)

    def load():
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        return module

    # The first indices hold the module's creation and the start of its exec
    # step, where the interpreter's own calls are made for it.
    return Operation(f"import {full_name}", lambda: load, retry=lambda: importlib.import_module(full_name),
                     first=48)


if __name__ == "__main__":
    # python allocation_sweep.py import <module> [<probe build>]: the import
    # sweep of one module in this fresh process; prints the problems as JSON.
    if len(sys.argv) > 3:
        use_probe(sys.argv[3])
    print(json.dumps(sweep(import_operation(sys.argv[2]))))
