#!/usr/bin/env bash
# Builds the redirect listener's request reader fuzz target with clang's libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time. Any crash, hang, sanitizer report or broken
# promise of the reader fails the run.
#
#   tests/oauth2/fuzz/run_fuzz.sh [--seconds N] [--out DIR]
#
# Findings and the grown corpus stay in DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=30
out="$root/build-fuzz-oauth2"
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=../../fuzz_common.sh
source "$root/tests/fuzz_common.sh"
find_fuzz_compiler

mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root/oauth2" -I"$root/base" -I"$root/transport")
bin="$out/fuzz_request"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_request.cpp" "$root/oauth2/duxWS_HTTPRequest.cpp" -o "$bin"
# Heads up to 4 KB: past the small limits the target picks half of the time, short enough for many runs.
run_fuzz_target request "$bin" "$here/seeds/request" "$seconds" "$out" -max_len=4096
