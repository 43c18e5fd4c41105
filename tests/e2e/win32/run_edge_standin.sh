#!/usr/bin/env bash
# The real kalvo-pc.exe under Wine against the stand-in WebView2Loader.dll
# (webview2_standin/README.md), copied together into a folder of their own: what a user sees
# when WebView2 fails, and the page's traffic when it works. Needs a display (scripts/x-session)
# and port 3003 (run it alone, or inside `unshare -n`). Every wait is bounded.
# Usage: run_edge_standin.sh SCENARIO WINEPREFIX WINDOWS_FOLDER STANDIN_DLL WINDOW_TOOL SITE
#   environment_fails_posted, environment_fails_timer, controller_fails,
#   environment_never_completes, controller_never_completes
#                the web view is never created: a message box naming the cause, status 101
#   page         the page served from the embedded assets (SITE is the built page they hold),
#                its first messages answered, events after its navigation, zoom keys off
#   unicode      U+2028 and an emoji in a page message arrive exactly
#   renderer_failure  a renderer that ends or hangs: the page loaded again
#   browser_exit the browser process ends: a message box naming it, status 101
set -uo pipefail
scenario=$1
prefix=$2
folder=$3
standin=$4
window_tool=$5
site=$6
source "$(dirname "$0")/wine_test_lib.sh"

page_url=http://kalvo.localhost/index.html
data="$(roaming)/com.tavrine.kalvo"
log=$work/standin.log

# The program beside the stand-in, run with the script that this function reads from its
# standard input (not from a pipe: `pid` and `pids` must stay set).
start_program() {
  mkdir -p "$work/app"
  cp "$folder/kalvo-pc.exe" "$work/app/"
  cp "$standin" "$work/app/WebView2Loader.dll"
  cat >"$work/script"
  : >"$log"
  (cd "$work/app" && KALVO_WEBVIEW2_STANDIN="Z:$work/script" KALVO_WEBVIEW2_STANDIN_LOG="Z:$log" \
    exec wine ./kalvo-pc.exe >"$work/out" 2>"$work/err") &
  pid=$!
  pids+=("$pid")
}

logged() {  # logged JQ_CONDITION: the log's events for which it holds, one a line
  jq -c "select($1)" "$log" 2>/dev/null
}
has_logged() { [[ -n $(logged "$1") ]]; }
line_of() {  # line_of JQ_CONDITION [AFTER]: the first log line number past AFTER where it holds
  jq -c "$1" "$log" 2>/dev/null | awk -v after="${2:-0}" 'NR > after && $0 == "true" { print NR; exit }'
}
# The reply that the shell sent to the page's call ID (its JSON), from the AFTER-th line on.
reply_of() {
  local prefix_text="window.__kalvoShellReceive.settle($1, true, "
  jq -r --arg p "$prefix_text" 'select(.event == "script" and (.text | startswith($p))) | .text' "$log" |
    tail -n +"${2:-1}" | head -1 | awk -v n=${#prefix_text} '{ print substr($0, n + 1, length($0) - n - 2) }' |
    jq -r .
}

expect_failure() {  # expect_failure SCRIPT_LINE SECONDS WORDS: the box, its words, status 101
  local line=$1 seconds=$2 words=$3 started=$SECONDS
  rm -rf "$data"
  start_program <<<"$line"
  tool dialog "Kalvo PC" "$seconds" >"$work/box"
  check "a message box titled \"Kalvo PC\" appeared and was closed" test $? -eq 0
  echo "message box after $((SECONDS - started)) s: $(cat "$work/box")"
  check "the box says the program could not start" grep -q "Kalvo PC could not start" "$work/box"
  check "the box names the cause ($words)" grep -qi "$words" "$work/box"
  wait_exit 60 "$pid"
  check "the program exits with 101 (got $status)" test "$status" = 101
  check "the stand-in was asked for an environment" has_logged '.event == "create-environment"'
  echo "stderr:"
  cat "$work/err"
  rm -rf "$data"
}

ls_char=$'\xe2\x80\xa8'  # U+2028 LINE SEPARATOR
emoji=$'\xf0\x9f\x98\x80' # U+1F600
raw_rule="raw${ls_char}sep${emoji}.example"
pair_rule="pair${ls_char}sep${emoji}.example"
settle="window.__kalvoShellReceive.settle"
dispatch="window.__kalvoShellReceive.dispatch"

# A message of the page, as the injected bridge posts it: DOCUMENT names the document.
page_message() {  # page_message ID DOCUMENT KIND NAME [ARGS]
  if [[ $3 == invoke ]]; then
    echo "message {\"id\":$1,\"document\":\"$2\",\"kind\":\"invoke\",\"name\":\"$4\",\"args\":${5:-{\}}}"
  else
    echo "message {\"id\":$1,\"document\":\"$2\",\"kind\":\"listen\",\"name\":\"$4\"}"
  fi
}

# The page's start as Edge plays it: the document, get_state and the two listeners, each
# answered, then NavigationCompleted, after the page's first messages. Lines of the script.
page_start() {  # page_start [ACTION...]: ACTIONs come right after the document
  echo "succeeds"
  echo "navigation 120"
  for action in "$@"; do echo "$action"; done
  page_message 1 doc-1 invoke get_state
  echo "dom-content-loaded"
  echo "await-script 30 $settle(1, true,"
  page_message 2 doc-1 listen state-updated
  echo "await-script 30 $settle(2, true,"
  page_message 3 doc-1 listen block-triggered
  echo "await-script 30 $settle(3, true,"
  echo "navigation-completed"
}

# Waits for the page's navigation to complete and sets `completed` to its log line.
page_started() {
  check "the page's navigation completed" eventually 120 has_logged '.event == "navigation-completed" and .success'
  completed=$(line_of '.event == "navigation-completed" and .success')
}

show_log_on_failure() {
  if [[ $failures -gt 0 ]]; then
    echo "the stand-in's log, scripts cut short, without the page's state-updated events:"
    jq -c 'select(.event != "script" or (.text | contains("\"state-updated\"") | not))
      | if .text then .text |= .[0:100] else . end' "$log" | head -400
    echo "stderr:"
    cat "$work/err"
  fi
}

played_all() {
  check "the stand-in played the whole script" eventually 60 has_logged '.event == "actions-done"'
  check "nothing timed out" test -z "$(logged '.event == "timeout"')"
}

case $scenario in
environment_fails_posted) expect_failure "environment-fails posted" 120 "WebView2" ;;
environment_fails_timer) expect_failure "environment-fails timer" 120 "WebView2" ;;
controller_fails) expect_failure "controller-fails" 120 "WebView2" ;;
# Creation that never completes is given up after a bound of about 30 s.
environment_never_completes) expect_failure "environment-never-completes" 180 "WebView2.*within" ;;
controller_never_completes) expect_failure "controller-never-completes" 180 "WebView2.*within" ;;

page)
  rm -rf "$data"
  mkdir -p "$work/bodies"
  mapfile -t assets < <(cd "$site" && find . -type f | sed 's|^\./||' | sort)
  requests=()
  for i in "${!assets[@]}"; do requests+=("request http://kalvo.localhost/${assets[$i]} Z:$work/bodies/$i"); done
  requests+=("request http://kalvo.localhost/assets/never-built.png Z:$work/bodies/unknown"
    "request http://example.com/index.html" "request http://kalvo.localhost.example.com/index.html")
  start_program < <(
    page_start "${requests[@]}"
    # The test blocks through the bridge now.
    echo "await-script 120 $dispatch(\"block-triggered\","
    echo "await-script 30 $dispatch(\"state-updated\","
  )
  page_started
  check "the program loaded $page_url" has_logged ".event == \"navigation-played\" and .uri == \"$page_url\""
  check "one filter, for the program's origin only" \
    test "$(logged '.event == "filter-added"' | jq -r '.uri')" = "http://kalvo.localhost/*"
  check "the document got the page" \
    has_logged ".event == \"response\" and .uri == \"$page_url\" and .status == 200 and .content_type == \"text/html\""

  # Every file of the built page, byte for byte, with its content type.
  declare -A types=([html]=text/html [js]=text/javascript [css]=text/css [png]=image/png [woff2]=font/woff2
    [woff]=font/woff [svg]=image/svg+xml [json]=application/json [ico]=image/x-icon)
  served=0
  for i in "${!assets[@]}"; do
    asset=${assets[$i]}
    response=$(logged ".event == \"response\" and .uri == \"http://kalvo.localhost/$asset\"" | head -1)
    type=$(jq -r '.content_type // "" | sub(";.*"; "")' <<<"$response")
    if [[ $(jq -r .status <<<"$response") == 200 && $type == "${types[${asset##*.}]:-application/octet-stream}" ]] &&
      cmp -s "$site/$asset" "$work/bodies/$i"; then
      served=$((served + 1))
    else
      echo "not as built: $asset: $response"
    fi
  done
  check "all ${#assets[@]} files of the page served exactly, with their content types (got $served)" \
    test "$served" = "${#assets[@]}"
  check "a path that names no file gives the start page" \
    cmp -s "$site/index.html" "$work/bodies/unknown"
  check "another host is not answered" \
    has_logged '.event == "response" and .uri == "http://example.com/index.html" and (.answered | not)'
  check "a host that only starts like ours is not answered" \
    has_logged '.event == "response" and .uri == "http://kalvo.localhost.example.com/index.html" and (.answered | not)'
  check "the page bridge is added to every document" \
    has_logged '.event == "document-script" and (.text | contains("__kalvoShellReceive"))'
  check "zoom keys are off" \
    test "$(logged '.event == "setting" and .name == "IsZoomControlEnabled"' | tail -1 | jq -r .value)" = false

  reply_of 1 >"$work/state"
  check "the state reaches the page (get_state answered with the state)" \
    jq -e '.mode == "focus_shield" and (.rules | length) >= 7' "$work/state"

  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >"$work/block"
  check "/block answers" grep -q '"status":"blocked"' "$work/block"
  event_after_completion() {
    [[ -n $(line_of ".event == \"script\" and (.text | startswith(\"$dispatch(\\\"$1\\\"\"))" "$completed") ]]
  }
  check "\"block-triggered\" reaches the page after its navigation completed" \
    eventually 30 event_after_completion block-triggered
  check "\"state-updated\" reaches the page after its navigation completed" \
    eventually 30 event_after_completion state-updated
  played_all
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

unicode)
  rm -rf "$data"
  start_program < <(
    page_start
    # U+2028 and an emoji: escaped as WebView2 does, then every non-ASCII unit escaped.
    page_message 4 doc-1 invoke add_rule "{\"pattern\":\"$raw_rule\"}"
    echo "await-script 30 $settle(4, "
    page_message 5 doc-1 invoke add_rule "{\"pattern\":\"$pair_rule\"}" | sed 's/^message /message-ascii /'
    echo "await-script 30 $settle(5, "
  )
  page_started
  played_all
  curl -s --max-time 5 http://127.0.0.1:3003/status >"$work/status"
  echo "rules: $(jq -c '[.rules[].pattern]' "$work/status")"
  check "a rule with U+2028 and an emoji arrives unchanged (as WebView2 escapes it)" \
    grep -qFx "$raw_rule" <(jq -r '.rules[].pattern' "$work/status")
  check "a rule with U+2028 and an emoji arrives unchanged (every non-ASCII unit escaped)" \
    grep -qFx "$pair_rule" <(jq -r '.rules[].pattern' "$work/status")
  check "the page got the rule in the reply" \
    grep -qFx "$pair_rule" <(reply_of 5 | jq -r '.rules[].pattern')
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

renderer_failure)
  rm -rf "$data"
  start_program < <(
    page_start
    echo "process-failed render-process-exited"
    echo "navigation 30"
    page_message 1 doc-2 invoke get_state
    echo "await-script 30 $settle(1, true,"
    echo "sleep 2"
    echo "process-failed render-process-unresponsive"
    echo "navigation 30"
    page_message 1 doc-3 invoke get_state
    echo "await-script 30 $settle(1, true,"
  )
  page_started
  # A renderer that ends, then one that hangs: the page is loaded again each time.
  reloaded_after() {  # reloaded_after KIND: the page was asked for again after that failure
    local failed
    failed=$(line_of ".event == \"process-failed\" and .kind == \"$1\"")
    [[ -n $failed ]] &&
      [[ -n $(line_of "(.event == \"reload\" or .event == \"navigate\") and .uri == \"$page_url\"" "$failed") ]]
  }
  check "the page is reloaded after its renderer ended" eventually 60 reloaded_after render-process-exited
  check "the page is reloaded after its renderer hung" eventually 60 reloaded_after render-process-unresponsive
  played_all
  check "each reloaded page gets the state" test -n "$(reply_of 1 3)"
  # The new document has not listened: no event may reach it.
  reloaded=$(line_of '.event == "document-created" and .uri == "'"$page_url"'"' "$completed")
  hung=$(line_of '.event == "process-failed" and .kind == "render-process-unresponsive"')
  check "no event reaches a reloaded page that has not listened" test -z "$(
    sed -n "$((reloaded + 1)),${hung:-\$}p" "$log" |
      jq -c "select(.event == \"script\" and (.text | startswith(\"$dispatch(\")))")"
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

browser_exit)
  # The browser process ending takes the web view with it: a start-up-style failure.
  rm -rf "$data"
  start_program < <(
    page_start
    echo "process-failed browser-process-exited"
  )
  page_started
  tool dialog "Kalvo PC" 60 >"$work/box"
  check "a message box titled \"Kalvo PC\" appeared and was closed" test $? -eq 0
  echo "message box: $(cat "$work/box")"
  check "the box names the browser process" grep -qi "WebView2.*browser process" "$work/box"
  wait_exit 60 "$pid"
  check "the program exits with 101 (got $status)" test "$status" = 101
  show_log_on_failure
  rm -rf "$data"
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac

echo "$scenario: $failures failed"
[[ $failures -eq 0 ]]
