"""The installed distribution: its version comes from the package's one
`__version__`, and the wheel carries the type stubs and the py.typed marker.
Run against a staged build tree (no distribution metadata) these skip.

The interpreters it installs on: the build takes exactly one Python version,
and the project metadata declares that version alone, so that pip refuses any
other interpreter at once, with its own message, before building anything."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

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


def test_installed_metadata_declares_the_supported_python(installed):
    assert SpecifierSet(installed.metadata["Requires-Python"]) == SpecifierSet(declared_requires_python())


# --- the interpreters it installs on ------------------------------------------------

def declared_requires_python():
    return tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["requires-python"]


def built_python_version():
    """The one version CMakeLists.txt builds for: `find_package(Python X.Y EXACT ...)`."""
    found = re.search(r"find_package\(Python (\d+)\.(\d+) EXACT", (REPO / "CMakeLists.txt").read_text())
    assert found, "CMakeLists.txt no longer asks for one exact Python version"
    return int(found[1]), int(found[2])


def test_requires_python_admits_exactly_the_version_the_build_takes():
    major, minor = built_python_version()
    spec = SpecifierSet(declared_requires_python())
    assert f"{major}.{minor}.0" in spec and f"{major}.{minor}.99" in spec
    assert f"{major}.{minor - 1}.99" not in spec and f"{major}.{minor + 1}.0" not in spec
    assert f"{sys.version_info.major}.{sys.version_info.minor}.{sys.version_info.micro}" in spec


def other_interpreter():
    """An interpreter of another minor version with pip (on PATH, or one of pyenv's), or None."""
    _, minor = built_python_version()
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for other in (minor + 1, minor - 1, minor + 2):
        name = f"python3.{other}"
        for candidate in [shutil.which(name), *sorted(glob.glob(f"{pyenv_root}/versions/3.{other}.*/bin/{name}"))]:
            if candidate and subprocess.run([candidate, "-m", "pip", "--version"], capture_output=True,
                                            timeout=60).returncode == 0:
                return candidate
    return None


# pip runs in another process: nothing of this one to watch for leaks.
@pytest.mark.no_refleak_check
def test_pip_refuses_another_interpreter_at_once(tmp_path):
    python = other_interpreter()
    if python is None:
        pytest.skip("no interpreter of another Python version with pip here")
    # What pip reads to learn the project's metadata, and nothing to build.
    (tmp_path / "src" / "velmor_runtime").mkdir(parents=True)
    for name in ("pyproject.toml", "README.md", "src/velmor_runtime/__init__.py"):
        shutil.copy(REPO / name, tmp_path / name)
    result = subprocess.run([python, "-m", "pip", "install", "--dry-run", "--quiet", str(tmp_path)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode != 0
    version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, check=True).stdout.strip()
    assert (f"ERROR: Package 'velmor-runtime' requires a different Python: {version} not in "
            f"'{SpecifierSet(declared_requires_python())}'") in result.stderr, result.stderr
    assert "CMake" not in result.stderr
