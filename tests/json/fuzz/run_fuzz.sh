#!/usr/bin/env bash
# Builds the JSON fuzz target with clang's libFuzzer (plus AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs it for a bounded time. Any crash, hang, sanitizer report or difference between the readers fails the run.
#
#   tests/json/fuzz/run_fuzz.sh [--seconds N] [--out DIR]
#
# Findings and the grown corpus stay in DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=30
out="$root/build-fuzz-json"
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=../../fuzz_common.sh
source "$root/tests/fuzz_common.sh"
find_fuzz_compiler

mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root/json" -I"$root/tests/json")
bin="$out/fuzz_reader"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_reader.cpp" "$root/json/duxJSON.cpp" \
  "$root/tests/json/json_reference_reader.cpp" -o "$bin"
# Inputs up to 4 KB: long enough for deep nesting and long strings, short enough for many runs.
run_fuzz_target reader "$bin" "$here/seeds/reader" "$seconds" "$out" -max_len=4096
