#!/usr/bin/env bash
# Installs Google's Node.js client library, pinned by package-lock.json beside this script, into
# BUILD_DIR/node-tour with `npm ci`. npm ci empties node_modules first, so it runs only when the pinned packages
# differ from those installed.
#
#   tests/sandbox/tours/node/install.sh BUILD_DIR
set -euo pipefail

LOCK_DIR=$(cd "$(dirname "$0")" && pwd)
NODE_DIR=${1:?usage: install.sh BUILD_DIR}/node-tour
mkdir -p "$NODE_DIR"
if ! cmp -s "$LOCK_DIR/package-lock.json" "$NODE_DIR/.installed-lock" ||
   ! cmp -s "$LOCK_DIR/package.json" "$NODE_DIR/package.json" || [[ ! -d "$NODE_DIR/node_modules" ]]; then
  echo "== npm ci in $NODE_DIR"
  rm -f "$NODE_DIR/.installed-lock"
  cp "$LOCK_DIR/package.json" "$LOCK_DIR/package-lock.json" "$NODE_DIR/"
  (cd "$NODE_DIR" && npm ci --no-audit --no-fund) || { echo "npm ci failed" >&2; exit 1; }
  cp "$LOCK_DIR/package-lock.json" "$NODE_DIR/.installed-lock"
fi
