#!/usr/bin/env bash
# Takes the README's pictures again: builds the screenshot suite, runs it on its own Xvfb against the embedded
# sandbox's sample data, and writes the PNGs straight into docs/screenshots/ (commit them afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# An existing build folder keeps its own configuration (VANTREL_BUILD_DIR=build-test reuses the test build).
BUILD_DIR=${VANTREL_BUILD_DIR:-build}
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD_DIR"
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vantrel_screenshot_tests

# libxkbcommon trips AddressSanitizer's strict string checks in a sanitized build (see tests/app/CMakeLists.txt).
ASAN_OPTIONS=${ASAN_OPTIONS:-}:strict_string_checks=0 VANTREL_SCREENSHOTS_DIR="$PWD/docs/screenshots" \
  "$BUILD_DIR/tests/app/vantrel_screenshot_tests"
ls -l docs/screenshots
