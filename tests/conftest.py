import pytest

from support import run_python


@pytest.fixture
def python():
    """Runs code in a fresh interpreter; by default insists that it succeeds."""
    def run(code, *flags, ok=True):
        result = run_python(code, *flags)
        if ok:
            assert result.returncode == 0, result.stderr
        return result
    return run
