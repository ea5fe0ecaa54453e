#!/usr/bin/env bash
# Builds the HTTP/2 fuzz targets with clang's libFuzzer (plus AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time. Any crash, hang or sanitizer report fails the run.
#
#   tests/http/fuzz/run_fuzz.sh [--seconds N] [--out DIR] [target ...]
#
# Targets: hpack_decoder, frame_reader, connection, session (default: all four). Findings and the grown corpus stay in
# DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=30
out="$root/build-fuzz"
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(hpack_decoder frame_reader connection session)

# shellcheck source=../../fuzz_common.sh
source "$root/tests/fuzz_common.sh"
find_fuzz_compiler

mkdir -p "$out/obj"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root/base" -I"$root/http" -I"$root/transport")
sources=("$root/http/duxHTTP2_HPACK.cpp" "$root/http/duxHTTP2_Frame.cpp" "$root/http/duxHTTP2_Classes.cpp"
         "$root/base/duxBase_Helpers.cpp" "$root/base/duxWebSocket_Classes_Queues.cpp")
# The connection target takes the connection and the transport it is built on as well.
connection_sources=("$root/http/duxHTTP2_Connection.cpp" "$root/http/duxHTTP_HeaderCheck.cpp" "$root/base/duxBase_Classes.cpp"
                    "$root/transport/duxSocket_Classes.cpp" "$root/transport/duxTCP_Classes.cpp"
                    "$root/transport/duxTCP_Client.cpp" "$root/transport/duxTLS_System.cpp")
# The session target takes the session and the header check its requests go through.
session_sources=("$root/http/h2/duxH2_Session.cpp" "$root/http/h2/duxH2_Message.cpp" "$root/http/duxHTTP_HeaderCheck.cpp")
compile() {
  local src=$1 obj
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" ||
        -n "$(find "$root/http" "$root/base" "$root/transport" -name '*.h' -newer "$obj" -print -quit)" ]]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  echo "$obj"
}
objects=()
for src in "${sources[@]}"; do objects+=("$(compile "$src")"); done

status=0
for t in "${targets[@]}"; do
  src="$here/fuzz_$t.cpp"
  [[ -f "$src" ]] || { echo "unknown target $t" >&2; exit 2; }
  bin="$out/fuzz_$t"
  extra=()
  libs=(-lcrypto -lz -lpthread)
  if [[ $t == session ]]; then
    for s in "${session_sources[@]}"; do extra+=("$(compile "$s")"); done
    libs=(-lcurl -lcrypto -lz -lpthread)
  fi
  if [[ $t == connection ]]; then
    for s in "${connection_sources[@]}"; do extra+=("$(compile "$s")"); done
    # shellcheck disable=SC2207
    libs=(-lssl -lcrypto -lz $(pkg-config --libs gnutls) -lpthread)
  fi
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$src" "${objects[@]}" "${extra[@]}" "${libs[@]}" -o "$bin"
  run_fuzz_target "$t" "$bin" "$here/seeds/$t" "$seconds" "$out" || status=1
done
exit $status
