"""The installed distribution: its version comes from the package's one
`__version__`, and the wheel carries the type stubs and the py.typed marker.
Run against a staged build tree (no distribution metadata) these skip."""
from importlib import metadata
from pathlib import Path

import pytest

from support import REPO

import velmor_runtime

DIST = "velmor-runtime"


@pytest.fixture(scope="module")
def installed():
    try:
        dist = metadata.distribution(DIST)
    except metadata.PackageNotFoundError:
        pytest.skip("velmor-runtime is not installed as a distribution here")
    # The metadata must describe the very package these tests import.
    if Path(dist.locate_file("velmor_runtime")).resolve() != Path(velmor_runtime.__file__).resolve().parent:
        pytest.skip("the imported package is not the installed distribution's")
    return dist


def test_version_is_the_package_version(installed):
    assert installed.version == velmor_runtime.__version__


def test_wheel_installed_the_stubs_and_the_marker(installed):
    files = {f.as_posix() for f in installed.files}
    expected = {"velmor_runtime/py.typed"} | {
        f"velmor_runtime/core/runtime/{short}.pyi"
        for short in ("waiters", "spendrail", "spawn", "faultsort", "policy", "tokens", "inmemory_tokens")}
    assert expected <= files
    assert any(f.startswith("velmor_runtime/core/runtime/inmemory_tokens.") and f.endswith(".so") for f in files)


def test_wheel_installed_the_redis_adapters_with_their_scripts(installed):
    files = {f.as_posix() for f in installed.files}
    source = REPO / "src" / "velmor_runtime" / "redis"
    shipped = {f"velmor_runtime/redis/{p.relative_to(source).as_posix()}"
               for p in source.rglob("*") if p.suffix in (".py", ".pyi", ".lua")}
    assert any(f.endswith(".lua") for f in shipped)
    assert sorted(shipped - files) == []
    extra = [r.split(";")[0] for r in installed.requires or [] if r.endswith('extra == "redis"')]
    assert sorted(r.split(">=")[0] for r in extra) == ["hiredis", "redis"]
