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
