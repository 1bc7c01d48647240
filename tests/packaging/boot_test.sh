#!/usr/bin/env bash
# The installed service under a real systemd: both packages installed offline into a minimal
# Debian 12 booted in a container (systemd-nspawn, private network), and checked as a user's
# machine runs them: READY and STATUS, the client, the TCP transport with a simulated device,
# the journal's priorities, a clean stop with no error logged, restarts after SIGKILL and by
# the watchdog, and no forbidden system call with a filter that kills on any.
#   boot_test.sh BUILD_DIR   (root; KESTD_BOOT_TEST_REQUIRED=1 fails instead of skipping)
# The root is made once from Debian's archive and cached outside the checkout
# (KESTD_BOOT_ROOT, /var/cache/kestd/boot-root.tar.zst by default).
set -uo pipefail
build=$(cd "$1" && pwd)
skip() {
  if [ "${KESTD_BOOT_TEST_REQUIRED:-}" = 1 ]; then echo "FAIL: cannot run: $*" >&2; exit 1; fi
  echo "SKIP: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in systemd-nspawn mmdebstrap nsenter zstd; do
  command -v "$tool" >/dev/null || skip "no $tool (scripts/install-deps installs it)"
done

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

work=$(mktemp -d)
root=$work/root
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    inside systemctl poweroff 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  # What the container leaves: its cgroups (with the host's PID 1 not systemd, beside the
  # host's own) and its mount propagation point.
  for group in /sys/fs/cgroup/*/payload /sys/fs/cgroup/*/supervisor /sys/fs/cgroup/payload \
    /sys/fs/cgroup/supervisor; do
    [ -d "$group" ] && find "$group" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  rm -rf "/run/systemd/nspawn/propagate/$(basename "$root")" "$work"
}
trap cleanup EXIT

# The packages of this build.
(cd "$build" && rm -rf packages && cpack -G DEB >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
server=$(ls "$build"/packages/kestd_*.deb)
sim=$(ls "$build"/packages/kest-sim_*.deb)
library=$(ls "$build"/packages/libkest1_*.deb)

# A minimal root with what the packages need, made again when the recipe or they change.
# Debian's packages only: this build's own come from here.
depends=$(for p in "$server" "$sim" "$library"; do dpkg-deb -f "$p" Depends; done |
  tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | grep -v '^$' | grep -vx libkest1 |
  sort -u | paste -sd, -)
cached=${KESTD_BOOT_ROOT:-/var/cache/kestd/boot-root.tar.zst}
stamp="$(sha256sum "$0" | cut -c1-16) $depends"
if [ ! -f "$cached" ] || [ "$(cat "$cached.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "making the container's root (once; cached in $cached)"
  mkdir -p "$(dirname "$cached")"
  # The name's ending tells mmdebstrap to make a compressed tarball.
  fresh=${cached%.tar.zst}.new.tar.zst
  mmdebstrap --quiet --variant=minbase \
    --include="systemd,systemd-sysv,dbus,udev,iproute2,procps,adduser,kmod,$depends" bookworm \
    "$fresh" "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" ||
    skip "mmdebstrap could not make the root (is Debian's archive reachable?)"
  mv "$fresh" "$cached"
  echo "$stamp" >"$cached.stamp"
fi
mkdir "$root"
tar --zstd -xpf "$cached" -C "$root" || { echo "FAIL: cannot unpack $cached" >&2; exit 1; }
cp "$server" "$sim" "$library" "$root/var/tmp/"

# Booted with cgroup v2 inside (else it copies the host's mixed hierarchy) and bpf allowed,
# without which systemd cannot enforce DevicePolicy=, and the hardening goes untested.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -D "$root" --boot --private-network \
  --register=no --keep-unit --console=passive --system-call-filter=bpf >"$work/nspawn.log" 2>&1 &
nspawn=$!
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" -o) && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/nspawn.log"; skip "the container did not start"; }
inside() { nsenter -t "$leader" -a "$@"; }
state=$(inside systemctl is-system-running --wait 2>&1)
echo "container up: $state"

unit() { inside systemctl show kestd -p "$1" --value; }
active() { [ "$(inside systemctl is-active kestd)" = active ]; }
wait_until() {  # wait_until SECONDS CMD...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
restarts_above() { [ "$(unit NRestarts)" -gt "$1" ] && active; }
errors_since() { [ -z "$(inside journalctl -u kestd -p err --since "$1" -o cat --no-pager)" ]; }
landing() { inside bash -c "exec 3<>/dev/udp/127.0.0.1/26741; printf '%s' '$1' >&3"; }

check "the packages install offline" inside env DEBIAN_FRONTEND=noninteractive \
  dpkg -i /var/tmp/"$(basename "$library")" /var/tmp/"$(basename "$server")" \
  /var/tmp/"$(basename "$sim")"
check "the service is active, after READY" wait_until 10 active
check "its status says where it serves" \
  test "$(unit StatusText)" = "serving on 127.0.0.1:26741"
check "it runs as kestd" test "$(inside ps -o user= -p "$(unit MainPID)")" = kestd
check "kest version prints 2" test "$(inside kest version)" = 2
check "kest find answers" inside kest find
check "the serial drivers load at boot" \
  grep -qx usbserial "$root/usr/lib/modules-load.d/kestd.conf"

# The journal files each line under its severity.
landing "3 version"
check "a warning is a warning in the journal" wait_until 5 \
  bash -c "nsenter -t $leader -a journalctl -u kestd -p warning -o cat --no-pager | grep -q 'invalid version: 3'"
check "nothing is an error yet" errors_since "-1h"

# The TCP transport, switched on in the configuration, with a simulated network device.
sed -i 's/^#tcp=false/tcp=true/' "$root/etc/kestd/kestd.conf"
inside systemctl restart kestd
inside systemd-run --unit=kest-sim --quiet kest-sim tcp --interface 127.0.0.1 \
  --device 4D5E6F:echo
check "kest find lists the network device" \
  wait_until 10 bash -c "nsenter -t $leader -a kest find 2>/dev/null | grep -q 4D5E6F"
echoed=$(inside bash -c "(printf 'through the container\n'; sleep 1) | timeout 10 kest open 4D5E6F")
check "the device echoes through kest open" test "$echoed" = "through the container"

# A clean start, find, open and stop leaves no error.
since=$(inside date '+%Y-%m-%d %H:%M:%S')
inside systemctl restart kestd
inside kest find >/dev/null
inside bash -c "(printf 'x'; sleep 0.5) | timeout 10 kest open 4D5E6F" >/dev/null
inside systemctl stop kestd
check "a stop ends it cleanly" test "$(unit Result)/$(unit ExecMainStatus)" = "success/0"
check "no error in a clean start, find, open and stop" errors_since "$since"

# Restarted when killed, and by the watchdog when its loop stops.
inside systemctl start kestd
before=$(unit NRestarts)
inside kill -KILL "$(unit MainPID)"
check "SIGKILL is restarted" wait_until 10 restarts_above "$before"
mkdir -p "$root/etc/systemd/system/kestd.service.d"
printf '[Service]\nWatchdogSec=2s\n' >"$root/etc/systemd/system/kestd.service.d/watchdog.conf"
inside systemctl daemon-reload
inside systemctl restart kestd
before=$(unit NRestarts)
inside kill -STOP "$(unit MainPID)"
check "a stopped loop is restarted by the watchdog" wait_until 15 restarts_above "$before"
rm "$root/etc/systemd/system/kestd.service.d/watchdog.conf"

# A filter that kills at any system call outside the unit's list: start, find, open, stop.
printf '[Service]\nSystemCallErrorNumber=\n' >"$root/etc/systemd/system/kestd.service.d/kill.conf"
inside systemctl daemon-reload
since=$(inside date '+%Y-%m-%d %H:%M:%S')
inside systemctl restart kestd
check "with a killing filter it serves" wait_until 10 active
inside kest find >/dev/null
inside bash -c "(printf 'x'; sleep 0.5) | timeout 10 kest open 4D5E6F" >/dev/null
inside systemctl stop kestd
check "with a killing filter it stops cleanly" \
  test "$(unit Result)/$(unit ExecMainStatus)" = "success/0"
check "no forbidden system call, no refused capability" \
  test -z "$(inside journalctl --since "$since" -o cat --no-pager |
    grep -E 'SIGSYS|Bad system call|Operation not permitted')"

echo "systemd-analyze security: $(inside systemd-analyze security kestd.service 2>/dev/null | tail -1)"
if ((failures > 0)); then
  echo "--- the service's journal"
  inside journalctl -u kestd -o short-precise --no-pager | tail -40
  echo "FAIL: $failures checks of the booted service"
  exit 1
fi
echo "every check of the booted service passed"
