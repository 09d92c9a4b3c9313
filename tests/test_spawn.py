"""The spawn module: its import of the sibling `exceptions` module, ChildResult,
the SpawnDispatcher contract, and the in-memory dispatcher with its default
child runner."""
import asyncio
import inspect
import shutil
import sys
import typing

import pytest

from support import RUNTIME

from velmor_runtime.core.runtime import exceptions, spawn
from velmor_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from velmor_runtime.core.runtime.spawn import ChildResult, InMemorySpawnDispatcher, SpawnDispatcher


def run(coro):
    """Drives a coroutine that never suspends to its end."""
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    return info.value.value


def enqueue(dispatcher, specs=(), run_id="r1", key="k", return_when="all", **extra):
    return dispatcher.enqueue_children(parent_run_id=run_id, parent_resume_key=key, specs=tuple(specs),
                                       return_when=return_when, timeout_seconds=30, **extra)


def collect(dispatcher, run_id="r1", key="k"):
    return run(dispatcher.collect_results(parent_run_id=run_id, resume_key=key))


def noop_result(child_run_id, agent):
    return {"child_run_id": child_run_id, "spec": {"agent": agent, "inputs": {}, "budget_usd": 0.0},
            "output": {"_noop": True, "agent": agent}, "error": None,
            "cost_usd": 0.0, "tokens": 0, "duration_ms": 0.0}


def error_result(child_run_id, agent, error):
    return {"child_run_id": child_run_id, "spec": {"agent": agent, "inputs": {}, "budget_usd": 0.0},
            "output": None, "error": error, "cost_usd": 0.0, "tokens": 0, "duration_ms": 0.0}


# --- module ------------------------------------------------------------------------

def test_module_namespace():
    assert spawn.__name__ == f"{RUNTIME}.spawn"
    assert spawn.__doc__.startswith("Spawn dispatcher protocol + in-memory default.")
    assert spawn.ChildSpec is ChildSpec and spawn.ReturnWhen is ReturnWhen
    for name in ("Awaitable", "Callable", "Optional", "Protocol", "runtime_checkable"):
        assert getattr(spawn, name) is getattr(typing, name)
    assert not hasattr(spawn, "SpawnAwaited")
    assert spawn.__test__ == {}


@pytest.fixture
def fake_package(tmp_path):
    """A copy of the package whose `exceptions` module the test writes."""
    runtime = tmp_path / "velmor_runtime" / "core" / "runtime"
    runtime.mkdir(parents=True)
    for package in (runtime.parents[1], runtime.parent, runtime):
        (package / "__init__.py").write_text("")
    shutil.copy(spawn.__file__, runtime)
    return tmp_path, runtime / "exceptions.py"


@pytest.mark.parametrize("missing", ["ChildSpec", "ReturnWhen"])
def test_import_fails_cleanly_when_a_name_is_missing(python, fake_package, missing):
    root, exceptions_py = fake_package
    exceptions_py.write_text(f"ChildSpec = ReturnWhen = object\ndel {missing}\n")
    result = python(f"""
        import sys
        sys.path.insert(0, {str(root)!r})
        try:
            import velmor_runtime.core.runtime.spawn
        except ImportError as e:
            print(type(e).__name__, e)
        exceptions = sys.modules["velmor_runtime.core.runtime.exceptions"]
        print("registered:", "velmor_runtime.core.runtime.spawn" in sys.modules)
        setattr(exceptions, {missing!r}, "found later")
        from velmor_runtime.core.runtime import spawn
        print(spawn.{missing})
    """)
    assert result.stdout.splitlines() == [f"ImportError cannot import name {missing}", "registered: False",
                                          "found later"]


def test_import_fails_without_the_sibling_module(python, fake_package):
    root, _ = fake_package
    result = python(f"""
        import sys
        sys.path.insert(0, {str(root)!r})
        import velmor_runtime.core.runtime.spawn
    """, ok=False)
    assert "ModuleNotFoundError: No module named 'velmor_runtime.core.runtime.exceptions'" in result.stderr


# --- ChildResult and the contract ----------------------------------------------------

def test_child_result_is_a_plain_dict():
    assert ChildResult.__bases__ == (dict,)
    assert ChildResult.__doc__.startswith("Dict-shaped child result. Plain dict so it serializes cleanly for resume.")
    assert set(vars(ChildResult)) == {"__module__", "__doc__", "__dict__", "__weakref__"}
    assert ChildResult.__module__ == f"{RUNTIME}.spawn"
    result = ChildResult(child_run_id="c", error=None)
    assert result == {"child_run_id": "c", "error": None} and list(result) == ["child_run_id", "error"]


def test_dispatcher_protocol():
    assert SpawnDispatcher.__doc__.startswith("Enqueue child runs and return their results on resume.")
    assert "Runtime defines the shape; infra implements against Celery + Redis." in SpawnDispatcher.__doc__
    assert typing.Protocol in SpawnDispatcher.__mro__ and SpawnDispatcher._is_runtime_protocol
    assert SpawnDispatcher.enqueue_children.__doc__.startswith(
        "Enqueue child runs; return their child_run_ids. Non-blocking.")
    assert InMemorySpawnDispatcher.__bases__ == (object,)
    for method in ("__init__", "enqueue_children", "collect_results"):
        assert getattr(InMemorySpawnDispatcher, method).__doc__ is None
    assert InMemorySpawnDispatcher.__doc__.startswith("Synchronous, in-process dispatcher. Local dev + tests only.")
    assert spawn._default_noop_child_runner.__doc__.startswith(
        "Default fake child runner \u2014 returns an empty success.")


class HasBoth:
    enqueue_children = collect_results = "not even callable"


class HasOne:
    def enqueue_children(self):
        pass


@pytest.mark.parametrize("obj, expected", [
    (InMemorySpawnDispatcher(), True), (HasBoth(), True), (HasOne(), False), (object(), False)])
def test_isinstance_is_structural(obj, expected):
    assert isinstance(obj, SpawnDispatcher) is expected


ENQUEUE_ANNOTATIONS = {
    "parent_run_id": "str", "parent_resume_key": "str", "specs": "tuple[ChildSpec, ...]",
    "return_when": "ReturnWhen", "timeout_seconds": "float", "group_key": "str | None", "tenant_id": "str | None",
    "parent_trace_id": "str | None", "parent_span_id": "str | None", "parent_sub_user_identity": "dict | None",
    "return": "list[str]",
}
OPTIONAL = ["group_key", "tenant_id", "parent_trace_id", "parent_span_id", "parent_sub_user_identity"]


@pytest.mark.parametrize("owner", [SpawnDispatcher, InMemorySpawnDispatcher])
def test_method_signatures(owner):
    enqueue_children, collect_results = owner.enqueue_children, owner.collect_results
    assert enqueue_children.__annotations__ == ENQUEUE_ANNOTATIONS
    assert enqueue_children.__kwdefaults__ == dict.fromkeys(OPTIONAL)
    assert enqueue_children.__defaults__ is None
    assert enqueue_children.__qualname__ == f"{owner.__name__}.enqueue_children"
    parameters = inspect.signature(enqueue_children).parameters
    assert list(parameters) == ["self", *list(ENQUEUE_ANNOTATIONS)[:-1]]
    assert {p.kind for name, p in parameters.items() if name != "self"} == {inspect.Parameter.KEYWORD_ONLY}
    assert collect_results.__annotations__ == {"parent_run_id": "str", "resume_key": "str",
                                               "return": "dict[str, ChildResult]"}
    assert collect_results.__kwdefaults__ is None


def test_constructor_and_runner_signatures():
    init = InMemorySpawnDispatcher.__init__
    assert init.__kwdefaults__ == {"child_runner": None}
    assert init.__annotations__["child_runner"] == "Optional[Callable[[ChildSpec], Awaitable[ChildResult]]]"
    runner = spawn._default_noop_child_runner
    assert runner.__annotations__ == {"spec": "ChildSpec", "return": "ChildResult"}
    assert runner.__qualname__ == "_default_noop_child_runner"


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


GOOD = {"parent_run_id": "r", "parent_resume_key": "k", "specs": (), "return_when": "all", "timeout_seconds": 1.0}


@pytest.mark.parametrize("args, changes, message", [
    ((1,), {}, "enqueue_children() takes exactly 1 positional argument (2 given)"),
    (("r",), {}, "enqueue_children() takes exactly 1 positional argument (2 given)"),
    ((), {"foo": 1}, "enqueue_children() got an unexpected keyword argument 'foo'"),
    ((), {"parent_run_id": None, "foo": 1}, "enqueue_children() got an unexpected keyword argument 'foo'"),
    ((), {"parent_run_id": ...}, "enqueue_children() needs keyword-only argument parent_run_id"),
    ((), {"parent_run_id": ..., "timeout_seconds": ...},
     "enqueue_children() needs keyword-only argument parent_run_id"),
    ((), {"return_when": ...}, "enqueue_children() needs keyword-only argument return_when"),
    ((), {"timeout_seconds": "30"}, "must be real number, not str"),
    ((), {"timeout_seconds": "30", "parent_run_id": 1}, "must be real number, not str"),
    ((), {"parent_run_id": 1, "specs": []}, "Argument 'parent_run_id' has incorrect type (expected str, got int)"),
    ((), {"parent_resume_key": None}, "Argument 'parent_resume_key' has incorrect type (expected str, got NoneType)"),
    ((), {"specs": []}, "Argument 'specs' has incorrect type (expected tuple, got list)"),
    ((), {"specs": TupleSub()}, "Argument 'specs' has incorrect type (expected tuple, got TupleSub). "),
    ((), {"tenant_id": StrSub("t")}, "Argument 'tenant_id' has incorrect type (expected str, got StrSub). "),
    ((), {"group_key": 1, "tenant_id": 2}, "Argument 'group_key' has incorrect type (expected str, got int)"),
    ((), {"parent_sub_user_identity": DictSub()},
     "Argument 'parent_sub_user_identity' has incorrect type (expected dict, got DictSub). "),
    ((), {"parent_sub_user_identity": []},
     "Argument 'parent_sub_user_identity' has incorrect type (expected dict, got list)"),
])
@pytest.mark.parametrize("owner", [SpawnDispatcher, InMemorySpawnDispatcher])
def test_enqueue_binding_errors(owner, args, changes, message, recwarn):
    kwargs = {k: v for k, v in {**GOOD, **changes}.items() if v is not ...}
    with pytest.raises(TypeError) as info:
        owner.enqueue_children(InMemorySpawnDispatcher(), *args, **kwargs)
    assert str(info.value).startswith(message)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]  # no coroutine was made


@pytest.mark.parametrize("call, message", [
    (lambda d: d.collect_results(parent_run_id="r"), "collect_results() needs keyword-only argument resume_key"),
    (lambda d: d.collect_results("r", resume_key="k"), "collect_results() takes exactly 1 positional argument (2 given)"),
    (lambda d: d.collect_results(parent_run_id="r", resume_key=b"k"),
     "Argument 'resume_key' has incorrect type (expected str, got bytes)"),
    (lambda d: InMemorySpawnDispatcher(lambda spec: None), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda d: spawn._default_noop_child_runner(), "_default_noop_child_runner() takes exactly 1 positional argument (0 given)"),
    (lambda d: spawn._default_noop_child_runner(1, 2), "_default_noop_child_runner() takes exactly 1 positional argument (2 given)"),
])
def test_other_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(InMemorySpawnDispatcher())
    assert str(info.value) == message


@pytest.mark.parametrize("changes", [
    {"timeout_seconds": 30}, {"timeout_seconds": True}, {"tenant_id": None}, {"tenant_id": "t"},
    {"parent_sub_user_identity": {}}, {"specs": (1, "not a spec")}, {"return_when": object()},
    dict.fromkeys(OPTIONAL),
])
def test_protocol_stubs_bind_and_yield_none(changes):
    coro = SpawnDispatcher.enqueue_children(object(), **{**GOOD, **changes})
    assert run(coro) is None
    assert asyncio.run(SpawnDispatcher.collect_results(object(), parent_run_id="r", resume_key="k")) is None


# --- the in-memory dispatcher -----------------------------------------------------------

class Runner:
    """A fake child runner: `outcomes` maps an agent to what its child does."""

    def __init__(self, **outcomes):
        self.outcomes = outcomes
        self.calls = []

    def __call__(self, spec):
        self.calls.append(spec.agent)
        outcome = self.outcomes.get(spec.agent, {"output": {"ran": spec.agent}})
        if callable(outcome):
            return outcome(spec)
        if isinstance(outcome, BaseException):
            raise outcome
        return ready(ChildResult(outcome))


async def ready(value):
    return value


async def raising(error):
    raise error


class YieldsNone:
    def __await__(self):
        return None
        yield


S = [ChildSpec(agent) for agent in ("a", "b", "c")]


def ids(count, run_id="r1", key="k"):
    return [f"inmem-{run_id}-{key}-{i}" for i in range(count)]


def ran(child_run_id, agent):
    return {"output": {"ran": agent}, "child_run_id": child_run_id,
            "spec": {"agent": agent, "inputs": {}, "budget_usd": 0.0}}


BEHAVIOUR = {
    "default runner, all": (
        None, S[:2], "all", ids(2), [noop_result(i, a) for i, a in zip(ids(2), "ab")]),
    "ReturnWhen.ALL runs every child": (
        lambda: Runner(), S, ReturnWhen.ALL, ids(3), [ran(i, a) for i, a in zip(ids(3), "abc")]),
    "empty batch": (
        lambda: Runner(), (), "all", [], []),
    "any: only the first, even when it fails": (
        lambda: Runner(a=RuntimeError("x")), S, "any", ids(1), [error_result(ids(1)[0], "a", "x")]),
    "ReturnWhen.ANY": (
        lambda: Runner(), S, ReturnWhen.ANY, ids(1), [ran(ids(1)[0], "a")]),
    "first_success skips failures and None outputs": (
        lambda: Runner(a=ValueError("boom"), b={"output": None}), S, "first_success", ids(3),
        [error_result(ids(3)[0], "a", "boom"), {"output": None, "child_run_id": ids(3)[1],
                                                "spec": S[1].to_dict()}, ran(ids(3)[2], "c")]),
    "first_success stops at an empty output": (
        lambda: Runner(a={"output": {}}), S, ReturnWhen.FIRST_SUCCESS, ids(1),
        [{"output": {}, "child_run_id": ids(1)[0], "spec": S[0].to_dict()}]),
    "first_success: no success runs all": (
        lambda: Runner(a={}, b={}, c={}), S, "first_success", ids(3),
        [{"child_run_id": i, "spec": s.to_dict()} for i, s in zip(ids(3), S)]),
    "runner's own id and spec are overwritten": (
        lambda: Runner(a={"child_run_id": "mine", "spec": "mine", "x": 1}), S[:1], "all", ids(1),
        [{"child_run_id": ids(1)[0], "spec": S[0].to_dict(), "x": 1}]),
    "a runner that returns something not awaitable": (
        lambda: Runner(a=lambda spec: {}), S[:1], "all", ids(1),
        [error_result(ids(1)[0], "a", "object dict can't be used in 'await' expression")]),
    "an awaitable that yields None": (
        lambda: Runner(a=lambda spec: ready(None)), S[:1], "all", ids(1),
        [error_result(ids(1)[0], "a", "'NoneType' object does not support item assignment")]),
    "an awaitable that raises": (
        lambda: Runner(a=lambda spec: raising(KeyError("gone"))), S[:1], "all", ids(1),
        [error_result(ids(1)[0], "a", "'gone'")]),
    "a result without item assignment": (
        lambda: Runner(a=lambda spec: ready(("not", "a", "mapping"))), S[:1], "all", ids(1),
        [error_result(ids(1)[0], "a", "'tuple' object does not support item assignment")]),
    "a __await__ that returns None": (
        lambda: Runner(a=lambda spec: YieldsNone()), S[:1], "all", ids(1),
        [error_result(ids(1)[0], "a", "'NoneType' object does not support item assignment")]),
}


@pytest.mark.parametrize("runner, specs, return_when, expected_ids, expected_results",
                         BEHAVIOUR.values(), ids=BEHAVIOUR.keys())
def test_enqueue_and_collect(runner, specs, return_when, expected_ids, expected_results):
    dispatcher = InMemorySpawnDispatcher(child_runner=runner and runner())
    child_ids = run(enqueue(dispatcher, specs, return_when=return_when))
    assert child_ids == expected_ids
    batch = dispatcher._pending["r1"]["k"]
    assert list(batch.values()) == expected_results
    assert list(batch) == expected_ids
    assert all(type(r) is ChildResult for r in batch.values())
    assert collect(dispatcher) is batch
    assert collect(dispatcher) == {}
    assert dispatcher._pending == {"r1": {}}


def test_error_entries_keep_the_key_order():
    dispatcher = InMemorySpawnDispatcher(child_runner=Runner(a=RuntimeError("x")))
    run(enqueue(dispatcher, S[:1]))
    entry = collect(dispatcher)[ids(1)[0]]
    assert list(entry) == ["child_run_id", "spec", "output", "error", "cost_usd", "tokens", "duration_ms"]


def test_default_runner_calls_to_dict_before_reading_agent():
    order = []

    class Spec:
        @property
        def agent(self):
            order.append("agent")
            return "a"

        def to_dict(self):
            order.append("to_dict")
            return {"agent": "a"}

    result = run(spawn._default_noop_child_runner(Spec()))
    assert order == ["to_dict", "agent"]
    assert type(result) is ChildResult and list(result) == list(noop_result("", "a"))
    assert result["child_run_id"] == ""
    run(enqueue(InMemorySpawnDispatcher(), [Spec()]))
    assert order[2:] == ["to_dict", "agent", "to_dict"]  # the runner's call, then the dispatcher's


@pytest.mark.parametrize("falsy", [None, 0, "", [], False])
def test_falsy_runner_means_the_default(falsy):
    dispatcher = InMemorySpawnDispatcher(child_runner=falsy)
    assert dispatcher._child_runner is spawn._default_noop_child_runner
    assert dispatcher._pending == {}


def test_default_runner_is_looked_up_at_construction(namespace_order_kept, monkeypatch):
    namespace_order_kept(spawn)
    before = InMemorySpawnDispatcher()
    replacement = Runner()
    monkeypatch.setattr(spawn, "_default_noop_child_runner", replacement)
    after = InMemorySpawnDispatcher()
    assert before._child_runner is not replacement and after._child_runner is replacement
    monkeypatch.delattr(spawn, "_default_noop_child_runner")
    with pytest.raises(NameError, match="^name '_default_noop_child_runner' is not defined$"):
        InMemorySpawnDispatcher()


def test_ids_and_batches_per_pair():
    dispatcher = InMemorySpawnDispatcher(child_runner=Runner())
    assert run(enqueue(dispatcher, S[:1], run_id="a-b", key="c")) == ["inmem-a-b-c-0"]
    assert run(enqueue(dispatcher, S[1:2], run_id="a", key="b-c")) == ["inmem-a-b-c-0"]
    assert collect(dispatcher, "a-b", "c")["inmem-a-b-c-0"]["spec"]["agent"] == "a"
    assert collect(dispatcher, "a", "b-c")["inmem-a-b-c-0"]["spec"]["agent"] == "b"
    assert run(enqueue(dispatcher, S * 4)) == ids(12)  # positions past 9 in plain decimal


def test_a_second_batch_for_the_pair_replaces_the_first():
    dispatcher = InMemorySpawnDispatcher(child_runner=Runner())
    run(enqueue(dispatcher, S))
    run(enqueue(dispatcher, S[2:]))
    assert list(collect(dispatcher).values()) == [ran(ids(1)[0], "c")]


def test_collect_for_unknown_pairs_creates_nothing():
    dispatcher = InMemorySpawnDispatcher()
    first, second = collect(dispatcher, "nobody"), collect(dispatcher, "nobody")
    assert first == {} and first is not second
    run(enqueue(dispatcher, S[:1]))
    assert collect(dispatcher, "r1", "other") == {}
    assert dispatcher._pending == {"r1": {"k": dispatcher._pending["r1"]["k"]}}


@pytest.mark.parametrize("stored, message", [
    ([1], "Expected dict, got list"), ("x", "Expected dict, got str"), (DictSub(), "Expected dict, got DictSub")])
def test_collect_returns_only_plain_dicts(stored, message):
    dispatcher = InMemorySpawnDispatcher()
    dispatcher._pending["r1"] = {"k": stored}
    with pytest.raises(TypeError) as info:
        run(dispatcher.collect_results(parent_run_id="r1", resume_key="k"))
    assert str(info.value) == message
    assert dispatcher._pending == {"r1": {}}  # popped before the check, as the Python would


def test_collect_none_is_passed_through():
    dispatcher = InMemorySpawnDispatcher()
    dispatcher._pending["r1"] = {"k": None}
    assert collect(dispatcher) is None


class BrokenSpec:
    agent = "broken"

    def to_dict(self):
        raise ValueError("no dict")


class NoMethods:
    pass


class Mapping:
    """Takes item assignment but has no get()."""

    def __setitem__(self, key, value):
        pass


class Comparison:
    def __eq__(self, other):
        raise ZeroDivisionError("compared")


@pytest.mark.parametrize("runner, specs, return_when, error, message", [
    (None, [S[0], BrokenSpec()], "all", ValueError, "no dict"),
    (lambda: Runner(), [S[0], NoMethods()], "all", AttributeError, "'NoMethods' object has no attribute 'to_dict'"),
    (lambda: Runner(a=lambda spec: ready(Mapping())), S[:1], "first_success", AttributeError,
     "'Mapping' object has no attribute 'get'"),
    (lambda: Runner(a=KeyboardInterrupt()), S[:1], "all", KeyboardInterrupt, ""),
    (lambda: Runner(), S[:1], Comparison(), ZeroDivisionError, "compared"),
])
def test_failures_that_store_nothing(runner, specs, return_when, error, message):
    dispatcher = InMemorySpawnDispatcher(child_runner=runner and runner())
    with pytest.raises(error) as info:
        run(enqueue(dispatcher, specs, return_when=return_when))
    assert str(info.value) == message
    assert dispatcher._pending == {}


def test_a_failing_error_entry_keeps_the_first_failure_as_context():
    dispatcher = InMemorySpawnDispatcher(child_runner=Runner(broken=RuntimeError("runner failed")))
    with pytest.raises(ValueError) as info:
        run(enqueue(dispatcher, [BrokenSpec()]))
    assert repr(info.value.__context__) == "RuntimeError('runner failed')"
    assert sys.exception() is None


def test_shared_constants():
    first = collect_after(InMemorySpawnDispatcher())
    second = collect_after(InMemorySpawnDispatcher(child_runner=Runner(a=RuntimeError("x"))))
    for key_a, key_b in zip(first, second):
        assert key_a is key_b
    assert first["cost_usd"] is second["cost_usd"] and first["duration_ms"] is second["cost_usd"]


def collect_after(dispatcher):
    run(enqueue(dispatcher, S[:1]))
    return collect(dispatcher)[ids(1)[0]]


# --- on a real event loop ------------------------------------------------------------------

class EventRunner:
    """A runner whose children wait for an asyncio.Event that the test sets."""

    def __init__(self):
        self.event = asyncio.Event()
        self.log = []

    async def __call__(self, spec):
        self.log.append(f"start {spec.agent}")
        try:
            await self.event.wait()
        except asyncio.CancelledError:
            self.log.append(f"cancelled {spec.agent}")
            raise
        self.log.append(f"end {spec.agent}")
        return ChildResult(output={"agent": spec.agent})


def test_children_suspend_and_resume_one_after_another():
    runner = EventRunner()
    dispatcher = InMemorySpawnDispatcher(child_runner=runner)

    async def main():
        task = asyncio.create_task(enqueue(dispatcher, S[:2]))
        await asyncio.sleep(0)
        assert runner.log == ["start a"] and dispatcher._pending == {}
        runner.event.set()
        child_ids = await task
        return child_ids, await dispatcher.collect_results(parent_run_id="r1", resume_key="k")

    child_ids, batch = asyncio.run(main())
    assert runner.log == ["start a", "end a", "start b", "end b"]
    assert child_ids == ids(2) and [r["output"] for r in batch.values()] == [{"agent": "a"}, {"agent": "b"}]


def test_cancelling_a_suspended_child_stores_nothing():
    runner = EventRunner()
    dispatcher = InMemorySpawnDispatcher(child_runner=runner)

    async def main():
        task = asyncio.create_task(enqueue(dispatcher, S))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert runner.log == ["start a", "cancelled a"]
    assert dispatcher._pending == {}


def test_concurrent_batches_in_a_task_group_and_gather():
    runner = EventRunner()
    dispatcher = InMemorySpawnDispatcher(child_runner=runner)

    async def main():
        async with asyncio.TaskGroup() as group:
            first = group.create_task(enqueue(dispatcher, S[:1], run_id="p1"))
            second = group.create_task(enqueue(dispatcher, S[1:2], run_id="p2"))
            await asyncio.sleep(0)
            assert await dispatcher.collect_results(parent_run_id="p1", resume_key="k") == {}
            runner.event.set()
        return await asyncio.gather(first, second, dispatcher.collect_results(parent_run_id="p2", resume_key="k"))

    first, second, batch = asyncio.run(main())
    assert (first, second) == (ids(1, "p1"), ids(1, "p2"))
    assert list(batch) == ids(1, "p2")
    assert list(dispatcher._pending) == ["p1", "p2"]


def test_wait_for_around_a_batch():
    runner = EventRunner()
    dispatcher = InMemorySpawnDispatcher(child_runner=runner)

    async def main():
        asyncio.get_running_loop().call_soon(runner.event.set)
        return await asyncio.wait_for(enqueue(dispatcher, S[:1]), timeout=60)

    assert asyncio.run(main()) == ids(1)
