#!/usr/bin/env bash
# Builds the Debian package with CPack from a build tree and checks it: control fields and
# dependencies, contents, maintainer scripts, man pages; installs it into a scratch root
# with dpkg --root (maintainer scripts run against that root), verifies the installed
# systemd units there, prints their exposure scores, then removes and purges it.
#   package_test.sh BUILD_DIR VERSION PREFIX SYSCONFDIR
# Exit 77 (skipped) without root or the Debian tools.
set -euo pipefail
build=$1 version=$2 prefix=${3#/} sysconfdir=${4#/}

[ "$(id -u)" -eq 0 ] || { echo "needs root (dpkg --root, file ownership)"; exit 77; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze groff; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done

tmp=$(mktemp -d /tmp/package-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

(cd "$build" && cpack -G DEB -B "$tmp/out" --config CPackConfig.cmake) > "$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; exit 1; }
deb="$tmp/out/hidferry_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb"; ls -l "$tmp/out"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = hidferry
check "version from the project" test "$(field Version)" = "$version"
depends=$(field Depends)
echo "Depends: $depends"
# Linked libraries (from dpkg-shlibdeps) and libcurl, which is opened at run time.
for dep in libc6 libstdc++6 libhidapi-hidraw0 libbson-1.0-0 libbsd0 libfmt9 libcurl4; do
  check "depends on $dep" grep -qxF "$dep" < <(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' > "$tmp/contents"
for f in "$prefix/bin/hidferry" "$prefix/bin/feedferry" \
         "$prefix/lib/systemd/system/hidferry.service" "$prefix/lib/systemd/system/feedferry@.service" \
         "$prefix/lib/udev/rules.d/70-hidferry.rules" "$prefix/lib/sysusers.d/hidferry.conf" \
         "$prefix/lib/modules-load.d/hidferry.conf" \
         "$prefix/share/man/man1/hidferry.1.gz" "$prefix/share/man/man1/feedferry.1.gz" \
         "$prefix/share/doc/hidferry/PROTOCOL.md" "$prefix/share/doc/hidferry/README.md" \
         "$prefix/share/doc/hidferry/examples/hidferry_client.py" \
         "$prefix/share/doc/hidferry/examples/feedferry.conf" \
         "$sysconfdir/default/hidferry" "$sysconfdir/feedferry/"; do
  check "contains $f" grep -qxF "$f" "$tmp/contents"
done
# Nothing of the test rig is shipped.
check "no test programs" bash -c "! grep -E 'fakehid|standin|simpanel|_test$' '$tmp/contents'"

dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  check "$s is an executable shell script" bash -c "[ -x '$tmp/control/$s' ] && sh -n '$tmp/control/$s'"
done
check "the defaults file is a conffile" grep -qxF "/$sysconfdir/default/hidferry" "$tmp/control/conffiles"

dpkg-deb -x "$deb" "$tmp/x"
check "udev rules as generated" cmp -s "$tmp/x/$prefix/lib/udev/rules.d/70-hidferry.rules" "$build/packaging/70-hidferry.rules"
check "binaries stripped" bash -c "! readelf -S '$tmp/x/$prefix/bin/hidferry' | grep -q '\.debug_info'"
for page in hidferry feedferry; do
  gz="$tmp/x/$prefix/share/man/man1/$page.1.gz"
  warnings=$(zcat "$gz" | groff -man -ww -z -t 2>&1 || echo "groff failed")
  check "man page $page renders without warnings" test -z "$warnings"
  [ -z "$warnings" ] || echo "$warnings"
done

# The maintainer scripts on a running system, in a mount namespace of their own whose /run
# looks like systemd's and udev's, with stand-ins that record what they are asked to do.
stubs="$tmp/stubs"
mkdir -p "$stubs"
for tool in systemctl udevadm systemd-sysusers modprobe; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$tmp" > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
unshare --mount sh -c "
  mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system /run/udev &&
  export PATH='$stubs':\$PATH &&
  '$tmp/control/postinst' configure '' && echo '-- upgrade' >> '$tmp/calls' &&
  '$tmp/control/postinst' configure 1.0 && echo '-- remove' >> '$tmp/calls' &&
  '$tmp/control/prerm' remove && '$tmp/control/postrm' remove" > "$tmp/scripts.log" 2>&1 ||
  { echo "maintainer scripts failed:"; cat "$tmp/scripts.log"; fail=1; }
calls=$(cat "$tmp/calls" 2>/dev/null || true)
echo "$calls" | sed 's/^/  script: /'
expected="systemd-sysusers hidferry.conf
modprobe -q hid
udevadm control --reload-rules
udevadm trigger --subsystem-match=hidraw --action=change
systemctl daemon-reload
-- upgrade
systemd-sysusers hidferry.conf
modprobe -q hid
udevadm control --reload-rules
udevadm trigger --subsystem-match=hidraw --action=change
systemctl daemon-reload
systemctl try-restart hidferry.service
-- remove
systemctl stop hidferry.service feedferry@*.service
systemctl daemon-reload
udevadm control --reload-rules"
check "maintainer scripts: user, hid module, udev reload and hidraw trigger, systemd reload; restart only on upgrade; stop on remove" \
  test "$calls" = "$expected"

# Into a scratch root: dpkg runs the maintainer scripts outside it with DPKG_ROOT set; the
# libraries are not in that root, hence --force-depends.
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
host_passwd=$(sha256sum /etc/passwd /etc/group)
dpkg --root="$root" --force-script-chrootless --force-depends -i "$deb" > "$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; exit 1; }
check "installed" bash -c "dpkg --root='$root' -s hidferry | grep -qx 'Status: install ok installed'"
check "binaries in place" test -x "$root/$prefix/bin/hidferry" -a -x "$root/$prefix/bin/feedferry"
check "system user and group made in the root" bash -c \
  "grep -q '^hidferry:x:[0-9]*:[0-9]*:.*:/nonexistent:' '$root/etc/passwd' && grep -q '^hidferry:x:' '$root/etc/group'"
check "the machine's own users untouched" test "$(sha256sum /etc/passwd /etc/group)" = "$host_passwd"

# The units against the scratch root; systemd's own targets come from this machine.
mkdir -p "$root/$prefix/lib/systemd/system"
cp -rn /lib/systemd/system/. "$root/$prefix/lib/systemd/system/" 2>/dev/null || true
for unit in hidferry.service feedferry@example.service; do
  out=$(cd / && MANPATH="$root/$prefix/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1) && rc=0 || rc=$?
  check "systemd-analyze verify $unit" test "$rc" -eq 0 -a -z "$out"
  [ -z "$out" ] || echo "$out"
  score=$(cd / && systemd-analyze security --offline=true --root="$root" --threshold=20 "$unit" 2>&1 | grep 'Overall exposure') && rc=0 || rc=$?
  echo "$score"
  check "$unit exposure at most 2.0" test "$rc" -eq 0
done

dpkg --root="$root" --force-script-chrootless --force-depends -r hidferry > "$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; exit 1; }
check "removed binaries" test ! -e "$root/$prefix/bin/hidferry"
check "kept the conffile on remove" test -f "$root/$sysconfdir/default/hidferry"
dpkg --root="$root" --force-script-chrootless --force-depends --purge hidferry > "$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; exit 1; }
check "purged the conffile" test ! -e "$root/$sysconfdir/default/hidferry"

exit $fail
