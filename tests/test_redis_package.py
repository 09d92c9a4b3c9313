"""The velmor_runtime.redis subpackage as installed: it refuses to import
without the client, and the scripts it runs are there."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmor_runtime
from support import REPO, require_redis_client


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


def test_strict_mypy_sees_the_adapters_as_their_contracts(tmp_path):
    pytest.importorskip("mypy")
    require_redis_client()
    usage = textwrap.dedent("""\
        import redis
        import redis.asyncio
        from velmor_runtime.core.runtime.tokens import TokenSemaphore
        from velmor_runtime.core.runtime.waiters import WaiterRegistry
        from velmor_runtime.redis import RedisBudgetLedger, RedisTokenSemaphore, RedisWaiterRegistry
        gate: TokenSemaphore = RedisTokenSemaphore(redis.Redis(), namespace="n")
        registry: WaiterRegistry = RedisWaiterRegistry(redis.asyncio.Redis(), clock=lambda: 0.0)
        reveal_type(gate.try_acquire("q"))
        reveal_type(RedisBudgetLedger(redis.Redis(), "t").remaining_tokens())
        RedisTokenSemaphore(redis.Redis()).set_capacity("q", "3")
    """)
    (tmp_path / "usage.py").write_text(usage)
    env = dict(os.environ)
    package_root = Path(velmor_runtime.__file__).resolve().parents[1]
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package_root), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                             str(tmp_path / ".cache"), "usage.py"], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=600)
    lines = [line.replace("builtins.", "") for line in result.stdout.splitlines()]
    assert lines == [
        'usage.py:8: note: Revealed type is "bool"',
        'usage.py:9: note: Revealed type is "int"',
        'usage.py:10: error: Argument 2 to "set_capacity" of "RedisTokenSemaphore" has incompatible type "str"; '
        'expected "int"  [arg-type]',
    ], result.stdout + result.stderr


@pytest.mark.parametrize("adapter, client, args, message", [
    ("RedisTokenSemaphore", "asyncio", (),
     "RedisTokenSemaphore needs a synchronous client (redis.Redis), got redis.asyncio.client.Redis"),
    ("RedisBudgetLedger", "asyncio", ("tree",),
     "RedisBudgetLedger needs a synchronous client (redis.Redis), got redis.asyncio.client.Redis"),
    ("RedisWaiterRegistry", "sync", (),
     "RedisWaiterRegistry needs an asyncio client (redis.asyncio.Redis), got redis.client.Redis"),
    ("RedisTokenSemaphore", "text", (), "RedisTokenSemaphore needs a Redis client, got str"),
])
def test_a_client_of_the_wrong_kind_is_refused_at_construction(redis_package, adapter, client, args, message):
    # Given the other kind, the adapter would get coroutines where it expects
    # replies (a try_acquire that always says False), or the reverse.
    import redis.asyncio
    import velmor_runtime.redis
    given = {"asyncio": redis.asyncio.Redis(), "sync": redis.Redis(), "text": "redis://localhost"}[client]
    with pytest.raises(TypeError) as e:
        getattr(velmor_runtime.redis, adapter)(given, *args)
    assert str(e.value) == message
