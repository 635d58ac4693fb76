#!/bin/bash
# The packaged self-test: builds both packages with scripts/package (a release key of the test's
# own), unpacks the .deb and the portable tarball, checks what they hold, and runs each unpacked
# program's --selftest without a display.
#   packaged_selftest.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key=$("$src/scripts/sign-release" --new-key "$work/release.pem")
JOBS=${JOBS:-$(nproc)} VURN_RELEASE_PUBLIC_KEY=$key VURN_PACKAGE_BUILD=$build "$src/scripts/package" "$work/dist" >/dev/null

deb=$(ls "$work"/dist/*.deb)
tarball=$(ls "$work"/dist/*.tar.gz)
dpkg-deb -x "$deb" "$work/deb"
for file in usr/lib/quorl-vurn/vurn usr/lib/quorl-vurn/i18n/en.json usr/bin/vurn-rendezvous \
    usr/share/applications/quorl-vurn.desktop usr/share/icons/hicolor/256x256/apps/quorl-vurn.png \
    usr/lib/systemd/system/vurn-rendezvous.service usr/share/quorl-vurn/web/index.html \
    usr/share/quorl-vurn/web/viewer.js; do
    [[ -e $work/deb/$file ]] || fail "the package has no $file"
done
[[ $(readlink "$work/deb/usr/bin/vurn") == ../lib/quorl-vurn/vurn ]] || fail "usr/bin/vurn link"
grep -q '^Exec=/usr/bin/vurn ' "$work/deb/usr/share/applications/quorl-vurn.desktop" ||
    fail "the desktop entry does not start /usr/bin/vurn"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "no library dependencies"
mkdir "$work/portable"
tar -C "$work/portable" -xzf "$tarball"

selftest() { # program, report
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work/config" "$1" "--selftest=$2" ||
        fail "$1 --selftest exits with $?: $(cat "$2")"
    [[ $(tail -n1 "$2") == "RESULT: OK" ]] || fail "$(cat "$2")"
    grep -qF "\"RELEASE_PUBLIC_KEY\":\"$key\"" "$2" ||
        fail "the build does not carry the release key: $(grep consts "$2")"
}
selftest "$work/deb/usr/lib/quorl-vurn/vurn" "$work/deb-report.txt"
selftest "$(ls -d "$work"/portable/*/)vurn" "$work/portable-report.txt"
cat "$work/deb-report.txt"
echo "both packaged programs pass their self-test"
