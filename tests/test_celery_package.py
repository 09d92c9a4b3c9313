"""The velmor_runtime.celery subpackage as installed: its extra and its
worker command (the import refusal and the shipped scripts: test_adapter_packages.py)."""
from importlib import metadata


def test_the_celery_extra_brings_celery_and_the_redis_extra():
    try:
        requires = metadata.distribution("velmor-runtime").requires or []
    except metadata.PackageNotFoundError:
        import pytest
        pytest.skip("velmor-runtime is not installed as a distribution here")
    extra = sorted(r.split(";")[0].strip() for r in requires if r.endswith('extra == "celery"'))
    assert extra == ["celery[redis]>=5.3", "velmor-runtime[redis]"]


def test_the_worker_command_names_its_one_command():
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-m", "velmor_runtime.celery"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 2 and result.stderr.strip().endswith("the only command is: worker")
