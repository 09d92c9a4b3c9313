import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import REPO, run_python

# The test-only modules (CMakeLists.txt, VELMOR_TEST_PROBES).
PROBE_TARGETS = ("binding_probe", "coroutine_probe", "nomemory_probe", "tokens_py312", "waiters_failing_new")


@pytest.fixture
def python():
    """Runs code in a fresh interpreter; by default insists that it succeeds."""
    def run(code, *flags, ok=True):
        result = run_python(code, *flags)
        if ok:
            assert result.returncode == 0, result.stderr
        return result
    return run


@pytest.fixture(scope="session")
def probe_build(tmp_path_factory):
    """The CMake tree that holds the test-only modules: binding_probe,
    coroutine_probe and nomemory_probe at its top, `tokens` as if compiled for Python 3.12 in
    py312/, `waiters` with a C++ allocator that fails on demand in
    failing_new/. The check scripts name their own (instrumented) tree in
    VELMOR_PROBE_BUILD; otherwise it is built here, once per session."""
    given = os.environ.get("VELMOR_PROBE_BUILD")
    if given:
        return Path(given)
    if not shutil.which("cmake"):
        pytest.skip("cmake is not available")
    build = tmp_path_factory.mktemp("probes")
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DPython_EXECUTABLE={sys.executable}", "-DVELMOR_TEST_PROBES=ON"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", *PROBE_TARGETS, "-j2"],
                   check=True, capture_output=True)
    return build
