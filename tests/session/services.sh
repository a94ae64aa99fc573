# The services of the private test session, sourced by run-in-session (the session's own)
# and by own-bus (a bus of a test's own, with the same services on it). Each start_* appends
# the pid of what it started to the caller's `pids` array; the caller stops them.

# Each service dies with the script that started it, however that ends (a SIGKILL too, which
# no trap sees): it gets SIGTERM when its parent goes, so that it still removes its sockets
# and lock files.
die_with_us=""
if setpriv --pdeathsig TERM -- true 2>/dev/null; then die_with_us="setpriv --pdeathsig TERM --"; fi

# start_marked MARK COMMAND...: runs the command in the background with MARK ("NAME=value")
# added to its environment, dying with us too; sets `command_pid`. Everything the command
# starts inherits the mark, whether it stays its child, is orphaned (a test that crashed before
# it could stop its own daemon) or leaves the process group, so end_marked finds what is left.
# Not exported here: this script's own helpers (grep below) must not carry it.
start_marked() {
  local mark=$1; shift
  # Standard input kept: a background command would otherwise read an empty one.
  $die_with_us env "$mark" "$@" <&0 &
  command_pid=$!
}

# marked_pids MARK: the running processes whose environment holds MARK (a zombie shows none).
marked_pids() {
  grep -lzxF -e "$1" /proc/[0-9]*/environ 2>/dev/null | sed -n 's#^/proc/\([0-9]*\)/environ$#\1#p'
}

# end_marked MARK: ends every process that holds MARK: SIGTERM, then SIGKILL for what still
# runs two seconds later; returns once none runs (or two seconds after that).
end_marked() {
  local mark=$1 signal tries pids
  for signal in TERM KILL; do
    pids=$(marked_pids "$mark")
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086 # one pid a word
    kill -"$signal" $pids 2>/dev/null
    for ((tries = 0; tries < 40; tries++)); do
      [ -n "$(marked_pids "$mark")" ] || return 0
      sleep 0.05
    done
  done
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds; on giving up prints
# the tails of the logs in $logs. The limits given are a minute: a busy machine (a dozen
# sessions starting at once at load 50 on 8 cores) takes more than ten seconds to bring up an
# X server, and only a service that never comes up waits it out.
wait_for() {
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "test session: $what did not come up" >&2
      tail -n 15 "$logs"/*.log >&2 2>/dev/null
      return 1
    fi
    sleep 0.05
  done
}

name_has_owner() {
  local answer
  answer=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1") && [[ $answer == *true* ]]
}

# start_x DIR: an X server on the first free display; exports DISPLAY.
start_x() {
  local dir=$1 dfd
  exec {dfd}>"$dir/display"
  $die_with_us Xvfb -displayfd "$dfd" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$logs/xvfb.log" 2>&1 &
  pids+=($!)
  exec {dfd}>&-
  wait_for 60 "Xvfb" test -s "$dir/display"
  export DISPLAY=":$(head -n1 "$dir/display")"
}

# start_bus DIR LISTEN_DIR: a session bus listening in LISTEN_DIR, its configuration, address
# and (empty) service folder in DIR, so nothing starts unless we start it; exports its address.
start_bus() {
  local dir=$1 listen=$2
  mkdir -p "$dir/services"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$listen</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <!-- A desktop's session bus lets a connection wait on many answers at once (its default
       configuration allows 50000); the bare daemon allows 128, which a burst of notifications
       passes. -->
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local afd
  exec {afd}>"$dir/bus.address"
  $die_with_us dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address="$afd" 2>"$logs/dbus.log" &
  pids+=($!)
  exec {afd}>&-
  wait_for 60 "the session bus" test -s "$dir/bus.address"
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/bus.address")"
}

# start_keyring: gnome-keyring's Secret Service on the bus; the non-empty password creates
# and unlocks the login keyring in $XDG_DATA_HOME.
start_keyring() {
  printf '%s' "brisel-test-session" | $die_with_us gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$logs/keyring.log" 2>&1 &
  pids+=($!)
}

# start_dunst: the notification server, with the session's configuration
# ($XDG_CONFIG_HOME/dunst/dunstrc, written by run-in-session).
start_dunst() {
  $die_with_us dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >"$logs/dunst.log" 2>&1 &
  pids+=($!)
}
