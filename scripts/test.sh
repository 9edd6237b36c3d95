#!/usr/bin/env bash
# Builds the host and runs every test: under address+undefined sanitizers, then under the thread
# sanitizer; then builds every fuzzing harness with clang and fuzzes each briefly. Pass presets to run
# only those (for example: bash scripts/test.sh debug, or bash scripts/test.sh fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan fuzz)

for preset in "${presets[@]}"; do
  echo "== $preset"
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh --smoke "${FUZZ_SMOKE_SECONDS:-5}"
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
