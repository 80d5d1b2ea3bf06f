#!/bin/sh
# init of the kernel-tier guest (copied into the initramfs by scripts/prepare-kernel.sh).
# Loads the modules, puts a writable tmpfs over the host's root (shared read-only over 9p),
# mounts the run's job folder (shared writable) at its host path, and runs the job's
# run.sh there under a time limit. The command's output, the kernel log and the exit status
# go back through the job folder; the status is also printed on the serial console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "ferry-guest: $*"; }
die() {
  say "$*"
  say "exit 125"
  poweroff -f
}

for m in $(cat /lib/modules/order); do
  insmod "/lib/modules/$m.ko" || say "insmod $m failed"
done

job=""
limit=600
for word in $(cat /proc/cmdline); do
  case "$word" in
    ferry_job=*) job=${word#ferry_job=} ;;
    ferry_timeout=*) limit=${word#ferry_timeout=} ;;
  esac
done
[ -n "$job" ] || die "no ferry_job= on the kernel command line"

opts=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o "$opts,ro,cache=loose" hostroot /host || die "cannot mount the host root"
mount -t tmpfs -o mode=755 tmpfs /upper
mkdir -p /upper/data /upper/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/upper/data,workdir=/upper/work /newroot ||
  die "cannot put the overlay on the host root"
r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sysfs $r/sys
mount -t devtmpfs devtmpfs $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts devpts $r/dev/pts
mount -t tmpfs tmpfs $r/dev/shm
mount -t tmpfs tmpfs $r/run
mkdir -p "$r$job"
mount -t 9p -o "$opts" job "$r$job" || die "cannot mount the job folder"

# No network card: loopback, and a dummy interface so multicast DNS has somewhere to go.
hostname ferry-guest
ip link set lo up
ip addr add 10.77.0.1/24 dev dummy0
ip link set dummy0 multicast on up

say start
timeout "$limit" chroot $r /bin/sh "$job/run.sh" > "$r$job/output.log" 2>&1
status=$?
dmesg > "$r$job/dmesg.log"
echo "$status" > "$r$job/status"
sync
umount "$r$job"
say "exit $status"
poweroff -f
