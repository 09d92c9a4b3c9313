"""The production adapter subpackages as installed: each refuses to import
without its client and names its extra, and each ships the scripts it runs."""
import pytest

from support import REPO

ADAPTERS = {
    "redis": ("redis", "velmor_runtime.core.runtime.tokens",
              'velmor_runtime.redis needs the Redis client: install the extra with '
              'pip install "velmor_runtime[redis]"'),
    "celery": ("celery", "velmor_runtime.redis",
               'velmor_runtime.celery needs Celery and the Redis client: install the extra with '
               'pip install "velmor_runtime[celery]"'),
}


@pytest.mark.parametrize("package", ADAPTERS)
def test_import_without_the_client_names_the_extra(python, package):
    client, unaffected, message = ADAPTERS[package]
    result = python(f"""
        import sys
        sys.modules[{client!r}] = None  # as if the client were not installed
        try:
            import velmor_runtime.{package}
        except ImportError as e:
            print(type(e).__name__, e)
        import {unaffected}  # the rest of the package is unaffected
    """)
    assert result.stdout.strip() == f"ImportError {message}"


@pytest.mark.parametrize("package", ADAPTERS)
def test_every_script_is_shipped_with_the_package(python, package):
    # A fresh interpreter sees the installed package, not the source tree's lua/.
    result = python(f"""
        from importlib import resources
        lua = resources.files("velmor_runtime.{package}").joinpath("lua")
        print(sorted(p.name for p in lua.iterdir() if p.name.endswith(".lua")))
    """)
    in_repo = sorted(p.name for p in (REPO / "src" / "velmor_runtime" / package / "lua").glob("*.lua"))
    assert in_repo and result.stdout.strip() == repr(in_repo)
