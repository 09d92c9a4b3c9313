import pytest

from velmor_runtime.core.runtime import faultsort
from velmor_runtime.core.runtime.faultsort import classify_failure


class Raising:
    def __init__(self, error_type):
        self.error_type = error_type

    def __int__(self):
        raise self.error_type("from __int__")


@pytest.mark.parametrize("envelope, category", [
    ({}, "unknown"),
    ({"other": 1}, "abnormal_exit"),
    ({"last_event": "signal_SIGKILL", "memory_rss_mb": 4096}, "terminated_by_signal"),
    ({"last_event": "signal_"}, "terminated_by_signal"),
    ({"last_event": "SIGNAL_TERM"}, "abnormal_exit"),
    ({"last_event": "sigterm"}, "abnormal_exit"),
    ({"last_event": ""}, "abnormal_exit"),
    ({"last_event": "completed", "memory_rss_mb": 1}, "suspected_oom"),
    ({"memory_rss_mb": 0}, "abnormal_exit"),
    ({"memory_rss_mb": -5}, "abnormal_exit"),
    ({"memory_rss_mb": "512"}, "suspected_oom"),
    ({"memory_rss_mb": "0"}, "abnormal_exit"),
    ({"memory_rss_mb": "abc"}, "abnormal_exit"),
    ({"memory_rss_mb": ""}, "abnormal_exit"),
    ({"memory_rss_mb": None}, "abnormal_exit"),
    ({"memory_rss_mb": [1]}, "abnormal_exit"),
    ({"memory_rss_mb": 0.5}, "abnormal_exit"),
    ({"memory_rss_mb": 1.5}, "suspected_oom"),
    ({"memory_rss_mb": float("nan")}, "abnormal_exit"),
    ({"memory_rss_mb": True}, "suspected_oom"),
    ({"memory_mb": 4096}, "abnormal_exit"),
    ({"memory_rss_mb": Raising(ValueError)}, "abnormal_exit"),
    ({"memory_rss_mb": Raising(TypeError)}, "abnormal_exit"),
])
def test_categories(envelope, category):
    snapshot = dict(envelope)
    assert classify_failure(envelope) == category
    assert envelope == snapshot


@pytest.mark.parametrize("envelope, error, message", [
    ({"last_event": None}, AttributeError, "'NoneType' object has no attribute 'startswith'"),
    ({"last_event": 3}, AttributeError, "'int' object has no attribute 'startswith'"),
    ({"last_event": b"signal_x"}, TypeError, None),
    ({"memory_rss_mb": float("inf")}, OverflowError, "cannot convert float infinity to integer"),
    ({"memory_rss_mb": Raising(KeyError)}, KeyError, None),
])
def test_errors_outside_the_memory_guard_propagate(envelope, error, message):
    with pytest.raises(error) as info:
        classify_failure(envelope)
    if message:
        assert str(info.value) == message


def test_last_event_with_custom_startswith():
    class Event:
        def __init__(self, answer):
            self.answer = answer
            self.args = []

        def startswith(self, prefix):
            self.args.append(prefix)
            return self.answer

    yes = Event(answer=[1])  # any truthy result counts
    assert classify_failure({"last_event": yes}) == "terminated_by_signal"
    assert yes.args == ["signal_"]
    assert classify_failure({"last_event": Event(answer=0)}) == "abnormal_exit"


def test_categories_are_shared_constants():
    assert classify_failure({"a": 1}) is classify_failure({"b": 2})


def test_module_docstring():
    assert faultsort.__doc__.startswith("Pure failure classification algorithm.")
    for category in ("terminated_by_signal", "suspected_oom", "abnormal_exit", "unknown"):
        assert category in faultsort.__doc__
