#!/bin/sh
# The program's options without a display, a session bus or a running copy to hand over to:
# --help prints the usage and succeeds, an unknown option is refused with status 2 and the
# usage on stderr, and neither starts anything.
#
#   options_test.sh PROGRAM
#
# Each start has a budget of its own (START_LIMIT seconds; ctest's limit for the script is
# the sum), so a busy machine that slows every start of the program down fails no check:
# only a start that hangs reaches it.
set -u
program=$1
start_limit=${START_LIMIT:-60}
failed=0
check() {
  # name, expected status, expected start of stdout, expected start of stderr, args...
  name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  errors=$(mktemp)
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS timeout "$start_limit" "$program" "$@" 2>"$errors")
  status=$?
  err=$(cat "$errors")
  rm -f "$errors"
  case "$status:$out:$err" in
    "$want_status:$want_out"*":$want_err"*) ;;
    *)
      echo "$name: status $status (want $want_status)"
      echo "  stdout: $out"
      echo "  stderr: $err"
      failed=1 ;;
  esac
}
check "--help" 0 "Usage: brisel_work_desktop" "" --help
check "-h" 0 "Usage: brisel_work_desktop" "" -h
check "unknown option" 2 "" "brisel_work_desktop: unknown option '--hepl'" --hepl
check "unknown option after a link" 2 "" "brisel_work_desktop: unknown option '-x'" brisel-work://open -x
check "unknown option before --version" 2 "" "brisel_work_desktop: unknown option '--verbose'" --verbose --version
exit $failed
