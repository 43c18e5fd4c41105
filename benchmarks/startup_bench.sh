#!/usr/bin/env bash
# Figures for the whole program under an X server (a private Xvfb when no display is set):
#   - the time from the process start to the page's first "get_state" (the probe build, which is
#     the program plus a record of the page's bridge traffic), over several starts;
#   - the CPU time the real program and its web-view processes use while idle for 30 s;
#   - their resident memory (VmRSS) at the end of that idle time.
# Every start has a temporary HOME, so no state file of the user's is read or written. The
# environment goes to the program as it is (WEBKIT_DISABLE_COMPOSITING_MODE=1, say, measures the
# web view drawing without GL compositing).
#
#   benchmarks/startup_bench.sh [BUILD_DIR] [STARTS]     (defaults: build/dev, 5)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/benchmarks/processes.sh"
if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/x-session" "$0" "$@"
fi
build=${1:-$root/build/dev}
starts=${2:-5}
program=$build/src/entry/kalvo-pc
probe=$build/tests/e2e/kalvo-pc-probe
idle_seconds=30
for binary in "$program" "$probe"; do
  [[ -x "$binary" ]] || { echo "missing $binary: build first (cmake --build --preset dev)" >&2; exit 1; }
done
for tool in xdotool wmctrl jq; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Closes the window as a person would and waits for the process to end.
close_program() {
  wmctrl -c 'Kalvo PC'
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

echo "Kalvo PC start-up and idle figures ($(nproc) cores, $(uname -r), display $DISPLAY)"
[[ -n "${WEBKIT_DISABLE_COMPOSITING_MODE:-}" ]] && echo "(the web view draws without GL compositing: WEBKIT_DISABLE_COMPOSITING_MODE is set)"

# 1. Start to the page's first "get_state".
echo
echo "time from process start to the page's first \"get_state\" ($starts starts):"
times=()
for run in $(seq "$starts"); do
  home=$work/start-$run
  mkdir -p "$home"
  log=$home/traffic.jsonl
  started=${EPOCHREALTIME/./}
  HOME=$home "$probe" "$log" 2>"$home/stderr" &
  pid=$!
  asked=""
  for _ in $(seq 600); do
    asked=$(jq -r 'select(.kind == "invoke" and .name == "get_state") | .t_us' "$log" 2>/dev/null | head -1)
    [[ -n "$asked" ]] && break
    sleep 0.1
  done
  close_program
  if [[ -z "$asked" ]]; then
    echo "  start $run: no get_state within 60 s (stderr: $(head -c 300 "$home/stderr"))"
    continue
  fi
  ms=$(((asked - started) / 1000))
  times+=("$ms")
  echo "  start $run: $ms ms"
done
if ((${#times[@]})); then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "  median ${sorted[$((${#sorted[@]} / 2))]} ms, fastest ${sorted[0]} ms, slowest ${sorted[-1]} ms"
fi

# 2. and 3. The real program, idle: its window shown, the splash over, nothing in front but it.
echo
home=$work/idle
mkdir -p "$home"
HOME=$home "$program" 2>"$home/stderr" &
pid=$!
timeout 60 xdotool search --sync --onlyvisible --name '^Kalvo PC$' >/dev/null ||
  { echo "the window did not appear"; exit 1; }
sleep 10  # the page's splash and its first paints are start-up work, not idle work
ticks_per_second=$(getconf CLK_TCK)
declare -A before name
for p in $(process_tree "$pid"); do
  before[$p]=$(cpu_ticks "$p")
  name[$p]=$(cat "/proc/$p/comm" 2>/dev/null)
done
sleep "$idle_seconds"
echo "idle CPU over $idle_seconds s (utime+stime; % of one core):"
total_ticks=0
total_rss=0
rss_lines=()
declare -A after
for p in $(process_tree "$pid"); do after[$p]=1; done
for p in "${!before[@]}"; do
  [[ -n "${after[$p]:-}" ]] || echo "  ${name[$p]} (pid $p) ended during the idle time; its CPU time is not counted"
done
for p in $(process_tree "$pid"); do
  [[ -n "${name[$p]:-}" ]] || name[$p]=$(cat "/proc/$p/comm" 2>/dev/null)
  used=$(($(cpu_ticks "$p") - ${before[$p]:-0}))
  total_ticks=$((total_ticks + used))
  awk -v n="${name[$p]}" -v p="$p" -v t="$used" -v hz="$ticks_per_second" -v s="$idle_seconds" \
    'BEGIN { printf "  %-22s pid %-7s %6.2f s  %5.2f %%\n", n, p, t / hz, 100 * t / hz / s }'
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
  [[ -n "$rss" ]] || continue
  total_rss=$((total_rss + rss))
  rss_lines+=("$(printf '  %-22s pid %-7s %7d KiB' "${name[$p]}" "$p" "$rss")")
done
awk -v t="$total_ticks" -v hz="$ticks_per_second" -v s="$idle_seconds" \
  'BEGIN { printf "  %-34s %6.2f s  %5.2f %%\n", "all together", t / hz, 100 * t / hz / s }'
echo
echo "resident memory (VmRSS) after the idle time:"
printf '%s\n' "${rss_lines[@]}"
printf '  %-34s %7d KiB (shared pages counted in each process)\n' "all together" "$total_rss"
close_program
