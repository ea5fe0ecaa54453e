#!/usr/bin/env bash
# Builds Vantrel in build/ and starts the desktop client on the embedded sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vantrel

# The embedded sandbox keeps its data in the user's data folder; sign in on its consent page in the browser.
exec "$BUILD_DIR/app/vantrel" --sandbox "$@"
