#!/usr/bin/env bash
# Relay benchmark: builds the host (release) and measures how many agent session updates per second
# it relays to its stdout, with its CPU per update and peak RSS, beside `cat` of the same bytes
# through a pipe: text chunks first, then mixed traffic (tool calls with diffs, plans, chunks).
# Usage: bench/relay_throughput.sh [N] [--profile text|mixed|both] [--writes burst|message]
#        [--cpus calm|H1,H2,A,R] [--check]
#        (N text updates of 200 bytes, default 200000; the mixed profile relays N/4)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >&2
cmake --build --preset release -j4 >&2
count=200000
if [[ $# -gt 0 && $1 != --* ]]; then
  count=$1
  shift
fi
exec python3 bench/relay_throughput.py build/release/teskel_acp_host "$count" "$@"
