#!/usr/bin/env bash
# End-to-end checks of the real program, as a person would see it, under an X server
# (scripts/x-session). Every wait has a bound that only a failing run reaches.
#
#   run_e2e.sh window|startup_failures|page|web_process_crash|busy_display|own_window|fifo_state_file|
#              page_presses|page_guide|page_motion|page_input|page_input_composited|page_controls|
#              page_charts_composited|page_banner|second_start|held_save
#              <kalvo-pc> <kalvo-pc-broken-context>
#              <kalvo-pc-probe> <output-dir> <refusing-display> <hold-write>
#
# "page" runs the probe build (the same program, recording the page's bridge traffic as JSON
# lines) with a prepared state file, and reads what the page asked and was told from its record.
set -uo pipefail
# Xvfb has no GPU: WebKit's GL compositing then runs on Mesa's software rasterizer, which keeps
# several cores busy and now and then crashes the web process (a segfault in swrast_dri.so).
# These checks are about the program, so its web view draws without compositing here.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
scenario=$1 program=$2 broken=$3 probe=$4 out=$5 refusing_display=$6 hold_write=$7
source "$(dirname "$0")/../support/local_day.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

home=$(mktemp -d)
pid=""
shim_pid="" shim_socket="" heartbeat_pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  [[ -n "$heartbeat_pid" ]] && kill "$heartbeat_pid" 2>/dev/null
  [[ -n "$shim_pid" ]] && kill "$shim_pid" 2>/dev/null
  [[ -n "$shim_socket" ]] && rm -f "$shim_socket"
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/.local/share/com.tavrine.kalvo"
state="$data/kalvo_state.json"

# Runs "$@" every 0.1 s until it succeeds or $1 seconds have passed.
wait_until() {
  local cap=$1
  shift
  local end=$((SECONDS + cap))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/3003) 2>/dev/null; }

find_window() { timeout 60 xdotool search --sync --onlyvisible --name '^Kalvo PC$' | head -1; }
is_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]; }
program_ended() { ! kill -0 "$pid" 2>/dev/null; }
# The bridge's /status reply, once the bridge answers (empty if it never does).
status_reply() {
  local reply=""
  for _ in $(seq 100); do
    reply=$(curl -s --max-time 2 http://127.0.0.1:3003/status) && [[ -n "$reply" ]] && break
    sleep 0.1
  done
  echo "$reply"
}

# Closes the window: the program exits 0 and writes nothing on the way out.
close_and_check() {
  local before="" after="" status
  [[ -f "$state" ]] && before=$(stat -c '%Y %s' "$state")$(md5sum <"$state")
  wmctrl -c 'Kalvo PC'
  wait_until 30 program_ended
  wait "$pid"
  status=$?
  pid=""
  [[ $status -eq 0 ]] && pass "closing the window exits 0" || fail "exit status $status after close"
  [[ -f "$state" ]] && after=$(stat -c '%Y %s' "$state")$(md5sum <"$state")
  [[ "$before" == "$after" ]] && pass "closing writes nothing" || fail "state file changed at exit"
}

startup_failures() {
  # A packaged context that cannot be created: its thread's report, one more line, 101, and
  # nothing touched.
  HOME=$home "$broken" 2>"$out/broken.err"
  local status=$?
  [[ $status -eq 101 ]] && pass "broken context exits 101" || fail "broken context exited $status"
  mapfile -t lines <"$out/broken.err"
  [[ ${#lines[@]} -eq 3 && ${lines[0]} =~ ^thread\ \'kalvo-shell-ctx\'\ failed\ at\ .+/context\.cpp:[0-9]+:$ &&
     ${lines[1]} == "invalid version: 0.1" &&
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
  local port_free=0
  port_free && port_free=1

  # In a time zone whose calendar day is not UTC's: a block counts on the local day.
  local zone
  zone=$(zone_off_utc_day)
  TZ=$zone HOME=$home "$program" some arguments 2>"$out/window.err" &
  pid=$!
  local window
  window=$(find_window)
  [[ -n "$window" ]] && pass "window 'Kalvo PC' shown" || { fail "no window"; return; }
  local geometry
  geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
  [[ "$geometry" == "960x680" ]] && pass "window is 960x680" || fail "window is $geometry"
  xprop -id "$window" _NET_WM_PID | grep -q "= $pid\$" && pass "window belongs to the program" ||
    fail "window of another process"

  [[ -d "$data" ]] && pass "app data folder created" || fail "no $data"
  [[ ! -e "$state" ]] && pass "no state file at start" || fail "state file written at start-up"

  if ((port_free)); then
    local status
    status=$(status_reply)
    [[ "$status" == *'"mode":"focus_shield"'* ]] && pass "bridge answers /status" || fail "/status: $status"

    xdotool windowminimize --sync "$window"
    local day_before day_after history
    day_before=$(weekday_in "$zone")
    curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=e2e" >/dev/null
    day_after=$(weekday_in "$zone")
    wait_until 10 is_active "$window" && pass "a /block raises the window" || fail "window not raised after /block"
    [[ -f "$state" ]] && grep -q '"block_count":1' "$state" && pass "a /block saves the state" ||
      fail "state after /block: $(cat "$state" 2>/dev/null)"
    history=$(weekly_history_of "$state")
    one_block_on "$history" "$day_before" "$day_after" &&
      pass "the block counts on the local day in $zone ($(TZ=$zone date '+%a %H:%M'); UTC: $(date -u '+%a %H:%M'))" ||
      fail "weekly_history $history after a block on weekday $day_before in $zone (UTC's: $(date -u +%u))"
  else
    echo "note: 127.0.0.1:3003 is in use by another program; bridge checks skipped"
  fi

  wait_until 10 region_still "$window" 400x300+280+190  # the blocking notice, for the picture
  import -window root "$out/e2e-window.png" && echo "screenshot: $out/e2e-window.png"

  close_and_check
}

# The page's traffic as the probe records it: one JSON object a line with kind, name and json.
traffic="$home/traffic.jsonl"
traffic() { jq -c "$@" "$traffic"; }
has_traffic() { [[ -n "$(traffic "$@" | head -1)" ]]; }

# A state file the program never writes by itself: distinctive counters, settings and a rule of
# the user's own; then the jq filter $1, if given.
write_prepared_state() {
  mkdir -p "$data"
  jq -cj '{mode: "focus_shield", previous_mode: "focus_shield", break_until: 0, cooldown_until: 0,
      session_started_at: 0, block_count: 4242, time_saved_minutes: 21210,
      rules: ([.default_rules[] | {pattern, enabled: (.pattern != "fb.watch")}]
              + [{pattern: "e2e probe rule", enabled: true}]),
      active_window_title: "stored title", active_process_name: "stored.exe",
      cooldown_duration_minutes: 45, pause_duration_minutes: 15, autostart_enabled: false,
      extension_active: false, last_extension_ping: 0, weekly_history: [1, 2, 3, 4, 5, 6, 7]} | '"${1:-.}" \
    "$(dirname "$0")/../../config/patterns.json" >"$state"
  cp "$state" "$home/prepared.json"
}

# Starts the probe build on the prepared state file (changed by the jq filter $2, if given; or
# the one already written when $2 is "keep"), its stderr to $1, and waits until its page has
# listened for both events; sets the caller's `window`.
start_probe() {
  [[ "${2:-}" == keep ]] || write_prepared_state "${2:-.}"
  HOME=$home "$probe" "$traffic" 2>"$1" &
  pid=$!
  window=$(find_window)
  [[ -n "$window" ]] || { fail "no window"; return 1; }
  wait_until 60 has_traffic 'select(.kind == "listen" and .name == "block-triggered")' ||
    { fail "the page never listened for block-triggered: $(cat "$traffic")"; return 1; }
}

# How many different pictures a region of the window shows over three looks $3 s apart.
region_pictures() {
  local window=$1 geometry=$2 pause=$3
  for look in 1 2 3; do
    ((look == 1)) || sleep "$pause"
    import -window "$window" -crop "$geometry" +repage ppm:- | md5sum
  done | sort -u | wc -l
}

# Whether the pixels of a region of the window stay the same over three looks: a scroll has
# come to rest there.
region_still() { (($(region_pictures "$1" "$2" 0.15) == 1)); }

region_digest() { import -window "$1" -crop "$2" +repage ppm:- | md5sum; }

# Whether the 16 x 16 pixels around ($2, $3) are bright mint, as the icon of the tab shown is
# (the others are grey; the splash has none there).
nav_mint_at() { mint_box "$1" "16x16+$(($2 - 8))+$(($3 - 8))" 0.25; }

# Whether the box $2 of the window (WxH+X+Y) satisfies the ImageMagick fx expression $3 over its
# mean colour (mean.r, mean.g, mean.b from 0 to 1).
box_looks() {
  [[ "$(import -window "$1" -crop "$2" +repage png:- | convert - -format "%[fx:$3]" info:)" == 1 ]]
}
# Whether the box $2 of the window is mint, its green above $3 on average.
mint_box() { box_looks "$1" "$2" "mean.g > $3 && mean.g > 2.5 * mean.r"; }

# The sidebar's tab icons in the two window sizes the tests use.
declare -A NAV_960=([dashboard]="47 135" [analytics]="47 195" [plans]="47 253" [blocked]="47 312" [settings]="47 371")
declare -A NAV_640=([dashboard]="40 92" [analytics]="40 149" [plans]="40 207" [blocked]="40 265" [settings]="40 323")
nav_place() { if [[ "${2:-960}" == 640 ]]; then echo "${NAV_640[$1]}"; else echo "${NAV_960[$1]}"; fi; }

# The page is drawn and still: the splash has gone, the dashboard's tab is marked in the
# sidebar and the sidebar holds still. A machine whose GL shader cache is cold may take many
# seconds for the first pictures.
page_shown() {
  local x y
  read -r x y <<<"$(nav_place dashboard "${2:-960}")"
  nav_mint_at "$1" "$x" "$y" && region_still "$1" 200x300+0+100
}
wait_page_shown() { wait_until 90 page_shown "$@" || { fail "the page was not drawn: no dashboard after the splash"; return 1; }; }

# Shows a tab as a person does: clicks its icon in the sidebar until the icon is marked and
# the tab's content ($3, a region) holds still; $4 is the window size, 960 or 640.
show_tab() {
  local window=$1 tab=$2 content=$3 size=${4:-960} x y end=$((SECONDS + 30))
  read -r x y <<<"$(nav_place "$tab" "$size")"
  while ((SECONDS < end)); do
    xdotool mousemove --window "$window" "$x" "$y" click 1
    wait_until 5 nav_mint_at "$window" "$x" "$y" && wait_until 5 region_still "$window" "$content" && return 0
  done
  fail "the tab $tab is not shown"
  return 1
}

# Turns the mouse wheel over ($2, $3), $5 steps a turn (button $4: 4 up, 5 down), until the
# command that follows holds, letting the region $6 come to rest after each turn. A busy web
# view may take any number of a turn's steps, so nothing is assumed of where they leave the
# page. At most 40 turns.
wheel_until() {
  local window=$1 x=$2 y=$3 button=$4 steps=$5 rest=$6 turn
  shift 6
  for turn in $(seq 40); do
    "$@" && return 0
    xdotool mousemove --window "$window" "$x" "$y" click --repeat "$steps" --delay 20 "$button"
    wait_until 10 region_still "$window" "$rest"
  done
  "$@"
}

# Scrolls until two more turns of the wheel change nothing in the region: the end is reached.
wheel_to_end() {
  local window=$1 region=$6 last="" unchanged=0
  no_more_change() {
    local now
    now=$(region_digest "$window" "$region")
    [[ "$now" == "$last" ]] && unchanged=$((unchanged + 1)) || unchanged=0
    last=$now
    ((unchanged >= 2))
  }
  wheel_until "$@" no_more_change
}

# Whether the box $2 of the window is coral on dark, as a rule's "Del" is.
coral_at() { box_looks "$1" "$2" "mean.r > 1.3 * mean.g"; }

# Scrolls the dashboard to its end, where its plan cards sit at fixed places in the 960x680
# window, waits for the scroll to come to rest and clicks the "Smart Mode" card. Until the
# splash has gone the wheel and the click fall on the splash, which takes neither; so this
# repeats until the page has asked for the mode, or the bound is reached.
click_smart_mode_card() {
  local window=$1 end=$((SECONDS + 40))
  local card_x=461 card_y=401 card_region=90x200+416+300
  while ((SECONDS < end)); do
    xdotool mousemove --window "$window" "$card_x" "$card_y"
    xdotool click --repeat 15 --delay 20 5
    wait_until 5 region_still "$window" "$card_region" || continue
    xdotool click 1
    wait_until 2 has_traffic 'select(.kind == "invoke" and .name == "set_mode")' && return 0
  done
  return 1
}

page() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local bridge=0
  port_free && bridge=1
  local window
  start_probe "$out/page.err" || return

  # Start-up: "get_state" first, its reply the state file's record, then the two listeners.
  # The record as sent, byte for byte, but for the two fields that every enforcement tick
  # refreshes from the foreground window (a tick may have run before the page asked).
  local reply expected
  reply=$(traffic 'select(.kind == "resolve" and .name == "get_state") | .json' | head -1)
  expected=$(jq -cj --argjson sent "${reply:-null}" \
    '.active_window_title = $sent.active_window_title | .active_process_name = $sent.active_process_name' \
    "$home/prepared.json")
  [[ -n "$reply" && "$reply" == "$expected" ]] && pass "get_state gives the page the state file's record" ||
    fail "get_state reply: $reply"
  local opening
  opening=$(traffic -r 'select(.kind != "event") | "\(.kind) \(.name)"' | head -4 | paste -sd,)
  [[ "$opening" == "invoke get_state,resolve get_state,listen state-updated,listen block-triggered" ]] &&
    pass "the page asks for the state, then listens to state-updated and block-triggered" ||
    fail "start-up traffic: $opening"
  cmp -s "$state" "$home/prepared.json" && pass "start-up leaves the state file as it was" ||
    fail "state file changed at start-up"

  # A click on the dashboard's "Smart Mode" plan card.
  click_smart_mode_card "$window" && pass "a click on the Smart Mode card asks for a mode" ||
    fail "no set_mode after clicking the Smart Mode card"
  local asked
  asked=$(traffic 'select(.kind == "invoke" and .name == "set_mode") | .json' | head -1)
  [[ "$asked" == '{"mode":"curious"}' ]] && pass "the card asks for \"curious\"" || fail "set_mode arguments: $asked"
  state_mode() { [[ "$(jq -r .mode "$state" 2>/dev/null)" == "$1" ]]; }
  wait_until 10 state_mode curious && pass "the state file holds mode \"curious\"" ||
    fail "state file after the click: $(cat "$state")"
  wait_until 10 has_traffic 'select(.kind == "resolve" and .name == "set_mode" and .json.mode == "curious")' &&
    wait_until 5 region_still "$window" 90x200+416+300
  import -window root "$out/e2e-plans.png" && echo "screenshot: $out/e2e-plans.png"
  # Back to the top of the dashboard for its picture.
  xdotool mousemove --window "$window" 461 401 click --repeat 15 --delay 20 4
  wait_until 5 region_still "$window" 90x200+416+300
  import -window root "$out/e2e-dashboard.png" && echo "screenshot: $out/e2e-dashboard.png"

  if ((!bridge)); then
    echo "note: 127.0.0.1:3003 is in use by another program; the /block checks are skipped"
    close_and_check
    return
  fi
  # A "/block" from the extension: saved, told to the page in order, window raised, overlay.
  xdotool windowminimize --sync "$window"
  local events_before
  events_before=$(traffic 'select(.kind == "event")' | wc -l)
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=e2e" >/dev/null
  block_saved() { [[ "$(jq -r .block_count "$state" 2>/dev/null)" == 4243 ]]; }
  wait_until 10 block_saved && pass "a /block writes the state file" || fail "state after /block: $(cat "$state")"
  # block-triggered, and right after it the state-updated that carries the block; no event
  # before it carries the block.
  block_told() {
    traffic -s --argjson skip "$events_before" \
      '[.[] | select(.kind == "event")][$skip:] as $e | ($e | map(.name) | index("block-triggered")) as $i
       | $i != null and $e[$i + 1].name == "state-updated" and $e[$i + 1].json.block_count == 4243
         and ($e[:$i] | all(.json.block_count != 4243))' | grep -q true
  }
  wait_until 10 block_told && pass "the page receives block-triggered, then state-updated with the block" ||
    fail "events after /block: $(traffic -s --argjson skip "$events_before" \
      '[.[] | select(.kind == "event")][$skip:] | map("\(.name) \(.json.block_count // "")")')"
  wait_until 10 is_active "$window" && pass "a /block raises the window" || fail "window not raised after /block"
  wait_until 5 region_still "$window" 400x300+280+190  # the overlay has faded in, for the picture
  import -window root "$out/e2e-overlay.png" && echo "screenshot: $out/e2e-overlay.png"

  close_and_check
}

# Whether the pixels of a window region change over three looks 0.4 s apart.
region_moves() { (($(region_pictures "$1" "$2" 0.4) > 1)); }

# A press as a person makes it: the button goes down, stays about 100 ms, comes up.
press() {
  xdotool mousemove --window "$1" "$2" "$3" mousedown 1
  sleep 0.1
  xdotool mouseup 1
}

count_traffic() { traffic "$@" | wc -l; }

# Presses a control $3 times while the engine sends a state every 400 ms (the program's window
# is in front, so every tick finds it); every press must reach the native side as command $4.
# $5 seconds more between presses keep them apart from a double click.
presses_all_taken() {
  local window=$1 at=$2 times=$3 command=$4 apart=${5:-0} x y
  read -r x y <<<"$at"
  local sent_before events_before
  sent_before=$(count_traffic "select(.kind == \"resolve\" and .name == \"$command\")")
  events_before=$(count_traffic 'select(.kind == "event" and .name == "state-updated")')
  local started=$SECONDS
  for i in $(seq "$times"); do
    press "$window" "$x" "$y"
    answered() { (($(count_traffic "select(.kind == \"resolve\" and .name == \"$command\")") >= sent_before + i)); }
    wait_until 2 answered
    sleep "$(awk -v apart="$apart" -v i="$i" 'BEGIN { print apart + (15 + (i % 4) * 6) / 100 }')"  # anywhere between two states
  done
  local sent events
  sent=$(($(count_traffic "select(.kind == \"invoke\" and .name == \"$command\")") - sent_before))
  events=$(($(count_traffic 'select(.kind == "event" and .name == "state-updated")') - events_before))
  local seconds=$((SECONDS - started))
  ((events >= seconds)) || fail "only $events states arrived in $seconds s while pressing"
  ((sent == times)) && pass "$times of $times presses sent $command ($events states arrived meanwhile)" ||
    fail "$sent of $times presses sent $command ($events states arrived meanwhile)"
}

# The custom rule list's switch and "Del" take every press while states keep arriving.
page_presses() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  # Twelve rules of the user's own, so the list is taller than the tab and its last row sits at
  # the bottom of the window once scrolled to the end, also after rows above it are deleted.
  mkdir -p "$data"
  jq -cj '{mode: "focus_shield", previous_mode: "focus_shield", break_until: 0, cooldown_until: 0,
      session_started_at: 0, block_count: 0, time_saved_minutes: 0,
      rules: ([.default_rules[] | {pattern, enabled: true}] + [range(1; 13) | {pattern: "rule\(.).example", enabled: true}]),
      active_window_title: "", active_process_name: "", cooldown_duration_minutes: 60, pause_duration_minutes: 10,
      autostart_enabled: false, extension_active: false, last_extension_ping: 0, weekly_history: [1, 2, 3, 4, 5, 6, 7]}' \
    "$(dirname "$0")/../../config/patterns.json" >"$state"
  local window
  start_probe "$out/presses.err" keep || return
  # The Blocked Apps tab, scrolled to its end. The last row's "Del" (coral on dark) is where
  # the presses go.
  wait_page_shown "$window" || return
  show_tab "$window" blocked 600x300+300+300 || return
  wheel_to_end "$window" 600 400 5 10 600x120+300+520
  coral_at "$window" 40x20+816+573 ||
    { fail "the rule list did not come to rest at its end"; import -window "$window" "$out/e2e-rules.png"; return; }
  import -window "$window" "$out/e2e-rules.png" && echo "screenshot: $out/e2e-rules.png"
  presses_all_taken "$window" "776 583" 20 toggle_rule
  # "Del" takes a click of its own, not the second click of a double click (GTK's double-click
  # time is 400 ms).
  presses_all_taken "$window" "836 583" 10 delete_rule 0.4
  custom_left() { [[ "$(jq '[.rules[].pattern | select(endswith(".example"))] | length' "$state")" == 2 ]]; }
  wait_until 5 custom_left && pass "ten rules deleted, two left" ||
    fail "rules after the presses: $(jq -c '[.rules[].pattern]' "$state")"
  close_and_check
}

# The setup guide shows each of its four slides: the screenshot of each step is on screen (found
# by its pixels), not merely a class or a transform set.
page_guide() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local window
  start_probe "$out/guide.err" || return
  local images
  images=$(dirname "$0")/../../web/public/images
  local refs=$home/refs
  mkdir -p "$refs"
  # The steps as the guide shows them: fitted into their 468 x 258 frame (214 high on step 4).
  for n in 1 2 3; do convert "$images/step$n.png" -resize 468x258 "$refs/step$n.png"; done
  convert "$images/step4.png" -resize 468x214 "$refs/step4.png"
  # Where each step's screenshot lies in the window, give or take a few pixels.
  local -A area=([1]=480x272+240+219 [2]=480x272+240+219 [3]=480x272+240+219 [4]=395x226+282+264)
  # How far the window's pixels are from a step's screenshot at the best place in the area,
  # as a fraction (0: identical).
  distance() {
    import -window "$window" -crop "${area[$1]}" +repage "$home/area.png"
    compare -metric RMSE -subimage-search "$home/area.png" "$refs/step$2.png" null: 2>&1 |
      sed -n '1s/.*(\([0-9.e-]*\)).*/\1/p'
  }
  shows_step() {
    local n=$1 d others=""
    d=$(distance "$n" "$n")
    for m in 1 2 3; do [[ $m == "$n" || $n == 4 ]] || others+=" $(distance "$n" "$m")"; done
    awk -v d="$d" -v o="$others" 'BEGIN { if (d == "" || d > 0.04) exit 1
      n = split(o, v, " "); for (i = 1; i <= n; i++) if (v[i] <= 2 * d) exit 1 }'
  }
  # The banner's "Setup Guide", once the page is drawn.
  wait_page_shown "$window" || return
  opened() { region_still "$window" 480x272+240+219 && shows_step 1; }
  open_guide() { xdotool mousemove --window "$window" 852 69 click 1; wait_until 5 opened; }
  wait_until 20 open_guide && pass "the guide opens on step 1, its screenshot on screen" ||
    { fail "step 1 not on screen (distance $(distance 1 1))"; import -window "$window" "$out/e2e-guide-1.png"; }
  for n in 2 3 4; do
    xdotool mousemove --window "$window" 684 547 click 1
    wait_until 10 shows_step "$n" && pass "Next shows step $n, its screenshot on screen" ||
      { fail "step $n not on screen (distance $(distance "$n" "$n"))"; import -window "$window" "$out/e2e-guide-$n.png"; }
  done
  import -window "$window" "$out/e2e-guide.png" && echo "screenshot: $out/e2e-guide.png"
  xdotool mousemove --window "$window" 684 547 click 1  # "Got It"
  closed() { ! shows_step 4; }
  wait_until 5 closed && pass "Got It closes the guide" || fail "the guide stays after Got It"
  close_and_check
}

# The endless decorations (the status pill's pulse, the focus ring's glow) move while the window
# has the focus, hold still while another window has it or the window is minimised, and move
# again when it comes back.
page_motion() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local window
  start_probe "$out/motion.err" || return
  local ring=150x150+455+265 pill=100x50+127+550
  xdotool mousemove 5 5  # no hover anywhere on the page
  wait_page_shown "$window" || return
  moving() { region_moves "$window" "$ring" && region_moves "$window" "$pill"; }
  still() { ! region_moves "$window" "$ring" && ! region_moves "$window" "$pill"; }
  wait_until 10 moving && pass "focused: the pill and the ring move" || fail "focused: nothing moves"

  xmessage -geometry 120x60+0+0 -title "in front" "another window" &
  local other_pid=$!
  local other
  other=$(timeout 20 xdotool search --sync --onlyvisible --name '^in front$' | head -1)
  xdotool windowactivate --sync "$other"
  wait_until 10 still && pass "another window focused: they hold still" || fail "another window focused: they move"
  xdotool windowactivate --sync "$window"
  wait_until 10 moving && pass "focused again: they move again" || fail "focused again: nothing moves"
  kill "$other_pid"

  xdotool windowminimize --sync "$window"
  sleep 1  # a second spent minimised
  xdotool windowactivate --sync "$window"
  wait_until 10 moving && pass "restored after being minimised: they move" || fail "restored: nothing moves"
  close_and_check
}

# A long drag as a person makes it: press on a slider's thumb at ($2, $3), move to x $4 in small
# steps, hold still there for $5 s while states keep arriving, release.
drag() {
  local window=$1 x=$2 y=$3 to=$4 hold=$5 step
  xdotool mousemove --window "$window" "$x" "$y" mousedown 1
  for step in $(seq 10); do
    xdotool mousemove --window "$window" $((x + (to - x) * step / 10)) "$y"
    sleep 0.03
  done
  sleep "$hold"
  xdotool mouseup 1
}
saved() { [[ "$(jq -r ".$1" "$state" 2>/dev/null)" == "$2" ]]; }
# Whether the 10 x 10 pixels around ($2, $3) are mint, as a slider's thumb is.
mint_at() { box_looks "$1" "10x10+$(($2 - 5))+$(($3 - 5))" "mean.g > 1.5 * mean.r"; }
states_so_far() { count_traffic 'select(.kind == "event" and .name == "state-updated")'; }

# Drags a slider to the end of its track and holds it there for 1.2 s: what it shows (its end
# value, $6) is what is saved as $5.
long_drag_saved() {
  local window=$1 x=$2 y=$3 to=$4 field=$5 value=$6 what=$7 states
  states=$(states_so_far)
  drag "$window" "$x" "$y" "$to" 1.2
  states=$(($(states_so_far) - states))
  ((states >= 2)) || fail "$what: only $states states arrived during the drag"
  wait_until 5 saved "$field" "$value" && pass "$what: a long drag saves $field $value ($states states arrived)" ||
    fail "$what: after a long drag to $value the state holds $field $(jq -r ".$field" "$state")"
}

# Types $2 into the rule field at 60 ms a key and clicks "Add" 0.3 s after the last key; the
# rule added is exactly the text typed.
typed_rule_added() {
  local window=$1 text=$2 what=$3 before
  before=$(jq -c '[.rules[].pattern]' "$state")
  # The field has the focus once its frame is mint.
  xdotool mousemove --window "$window" 539 564 click 1
  wait_until 10 mint_box "$window" 1x20+315+554 0.4 || fail "$what: the rule field did not take the focus"
  xdotool type --delay 60 "$text"
  sleep 0.3  # a person clicks Add right after the last key
  xdotool mousemove --window "$window" 842 564 click 1
  added() { [[ "$(jq -c --argjson before "$before" '[.rules[].pattern] - $before' "$state")" != "[]" ]]; }
  wait_until 10 added
  local got
  got=$(jq -c --argjson before "$before" '[.rules[].pattern] - $before' "$state")
  [[ "$got" == "[\"$text\"]" ]] && pass "$what: \"$text\" typed and added at once is saved whole" ||
    fail "$what: typed \"$text\", saved $got"
}

# What a person sets and types is what is saved, while states arrive every 400 ms (the window is
# in front): a long rule's "Del" at 640 x 480, a rule typed fast and added at once (also while
# every core is busy), long drags of both pause sliders and of the cooldown slider. Without GL
# compositing; page_input_composited runs it with compositing.
page_input() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local long=averyveryverylonghostnamewithoutanybreakpointsatallforthelist.example.com
  local window
  start_probe "$out/input.err" ".rules += [{pattern: \"$long\", enabled: true}]" || return
  xdotool windowactivate --sync "$window" 2>/dev/null
  wait_page_shown "$window" || return

  # 640 x 480: the long rule, last in the list, wraps; its "Del" is in the window and deletes it.
  xdotool windowsize --sync "$window" 640 480
  wait_until 10 page_shown "$window" 640 || fail "640 x 480: the sidebar did not fold to its icons"
  show_tab "$window" blocked 400x250+150+200 640 || return
  wheel_to_end "$window" 400 300 5 10 300x200+300+250
  import -window "$window" "$out/e2e-input-640.png" && echo "screenshot: $out/e2e-input-640.png"
  coral_at "$window" 30x14+500+356 || fail "640 x 480: no Del where the long rule's row ends the list"
  xdotool mousemove --window "$window" 515 363 click 1
  long_gone() { [[ "$(jq --arg p "$long" 'any(.rules[]; .pattern == $p)' "$state")" == false ]]; }
  wait_until 5 long_gone && pass "640 x 480: the long rule's Del is in reach and deletes it" ||
    fail "640 x 480: the long rule's Del did not delete it (screenshot e2e-input-640.png)"

  # 960 x 680: from the top of the tab, down a wheel step at a time until the rule field and
  # its "Add" (purple on dark) are where a person reaches for them.
  xdotool windowsize --sync "$window" 960 680
  wait_until 10 nav_mint_at "$window" 47 312 || fail "960 x 680: the sidebar did not unfold"
  add_in_reach() { box_looks "$window" 70x40+807+544 "mean.b > 0.27 && mean.r > 0.15 && mean.b > 1.7 * mean.g"; }
  wheel_to_end "$window" 600 400 4 10 500x300+250+200
  wheel_until "$window" 600 400 5 1 500x300+250+200 add_in_reach ||
    fail "960 x 680: the rule field never came to its place"
  typed_rule_added "$window" reddit.com/r/videos idle
  local busy=() n
  for n in $(seq "$(nproc)"); do
    timeout 60 sh -c 'while :; do :; done' &
    busy+=($!)
  done
  typed_rule_added "$window" news.ycombinator.com "every core busy"
  kill "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null

  # The plans pop-up's pause slider (Home, "View All" at the end of the dashboard): to 30. The
  # pop-up is open once its slider's mint thumb is on screen and it has come to rest.
  show_tab "$window" dashboard 500x50+230+95 || return
  plans_open() { mint_at "$window" 438 546 && region_still "$window" 400x60+380+516; }
  open_plans() {
    wheel_to_end "$window" 461 401 5 15 90x200+416+300
    xdotool mousemove --window "$window" 578 367 click 1
    wait_until 5 plans_open
  }
  open_plans || open_plans || open_plans || fail "the plans pop-up did not open"
  long_drag_saved "$window" 438 546 730 pause_duration_minutes 30 "plans pop-up's pause slider"
  import -window "$window" "$out/e2e-input-plans.png" && echo "screenshot: $out/e2e-input-plans.png"
  xdotool mousemove --window "$window" 687 80 click 1  # ×
  # The Focus Plans tab's pause slider (at 30 now): to 5; its cooldown slider (at 45): to 240.
  show_tab "$window" plans 500x60+240+170
  wait_until 5 mint_at "$window" 686 385 && wait_until 5 mint_at "$window" 417 305 ||
    fail "the Focus Plans tab's thumbs are not where they belong"
  long_drag_saved "$window" 686 385 280 pause_duration_minutes 5 "Focus Plans tab's pause slider"
  long_drag_saved "$window" 417 305 930 cooldown_duration_minutes 240 "cooldown slider"

  # The bridge's /status gives the same.
  local status
  status=$(status_reply | jq -c '[.pause_duration_minutes, .cooldown_duration_minutes,
    ([.rules[].pattern] | index("reddit.com/r/videos") != null and index("news.ycombinator.com") != null)]')
  [[ "$status" == "[5,240,true]" ]] && pass "/status holds what was set and typed" || fail "/status: $status"
  close_and_check
}

page_input_composited() {
  unset WEBKIT_DISABLE_COMPOSITING_MODE
  page_input
}

# Controls say and do what the user means while states keep arriving: a double click on a
# rule's "Del" deletes that rule only, and the pause button of a slider that keeps the focus
# (pressed on its thumb, not moved) names what a press does after the break ends.
page_controls() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local window
  # The break ends within the scenario: after the double clicks, while the slider is held.
  start_probe "$out/controls.err" ".mode = \"pause\" | .break_until = $(($(date +%s) + 45)) |
    .pause_duration_minutes = 5 | .rules += [{pattern: \"one.example\", enabled: true},
    {pattern: \"two.example\", enabled: true}, {pattern: \"three.example\", enabled: true}]" || return
  wait_page_shown "$window" || return

  # A double click on the last row's "Del", at the end of the list.
  show_tab "$window" blocked 600x300+300+300 || return
  wheel_to_end "$window" 600 400 5 10 600x120+300+520
  coral_at "$window" 40x20+816+573 || { fail "no Del at the end of the rule list"; import -window "$window" "$out/e2e-controls.png"; return; }
  deletes() { count_traffic 'select(.kind == "invoke" and .name == "delete_rule")'; }
  has_rule() { [[ "$(jq --arg p "$1" 'any(.rules[]; .pattern == $p)' "$state")" == true ]]; }
  no_rule() { ! has_rule "$1"; }
  # Three more states, and the region $2 still: by then a click has long been handled.
  states_now() { count_traffic 'select(.kind == "event" and .name == "state-updated")'; }
  settled() { (($(states_now) >= $1 + 3)) && region_still "$window" "$2"; }
  xdotool mousemove --window "$window" 836 583 click --repeat 2 --delay 120 1
  wait_until 10 no_rule three.example || fail "the double click deleted nothing"
  wait_until 10 settled "$(states_now)" 600x120+300+520
  [[ $(deletes) -eq 1 ]] && has_rule two.example && pass "a double click on Del deletes one rule" ||
    fail "a double click on Del sent $(deletes) deletions; rules: $(jq -c '[.rules[].pattern]' "$state")"
  xdotool click 1
  wait_until 10 no_rule two.example && pass "a click of its own later deletes the next" ||
    fail "a later click deleted nothing: $(jq -c '[.rules[].pattern]' "$state")"

  # The Focus Plans tab's pause slider, at 5, and its button, in the break. The button's two
  # labels are told apart by the width of their light text, whatever glows or moves around it.
  local button=170x40+716+365 in_break ended shown
  label_width() {
    import -window "$window" -crop "$button" +repage png:- |
      convert - -colorspace gray -threshold 70% -format '%@' info: | cut -dx -f1
  }
  show_tab "$window" plans 500x60+240+170 || return
  wait_until 5 mint_at "$window" 325 385 || { fail "the pause slider's thumb is not at 5"; return; }
  last_mode() { traffic -r 'select(.kind == "event" and .name == "state-updated") | .json.mode' | tail -1; }
  [[ "$(last_mode)" == pause ]] || { fail "the break ended before the slider was held"; return; }
  wait_until 5 region_still "$window" "$button"
  in_break=$(label_width)
  press "$window" 325 385
  break_over() { [[ "$(last_mode)" == focus_shield ]]; }
  wait_until 60 break_over || { fail "the break did not end"; return; }
  wait_until 5 settled "$(states_now)" "$button"
  ended=$(label_width)
  import -window "$window" "$out/e2e-controls.png" && echo "screenshot: $out/e2e-controls.png"
  # The slider lets go of the focus; the button then shows what the state says, "PAUSE FOR 5 MINS".
  xdotool mousemove --window "$window" 600 600 click 1
  wait_until 5 settled "$(states_now)" "$button"
  shown=$(label_width)
  ((ended - shown <= 3 && shown - ended <= 3 && (ended - in_break > 10 || in_break - ended > 10))) &&
    pass "a held slider's button stops naming the resume once the break ends" ||
    fail "while the slider was held after the break, its button read as in the break (text widths: in the break $in_break, held after it $ended, let go $shown; screenshot e2e-controls.png)"
  close_and_check
}

# Whether at least a share $3 of the pixels in the box $2 of the window are mint, as a chart's
# line, dots and bars are (the card around them is dark).
mint_share_above() {
  [[ "$(import -window "$1" -crop "$2" +repage png:- |
    convert - -fx 'g > 0.45 && g > 2 * r ? 1 : 0' -format "%[fx:mean > $3]" info:)" == 1 ]]
}

# The shown tab's charts are on screen after every switch between Home and Analytics with GL
# compositing, WebKit's default: a canvas taken out of the layout with its tab comes back
# painted, though what it is to show has not changed.
page_charts_composited() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  unset WEBKIT_DISABLE_COMPOSITING_MODE
  local window
  start_probe "$out/charts.err" || return
  wait_page_shown "$window" || return
  # The plots without their labels and the trend card's badge.
  local trend=110x60+700+455 mini=120x25+315+453 bars=560x60+320+575 heading=500x50+230+95 round
  charts_shown() {
    local box
    for box in "$@"; do mint_share_above "$window" "$box" 0.005 || return 1; done
  }
  for round in 1 2 3; do
    show_tab "$window" analytics "$heading" || return
    wait_until 10 charts_shown "$bars" && pass "visit $round to Analytics: the weekly chart is drawn" ||
      { fail "visit $round to Analytics: the weekly chart is blank"; import -window "$window" "$out/e2e-charts-analytics.png"; }
    show_tab "$window" dashboard "$heading" || return
    wait_until 10 charts_shown "$trend" "$mini" && pass "back home $round: the trend chart and the mini line are drawn" ||
      { fail "back home $round: a chart is blank"; import -window "$window" "$out/e2e-charts-home.png"; }
  done
  close_and_check
}

# The extension banner coming (the extension's heartbeat ages out) and going (it is heard again)
# above the Blocked Apps tab, whose rule list is scrolled to its end and left there: the rows
# in view keep their place on screen, so a press aimed at one rule's "Del" still lands on it.
page_banner() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  port_free || { echo "SKIP: 127.0.0.1:3003 is in use by another program"; exit 77; }
  local window
  start_probe "$out/banner.err" ".extension_active = true | .last_extension_ping = $(date +%s) |
    .rules += [range(1; 13) | {pattern: \"rule\(.).example\", enabled: true}]" || return
  # The extension's heartbeat, every second as long as it runs.
  (while :; do curl -s --max-time 2 http://127.0.0.1:3003/status >/dev/null; sleep 1; done) &
  heartbeat_pid=$!
  local rows=560x220+300+400 around=560x224+300+398 page=600x600+300+40
  # The banner's amber warning sign, where the tab's white heading lies without the banner.
  banner_shown() { box_looks "$window" 16x16+312+61 "mean.r > 0.4 && mean.r > 2 * mean.b"; }
  banner_gone() { ! banner_shown; }
  # Whether the rows of the first look lie within 2 px of where they lay.
  rows_in_place() {
    import -window "$window" -crop "$around" +repage "$home/around.png"
    compare -metric RMSE -subimage-search "$home/around.png" "$home/rows.png" null: 2>&1 |
      awk '{ gsub(/[()]/, "", $2); exit !($2 < 0.02) }'
  }
  wait_page_shown "$window" || return
  banner_gone || { fail "the banner shows while the extension is heard"; return; }
  show_tab "$window" blocked 600x300+300+300 || return
  wheel_to_end "$window" 600 400 5 10 600x120+300+520
  coral_at "$window" 40x20+816+573 || { fail "the rule list did not come to rest at its end"; return; }
  import -window "$window" -crop "$rows" +repage "$home/rows.png"

  kill "$heartbeat_pid"
  wait "$heartbeat_pid" 2>/dev/null
  heartbeat_pid=""
  wait_until 30 banner_shown || { fail "no banner once the heartbeat stopped"; import -window "$window" "$out/e2e-banner.png"; return; }
  wait_until 10 region_still "$window" "$page"
  import -window "$window" "$out/e2e-banner.png" && echo "screenshot: $out/e2e-banner.png"
  rows_in_place && pass "the banner comes: the rows in view keep their place" ||
    fail "the banner comes: the rows in view moved (screenshot e2e-banner.png)"

  curl -s --max-time 5 http://127.0.0.1:3003/status >/dev/null
  wait_until 10 banner_gone || { fail "the banner stays though the extension was heard"; return; }
  wait_until 10 region_still "$window" "$page"
  rows_in_place && pass "the banner goes: the rows in view keep their place" ||
    { fail "the banner goes: the rows in view moved"; import -window "$window" "$out/e2e-banner-gone.png"; }
  close_and_check
}

# The web processes (which run the pages) of the program: children of it, or of a sandbox
# process the program started.
web_processes() {
  local all
  all=$(ps -e -o pid=,ppid=,comm=)
  awk -v root="$pid" '{ parent[$1] = $2; name[$1] = $3 }
    END { for (p in parent) { if (name[p] != "WebKitWebProces") continue
            for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; break } } }' <<<"$all"
}

# The web process killed under the running program: the page is loaded again, asks for the
# state afresh and listens again, while the program and its state carry on.
web_process_crash() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local window
  start_probe "$out/crash.err" || return

  local victim
  victim=$(web_processes)
  [[ -n "$victim" && "$victim" != *$'\n'* ]] && pass "one web process runs under the program" ||
    { fail "web processes: '${victim}' ($(ps -e -o pid,ppid,comm))"; return; }
  local lines_before
  lines_before=$(wc -l <"$traffic")
  kill -KILL "$victim"

  # The traffic after the kill, as "kind name" lines without the events.
  after_kill() { tail -n +"$((lines_before + 1))" "$traffic" | jq -r 'select(.kind != "event") | "\(.kind) \(.name)"'; }
  relistened() { after_kill | grep -qx "listen block-triggered"; }
  wait_until 60 relistened && pass "the page starts again after its process was killed" ||
    { fail "no new start of the page: $(after_kill | paste -sd,) (stderr: $(cat "$out/crash.err"))"; return; }
  local opening
  opening=$(after_kill | head -4 | paste -sd,)
  [[ "$opening" == "invoke get_state,resolve get_state,listen state-updated,listen block-triggered" ]] &&
    pass "it asks for the state again, then listens to state-updated and block-triggered" ||
    fail "traffic after the kill: $opening"
  local reply
  reply=$(tail -n +"$((lines_before + 1))" "$traffic" | jq -c 'select(.kind == "resolve" and .name == "get_state") | .json' | head -1)
  [[ "$(jq -c 'del(.active_window_title, .active_process_name)' <<<"$reply")" == \
     "$(jq -c 'del(.active_window_title, .active_process_name)' "$home/prepared.json")" ]] &&
    pass "the new page is given the same state" || fail "get_state reply after the kill: $reply"
  grep -q '^kalvo-shell: the web view process of window "main" crashed; reloading its page$' "$out/crash.err" &&
    pass "the program says why it reloads" || fail "stderr: $(cat "$out/crash.err")"

  # Alive and answering: a new web process, and state-updated reaches the new page's listener.
  local successor
  successor=$(web_processes)
  [[ -n "$successor" && "$successor" != "$victim" ]] && pass "a new web process runs" ||
    fail "web process after the kill: '$successor'"
  local events_now
  events_now=$(wc -l <"$traffic")
  told_again() { tail -n +"$((events_now + 1))" "$traffic" | jq -e 'select(.kind == "event" and .name == "state-updated")' >/dev/null; }
  wait_until 10 told_again && pass "the new page is told of state updates" || fail "no state-updated after the reload"
  kill -0 "$pid" 2>/dev/null && pass "the program keeps running" || fail "the program ended"
  wait_until 90 page_shown "$window"  # the picture is for a person to look at
  import -window root "$out/e2e-after-crash.png" && echo "screenshot: $out/e2e-after-crash.png"

  close_and_check
}

# Rules that match the program's own window, which is in front: every tick records its title
# and process name, and nothing is blocked, counted or saved. Start-up also removes what a save
# killed before its rename left beside the state file, unless a save may still be writing it.
own_window() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local stale="$data/kalvo_state.json.kalvo-save-4242-0" fresh="$data/kalvo_state.json.kalvo-save-4242-1" window
  mkdir -p "$data"
  echo '{"mode":' >"$stale"
  touch -d '-1 hour' "$stale"
  echo '{"mode":' >"$fresh"
  start_probe "$out/own.err" '.rules += [{pattern: "kalvo", enabled: true}, {pattern: "o", enabled: true}]' || return
  [[ ! -e "$stale" ]] && pass "start-up removes an hour-old temporary file of a save" || fail "$stale is still there"
  [[ -e "$fresh" ]] && pass "and keeps a new one" || fail "$fresh was removed"

  xdotool windowactivate --sync "$window" 2>/dev/null
  wait_until 10 is_active "$window" || { fail "the window did not come to the front"; return; }
  own_ticks() {
    (($(traffic 'select(.kind == "event" and .name == "state-updated" and .json.active_window_title == "Kalvo PC")' |
      wc -l) >= 5))
  }
  wait_until 20 own_ticks && pass "five ticks record the program's own window in front" ||
    fail "ticks: $(traffic -r 'select(.kind == "event") | "\(.name) \(.json.active_window_title // "")"' | tail -5 | paste -sd,)"
  local process
  process=$(traffic -r 'select(.kind == "event" and .name == "state-updated") | .json.active_process_name' | tail -1)
  [[ "$process" == "$(basename "$probe")" ]] && pass "with its process name" || fail "process name: $process"
  ! has_traffic 'select(.kind == "event" and .name == "block-triggered")' &&
    pass "its window is never blocked" || fail "the program blocked its own window"
  cmp -s "$state" "$home/prepared.json" && pass "nothing is counted or saved" || fail "state file: $(cat "$state")"
  close_and_check
}

# A FIFO in the place of the state file: start-up does not wait on it; the default state is
# used and the FIFO stays as it is.
fifo_state_file() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  local port_free=0 window
  port_free && port_free=1
  mkdir -p "$data"
  mkfifo "$state"
  HOME=$home "$program" 2>"$out/fifo.err" &
  pid=$!
  window=$(find_window)
  [[ -n "$window" ]] && pass "the window shows" || { fail "no window (stderr: $(cat "$out/fifo.err"))"; return; }
  if ((port_free)); then
    local reply
    reply=$(status_reply)
    [[ "$reply" == *'"block_count":0,'* ]] && pass "the bridge answers with the default state" || fail "/status: $reply"
  fi
  close_and_check
  [[ -p "$state" ]] && pass "the FIFO is left as it is" || fail "the FIFO was replaced"
}

# A save that the disk holds up halfway while the window is closed: the program ends only once
# the save has finished, and the state file holds the whole record. The save writes the state
# file itself (the folder refuses new files; for root, whom no folder refuses, the state file
# is a mount point, which no rename may replace), where a cut would leave half a record.
held_save() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  port_free || { echo "needs port 3003 (run it alone, or inside unshare -n)"; exit 77; }
  local signals="$home/signals" in_place=() window status
  mkdir "$signals"
  # One digit more in the count: the rest of the new record lies one byte off the old one's.
  write_prepared_state '.block_count = 9999'
  if ((EUID == 0)); then
    in_place=(unshare -m sh -c 'mount --bind "$0" "$0" && exec "$@"' "$state")
  else
    chmod 0555 "$data"
  fi
  HOME=$home LD_PRELOAD=$hold_write KALVO_HOLD_WRITE_FILE=$state KALVO_HOLD_WRITE_SIGNALS=$signals \
    "${in_place[@]}" "$probe" "$traffic" 2>"$out/held.err" &
  pid=$!
  window=$(find_window)
  [[ -n "$window" ]] || { fail "no window (stderr: $(cat "$out/held.err"))"; return; }
  # The page's first command has been answered: no command of the page waits for the lock.
  wait_until 60 has_traffic 'select(.kind == "listen" and .name == "block-triggered")' ||
    { fail "the page never listened for block-triggered"; return; }
  curl -s --max-time 120 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null &
  wait_until 30 test -e "$signals/held" && pass "a save is held halfway through the state file" ||
    { fail "no save was held"; return; }
  wmctrl -c 'Kalvo PC'
  no_window() { [[ -z "$(xdotool search --onlyvisible --name '^Kalvo PC$' 2>/dev/null)" ]]; }
  wait_until 30 no_window || { fail "the window did not close"; return; }
  touch "$signals/release"
  wait_until 30 program_ended
  wait "$pid"
  status=$?
  pid=""
  [[ $status -eq 0 ]] && pass "the program exits 0" || fail "exit status $status after close"
  [[ -w "$data" ]] || chmod 0700 "$data"
  jq -e '.block_count == 10000 and .last_extension_ping > 0' "$state" >/dev/null &&
    pass "the state file holds the whole record of the held save" || fail "state file: $(cat "$state")"
}

# A free display number, with neither a socket nor a lock file of a server.
free_display_number() {
  local n
  for n in $(seq 150 250); do
    [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]] && { echo "$n"; return 0; }
  done
  return 1
}

# Starts the stand-in display on a free number with this many refusals (or "all"), in front of
# the session's X server; sets shim_pid, shim_socket, shim_log and the caller's `display`.
start_refusing_display() {
  local number
  number=$(free_display_number) || { fail "no free display number"; return 1; }
  shim_socket=/tmp/.X11-unix/X$number shim_log="$home/shim-$number.log"
  : >"$shim_log"
  "$refusing_display" "$shim_socket" "/tmp/.X11-unix/X${DISPLAY#:}" "$1" "$shim_log" &
  shim_pid=$!
  wait_until 10 test -S "$shim_socket" || { fail "the stand-in display did not start"; return 1; }
  display=:$number
}
stop_refusing_display() {
  kill "$shim_pid" 2>/dev/null
  wait "$shim_pid" 2>/dev/null
  rm -f "$shim_socket"
  shim_pid="" shim_socket=""
}

# An X server that refuses connections for a moment (busy, or starting) delays the start; one
# that keeps refusing, or that is not there at all, gives the start-up failure.
busy_display() {
  [[ "${DISPLAY:-}" =~ ^:[0-9]+$ && -S /tmp/.X11-unix/X${DISPLAY#:} ]] ||
    { echo "needs a local X display (scripts/x-session)"; exit 77; }
  local display status window

  start_refusing_display 3 || return
  HOME=$home DISPLAY=$display "$program" 2>"$out/busy.err" &
  pid=$!
  window=$(find_window)
  [[ -n "$window" ]] && pass "the window shows after three refused connections" ||
    { fail "no window (stderr: $(cat "$out/busy.err"))"; return; }
  [[ $(grep -c '^refused' "$shim_log") -eq 3 ]] && grep -q '^passed' "$shim_log" &&
    pass "the display was asked again after each refusal" || fail "display log: $(paste -sd, "$shim_log")"
  close_and_check
  stop_refusing_display

  local expected="error while running the kalvo-shell application: the GUI toolkit could not start (no display?)"
  start_refusing_display all || return
  HOME=$home DISPLAY=$display timeout 60 "$program" 2>"$out/refusing.err"
  status=$?
  [[ $status -eq 101 ]] && pass "a display that keeps refusing exits 101" || fail "it exited $status"
  [[ "$(tail -1 "$out/refusing.err")" == "$expected" ]] && pass "with the start-up failure text" ||
    fail "stderr: $(cat "$out/refusing.err")"
  (($(grep -c '^refused' "$shim_log") > 1)) && pass "after asking more than once" ||
    fail "display log: $(paste -sd, "$shim_log")"
  stop_refusing_display

  # No server: the socket is gone, so nothing is waited for; the 2 s of asking again are not
  # spent.
  local number start took
  number=$(free_display_number) || { fail "no free display number"; return; }
  start=$(date +%s%N)
  HOME=$home DISPLAY=:$number "$program" 2>"$out/absent.err"
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [[ $status -eq 101 && "$(tail -1 "$out/absent.err")" == "$expected" ]] &&
    pass "a display with no server exits 101 with the same text" || fail "exit $status, stderr: $(cat "$out/absent.err")"
  ((took < 2000)) && pass "at once" || fail "it took $took ms"
  [[ ! -e "$home/.local/share/com.tavrine.kalvo/kalvo_state.json" ]] && pass "no state file written" ||
    fail "state file written"
}

# Two starts on one data folder: the second brings the first copy's window to the front,
# unminimised, and ends with 0 touching nothing; a copy that was killed does not stop the next.
second_start() {
  [[ -n "${DISPLAY:-}" ]] || { echo "needs an X display (scripts/x-session)"; exit 77; }
  port_free || { echo "SKIP: 127.0.0.1:3003 is in use by another program"; exit 77; }
  ended() { ! kill -0 "$1" 2>/dev/null; }
  no_window() { [[ -z "$(xdotool search --onlyvisible --name '^Kalvo PC$')" ]]; }
  # Processes of this program on this data folder.
  copies() {
    local p n=0
    for p in $(pgrep -f "^$program"); do
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$home" && n=$((n + 1))
    done
    echo $n
  }
  # A second start ends with 0 by itself, whatever the running copy shows ($1 names the case).
  ends_with_0() {
    local status
    timeout 60 "${@:2}"
    status=$?
    [[ $status -eq 0 ]] && pass "$1: the second start exits 0" ||
      fail "$1: the second start $([[ $status -eq 124 ]] && echo "runs on" || echo "exited $status")"
  }

  # At login the window manager manages no window yet, and the copy that holds the claim may
  # show none: on a desktop of its own, with another process holding the lock file.
  local holder
  mkdir -p "$data"
  (exec 9>"$data/kalvo-pc.lock" && flock 9 && echo "$BASHPID" >&9 && exec sleep 300) &
  holder=$!
  claim_held() { ! flock -n "$data/kalvo-pc.lock" true; }
  if wait_until 10 claim_held; then
    ends_with_0 "no managed window" env HOME="$home" "$(dirname "$0")/../../scripts/x-session" "$program"
  else
    fail "the lock file could not be held"
  fi
  kill "$holder"
  wait "$holder" 2>/dev/null
  rm -rf "$home/.local"

  HOME=$home "$program" 2>"$out/first.err" &
  pid=$!
  local window before
  window=$(find_window)
  [[ -n "$window" ]] || { fail "no window"; return; }
  [[ "$(status_reply)" == *'"mode"'* ]] || { fail "the bridge does not answer"; return; }
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=first" >/dev/null
  wait_until 10 saved block_count 1 || { fail "the first copy saved no block"; return; }
  before=$(stat -c '%i %Y %s' "$state")$(md5sum <"$state")
  xdotool windowminimize --sync "$window"

  ends_with_0 "a minimised window" env HOME="$home" "$program" 2>"$out/second.err"
  wait_until 10 is_active "$window" && pass "the first window is brought to the front" || fail "the first window is not active"
  xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN && fail "the first window stays minimised" ||
    pass "unminimised"
  [[ "$(xdotool search --onlyvisible --name '^Kalvo PC$' | wc -l)" == 1 ]] && pass "one window" ||
    fail "windows: $(xdotool search --onlyvisible --name '^Kalvo PC$' | wc -l)"
  [[ "$(copies)" == 1 ]] && ! ended "$pid" && pass "one process, the first" || fail "copies running: $(copies)"
  [[ ! -s "$out/second.err" ]] && pass "the second start wrote nothing (no bridge of its own)" ||
    fail "second start stderr: $(cat "$out/second.err")"
  [[ "$(stat -c '%i %Y %s' "$state")$(md5sum <"$state")" == "$before" ]] && pass "the state file is untouched" ||
    fail "the state file changed: $(cat "$state")"
  [[ ! -e "$home/.config/autostart" ]] && pass "autostart untouched" || fail "autostart touched"
  [[ "$(status_reply)" == *'"block_count":1,'* ]] && pass "the first copy's bridge still answers" ||
    fail "/status after the second start"

  # A copy killed outright holds nothing: the next start shows its own window.
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  wait_until 10 no_window || { fail "the killed copy's window stays"; return; }
  HOME=$home "$program" 2>"$out/third.err" &
  pid=$!
  shows_own_window() {
    local w
    for w in $(xdotool search --onlyvisible --name '^Kalvo PC$' 2>/dev/null); do
      xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" && return 0
    done
    return 1
  }
  wait_until 60 shows_own_window && pass "after a killed copy, the next start shows its window" ||
    { fail "no window after a killed copy: $(cat "$out/third.err")"; return; }
  close_and_check

  # A data folder the user may not write holds no lock file, and still only one copy runs.
  # Root writes anywhere: as root, both copies run as nobody, from a copy of the program that
  # nobody may start (the build tree may lie in a folder only root may enter).
  local as_user=()
  ((EUID == 0)) && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  rm -rf "$home/.local"
  mkdir -p "$data" "$home/bin"
  install -m 755 "$program" "$home/bin/kalvo-pc"
  chmod 755 "$home" "$home/bin"
  ((EUID == 0)) && chown -R 65534:65534 "$home/.local"
  chmod 500 "$data"
  local start_as_user=(env -u XDG_RUNTIME_DIR HOME="$home" "${as_user[@]}" "$home/bin/kalvo-pc")
  "${start_as_user[@]}" 2>"$out/read-only-first.err" &
  pid=$!
  window=$(find_window)
  [[ -n "$window" ]] || { fail "read-only data folder: no window: $(cat "$out/read-only-first.err")"; return; }
  ends_with_0 "read-only data folder" "${start_as_user[@]}"
  ! ended "$pid" && [[ "$(xdotool search --onlyvisible --name '^Kalvo PC$' | wc -l)" == 1 ]] &&
    pass "read-only data folder: the first copy runs on alone" || fail "read-only data folder: copies or windows"
  close_and_check
  chmod 700 "$data"
}

"$scenario"
echo "$failures failed"
exit $((failures > 0))
