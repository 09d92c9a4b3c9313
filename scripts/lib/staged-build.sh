# Sourced by the check scripts: a venv with the test tools (mypy too, for
# the stub and demo checks, so the suite runs whole here), and an
# incremental CMake build of the modules staged as an importable tree.
#   staged_build PYTHON DIR BUILD_TYPE [extra cmake args...]
# leaves DIR/venv, DIR (the build tree) and DIR/stage, puts the venv first on
# PATH and sets VENV_PYTHON.
staged_build() {
  local python="$1" dir="$2" build_type="$3"
  shift 3
  local venv="$dir/venv"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest hypothesis mypy cmake ninja
  # The adapters' clients (the [redis] and [celery] extras), so that their tests run here too.
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "redis>=5.0" "hiredis>=2.0" "celery[redis]>=5.3"
  export PATH="$PWD/$venv/bin:$PATH"
  VENV_PYTHON="$venv/bin/python"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DPython_EXECUTABLE="$python" "$@" >/dev/null
  fi
  cmake --build "$dir"
  cmake --install "$dir" --prefix "$dir/stage" >/dev/null
}
