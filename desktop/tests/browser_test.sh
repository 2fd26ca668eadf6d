#!/usr/bin/env bash
# The in-app browser in the whole program, under a virtual display and a session bus of its
# own, against the fixture site and a scripted model service on 127.0.0.1:
#   dbus-run-session -- on_display.sh 1600x1000x24 browser_test.sh <program> <artifacts folder> <xpoke> <peers script>
#
# It checks: a model in mode "full" opens, reads, types into, clicks and goes back on the
# fixture form (the site receives the form, the model reads the page reports), then follows a
# link to another site, whose report only names it; two chats work in two tabs; sized popups
# become windows "popup-0", "popup-1" titled with the host, a _blank link a new active tab,
# an ftp one nothing, a download only the note; the camera is
# refused; no tab reaches the page's bridge; a page that never answers fails in the limit;
# titles are cut to 120; the panel's tab actions; the active tab takes exactly the rectangle
# the panel places it in, clamped; saved tabs, the tab limit and the profile rules across
# restarts; a cookie outlives a restart and "clear" drops it; local-only mode.
# A screenshot goes to <artifacts folder>/browser.png.
set -u
program=$1
artifacts=$2
xpoke=$3
peers_script=$4
mkdir -p "$artifacts"
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
need sqlite3 xwininfo import convert
pid=
peers=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$peers" ] && kill "$peers" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
probe_files
export SHELL=/bin/sh HOME=$work/home
mkdir -p "$HOME"

start_peers "$peers_script" "$work"
site_port=${site##*:}

start() {
  clear_report
  TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events TOVO_TEST_PAGE_WAIT_MS=8000 TOVO_TEST_MOCK_CAMERA=1 \
    "$program" >> "$work/out" 2>&1 &
  pid=$!
  wait_line "main: loaded state" || exit 1
}

stop() {
  kill -TERM "$pid"
  for _ in $(seq "$patience"); do kill -0 "$pid" 2>/dev/null || break; pause 0.1; done
  wait "$pid"
  pid=
}

# Has the main page invoke a command; prints its answer: "ok <json>" or "error <text>".
invoke() {
  local tag="t$(date +%s%N)"
  send "$(jq -cn --arg tag "$tag" --arg command "$1" --argjson args "$2" \
    '{type: "invoke", tag: $tag, command: $command, args: $args}')"
  for _ in $(seq "$patience"); do
    report_line "main: $tag " && return 0
    pause 0.1
  done
  fail "no answer to $1 $2"
}
# A core method's answer value (the JSON after "ok ").
core() { invoke call "$(jq -cn --arg m "$1" --argjson a "$2" '{method: $m, args: $a}')" | sed -n 's/^ok //p'; }
act() { invoke browser "$(jq -cn --arg a "$1" --argjson b "${2:-{\}}" '{action: $a, args: $b}')"; }
# The browser state's field, by a jq filter.
state() { act state | sed -n 's/^ok //p' | jq -c "$1"; }

expect() {  # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
}

# Sends a chat its scripted calls and waits until the model has answered the last one.
chat_calls() {  # marker calls-json → chat id
  local chat
  chat=$(core chat_new "$(jq -cn --arg p "$project" '{project: $p}')" | jq -r .id)
  core set_model "$(jq -cn --arg id "$chat" --arg m "$model" '{id: $id, model: $m}')" > /dev/null
  core set_mode "$(jq -cn --arg id "$chat" '{id: $id, mode: "full"}')" > /dev/null
  core send "$(jq -cn --arg id "$chat" --arg t "$1 calls:$2" '{id: $id, text: $t}')" > /dev/null
  for _ in $(seq "$patience"); do grep -qxF "$1" "$work/done.log" 2>/dev/null && break; pause 0.1; done
  grep -qxF "$1" "$work/done.log" 2>/dev/null || fail "the chat $1 did not finish"
  echo "$chat"
}
model_saw() { grep -qF -- "$1" "$work/model.log" || fail "the model never read: $1"; }

# ---- 1. Saved tabs and the profile, before the first start ----
mkdir -p "$data"
start
stop
sqlite3 "$data/tovo-code.db" "INSERT OR REPLACE INTO settings (key, value) VALUES
  ('tabs', '[[\"$site/form\",\"Форма\"],[\"ftp://x.org/\",\"ftp\"],[\"\",\"\"]]'),
  ('browser_profile', '0123abcd-0123-4567-89ab-0123456789ab'), ('notch', '0')"
start
expect "restored tabs" "$(state '[.tabs[] | [.id, .url, .loading]], .active')" "$(printf '[[1,"%s/form",false]]\n1' "$site")"
expect "the next tab" "$(act open '{"url":""}' | sed -n 's/^ok //p' | jq -c '[.tabs[].id, .active]')" '[1,2,2]'
[ -d "$data/browser/0123abcd0123456789ab0123456789ab" ] || fail "no store for the dashed profile"
[ "$(stat -c %a "$data/browser/0123abcd0123456789ab0123456789ab")" = 700 ] || fail "the store is not private"
for _ in $(seq 3 20); do act open '{"url":""}' > /dev/null; done
expect "the 21st tab" "$(act open '{"url":""}')" "error Открыто 20 вкладок. Закройте лишние"
# Closing: the active last of three makes the second active; the only one leaves none.
for id in $(seq 1 17); do act close "{\"id\":$id}" > /dev/null; done
expect "three left" "$(state '[.tabs[].id, .active]')" '[18,19,20,20]'
expect "closing the active last" "$(act close '{"id":20}' | sed -n 's/^ok //p' | jq -c .active)" 19
act close '{"id":18}' > /dev/null
expect "closing the only tab" "$(act close '{}' | sed -n 's/^ok //p' | jq -cS .)" '{"active":null,"tabs":[]}'
expect "back without a tab" "$(act back)" "error Нет открытой вкладки"
expect "an unknown action" "$(act fly)" "error Неизвестное действие fly"
expect "select of a closed tab" "$(act select '{"id":77}')" "error Вкладка закрыта"

# ---- 2. The panel's rectangle: the active tab takes exactly it, clamped ----
# The page's title tells the size the page is given; its colour on a screenshot, where the tab
# shows and how big, from the corner of the window (the panel's rectangle is in the page view's
# pixels, and the page view fills the window). A tab taller than the window is judged by its
# page alone. Each row is placed over the last, so a tab also grows, shrinks and moves.
act open "{\"url\":\"$site/size\"}" > /dev/null
read -r ox oy <<< "$(xwininfo -name "Tovo Code" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF} END {print x, y}')"
seen() {  # [page] → the page's size, then "w h x y" on the screen ("- - - -" for "page")
  local size sw sh sx sy
  size=$(state '.tabs[-1].title' | jq -r .)
  [ "${1:-}" = page ] && { echo "$size - - - -"; return; }
  import -window root "$work/shot.png" || return
  read -r sw sh sx sy <<< "$(convert "$work/shot.png" -fill black +opaque '#12ab34' -trim -format '%w %h %X %Y' info:)"
  echo "$size $sw $sh $((sx - ox)) $((sy - oy))"
}
while read -r x y w h want; do
  act place "$(jq -cn --argjson x "$x" --argjson y "$y" --argjson w "$w" --argjson h "$h" \
    '{visible: true, x: $x, y: $y, w: $w, h: $h}')" > /dev/null
  how=$([ "$want" = "${want% - - - -}" ] || echo page)
  for _ in $(seq $((patience / 2))); do [ "$(seen $how 2> /dev/null)" = "$want" ] && break; pause 0.2; done
  expect "the tab placed in $x $y $w $h" "$(seen $how 2> /dev/null)" "$want"
done <<'EOF'
0 0 300 200 300x200 300 200 0 0
100 80 300 200 300x200 300 200 100 80
160 40 420 260 420x260 420 260 160 40
-30 -30 10 20000 50x10000 - - - -
20 30 200 150 200x150 200 150 20 30
EOF
# The sections below read pages in hidden tabs, as before the panel showed one.
act place '{"visible":false}' > /dev/null
act close '{}' > /dev/null

# ---- 3. The model's road: two chats, two tabs ----
mkdir -p "$work/proj"
project=$(core project_add "$(jq -cn --arg p "$work/proj" '{path: $p}')" | jq -r .id)
model=$(core model_add "$(jq -cn --arg b "http://127.0.0.1:$model_port/v1" \
  '{model: {name: "Тест", kind: "server", protocol: "openai", auth: "none", base_url: $b, model: "test"}, key: ""}')" | jq -r .id)
road=$(jq -cn --arg f "$site/form" '[["browser_open", {url: $f}], ["browser_read", {}],
  ["browser_type", {n: 1, text: "Москва", submit: true}], ["browser_back", {}], ["browser_click", {n: 4}]]')
chat_calls road "$road" > /dev/null
model_saw 'Страница: Форма\nАдрес: '"$site"'/form'
model_saw '1. поле «Город»'
model_saw 'Вписано в «Город»'
model_saw "Нажато: «Другой сайт»\\nСейчас открыт другой сайт: localhost:$site_port. Чтобы прочитать его, вызови browser_read"
grep -qF '/sent?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0' "$work/site.log" || fail "the site never got the form"
windows=$(jq -cn --arg w "$site/windows" '[["browser_open", {url: $w}], ["browser_click", {n: 1}], ["browser_click", {n: 1}],
  ["browser_click", {n: 2}], ["browser_click", {n: 3}], ["browser_click", {n: 4}], ["browser_click", {n: 5}]]')
chat_calls windows "$windows" > /dev/null
model_saw 'мост: undefined undefined'
expect "tabs of two chats and a _blank link" "$(state '[.tabs[].url]')" \
  "$(jq -cn --arg s "$site" --arg o "http://localhost:$site_port/" '[$o, $s + "/windows", $s + "/form?blank=1"]')"
expect "the _blank tab is active" "$(state '.active == .tabs[-1].id')" true
"$xpoke" shown "127.0.0.1" || fail "no popup window titled with the host"
roles=$(for w in $(xwininfo -root -tree | awk '/"127.0.0.1"/ {print $1}'); do xprop -id "$w" WM_WINDOW_ROLE; done | sort | tr '\n' ' ')
expect "popup roles" "$roles" 'WM_WINDOW_ROLE(STRING) = "popup-0" WM_WINDOW_ROLE(STRING) = "popup-1" '
wait_line "main: note Загрузка файлов во встроенном браузере выключена. Откройте страницу в системном браузере"
expect "one note per download" "$(grep -c '^main: note ' "$report")" 1
find "$HOME" "$work/proj" -name 'x.bin*' | grep -q . && fail "a download left a file"
grep -q 'ftp' "$work/site.log" && fail "the ftp link reached the site"
import -window root "$artifacts/browser.png" || fail "no screenshot"

# The page asks WebKit's stand-in camera and is refused. WebKit holds a hidden page's
# request until it shows, so this tab shows.
act place '{"visible": true, "x": 0, "y": 0, "w": 300, "h": 200}' > /dev/null
chat_calls camera "$(jq -cn --arg c "$site/camera" '[["browser_open", {url: $c}], ["browser_read", {}]]')" > /dev/null
for _ in $(seq "$patience"); do grep -q '^/camera-outcome' "$work/site.log" && break; pause 0.1; done
expect "the camera request" "$(grep -o '^/camera-outcome?[A-Za-z]*' "$work/site.log")" "/camera-outcome?NotAllowedError"
act place '{"visible": false}' > /dev/null
chat_calls title "$(jq -cn --arg t "$site/title" '[["browser_open", {url: $t}]]')" > /dev/null
expect "a long title" "$(state '[.tabs[].title | length] | max')" 120
chat_calls endless "$(jq -cn --arg e "$site/endless" '[["browser_open", {url: $e}], ["browser_click", {n: 1}]]')" > /dev/null
model_saw 'Страница не ответила'
# The page that hangs goes; the next steps use a tab that answers.
act close '{}' > /dev/null

# ---- 4. Cookies outlive a restart; "clear" drops them and keeps the tabs ----
act go "{\"url\":\"$site/cookie\"}" > /dev/null
sleep 1
act go "{\"url\":\"$site/p1\"}" > /dev/null
for _ in $(seq "$patience"); do grep -q '^/p1 tovo=1' "$work/site.log" && break; pause 0.1; done
grep -q '^/p1 tovo=1' "$work/site.log" || fail "the cookie was not sent"
tabs_before=$(state '.tabs | length')
stop
start
act go "{\"url\":\"$site/p2\"}" > /dev/null
for _ in $(seq "$patience"); do grep -q '^/p2 tovo=1' "$work/site.log" && break; pause 0.1; done
grep -q '^/p2 tovo=1' "$work/site.log" || fail "the cookie did not outlive the restart"
act clear > /dev/null
act go "{\"url\":\"$site/p3\"}" > /dev/null
for _ in $(seq "$patience"); do grep -q '^/p3 ' "$work/site.log" && break; pause 0.1; done
grep -q '^/p3 -' "$work/site.log" || fail "clear kept the cookie: $(grep '^/p3' "$work/site.log")"
expect "clear keeps the tabs" "$(state '.tabs | length')" "$tabs_before"

# ---- 5. Local-only mode ----
core local_only '{"on":true}' > /dev/null
for _ in $(seq "$patience"); do [ "$(state '[.tabs[].loading] | any')" = false ] && break; pause 0.1; done
expect "loading after local-only" "$(state '[.tabs[].loading] | any')" false
"$xpoke" hidden "127.0.0.1" $((patience / 10)) || fail "a popup outlived local-only mode"
expect "go in local-only mode" "$(act go "{\"url\":\"$site/form\"}")" "error Этот адрес во встроенном браузере не открывается"
expect "open in local-only mode" "$(act open "{\"url\":\"$site/form\"}")" "error Включён режим «Только на этом ПК»: браузер выключен"
first=$(state '.tabs[0].id')
requests=$(wc -l < "$work/site.log")
expect "select in local-only mode" "$(act select "{\"id\":$first}")" "error Включён режим «Только на этом ПК»: браузер выключен"
expect "select made it active" "$(state .active)" "$first"
sleep 1
expect "requests in local-only mode" "$(wc -l < "$work/site.log")" "$requests"
core local_only '{"on":false}' > /dev/null
act select "{\"id\":$first}" > /dev/null
for _ in $(seq "$patience"); do [ "$(wc -l < "$work/site.log")" -gt "$requests" ] && break; pause 0.1; done
[ "$(wc -l < "$work/site.log")" -gt "$requests" ] || fail "select did not load the tab once the mode was off"

# ---- 6. A damaged profile ----
stop
sqlite3 "$data/tovo-code.db" "UPDATE settings SET value = 'xyz' WHERE key = 'browser_profile'"
start
expect "a damaged profile" "$(act open '{"url":""}')" "error Профиль браузера повреждён"
stop

if [ "$failures" -ne 0 ]; then
  for f in out report site.log model.log; do cp "$work/$f" "$artifacts/browser-$f" 2>/dev/null; done
  echo "program output:" >&2
  sed 's/^/  /' "$work/out" >&2
  exit 1
fi
