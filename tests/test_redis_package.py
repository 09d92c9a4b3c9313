"""The velmor_runtime.redis subpackage as installed: it refuses to import
without the client, and the scripts it runs are there."""

from support import REPO


def test_import_without_the_client_names_the_extra(python):
    result = python("""
        import sys
        sys.modules["redis"] = None  # as if the client were not installed
        try:
            import velmor_runtime.redis
        except ImportError as e:
            print(type(e).__name__, e)
        import velmor_runtime.core.runtime.tokens  # the rest of the package is unaffected
    """)
    assert result.stdout.strip() == (
        'ImportError velmor_runtime.redis needs the Redis client: install the extra with '
        'pip install "velmor_runtime[redis]"')


def test_every_script_is_shipped_with_the_package(python):
    # Run in a fresh interpreter that cannot see the source tree's lua/ directory
    # unless the package itself carries it.
    result = python("""
        from importlib import resources
        lua = resources.files("velmor_runtime.redis").joinpath("lua")
        print(sorted(p.name for p in lua.iterdir() if p.name.endswith(".lua")))
    """)
    in_repo = sorted(p.name for p in (REPO / "src" / "velmor_runtime" / "redis" / "lua").glob("*.lua"))
    assert in_repo and result.stdout.strip() == repr(in_repo)
