#!/usr/bin/env bash
# Tours of the sandbox with Google's own client libraries: googleapis for Node.js (from the npm registry,
# pinned by node/package-lock.json) and Debian's googleapiclient for Python. Starts vantrel-sandbox from the
# build folder, runs both tours against it, stops it, and fails when either tour fails, when the sandbox
# does not come up or does not exit cleanly, or when node, npm or the Python modules are missing.
#
#   tests/sandbox/tours/run.sh [BUILD_DIR]      (default: build-test)
#
# The Node packages are installed with `npm ci` into BUILD_DIR/node-tour, again only when the lock changed.
set -euo pipefail

TOURS=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$TOURS/../../.." && pwd)
BUILD=$(cd "${1:-$SOURCE/build-test}" && pwd)
SANDBOX=$BUILD/sandbox/vantrel-sandbox
PYTHON=/usr/bin/python3  # Debian's, where python3-googleapi lives; not whatever python3 PATH finds first
TOUR_TIMEOUT=${VANTREL_TOUR_TIMEOUT:-600}

fail() {
  echo "tours: $*" >&2
  exit 1
}

[[ -x "$SANDBOX" ]] || fail "no $SANDBOX (build the target vantrel-sandbox first)"
command -v node >/dev/null || fail "node is missing (scripts/deps.sh installs it)"
command -v npm >/dev/null || fail "npm is missing (scripts/deps.sh installs it)"
[[ -x "$PYTHON" ]] || fail "$PYTHON is missing"
env -u PYTHONPATH -u PYTHONHOME "$PYTHON" -c \
  'import httplib2, google.oauth2.service_account, google_auth_httplib2, googleapiclient.discovery' ||
  fail "Debian's Python client is missing (python3-googleapi, python3-google-auth-httplib2; scripts/deps.sh)"

NODE_DIR=$BUILD/node-tour
"$TOURS/node/install.sh" "$BUILD" || fail "npm ci failed"
# The tour runs from beside its node_modules, where require() finds them.
cp "$TOURS/node/tour.js" "$NODE_DIR/tour.js"

WORK=$(mktemp -d)
SANDBOX_PID=
cleanup() {
  if [[ -n "$SANDBOX_PID" ]] && kill -0 "$SANDBOX_PID" 2>/dev/null; then
    kill -TERM "$SANDBOX_PID" 2>/dev/null || true
    wait "$SANDBOX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Everything goes to 127.0.0.1, never through a proxy the environment may name.
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

# The sandbox's lines come through a FIFO, so the wait for them ends the moment they are there (or the
# sandbox is gone), bounded by read's own time limit.
mkfifo "$WORK/out"
"$SANDBOX" --auto-approve --write-service-account "$WORK/service-account.json" >"$WORK/out" 2>"$WORK/err" &
SANDBOX_PID=$!
exec 3<"$WORK/out"
lines=()
for _ in 1 2 3 4 5; do
  IFS= read -r -t 120 -u 3 line || { cat "$WORK/err" >&2; fail "the sandbox did not print its five lines"; }
  lines+=("$line")
done
BASE=${lines[0]}
CA=${lines[1]}
CLIENT_ID=${lines[2]#client_id }
CLIENT_SECRET=${lines[3]#client_secret }
[[ "$BASE" == https://* && -f "$CA" && "${lines[4]}" == service_account\ * ]] ||
  fail "unexpected sandbox output: ${lines[*]}"
echo "== sandbox at $BASE (pid $SANDBOX_PID)"

status=0
echo "== Node.js tour (googleapis $(cd "$NODE_DIR" && node -p 'require("googleapis/package.json").version'))"
NODE_EXTRA_CA_CERTS=$CA timeout "$TOUR_TIMEOUT" node "$NODE_DIR/tour.js" "$BASE" "$CLIENT_ID" "$CLIENT_SECRET" \
  "$WORK/service-account.json" || status=1
echo "== Python tour (Debian's googleapiclient)"
env -u PYTHONPATH -u PYTHONHOME timeout "$TOUR_TIMEOUT" "$PYTHON" "$TOURS/python/tour.py" "$BASE" "$CA" \
  "$WORK/service-account.json" || status=1

kill -TERM "$SANDBOX_PID"
sandbox_status=0
wait "$SANDBOX_PID" || sandbox_status=$?
SANDBOX_PID=
exec 3<&-
if ((sandbox_status != 0)); then
  cat "$WORK/err" >&2
  fail "the sandbox exited with status $sandbox_status"
fi
((status == 0)) || fail "a tour failed"
echo "== tours passed"
