#!/usr/bin/env bash
# Builds the Debian packages from a build tree, checks what they hold, then installs, runs,
# removes and purges them in a throwaway root: an overlay of / whose changes live in a tmpfs
# of a private mount namespace, so this machine's own system and package database are never
# touched. Usage: deb_test.sh BUILD_DIR   (root)
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${KESTD_DEB_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the throwaway root"; exit 0; }
  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; fail cpack; }
  server=$(ls "$build"/packages/kestd_*.deb)
  sim=$(ls "$build"/packages/kest-sim_*.deb)
  library=$(ls "$build"/packages/libkest1_*.deb)
  dev=$(ls "$build"/packages/libkest-dev_*.deb)
  python=$(ls "$build"/packages/python3-kest_*.deb)

  # What the server package holds, and how it presents itself to dpkg.
  contents=$(dpkg-deb -c "$server" | awk '{print $6}')
  for path in ./usr/bin/kestd ./usr/bin/kest ./lib/systemd/system/kestd.service \
    ./usr/lib/sysusers.d/kestd.conf ./usr/lib/modules-load.d/kestd.conf \
    ./lib/udev/rules.d/70-kestd.rules ./etc/kestd/kestd.conf \
    ./usr/share/man/man8/kestd.8.gz ./usr/share/man/man5/kestd.conf.5.gz \
    ./usr/share/man/man1/kest.1.gz ./usr/share/bash-completion/completions/kest \
    ./usr/share/doc/kestd/copyright ./usr/share/doc/kestd/changelog.Debian.gz; do
    grep -qx "$path" <<<"$contents" || fail "kestd package lacks $path"
  done
  grep -q kest-sim <<<"$contents" && fail "the simulator belongs to its own package"
  # Whole outputs first: grep -q would end a pipe early, which pipefail reports.
  grep -q './usr/bin/kest-sim$' <<<"$(dpkg-deb -c "$sim")" || fail "kest-sim package lacks kest-sim"
  # The client library: the shared object alone in libkest1, what building needs in -dev.
  contents=$(dpkg-deb -c "$library" | awk '{print $6}')
  grep -q '/libkest\.so\.1$' <<<"$contents" || fail "libkest1 lacks libkest.so.1"
  grep -q '/libkest\.so$\|/include/' <<<"$contents" && fail "libkest1 holds development files"
  [ "$(dpkg-deb --ctrl-tarfile "$library" | tar -xO ./shlibs)" = "libkest 1 libkest1 (>= 26.3.0-1)" ] ||
    fail "libkest1 has no shlibs for programs built against it"
  contents=$(dpkg-deb -c "$dev" | awk '{print $6}')
  for path in ./usr/include/kest/kest.h ./usr/include/kest/client.hpp \
    ./usr/share/man/man3/kest.3.gz; do
    grep -qx "$path" <<<"$contents" || fail "libkest-dev lacks $path"
  done
  for file in /libkest.so /pkgconfig/kest.pc /cmake/kest/kestConfig.cmake; do
    grep -q "$file\$" <<<"$contents" || fail "libkest-dev lacks $file"
  done
  grep -q "libkest1 (= " <<<"$(dpkg-deb -f "$server" Depends)" || fail "kestd does not depend on libkest1"
  [ "$(dpkg-deb -f "$python" Architecture)" = all ] || fail "python3-kest is not for all"
  grep -q './usr/lib/python3/dist-packages/kest/__init__.py$' <<<"$(dpkg-deb -c "$python")" ||
    fail "python3-kest lacks the package"
  [ "$(dpkg-deb --ctrl-tarfile "$server" | tar -xO ./conffiles)" = /etc/kestd/kestd.conf ] ||
    fail "the configuration file is not a conffile"
  depends=$(dpkg-deb -f "$server" Depends)
  for lib in libusb-1.0-0 libpcap0.8 libsystemd0 libudev1 libboost-log; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  # Every option of the server is in the configuration file, commented out.
  conf=$(dpkg-deb --fsys-tarfile "$server" | tar -xO ./etc/kestd/kestd.conf)
  for option in tcp no-cab no-dxx no-serial-port log-level log-file; do
    grep -q "^#$option=" <<<"$conf" || fail "kestd.conf does not show $option"
  done

  # The mount point is made out here, so it can be removed once the namespace is gone.
  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  unshare -m --propagation private env KESTD_DEB_TEST_INSIDE=1 SERVER="$server" \
    SIM="$sim" CLIENT_PACKAGES="$library $dev $python" SCRATCH="$scratch" \
    SOURCE="$(cd "$(dirname "$0")/../.." && pwd)" bash "$0" "$@"
  exit
fi

# In the private mount namespace.
scratch=$SCRATCH
mount -t tmpfs kestd-deb "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmp "$root/tmp"
# shellcheck disable=SC2086
cp "$SERVER" "$SIM" $CLIENT_PACKAGES "$SOURCE/examples/stream_to_file.c" "$root/tmp/"
in_root() { chroot "$root" "$@"; }
server=/tmp/$(basename "$SERVER")
sim=/tmp/$(basename "$SIM")
client_packages=""
for p in $CLIENT_PACKAGES; do client_packages+=" ./$(basename "$p")"; done

in_root dpkg -s kestd >/dev/null 2>&1 && fail "kestd is already installed here"
# As the README installs it: apt resolves what is missing (here nothing is, so nothing is
# downloaded).
in_root env DEBIAN_FRONTEND=noninteractive sh -c "cd /tmp && apt-get install -y \
  ./$(basename "$server") ./$(basename "$sim") $client_packages" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "apt-get install"; }
[ "$(in_root /usr/bin/kestd --version)" = "Kestd 26.3.0" ] || fail "kestd --version"
in_root /usr/bin/kest --help >/dev/null || fail "kest --help"
grep -q usage <<<"$(in_root /usr/bin/kest-sim 2>&1 || true)" || fail "kest-sim usage"
in_root getent passwd kestd >/dev/null || fail "no system user kestd"
in_root test -L /etc/systemd/system/multi-user.target.wants/kestd.service ||
  fail "the unit is not enabled"
in_root systemd-analyze verify /lib/systemd/system/kestd.service || fail "unit verify"
in_root systemd-analyze security --offline=yes /lib/systemd/system/kestd.service 2>/dev/null |
  grep 'Overall exposure'
# The service's command line, as its user, in a network namespace of its own (no service
# manager runs here to start the unit itself).
cat >"$root/tmp/serve.sh" <<'SH'
set -e
ip link set lo up
setpriv --reuid=kestd --regid=kestd --init-groups --inh-caps=-all \
  /usr/bin/kestd --service --config-file /etc/kestd/kestd.conf 2>/tmp/kestd.log &
for i in $(seq 50); do kest version 2>/dev/null && break; sleep 0.1; done
# Debian's own interpreter, which reads dist-packages (a python3 earlier on PATH may not).
/usr/bin/python3 -c 'import kest; print(kest.version())' || true
/tmp/stream_to_file NOPE /tmp/out 1 2>&1 || true
kill -TERM %1
wait %1
SH
# A program builds against the installed development package.
in_root sh -c 'cc -o /tmp/stream_to_file /tmp/stream_to_file.c $(pkg-config --cflags --libs kest)' ||
  fail "a program does not build with pkg-config against libkest-dev"
# kestd must answer kest, Python and the program, and stop with 0 on SIGTERM.
answer=$(unshare -n chroot "$root" bash /tmp/serve.sh) &&
  [ "$answer" = "$(printf '2\n2\nstream_to_file: no such device: NOPE')" ] ||
  { echo "$answer"; cat "$root/tmp/kestd.log"; fail "the installed service did not serve and stop cleanly"; }
grep -q "no service manager" "$root/tmp/kestd.log" || { cat "$root/tmp/kestd.log"; fail "service mode"; }
for page in kestd.8 kestd.conf.5 kest.1 kest-sim.1 kest.3; do
  section=${page##*.}
  grep -q NAME <<<"$(in_root man -l "/usr/share/man/man$section/$page.gz" 2>/dev/null)" ||
    fail "man page $page does not render"
done

in_root dpkg -r python3-kest libkest-dev kest-sim kestd libkest1 >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "dpkg -r"; }
in_root test ! -e /usr/bin/kestd || fail "kestd left behind by remove"
in_root test -e /etc/kestd/kestd.conf || fail "remove must keep the conffile"
in_root test ! -e /usr/lib/x86_64-linux-gnu/libkest.so.1 || fail "libkest left behind by remove"
in_root dpkg -P kestd kest-sim libkest1 libkest-dev python3-kest >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "dpkg -P"; }
in_root test ! -e /etc/kestd/kestd.conf || fail "purge left the configuration"
in_root test ! -e /etc/systemd/system/multi-user.target.wants/kestd.service ||
  fail "purge left the unit enabled"
in_root dpkg -s kestd >/dev/null 2>&1 && fail "still known to dpkg"
echo "PASS: built, installed, ran, removed and purged in a throwaway root"
