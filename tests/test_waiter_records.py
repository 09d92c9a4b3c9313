"""The three waiter records and SignalWaiter.matches."""
import copy
import dataclasses
import math
import pickle
import types

import pytest

from velmor_runtime.core.runtime import waiters
from velmor_runtime.core.runtime.waiters import SignalWaiter, TimerWaiter, UserInputWaiter

from differential import on_both_sides

MISSING = dataclasses.MISSING

RECORDS = [
    # class, docstring, fields as (name, annotation, default)
    (SignalWaiter, "One parent run awaiting one named signal + match predicate.", [
        ("parent_run_id", "str", MISSING), ("resume_key", "str", MISSING), ("signal_name", "str", MISSING),
        ("match", "dict[str, Any]", MISSING), ("timeout_at_unix", "float", 0.0)]),
    (TimerWaiter, "One parent run awaiting a deliberate timer.", [
        ("parent_run_id", "str", MISSING), ("resume_key", "str", MISSING), ("resume_at_unix", "float", MISSING)]),
    (UserInputWaiter, "One parent run awaiting typed user input.", [
        ("parent_run_id", "str", MISSING), ("resume_key", "str", MISSING), ("question", "str", MISSING),
        ("choices", "Optional[list[str]]", None), ("timeout_at_unix", "float", 0.0)]),
]


@pytest.mark.parametrize("cls, doc, fields", RECORDS, ids=lambda v: getattr(v, "__name__", None))
def test_record_shape(cls, doc, fields):
    assert dataclasses.is_dataclass(cls)
    assert (cls.__doc__, cls.__module__, cls.__qualname__) == (doc, waiters.__name__, cls.__name__)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == fields
    assert cls.__match_args__ == tuple(name for name, _, _ in fields)
    assert cls.__hash__ is None


def test_records_come_before_the_duration_table():
    names = list(vars(waiters))
    order = [names.index(n) for n in ("SignalWaiter", "TimerWaiter", "UserInputWaiter", "_DURATION_UNITS")]
    assert order == sorted(order)


def test_construction_and_defaults():
    with pytest.raises(TypeError, match="resume_at_unix"):
        TimerWaiter("run", "key")
    asked = UserInputWaiter("run", "key", "Proceed?")
    assert (asked.choices, asked.timeout_at_unix) == (None, 0.0)
    a, b = SignalWaiter("run", "key", "approved"), SignalWaiter("run", "key", "approved")
    assert a.match == {} and a.match is not b.match
    a.match["status"] = "ok"
    assert b.match == {}
    assert dataclasses.fields(SignalWaiter)[3].default_factory is dict
    # Annotations are not enforced.
    assert TimerWaiter(1, None, "soon").resume_at_unix == "soon"


def test_equality_repr_and_hashing():
    timer = TimerWaiter("run", "key", 10.0)
    assert timer == TimerWaiter(parent_run_id="run", resume_key="key", resume_at_unix=10)
    assert timer != TimerWaiter("run", "other", 10.0)
    assert timer != ("run", "key", 10.0)
    assert repr(timer) == "TimerWaiter(parent_run_id='run', resume_key='key', resume_at_unix=10.0)"
    assert repr(UserInputWaiter("r", "k", "q", ["y", "n"])) == \
        "UserInputWaiter(parent_run_id='r', resume_key='k', question='q', choices=['y', 'n'], timeout_at_unix=0.0)"
    for record in (timer, SignalWaiter("r", "k", "s"), UserInputWaiter("r", "k", "q")):
        with pytest.raises(TypeError, match="unhashable"):
            hash(record)


@pytest.mark.parametrize("record", [
    SignalWaiter("run", "key", "approved", {"who": {"id": 7}}, 99.5),
    TimerWaiter("run", "key", 1700000000.25),
    UserInputWaiter("run", "key", "Pick one", ["a", "b"], 12.0),
], ids=lambda r: type(r).__name__)
def test_pickle_copy_replace_and_asdict(record):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(record, protocol))
        assert type(restored) is type(record) and restored == record
    deep = copy.deepcopy(record)
    assert deep == record and deep is not record
    changed = dataclasses.replace(record, resume_key="later")
    assert changed.resume_key == "later" and changed.parent_run_id == "run"
    assert list(dataclasses.asdict(record)) == [f.name for f in dataclasses.fields(record)]


# --- matches ----------------------------------------------------------------------

NAN = math.nan

MATCHES = [
    # predicate, signal name, payload, result
    ({}, "approved", {}, True),
    ({}, "approved", {"anything": [1, 2]}, True),
    ({}, "rejected", {}, False),
    ({"status": "ok"}, "approved", {"status": "ok", "extra": 1}, True),
    ({"status": "ok"}, "approved", {"status": "failed"}, False),
    ({"status": "ok"}, "approved", {}, False),
    ({"status": "ok"}, "rejected", {"status": "ok"}, False),
    ({"reviewer": None}, "approved", {}, True),
    ({"reviewer": None}, "approved", {"reviewer": None}, True),
    ({"reviewer": None}, "approved", {"reviewer": "ann"}, False),
    ({"count": 1}, "approved", {"count": 1.0}, True),
    ({"count": 1}, "approved", {"count": True}, True),
    ({"count": 1}, "approved", {"count": "1"}, False),
    ({"who": {"id": 7}}, "approved", {"who": {"id": 7}}, True),
    ({"who": {"id": 7}}, "approved", {"who": {"id": 7, "name": "ann"}}, False),  # shallow, not a subset
    ({"a": 1, "b": 2}, "approved", {"b": 2, "a": 1}, True),
    ({"a": 1, "b": 2}, "approved", {"a": 1, "b": 3}, False),
    ({"x": NAN}, "approved", {"x": NAN}, False),  # the same NaN object still differs, as with `!=`
    ({(1, 2): "t"}, "approved", {(1, 2): "t"}, True),
]


@pytest.mark.parametrize("predicate, name, payload, expected", MATCHES)
def test_matches(predicate, name, payload, expected):
    waiter = SignalWaiter("run", "key", "approved", predicate)
    assert waiter.matches(name, payload) is expected
    assert waiter.matches(signal_name=name, payload=payload) is expected


class Recorder:
    """A predicate value that records each comparison and answers as told."""

    def __init__(self, log, name, differs):
        self.log, self.name, self.differs = log, name, differs

    def __ne__(self, other):
        self.log.append(self.name)
        if isinstance(self.differs, Exception):
            raise self.differs
        return self.differs

    __hash__ = None


def test_comparison_order_and_early_exit():
    log = []
    predicate = {"a": Recorder(log, "a", False), "b": Recorder(log, "b", True), "c": Recorder(log, "c", False)}
    assert SignalWaiter("run", "key", "s", predicate).matches("s", {"a": 1, "b": 2, "c": 3}) is False
    assert log == ["a", "b"]


def test_payload_value_is_on_the_left_of_the_comparison():
    log = []
    waiter = SignalWaiter("run", "key", "s", {"k": Recorder(log, "predicate", True)})
    assert waiter.matches("s", {"k": Recorder(log, "payload", False)}) is True
    assert log == ["payload"]


def test_errors_from_equality_propagate():
    waiter = SignalWaiter("run", "key", "s", {"a": Recorder([], "a", LookupError("no compare"))})
    with pytest.raises(LookupError, match="no compare"):
        waiter.matches("s", {"a": 1})


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("args, message", [
    (("s", None), r"^Argument 'payload' has incorrect type \(expected dict, got NoneType\)$"),
    ((b"s", {}), r"^Argument 'signal_name' has incorrect type \(expected str, got bytes\)$"),
    (("s", DictSub()), r"^Argument 'payload' has incorrect type \(expected dict, got DictSub\)\. Subclasses"),
    ((StrSub("s"), {}), r"^Argument 'signal_name' has incorrect type \(expected str, got StrSub\)\. Subclasses"),
    (("s",), r"^matches\(\) takes exactly 3 positional arguments \(2 given\)$"),
])
def test_matches_rejects_arguments_before_comparing(args, message):
    log = []
    waiter = SignalWaiter("run", "key", "s", {"a": Recorder(log, "a", False)})
    with pytest.raises(TypeError, match=message):
        waiter.matches(*args)
    assert log == []


def test_predicate_other_than_a_dict():
    waiter = SignalWaiter("run", "key", "s", types.MappingProxyType({"k": 1}))
    assert waiter.matches("s", {"k": 1}) is True
    assert waiter.matches("s", {"k": 2}) is False
    waiter.match = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        waiter.matches("s", {})
    assert waiter.matches("other", {}) is False  # the name is compared first


def test_predicate_changed_while_comparing_is_reported():
    waiter = SignalWaiter("run", "key", "s")

    class Grows:
        def __ne__(self, other):
            waiter.match["late"] = 1
            return False
        __hash__ = None

    waiter.match["first"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        waiter.matches("s", {})


def _grow(d):
    d["late"] = 1


def _swap_key(d):  # same size, another key
    d.pop(next(iter(d)))
    d["other"] = 0


def _drop_rest(d):
    for key in list(d)[1:]:
        del d[key]


def _replace_values(d):
    for key in d:
        d[key] = "changed"


@pytest.mark.parametrize("mutate", [_grow, _swap_key, _drop_rest, _replace_values])
@pytest.mark.parametrize("at", [0, 1, 2])
def test_predicate_mutated_during_the_walk_as_the_dict_iterator_sees_it(mutate, at):
    # The dict walk stands in for `for k, v in self.match.items()`: whatever
    # a comparison does to the predicate, the outcome is the iterator's.
    def scenario(m):
        calls = []

        class Mutates:
            def __ne__(self, other):
                calls.append(other)
                if len(calls) == at + 1:
                    mutate(waiter.match)
                return False
            __hash__ = None

        waiter = m.waiters.SignalWaiter("run", "key", "s", {"a": Mutates(), "b": Mutates(), "c": Mutates()})
        return waiter.matches("s", {"a": 1, "b": 2, "c": 3, "other": 4}), calls, dict(waiter.match) == {}

    ours, theirs = on_both_sides(scenario)
    assert ours == theirs


def test_unhashable_predicate_key_raises():
    class Pairs:
        def items(self):
            return [([1], "v")]

    waiter = SignalWaiter("run", "key", "s", Pairs())
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        waiter.matches("s", {})


@pytest.mark.parametrize("items, error, message", [
    ([("k", 1, 2)], ValueError, r"too many values to unpack \(expected 2\)"),
    ([("k",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([["k", 1]], None, None),
])
def test_items_are_unpacked_as_pairs(items, error, message):
    class Pairs:
        def items(self):
            return items

    waiter = SignalWaiter("run", "key", "s", Pairs())
    if error is None:
        assert waiter.matches("s", {"k": 1}) is True
    else:
        with pytest.raises(error, match=message):
            waiter.matches("s", {"k": 1})


def test_matches_description():
    f = vars(SignalWaiter)["matches"]
    assert f.__qualname__ == "SignalWaiter.matches"
    assert f.__annotations__ == {"signal_name": "str", "payload": "dict", "return": "bool"}
    assert "shallow" in f.__doc__.lower()
    assert f.__defaults__ is None
