import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import BENIGN_CONFIG, REPO, import_from, run_python

import velmor_runtime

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


@pytest.fixture
def mypy(tmp_path):
    """Runs one of mypy's tools (`mypy`, `mypy.stubtest`) in another process,
    in the test's own directory, seeing the very package these tests import.
    mypy is a test dependency that every check script installs; missing, the
    test is skipped, and under CI=true it fails."""
    if importlib.util.find_spec("mypy") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("mypy is not installed")
        pytest.skip("mypy is not installed")
    env = dict(os.environ)
    package_parent = str(Path(velmor_runtime.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))

    def run(*args):
        return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=tmp_path,
                              env=env, timeout=600)
    return run


# ---------------------------------------------------------------------------
# Real Celery workers for the spawn dispatcher: two worker processes (each a
# prefork pool of three) for the whole session, on the session's redis-server.
# The pools' processes sleep more than they compute (children that run past a
# timeout), so they are larger than the cores.

BAD_RUNNER = "no_such_module_for_velmor_tests:run"


@pytest.fixture(scope="session")
def celery_package(redis_package):
    try:
        import celery
    except ImportError:
        _unavailable("Celery is not installed (pip install 'velmor_runtime[celery]')")
    return celery


@pytest.fixture(scope="session")
def celery_workers(redis_server, celery_package, tmp_path_factory):
    from celery_workers import start_worker
    directory = tmp_path_factory.mktemp("celery")
    runners = ("celery_children:run", BAD_RUNNER, "celery_spawn:run_child")  # the last: examples/
    workers = []
    try:
        for name in ("a", "b"):
            workers.append(start_worker(directory, redis_server.url, name, runners=runners, concurrency=3))
        yield workers
    finally:
        for worker in workers:
            worker.stop()


@pytest.fixture(scope="session")
def probe(probe_build, tmp_path_factory):
    """The test-only module binding_probe, imported with a benign probe_config."""
    config = tmp_path_factory.mktemp("config")
    (config / "probe_config.py").write_text(BENIGN_CONFIG)
    return import_from("binding_probe", probe_build, config)


@pytest.fixture(scope="session")
def redis_cluster(tmp_path_factory, redis_package):
    """Three redis-server processes in cluster mode, the slots split among them."""
    from redis_server import find_redis_server, start_redis_cluster
    if find_redis_server() is None:
        _unavailable("redis-server is not installed")
    cluster = start_redis_cluster(tmp_path_factory.mktemp("cluster"))
    yield cluster
    cluster.stop()


@pytest.fixture
def namespace_order_kept():
    """Call it with a module before monkeypatching the module's globals:
    deleting a global and setting it again moves it to the end of the
    namespace, and afterwards every name goes back to its place. Request it
    before `monkeypatch`, so that it runs after monkeypatch has restored."""
    kept = []

    def keep(module):
        kept.append((vars(module), list(vars(module))))
    yield keep
    for namespace, names in kept:
        for name in names:
            if name in namespace:
                namespace[name] = namespace.pop(name)
