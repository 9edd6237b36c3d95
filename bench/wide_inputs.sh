#!/usr/bin/env bash
# Wide inputs benchmark: builds the host (release) and measures what one update of many keys, a
# terminal's long env, a connect command's long env and a registry agent's long env cost it.
# Usage: bench/wide_inputs.sh [--keys N] [--only relay|terminal|connect|registry]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >&2
cmake --build --preset release -j4 >&2
exec python3 bench/wide_inputs.py build/release/teskel_acp_host "$@"
