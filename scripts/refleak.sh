#!/usr/bin/env bash
# Reference-leak hunt: builds the modules (and the test probes) against
# Debian's debug interpreter and runs the whole test suite with the leak
# plugin of tests/refleak.py, which reruns every test body and fails a test
# whose total reference count or allocated block count keeps growing.
#   scripts/refleak.sh [extra pytest args...]
# Everything goes to build/refleak/ (the build, its staged tree and a venv).
set -euo pipefail
cd "$(dirname "$0")/.."

PY=/usr/bin/python3.11-dbg
if [ ! -x "$PY" ] || [ ! -f /usr/include/python3.11d/Python.h ] || ! "$PY" -c "import ensurepip" 2>/dev/null \
    || ! command -v g++ >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3.11-venv g++ >/dev/null
fi

dir=build/refleak
venv="$dir/venv"
[ -x "$venv/bin/python" ] || "$PY" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest hypothesis cmake ninja

export PATH="$PWD/$venv/bin:$PATH"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$PY" -DVELMOR_TEST_PROBES=ON >/dev/null
fi
cmake --build "$dir"
cmake --install "$dir" --prefix "$dir/stage" >/dev/null

# The staged package, and the build directory for the test probe modules.
export PYTHONPATH="$PWD/$dir/stage:$PWD/$dir"
"$venv/bin/python" -m pytest tests -p refleak --refleaks -q -p no:cacheprovider "$@"
