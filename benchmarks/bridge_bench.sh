#!/usr/bin/env bash
# The extension bridge beside nginx, driven by the same client (figures, not a test):
#   benchmarks/bridge_bench.sh [BUILD_DIR] [SECONDS]     (defaults: build/dev, 5)
# Needs nginx and wrk (Debian packages nginx and wrk) and a dev build. Run as root, it moves
# itself into a private network namespace, so that nothing else on the machine shares its
# loopback traffic.
#
# The bridge is the program's own listener and connection threads, in bridge_test_server
# (with a test application in place of the window). nginx serves the same "/status" bytes
# from a file, with keepalive_timeout 0 as the bridge closes every connection after its
# reply, and with one worker process per core ("auto"), its own advice for a machine that
# does nothing else. Both are driven in turns, three rounds each, by
#   wrk -t2 -c16 -dSECONDS -H 'Connection: close' http://127.0.0.1:PORT/status
# first alone and then while 1,000 idle connections are held open to the server under test.
# The same rounds follow with close_load (benchmarks/close_load.cpp: as many threads and
# connections, each request on a new connection that is read until the server closes it):
# the bridge's reply has no Connection header, so wrk writes its next request into the
# connection the bridge has closed and reconnects only after the failed read, a round that
# nginx's "Connection: close" spares it.
# Printed: "/status" per second of each (the median round), the bridge's share of nginx's
# rate, and the most connection threads the bridge had at once. KALVO_BRIDGE_SERVER names
# another build of bridge_test_server, to compare two versions of the bridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
seconds=${2:-5}
rounds=3
idle=1000

if [[ -z ${KALVO_BENCH_NETNS:-} && $(id -u) == 0 ]] && command -v unshare >/dev/null; then
  exec env KALVO_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "bridge_bench: needs $tool (apt-get install nginx wrk)" >&2; exit 1; }
done
server=${KALVO_BRIDGE_SERVER:-$build/tests/bridge/bridge_test_server}
hold_idle=$build/benchmarks/hold_idle
close_load=$build/benchmarks/close_load
for program in "$server" "$hold_idle" "$close_load" "$build/benchmarks/bridge_stack" "$build/benchmarks/thread_rate"; do
  [[ -x $program ]] || { echo "bridge_bench: build $program first (cmake --build --preset dev)" >&2; exit 1; }
done
# Idle clients, their servers' sockets and the load: far more descriptors than the usual 1,024.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The bridge: its port comes on the first line; "peak" asks for its figure.
mkfifo "$work/server.in"
"$server" <"$work/server.in" >"$work/server.out" &
pids+=("$!")
exec {server_in}>"$work/server.in"
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.05; done
bridge_port=$(head -n1 "$work/server.out")
bridge_peak() {
  local lines
  lines=$(wc -l <"$work/server.out")
  echo peak >&"$server_in"
  for _ in $(seq 100); do (($(wc -l <"$work/server.out") > lines)) && break; sleep 0.05; done
  tail -n1 "$work/server.out"
}
curl -s --max-time 5 -o "$work/status.json" "http://127.0.0.1:$bridge_port/status"

nginx_port=$((bridge_port == 8080 ? 8081 : 8080))
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /status {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET, POST, OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type";
      alias $work/status.json;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=("$!")
for _ in $(seq 100); do curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$nginx_port/status" && break; sleep 0.05; done
cmp -s "$work/status.json" <(curl -s --max-time 5 "http://127.0.0.1:$nginx_port/status") ||
  { echo "bridge_bench: nginx does not serve the bridge's /status bytes" >&2; exit 1; }
workers=$(pgrep -c -P "$(cat "$work/nginx.pid")" || true)

# One run of the client named by `client` (wrk or close_load) against port $1: prints its
# requests per second; errors go to the log.
client=wrk
load() {
  local out
  if [[ $client == wrk ]]; then
    out=$(wrk -t2 -c16 -d"${seconds}s" -H 'Connection: close' "http://127.0.0.1:$1/status")
    echo "$out" | grep -E 'Socket errors|Non-2xx' | sed "s/^/  wrk, port $1: /" >>"$work/errors"
  else
    out=$("$close_load" "$1" "$seconds" 16 2)
    echo "$out" | grep -E '^Errors:' | grep -v 'connect 0, broken 0, not 200 0 ' | sed "s/^/  close_load, port $1: /" >>"$work/errors" || true
  fi
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs `load` on port $1 while hold_idle keeps $idle connections to it open.
load_with_idle() {
  rm -f "$work/hold.in" "$work/hold.out"
  mkfifo "$work/hold.in"
  "$hold_idle" "$1" "$idle" <"$work/hold.in" >"$work/hold.out" &
  local holder=$!
  exec {hold_in}>"$work/hold.in"
  for _ in $(seq 200); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
  load "$1"
  exec {hold_in}>&-
  wait "$holder" || true
}

echo "bridge: bridge_test_server on port $bridge_port; nginx $(nginx -v 2>&1 | sed 's/.*\///') with $workers workers on port $nginx_port"
echo "client 1: wrk -t2 -c16 -d${seconds}s -H 'Connection: close' .../status ($(wc -c <"$work/status.json") bytes), $rounds rounds each, median"
: >"$work/errors"

# Drives both servers in turns with $1 (load or load_with_idle); sets `b` and `n` to the
# medians of the bridge and of nginx and adds every round to `all_rounds`.
compare() {
  local runner=$1 bridge=() nginx=()
  for _ in $(seq "$rounds"); do
    bridge+=("$("$runner" "$bridge_port")")
    nginx+=("$("$runner" "$nginx_port")")
  done
  b=$(median "${bridge[@]}") n=$(median "${nginx[@]}")
  all_rounds+="  $2: bridge ${bridge[*]}; nginx ${nginx[*]}"$'\n'
}
echo "client 2: close_load, 2 threads, 16 connections, ${seconds}s, each reply read until the server closes"
all_rounds=""
compare load "wrk alone"
b_alone=$b n_alone=$n
peak_alone=$(bridge_peak)
compare load_with_idle "wrk with idle"
b_idle=$b n_idle=$n
client=close_load
compare load "close_load alone"
cb_alone=$b cn_alone=$n
compare load_with_idle "close_load with idle"
cb_idle=$b cn_idle=$n
peak_all=$(bridge_peak)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
table() {
  printf '%-34s %12s %12s %8s\n' "$1" "bridge /s" "nginx /s" "ratio"
  printf '%-34s %12.0f %12.0f %7.2fx\n' "alone" "$2" "$3" "$(ratio "$2" "$3")"
  printf '%-34s %12.0f %12.0f %7.2fx\n' "with $idle idle connections held" "$4" "$5" "$(ratio "$4" "$5")"
}
table "wrk" "$b_alone" "$n_alone" "$b_idle" "$n_idle"
echo "(why a second client: with no Connection header in the bridge's reply, wrk writes its next request into the closed connection and reconnects only after the failed read; close_load reconnects once the server closes)"
table "close_load" "$cb_alone" "$cn_alone" "$cb_idle" "$cn_idle"
echo "rounds (/status per second):"
printf '%s' "$all_rounds"
echo "bridge's peak of connection threads at once: $peak_alone alone, $peak_all with idle connections (the process: 2 more)"
"$build/benchmarks/bridge_stack" | sed -n 's/^most */deepest stack of a connection thread: /p'
echo "connection threads this machine starts from one thread: $("$build/benchmarks/thread_rate")"
if [[ -s $work/errors ]]; then
  # The bridge's replies carry no Connection header, so wrk sends its next request on the
  # connection that the bridge has closed and counts a read error before it reconnects.
  echo "client errors (read errors against the bridge: wrk's retry on a connection it closed):"
  cat "$work/errors"
fi
