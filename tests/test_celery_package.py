"""The velmor_runtime.celery subpackage as installed: it refuses to import
without Celery, and its scripts and extra are shipped."""
from importlib import metadata

from support import REPO


def test_import_without_celery_names_the_extra(python):
    result = python("""
        import sys
        sys.modules["celery"] = None  # as if Celery were not installed
        try:
            import velmor_runtime.celery
        except ImportError as e:
            print(type(e).__name__, e)
        import velmor_runtime.redis  # the Redis adapters are unaffected
    """)
    assert result.stdout.strip() == (
        'ImportError velmor_runtime.celery needs Celery and the Redis client: install the extra with '
        'pip install "velmor_runtime[celery]"')


def test_every_script_is_shipped_with_the_package(python):
    result = python("""
        from importlib import resources
        lua = resources.files("velmor_runtime.celery").joinpath("lua")
        print(sorted(p.name for p in lua.iterdir() if p.name.endswith(".lua")))
    """)
    in_repo = sorted(p.name for p in (REPO / "src" / "velmor_runtime" / "celery" / "lua").glob("*.lua"))
    assert in_repo and result.stdout.strip() == repr(in_repo)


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
