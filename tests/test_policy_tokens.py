from velmor_runtime.core.runtime import policy, tokens
from velmor_runtime.core.runtime.policy import NoOpPolicyProvider, PolicyProvider
from velmor_runtime.core.runtime.tokens import TokenSemaphore


def test_noop_provider_returns_fresh_empty_dicts():
    provider = NoOpPolicyProvider()
    first, second = provider.get_runtime_configs(), provider.get_runtime_configs()
    assert first == {} and type(first) is dict and first is not second
    first["x"] = 1
    assert provider.get_runtime_configs() == {}
    assert provider.get_policy("x") == {} and provider.get_policy("") == {}
    assert provider.get_policy("x") is not provider.get_policy("x")
    assert provider.get_policy(name="x") == {}


def test_protocol_stubs_return_none():
    assert PolicyProvider.get_policy(object(), "x") is None
    assert PolicyProvider.get_runtime_configs(object()) is None
    assert TokenSemaphore.try_acquire(object(), "default") is None
    assert TokenSemaphore.release(object(), "default") is None
    assert TokenSemaphore.set_capacity(object(), "default", 3.7) is None


def test_module_docstrings():
    assert policy.__doc__.startswith("Policy provider protocol for runtime policy configuration.")
    assert tokens.__doc__.startswith("Token semaphore protocol for admission control.")
    assert "InMemoryTokenSemaphore" in TokenSemaphore.__doc__
    assert "RedisTokenSemaphore" in TokenSemaphore.__doc__
    assert "PolicyRegistry" in PolicyProvider.__doc__
