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

cxx=""
for c in clang++ clang++-14; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "clang++ not found: install clang and libclang-rt-14-dev (scripts/deps.sh does)" >&2
  exit 1
fi

mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root/json" -I"$root/tests/json")
bin="$out/fuzz_reader"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_reader.cpp" "$root/json/duxJSON.cpp" \
  "$root/tests/json/json_reference_reader.cpp" -o "$bin"
corpus="$out/corpus_reader"
mkdir -p "$corpus" "$out/findings_reader"
echo "== reader: ${seconds}s"
# Inputs up to 4 KB: long enough for deep nesting and long strings, short enough for many runs.
if ! (cd "$out/findings_reader" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 "$corpus" "$here/seeds/reader" 2>"$out/reader.log"); then
  echo "== reader FAILED (log: $out/reader.log, reproducers in $out/findings_reader)" >&2
  tail -40 "$out/reader.log" >&2
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$out/reader.log" || true
