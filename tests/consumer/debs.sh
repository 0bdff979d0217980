#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that tools/make-debs built: lintian finds no
# error or warning, each package holds and declares what Debian expects of
# a library, and the consumers build and run against the unpacked
# packages, with the shared and with the static library.
# Usage: debs.sh DEB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "debs: $*" >&2; exit 1; }
runtime_deb=$(ls "$debs"/libzolt[0-9]*_*.deb)
dev_deb=$(ls "$debs"/libzolt-dev_*.deb)
lintian --fail-on error,warning --info --show-overrides "$runtime_deb" "$dev_deb"
echo "lintian: no errors, no warnings"
for deb in "$runtime_deb" "$dev_deb"; do
    dpkg -x "$deb" "$root"
done

# The runtime package is named after the soname it holds.
lib=$(find "$root" -name 'libzolt.so.*.*' -type f)
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[libzolt\.so\.\([0-9]*\)\]/\1/p')
runtime=$(dpkg-deb -f "$runtime_deb" Package)
[ "$runtime" = "libzolt$soname" ] || fail "package $runtime holds libzolt.so.$soname"
grep -q '/libzolt\.a$' <<<"$(dpkg-deb -c "$dev_deb")" || fail "no libzolt.a in libzolt-dev"
grep -q "^$runtime (= " <<<"$(dpkg-deb -f "$dev_deb" Depends)" || fail "libzolt-dev does not depend on $runtime"
grep -q '^libc6 (>= ' <<<"$(dpkg-deb -f "$runtime_deb" Depends)" || fail "$runtime does not depend on libc6"
# Installable beside the same packages of other architectures.
for deb in "$runtime_deb" "$dev_deb"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
[ "$(dpkg-deb -f "$runtime_deb" Description | head -n 1)" != \
  "$(dpkg-deb -f "$dev_deb" Description | head -n 1)" ] || fail "both packages have one synopsis"
# ldconfig runs once, from the trigger: no maintainer script runs it too.
control=$(mktemp -d -p "$root")
dpkg-deb -e "$runtime_deb" "$control"
[ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ ! -e "$control/$script" ] || fail "$runtime has a $script"
done
grep -qx '\* Build-Depends-Package: libzolt-dev' "$control/symbols" || fail "symbols lacks Build-Depends-Package"
rm -rf "$control"
# Built with Debian's hardening flags: bind now, relro, the stack protector
# and fortified C library calls; both libraries stripped.
readelf -d "$lib" | grep -q 'FLAGS.*BIND_NOW' || fail "$lib is not bound now"
readelf -lW "$lib" | grep -q GNU_RELRO || fail "$lib has no relro segment"
imports=$(nm -D --undefined-only "$lib")
grep -q __stack_chk_fail <<<"$imports" || fail "$lib is built without the stack protector"
grep -q '__.*_chk@' <<<"$imports" || fail "$lib is built without _FORTIFY_SOURCE"
for built in "$lib" "$(find "$root" -name libzolt.a)"; do
    if objdump -h "$built" | grep -q '\.debug_'; then fail "$built is not stripped"; fi
done
echo "package contents and control data: ok"
for shared in ON OFF; do
    bash "$here/run.sh" --root "$root" "$shared" "${CC:-cc}"
done
