#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Safe to run again and again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates tzdata
  libssl-dev zlib1g-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
)
# Later layers append their own packages here (libcurl, libnghttp2, Qt 6, proxies for the transport tests).
if [[ -f "$(dirname "$0")/deps.d/extra" ]]; then
  while read -r pkg; do
    [[ -n "$pkg" && "$pkg" != \#* ]] && PACKAGES+=("$pkg")
  done < "$(dirname "$0")/deps.d/extra"
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# npm comes inside NodeSource's nodejs package, which conflicts with Debian's npm package; Debian's own nodejs
# needs that package for it.
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
