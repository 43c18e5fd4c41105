#!/usr/bin/env bash
# The Windows program under Wine, as a person would meet it. Needs a display (scripts/x-session)
# and port 3003 (run it alone, or inside `unshare -n`). Every wait is bounded.
# Usage: run_wine_program.sh SCENARIO WINEPREFIX WINDOWS_FOLDER WINDOWED_EXE WINDOW_TOOL
#   missing_runtime  the real kalvo-pc.exe from the Windows folder, where no WebView2 runtime is
#                    installed: a message box naming the runtime, the same on stderr, status 101
#   window           the build without a web view: window "Kalvo PC", /status, /block saved
#                    under AppData, a matching Wine window blocked, closing the window ends it
#   second_start     that build started twice: the second start brings the first copy's
#                    minimised window to the front and ends with 0, touching nothing
#   local_day        that build on a Windows whose time zone's calendar day is not UTC's: a
#                    /block counts on the local day
#   session_end      that build asked whether the session may end: it says yes and goes on when
#                    the end is cancelled; it ends with 0, quietly, when the session ends
#   held_save        that build's window closed while a save that writes the state file in
#                    place is held halfway: it ends once the save has finished, the record whole
set -uo pipefail
scenario=$1
prefix=$2
folder=$3
windowed=$4
window_tool=$5
source "$(dirname "$0")/wine_test_lib.sh"
source "$(dirname "$0")/../../support/local_day.sh"

# Starts the build without a web view on a fresh data folder (`data`, `state`) as `pid`, and
# waits for its window. Given a time zone, Windows runs in it: Wine takes its Windows zone from
# TZ, and cmd then drops TZ from the program's environment, as on Windows, where no TZ is set
# and the C runtime follows the Windows zone (a TZ there would take its place).
start_windowed() {
  data="$(roaming)/com.tavrine.kalvo"
  state="$data/kalvo_state.json"
  rm -rf "$data"
  if [[ -n ${1:-} ]]; then
    TZ=$1 wine cmd /c "set TZ=&& $(winepath -w "$windowed")" >"$work/out" 2>"$work/err" &
  else
    wine "$windowed" >"$work/out" 2>"$work/err" &
  fi
  pid=$!
  pids+=("$pid")
  tool wait "Kalvo PC" 120
  check "window \"Kalvo PC\" shown" test $? -eq 0
}

case $scenario in
missing_runtime)
  rm -rf "$(roaming)/com.tavrine.kalvo"
  check "the Windows folder holds exactly kalvo-pc.exe and WebView2Loader.dll" \
    test "$(cd "$folder" && ls | tr '\n' ' ')" = "WebView2Loader.dll kalvo-pc.exe "
  (cd "$folder" && exec wine ./kalvo-pc.exe >"$work/out" 2>"$work/err") &
  pid=$!
  pids+=("$pid")
  tool dialog "Kalvo PC" 120 >"$work/box"
  check "a message box titled \"Kalvo PC\" appeared and was closed" test $? -eq 0
  echo "message box: $(cat "$work/box")"
  check "the box names the Microsoft Edge WebView2 Runtime" \
    grep -q "Kalvo PC needs the Microsoft Edge WebView2 Runtime" "$work/box"
  wait_exit 60 "$pid"
  check "the program exits with 101 (got $status)" test "$status" = 101
  echo "stderr:"
  cat "$work/err"
  check "stderr holds the start-up failure" \
    grep -q "error while running the kalvo-shell application: Kalvo PC needs the Microsoft Edge WebView2 Runtime" \
    "$work/err"
  check "no window of the program was shown and no state folder made" test ! -e "$(roaming)/com.tavrine.kalvo"

  # The program copied without its loader says what is missing.
  mkdir "$work/alone"
  cp "$folder/kalvo-pc.exe" "$work/alone/"
  (cd "$work/alone" && exec wine ./kalvo-pc.exe >/dev/null 2>"$work/err-alone") &
  pid=$!
  pids+=("$pid")
  tool dialog "Kalvo PC" 120 >"$work/box-alone"
  check "without WebView2Loader.dll the box says it is missing" grep -q "WebView2Loader.dll is missing" "$work/box-alone"
  wait_exit 60 "$pid"
  check "and the program exits with 101 (got $status)" test "$status" = 101
  ;;

window)
  start_windowed
  # The window is shown before the setup hook makes the folder: a busy machine may lag.
  check "the data folder is under AppData\\Roaming" eventually 30 test -d "$data"
  check "no state file before the first save" test ! -e "$state"

  check "/status answers over Winsock" eventually 30 bash -c "[[ \$(curl -s --max-time 5 -o '$work/status' -w '%{http_code}' http://127.0.0.1:3003/status) == 200 ]]"
  check "/status carries the default state" grep -q '"mode":"focus_shield"' "$work/status"
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >"$work/block"
  check "/block answers" grep -q '"status":"blocked"' "$work/block"
  check "/block saved the state under AppData" eventually 10 test "$(json_number "$state" block_count)" = 1

  # A Wine window whose title holds a default pattern ("fb.watch") comes to the front.
  printf 'a page\r\n' >"$work/fb.watch.txt"
  (cd "$work" && exec wine notepad fb.watch.txt >/dev/null 2>&1) &
  pids+=("$!")
  check "the 400 ms loop blocked the Wine window (block saved)" \
    eventually 60 bash -c "[[ \$(sed -n 's/.*\"block_count\":\([0-9]*\).*/\1/p' '$state') -ge 2 ]]"
  check "the blocked window's title is the one recorded" grep -q '"active_window_title":"fb.watch.txt - Notepad"' "$state"
  kill "${pids[-1]}" 2>/dev/null
  tool close "fb.watch.txt - Notepad" 5 >/dev/null 2>&1

  # A block brings the window to the front over another program's, past Windows' foreground
  # lock (Wine shows that it becomes the foreground window). Through the extension's /block,
  # which raises it as the 400 ms loop does, without the loop's PowerShell, whose console
  # window comes and goes at its own pace.
  printf 'a page\r\n' >"$work/plain.txt"
  (cd "$work" && exec wine notepad plain.txt >/dev/null 2>&1) &
  pids+=("$!")
  check "another program's window is in front" tool foreground "plain.txt - Notepad" 60
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null
  check "a block brings the window to the front, over the other program's" tool foreground "Kalvo PC" 10
  kill "${pids[-1]}" 2>/dev/null
  tool close "plain.txt - Notepad" 5 >/dev/null 2>&1

  saved=$(cat "$state")
  close_program
  check "closing wrote nothing" test "$(cat "$state")" = "$saved"
  check "nothing on stderr" test ! -s "$work/err"
  [[ -s "$work/err" ]] && cat "$work/err"
  rm -rf "$data"
  ;;
second_start)
  start_windowed
  check "/status answers" eventually 30 bash -c "[[ \$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:3003/status) == 200 ]]"
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=first" >/dev/null
  check "the first copy saved a block" eventually 10 test "$(json_number "$state" block_count)" = 1
  saved=$(cat "$state")
  check "the first copy's window is minimised" tool minimize "Kalvo PC" 10

  wine "$windowed" >"$work/out-second" 2>"$work/err-second" &
  second=$!
  pids+=("$second")
  wait_exit 60 "$second"
  check "the second start exits 0 (got $status)" test "$status" = 0
  check "no window \"Kalvo PC\" is minimised any more" tool restored "Kalvo PC" 10
  check "and is the foreground window" tool foreground "Kalvo PC" 10
  check "one window \"Kalvo PC\"" test "$(tool count "Kalvo PC" 0)" = 1
  check "the first copy runs on" kill -0 "$pid"
  check "the state file is untouched" test "$(cat "$state")" = "$saved"
  check "the second start wrote nothing (no bridge of its own)" test ! -s "$work/err-second"
  [[ -s "$work/err-second" ]] && cat "$work/err-second"
  check "the first copy's bridge still answers" bash -c "curl -s --max-time 5 http://127.0.0.1:3003/status | grep -q '\"block_count\":1,'"
  close_program
  rm -rf "$data"
  ;;
local_day)
  zone=$(zone_off_utc_day)
  start_windowed "$zone"
  check "/status answers" eventually 30 bash -c "[[ \$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:3003/status) == 200 ]]"
  day_before=$(weekday_in "$zone")
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null
  day_after=$(weekday_in "$zone")
  check "/block saved the state" eventually 10 test "$(json_number "$state" block_count)" = 1
  history=$(weekly_history_of "$state")
  check "the block counts on the local day in $zone ($(TZ=$zone date '+%a %H:%M'); UTC: $(date -u '+%a %H:%M')): $history" \
    one_block_on "$history" "$day_before" "$day_after"
  close_program
  rm -rf "$data"
  ;;
session_end)
  start_windowed
  check "/status answers" eventually 30 bash -c "[[ \$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:3003/status) == 200 ]]"
  # Another program holds the sign-out up and its user presses Cancel.
  tool cancel-end-session "Kalvo PC" 30 >"$work/answer"
  check "asked whether the session may end, it says yes ($(cat "$work/answer"))" grep -qx "may end" "$work/answer"
  wait_exit 5 "$pid"
  check "after a cancelled end the program runs on (got $status)" test "$status" = timeout
  check "... with its window" tool wait "Kalvo PC" 10
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null
  check "... and a /block is counted and saved" eventually 10 test "$(json_number "$state" block_count)" = 1

  # Every program agrees and the session ends; Restart Manager closes a program the same way.
  ends_quietly() {  # ends_quietly ACTION: the window tool's way of ending the session
    tool "$1" "Kalvo PC" 30 >"$work/answer"
    check "$1: asked whether the session may end, it says yes ($(cat "$work/answer"))" grep -qx "may end" "$work/answer"
    wait_exit 5 "$pid"
    check "$1: the program ends with 0 within 5 s (got $status)" test "$status" = 0
    check "$1: no message box" bash -c "! '$wine_run' '$prefix' '$window_tool' dialog 'Kalvo PC' 1 >/dev/null"
    check "$1: nothing on stderr" test ! -s "$work/err"
    check "$1: the state file is whole" jq -e '.block_count == 1 and (.weekly_history | add) == 1' "$state"
  }
  ends_quietly end-session
  wine "$windowed" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  check "started again" tool wait "Kalvo PC" 120
  ends_quietly close-app
  rm -rf "$data"
  ;;
held_save)
  # The data folder takes no new file, not even from root (it is immutable), so the save writes
  # the state file itself, where a cut would leave half a record; the disk holds that write up
  # halfway (a shim preloaded into Wine) while the window is closed.
  command -v cc >/dev/null || { echo "SKIP: needs a C compiler for the shim"; exit 77; }
  cc -shared -fPIC -o "$work/hold_write.so" "$here/../hold_write.c" -ldl || exit 1
  data="$(roaming)/com.tavrine.kalvo"
  state="$data/kalvo_state.json"
  chattr -i "$data" 2>/dev/null
  rm -rf "$data"
  mkdir -p "$data" "$work/signals"
  # One digit more in the count: the rest of the new record lies one byte off the old one's.
  printf '%s' '{"mode":"focus_shield","previous_mode":"focus_shield","break_until":0,"cooldown_until":0,' \
    '"session_started_at":0,"block_count":9999,"time_saved_minutes":49995,' \
    '"rules":[{"pattern":"youtube.com/shorts","enabled":true},{"pattern":"instagram.com/reels","enabled":true}],' \
    '"active_window_title":"stored title","active_process_name":"stored.exe","cooldown_duration_minutes":60,' \
    '"pause_duration_minutes":10,"autostart_enabled":false,"extension_active":false,"last_extension_ping":0,' \
    '"weekly_history":[0,0,0,0,0,0,0]}' >"$state"
  chattr +i "$data" 2>/dev/null || { echo "SKIP: this file system cannot make the data folder immutable"; exit 77; }
  trap 'chattr -i "$data"; cleanup' EXIT
  LD_PRELOAD=$work/hold_write.so KALVO_HOLD_WRITE_FILE=$state KALVO_HOLD_WRITE_SIGNALS=$work/signals \
    wine "$windowed" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  check "window \"Kalvo PC\" shown" tool wait "Kalvo PC" 120
  check "/status answers" eventually 30 bash -c "[[ \$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:3003/status) == 200 ]]"
  curl -s --max-time 120 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null &
  pids+=($!)
  check "a save is held halfway through the state file" eventually 30 test -e "$work/signals/held"
  check "the window was closed from its title bar" tool close "Kalvo PC" 30
  # Seen through X rather than the window tool: the program gives a held save a few seconds
  # before it ends anyway, and starting a Windows program under Wine can take longer than that.
  check "the window is gone" eventually 30 bash -c "[[ -z \$(xdotool search --onlyvisible --name '^Kalvo PC\$' 2>/dev/null) ]]"
  touch "$work/signals/release"
  wait_exit 60 "$pid"
  check "the program exits with 0 (got $status)" test "$status" = 0
  check "the state file holds the whole record of the held save" \
    jq -e '.block_count == 10000 and .last_extension_ping > 0' "$state"
  [[ $failures -gt 0 ]] && { echo "state file: $(cat "$state")"; cat "$work/err"; }
  chattr -i "$data"
  rm -rf "$data"
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac

echo "$scenario: $failures failed"
[[ $failures -eq 0 ]]
