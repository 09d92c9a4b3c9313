#!/usr/bin/env bash
# A long differential fuzzing run: the package against the plain-Python
# baseline in bench/baseline (tests/test_fuzz_differential.py), with random
# examples instead of the suite's short fixed run.
#   scripts/fuzz.sh [extra pytest args...]
#   VELMOR_FUZZ_EXAMPLES=100000 scripts/fuzz.sh     # examples per target (default 20000)
# Everything goes to build/fuzz/ (the build, its staged tree and a venv).
set -euo pipefail
cd "$(dirname "$0")/.."

PY="$(command -v python3.11 || command -v python3)"
dir=build/fuzz
venv="$dir/venv"
[ -x "$venv/bin/python" ] || "$PY" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest hypothesis cmake ninja

export PATH="$PWD/$venv/bin:$PATH"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >/dev/null
fi
cmake --build "$dir"
cmake --install "$dir" --prefix "$dir/stage" >/dev/null

export VELMOR_FUZZ_EXAMPLES="${VELMOR_FUZZ_EXAMPLES:-20000}"
export PYTHONPATH="$PWD/$dir/stage"
"$venv/bin/python" -m pytest tests/test_fuzz_differential.py -q -p no:cacheprovider \
  --hypothesis-show-statistics "$@"
