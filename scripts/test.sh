#!/usr/bin/env bash
# Builds and installs the package into a fresh virtual environment, then runs
# the whole test suite against the installed package (with its Redis and
# Celery extras).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv --clear .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet pytest hypothesis mypy
.venv/bin/python -m pip install --quiet ".[redis,celery]"
# The Redis adapters and the Celery workers are tested against a real redis-server (Debian's package).
if ! command -v redis-server >/dev/null 2>&1 && [ ! -x /usr/bin/redis-server ] && [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null
fi
cd tests && ../.venv/bin/python -m pytest -q "$@"
