#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# usage: fuzz/run.sh <build dir> [seconds per target] [target…]
# A target NAME_fuzz is seeded from fuzz/seeds/NAME/ when that folder exists, and from the
# folders listed one per line in fuzz/seeds/NAME.dirs (relative to the repository).
# Prints one line per target, "fuzz NAME: passed" or "fuzz NAME: failed", and exits non-zero
# when any target found a crash, a leak or a hang.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: fuzz/run.sh <build dir> [seconds] [target…]}
seconds=${2:-30}
shift 2 2>/dev/null || shift $#
mkdir -p "$build"
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
failed=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/seeds/$name" ] && seeds+=("$here/seeds/$name")
  if [ -f "$here/seeds/$name.dirs" ]; then
    while IFS= read -r dir; do [ -n "$dir" ] && [ -d "$root/$dir" ] && seeds+=("$root/$dir"); done <"$here/seeds/$name.dirs"
  fi
  log="$build/$name.log"
  if (cd "$build" && ASAN_OPTIONS=detect_leaks=1 "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" "${seeds[@]}" >"$log" 2>&1); then
    echo "fuzz $name: passed ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: failed (see $log)"
    tail -30 "$log"
    failed=1
  fi
done
exit $failed
