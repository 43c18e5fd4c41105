#!/usr/bin/env bash
# Idle figures of Kalvo PC next to an empty web view window of the same toolkit (wxWebView,
# benchmarks/empty_webview), in one run, under an X server (a private Xvfb with openbox when no
# display is set). For each of the two programs, in turn, after its start-up has settled:
#   - CPU time of the program and all its processes (the web view's) over IDLE seconds, in % of
#     one core, in three situations: its window focused; another window in front of it (a
#     full-screen window that has the focus); its window minimised;
#   - their memory at the end: VmRSS summed over the processes, and PSS (shared pages split
#     between the processes that share them, so the sum counts each page once).
# Kalvo PC runs with a temporary HOME, so no state file of the user's is read or written. The
# environment goes to both programs as it is: WEBKIT_DISABLE_COMPOSITING_MODE=1 measures the
# web views drawing without GL compositing.
#
#   benchmarks/idle_bench.sh [BUILD_DIR] [IDLE_SECONDS]     (defaults: build/dev, 20)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/benchmarks/processes.sh"
if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/x-session" "$0" "$@"
fi
build=${1:-$root/build/dev}
idle_seconds=${2:-20}
program=$build/src/entry/kalvo-pc
empty=$build/benchmarks/empty_webview
for binary in "$program" "$empty"; do
  [[ -x "$binary" ]] || { echo "missing $binary: build first (cmake --build --preset dev)" >&2; exit 1; }
done
for tool in xdotool xmessage; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pid="" cover=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  [[ -n "$cover" ]] && kill "$cover" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)

# CPU of the tree of $1 over the idle time, in % of one core. Processes that start or end
# meanwhile count with what they used while both looks saw them.
idle_cpu() {
  local -A before
  for p in $(process_tree "$1"); do before[$p]=$(cpu_ticks "$p"); done
  sleep "$idle_seconds"
  local used=0
  for p in $(process_tree "$1"); do
    [[ -n "${before[$p]:-}" ]] && used=$((used + $(cpu_ticks "$p") - ${before[$p]}))
  done
  awk -v t="$used" -v hz="$hz" -v s="$idle_seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

# "RSS PSS" of the tree of $1, in MiB.
memory() {
  local rss=0 pss=0 r q
  for p in $(process_tree "$1"); do
    r=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    q=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null)
    rss=$((rss + ${r:-0}))
    pss=$((pss + ${q:-0}))
  done
  awk -v r="$rss" -v p="$pss" 'BEGIN { printf "%.0f %.0f", r / 1024, p / 1024 }'
}

processes() {
  local names=()
  for p in $(process_tree "$1"); do names+=("$(cat "/proc/$p/comm" 2>/dev/null)"); done
  echo "${names[*]}"
}

# A window over the whole screen that takes the focus: "another window in front".
cover_screen() {
  local size
  size=$(xdpyinfo | awk '/dimensions:/ { print $2; exit }')
  xmessage -geometry "${size}+0+0" -title "In front" "another window in front" &
  cover=$!
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^In front$' | head -1)
  xdotool windowactivate --sync "$window" 2>/dev/null
}

uncover() {
  kill "$cover" 2>/dev/null
  wait "$cover" 2>/dev/null
  cover=""
}

# Measures one program; prints "focused covered minimised rss pss" and, on stderr, its processes.
measure() {
  local label=$1 title=$2
  shift 2
  HOME=$work/home "$@" 2>"$work/stderr" &
  pid=$!
  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -1)
  [[ -n "$window" ]] || { echo "no window '$title' (stderr: $(head -c 300 "$work/stderr"))" >&2; return 1; }
  sleep 12  # start-up and Kalvo PC's splash are not idle work
  xdotool mousemove 0 0
  xdotool windowactivate --sync "$window" 2>/dev/null
  sleep 2
  local focused covered minimised
  focused=$(idle_cpu "$pid")
  cover_screen
  sleep 2
  covered=$(idle_cpu "$pid")
  uncover
  xdotool windowminimize --sync "$window"
  sleep 2
  minimised=$(idle_cpu "$pid")
  echo "  ${label}: $(processes "$pid")" >&2
  echo "$focused $covered $minimised $(memory "$pid")"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

echo "Idle CPU and memory: Kalvo PC beside an empty wxWebView window"
echo "($(nproc) cores, $(uname -r), display $DISPLAY, $idle_seconds s per situation)"
if [[ -n "${WEBKIT_DISABLE_COMPOSITING_MODE:-}" ]]; then
  echo "(web views draw without GL compositing: WEBKIT_DISABLE_COMPOSITING_MODE is set)"
else
  echo "(web views draw with GL compositing where the display offers it)"
fi
mkdir -p "$work/home"
echo "processes:"
kalvo=$(measure "Kalvo PC" '^Kalvo PC$' "$program") || exit 1
blank=$(measure "empty web view" '^Empty web view$' "$empty") || exit 1
read -r k_focus k_cover k_min k_rss k_pss <<<"$kalvo"
read -r e_focus e_cover e_min e_rss e_pss <<<"$blank"
echo
printf '%-36s %12s %16s\n' "" "Kalvo PC" "empty web view"
printf '%-36s %10s %% %14s %%\n' "CPU, window focused (% of a core)" "$k_focus" "$e_focus"
printf '%-36s %10s %% %14s %%\n' "CPU, another window in front" "$k_cover" "$e_cover"
printf '%-36s %10s %% %14s %%\n' "CPU, minimised" "$k_min" "$e_min"
printf '%-36s %8s MiB %12s MiB\n' "memory, RSS summed" "$k_rss" "$e_rss"
printf '%-36s %8s MiB %12s MiB\n' "memory, PSS summed" "$k_pss" "$e_pss"
awk -v k="$k_pss" -v e="$e_pss" 'BEGIN { if (e > 0) printf "%-36s %10.2f x\n", "memory (PSS), Kalvo PC / empty", k / e }'
