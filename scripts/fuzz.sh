#!/usr/bin/env bash
# Fuzzes one parser of outside input with libFuzzer (clang 19), or lists the harnesses.
#
#   bash scripts/fuzz.sh --list              the harness names, one a line
#   bash scripts/fuzz.sh NAME SECONDS        fuzz NAME for SECONDS on every core (FUZZ_WORKERS=N
#                                            or --workers N chooses how many); the last line reads
#                                            "NAME: E execs, C crashes, H hangs"
#   bash scripts/fuzz.sh --merge NAME        minimise the working corpus into fuzz/corpus/NAME
#   bash scripts/fuzz.sh --smoke SECONDS     build every harness and fuzz each for SECONDS on two
#                                            workers; fails on any crash or hang (the test run's check)
#
# The working corpus grows in build/fuzz-work/corpus/NAME (seeded from the committed one); new
# crashes, time-outs and out-of-memory inputs are kept in build/fuzz-work/artifacts/NAME/, the log
# in build/fuzz-work/logs/NAME-TIME.log.
set -euo pipefail
cd "$(dirname "$0")/.."

harnesses() {
  for source in fuzz/*.cpp; do basename "$source" .cpp; done
}

usage() {
  sed -n '4,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

ensure_toolchain() {
  if ! command -v clang++-19 >/dev/null || ! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 ||
     [ ! -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # llvm-19 brings the symbolizer that turns the sanitizers' stack traces into source lines.
    apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev llvm-19
  fi
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
}

# Builds the named targets of the fuzz preset; a failed configure or build shows its own output.
build() {
  ensure_toolchain
  mkdir -p "$work/logs"
  local log="$work/logs/build.log"
  if [ ! -f build/fuzz/build.ninja ]; then
    cmake --preset fuzz >"$log" 2>&1 || { cat "$log" >&2; echo "fuzz preset: configure failed" >&2; exit 1; }
  fi
  cmake --build --preset fuzz --target "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "fuzz preset: build failed" >&2; exit 1; }
}

known() {
  [ -f "fuzz/$1.cpp" ] || { echo "unknown harness: $1 (see --list)" >&2; exit 2; }
}

dictionary_args() {
  case "$1" in
    zip_extraction | tar_extraction) ;;
    *) echo "-dict=fuzz/dict/json.dict" ;;
  esac
}

work=build/fuzz-work
workers="${FUZZ_WORKERS:-$(nproc)}"
findings=0

merge() {
  [ $# -eq 1 ] || usage
  known "$1"
  build "fuzz_$1"
  seeds="$work/merge-seeds/$1"
  rm -rf "$seeds" && mkdir -p "$seeds" "fuzz/corpus/$1" "$work/corpus/$1"
  cp -a "fuzz/corpus/$1/." "$seeds/" 2>/dev/null || true
  rm -rf "fuzz/corpus/$1" && mkdir -p "fuzz/corpus/$1"
  "build/fuzz/fuzz/fuzz_$1" -merge=1 $(dictionary_args "$1") "fuzz/corpus/$1" "$seeds" "$work/corpus/$1" \
    >"$work/merge-$1.log" 2>&1 || { tail -20 "$work/merge-$1.log" >&2; exit 1; }
  echo "$1: $(find "fuzz/corpus/$1" -type f | wc -l) inputs, $(du -sk "fuzz/corpus/$1" | cut -f1) KiB"
}

fuzz() {
  [ $# -ge 2 ] || usage
  name=$1
  seconds=$2
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --workers) workers=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  known "$name"
  [[ "$seconds" =~ ^[0-9]+$ && "$workers" =~ ^[1-9][0-9]*$ ]] || usage
  [ -n "${prebuilt:-}" ] || build "fuzz_$name"

  corpus="$work/corpus/$name"
  artifacts="$work/artifacts/$name"
  log="$work/logs/$name-$(date -u +%Y%m%dT%H%M%SZ).log"
  # The extraction harnesses write many small files: on a memory file system when there is one.
  scratch="$work/tmp/$name.$$"
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch="/dev/shm/teskel-fuzz-$name.$$"
  binary="$work/bin/$name.$$"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")" "$scratch" "$work/bin"
  cp -an "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  # The workers run a copy, so that rebuilding during a campaign does not pull the binary from under them.
  cp "build/fuzz/fuzz/fuzz_$name" "$binary"

  # -fork runs the workers as child processes that go on after a crash or hang, so one run reports
  # every finding; the extraction harnesses unpack below $scratch.
  # Without allocation stacks and fake stack frames the harnesses run about twice as fast; the replay
  # of a finding (the binary run on the artifact alone) reports it in full.
  status=0
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=0:malloc_context_size=0}" \
  TMPDIR="$(realpath "$scratch")" "$binary" "$corpus" \
    -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" $(dictionary_args "$name") >"$log" 2>&1 || status=$?
  rm -rf "$scratch" "$binary"

  # Fork mode's status lines: "#EXECS: cov: N ft: N corp: N/NB exec/s: N oom/timeout/crash: O/T/C ...".
  last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1 || true)
  if [ -z "$last" ]; then
    tail -20 "$log" >&2
    echo "$name: 0 execs, 0 crashes, 0 hangs (no status from the fuzzer, exit $status)"
    exit 1
  fi
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  read -r ooms timeouts crashes < <(sed -E 's|.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*|\1 \2 \3|' <<<"$last")
  echo "$last"
  echo "$name: $execs execs, $crashes crashes, $((ooms + timeouts)) hangs"
  findings=$((findings + crashes + ooms + timeouts))
}

# Every harness built at once and fuzzed briefly: a harness that no longer builds, or that breaks on
# its own corpus, fails the test run instead of going unnoticed until the next campaign.
smoke() {
  [ $# -eq 1 ] && [[ "$1" =~ ^[1-9][0-9]*$ ]] || usage
  local targets=() name
  for name in $(harnesses); do targets+=("fuzz_$name"); done
  build "${targets[@]}"
  prebuilt=1
  workers=2
  for name in $(harnesses); do fuzz "$name" "$1"; done
  if [ "$findings" -gt 0 ]; then
    echo "fuzzing found $findings crashes or hangs; the inputs are in $work/artifacts/" >&2
    exit 1
  fi
}

main() {
  case "${1:-}" in
    --list) harnesses ;;
    --merge) shift; merge "$@" ;;
    --smoke) shift; smoke "$@" ;;
    "" | -h | --help) usage ;;
    *) fuzz "$@" ;;
  esac
}

# Bash reads a script as it runs it: with everything in functions, editing this file during a long
# campaign cannot change what a running campaign does next.
main "$@"
