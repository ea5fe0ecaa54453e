#!/usr/bin/env bash
# scripts/package.sh [BUILD_DIR]
# Makes the Debian packages (vantrel, libvantrel0, libvantrel-dev: see cmake/Packaging.cmake) from a release
# build in BUILD_DIR (default build-pkg), with Debian's hardening flags; the .deb files land in BUILD_DIR.
# `ctest --test-dir BUILD_DIR -L package` then checks them and the examples against that build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${1:-build-pkg}
JOBS=${JOBS:-$(nproc)}

# Debian's compiler and linker flags (stack protector, fortify, relro) and its -O2 in place of CMake's -O3;
# without -g, as the packages are stripped anyway.
flags() { dpkg-buildflags --get "$1" | sed 's/\(^\| \)-g\( \|$\)/ /'; }
export CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)"
export CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
export LDFLAGS="$(flags LDFLAGS)"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF -DVANTREL_PACKAGE_TESTS=ON -DVANTREL_LIBRARY_RPATH=OFF \
  "${launcher[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && cpack -G DEB)
