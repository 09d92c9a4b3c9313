"""pytest plugin that hunts reference leaks the way the interpreter's own
regression runner does: each test runs several times in a row, and a test
whose total reference count or allocated block count grows on every one of
the later runs is reported as leaking. Needs a debug interpreter.

    python -m pytest -p refleak --refleaks

Every run is a whole run of the test: its function-scoped fixtures are set up
and torn down each time (monkeypatch undoes its patches, a fixture's registry
starts empty), while fixtures of wider scope stay as they are. The last run is
the ordinary one that pytest reports. The terminal summary gives the counts.
"""
import gc
import sys

import pytest
from _pytest.runner import runtestprotocol

WARMUPS = 3
CHECKED = 3
# Tests that drive other processes or builds measure nothing in this process.
OTHER_PROCESS_FIXTURES = {"python", "probe_build", "mypy"}

_leaks = pytest.StashKey[str]()


def pytest_addoption(parser):
    parser.addoption("--refleaks", action="store_true", help="run every test repeatedly and fail on leaks")


def pytest_configure(config):
    if config.getoption("--refleaks"):
        if not hasattr(sys, "gettotalrefcount"):
            raise pytest.UsageError("--refleaks needs a debug build of Python (sys.gettotalrefcount)")
        config.pluginmanager.register(_Hunt(), "refleak-hunt")


def _snapshot():
    sys._clear_type_cache()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


class _Hunt:
    def __init__(self):
        self.checked = 0
        self.once = []      # (nodeid, why)
        self.refs = 0       # sums over the measured runs of every checked test
        self.blocks = 0
        self.worst = (0, 0)
        self.fixtures = {}  # every fixture set up so far, as an ordered set

    def _why_once(self, item):
        if item.get_closest_marker("no_refleak_check"):
            return "marked no_refleak_check"
        direct = set(getattr(getattr(item, "_fixtureinfo", None), "argnames", ()))
        if direct & OTHER_PROCESS_FIXTURES:
            return "runs in another process"
        return None

    @pytest.hookimpl(tryfirst=True)
    def pytest_fixture_setup(self, fixturedef, request):
        self.fixtures[fixturedef] = None  # also those a test asks for by name
        return None

    def _kept_fixtures(self):
        """The fixtures that outlive one run (module or session scope): each
        run's function-scoped fixtures that use them add a finalizer to
        them, which pytest keeps until they end. Each later run's are
        dropped after it (they only end what that run has already ended), or
        the list would look like a leak of the test."""
        return [(d, len(d._finalizers)) for d in self.fixtures
                if getattr(d, "scope", "function") != "function" and isinstance(getattr(d, "_finalizers", None), list)]

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        why = self._why_once(item)
        if why:
            self.once.append((item.nodeid, why))
            return None
        runs = WARMUPS + CHECKED
        # Filled in place: appending would itself hold new references.
        refs, blocks = [0] * runs, [0] * runs
        kept = []
        before = _snapshot()
        for i in range(runs):
            # Tears down down to the test's own parent only, so module- and
            # session-scoped fixtures are kept between the runs.
            reports = runtestprotocol(item, log=False, nextitem=item.parent)
            for fixturedef, count in kept:
                del fixturedef._finalizers[count:]
            if i == 0:
                # Counted once the first run has set them up, with their own teardown.
                kept = self._kept_fixtures()
            if any(r.failed for r in reports) or not any(r.when == "call" and r.passed for r in reports):
                return None  # the ordinary run reports the failure or the skip
            after = _snapshot()
            refs[i], blocks[i] = after[0] - before[0], after[1] - before[1]
            before = after
        self.checked += 1
        measured_refs, measured_blocks = refs[WARMUPS:], blocks[WARMUPS:]
        self.refs += sum(measured_refs)
        self.blocks += sum(measured_blocks)
        self.worst = (max(self.worst[0], *measured_refs), max(self.worst[1], *measured_blocks))
        if all(d > 0 for d in measured_refs) or all(d > 0 for d in measured_blocks):
            item.stash[_leaks] = f"leak: reference deltas {refs}, block deltas {blocks} over {runs} runs"
        return None  # the ordinary protocol runs the test once more and reports it

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_call(self, item):
        result = yield
        leak = item.stash.get(_leaks, None)
        if leak:
            pytest.fail(leak, pytrace=False)
        return result

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.write_sep("-", "reference leak hunt")
        tr.write_line(f"{self.checked} tests run {WARMUPS + CHECKED} times each ({WARMUPS} warm-up runs); "
                      f"over their {CHECKED} measured runs: total reference delta {self.refs:+d}, "
                      f"total block delta {self.blocks:+d}, largest single-run deltas "
                      f"{self.worst[0]:+d} references, {self.worst[1]:+d} blocks")
        if self.once:
            tr.write_line(f"{len(self.once)} tests run once:")
            reasons = {}
            for _, why in self.once:
                reasons[why] = reasons.get(why, 0) + 1
            for why, count in sorted(reasons.items()):
                tr.write_line(f"  {count} {why}")
