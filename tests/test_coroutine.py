"""The coroutine objects that asynchronous functions return: the protocol as
a table of drive sequences, attributes, the await iterator, warnings and
destruction, garbage collection, exception state, and real asyncio use.

Most bodies come from a test-only module built from tests/probe/ (a body that
relays one awaitable, one that awaits in a loop, one that ignores
GeneratorExit, one that suspends while handling an exception); the spawn
module's own asynchronous functions are used where they suffice."""
import asyncio
import copy
import gc
import inspect
import pickle
import sys
import types
import warnings
import weakref

import pytest

from support import RUNTIME, import_from

from velmor_runtime.core.runtime import spawn
from velmor_runtime.core.runtime.exceptions import ChildSpec


@pytest.fixture(scope="session")
def probe(probe_build):
    return import_from("coroutine_probe", probe_build)


# --- awaitables that the bodies delegate to -----------------------------------

async def ready(value):
    """Finishes at once: awaiting it never suspends."""
    return value


class Suspend:
    """Yields `value` once; the value sent back is the await's result."""

    def __init__(self, value="tick"):
        self.value = value

    def __await__(self):
        return (yield self.value)


class Catcher:
    """Yields once; an exception thrown in is caught and turned into the result."""

    def __await__(self):
        try:
            yield "tick"
        except Exception as e:
            return f"caught {e!r}"
        return "plain"


class Plain:
    """A hand-written iterator without throw or close: exceptions go straight to the body."""

    def __init__(self):
        self.steps = 0

    def __await__(self):
        return self

    def __next__(self):
        self.steps += 1
        if self.steps == 1:
            return "tick"
        raise StopIteration("done")


class CloseFails:
    """A delegate whose close() raises."""

    def __await__(self):
        return self

    def __next__(self):
        return "tick"

    def close(self):
        raise OSError("close failed")


class Reenter:
    """While the body is running inside it, tries the coroutine's own methods."""

    def __init__(self):
        self.seen = {}

    def __await__(self):
        coro = self.coro
        self.seen["running"] = coro.cr_running
        for name, call in [("send", lambda: coro.send(None)), ("throw", lambda: coro.throw(KeyError)),
                           ("close", coro.close), ("next", lambda: next(coro.__await__()))]:
            try:
                call()
            except ValueError as e:
                self.seen[name] = str(e)
        return "after"
        yield  # a generator that returns at once


# --- the protocol as drive sequences -----------------------------------------

def drive(coro, steps):
    """Runs each step and records what came out of it."""
    outcomes = []
    for step in steps:
        name, *args = step
        try:
            value = getattr(coro, name)(*args)
        except StopIteration as e:
            outcomes.append(("return", e.value))
        except BaseException as e:
            outcomes.append(("raise", type(e), str(e)))
        else:
            outcomes.append(("yield", value) if name != "close" else ("closed", value))
    return outcomes


REUSE = ("raise", RuntimeError, "cannot reuse already awaited coroutine")
JUST_STARTED = ("raise", TypeError, "can't send non-None value to a just-started coroutine")

PROTOCOL = {
    "stub finishes with None": (
        lambda p: p.stub("x", count=1),
        [("send", None), ("send", None)],
        [("return", None), REUSE]),
    "relay yields, then returns what is sent": (
        lambda p: p.relay(Suspend("a")),
        [("send", None), ("send", 5), ("send", None)],
        [("yield", "a"), ("return", 5), REUSE]),
    "first send must be None, the coroutine stays unstarted": (
        lambda p: p.relay(Suspend("a")),
        [("send", 1), ("send", None)],
        [JUST_STARTED, ("yield", "a")]),
    "finishing without suspension": (
        lambda p: p.relay(ready("now")),
        [("send", None), ("close",)],
        [("return", "now"), ("closed", None)]),
    "throw into a fresh coroutine raises at once and finishes it": (
        lambda p: p.relay(Suspend()),
        [("throw", ValueError, "x"), ("send", None)],
        [("raise", ValueError, "x"), REUSE]),
    "StopIteration thrown into a fresh coroutine": (
        lambda p: p.relay(Suspend()),
        [("throw", StopIteration, "s")],
        [("raise", RuntimeError, "generator raised StopIteration")]),
    "close a fresh coroutine": (
        lambda p: p.relay(Suspend()),
        [("close",), ("send", None), ("close",)],
        [("closed", None), REUSE, ("closed", None)]),
    "throw goes to the delegate, which lets it through": (
        lambda p: p.relay(Suspend()),
        [("send", None), ("throw", KeyError, "k"), ("send", None)],
        [("yield", "tick"), ("raise", KeyError, "'k'"), REUSE]),
    "throw goes to the delegate, whose result resumes the body": (
        lambda p: p.relay(Catcher()),
        [("send", None), ("throw", ValueError, "v")],
        [("yield", "tick"), ("return", "caught ValueError('v')")]),
    "a delegate without throw: raised at the suspension point": (
        lambda p: p.relay(Plain()),
        [("send", None), ("throw", ValueError, "w")],
        [("yield", "tick"), ("raise", ValueError, "w")]),
    "a delegate without throw: StopIteration leaving the body": (
        lambda p: p.relay(Plain()),
        [("send", None), ("throw", StopIteration, "s")],
        [("yield", "tick"), ("raise", RuntimeError, "generator raised StopIteration")]),
    "an iterator's StopIteration value is the await's result": (
        lambda p: p.relay(Plain()),
        [("send", None), ("send", None)],
        [("yield", "tick"), ("return", "done")]),
    "close a suspended coroutine": (
        lambda p: p.relay(Suspend()),
        [("send", None), ("close",), ("send", None), ("close",)],
        [("yield", "tick"), ("closed", None), REUSE, ("closed", None)]),
    "close: the delegate's close error replaces GeneratorExit": (
        lambda p: p.relay(CloseFails()),
        [("send", None), ("close",)],
        [("yield", "tick"), ("raise", OSError, "close failed")]),
    "close: a body that suspends again": (
        lambda p: p.stubborn(Suspend("a"), Suspend("b")),
        [("send", None), ("close",), ("send", "late")],
        [("yield", "a"), ("raise", RuntimeError, "coroutine ignored GeneratorExit"), ("return", "late")]),
    "throw(GeneratorExit) closes the delegate first": (
        lambda p: p.stubborn(Suspend("a"), Suspend("b")),
        [("send", None), ("throw", GeneratorExit), ("send", 3)],
        [("yield", "a"), ("yield", "b"), ("return", 3)]),
    "awaiting several in turn": (
        lambda p: p.relay_all((Suspend("a"), ready("b"), Suspend("c"))),
        [("send", None), ("send", 1), ("send", 3)],
        [("yield", "a"), ("yield", "c"), ("return", [1, "b", 3])]),
    "awaiting something that is not awaitable": (
        lambda p: p.relay({}),
        [("send", None)],
        [("raise", TypeError, "object dict can't be used in 'await' expression")]),
    "awaiting an awaited coroutine": (
        lambda p: p.relay(finished_coroutine()),
        [("send", None)],
        [REUSE]),
}


def finished_coroutine():
    async def native():
        return 1
    coro = native()
    with pytest.raises(StopIteration):
        coro.send(None)
    return coro


@pytest.mark.parametrize("make, steps, expected", PROTOCOL.values(), ids=PROTOCOL.keys())
def test_protocol(probe, make, steps, expected):
    assert drive(make(probe), steps) == expected


@pytest.mark.parametrize("args, message", [
    ((), "throw expected at least 1 argument, got 0"),
    ((ValueError, 1, None, 4), "throw expected at most 3 arguments, got 4"),
    ((ValueError, 1, 2), "throw() third argument must be a traceback object"),
    ((ValueError(), 1), "instance exception may not have a separate value"),
    ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
])
def test_throw_argument_errors_leave_the_coroutine_unstarted(probe, args, message):
    coro = probe.relay(Suspend("a"))
    with pytest.raises(TypeError) as info:
        coro.throw(*args)
    assert str(info.value) == message
    assert coro.send(None) == "a"
    coro.close()


def test_throw_signatures(probe):
    def thrown(*args):
        coro = probe.relay(Suspend())
        coro.send(None)
        with pytest.raises(Exception) as info:
            coro.throw(*args)
        return info.value

    try:
        raise KeyError("tb")
    except KeyError as e:
        tb = e.__traceback__
    assert type(thrown(ValueError)) is ValueError
    assert thrown(ValueError, "v").args == ("v",)
    assert thrown(ValueError, ("a", "b")).args == ("a", "b")
    error = thrown(ValueError, "w", tb)
    assert error.args == ("w",) and tb in walk_traceback(error.__traceback__)
    instance = LookupError("i")
    assert thrown(instance, None) is instance


def walk_traceback(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_reentry_is_refused_while_running(probe):
    delegate = Reenter()
    coro = delegate.coro = probe.relay(delegate)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == "after"
    assert delegate.seen == {"running": True, **dict.fromkeys(["send", "throw", "close", "next"],
                                                               "coroutine already executing")}
    assert coro.cr_running is False


def test_stop_iteration_leaving_a_body_keeps_its_cause():
    class BadSpec:
        agent = "a"

        def to_dict(self):
            raise StopIteration("inner")

    coro = spawn._default_noop_child_runner(BadSpec())
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
        coro.send(None)
    cause = info.value.__cause__
    assert type(cause) is StopIteration and cause.args == ("inner",)
    assert info.value.__context__ is cause


def test_exception_from_a_body_gets_one_traceback_entry(probe):
    async def main():
        await probe.relay(Suspend.__new__(Suspend))  # no .value: AttributeError inside __await__

    with pytest.raises(AttributeError) as info:
        asyncio.run(main())
    names = [tb.tb_frame.f_code.co_name for tb in walk_traceback(info.value.__traceback__)]
    assert names.count("coroutine_probe.relay") == 1


def test_return_value_conversion(probe):
    assert asyncio.run(probe.give_dict({"a": 1})) == {"a": 1}
    assert asyncio.run(probe.give_dict(None)) is None
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        asyncio.run(probe.give_dict([1]))


# --- attributes ---------------------------------------------------------------

def test_attributes(probe):
    coro = spawn.InMemorySpawnDispatcher().collect_results(parent_run_id="r", resume_key="k")
    assert type(coro).__name__ == "coroutine"
    assert coro.__name__ == "collect_results"
    assert coro.__qualname__ == "InMemorySpawnDispatcher.collect_results"
    assert coro.__module__ == f"{RUNTIME}.spawn"
    assert coro.cr_code is spawn.InMemorySpawnDispatcher.collect_results.__code__
    frame = coro.cr_frame
    assert isinstance(frame, types.FrameType) and frame.f_code is coro.cr_code
    assert coro.cr_frame is frame
    assert repr(coro).startswith("<coroutine object InMemorySpawnDispatcher.collect_results at ")
    assert (coro.cr_running, coro.cr_await) == (False, None)
    coro.close()

    delegate = Suspend()
    coro = probe.relay(delegate)
    coro.send(None)
    assert inspect.isgenerator(coro.cr_await) and coro.cr_await.gi_code is Suspend.__await__.__code__
    coro.close()
    assert coro.cr_await is None


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_are_writable_strings(probe, attribute):
    coro = probe.relay(None)
    setattr(coro, attribute, "renamed")
    assert getattr(coro, attribute) == "renamed"
    for bad in (1, None, b"x"):
        with pytest.raises(TypeError, match=f"^{attribute} must be set to a string object$"):
            setattr(coro, attribute, bad)
    with pytest.raises(TypeError, match=f"^{attribute} must be set to a string object$"):
        delattr(coro, attribute)
    coro.close()


async def plain_relay(awaitable):
    """What the probe's relay is, written in Python: the reference for the attributes."""
    return await awaitable


def coroutine_states(make):
    """inspect.getcoroutinestate() and cr_suspended through a coroutine's life:
    created, suspended, running (seen from inside), closed after finishing and
    after close()."""
    seen = []

    class Look:
        def __await__(self):
            seen.append((inspect.getcoroutinestate(self.coro), self.coro.cr_suspended))
            return (yield "tick")

    look = Look()
    coro = look.coro = make(look)
    seen.append((inspect.getcoroutinestate(coro), coro.cr_suspended))
    coro.send(None)
    seen.append((inspect.getcoroutinestate(coro), coro.cr_suspended, coro.cr_frame is not None))
    with pytest.raises(StopIteration):
        coro.send("v")
    seen.append((inspect.getcoroutinestate(coro), coro.cr_suspended, coro.cr_frame))
    unstarted = make(Suspend())
    unstarted.close()
    seen.append((inspect.getcoroutinestate(unstarted), unstarted.cr_suspended, unstarted.cr_frame))
    return seen


def test_coroutine_states_as_in_plain_python(probe):
    ours = coroutine_states(probe.relay)
    assert ours == coroutine_states(plain_relay)
    assert [s[0] for s in ours] == ["CORO_CREATED", "CORO_RUNNING", "CORO_SUSPENDED", "CORO_CLOSED", "CORO_CLOSED"]


@pytest.fixture
def origin_depth():
    """Sets sys.set_coroutine_origin_tracking_depth for one test."""
    before = sys.get_coroutine_origin_tracking_depth()
    yield sys.set_coroutine_origin_tracking_depth
    sys.set_coroutine_origin_tracking_depth(before)


def made_here(make):
    return make(None)


@pytest.mark.parametrize("depth", [0, 1, 2, 1000])
def test_cr_origin_follows_the_tracking_depth(probe, origin_depth, depth):
    origin_depth(depth)
    ours, plain = made_here(probe.relay), made_here(plain_relay)
    origin_depth(0)  # what was recorded at creation stays
    try:
        assert ours.cr_origin == plain.cr_origin
        if depth == 0:
            assert ours.cr_origin is None
        else:
            assert len(ours.cr_origin) == min(depth, len(inspect.stack()) + 1)
            assert ours.cr_origin[0] == (__file__, made_here.__code__.co_firstlineno + 1, "made_here")
    finally:
        ours.close()
        plain.close()


def test_asyncio_debug_mode_records_where_coroutines_are_made(probe):
    async def main():
        coro = probe.relay(None)
        origin = coro.cr_origin
        coro.close()
        return origin
    origin = asyncio.run(main(), debug=True)
    assert origin[0][2] == "main" and 1 < len(origin) <= 10  # asyncio's debug depth


def test_never_awaited_warning_names_where_the_coroutine_was_made(probe, origin_depth):
    def make(function):
        return function(None)
    origin_depth(2)
    ours, plain = (never_awaited_warnings(lambda: make(f)) for f in (probe.relay, plain_relay))
    assert len(ours) == 1 and "Coroutine created at (most recent call last)" in ours[0]
    assert ours[0] == plain[0].replace("coroutine 'plain_relay'", "coroutine 'relay'", 1)


@pytest.mark.parametrize("attribute", ["__module__", "cr_await", "cr_running", "cr_code", "cr_frame",
                                       "cr_suspended", "cr_origin"])
def test_read_only_attributes(probe, attribute):
    coro = probe.relay(None)
    with pytest.raises(AttributeError):
        setattr(coro, attribute, None)
    coro.close()


@pytest.mark.parametrize("dump", [pickle.dumps, copy.copy, lambda c: pickle.dumps(c, protocol=0)])
def test_not_picklable(probe, dump):
    coro = probe.relay(None)
    with pytest.raises(TypeError, match="^cannot pickle 'coroutine' object$"):
        dump(coro)
    coro.close()


@pytest.mark.parametrize("dump", [pickle.dumps, copy.copy, lambda c: pickle.dumps(c, protocol=0)])
def test_await_iterator_not_picklable_as_in_plain_python(probe, dump):
    def refusal(coro):
        with pytest.raises(TypeError) as info:
            dump(coro.__await__())
        coro.close()
        return str(info.value)
    assert refusal(probe.relay(None)) == refusal(plain_relay(None)) == "cannot pickle 'coroutine_wrapper' object"


def test_is_recognised_as_a_coroutine(probe):
    coro = probe.relay(None)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    coro.close()


@pytest.mark.parametrize("function, expected", [
    (lambda p: p.relay, True),
    (lambda p: p.stub, True),
    (lambda p: spawn.SpawnDispatcher.enqueue_children, True),
    (lambda p: spawn.InMemorySpawnDispatcher.collect_results, True),
    (lambda p: spawn.InMemorySpawnDispatcher().enqueue_children, True),
    (lambda p: spawn._default_noop_child_runner, True),
    (lambda p: spawn.InMemorySpawnDispatcher.__init__, False),
])
def test_coroutine_functions(probe, function, expected):
    f = function(probe)
    assert inspect.iscoroutinefunction(f) is expected
    assert asyncio.iscoroutinefunction(f) is expected


# --- the await iterator -------------------------------------------------------

def test_await_iterator(probe):
    coro = probe.relay_all((Suspend("a"), Suspend("b"), Catcher()))
    it = coro.__await__()
    assert iter(it) is it
    assert next(it) == "a"
    assert it.send(1) == "b"
    assert it.send(2) == "tick"
    with pytest.raises(StopIteration) as info:
        it.throw(KeyError("k"))
    assert info.value.value == [1, 2, "caught KeyError('k')"]
    assert it.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(it)


def test_await_iterator_ends_plainly_for_none(probe):
    it = probe.stub("x", count=1).__await__()
    assert list(it) == []


def test_await_iterator_type_cannot_be_instantiated(probe):
    coro = probe.relay(None)
    with pytest.raises(TypeError, match=r"^cannot instantiate type, use 'await coroutine' instead$"):
        type(coro.__await__())()
    coro.close()


# --- warnings and destruction -------------------------------------------------

def never_awaited_warnings(make):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
        gc.collect()
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("make, expected", [
    (lambda p: p.relay(None), ["coroutine 'relay' was never awaited"]),
    (lambda p: spawn.SpawnDispatcher.collect_results(object(), parent_run_id="r", resume_key="k"),
     ["coroutine 'SpawnDispatcher.collect_results' was never awaited"]),
    (lambda p: setattr(p.relay(None), "__qualname__", "x" * 60),
     [f"coroutine '{'x' * 60}' was never awaited"]),
    (lambda p: p.relay(None).close(), []),
    (lambda p: p.relay(Suspend()).send(None), []),
    (lambda p: asyncio.run(p.relay(asyncio.sleep(0))), []),
])
def test_never_awaited_warning(probe, make, expected):
    assert never_awaited_warnings(lambda: make(probe)) == expected


def test_never_awaited_warning_without_the_warnings_hook(probe, monkeypatch, unraisable):
    monkeypatch.delattr(warnings, "_warn_unawaited_coroutine")
    assert never_awaited_warnings(lambda: probe.relay(None)) == ["coroutine 'relay' was never awaited"]
    assert unraisable == []


def test_a_call_that_fails_to_bind_creates_no_coroutine():
    def call():
        with pytest.raises(TypeError):
            spawn.InMemorySpawnDispatcher().collect_results(parent_run_id=1, resume_key="k")
    assert never_awaited_warnings(call) == []


def test_a_coroutine_in_a_cycle_warns_once(probe):
    def make():
        box = []
        box.append(probe.relay(box))
    assert never_awaited_warnings(make) == ["coroutine 'relay' was never awaited"]


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    return seen


def test_warning_turned_into_an_error_is_unraisable(probe, unraisable):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        probe.relay(None)
        gc.collect()
    assert unraisable == [(RuntimeWarning, "coroutine 'relay' was never awaited")]


def test_destroying_a_suspended_coroutine_closes_it(probe, unraisable):
    closed = []

    async def delegate():
        try:
            await Suspend()
        finally:
            closed.append(True)

    coro = probe.relay(delegate())
    coro.send(None)
    del coro
    assert closed == [True] and unraisable == []

    coro = probe.relay(CloseFails())
    coro.send(None)
    del coro
    assert unraisable == [(OSError, "close failed")]

    coro = probe.stubborn(Suspend(), Suspend())
    coro.send(None)
    del coro
    assert unraisable[1:] == [(RuntimeError, "coroutine ignored GeneratorExit")]


def test_destroying_a_body_suspended_in_an_except_clause_leaves_the_caller_alone(probe, unraisable):
    coro = probe.stubborn(Suspend(), Suspend())
    coro.send(None)
    try:
        raise KeyError("mine")
    except KeyError:
        del coro  # the close fails, so the suspended body is destroyed as it is
        assert repr(sys.exception()) == "KeyError('mine')"
    assert unraisable == [(RuntimeError, "coroutine ignored GeneratorExit")]


# --- garbage collection -------------------------------------------------------

class Loop:
    """An awaitable that holds whatever it is given and suspends on itself."""

    def __await__(self):
        return (yield self)


def cycle_through_delegate(p):
    delegate = Loop()
    coro = delegate.coro = p.relay(delegate)
    return coro


def cycle_through_local(p):
    box = []
    coro = p.relay_all((ready(box), Suspend()))
    box.append(coro)
    return coro


def cycle_through_argument(p):
    holder = []
    coro = p.relay(Suspend(holder))
    holder.append(coro)
    return coro


def cycle_through_name(p):
    class Name(str):
        pass
    coro = p.relay(Suspend())
    coro.__name__ = Name("n")
    coro.__name__.coro = coro
    return coro


def cycle_through_await_wrapper(p):
    delegate = Loop()
    coro = p.relay(delegate)
    delegate.wrapper = coro.__await__()
    return coro


def cycle_through_handled_exception(p):
    class Grab:
        """Hangs the coroutine on the exception that its body is handling."""

        def __await__(self):
            sys.exception().coro = self.__dict__.pop("coro")
            return (yield "tick")

    grab = Grab()
    coro = grab.coro = p.hold_exception(grab)
    return coro


def cycle_through_dispatcher(p):
    class Runner:
        def __call__(self, spec):
            return Loop()
    dispatcher = spawn.InMemorySpawnDispatcher(child_runner=Runner())
    coro = dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k",
                                       specs=(ChildSpec("a"),), return_when="all", timeout_seconds=1)
    dispatcher.coro = coro
    return coro


@pytest.mark.parametrize("make", [cycle_through_delegate, cycle_through_local, cycle_through_argument,
                                  cycle_through_name, cycle_through_dispatcher, cycle_through_await_wrapper,
                                  cycle_through_handled_exception])
def test_suspended_coroutine_in_a_cycle_is_collected(probe, make, unraisable):
    coro = make(probe)
    coro.send(None)
    ref = weakref.ref(coro)
    del coro
    gc.collect()
    assert ref() is None and unraisable == []


# --- exception state ----------------------------------------------------------

def test_handled_exception_stays_with_the_coroutine(probe):
    seen_by_delegate = []

    class Look:
        def __await__(self):
            seen_by_delegate.append(repr(sys.exception()))
            sent = yield "tick"
            seen_by_delegate.append(repr(sys.exception()))
            return sent

    coro = probe.hold_exception(Look())
    try:
        raise KeyError("caller")
    except KeyError:
        assert coro.send(None) == "tick"
        assert repr(sys.exception()) == "KeyError('caller')"
    assert sys.exception() is None
    with pytest.raises(StopIteration) as info:
        coro.send("v")
    value, handled = info.value.value
    assert (value, repr(handled)) == ("v", "ValueError('held')")
    assert seen_by_delegate == ["ValueError('held')"] * 2
    assert sys.exception() is None


def test_thrown_exception_is_chained_to_the_handled_one(probe):
    coro = probe.hold_exception(Suspend())
    coro.send(None)
    with pytest.raises(KeyError) as info:
        coro.throw(KeyError("k"))
    assert repr(info.value.__context__) == "ValueError('held')"


# --- real asyncio ---------------------------------------------------------------

def test_asyncio_run_and_await(probe):
    async def native():
        return await probe.relay(asyncio.sleep(0, "x")) + await probe.relay(probe.relay(asyncio.sleep(0, "y")))
    assert asyncio.run(probe.relay(native())) == "xy"


def test_gather_and_task_group(probe):
    async def main():
        ev = asyncio.Event()
        asyncio.get_running_loop().call_soon(ev.set)
        gathered = await asyncio.gather(probe.relay_all((ev.wait(), asyncio.sleep(0, 1))),
                                        probe.relay(asyncio.sleep(0, 2)))
        async with asyncio.TaskGroup() as tg:
            tasks = [tg.create_task(probe.relay(asyncio.sleep(0, i))) for i in range(3)]
        return gathered, [t.result() for t in tasks]
    assert asyncio.run(main()) == ([[True, 1], 2], [0, 1, 2])


def test_wait_for(probe):
    async def main():
        ev = asyncio.Event()
        asyncio.get_running_loop().call_soon(ev.set)
        finished = await asyncio.wait_for(probe.relay(ev.wait()), timeout=60)
        never = asyncio.get_running_loop().create_future()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.relay(never), timeout=0)
        return finished
    assert asyncio.run(main()) is True


def test_cancelling_throws_into_the_suspension_point(probe):
    log = []

    async def waiter(ev):
        try:
            await ev.wait()
        except asyncio.CancelledError:
            log.append("cancelled inside")
            raise

    async def main():
        ev = asyncio.Event()
        coro = probe.relay(waiter(ev))
        task = asyncio.create_task(coro)
        await asyncio.sleep(0)
        assert coro.cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return coro

    coro = asyncio.run(main())
    assert log == ["cancelled inside"]
    assert coro.cr_await is None and drive(coro, [("send", None)]) == [REUSE]


def test_awaiting_a_coroutine_twice(probe):
    async def main():
        coro = probe.relay(asyncio.sleep(0, 1))
        first = await coro
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro
        return first
    assert asyncio.run(main()) == 1


def test_awaiting_a_coroutine_that_is_being_awaited(probe):
    inner = probe.relay(Suspend())
    outer = probe.relay(inner)
    assert outer.send(None) == "tick"
    other = probe.relay(inner)
    assert drive(other, [("send", None)]) == [("raise", RuntimeError, "coroutine is being awaited already")]
    outer.close()


# --- references -----------------------------------------------------------------

def test_no_reference_leaks(probe):
    arg, value, error = ["arg"], ["value"], KeyError("k")

    def once():
        asyncio.run(probe.relay(asyncio.sleep(0, value)))
        for steps in ([("send", None), ("send", value)], [("send", None), ("throw", error)],
                      [("send", None), ("close",)], [("throw", error)], [("close",)]):
            drive(probe.relay_all((Suspend(arg), Suspend(arg))), steps)
        probe.relay(arg).close()

    def counts():
        error.__traceback__ = error.__context__ = None
        gc.collect()
        return [sys.getrefcount(o) for o in (arg, value, error)]

    once()
    before = counts()
    for _ in range(200):
        once()
    assert counts() == before


# --- a delegate's return value that cannot be made ---------------------------

class Unmakeable(StopIteration):
    def __init__(self, *args):
        raise MemoryError("no StopIteration for you")


class ReturnsUnmakeable:
    """Its throw() finishes with a StopIteration that is still unmade (as an
    iterator written in C leaves it) and whose making fails."""

    def __await__(self):
        return self

    def __next__(self):
        return "tick"

    def throw(self, *args):
        import ctypes
        set_object = ctypes.pythonapi.PyErr_SetObject
        set_object.argtypes = (ctypes.py_object, ctypes.py_object)
        set_object.restype = None
        set_object(Unmakeable, "returned")  # ctypes raises what is set, unnormalised


async def plain_relay(awaitable):
    return await awaitable


@pytest.mark.parametrize("relay", ["ours", "plain"])
def test_failed_stop_iteration_of_a_delegate_raises_the_failure_in_the_body(probe, relay):
    coro = (probe.relay if relay == "ours" else plain_relay)(ReturnsUnmakeable())
    assert coro.send(None) == "tick"
    with pytest.raises(MemoryError, match="no StopIteration for you"):
        coro.throw(KeyError)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
