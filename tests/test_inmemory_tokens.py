"""InMemoryTokenSemaphore: the contract it meets, the choices it documents,
and admission that stays exact when several threads share one semaphore.

The contract and the documented choices are one table of cases that runs
against RedisTokenSemaphore too (the `make` fixture), on a real redis-server."""
import inspect
import sys
import threading

import pytest

from velmor_runtime.core.runtime import inmemory_tokens
from velmor_runtime.core.runtime.inmemory_tokens import InMemoryTokenSemaphore
from velmor_runtime.core.runtime.tokens import TokenSemaphore


# ---------------------------------------------------------------------------
# The implementations that share the table of cases. `make(**options)` builds
# a fresh semaphore with the constructor's keyword options.


@pytest.fixture(params=["in-memory", "redis"])
def make(request):
    if request.param == "in-memory":
        return InMemoryTokenSemaphore
    client = request.getfixturevalue("redis_client")
    namespace = request.getfixturevalue("namespace")
    from velmor_runtime.redis import RedisTokenSemaphore
    return lambda **options: RedisTokenSemaphore(client, namespace=namespace, **options)


# ---------------------------------------------------------------------------
# Contract and binding


def test_module_holds_only_the_semaphore():
    public = [name for name in vars(inmemory_tokens) if not name.startswith("__")]
    assert public == ["InMemoryTokenSemaphore"]
    assert InMemoryTokenSemaphore.__module__ == "velmor_runtime.core.runtime.inmemory_tokens"


def test_satisfies_the_protocol_structurally(make):
    sem = make()
    assert isinstance(sem, TokenSemaphore)
    assert type(sem).__mro__ == (type(sem), object)


@pytest.mark.parametrize("name", ["try_acquire", "release", "set_capacity"])
def test_protocol_methods_bind_as_the_protocol_declares(make, name):
    cls = type(make())
    ours, contract = getattr(cls, name), getattr(TokenSemaphore, name)
    assert inspect.signature(ours) == inspect.signature(contract)
    assert ours.__annotations__ == contract.__annotations__
    assert ours.__qualname__ == f"{cls.__name__}.{name}"
    assert not inspect.iscoroutinefunction(ours)


@pytest.mark.parametrize("call, message", [
    (lambda s: s.try_acquire(), "try_acquire() takes exactly 2 positional arguments (1 given)"),
    (lambda s: s.try_acquire(None), "Argument 'queue' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.release(1), "Argument 'queue' has incorrect type (expected str, got int)"),
    (lambda s: s.release(b"q"), "Argument 'queue' has incorrect type (expected str, got bytes)"),
    (lambda s: s.set_capacity("q", "3"), "Argument 'count' has incorrect type (expected int, got str)"),
    (lambda s: s.set_capacity(1, "x"), "Argument 'count' has incorrect type (expected int, got str)"),
    (lambda s: s.set_capacity(queue="q"), "set_capacity() takes exactly 3 positional arguments (2 given)"),
    (lambda s: s.try_acquire(name="q"), "try_acquire() got an unexpected keyword argument 'name'"),
    (lambda s: type(s)(default_capacity="2") if type(s) is InMemoryTokenSemaphore
     else type(s)(s._client, default_capacity="2"),
     "Argument 'default_capacity' has incorrect type (expected int, got str)"),
])
def test_binding_errors_change_nothing(make, call, message):
    sem = make()
    sem.set_capacity("q", 1)
    assert sem.try_acquire("q")
    with pytest.raises(TypeError) as e:
        call(sem)
    assert str(e.value) == message
    assert (sem.capacity("q"), sem.held_count("q")) == (1, 1)


def test_options_are_keyword_only():
    with pytest.raises(TypeError) as e:
        InMemoryTokenSemaphore(2)
    assert str(e.value) == "__init__() takes exactly 1 positional argument (2 given)"


def test_str_subclass_queue_is_refused(make):
    class Name(str):
        pass
    with pytest.raises(TypeError, match=r"^Argument 'queue' has incorrect type \(expected str, got Name\)\. "):
        make().try_acquire(Name("q"))


# ---------------------------------------------------------------------------
# Documented choices, as sequences of calls on one semaphore. Each step is
# (method, args, expected result), and after it the queue "q" must show the
# expected (capacity, held) pair.

SCENARIOS = {
    "an unset queue has one token": [
        ("try_acquire", ("q",), True, (1, 1)),
        ("try_acquire", ("q",), False, (1, 1)),
        ("release", ("q",), None, (1, 0)),
        ("try_acquire", ("q",), True, (1, 1)),
    ],
    "release without an acquire stays at zero": [
        ("release", ("q",), None, (1, 0)),
        ("release", ("q",), None, (1, 0)),
        ("try_acquire", ("q",), True, (1, 1)),
        ("try_acquire", ("q",), False, (1, 1)),
    ],
    "extra releases after the held ones are ignored": [
        ("set_capacity", ("q", 2), None, (2, 0)),
        ("try_acquire", ("q",), True, (2, 1)),
        ("release", ("q",), None, (2, 0)),
        ("release", ("q",), None, (2, 0)),
        ("try_acquire", ("q",), True, (2, 1)),
        ("try_acquire", ("q",), True, (2, 2)),
        ("try_acquire", ("q",), False, (2, 2)),
    ],
    "lowering the capacity keeps held tokens": [
        ("set_capacity", ("q", 3), None, (3, 0)),
        ("try_acquire", ("q",), True, (3, 1)),
        ("try_acquire", ("q",), True, (3, 2)),
        ("try_acquire", ("q",), True, (3, 3)),
        ("set_capacity", ("q", 1), None, (1, 3)),
        ("try_acquire", ("q",), False, (1, 3)),
        ("release", ("q",), None, (1, 2)),
        ("try_acquire", ("q",), False, (1, 2)),
        ("release", ("q",), None, (1, 1)),
        ("try_acquire", ("q",), False, (1, 1)),
        ("release", ("q",), None, (1, 0)),
        ("try_acquire", ("q",), True, (1, 1)),
    ],
    "raising the capacity admits more at once": [
        ("try_acquire", ("q",), True, (1, 1)),
        ("try_acquire", ("q",), False, (1, 1)),
        ("set_capacity", ("q", 2), None, (2, 1)),
        ("try_acquire", ("q",), True, (2, 2)),
    ],
    "capacity zero admits nothing": [
        ("set_capacity", ("q", 0), None, (0, 0)),
        ("try_acquire", ("q",), False, (0, 0)),
        ("release", ("q",), None, (0, 0)),
        ("try_acquire", ("q",), False, (0, 0)),
    ],
    "count is converted as the binding converts ints": [
        ("set_capacity", ("q", 2.9), None, (2, 0)),
        ("set_capacity", ("q", True), None, (1, 0)),
        ("set_capacity", ("q", 10**30), None, (10**30, 0)),
        ("try_acquire", ("q",), True, (10**30, 1)),
    ],
    "queues are independent": [
        ("set_capacity", ("other", 0), None, (1, 0)),
        ("try_acquire", ("other",), False, (1, 0)),
        ("try_acquire", ("q",), True, (1, 1)),
        ("try_acquire", ("third",), True, (1, 1)),
        ("release", ("other",), None, (1, 1)),
        ("release", ("third",), None, (1, 1)),
    ],
}


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_documented_choices(make, steps):
    sem = make()
    for i, (method, args, expected, state) in enumerate(steps):
        result = getattr(sem, method)(*args)
        assert result is expected, f"step {i}: {method}{args}"
        assert (sem.capacity("q"), sem.held_count("q")) == state, f"step {i}: {method}{args}"
        assert type(sem.capacity("q")) is int and type(sem.held_count("q")) is int


@pytest.mark.parametrize("default, admitted", [(1, 1), (3, 3), (0, 0), (2.5, 2)])
def test_default_capacity_applies_to_every_unset_queue(make, default, admitted):
    sem = make(default_capacity=default)
    for queue in ("a", "b"):
        assert [sem.try_acquire(queue) for _ in range(admitted + 1)] == [True] * admitted + [False]
        assert sem.capacity(queue) == admitted
    sem.set_capacity("a", admitted + 1)
    assert sem.try_acquire("a") and not sem.try_acquire("b")


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_capacity("q", -1), "capacity must not be negative: -1"),
    (lambda s: s.set_capacity("q", -10**30), f"capacity must not be negative: {-10**30}"),
    (lambda s: s.set_capacity("q", -0.5 - 1), "capacity must not be negative: -1"),
    (lambda s: type(s)(default_capacity=-2) if type(s) is InMemoryTokenSemaphore
     else type(s)(s._client, default_capacity=-2), "default_capacity must not be negative: -2"),
])
def test_negative_counts_are_refused_and_change_nothing(make, call, message):
    sem = make()
    sem.set_capacity("q", 2)
    assert sem.try_acquire("q")
    with pytest.raises(ValueError) as e:
        call(sem)
    assert str(e.value) == message
    assert (sem.capacity("q"), sem.held_count("q")) == (2, 1)


def test_docstring_states_the_choices():
    doc = " ".join(InMemoryTokenSemaphore.__doc__.split())
    for phrase in [
        "A queue whose capacity was never set has ``default_capacity`` tokens, 1 unless",
        "refuses a negative count with ValueError",
        "Lowering a capacity below the tokens held keeps those tokens valid",
        "a queue's count never goes below zero",
        "``try_acquire`` never blocks",
        "each call is one atomic step",
    ]:
        assert phrase in doc, phrase


@pytest.mark.parametrize("attribute, value, message", [
    ("_held", [], "InMemoryTokenSemaphore._held must be a dict, not list"),
    ("_capacities", None, "InMemoryTokenSemaphore._capacities must be a dict, not NoneType"),
])
def test_state_replaced_from_outside_is_refused(attribute, value, message):
    sem = InMemoryTokenSemaphore()
    setattr(sem, attribute, value)
    for call in (lambda: sem.try_acquire("q"), lambda: sem.release("q"), lambda: sem.set_capacity("q", 1)):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message


# ---------------------------------------------------------------------------
# Several threads on one semaphore. A tiny switch interval makes the
# interpreter hand the lock between threads as often as it can, so that a
# test-then-update that was not atomic would let threads interleave inside it.


@pytest.fixture
def busy_switching():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def run_threads(count, work):
    start = threading.Barrier(count)
    errors = []

    def main(index):
        try:
            start.wait()
            work(index)
        except BaseException as e:  # reported by the test below
            errors.append(e)

    threads = [threading.Thread(target=main, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_racing_acquires_hand_out_exactly_the_capacity(busy_switching):
    # Many small queues, so that many moments arrive where the last free token
    # of a queue is contested; every thread tries each queue a few times.
    sem = InMemoryTokenSemaphore()
    capacities = {f"q{i}": 1 + i % 5 for i in range(2000)}
    for queue, capacity in capacities.items():
        sem.set_capacity(queue, capacity)
    threads = 8
    won = {queue: [0] * threads for queue in capacities}

    def grab(index):
        for queue in capacities:
            for _ in range(3):
                won[queue][index] += sem.try_acquire(queue)

    run_threads(threads, grab)
    assert {q: sum(w) for q, w in won.items()} == capacities
    assert {q: sem.held_count(q) for q in capacities} == capacities


def test_tokens_in_use_never_exceed_the_capacity(busy_switching):
    sem = InMemoryTokenSemaphore()
    capacities = {"light": 3, "heavy": 1}
    for queue, capacity in capacities.items():
        sem.set_capacity(queue, capacity)
    in_use = dict.fromkeys(capacities, 0)
    peak = dict.fromkeys(capacities, 0)
    admitted = [0]
    books = threading.Lock()

    def work(index):
        queue = "heavy" if index % 2 else "light"
        for _ in range(2000):
            if not sem.try_acquire(queue):
                continue
            with books:
                in_use[queue] += 1
                peak[queue] = max(peak[queue], in_use[queue])
                admitted[0] += 1
            with books:
                in_use[queue] -= 1
            sem.release(queue)

    run_threads(8, work)
    assert all(peak[q] <= capacities[q] for q in capacities), peak
    assert admitted[0] > 0
    assert [sem.held_count(q) for q in capacities] == [0, 0]


def test_stray_releases_from_other_threads_never_go_below_zero(busy_switching):
    sem = InMemoryTokenSemaphore()
    sem.set_capacity("q", 2)

    def work(index):
        for _ in range(300):
            if index % 2:
                sem.release("q")  # never acquired: must not push the count below zero
            elif sem.try_acquire("q"):
                sem.release("q")

    run_threads(6, work)
    assert sem.held_count("q") == 0
    assert [sem.try_acquire("q") for _ in range(3)] == [True, True, False]
