#!/usr/bin/env bash
# examples_test.sh BUILD_DIR SOURCE_DIR CXX LIBRARY_RPATH
# Installs the build into a temporary prefix outside the source tree, builds examples/ against that installed
# package (CMake's find_package, and list_events once more with pkg-config alone), and runs both programs
# against the installed vantrel-sandbox: list_events as a service account over events made for it,
# create_event through the browser sign-in (an xdg-open on PATH plays the browser; the consent is granted at
# once), then reads the created event back with the installed vantrel-api.
# LIBRARY_RPATH 1: the installed libraries find each other ($ORIGIN), and the CMake-built examples run as they
# are; 0 (a build for the system's library folder, here installed elsewhere): the loader is told the folder.
# The pkg-config build carries no run path, so its program always gets the folder from LD_LIBRARY_PATH.
set -euo pipefail
BUILD=$1 SOURCE=$2 CXX=$3 LIBRARY_RPATH=$4

TMP=$(mktemp -d /tmp/vantrel-examples-XXXXXX)
SANDBOX_PID=
cleanup() {
  if [[ -n $SANDBOX_PID ]]; then
    kill "$SANDBOX_PID" 2>/dev/null || true
    wait "$SANDBOX_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

PREFIX=$TMP/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" || { cat "$TMP/install.log"; fail "cmake --install"; }

echo "== examples with find_package(Vantrel CONFIG)"
cmake -S "$SOURCE/examples" -B "$TMP/build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$PREFIX" \
  >"$TMP/configure.log" || { cat "$TMP/configure.log"; fail "configuring examples/"; }
cmake --build "$TMP/build" || fail "building examples/"

echo "== a program testing against the in-process sandbox, with the static libraries"
cmake -S "$SOURCE/tests/package/consumer" -B "$TMP/consumer" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_PREFIX_PATH="$PREFIX" >"$TMP/configure.log" || { cat "$TMP/configure.log"; fail "configuring the consumer"; }
cmake --build "$TMP/consumer" || fail "building the consumer"
out=$("$TMP/consumer/sandbox_consumer") || fail "sandbox_consumer: $out"
[[ $out == "200 calendar#colors" ]] || fail "sandbox_consumer printed: $out"

echo "== list_events with pkg-config"
LIBDIR=$(dirname "$(find "$PREFIX" -name vantrel-calendar.pc -print -quit)")
[[ -d $LIBDIR ]] || fail "vantrel-calendar.pc is not installed"
export PKG_CONFIG_PATH=$LIBDIR
# shellcheck disable=SC2046 # the flags are words
"$CXX" -std=c++20 -o "$TMP/list_events_pc" "$SOURCE/examples/list_events.cpp" \
  $(pkg-config --cflags --libs vantrel-calendar) || fail "building list_events with pkg-config"
LIBS=$(dirname "$LIBDIR")
[[ $LIBRARY_RPATH == 1 ]] || export LD_LIBRARY_PATH=$LIBS

echo "== against the installed sandbox"
mkfifo "$TMP/sandbox.out"
"$PREFIX/bin/vantrel-sandbox" --auto-approve --write-service-account "$TMP/key.json" \
  >"$TMP/sandbox.out" 2>"$TMP/sandbox.err" &
SANDBOX_PID=$!
exec 3<"$TMP/sandbox.out"
read -r -t 60 -u 3 URL || fail "the sandbox printed no URL: $(cat "$TMP/sandbox.err")"
read -r -t 10 -u 3 CA || fail "the sandbox printed no CA file"
read -r -t 10 -u 3 _ CLIENT_ID || fail "the sandbox printed no client id"
read -r -t 10 -u 3 _ CLIENT_SECRET || fail "the sandbox printed no client secret"
read -r -t 10 -u 3 _ ACCOUNT || fail "the sandbox printed no service account"
echo "sandbox $URL, service account $ACCOUNT"
SANDBOX=(--sandbox "$URL" --cacert "$CA")

# The service account's calendar: one event that is over, twelve to come, made out of order. The next ten are
# Event 01 to Event 10, in that order.
api_sa() { "$PREFIX/bin/vantrel-api" "$@" --service-account "$TMP/key.json" "${SANDBOX[@]}"; }
for n in 07 00 12 03 10 01 05 11 08 02 09 04 06; do
  start=$(date -u -d "$((10#$n * 24 - 12)) hours" +%Y-%m-%dT%H:00:00Z)
  end=$(date -u -d "$((10#$n * 24 - 11)) hours" +%Y-%m-%dT%H:00:00Z)
  printf '{"summary": "Event %s", "start": {"dateTime": "%s"}, "end": {"dateTime": "%s"}}\n' "$n" "$start" "$end" \
    >"$TMP/event.json"
  api_sa events.insert --calendarId primary --body "$TMP/event.json" >/dev/null || fail "events.insert $n"
done
expected=$(printf 'Event %s\n' 01 02 03 04 05 06 07 08 09 10)
for program in "$TMP/build/list_events" "$TMP/list_events_pc"; do
  if [[ $program == */list_events_pc ]]; then
    out=$(LD_LIBRARY_PATH=$LIBS "$program" "$TMP/key.json" "${SANDBOX[@]}") || fail "$program: $out"
  else
    out=$("$program" "$TMP/key.json" "${SANDBOX[@]}") || fail "$program: $out"
  fi
  echo "$out"
  [[ $(cut -d' ' -f2- <<<"$out") == "$expected" ]] || fail "$program did not list the next ten events in order"
  [[ $(cut -d' ' -f1 <<<"$out" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T') == 10 ]] || fail "$program: start times"
done

# The browser: follows the consent page, granted at once, back to the program's listener.
mkdir -p "$TMP/bin"
printf '#!/bin/sh\ncurl -s -o /dev/null --cacert "%s" -L "$1" &\n' "$CA" >"$TMP/bin/xdg-open"
chmod +x "$TMP/bin/xdg-open"
export PATH=$TMP/bin:$PATH XDG_CONFIG_HOME=$TMP/config XDG_DATA_HOME=$TMP/data DBUS_SESSION_BUS_ADDRESS=
SUMMARY="Launch 🚀 review"
id=$("$TMP/build/create_event" "$CLIENT_ID" "$CLIENT_SECRET" "$SUMMARY" "${SANDBOX[@]}") || fail "create_event: $id"
[[ -n $id ]] || fail "create_event printed no id"
echo "created $id"
reply=$("$PREFIX/bin/vantrel-api" events.get --calendarId primary --eventId "$id" --client-id "$CLIENT_ID" \
  --client-secret "$CLIENT_SECRET" "${SANDBOX[@]}") || fail "events.get: $reply"
grep -q "\"summary\": *\"$SUMMARY\"" <<<"$reply" || fail "the created event reads back as: $reply"
echo "PASS"
