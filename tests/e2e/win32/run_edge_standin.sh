#!/usr/bin/env bash
# The real kalvo-pc.exe under Wine against the stand-in WebView2Loader.dll
# (webview2_standin/README.md), copied together into a folder of their own: what a user sees
# when WebView2 fails, and the page's traffic when it works. Needs a display (scripts/x-session)
# and port 3003 (run it alone, or inside `unshare -n`). Every wait is bounded.
# Usage: run_edge_standin.sh SCENARIO WINEPREFIX WINDOWS_FOLDER STANDIN_DLL WINDOW_TOOL SITE
#   environment_fails_posted, environment_fails_timer, controller_fails, document_script_fails
#                the web view is never ready: a message box naming the failed call and its
#                HRESULT at once, status 101
#   environment_never_completes, controller_never_completes
#                the same after the bound on WebView2's start
#   page         the page served from the embedded assets (SITE is the built page they hold),
#                only for its own origin, the bridge in its first document, its first messages
#                answered, events after its navigation, zoom keys off
#   unicode      U+2028 and an emoji in a page message arrive exactly
#   renderer_failure  a renderer that ends: the page loaded again
#   short_stall  a page that does not answer for 6 s: nothing loaded, nothing typed lost
#   late_answer  the same for 20 s, reported 15 s apart
#   long_stall   a page that does not answer for 40 s: loaded again once, 30 s after the first
#                report
#   paced_stall  the same for 50 s, reported 15 s apart
#   browser_exit the browser process ends: a new web view, the page back, filling the window
#                when it is maximised; blocking goes on meanwhile; the fourth end within
#                minutes: a message box, status 101
#   pending_reload  a reload waiting for its turn when the browser process ends: the new web
#                view gets the page once, when it is ready for it
#   close_while_starting  the window closed while WebView2 makes its web view: status 0
#   restart_fails  the browser process ends and WebView2 cannot start again: a message box
#                naming both, status 101
#   session_end  the browser process ends as the session ends: no box, status 0
#   session_end_cancelled  the session's end is asked and then cancelled: the program goes on,
#                and a browser process that ends afterwards is replaced as on any other day
#   hung_foreground  a block while a hung window is in the foreground: the window comes to the
#                front and the program goes on answering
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
ms_at() {  # ms_at LINE: the stand-in's time of that log line, in ms since it was loaded
  sed -n "${1}p" "$log" | jq -r .ms
}
# The reply that the shell sent to the page's call ID (its JSON), from the AFTER-th line on.
reply_of() {
  local prefix_text="window.__kalvoShellReceive.settle($1, true, "
  jq -r --arg p "$prefix_text" 'select(.event == "script" and (.text | startswith($p))) | .text' "$log" |
    tail -n +"${2:-1}" | head -1 | awk -v n=${#prefix_text} '{ print substr($0, n + 1, length($0) - n - 2) }' |
    jq -r .
}

box_shown() {  # box_shown SECONDS: waits for the program's message box, keeps its text, closes it
  tool dialog "Kalvo PC" "$1" >"$work/box"
  check "a message box titled \"Kalvo PC\" appeared and was closed" test $? -eq 0
}
exits_101() {
  wait_exit 60 "$pid"
  check "the program exits with 101 (got $status)" test "$status" = 101
}

# expect_failure SCRIPT_LINE SECONDS WORDS [WITHIN]: the box, its words (a grep -E pattern),
# status 101; the box within WITHIN seconds of the start when given.
expect_failure() {
  local line=$1 seconds=$2 words=$3 within=${4:-} started=$SECONDS took
  rm -rf "$data"
  start_program <<<"$line"
  box_shown "$seconds"
  took=$((SECONDS - started))
  echo "message box after $took s: $(cat "$work/box")"
  check "the box says the program could not start" grep -q "Kalvo PC could not start" "$work/box"
  check "the box names the cause ($words)" grep -qiE "$words" "$work/box"
  if [[ -n $within ]]; then
    # The bound on WebView2's start (30 s) would also end in a box, without the cause.
    check "the box came well within the bound on WebView2's start (${took} s, at most $within)" test "$took" -le "$within"
  fi
  exits_101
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

page_asked="(.event == \"reload\" or .event == \"navigate\") and .uri == \"$page_url\""
reloads_after() {  # reloads_after LINE: how often the page was asked for past that log line
  tail -n +"$(($1 + 1))" "$log" | jq -c "select($page_asked)" | wc -l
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

played_all() {  # played_all [SECONDS]: the bound, from now, on what the script has left to play
  check "the stand-in played the whole script" eventually "${1:-60}" has_logged '.event == "actions-done"'
  check "nothing timed out" test -z "$(logged '.event == "timeout"')"
}

# The stand-in's failures: E_ACCESSDENIED for the environment, E_FAIL otherwise.
environment_failed='WebView2 did not start \(CreateCoreWebView2EnvironmentWithOptions failed: .*\(0x80070005\)\)'
case $scenario in
environment_fails_posted) expect_failure "environment-fails posted" 120 "$environment_failed" 15 ;;
environment_fails_timer) expect_failure "environment-fails timer" 120 "$environment_failed" 15 ;;
controller_fails)
  expect_failure "controller-fails" 120 'WebView2 did not start \(CreateCoreWebView2Controller failed: .*\(0x80004005\)\)' 15 ;;
# A script for every document that WebView2 refuses: the page would run without its bridge.
document_script_fails)
  expect_failure "document-script-fails" 120 "AddScriptToExecuteOnDocumentCreated failed \(0x80004005\)" 15 ;;
# Creation that never completes is given up after a bound of about 30 s.
environment_never_completes) expect_failure "environment-never-completes" 180 "WebView2.*within" ;;
controller_never_completes) expect_failure "controller-never-completes" 180 "WebView2.*within" ;;

page)
  rm -rf "$data"
  mkdir -p "$work/bodies"
  mapfile -t assets < <(cd "$site" && find . -type f | sed 's|^\./||' | sort)
  requests=()
  for i in "${!assets[@]}"; do requests+=("request http://kalvo.localhost/${assets[$i]} Z:$work/bodies/$i"); done
  # Other hosts reach the program's handler whatever its filter says: its own check refuses them.
  requests+=("request http://kalvo.localhost/assets/never-built.png Z:$work/bodies/unknown"
    "request-unfiltered http://example.com/index.html" "request-unfiltered http://kalvo.localhost.example.com/index.html")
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
  # WebView2 runs an added script only in documents created after it confirmed the script; the
  # stand-in confirms late. Without the bridge the page would run on its mock.
  bridge_id=$(logged '.event == "document-script" and (.text | contains("__kalvoShellReceive"))' | head -1 | jq -r .id)
  first_document=$(logged ".event == \"document-created\" and .uri == \"$page_url\"" | head -1)
  echo "the page's first document: $first_document"
  check "the page's first document already has its bridge" \
    jq -e --arg id "$bridge_id" '.scripts_in_effect | split(",") | index($id) != null' <<<"$first_document"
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
    echo "process-failed render-process-exited"
    echo "navigation 30"
    page_message 1 doc-3 invoke get_state
    echo "await-script 30 $settle(1, true,"
  )
  page_started
  # A renderer that ends, twice: the page is loaded again each time.
  reloaded_twice() { [[ $(reloads_after "$completed") -ge 2 ]]; }
  check "the page is reloaded after each end of its renderer" eventually 60 reloaded_twice
  played_all
  check "each reloaded page gets the state" test -n "$(reply_of 1 3)"
  # The new document has not listened: no event may reach it.
  reloaded=$(line_of '.event == "document-created" and .uri == "'"$page_url"'"' "$completed")
  ended=$(line_of '.event == "process-failed"' "$reloaded")
  check "no event reaches a reloaded page that has not listened" test -z "$(
    sed -n "$((reloaded + 1)),${ended:-\$}p" "$log" |
      jq -c "select(.event == \"script\" and (.text | startswith(\"$dispatch(\")))")"
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

short_stall | late_answer)
  # A busy computer holds the page up while the user types a rule; the click on Add comes once
  # it answers again: after 6 s of reports 2 s apart, or after 20 s of reports 15 s apart.
  rm -rf "$data"
  if [[ $scenario == short_stall ]]; then stall="stall 6" waited=34; else stall="stall 20 15" waited=20; fi
  start_program < <(
    page_start
    echo "$stall"
    page_message 4 doc-1 invoke add_rule '{"pattern":"typed-during-a-stall.example"}'
    echo "await-script 30 $settle(4, true,"
    # Past the time of a reload, had the page not answered: 30 s after the first report.
    echo "sleep $waited"
  )
  page_started
  played_all 120
  echo "unresponsive reports: $(logged '.event == "process-failed"' | wc -l)"
  check "the page was not loaded again (asked $(reloads_after "$completed") times)" test "$(reloads_after "$completed")" = 0
  check "the rule reached the native side from the page that was typed into" \
    grep -qFx typed-during-a-stall.example <(reply_of 4 | jq -r '.rules[].pattern')
  curl -s --max-time 5 http://127.0.0.1:3003/status >"$work/status"
  check "the rule is kept" grep -qFx typed-during-a-stall.example <(jq -r '.rules[].pattern' "$work/status")
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

long_stall | paced_stall)
  # A page that stays unresponsive for good is loaded again, once, 30 s after the first report,
  # however far apart WebView2's reports come: 2 s, or 15 s (the script the program runs in
  # the page meanwhile is left unanswered until the renderer answers, at 40 s or 50 s).
  rm -rf "$data"
  if [[ $scenario == long_stall ]]; then stall="stall 40"; else stall="stall 50 15"; fi
  start_program < <(
    page_start
    echo "$stall"
    echo "navigation 30"
    page_message 1 doc-2 invoke get_state
    echo "await-script 30 $settle(1, true,"
    echo "sleep 5"
  )
  page_started
  played_all 120
  check "the page was loaded again once (asked $(reloads_after "$completed") times)" test "$(reloads_after "$completed")" = 1
  first=$(line_of '.event == "process-failed"' "$completed")
  reload=$(line_of "$page_asked" "$completed")
  check "the page was asked whether it answers at the first report" \
    test -n "$(sed -n "${first:-1},${reload:-\$}p" "$log" | jq -c 'select(.event == "script" and .text == "0")')"
  after_ms=$(($(ms_at "${reload:-1}") - $(ms_at "${first:-1}")))
  echo "unresponsive reports before the reload: $(head -n "${reload:-0}" "$log" | jq -c 'select(.event == "process-failed")' | wc -l)"
  check "the reload came between 30 and 45 s after the first report (after ${after_ms} ms)" \
    test "$after_ms" -ge 30000 -a "$after_ms" -le 45000
  check "the reloaded page gets the state" test -n "$(reply_of 1 2)"
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

browser_exit)
  # The browser process ends: the window gets a new web view while blocking goes on. Each new
  # environment takes 3 s, the time of the outage; the fourth end within ten minutes is given up.
  rm -rf "$data"
  start_program < <(
    page_start
    echo "environment-delay 3000"
    echo "process-failed browser-process-exited"
    echo "navigation 60"
    page_message 1 doc-2 invoke get_state
    echo "await-script 30 $settle(1, true,"
    page_message 2 doc-2 listen block-triggered
    echo "await-script 30 $settle(2, true,"
    echo "navigation-completed"
    # The test blocks through the bridge now.
    echo "await-script 60 $dispatch(\"block-triggered\","
    for _ in 1 2; do
      echo "process-failed browser-process-exited"
      echo "navigation 60"
    done
    echo "process-failed browser-process-exited"
  )
  page_started
  check "the stand-in reports the browser process's end" \
    eventually 60 has_logged '.event == "process-failed" and .kind == "browser-process-exited"'
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >"$work/block"
  environments=$(logged '.event == "environment-completed"' | wc -l)
  check "/block answers while the page is away" grep -q '"status":"blocked"' "$work/block"
  check "... and it was away: no new environment yet ($environments environments)" test "$environments" = 1
  page_back() { [[ -n $(reply_of 1 2) ]]; }
  check "the page comes back and gets the state" eventually 60 page_back
  # The replaced web view is kept, hidden, beside the new one for a while; the new one fills
  # the window all the same when it is maximised (and after any other size change). The web
  # view's own area is the window's less the web view's border, as it was laid out at first.
  last_bounds() { logged '.event == "bounds"' | tail -1 | jq -r '"\(.width) \(.height)"'; }
  read -r window_w window_h <<<"$(tool size "Kalvo PC" 10)"
  read -r view_w view_h <<<"$(last_bounds)"
  tool maximize "Kalvo PC" 20
  check "the window was maximised" test $? -eq 0
  fills_window() {
    local w h
    read -r w h <<<"$(tool size "Kalvo PC" 10)"
    [[ $w != "$window_w" && $(last_bounds) == "$((w - window_w + view_w)) $((h - window_h + view_h))" ]]
  }
  check "the new web view fills the maximised window (${view_w}x$view_h in ${window_w}x$window_h at first)" \
    eventually 20 fills_window
  echo "the window's area now: $(tool size "Kalvo PC" 10); the web view's: $(last_bounds)"
  reply_of 1 2 >"$work/state"
  check "the state the new page got counts the block" jq -e '.block_count == 1' "$work/state"
  check "the block was saved" jq -e '.block_count == 1' "$data/kalvo_state.json"
  back=$(line_of '.event == "navigation-completed" and .success' "$completed")
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >/dev/null
  heard() { [[ -n $(line_of ".event == \"script\" and (.text | startswith(\"$dispatch(\\\"block-triggered\\\"\"))" "$back") ]]; }
  check "the new page hears the next block" eventually 30 heard
  box_shown 120
  echo "message box: $(cat "$work/box")"
  exits=$(logged '.event == "process-failed" and .kind == "browser-process-exited"' | wc -l)
  check "... only at the fourth end of the browser process (after $exits)" test "$exits" = 4
  check "... which it names" grep -qi "WebView2 browser process ended 4 times within 10 minutes" "$work/box"
  check "three new environments were made" test "$(logged '.event == "create-environment"' | wc -l)" = 4
  exits_101
  show_log_on_failure
  rm -rf "$data"
  ;;

restart_fails)
  rm -rf "$data"
  start_program < <(
    page_start
    echo "environments-fail"
    echo "process-failed browser-process-exited"
  )
  page_started
  box_shown 60
  echo "message box: $(cat "$work/box")"
  check "the box names the end of the browser process" grep -qi "WebView2 browser process ended" "$work/box"
  check "... and why WebView2 did not start again" grep -qiE "could not start again: .*$environment_failed" "$work/box"
  check "a new environment was asked for" test "$(logged '.event == "create-environment"' | wc -l)" = 2
  exits_101
  show_log_on_failure
  rm -rf "$data"
  ;;

session_end)
  # Windows asks the session to end; WebView2 ends its browser process then.
  rm -rf "$data"
  start_program < <(
    page_start
    echo "end-session"
    echo "process-failed browser-process-exited"
  )
  page_started
  check "the session's end was asked" eventually 60 has_logged '.event == "end-session"'
  asked=$SECONDS
  wait_exit 20 "$pid"
  check "the program ends quietly with 0 (got $status after $((SECONDS - asked)) s)" test "$status" = 0
  check "no message box was left" bash -c "! '$wine_run' '$prefix' '$window_tool' dialog 'Kalvo PC' 1 >/dev/null"
  show_log_on_failure
  rm -rf "$data"
  ;;

session_end_cancelled)
  # Another program holds the end up and its user presses Cancel; later the browser process ends.
  rm -rf "$data"
  start_program < <(
    page_start
    echo "end-session cancelled"
    echo "await-script 60 $dispatch(\"block-triggered\","
    echo "process-failed browser-process-exited"
    echo "navigation 60"
    page_message 1 doc-2 invoke get_state
    echo "await-script 30 $settle(1, true,"
  )
  page_started
  check "the session's end was asked, answered yes, and cancelled" \
    eventually 60 has_logged '.event == "end-session" and .may_end and .cancelled'
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >"$work/block"
  check "/block answers after the cancelled end" grep -q '"status":"blocked"' "$work/block"
  check "... and the block is saved" eventually 10 jq -e '.block_count == 1' "$data/kalvo_state.json"
  check "the browser process ends afterwards" \
    eventually 60 has_logged '.event == "process-failed" and .kind == "browser-process-exited"'
  page_back() { [[ -n $(reply_of 1 2) ]]; }
  check "a new web view is made and its page gets the state" eventually 60 page_back
  check "... with the block" test "$(reply_of 1 2 | jq -r .block_count)" = 1
  played_all
  check "the program runs on" kill -0 "$pid"
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

pending_reload)
  # The renderer ends four times within seconds: the fourth reload waits for its turn, a minute
  # after the first. The browser process ends before that turn, and the new web view takes 20 s
  # to come (well within the bound on WebView2's start), so the turn falls while it is made.
  rm -rf "$data"
  start_program < <(
    page_start
    for _ in 1 2 3; do
      echo "process-failed render-process-exited"
      echo "navigation 30"
    done
    echo "process-failed render-process-exited"
    echo "sleep 46"
    echo "environment-delay 20000"
    echo "process-failed browser-process-exited"
    echo "navigation 90"
    page_message 1 doc-new invoke get_state
    echo "await-script 30 $settle(1, true,"
    echo "navigation-completed"
    # Whatever else would be asked of the new web view, it is asked by now.
    echo "sleep 5"
  )
  page_started
  played_all 150
  check "the fourth reload waited for its turn" grep -q "reloading its page in" "$work/err"
  ended=$(line_of '.event == "process-failed" and .kind == "browser-process-exited"')
  made=$(line_of '.event == "controller-completed"' "$ended")
  turn=$(($(ms_at "$(line_of "$page_asked" "$completed")") + 60000))
  check "... a turn that fell between the end of the browser process and the new web view" \
    test "$(ms_at "${ended:-1}")" -lt "$turn" -a "$(ms_at "${made:-1}")" -gt "$turn"
  asked=$(line_of "$page_asked" "${made:-0}")
  check "the new web view was asked for the page once ($(reloads_after "${made:-0}") times)" \
    test "$(reloads_after "${made:-0}")" = 1
  check "... once its origin was served" test "${asked:-0}" -gt "$(line_of '.event == "filter-added"' "${made:-0}")"
  check "... and its bridge confirmed" \
    test "${asked:-0}" -gt "$(line_of '.event == "document-script-completed"' "${made:-0}")"
  check "the page's document has its bridge" \
    jq -e '.scripts_in_effect != ""' <<<"$(logged ".event == \"document-created\" and .uri == \"$page_url\"" | tail -1)"
  check "the page gets the state" test -n "$(reply_of 1 2)"
  close_program
  show_log_on_failure
  rm -rf "$data"
  ;;

close_while_starting)
  # The window is closed while WebView2 is still making its web view: WebView2 fails the
  # pending creation with E_ABORT inside the destruction of the window it was made for.
  rm -rf "$data"
  start_program <<<"controller-aborted-when-destroyed"
  check "WebView2 was asked for the web view" eventually 60 has_logged '.event == "create-controller"'
  close_program
  check "the pending creation was failed inside the window's destruction" \
    has_logged '.event == "controller-completed" and .result == "0x80004004" and .in_destroy_window'
  check "... and the program's handler returned" has_logged '.event == "controller-abort-returned"'
  show_log_on_failure
  rm -rf "$data"
  ;;

hung_foreground)
  # A window whose thread does not take messages is in the foreground when a block comes.
  rm -rf "$data"
  start_program < <(
    page_start
    echo "await-script 120 $dispatch(\"block-triggered\","
    page_message 4 doc-1 invoke get_state
    echo "await-script 60 $settle(4, true,"
  )
  page_started
  # Straight from Wine: `tool` passes its output through a pipe that holds it back.
  wine "$window_tool" hang "Hung window" 40 >"$work/hung" &
  pids+=($!)
  check "the hung window is in the foreground" eventually 20 grep -q hung "$work/hung"
  curl -s --max-time 5 "http://127.0.0.1:3003/block?pattern=youtube.com%2Fshorts" >"$work/block"
  blocked=$(date +%s%N)
  check "/block answers" grep -q '"status":"blocked"' "$work/block"
  # The page sends a command as soon as it hears of the block.
  answered() { has_logged ".event == \"script\" and (.text | startswith(\"$settle(4, true,\"))"; }
  check "the page's command is answered" eventually 30 answered
  answered_ms=$((($(date +%s%N) - blocked) / 1000000))
  check "... within a second of the block (${answered_ms} ms)" test "$answered_ms" -le 1000
  check "/status answers within a second" curl -s --max-time 1 -o /dev/null http://127.0.0.1:3003/status
  check "the window comes to the front" tool foreground "Kalvo PC" 10
  played_all
  close_program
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
