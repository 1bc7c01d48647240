#!/usr/bin/env bash
# Soak: kestd serving simulated devices of every transport at once (USB serial ports and USB
# bridge devices in one umockdev test bed, network devices on the loopback address, raw-frame
# devices behind a veth pair) while bench/soak.py churns, spams, streams and unplugs (see
# there), then stopping cleanly. Fails on any lost or corrupted byte of a stream whose client
# keeps up, an unanswered request, a cap that does not hold, growth of kestd's descriptors,
# threads or (in an optimised build) memory after warm-up, an unclean stop, or a sanitizer
# report. Runs in a private network namespace (root); bounded, not a timed test.
#
# Usage: bench/soak.sh [SECONDS] [PRESET]   SECONDS default 600; PRESET default, asan or tsan
# (its build must exist: scripts/test PRESET builds it).
set -euo pipefail
if [ "${KESTD_SOAK_NETNS:-}" != 1 ]; then
  exec unshare -n env KESTD_SOAK_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
preset=${2:-default}
bin=$top/build/$preset
sim=$bin/tools/kest-sim
kestd=$bin/src/kestd
[ -x "$kestd" ] && [ -x "$sim" ] || { echo "soak: no $preset build in $bin" >&2; exit 2; }
# The sanitizers as the test presets run them (but see below); an optimised build is held to its
# memory too.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Under the umockdev preload ThreadSanitizer cannot follow descriptors (see tests/tsan.supp);
# over minutes of churn every kind of call on a reused number trips it, so the soak leaves out
# what happens inside C library calls and checks our own code.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_interceptors_accesses=1:suppressions=$top/tests/tsan.supp
memory=()
[ "$preset" = default ] && memory=(--rss-growth-kib 8192)
# Long enough for the start, the multicast DNS flood and its end.
warmup=$(awk -v s="$seconds" 'BEGIN {w = s / 4; if (w < 30) w = 30; if (w > 120) w = 120; print w}')

work=$(mktemp -d)
# Copies, so a build while the soak runs changes nothing under it.
cp "$kestd" "$sim" "$work/"
kestd=$work/kestd
sim=$work/kest-sim
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for name in usb tcp cab; do mkfifo "$work/$name.in"; done

# The steering lines each simulator reads; held open here so a reader never sees their end.
"$sim" cab --veth ksoak --device C00001:stream:100K,message=1000 --device C00002:echo \
  --device C00003:echo <"$work/cab.in" >"$work/cab.log" 2>&1 &
pids+=($!)
exec 4>"$work/cab.in"
"$sim" tcp --interface 127.0.0.1 --device T00001:stream:100K --device T00002:echo \
  --device T00003:echo <"$work/tcp.in" >"$work/tcp.log" 2>&1 &
pids+=($!)
exec 5>"$work/tcp.in"
"$sim" dxx --device D00001:stream:100K --device D00002:echo --kind 0 --device D00003:echo \
  --serial-port S00001:stream:20K --serial-port S00002:echo --serial-port S00003:echo \
  -- bash -c 'echo $$ >"$0/kestd.pid"; exec "$1" --tcp --log-level info 2>"$0/kestd.log" 4>&- 5>&-' \
  "$work" "$kestd" <"$work/usb.in" >"$work/usb.log" 2>&1 &
usb=$!
pids+=($usb)
exec 3>"$work/usb.in"
for _ in $(seq 100); do [ -s "$work/kestd.pid" ] && break; sleep 0.1; done
kestd_pid=$(cat "$work/kestd.pid")

echo "soak: $seconds s ($preset build, warm-up $warmup s), kestd pid $kestd_pid"
rc=0
python3 "$top/bench/soak.py" --seconds "$seconds" --warmup "$warmup" --pid "$kestd_pid" \
  --sim "$sim" --streams D00001 S00001 T00001 C00001 --echoes D00002 S00002 T00002 C00002 \
  --churned D00003="$work/usb.in" S00003="$work/usb.in" T00003="$work/tcp.in" \
  C00003="$work/cab.in" --stall T00001 "${memory[@]}" || rc=1

# kestd stops on SIGINT with 0; the simulator hands its exit code on.
kill -INT "$usb" 2>/dev/null || true
stopped=0
wait "$usb" || stopped=$?
pids=("${pids[@]:0:2}")
log=$work/kestd.log
if [ "$stopped" != 0 ]; then
  echo "soak: FAIL: kestd ended with $stopped; its last words:"
  grep -v '^\[' "$log" | tail -n 20 || true
  rc=1
fi
if grep -qE 'ERROR: (Address|Leak|Thread|Undefined)Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$log"; then
  echo "soak: FAIL: a sanitizer report:"
  grep -m 20 -A 20 -E 'Sanitizer|runtime error:' "$log" || true
  rc=1
fi
if grep -qE '\[fatal\]|exception in landing' "$log"; then
  echo "soak: FAIL: $(grep -m 1 -E '\[fatal\]|exception in landing' "$log")"
  rc=1
fi
echo "soak: kestd log: $(wc -l <"$log") lines, $(grep -c '\[error\]' "$log" || true) errors," \
  "$(grep -c '\[warning\]' "$log" || true) warnings; dropped by the stalled client:" \
  "$(sed -n 's/.*client dropped \([0-9]*\) bytes.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}') bytes"
# KESTD_SOAK_KEEP=DIR keeps the logs of kestd and the simulators there.
if [ -n "${KESTD_SOAK_KEEP:-}" ]; then
  mkdir -p "$KESTD_SOAK_KEEP"
  cp "$work"/*.log "$KESTD_SOAK_KEEP"/
fi
exit $rc
