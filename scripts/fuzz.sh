#!/usr/bin/env bash
# A long differential fuzzing run: the package against the plain-Python
# baseline in tests/baseline (tests/test_fuzz_differential.py), with random
# examples instead of the suite's short fixed run.
#   scripts/fuzz.sh [extra pytest args...]
#   VELMOR_FUZZ_EXAMPLES=100000 scripts/fuzz.sh     # examples per target (default 20000)
# Everything goes to build/fuzz/ (the build, its staged tree and a venv).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/staged-build.sh
dir=build/fuzz
staged_build "$(command -v python3.11 || command -v python3)" "$dir" RelWithDebInfo

export VELMOR_FUZZ_EXAMPLES="${VELMOR_FUZZ_EXAMPLES:-20000}"
export PYTHONPATH="$PWD/$dir/stage"
"$VENV_PYTHON" -m pytest tests/test_fuzz_differential.py -q -p no:cacheprovider \
  --hypothesis-show-statistics "$@"
