#!/usr/bin/env bash
# Builds the sign-in fuzz targets with clang's libFuzzer (plus AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time: the redirect listener's request reader and the token-reply reader. Any
# crash, hang, sanitizer report or broken promise of a reader fails the run.
#
#   tests/oauth2/fuzz/run_fuzz.sh [--seconds N] [--out DIR]
#
# Findings and the grown corpora stay in DIR.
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
       -I"$root/oauth2" -I"$root/base" -I"$root/transport" -I"$root/json")
bin="$out/fuzz_request"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_request.cpp" "$root/oauth2/duxWS_HTTPRequest.cpp" \
  "$root/base/duxBase_Helpers.cpp" -lcrypto -lpthread -o "$bin"
# Heads up to 4 KB: past the small limits the target picks half of the time, short enough for many runs.
status=0
run_fuzz_target request "$bin" "$here/seeds/request" "$seconds" "$out" -max_len=4096 || status=1

bin="$out/fuzz_token_reply"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_token_reply.cpp" "$root/oauth2/duxHTTP_OAuth2_TokenReply.cpp" \
  "$root/json/duxJSON.cpp" "$root/base/duxBase_Helpers.cpp" -lcrypto -lpthread -o "$bin"
run_fuzz_target token_reply "$bin" "$here/seeds/token_reply" "$seconds" "$out" -max_len=65536 || status=1
exit $status
