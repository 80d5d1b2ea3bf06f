#!/usr/bin/env bash
# Prepares the kernel test tier: qemu and a static busybox from apt, Debian's current
# kernel package fetched with apt-get download into BUILD/kernel-cache (never /boot), the
# kernel ELF and the few modules the guest needs taken out of it, and a small initramfs.
# Safe to run again: whatever is already there is kept.
#
#   scripts/prepare-kernel.sh [BUILD_DIR]      (default: build)
#
# Result: BUILD_DIR/kernel/vmlinux and BUILD_DIR/kernel/initrd.img, read by
# tests/kernel/guest_run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cache="$build/kernel-cache"
out="$build/kernel"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

fail() {
  echo "prepare-kernel: $*" >&2
  exit 1
}

# Load order: each module after the ones its .modinfo "depends=" names. hidraw is part of hid.
modules=(virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p overlay hid uhid hid-generic dummy)

need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
# The plain busybox package is linked dynamically and would not run in the initramfs.
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" || need+=(busybox-static)
command -v xz >/dev/null || need+=(xz-utils)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq || fail "apt-get update failed"
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" || fail "cannot install ${need[*]}"
fi

pkg_of() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }
pkg=$(pkg_of)
if [ -z "$pkg" ]; then
  $SUDO apt-get update -qq || true
  pkg=$(pkg_of)
fi
if [ -z "$pkg" ] && [ -s "$out/vmlinux" ] && [ -s "$out/initrd.img" ] &&
  [ "$(cut -d' ' -f2 "$out/stamp" 2>/dev/null)" = "$(sha256sum < tests/kernel/guest_init.sh | cut -c1-16)" ]; then
  echo "prepare-kernel: apt knows no kernel package now; keeping $(cut -d' ' -f1 "$out/stamp") in $out"
  exit 0
fi
[ -n "$pkg" ] || fail "apt-cache knows no linux-image-amd64 package (is Debian's archive in the apt sources?)"

# The initramfs holds the guest's init, so a changed init makes a new one.
stamp="$pkg $(sha256sum < tests/kernel/guest_init.sh | cut -c1-16)"
if [ -s "$out/vmlinux" ] && [ -s "$out/initrd.img" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "prepare-kernel: $pkg ready in $out"
  exit 0
fi

mkdir -p "$cache" "$out"
deb=$(ls "$cache/${pkg}_"*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "prepare-kernel: fetching $pkg"
  # apt-get download writes into the working directory; as root it warns that the
  # download runs unsandboxed, which is harmless here.
  (cd "$cache" && apt-get download -q "$pkg" 2>&1 | grep -v 'unsandboxed' >&2) || true
  deb=$(ls "$cache/${pkg}_"*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || fail "cannot fetch $pkg with apt-get download (no route to Debian's archive, or the package was withdrawn: try apt-get update)"
fi

# Only the kernel image and the modules the guest loads, not the whole 400 MB tree.
unpacked="$cache/$pkg"
rm -rf "$unpacked"
mkdir -p "$unpacked"
patterns=('./boot/vmlinuz-*')
for m in "${modules[@]}"; do patterns+=("*/$m.ko" "*/$m.ko.xz"); done
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked" --wildcards "${patterns[@]}" 2>/dev/null || true
vmlinuz=$(ls "$unpacked"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
[ -n "$vmlinuz" ] || fail "$deb holds no boot/vmlinuz-*"

# The bzImage carries the kernel as an XZ stream; the ELF inside boots about twice as fast.
/usr/bin/python3 - "$vmlinuz" "$out/vmlinux.tmp" <<'EOF' || fail "cannot extract vmlinux from $vmlinuz"
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = 0
while True:
    at = data.find(b"\xfd7zXZ\x00", at)
    if at < 0:
        sys.exit("no XZ stream holds an ELF image")
    try:
        elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
    except lzma.LZMAError:
        elf = b""
    if elf[:4] == b"\x7fELF":
        open(sys.argv[2], "wb").write(elf)
        break
    at += 1
EOF

root=$(mktemp -d)
trap 'rm -rf "$root" "$out/vmlinux.tmp"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules,host,upper,newroot}
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for m in "${modules[@]}"; do
  f=$(find "$unpacked" -name "$m.ko" -o -name "$m.ko.xz" | head -n 1)
  [ -n "$f" ] || fail "$pkg has no module $m"
  case "$f" in
    *.xz) xz -dc "$f" > "$root/lib/modules/$m.ko" ;;
    *) cp "$f" "$root/lib/modules/$m.ko" ;;
  esac
done
echo "${modules[*]}" > "$root/lib/modules/order"
cp tests/kernel/guest_init.sh "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . | /bin/busybox cpio -o -H newc -R 0:0 2>/dev/null | gzip -1) > "$out/initrd.img.tmp"
mv "$out/initrd.img.tmp" "$out/initrd.img"
mv "$out/vmlinux.tmp" "$out/vmlinux"
echo "$stamp" > "$out/stamp"
rm -rf "$unpacked"
# Packages of earlier point releases are of no more use.
find "$cache" -maxdepth 1 -name '*.deb' ! -name "$(basename "$deb")" -delete
echo "prepare-kernel: $pkg ready in $out"
