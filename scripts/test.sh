#!/usr/bin/env bash
# Builds and installs the package into a fresh virtual environment, then runs
# the whole test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv --clear .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet pytest hypothesis mypy
.venv/bin/python -m pip install --quiet .
cd tests && ../.venv/bin/python -m pytest -q "$@"
