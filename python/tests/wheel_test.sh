#!/bin/sh
# Build the kest wheel offline, install it into a fresh venv and check that
# the installed copy talks to a kestd:
#   wheel_test.sh KESTD OUTDIR
# Same SKIP convention as run_tests.sh.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 KESTD OUTDIR" >&2
    exit 2
fi
if [ ! -x "$1" ]; then
    echo "$0: not an executable: $1" >&2
    exit 1
fi
. "$(dirname "$0")/need_private_network.sh"

python=$(cd "$(dirname "$0")/.." && pwd)
KESTD=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH

# setuptools writes build/ and *.egg-info beside the sources, so build from
# a copy to keep the source tree clean.
rm -rf "$out/source" "$out/venv" "$out"/kest-*.whl
mkdir "$out/source"
cp -R "$python/pyproject.toml" "$python/README.md" "$python/src" "$out/source/"
(cd "$out/source" && /usr/bin/python3 -m build --wheel --no-isolation --outdir "$out" >"$out/build.log" 2>&1) || {
    cat "$out/build.log" >&2
    exit 1
}
wheel=$(ls "$out"/kest-1.0.0-*.whl)
/usr/bin/python3 -m venv "$out/venv"
"$out/venv/bin/python" -m pip install --quiet --no-index "$wheel"

export KESTD out
cd "$out"
unshare -n sh -eu -c '
ip link set lo up
"$KESTD" --no-cab --no-dxx --no-serial-port 2>"$out/kestd.log" &
kestd=$!
trap "kill -INT $kestd 2>/dev/null; wait $kestd" EXIT
# Until kestd has opened its landing, version() fails at once: retry for 10 s.
got=
for _ in $(seq 50); do
    got=$("$out/venv/bin/python" -c "import kest; print(kest.version())" 2>/dev/null) && break
    sleep 0.2
done
where=$("$out/venv/bin/python" -c "import kest; print(kest.__file__)")
case $where in
    "$out/venv/"*) ;;
    *) echo "kest imported from $where, not the venv" >&2; exit 1 ;;
esac
if [ "$got" != 2 ]; then
    echo "expected kest.version() to print 2, got: $got" >&2
    cat "$out/kestd.log" >&2
    exit 1
fi
echo "kest $("$out/venv/bin/python" -c "import kest; print(kest.__version__)") from the wheel: version() = $got"
'
