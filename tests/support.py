"""Shared helpers for the tests."""
import importlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
RUNTIME = "velmor_runtime.core.runtime"

# What binding_probe imports from `probe_config`, when a test needs no other.
BENIGN_CONFIG = """
def outer(cls):
    cls.decorated = cls.decorated + ["outer"]
    return cls

def inner(cls):
    cls.decorated = ["inner"]
    return cls

class Base1:
    pass

Base2 = object
"""


def run_python(code: str, *flags: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that sees the same package."""
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120, env=dict(os.environ),
    )


def import_from(name: str, *directories: Path):
    """Imports module `name` with `directories` first on the path for that import only."""
    sys.path[:0] = [str(d) for d in directories]
    try:
        return importlib.import_module(name)
    finally:
        del sys.path[:len(directories)]


def require_redis_client():
    """Skips the calling test module when the Redis client is not installed,
    except under CI=true, where its import then fails the run."""
    if os.environ.get("CI") != "true":
        import pytest
        pytest.importorskip("redis", reason="the Redis client is not installed (velmor_runtime[redis])")


def require_celery():
    """Skips the calling test module when Celery (or the Redis client) is not
    installed, except under CI=true, where its import then fails the run."""
    require_redis_client()
    if os.environ.get("CI") != "true":
        import pytest
        pytest.importorskip("celery", reason="Celery is not installed (velmor_runtime[celery])")
