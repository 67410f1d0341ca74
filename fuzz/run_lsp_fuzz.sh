#!/usr/bin/env bash
# Builds the Content-Length reader's libFuzzer target with clang-14 and runs it.
# usage: fuzz/run_lsp_fuzz.sh <build dir> <seconds>
# Exits non-zero when the fuzzer finds a crash, a leak or a hang.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: fuzz/run_lsp_fuzz.sh <build dir> <seconds>}
seconds=${2:?usage: fuzz/run_lsp_fuzz.sh <build dir> <seconds>}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The reader is kept free of the rest of the program, so it is built on its own.
clang++-14 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/lsp_framing_fuzz.cpp" "$root/src/lsp/framing.cpp" -o "$build/lsp_framing_fuzz"

corpus="$build/lsp_framing_corpus"
mkdir -p "$corpus"
# A few well-formed and broken streams to start from; the first four bytes choose the read sizes.
printf '\x07\x01\x3f\x02Content-Length: 5\r\n\r\nhello' >"$corpus/seed-plain"
printf '\x01\x01\x01\x01content-length: +2\r\nContent-Type: x\r\n  \r\n\xc3\xa9Content-Length: 0\r\n\r\n' >"$corpus/seed-headers"
printf '\x10\xff\x10\x10Content-Length: 9\r\n\r\nabc' >"$corpus/seed-cut"

cd "$build"
ASAN_OPTIONS=detect_leaks=1 ./lsp_framing_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
