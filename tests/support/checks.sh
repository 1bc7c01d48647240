# Named checks for the shell tests: each prints ok or FAIL and a failure is counted, so one
# run reports every check rather than stopping at the first.
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    failures=$((failures + 1))
  fi
}
