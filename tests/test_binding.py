"""Argument binding, conversions, exact-type checks and return conversion,
through a few representative functions, on both call protocols."""
import sys

import pytest

from velmor_runtime.core.runtime.faultsort import classify_failure
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.tokens import TokenSemaphore

get_policy = NoOpPolicyProvider.get_policy
set_capacity = TokenSemaphore.set_capacity
SELF = object()


class StrSub(str):
    pass


class DictSub(dict):
    pass


def vector_call(f, args, kwargs):
    return f(*args, **kwargs)


def tuple_dict_call(f, args, kwargs):
    # The slot wrapper hands the tuple and dict straight to the type's call slot.
    return type(f).__call__(f, *args, **kwargs)


protocols = pytest.mark.parametrize("call", [vector_call, tuple_dict_call], ids=["vector", "tuple-dict"])

NOTE = (". Subclasses of built-in types are refused here, more strictly than PEP 484 asks; "
        "a build with VELMOR_ACCEPT_BUILTIN_SUBCLASSES=ON accepts them.")

REJECTED = [
    # counts: exactly / singular / plural
    (get_policy, (SELF,), {}, "get_policy() takes exactly 2 positional arguments (1 given)"),
    (get_policy, (SELF, "a", "b"), {}, "get_policy() takes exactly 2 positional arguments (3 given)"),
    (classify_failure, (), {}, "classify_failure() takes exactly 1 positional argument (0 given)"),
    (classify_failure, ({}, {}), {}, "classify_failure() takes exactly 1 positional argument (2 given)"),
    # too many positionals are reported before any keyword problem
    (classify_failure, ({}, {}), {"bogus": 1}, "classify_failure() takes exactly 1 positional argument (2 given)"),
    # keywords
    (classify_failure, ({},), {"envelope_data": {}},
     "classify_failure() got multiple values for keyword argument 'envelope_data'"),
    (classify_failure, (), {"data": {}}, "classify_failure() got an unexpected keyword argument 'data'"),
    (get_policy, (SELF,), {"policy": "x"}, "get_policy() got an unexpected keyword argument 'policy'"),
    # a required parameter missing after keywords: "given" is its position
    (set_capacity, (SELF,), {"count": 3}, "set_capacity() takes exactly 3 positional arguments (1 given)"),
    (set_capacity, (), {"queue": "q", "count": 3}, "set_capacity() takes exactly 3 positional arguments (0 given)"),
    (set_capacity, (SELF,), {"queue": "default"}, "set_capacity() takes exactly 3 positional arguments (2 given)"),
    # exact types
    (classify_failure, (None,), {}, "Argument 'envelope_data' has incorrect type (expected dict, got NoneType)"),
    (classify_failure, (DictSub(),), {}, "Argument 'envelope_data' has incorrect type (expected dict, got DictSub)" + NOTE),
    (get_policy, (SELF, None), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (get_policy, (SELF, StrSub("x")), {}, "Argument 'name' has incorrect type (expected str, got StrSub)" + NOTE),
    (get_policy, (SELF, b"x"), {}, "Argument 'name' has incorrect type (expected str, got bytes)"),
    # int conversion, and conversions before exact-type checks
    (set_capacity, (SELF, "q", "5"), {}, "Argument 'count' has incorrect type (expected int, got str)"),
    (set_capacity, (SELF, 5, "x"), {}, "Argument 'count' has incorrect type (expected int, got str)"),
    (set_capacity, (SELF, 5, None), {}, "Argument 'count' has incorrect type (expected int, got NoneType)"),
    (TokenSemaphore.release, (SELF, 1), {}, "Argument 'queue' has incorrect type (expected str, got int)"),
]


@protocols
@pytest.mark.parametrize("f, args, kwargs, message", REJECTED)
def test_rejected_calls_raise_exact_messages(call, f, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(f, args, kwargs)
    assert str(info.value) == message


@protocols
@pytest.mark.parametrize("f, args, kwargs, expected", [
    (classify_failure, ({},), {}, "unknown"),
    (classify_failure, (), {"envelope_data": {"memory_rss_mb": 3}}, "suspected_oom"),
    (get_policy, (SELF,), {"name": "x"}, {}),
    (get_policy, (), {"self": SELF, "name": "x"}, {}),
    (TokenSemaphore.try_acquire, (SELF, "q"), {}, None),  # a stub returns None whatever it is annotated
    (set_capacity, (SELF,), {"count": 3, "queue": "q"}, None),
])
def test_accepted_calls(call, f, args, kwargs, expected):
    assert call(f, args, kwargs) == expected


def test_keywords_must_be_strings_on_the_tuple_dict_protocol():
    with pytest.raises(TypeError) as info:
        type(classify_failure).__call__(classify_failure, **{1: 2})
    assert str(info.value) == "classify_failure() keywords must be strings"


@pytest.mark.parametrize("count, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError),
])
def test_int_conversion_errors_propagate_unchanged(count, error):
    with pytest.raises(error) as info:
        set_capacity(SELF, "q", count)
    with pytest.raises(error) as expected:
        int(count)
    assert str(info.value) == str(expected.value)


def test_int_conversion_calls_dunder_int_once():
    calls = []

    class Number:
        def __int__(self):
            calls.append(1)
            return 4

    assert set_capacity(SELF, "q", Number()) is None
    assert calls == [1]


def test_failed_call_releases_its_arguments():
    payload = object()
    before = sys.getrefcount(payload)
    for _ in range(1000):
        with pytest.raises(TypeError):
            get_policy(SELF, payload)
        with pytest.raises(TypeError):
            set_capacity(SELF, payload, "x")
        get_policy(SELF, "x")
    assert sys.getrefcount(payload) == before


def test_successful_call_releases_its_arguments():
    name = "some-policy-" + "x" * 10
    before = sys.getrefcount(name)
    provider = NoOpPolicyProvider()
    for _ in range(1000):
        provider.get_policy(name)
        provider.get_policy(name=name)
        PolicyProvider.get_policy(provider, name)
    assert sys.getrefcount(name) == before


def test_keyword_layout_follows_each_call():
    # One call site (the same keyword names every time) with a varying number of positionals.
    outcomes = []
    for args in [(SELF, "q"), (SELF,), (SELF, "q"), (SELF, "q", 5), (SELF, "q")]:
        try:
            outcomes.append(set_capacity(*args, count=3))
        except TypeError as e:
            outcomes.append(str(e))
    assert outcomes == [
        None,
        "set_capacity() takes exactly 3 positional arguments (1 given)",
        None,
        "set_capacity() got multiple values for keyword argument 'count'",
        None,
    ]
    for _ in range(3):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'queue'"):
            set_capacity(SELF, "q", queue="q", count=1)
