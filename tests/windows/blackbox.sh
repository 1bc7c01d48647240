#!/usr/bin/env bash
# Black-box checks of kestd.exe and kest.exe under Wine: options and exit codes, the landing,
# kest.exe's commands, a SIGINT stop, CAB left off without a usable capture library, TCP
# discovery of a simulated device, and the service life cycle through Wine's service manager.
#   tests/windows/blackbox.sh WINDOWS_BUILD LINUX_BUILD
# scripts/windows-test runs it inside a private network namespace with a throwaway Wine
# prefix; wineserver must start inside that namespace, since it owns the sockets.
set -uo pipefail
windows=$(realpath "$1")
linux=$(realpath "$2")
kestd=$windows/src/kestd.exe
kest=$windows/tools/kest.exe
sim=$linux/tools/kest-sim
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export WINEDEBUG=-all

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }

# One UDP request to the landing, as any client sends it; prints the reply.
ask() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(sys.argv[1].encode(), ("127.0.0.1", 26741))
try:
    print(s.recvfrom(65536)[0].decode(), end="")
except socket.timeout:
    print("(no reply)", end="")
PY
}

wait_for_landing() {
  for _ in $(seq 100); do
    [ "$(ask '2 version')" = 2 ] && return 0
    sleep 0.2
  done
  return 1
}

# A Windows program's output as text here: its standard output ends lines in CR LF.
run() {
  wine "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# A Windows path for a file here: Wine's Z: drive is the root.
windows_path() { echo "Z:${1//\//\\}"; }

# Options and their exit codes.
out=$(run "$kestd" --version --help)
check "--version wins over --help and exits 0" test "$out" = "Kestd 26.3.0"
out=$(run "$kestd" --help)
check "--help lists the options" contains "$out" "--no-serial-port"
out=$(run "$kestd" --log-level loud)
check "an unreadable option exits 255" test $? = 255
check "  and says why on standard error" contains "$out" "loud"

# A console server, stopped by SIGINT. Wine's own wpcap.dll lacks a function kestd calls, and
# one disabled is not there at all: either way CAB is off, with one warning, and kestd serves.
console_server() {
  local name=$1 expected_warning=$2
  shift 2
  local log=$scratch/$name.log
  "$@" wine "$kestd" --no-dxx --no-serial-port --log-file "$(windows_path "$log")" 2>/dev/null &
  local pid=$!
  check "$name: the landing answers" wait_for_landing
  check "$name: kest.exe version prints 2" test "$(run "$kest" version)" = 2
  check "$name: a wrong API version is answered with 0" test "$(ask '1 version')" = 0
  check "$name: kest.exe --json find lists no device" test "$(run "$kest" --json find)" = "[]"
  kill -INT "$pid"
  wait "$pid"
  check "$name: SIGINT stops it with exit code 0" test $? = 0
  local text
  text=$(cat "$log")
  check "$name: CAB is left off with one warning" test \
    "$(grep -cF "[warning] [cab] CAB driver off: $expected_warning" "$log")" = 1
  check "$name: the stop is logged, and no error" \
    eval 'contains "$text" "SIGINT, shutting down" && lacks "$text" "[error]"'
}
console_server wine-wpcap "wpcap.dll has no pcap_set_immediate_mode" env
console_server no-wpcap "wpcap.dll cannot be loaded" env WINEDLLOVERRIDES=wpcap=d

# TCP discovery under Wine: a simulated network device on the loopback address, found by
# multicast DNS and echoing through kest.exe open.
"$sim" tcp --interface 127.0.0.1 --device 4D5E6F:echo -- sleep 600 >/dev/null 2>&1 &
sim_pid=$!
log=$scratch/tcp.log
wine "$kestd" --tcp --no-cab --no-dxx --no-serial-port --log-file "$(windows_path "$log")" \
  2>/dev/null &
kestd_pid=$!
wait_for_landing
found=""
for _ in $(seq 20); do
  found=$(run "$kest" find)
  contains "$found" 4D5E6F && break
  sleep 0.5
done
check "tcp: kest.exe find lists the simulated device" contains "$found" "4D5E6F  127.0.0.1:"
echoed=$( (printf 'hello from wine\n'; sleep 2) | timeout 20 wine "$kest" open 4D5E6F 2>&1)
check "tcp: the device echoes through kest.exe open" test "$echoed" = "hello from wine"
# The library's watch, and its stop from the console's Ctrl-C (SIGINT here).
watch_out=$scratch/watch.out
wine "$kest" --interval 100 watch >"$watch_out" 2>/dev/null &
watch_pid=$!
for _ in $(seq 40); do
  grep -q '^+ 4D5E6F 127\.0\.0\.1:' "$watch_out" && break
  sleep 0.25
done
check "tcp: kest.exe watch reports the device's arrival" grep -q '^+ 4D5E6F 127\.0\.0\.1:' "$watch_out"
kill -INT "$watch_pid"
wait "$watch_pid"
check "tcp: kest.exe watch ends with 0 on Ctrl-C" test $? = 0
kill -INT "$kestd_pid"
wait "$kestd_pid"
check "tcp: SIGINT stops it with exit code 0" test $? = 0
kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null

# The service, through Wine's service manager.
log=$scratch/service.log
wine sc create Kestd binPath= "$(windows_path "$kestd") --service --no-cab --no-dxx --no-serial-port --log-file $(windows_path "$log")" >/dev/null
check "service: net start" eval 'wine net start Kestd >/dev/null 2>&1'
check "service: the landing answers once it runs" test "$(ask '2 version')" = 2
check "service: reported running" contains "$(run sc query Kestd)" "RUNNING"
check "service: net stop" eval 'wine net stop Kestd >/dev/null 2>&1'
query=$(run sc query Kestd)
check "service: reported stopped, exit code 0" \
  eval 'contains "$query" "STOPPED" && contains "$query" "WIN32_EXIT_CODE    : 0"'
text=$(cat "$log")
check "service: starting and stopping logged, no error" \
  eval 'contains "$text" "service starting" && contains "$text" "service stopping" && lacks "$text" "[error]"'
# Everything is released before "stopped" is reported, so a restart at once finds the port free.
check "service: restarted at once" eval 'wine net start Kestd >/dev/null 2>&1'
check "service: the restarted landing answers" test "$(ask '2 version')" = 2
wine net stop Kestd >/dev/null 2>&1
wine sc delete Kestd >/dev/null

out=$(run "$kestd" --service --no-cab)
check "--service from a console exits 255" test $? = 255
check "  and says the dispatcher could not start" contains "$out" "StartServiceCtrlDispatcher error: "

if ((failures > 0)); then
  echo "$failures Windows checks failed"
  exit 1
fi
echo "every Windows check passed"
