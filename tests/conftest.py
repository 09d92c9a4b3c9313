import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import REPO, run_python

# The test-only modules (CMakeLists.txt, VELMOR_TEST_PROBES).
PROBE_TARGETS = ("binding_probe", "coroutine_probe", "tokens_py312")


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
    """The CMake tree that holds the test-only modules: binding_probe and
    coroutine_probe at its top, `tokens` as if compiled for Python 3.12 in
    py312/. The check scripts name their own (instrumented) tree in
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


# ---------------------------------------------------------------------------
# A real redis-server for the Redis adapters. Outside CI a missing server (or
# a missing client package) skips the tests that need it; with CI=true it
# fails them, so that CI never passes without having run them.

def _unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: the Redis tests must run)", pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """One redis-server for the session, on a free loopback port, stopped by its pid."""
    from redis_server import find_redis_server, start_redis_server
    if find_redis_server() is None:
        _unavailable("redis-server is not installed")
    server = start_redis_server(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()


@pytest.fixture(scope="session")
def redis_package():
    try:
        import redis
    except ImportError:
        _unavailable("the Redis client is not installed (pip install 'velmor_runtime[redis]')")
    return redis


@pytest.fixture
def namespace(request):
    """A key prefix of this test's own, so that tests never see each other's keys."""
    import uuid
    return f"t{uuid.uuid4().hex[:12]}"


@pytest.fixture
def redis_client(redis_server, redis_package):
    client = redis_package.Redis.from_url(redis_server.url)
    yield client
    client.close()


@pytest.fixture(scope="session")
def redis_cluster(tmp_path_factory, redis_package):
    """Three redis-server processes in cluster mode, the slots split among them."""
    from redis_server import find_redis_server, start_redis_cluster
    if find_redis_server() is None:
        _unavailable("redis-server is not installed")
    cluster = start_redis_cluster(tmp_path_factory.mktemp("cluster"))
    yield cluster
    cluster.stop()
