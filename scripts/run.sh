#!/usr/bin/env bash
# Builds Vantrel in build/ and starts the desktop client on the embedded sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"

if [[ -x "$BUILD_DIR/app/vantrel" ]]; then
  exec "$BUILD_DIR/app/vantrel" --sandbox "$@"
fi
echo "Vantrel's libraries are built in $BUILD_DIR. The desktop app comes with a later version; there is nothing to start yet."
