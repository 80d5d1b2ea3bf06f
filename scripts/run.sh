#!/usr/bin/env bash
# Runs hidferry with a stand-in for the suite's watchdog and discovery service and a simulated
# 15-key panel, until Ctrl+C.
#
# Every relay child announces its device by multicast DNS, so the demo runs in a private
# network namespace ("ferry-demo-PID", 10.77.0.1) joined by a veth pair to a second one
# ("ferry-peer-PID", 10.77.0.2) from which clients and browsers can reach it. Nothing is
# sent on this machine's own interfaces; both namespaces are deleted on the way out.
#
#   scripts/run.sh                 install packages, build the release preset, run
#   scripts/run.sh --no-build      run what build/ already holds
#   FERRY_BUILD_DIR=dir scripts/run.sh --no-build      run another build tree
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: network namespaces need root; restarting with sudo" >&2
  exec sudo -E "$0" "$@"
fi

if [ "$build" = 1 ]; then
  ./scripts/install-deps.sh
  cmake --preset release
  cmake --build --preset release
fi

bdir=${FERRY_BUILD_DIR:-$root/build}
bdir=$(cd "$bdir" && pwd)
for f in bin/hidferry bin/suite-standin bin/simpanel lib/libfakehid.so; do
  [ -e "$bdir/$f" ] || { echo "run.sh: $bdir/$f is missing; build first" >&2; exit 1; }
done

ns=ferry-demo-$$
peer=ferry-peer-$$
state=$(mktemp -d /tmp/ferry-demo.XXXXXX)
standin_pid=""
serial=SIM0001

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$state"
  echo "run.sh: stopped; namespaces $ns and $peer removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip netns add "$peer"
ip link add vdemo netns "$ns" type veth peer name vpeer netns "$peer"
ip -n "$ns" link set lo up
ip -n "$peer" link set lo up
ip -n "$ns" addr add 10.77.0.1/24 dev vdemo
ip -n "$ns" addr add fd77::1/64 dev vdemo nodad
ip -n "$peer" addr add 10.77.0.2/24 dev vpeer
ip -n "$peer" addr add fd77::2/64 dev vpeer nodad
ip -n "$ns" link set vdemo up
ip -n "$peer" link set vpeer up
# Multicast leaves through the veth, never through a default route of the host.
ip -n "$ns" route add 224.0.0.0/4 dev vdemo

"$bdir/bin/simpanel" --dir "$state" init >/dev/null
"$bdir/bin/simpanel" --dir "$state" plug "$serial"

# The stand-in listens on the namespace's loopback; its first line names its ports.
ip netns exec "$ns" "$bdir/bin/suite-standin" --host 127.0.0.1 --watchdog-port 0 --discovery-port 0 \
  >"$state/standin.out" 2>"$state/standin.err" &
standin_pid=$!
watchdog=""
for _ in $(seq 100); do
  watchdog=$(sed -n 's/^READY watchdog=\([^ ]*\) .*/\1/p' "$state/standin.out" 2>/dev/null | head -n1)
  [ -n "$watchdog" ] && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$watchdog" ]; then
  echo "run.sh: the suite stand-in did not start:" >&2
  cat "$state/standin.err" >&2
  exit 1
fi

cat <<EOF
run.sh: hidferry runs in namespace $ns (10.77.0.1) with the stand-in at $watchdog
        and a simulated panel, serial $serial. In another terminal:
  press and release keys:  $bdir/bin/simpanel --dir $state tap $serial 0
  unplug / plug again:     $bdir/bin/simpanel --dir $state unplug $serial
  watch the device calls:  $bdir/bin/simpanel --dir $state log --follow
  connect a relay client:  ip netns exec $peer socat - TCP:10.77.0.1:21001
  discovery frames seen:   tail -f $state/standin.out
Ctrl+C stops everything.
EOF

ip netns exec "$ns" env WATCHDOG_ADDRESS="$watchdog" FAKEHID_DIR="$state" \
  LD_PRELOAD="$bdir/lib/libfakehid.so" "$bdir/bin/hidferry" || true
