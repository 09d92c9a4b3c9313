"""The object types of the binding layer and the garbage collector: each one
that can hold other objects is tracked and shows them to the collector, and
cycles through function objects are collected. Cycles through coroutines and
what they await are in test_coroutine.py."""
import gc

from velmor_runtime.core.runtime import spawn, spendrail, waiters
from velmor_runtime.core.runtime.exceptions import ChildSpec


class Loop:
    def __await__(self):
        return (yield self)


def suspended_enqueue():
    async def runner(spec):
        return await Loop()
    dispatcher = spawn.InMemorySpawnDispatcher(child_runner=runner)
    specs = (ChildSpec("a"),)
    coro = dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=specs,
                                       return_when="all", timeout_seconds=1)
    delegate = coro.send(None)
    return coro, dispatcher, specs, delegate


def test_function_objects_are_tracked_and_show_what_they_hold():
    for f in (spendrail.BudgetLedger.debit, spendrail.BudgetLedger.check_depth, waiters.parse_duration):
        f.note = object()  # makes the __dict__
        try:
            referents = gc.get_referents(f)
            assert gc.is_tracked(f)
            held = [f.__globals__, f.__code__, f.__dict__, f.__annotations__, f.__doc__, f.__module__, f.__name__,
                    f.__qualname__, f.__defaults__, f.__kwdefaults__]
            for obj in filter(lambda o: o is not None, held):
                assert any(r is obj for r in referents), obj
        finally:
            del f.note


def test_assigned_defaults_are_shown_to_the_collector():
    f = waiters.parse_duration
    defaults, kwdefaults = (object(),), {"x": object()}
    f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
    try:
        referents = gc.get_referents(f)
        assert any(r is defaults for r in referents) and any(r is kwdefaults for r in referents)
    finally:
        f.__defaults__ = f.__kwdefaults__ = None


def test_coroutines_and_their_await_iterators_show_what_they_hold():
    coro, dispatcher, specs, delegate = suspended_enqueue()
    try:
        referents = gc.get_referents(coro)
        assert gc.is_tracked(coro)
        # the bound arguments, the awaited iterator, and the locals kept across the await
        for held in (dispatcher, specs, "r", "k", "all", 1.0):
            assert any(r is held or (r == held and type(r) is type(held)) for r in referents), held
        assert any(r is coro.cr_await for r in referents)
        assert any(type(r) is dict and r == {} for r in referents)  # results so far
        assert ["inmem-r-k-0"] in referents  # the ids made so far
        wrapper = coro.__await__()
        assert gc.is_tracked(wrapper) and gc.get_referents(wrapper) == [coro]
    finally:
        coro.close()
    # Finished, it keeps only its function and names.
    assert gc.get_referents(coro) == [spawn.InMemorySpawnDispatcher.enqueue_children, "enqueue_children",
                                      "InMemorySpawnDispatcher.enqueue_children"]


def test_a_function_in_a_cycle_is_collected(python):
    # A function object becomes garbage only once its module lets go of it,
    # so this runs in an interpreter of its own.
    result = python("""
        import gc, weakref
        from velmor_runtime.core.runtime import spawn
        from velmor_runtime.core.runtime.exceptions import ChildSpec

        f = spawn.__dict__.pop("_default_noop_child_runner")
        f.itself = f                      # through its __dict__
        f.__defaults__ = (f,)             # through its defaults
        f.__kwdefaults__ = {"x": f}
        f.pending = f(ChildSpec("a"))     # through a coroutine that holds it
        f.pending.close()
        f.waiting = f(ChildSpec("b"))     # a coroutine never started: warns when collected
        ref = weakref.ref(f)
        del f
        gc.collect()
        print(ref() is None)
    """)
    assert result.stdout.strip() == "True"
    assert "coroutine '_default_noop_child_runner' was never awaited" in result.stderr
