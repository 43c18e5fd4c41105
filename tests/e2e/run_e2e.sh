#!/usr/bin/env bash
# End-to-end checks of the real program, as a person would see it, under an X server
# (scripts/x-session). Every wait has a bound that only a failing run reaches.
#
#   run_e2e.sh window|startup_failures <kalvo-pc> <kalvo-pc-broken-context> <output-dir>
set -uo pipefail
scenario=$1 program=$2 broken=$3 out=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

home=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/.local/share/com.tavrine.kalvo"
state="$data/kalvo_state.json"

startup_failures() {
  # A packaged context that cannot be created: its thread's report, one more line, 101, and
  # nothing touched.
  HOME=$home "$broken" 2>"$out/broken.err"
  local status=$?
  [[ $status -eq 101 ]] && pass "broken context exits 101" || fail "broken context exited $status"
  mapfile -t lines <"$out/broken.err"
  [[ ${#lines[@]} -eq 3 && ${lines[0]} == "thread 'kalvo-shell-ctx' failed at "* && ${lines[1]} == "invalid version: 0.1" &&
     ${lines[2]} == "kalvo-shell: the generated context failed during its creation" ]] &&
    pass "broken context: report + one line" || { fail "broken context stderr:"; cat "$out/broken.err"; }
  [[ ! -e "$data" ]] && pass "broken context touched no data folder" || fail "data folder created"

  # No display: the shell cannot be built; 101 with the start-up failure text, nothing touched.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$program" ignored --arguments 2>"$out/nodisplay.err"
  status=$?
  [[ $status -eq 101 ]] && pass "no display exits 101" || fail "no display exited $status"
  grep -q "^error while running the kalvo-shell application: " "$out/nodisplay.err" &&
    pass "no display: start-up failure text" || { fail "no display stderr:"; cat "$out/nodisplay.err"; }
  [[ ! -e "$data" ]] && pass "no display touched no data folder" || fail "data folder created"
}

window() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local port_free=1
  if (exec 3<>/dev/tcp/127.0.0.1/3003) 2>/dev/null; then port_free=0; fi

  HOME=$home "$program" some arguments 2>"$out/window.err" &
  pid=$!
  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kalvo PC$' | head -1)
  [[ -n "$window" ]] && pass "window 'Kalvo PC' shown" || { fail "no window"; return; }
  local geometry
  geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
  [[ "$geometry" == "960x680" ]] && pass "window is 960x680" || fail "window is $geometry"
  xprop -id "$window" _NET_WM_PID | grep -q "= $pid\$" && pass "window belongs to the program" ||
    fail "window of another process"

  [[ -d "$data" ]] && pass "app data folder created" || fail "no $data"
  [[ ! -e "$state" ]] && pass "no state file at start" || fail "state file written at start-up"

  if ((port_free)); then
    local status=""
    for _ in $(seq 100); do
      status=$(curl -s --max-time 2 http://127.0.0.1:3003/status) && [[ -n "$status" ]] && break
      sleep 0.1
    done
    [[ "$status" == *'"mode":"focus_shield"'* ]] && pass "bridge answers /status" || fail "/status: $status"

    xdotool windowminimize --sync "$window"
    curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=e2e" >/dev/null
    local raised=0
    for _ in $(seq 100); do
      [[ "$(xdotool getactivewindow 2>/dev/null)" == "$window" ]] && { raised=1; break; }
      sleep 0.1
    done
    ((raised)) && pass "a /block raises the window" || fail "window not raised after /block"
    [[ -f "$state" ]] && grep -q '"block_count":1' "$state" && pass "a /block saves the state" ||
      fail "state after /block: $(cat "$state" 2>/dev/null)"
  else
    echo "note: 127.0.0.1:3003 is in use by another program; bridge checks skipped"
  fi

  sleep 2  # let the page paint before the picture
  import -window root "$out/e2e-window.png" && echo "screenshot: $out/e2e-window.png"

  local before=""
  [[ -f "$state" ]] && before=$(stat -c '%Y %s' "$state")$(md5sum <"$state")
  wmctrl -c 'Kalvo PC'
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  local status
  wait "$pid"
  status=$?
  pid=""
  [[ $status -eq 0 ]] && pass "closing the window exits 0" || fail "exit status $status after close"
  local after=""
  [[ -f "$state" ]] && after=$(stat -c '%Y %s' "$state")$(md5sum <"$state")
  [[ "$before" == "$after" ]] && pass "closing writes nothing" || fail "state file changed at exit"
}

"$scenario"
echo "$failures failed"
exit $((failures > 0))
