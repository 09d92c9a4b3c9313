"""Policy provider protocol for runtime policy configuration (plain Python).

The runtime provides a no-op default; the platform's infrastructure provides
policies backed by Django models.
"""
from typing import Any, Dict, Protocol, runtime_checkable

from ._frame import wrong_type


@runtime_checkable
class PolicyProvider(Protocol):
    """Provides policy configurations at runtime.

    The default is ``NoOpPolicyProvider``, which returns an empty
    configuration; production uses ``PolicyRegistry``, backed by Django models.
    """

    def get_runtime_configs(self) -> Dict[str, Any]:
        """Get all active policy configurations.

        Returns a dict mapping policy names to their configurations.
        """

    def get_policy(self, name: str) -> Dict[str, Any]:
        """Get a specific policy configuration.

        Returns the policy configuration dict, or an empty dict if not found.
        """
        if type(name) is not str:
            raise wrong_type("name", str, name)


class NoOpPolicyProvider:
    """No-op policy provider for standalone runtime.

    Returns empty configurations, so all execution is allowed; for local
    development and testing without governance.
    """

    def get_runtime_configs(self) -> Dict[str, Any]:
        return {}

    def get_policy(self, name: str) -> Dict[str, Any]:
        if type(name) is not str:
            raise wrong_type("name", str, name)
        return {}
