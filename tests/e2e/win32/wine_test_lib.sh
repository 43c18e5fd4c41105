# Helpers of the Windows program's Wine tests; sourced after `prefix` and `window_tool` are set.
# Skips (77) without a display, makes the prefix, gives a work folder `work` that is removed at
# exit with every process in `pids`. Every wait is bounded.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine_run=$here/../../platform/win32/wine-run

if [[ -z "${DISPLAY:-}" ]]; then
  echo "SKIP: the Windows program's tests need a display (run them under scripts/x-session)"
  exit 77
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
# Makes the prefix when this is the first Wine program of the run.
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Waits up to $1 seconds for process $2 and sets `status` to its exit status ("timeout" when
# it runs on).
wait_exit() {
  local seconds=$1 pid=$2 i
  status=timeout
  for ((i = 0; i < seconds * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      return
    fi
    sleep 0.1
  done
}

# Closes the program's window (process `pid`) as its user would; the program ends with 0.
close_program() {
  tool close "Kalvo PC" 30
  check "the window was closed from its title bar" test $? -eq 0
  wait_exit 60 "$pid"
  check "the program exits with 0 when its window is closed (got $status)" test "$status" = 0
}

# Runs the window tool. Its own answers are 0, 2 and 3; any other status is Wine's, which did
# not run it, so it runs once more. Whenever it fails, what it and Wine said is shown.
tool() {
  local status attempt
  for attempt in 1 2; do
    WINEDEBUG=err+all "$wine_run" "$prefix" "$window_tool" "$@" 2>"$work/tool-err"
    status=$?
    [[ $status == 0 ]] && return 0
    {
      echo "window_tool $1 \"$2\": status $status (attempt $attempt); its and Wine's errors:"
      cat "$work/tool-err"
    } >&2
    [[ $status == 2 || $status == 3 ]] && break
  done
  return "$status"
}

roaming() {
  local user
  user=$(id -un)
  echo "$prefix/drive_c/users/$user/AppData/Roaming"
}

# Polls until the command succeeds, at most $1 seconds (by the clock: a command that runs Wine
# takes a while itself).
eventually() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

json_number() {  # json_number FILE KEY
  sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" "$1" 2>/dev/null
}
