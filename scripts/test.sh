#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-test/ and runs every test, then
# builds the suites whose code runs on several threads (base, transport, http, oauth2, cloud, sandbox, app) with
# ThreadSanitizer in build-tsan/ and runs them again. Any sanitizer report aborts the test that caused it, so it
# fails the run.
#
# Between the two, a full run also takes the ASan-built sandbox on tours with Google's own client libraries
# (tests/sandbox/tours/run.sh: googleapis for Node.js, Debian's googleapiclient for Python).
#
# A full run then makes the Debian packages from a release build in build-pkg/ (scripts/package.sh) and runs the
# package tests there: the packages' files, an install into a fresh root, lintian, and the examples against
# that release build installed into a temporary prefix.
#
# Extra arguments go to ctest (`scripts/test.sh -L json`); with them the ThreadSanitizer pass, the tours and the
# packages are left out unless VANTREL_TSAN=1, VANTREL_TOURS=1 or VANTREL_PACKAGE=1 (the ThreadSanitizer pass
# then gets them too). VANTREL_TSAN=0, VANTREL_TOURS=0 and VANTREL_PACKAGE=0 always leave them out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${VANTREL_TEST_BUILD_DIR:-build-test}
TSAN_DIR=${VANTREL_TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
RUN_TSAN=${VANTREL_TSAN:-$(( $# == 0 ))}
RUN_TOURS=${VANTREL_TOURS:-$(( $# == 0 ))}
RUN_PACKAGE=${VANTREL_PACKAGE:-$(( $# == 0 ))}
PACKAGE_DIR=${VANTREL_PACKAGE_BUILD_DIR:-build-pkg}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

export QT_QPA_PLATFORM=offscreen
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
)

if [[ "$RUN_TOURS" == 1 ]]; then
  echo "== Tours of the sandbox with Google's client libraries"
  tests/sandbox/tours/run.sh "$BUILD_DIR"
fi

if [[ "$RUN_PACKAGE" == 1 ]]; then
  echo "== Debian packages from a release build in $PACKAGE_DIR, and their tests"
  JOBS=$JOBS scripts/package.sh "$PACKAGE_DIR"
  ctest --test-dir "$PACKAGE_DIR" --output-on-failure -L package
fi

if [[ "$RUN_TSAN" != 1 ]]; then
  exit 0
fi

# ThreadSanitizer cannot share a build with AddressSanitizer. Only the threaded suites are built; http.fuzz is
# a libFuzzer run of its own (clang, outside this build) and stays out, as does oauth2.fuzz. The two Calendar
# page tests that paint the week after a sync stay out too: Qt hands that painting's image work to its global
# thread pool, whose hand-overs are inside Qt and not built with ThreadSanitizer, so every one of them is
# reported with Qt frames only; they run under AddressSanitizer above.
echo "== ThreadSanitizer: base, transport, http, oauth2, cloud, sandbox, store, app in $TSAN_DIR"
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=OFF -DVANTREL_TSAN=ON \
  -DVANTREL_BUILD_BENCH=OFF
cmake --build "$TSAN_DIR" -j "$JOBS" --target vantrel_threaded_tests
# The suppressions cover false positives in third-party code only (see the file).
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt} \
  ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$JOBS" -L '^(base|transport|http|oauth2|cloud|sandbox|store|app)$' \
  -E '^((http|oauth2)\.fuzz|AppCalendarViewsTest\.(ADoubleClickOnAnEmptySlotCreatesAnEventThatLandsInIt|TheCheckBoxesOfTheCalendarsAreKeptInTheSettings))$' "$@"
