#!/usr/bin/env bash
# Checks the Debian packages that tools/make-debs built: lintian finds no
# error, and the consumers build and run against the unpacked packages,
# with the shared and with the static library.
# Usage: debs.sh DEB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
lintian --fail-on error "$debs"/libzolt0_*.deb "$debs"/libzolt-dev_*.deb
echo "lintian: no errors"
for deb in "$debs"/libzolt0_*.deb "$debs"/libzolt-dev_*.deb; do
    dpkg -x "$deb" "$root"
done
# What each package must hold.
runtime=$(dpkg-deb -c "$debs"/libzolt0_*.deb)
dev=$(dpkg-deb -c "$debs"/libzolt-dev_*.deb)
dev_info=$(dpkg-deb -I "$debs"/libzolt-dev_*.deb)
grep -q '/libzolt\.so\.0\.' <<<"$runtime"
grep -q '/libzolt\.a$' <<<"$dev"
grep -q 'Depends: libzolt0 (= ' <<<"$dev_info"
for shared in ON OFF; do
    bash "$here/run.sh" --root "$root" "$shared" "${CC:-cc}"
done
