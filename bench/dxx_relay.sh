#!/usr/bin/env bash
# DXX relay benchmark: kestd relaying a simulated USB bridge device beside a plain libusb
# program on the same simulated device (the limit of this path), all in one run:
#  1. a kest-sim dxx device (access kind 1) streaming flat out: read directly, and through
#     kestd to 1, 4 and 8 clients;
#  2. the stream paced at half the direct rate through kestd to 1, 4 and 8 clients: nothing
#     may be lost;
#  3. 1-byte and 4 KiB echo round trips: directly and through kestd.
# The simulated device answers libusb's requests through umockdev, whose emulated node makes
# libusb's event thread spin while a transfer waits: CPU figures of this path say nothing
# about kestd itself. Runs in a private network namespace (root).
# Usage: bench/dxx_relay.sh [SECONDS_PER_RUN]   (needs a default build: scripts/start or
# scripts/test builds it)
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

vendor=$(sed -n 's/^KESTD_USB_VENDOR_ID:STRING=//p' "$bin/CMakeCache.txt")
product=$(sed -n 's/^KESTD_DXX_DEVICES:STRING=//p' "$bin/CMakeCache.txt" | tr ';' '\n' |
  sed -n 's/^1://p' | head -1)
direct=$top/build/bench/dxx_direct
if [ ! -x "$direct" ] || [ "$top/bench/dxx_direct.cpp" -nt "$direct" ]; then
  mkdir -p "$(dirname "$direct")"
  g++ -O2 -std=c++17 -o "$direct" "$top/bench/dxx_direct.cpp" $(pkg-config --cflags --libs libusb-1.0)
fi

# Inside kest-sim: kestd relays SERIAL to CLIENTS clients.
cat >"$work/kestd_fanout.sh" <<SH
#!/usr/bin/env bash
"$kestd" --no-cab --no-serial-port --log-level warning 2>"$work/kestd.log" &
ports=\$(/usr/bin/python3 "$top/bench/open_device.py" 123456 \$1)
"$relaybench" fanout --host 127.0.0.1 --port "\$ports" --clients \$1 --seconds $seconds --verify
kill -INT %1; wait || true
SH
cat >"$work/kestd_echo.sh" <<SH
#!/usr/bin/env bash
"$kestd" --no-cab --no-serial-port --log-level warning 2>"$work/kestd.log" &
port=\$(/usr/bin/python3 "$top/bench/open_device.py" 1A2B3C 1)
"$relaybench" pingpong --host 127.0.0.1 --port \$port --count 2000 --size \$1
kill -INT %1; wait || true
SH
chmod +x "$work"/*.sh

pick() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" | tail -1; }
stream() {  # stream RATE CMD...: a streaming device (RATE 0: flat out) runs CMD
  local rate=$1
  shift
  local device=123456:stream
  [ "$rate" != 0 ] && device=$device:$rate
  "$sim" dxx --kind 1 --device "$device" -- "$@" </dev/null 2>/dev/null
}
echo_dev() { "$sim" dxx --kind 1 --device 1A2B3C:echo -- "$@" </dev/null 2>/dev/null; }

d=$(stream 0 "$direct" stream "$vendor" "$product" "$seconds")
direct_mbps=$(echo "$d" | pick MBps)
printf 'direct libusb read of the simulated device: %s MB/s (gaps=%s)\n\n' "$direct_mbps" \
  "$(echo "$d" | pick gaps)"

half=$(awk -v r="$direct_mbps" 'BEGIN {printf "%.0f", r * 1e6 / 2}')
printf '%-8s %-9s %14s %14s %9s %6s\n' clients stream "min MB/s" "aggregate" "x direct" gaps
for rate in 0 "$half"; do
  for n in 1 4 8; do
    k=$(stream "$rate" "$work/kestd_fanout.sh" $n)
    k_min=$(echo "$k" | pick min_MBps)
    k_agg=$(echo "$k" | pick aggregate_MBps)
    k_gaps=$(echo "$k" | grep -o 'gaps=[0-9]*' | cut -d= -f2 | awk '{s += $1} END {print s + 0}')
    printf '%-8s %-9s %14s %14s %9s %6s\n' "$n" "$([ "$rate" = 0 ] && echo flat || echo half)" \
      "$k_min" "${k_agg:-$k_min}" "$(ratio "$k_min" "$direct_mbps")" "$k_gaps"
  done
done
echo "(min MB/s is the slowest client's; gaps summed over clients; half: paced at half the"
echo " direct rate, where nothing may be lost)"
echo

printf '%-10s %14s %14s %14s %14s %9s\n' "echo size" "direct p50 us" "direct p99 us" \
  "kestd p50 us" "kestd p99 us" "p50 x"
for size in 1 4096; do
  d=$(echo_dev "$direct" echo "$vendor" "$product" 2000 $size)
  k=$(echo_dev "$work/kestd_echo.sh" $size)
  printf '%-10s %14s %14s %14s %14s %9s\n' "$size" "$(echo "$d" | pick p50_us)" \
    "$(echo "$d" | pick p99_us)" "$(echo "$k" | pick p50_us)" "$(echo "$k" | pick p99_us)" \
    "$(ratio "$(echo "$k" | pick p50_us)" "$(echo "$d" | pick p50_us)")"
done
