"""The demo runs to the end against the package under test."""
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
