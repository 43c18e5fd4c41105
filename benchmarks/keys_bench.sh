#!/usr/bin/env bash
# Keystroke-to-paint times: a line typed into Kalvo PC's rule field (Blocked Apps tab) while the
# engine sends a state every 400 ms (its window is in front), beside the same line typed into
# the one text field of an empty wxWebView window (benchmarks/empty_webview --text-field); each
# in both WebKitGTK modes, with GL compositing and without it (WEBKIT_DISABLE_COMPOSITING_MODE=1).
# A key is typed, its paint on the X server awaited (build/dev/benchmarks/key_paint), then the
# next one follows 60 ms after it or at once when the paint took longer; the median and the
# worst key of the line are printed. Under a private Xvfb with openbox when no display is set.
# Kalvo PC binds 127.0.0.1:3003: run it where that port is free (a private network namespace).
#
#   benchmarks/keys_bench.sh [BUILD_DIR]     (default: build/dev)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/x-session" "$0" "$@"
fi
build=${1:-$root/build/dev}
program=$build/src/entry/kalvo-pc
empty=$build/benchmarks/empty_webview
key_paint=$build/benchmarks/key_paint
for binary in "$program" "$empty" "$key_paint"; do
  [[ -x "$binary" ]] || { echo "missing $binary: build first (cmake --build --preset dev)" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "needs xdotool (scripts/setup installs it)" >&2; exit 1; }

line="news.ycombinator.com/item/reddit.com/r/videos"
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A temporary HOME: no state file of the user's, and a caret that does not blink (its blinking
# would be taken for a key's paint).
mkdir -p "$work/home/.config/gtk-3.0"
printf '[Settings]\ngtk-cursor-blink=false\n' >"$work/home/.config/gtk-3.0/settings.ini"

# Starts "$@" with the temporary HOME and sets `window` to its window titled $1.
start() {
  local title=$1
  shift
  HOME=$work/home "$@" 2>>"$work/stderr" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -1)
  [[ -n "$window" ]] || { echo "no window '$title' (stderr: $(tail -c 300 "$work/stderr"))" >&2; return 1; }
  xdotool windowactivate --sync "$window" 2>/dev/null
}

stop() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
  rm -rf "$work/home/.local"
}

# Prints key_paint's summary line for Kalvo PC's rule field.
kalvo_keys() {
  start '^Kalvo PC$' "$program" || return 1
  sleep 8  # past the splash
  xdotool mousemove --window "$window" 117 313 click 1  # Blocked Apps
  sleep 0.5
  xdotool mousemove --window "$window" 600 400 click --repeat 30 --delay 20 5  # to the field
  sleep 1.5
  xdotool mousemove --window "$window" 550 427 click 1
  sleep 1
  "$key_paint" "$window" 320 410 460 36 "$line" 60 | tail -1
  stop
}

empty_keys() {
  start '^Empty web view$' "$empty" --text-field || return 1
  sleep 2
  xdotool mousemove --window "$window" 100 23 click 1
  sleep 0.5
  "$key_paint" "$window" 8 8 300 30 "$line" 60 | tail -1
  stop
}

echo "Keystroke to paint: \"$line\" typed at 60 ms a key"
echo "($(nproc) cores, $(uname -r), display $DISPLAY)"
for mode in "with GL compositing" "without compositing"; do
  if [[ $mode == "without compositing" ]]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  echo "$mode:"
  printf '  %-16s %s\n' "Kalvo PC" "$(kalvo_keys)"
  printf '  %-16s %s\n' "empty web view" "$(empty_keys)"
done
