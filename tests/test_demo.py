"""The demo runs to the end against the package under test, and type-checks
under the package's stubs."""
import subprocess
import sys

from support import REPO


def test_demo_runs():
    result = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    out = result.stdout
    assert "InMemoryTokenSemaphore satisfies TokenSemaphore: True" in out
    assert "8 threads race for 'heavy' (capacity 3): 3 admitted, 5 refused" in out
    assert "all released (and one extra): 0 held, acquire -> True" in out


def test_demo_type_checks_under_the_stubs(mypy, tmp_path):
    result = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / ".cache"), str(REPO / "examples" / "demo.py"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


def test_demo_runs_on_redis_with_worker_processes(redis_server, redis_package):
    # No URL given: the demo starts (and stops) a server of its own.
    result = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py"), "--redis"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert out.startswith("started redis-server (pid ") and "\nstopped redis-server (pid " in out
    for line in [
        "RedisTokenSemaphore satisfies TokenSemaphore: True",
        "8 processes race for 'heavy' (capacity 3): 3 admitted, 5 refused",
        "after they released: 0 held",
        "right after its death: acquire -> False",
        "its 1 s lease ran out: the token came back",
        "waiting in Redis: 21 timers (20 due), 1 signal waiter",
        "4 sweepers together: 20 timers, 20 distinct, signal resolved 1 time(s)",
        "the tree recorded all 20 debits: spent $2.500 (= 20 x $0.125: True), 2000 tokens",
        "5 workers ask for a child at once (max 3 concurrent): 3 admitted, 2 refused",
        "after they completed: 0 active, 3 spawned in all",
    ]:
        assert line in out, line
