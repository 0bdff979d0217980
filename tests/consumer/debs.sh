#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that dpkg-buildpackage built into DEB_DIR:
# each holds and declares what Debian expects of a library, the shared
# library is built with Debian's hardening flags, both libraries are
# stripped and the debug information is in the dbgsym package. (lintian
# and the autopkgtest check the rest.)
# Usage: debs.sh DEB_DIR
set -euo pipefail
debs=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "debs: $*" >&2; exit 1; }
# The one package whose file name matches the extended regular expression.
one() {
    local path found=()
    for path in "$debs"/*.deb; do
        [[ ! $(basename "$path") =~ $1 ]] || found+=("$path")
    done
    [ "${#found[@]}" -eq 1 ] || fail "not one package matches $1 in $debs: ${found[*]}"
    echo "${found[0]}"
}
runtime_deb=$(one '^libzolt[0-9]+_.*\.deb$')
dev_deb=$(one '^libzolt-dev_.*\.deb$')
dbgsym_deb=$(one '^libzolt[0-9]+-dbgsym_.*\.deb$')
for deb in "$runtime_deb" "$dev_deb" "$dbgsym_deb"; do
    dpkg -x "$deb" "$root"
done

# The packages are of the tree's version: debian/changelog's top entry
# was written for this release.
version=$(sed -n 's/^project(zolt VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
package_version=$(dpkg-deb -f "$runtime_deb" Version)
[ "${package_version%-*}" = "$version" ] ||
    fail "the packages are $package_version, the tree $version: add an entry to debian/changelog"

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
# ldconfig runs once, from the trigger: no maintainer script runs it too.
control=$(mktemp -d -p "$root")
dpkg-deb -e "$runtime_deb" "$control"
grep -qx "activate-noawait ldconfig" "$control/triggers" || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ ! -e "$control/$script" ] || fail "$runtime has a $script"
done
grep -qx '\* Build-Depends-Package: libzolt-dev' "$control/symbols" || fail "symbols lacks Build-Depends-Package"
rm -rf "$control"
echo "package contents and control data: ok"

# Debian's hardening flags: bind now, relro, the stack protector and
# fortified C library calls (the warning reporter's vsnprintf).
readelf -d "$lib" | grep -q 'FLAGS.*BIND_NOW' || fail "$lib is not bound now"
readelf -lW "$lib" | grep -q GNU_RELRO || fail "$lib has no relro segment"
imports=$(nm -D --undefined-only "$lib")
grep -q '__stack_chk_fail@' <<<"$imports" || fail "$lib is built without the stack protector"
grep -q '__vsnprintf_chk@' <<<"$imports" || fail "$lib is built without _FORTIFY_SOURCE"
echo "hardening of the packaged library: ok"

# Both libraries stripped; the shared one's debug information is in the
# dbgsym package, under its build id.
for built in "$lib" "$(find "$root" -name libzolt.a)"; do
    if objdump -h "$built" | grep -q '\.debug_'; then fail "$built is not stripped"; fi
done
build_id=$(readelf -n "$lib" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
debug=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -s "$debug" ] || fail "no debug file for build id $build_id in $(basename "$dbgsym_deb")"
objdump -h "$debug" | grep -q '\.debug_info' || fail "$debug holds no debug information"
echo "stripped, debug information in $(basename "$dbgsym_deb"): ok"
