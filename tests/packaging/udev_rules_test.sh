#!/usr/bin/env bash
# The udev rules come from the build's own settings: a build for another vendor and another
# table of bridge devices gives rules for exactly those. Usage: udev_rules_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$build/packaging/70-kestd.rules" >&2 || true; exit 1; }

cmake -S "$source_dir" -B "$build" -DKESTD_BUILD_TOOLS=OFF -DKESTD_BUILD_TESTS=OFF \
  -DKESTD_USB_VENDOR_ID=1A2b -DKESTD_DXX_DEVICES="0:00Aa;1:0B0c" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; fail "configure"; }
rules=$(cat "$build/packaging/70-kestd.rules")
# Serial ports by vendor, bridge devices by vendor and product, lower case as udev compares.
grep -qx 'SUBSYSTEM=="tty", ATTRS{idVendor}=="1a2b", GROUP="kestd", MODE="0660", TAG+="uaccess"' \
  <<<"$rules" || fail "no rule for the vendor's serial ports"
for product in 00aa 0b0c; do
  grep -q "ATTR{idVendor}==\"1a2b\", ATTR{idProduct}==\"$product\", GROUP=\"kestd\"" <<<"$rules" ||
    fail "no rule for product $product"
done
[ "$(grep -c '^SUBSYSTEM' <<<"$rules")" = 3 ] || fail "rules beyond the build's devices"
grep -qi 'ca5d' <<<"$rules" && fail "the default vendor is still in the rules"
echo "PASS: the rules follow the build's vendor and devices"
