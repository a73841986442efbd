#!/usr/bin/env bash
# Runs the libFuzzer targets, each for a bounded time, all at once.
#
#   fuzz/run.sh BUILD_DIR SECONDS [NAME...]
#
# NAME is a target without its _fuzzer suffix (record, substitute, ...);
# without names every built target runs. Each target starts from its seed
# corpus fuzz/corpus/NAME and keeps what it finds in BUILD_DIR/fuzz-corpus/NAME,
# so later runs continue from there while the committed seeds stay as they
# are. A crash or a violated property stops that target, saves the input as
# BUILD_DIR/fuzz-artifacts/NAME-crash-* and makes the script fail; the log of
# every run is BUILD_DIR/fuzz-logs/NAME.log.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [NAME...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
# libFuzzer takes 0 as "no limit": every run here must end by itself.
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "SECONDS must be a whole number of seconds, at least 1" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for binary in "$build"/fuzz/*_fuzzer; do
    [ -x "$binary" ] && names+=("$(basename "$binary" _fuzzer)")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# Longest input worth trying: requests are at most 128 bytes, records and
# expressions are read from buffers of a few hundred; store files are longer
# (store_reading writes long lines in a run-length form).
max_len_of() {
  case "$1" in
    store_file) echo 4096 ;;
    store_reading) echo 2048 ;;
    *) echo 512 ;;
  esac
}

# UBSan only reports by default; a finding must stop the run like a crash.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
pids=()
for name in "${names[@]}"; do
  binary="$build/fuzz/${name}_fuzzer"
  if [ ! -x "$binary" ]; then
    echo "missing fuzz target $binary" >&2
    exit 1
  fi
  mkdir -p "$build/fuzz-corpus/$name"
  options=(-max_total_time="$seconds" -timeout=10 -max_len="$(max_len_of "$name")"
           -artifact_prefix="$build/fuzz-artifacts/$name-" -print_final_stats=1)
  [ -f "$here/$name.dict" ] && options+=(-dict="$here/$name.dict")
  "$binary" "${options[@]}" "$build/fuzz-corpus/$name" "$here/corpus/$name" \
    >"$build/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/fuzz-logs/$name.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    corpus=$(find "$build/fuzz-corpus/$name" -type f | wc -l)
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds}s, $corpus inputs kept"
  else
    failed=1
    echo "fuzz $name: FAILED (log $log)" >&2
    grep -E 'property violated|ERROR: |runtime error|Test unit written' "$log" >&2 || tail -n 30 "$log" >&2
  fi
done
exit $failed
