"""pytest plugin that hunts reference leaks the way the interpreter's own
regression runner does: each test body runs several times in a row, and a
test whose total reference count or allocated block count grows on every one
of the later runs is reported as leaking. Needs a debug interpreter.

    python -m pytest -p refleak --refleaks
"""
import gc
import sys

import pytest

WARMUPS = 3
CHECKED = 3
# Tests that drive other processes or builds measure nothing in this process,
# and fixtures that undo their work only at tear-down cannot be rerun in place.
UNREPEATABLE_FIXTURES = {"python", "probe_dir", "skewed_tokens", "monkeypatch", "tmp_path"}


def pytest_addoption(parser):
    parser.addoption("--refleaks", action="store_true", help="run every test repeatedly and fail on leaks")


def pytest_configure(config):
    if config.getoption("--refleaks") and not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleaks needs a debug build of Python (sys.gettotalrefcount)")


def _snapshot():
    sys._clear_type_cache()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    if (not item.config.getoption("--refleaks") or UNREPEATABLE_FIXTURES & set(item.fixturenames)
            or item.get_closest_marker("no_refleak_check")):
        return (yield)
    runs = WARMUPS + CHECKED
    # Filled in place: appending would itself hold new references.
    refs, blocks = [0] * runs, [0] * runs
    before = _snapshot()
    for i in range(runs):
        item.runtest()
        after = _snapshot()
        refs[i], blocks[i] = after[0] - before[0], after[1] - before[1]
        before = after
    result = yield
    if all(d > 0 for d in refs[WARMUPS:]) or all(d > 0 for d in blocks[WARMUPS:]):
        pytest.fail(f"leak: reference deltas {refs}, block deltas {blocks} over {runs} runs", pytrace=False)
    return result
