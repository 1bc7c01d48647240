# Sourced by the test scripts: they need root and a network namespace of their own, and
# skip (in ctest's sense) where neither can be had.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for a private network namespace"
    exit 0
fi
if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace (unshare -n failed)"
    exit 0
fi
