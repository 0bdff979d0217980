#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's own kernel for another architecture under qemu-system
# (TCG, no KVM needed) and runs static programs on it: the real kernel,
# not qemu's user-mode emulation, which refuses clone3 and makes every
# memory-sharing child by copying the process.
#
# Usage: run.sh ARCH FILE... [-- COMMAND...]
#   ARCH     aarch64 (Debian 12's cloud-arm64 kernel) or riscv64 (Debian 13's)
#   FILE     copied into /zolt in the guest (static programs, scripts)
#   COMMAND  a shell line run in /zolt, in turn (default: ./FILE for each)
#
# The guest is an initramfs: busybox as /bin/sh and the tools, strace and
# bash with the C library they need, the files, and an /init that mounts
# proc, sysfs, devtmpfs and a tmpfs on /tmp, runs the commands, prints a
# closing "zolt-rig: status N" line on the console and powers off. The
# console is the only way out; its lines are shown. Exits with 0 when
# every command exited 0, 1 otherwise, 2 when the guest did not report.
#
# What it needs is installed when missing (qemu-system-arm or -misc, cpio);
# the kernel and the guest's packages are fetched from Debian's archive for
# the guest's architecture with a private apt state, so the host's dpkg
# architectures are left alone, and kept in ZOLT_RIG_CACHE (default
# ~/.cache/zolt-kernel-rig).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
arch=$1
shift
files=() commands=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
if [ $# -gt 0 ]; then shift; commands=("$@"); fi
if [ ${#commands[@]} -eq 0 ]; then
    for f in "${files[@]}"; do commands+=("./$(basename "$f")"); done
fi

case $arch in
aarch64)
    debarch=arm64 suite=bookworm kernel=linux-image-cloud-arm64 console=ttyAMA0
    qemu=qemu-system-aarch64 qemu_package=qemu-system-arm
    # pauth-impdef: pointer authentication with a cheap hash, about three
    # times faster to emulate than the architected one.
    machine=(-M virt -cpu max,pauth-impdef=on) ;;
riscv64)
    debarch=riscv64 suite=trixie kernel=linux-image-riscv64 console=ttyS0
    qemu=qemu-system-riscv64 qemu_package=qemu-system-misc
    machine=(-M virt -bios default) ;;
*) echo "run.sh: unknown architecture: $arch (aarch64, riscv64)" >&2; exit 2 ;;
esac

need=()
command -v "$qemu" >/dev/null || need+=("$qemu_package")
command -v cpio >/dev/null || need+=(cpio)
if [ ${#need[@]} -gt 0 ]; then
    echo "rig: installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" \
        </dev/null >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
              --no-install-recommends "${need[@]}" </dev/null >/dev/null; }
fi

# The kernel, busybox, strace and bash (with the C library and terminfo
# library they link), unpacked once per architecture.
cache=${ZOLT_RIG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zolt-kernel-rig}/$arch
if [ ! -e "$cache/ready" ]; then
    echo "rig: fetching Debian $suite's $debarch kernel and guest packages into $cache"
    rm -rf "$cache"
    mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/debs" \
             "$cache/root" "$cache/kernel"
    : >"$cache/apt/status"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
         "http://deb.debian.org/debian $suite main" >"$cache/apt/sources.list"
    apt_options=(-q -o Dir::Etc::SourceList="$cache/apt/sources.list"
                 -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists="$cache/apt/lists"
                 -o Dir::State::status="$cache/apt/status" -o Dir::Cache="$cache/apt/cache"
                 -o APT::Architecture="$debarch" -o APT::Architectures="$debarch"
                 -o APT::Sandbox::User=root)
    apt-get "${apt_options[@]}" update >/dev/null
    # The metapackage names the versioned image.
    image=$(apt-cache "${apt_options[@]}" depends "$kernel" |
            sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    [ -n "$image" ] || { echo "rig: no kernel image behind $kernel" >&2; exit 1; }
    (cd "$cache/debs" && apt-get "${apt_options[@]}" download "$image" busybox-static strace \
        libc6 bash libtinfo6 >/dev/null)
    for deb in "$cache/debs"/*.deb; do
        case $deb in
        */linux-image-*) dpkg-deb --fsys-tarfile "$deb" |
                             tar -x -C "$cache/kernel" --wildcards './boot/vmlinu*' ;;
        *) dpkg-deb -x "$deb" "$cache/root" ;;
        esac
    done
    mv "$(ls "$cache"/kernel/boot/vmlinu* | head -n 1)" "$cache/kernel/image"
    # Only what the programs load: no locales, documentation or gconv.
    rm -rf "$cache/root/usr/share" "$cache/root/etc" "$cache/kernel/boot" \
           "$cache"/root/usr/lib/*/gconv "$cache"/root/usr/libexec
    rm -rf "$cache/debs" "$cache/apt"
    touch "$cache/ready"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
cp -a "$cache/root" "$root"
# Debian 13 keeps the C library in /usr/lib only, where programs still
# look for the loader under /lib.
for dir in lib bin sbin; do
    [ -e "$root/$dir" ] || ln -s "usr/$dir" "$root/$dir"
done
mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/zolt" "$root/usr/bin" \
         "$root/usr/sbin"
ln -sf busybox "$root/bin/sh"
cp "${files[@]}" "$root/zolt/"
printf '%s\n' "${commands[@]}" >"$root/zolt/.commands"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec </dev/null >/dev/console 2>&1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp
cd /zolt
echo "zolt-rig: Linux $(uname -r) on $(uname -m), $(nproc) CPUs"
status=0
while IFS= read -r line; do
    echo "zolt-rig: run: $line"
    sh -c "$line" </dev/null
    rc=$?
    echo "zolt-rig: exit $rc: $line"
    [ "$rc" -eq 0 ] || status=1
done </zolt/.commands
echo "zolt-rig: status $status"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

# TCG, two CPUs and 2 GiB (the C client maps 1 GiB in one case); no
# network: the guest needs none, and qemu installed without recommends
# lacks the option ROM of its default card.
echo "rig: booting $arch"
rc=0
timeout 900 "$qemu" "${machine[@]}" -smp 2 -m 2048 -nic none -display none -monitor none \
    -serial file:"$work/console" -no-reboot -kernel "$cache/kernel/image" \
    -initrd "$work/initrd.gz" -append "console=$console panic=-1 quiet" </dev/null || rc=$?
tr -d '\r' <"$work/console" | sed -n '/^zolt-rig: Linux/,$p'
status=$(tr -d '\r' <"$work/console" | sed -n 's/^zolt-rig: status \([0-9]*\)$/\1/p')
if [ -z "$status" ]; then
    echo "rig: the guest did not report (qemu exited with $rc); its console:"
    tr -d '\r' <"$work/console" | tail -n 40
    exit 2
fi
exit "$status"
