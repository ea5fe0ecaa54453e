#!/usr/bin/env bash
# Builds nothing: runs bench_collections from a Release build folder after installing Google's Node.js client
# library (pinned by tests/sandbox/tours/node/package-lock.json, with `npm ci`, again only when the lock changed)
# into BUILD_DIR/node-tour, the folder the sandbox tours use too.
#
#   bench/collections/run.sh [BUILD_DIR] [bench_collections arguments...]     (default: build-rel)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$SOURCE/build-rel}" && pwd)
shift || true
BENCH=$BUILD/bench/collections/bench_collections

fail() {
  echo "bench_collections: $*" >&2
  exit 1
}

[[ -x "$BENCH" ]] || fail "no $BENCH (build the target bench_collections first)"
command -v node >/dev/null || fail "node is missing (scripts/deps.sh installs it)"
command -v npm >/dev/null || fail "npm is missing (scripts/deps.sh installs it)"

NODE_DIR=$BUILD/node-tour
"$SOURCE/tests/sandbox/tours/node/install.sh" "$BUILD" || fail "npm ci failed"

exec "$BENCH" --node-modules "$NODE_DIR/node_modules" "$@"
