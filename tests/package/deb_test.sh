#!/usr/bin/env bash
# deb_test.sh BUILD_DIR VERSION
# Checks the Debian packages `cpack -G DEB` made in BUILD_DIR: the files each one lists, an install of all
# three into a fresh root (dpkg --root, no chroot: the programs run on this machine's libraries), every
# command's --version and vantrel-api --help from there, and lintian (errors fail; warnings are printed).
set -euo pipefail
BUILD=$1 VERSION=$2
ARCH=$(dpkg --print-architecture)
TMP=$(mktemp -d /tmp/vantrel-deb-XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

declare -A DEB
for package in vantrel libvantrel0 libvantrel-dev; do
  DEB[$package]=$BUILD/${package}_${VERSION}_$ARCH.deb
  [[ -f ${DEB[$package]} ]] || fail "${DEB[$package]} is missing (cpack -G DEB in $BUILD)"
  dpkg-deb -c "${DEB[$package]}" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | sort >"$TMP/$package.files"
done

MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
COMMANDS=(vantrel vantrel-api vantrel-sandbox vantrel-fetch vantrel-hpack vantrel-jwt vantrel-oauth2)
LAYERS=(base json transport http jwt oauth2 cloud calendar sandbox)
expect_files() {  # package, path ...
  local package=$1 path
  shift
  for path in "$@"; do
    grep -qxF "$path" "$TMP/$package.files" || fail "$package lacks $path"
  done
}
for command in "${COMMANDS[@]}"; do
  expect_files vantrel "/usr/bin/$command" "/usr/share/man/man1/$command.1.gz"
done
expect_files vantrel /usr/share/applications/vantrel.desktop /usr/share/icons/hicolor/scalable/apps/vantrel.svg \
  /usr/share/metainfo/io.github.vantrel.vantrel.metainfo.xml /usr/share/bash-completion/completions/vantrel-api \
  /usr/share/doc/vantrel/copyright
for layer in "${LAYERS[@]}"; do
  expect_files libvantrel0 "/usr/lib/$MULTIARCH/libvantrel-$layer.so.$VERSION" "/usr/lib/$MULTIARCH/libvantrel-$layer.so.${VERSION%%.*}"
  expect_files libvantrel-dev "/usr/lib/$MULTIARCH/libvantrel-$layer.so" "/usr/lib/$MULTIARCH/libvantrel-$layer.a" \
    "/usr/lib/$MULTIARCH/pkgconfig/vantrel-$layer.pc"
done
expect_files libvantrel-dev /usr/include/vantrel/calendar/duxHTTP_Google_Calendar.h /usr/include/vantrel/json/duxJSON.h \
  "/usr/lib/$MULTIARCH/cmake/Vantrel/VantrelConfig.cmake" "/usr/lib/$MULTIARCH/cmake/Vantrel/VantrelTargets.cmake"
# Development files stay out of the other two, and no file is in two packages.
grep -E '^/usr/(include|lib/.*\.(a|so)$|lib/.*/(cmake|pkgconfig)/)' "$TMP/vantrel.files" "$TMP/libvantrel0.files" &&
  fail "development files outside libvantrel-dev"
sort "$TMP"/*.files | grep -v '^/usr\(/share\(/doc\)\?\)\?$\|^/usr/\(bin\|lib\|lib/'"$MULTIARCH"'\|include\|share/[a-z-]*\)$' |
  uniq -d >"$TMP/twice"
[[ ! -s $TMP/twice ]] || fail "files in two packages: $(cat "$TMP/twice")"

# Dependencies: found by dpkg-shlibdeps, and the emoji font recommended.
depends=$(dpkg-deb -f "${DEB[vantrel]}" Depends)
for library in libc6 libssl3 libcurl4 libqt6widgets6; do
  grep -q "\b$library\b" <<<"$depends" || fail "vantrel does not depend on $library: $depends"
done
grep -q fonts-noto-color-emoji <<<"$(dpkg-deb -f "${DEB[vantrel]}" Recommends)" || fail "no emoji font recommended"
grep -q "libvantrel0 (= $VERSION)" <<<"$(dpkg-deb -f "${DEB[libvantrel-dev]}" Depends)" || fail "libvantrel-dev Depends"

echo "== install into a fresh root"
ROOT=$TMP/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
# The root holds none of the system's libraries, so the dependencies are not there to be met, and ldconfig's
# trigger has no ldconfig to run inside it.
dpkg --root="$ROOT" --force-depends --force-script-chrootless --no-triggers --log=/dev/null \
  --install "${DEB[vantrel]}" "${DEB[libvantrel0]}" "${DEB[libvantrel-dev]}" >"$TMP/dpkg.log" 2>&1 ||
  { cat "$TMP/dpkg.log"; fail "dpkg --install"; }
for package in vantrel libvantrel0 libvantrel-dev; do
  [[ $(dpkg-query --root="$ROOT" -W -f='${Status} ${Version}' "$package") == "install ok "*" $VERSION" ]] ||
    fail "$package is not installed in the root"
done
for command in "${COMMANDS[@]}"; do
  out=$(QT_QPA_PLATFORM=offscreen "$ROOT/usr/bin/$command" --version) || fail "$command --version"
  [[ $out == "$command $VERSION" ]] || fail "$command --version printed: $out"
done
help=$("$ROOT/usr/bin/vantrel-api" --help) || fail "vantrel-api --help"
grep -q '^  events.list --calendarId' <<<"$help" || fail "vantrel-api --help lists no methods: $help"
echo "$help" | head -3
# The libraries load from the root (their own SONAMEs resolve to each other there).
LD_LIBRARY_PATH=$ROOT/usr/lib/$MULTIARCH ldd "$ROOT/usr/lib/$MULTIARCH/libvantrel-calendar.so.${VERSION%%.*}" \
  >"$TMP/ldd" || fail "ldd libvantrel-calendar"
grep -q "libvantrel-cloud.so.${VERSION%%.*} => $ROOT/" "$TMP/ldd" || fail "libvantrel-calendar: $(cat "$TMP/ldd")"
! grep -q 'not found' "$TMP/ldd" || fail "unresolved libraries: $(cat "$TMP/ldd")"

echo "== lintian"
if ! command -v lintian >/dev/null; then
  fail "lintian is missing (scripts/deps.sh installs it)"
fi
status=0
lintian --fail-on error --allow-root "${DEB[vantrel]}" "${DEB[libvantrel0]}" "${DEB[libvantrel-dev]}" || status=$?
((status == 0)) || fail "lintian reports errors"
echo PASS
