#!/usr/bin/env bash
# scripts/busy runs its command beside busy loops and leaves none behind: not when the
# command ends (with the command's status), not when the script itself is ended.
#
#   busy_test.sh SOURCE_DIR
set -euo pipefail
busy=$1/scripts/busy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
loops() { pgrep -P "$1" -f '^sh -c while :' || true; }
alive() { for pid in $1; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
# Polls for up to a minute: only a loop that never ends waits it out.
gone() {
  for _ in $(seq 1 600); do alive "$1" || return 0; sleep 0.1; done
  return 1
}
failed=0

# The command sees its two loops beside it, and its status is the script's.
status=0
"$busy" -n 2 -- sh -c 'pgrep -P "$PPID" -f "^sh -c while :" >"$0"; exit 3' "$work/seen" 2>/dev/null || status=$?
seen=$(cat "$work/seen")
[ "$status" = 3 ] || { echo "status $status, not the command's 3"; failed=1; }
[ "$(wc -w <<<"$seen")" = 2 ] || { echo "loops beside the command: '$seen'"; failed=1; }
gone "$seen" || { echo "loops left after the command ended: $seen"; failed=1; }

# Ended while its command runs: its loops end too.
"$busy" -n 2 -- sleep 600 2>/dev/null &
script=$!
seen=
for _ in $(seq 1 600); do
  seen=$(loops "$script")
  [ "$(wc -w <<<"$seen")" = 2 ] && break
  sleep 0.1
done
[ "$(wc -w <<<"$seen")" = 2 ] || { echo "no loops while the command ran: '$seen'"; failed=1; }
kill -TERM "$script"
wait "$script" 2>/dev/null || true
gone "$seen" || { echo "loops left after the script was ended: $seen"; failed=1; }
pkill -P "$script" 2>/dev/null || true
exit $failed
