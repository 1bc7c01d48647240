#!/bin/sh
# Run the Python client's tests against a kestd and kest-sim build:
#   run_tests.sh KESTD KEST_SIM
# The tests need the default landing port and a kestd of their own, so they
# run as root in a private network namespace. Prints "SKIP: ..." and exits 0
# where that cannot be had.
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 KESTD KEST_SIM" >&2
    exit 2
fi
for binary in "$1" "$2"; do
    if [ ! -x "$binary" ]; then
        echo "$0: not an executable: $binary" >&2
        exit 1
    fi
done
. "$(dirname "$0")/need_private_network.sh"

tests=$(cd "$(dirname "$0")" && pwd)
KESTD=$(realpath "$1")
KEST_SIM=$(realpath "$2")
# The package under test is the source tree's, not an installed copy; and
# nothing may be written into that tree.
PYTHONPATH="$(dirname "$tests")/src"
PYTHONDONTWRITEBYTECODE=1
export KESTD KEST_SIM PYTHONPATH PYTHONDONTWRITEBYTECODE

# timeout: a hung test must not hold up the run forever.
unshare -n sh -c 'ip link set lo up && exec timeout 600 /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1"' \
    sh "$tests"
status=$?
if [ "$status" -eq 5 ]; then
    echo "$0: no tests were collected" >&2
    exit 1
fi
exit "$status"
