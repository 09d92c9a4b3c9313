"""Objects named by import path, as the worker is configured with them."""
from __future__ import annotations

import importlib


def load(path: str):
    """The object that ``"package.module:attribute"`` (or the dotted form
    ``"package.module.attribute"``) names."""
    if type(path) is not str or not path:
        raise ValueError(f"not an import path: {path!r}")
    module_name, sep, attribute = path.partition(":")
    if not sep:
        module_name, _, attribute = path.rpartition(".")
    if not module_name or not attribute:
        raise ValueError(f"not an import path (module:attribute): {path!r}")
    target = importlib.import_module(module_name)
    for part in attribute.split("."):
        target = getattr(target, part)
    return target
