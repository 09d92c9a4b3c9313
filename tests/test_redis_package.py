"""The velmor_runtime.redis subpackage as installed: mypy sees its adapters as
their contracts (the import refusal and the shipped scripts: test_adapter_packages.py)."""
import textwrap

import pytest


def test_strict_mypy_sees_the_adapters_as_their_contracts(mypy, redis_package, tmp_path):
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
    result = mypy("mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / ".cache"), "usage.py")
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
