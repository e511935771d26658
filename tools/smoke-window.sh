#!/usr/bin/env bash
# Smoke test of the real window: starts the window program under Xvfb (with a window manager, so minimising and
# maximising mean something) and a private D-Bus session, with a temporary HOME and XDG folders. It waits until the
# page has loaded, takes screenshots (the first frame, before the page is served, in the theme's ground; the
# start, the library, its right-click menu, two settings tabs, each measured, the Skins view, the cape editor, and
# the Servers view with a running fake server and its console), checks that the process lives and its window
# exists, then presses
# the page's own window buttons (maximise twice, minimise), starts a command that waits on a stalled service and
# closes the window: the program must end with status 0 within 3 seconds. Started again with the server running,
# it is sent SIGTERM: the server must have stopped with a save and the status must be 0. It also checks that the shipped program
# stops with its fatal texts when there is no home directory or no display, and that it carries none of the test
# hooks.
#
#   tools/smoke-window.sh [path/to/zarvo [path/to/zarvo-smoke]]   (default: build/app/zarvo, build/app/zarvo-smoke)
#   zarvo-smoke is the same program built with the hooks the test drives the page through.
#   ZARVO_SMOKE_SHOT=shot.png keeps the screenshots (shot.png, shot-library.png, shot-menu.png, shot-skins.png, …).
#   The running server is the fake dedicated server, build/testing/server/fake-server.jar beside the program's build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zarvo=$(realpath "${1:-$root/build/app/zarvo}")
zarvo_smoke=$(realpath "${2:-$(dirname "$zarvo")/zarvo-smoke}")
fake_server_jar=$(realpath "$(dirname "$zarvo")/../testing/server/fake-server.jar")
[ -f "$fake_server_jar" ] || { echo "FAIL: no fake server jar at $fake_server_jar" >&2; exit 1; }
work=$(mktemp -d /tmp/zarvo-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "smoke-window: $*"; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# ---- the fatal texts: no window opens, the status is not zero -------------------------------------------------

if [ "$(id -u)" -eq 0 ]; then
  # A user the user database does not know, and no HOME: the data root cannot be resolved.
  set +e
  out=$(env -u HOME -u XDG_DATA_HOME setpriv --reuid=54321 --regid=54321 --clear-groups "$zarvo" 2>&1 </dev/null)
  status=$?
  set -e
  [ "$status" -ne 0 ] || fail "zarvo without a home directory exited 0"
  case "$out" in
    "could not find the home directory: "*) step "no home directory: $out" ;;
    *) fail "unexpected output without a home directory: $out" ;;
  esac
else
  step "not root: the check without a home directory needs setpriv and is left out"
fi

set +e
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$zarvo" 2>&1 </dev/null)
status=$?
set -e
[ "$status" -ne 0 ] || fail "zarvo without a display exited 0"
case "$out" in
  "error while building Zarvo: "*) step "no display: $out" ;;
  *) fail "unexpected output without a display: $out" ;;
esac

# The hooks live only in the test program.
if grep -qa 'smoke: page loaded' "$zarvo"; then fail "the shipped zarvo holds the smoke hooks"; fi
grep -qa 'smoke: page loaded' "$zarvo_smoke" || fail "$zarvo_smoke is not the smoke build"
step "the shipped zarvo holds no smoke hook"

# ---- the window -------------------------------------------------------------------------------------------------

cat > "$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -euo pipefail
zarvo=$1 work=$2 fake_server_jar=$3
fail() {
  echo "FAIL: $*" >&2
  # Nothing started here may hold the output open after a failure.
  for started in "${pid:-}" "${stalled:-}" "${wm:-}"; do [ -n "$started" ] && kill "$started" 2>/dev/null; done
  exit 1
}
step() { echo "smoke-window: $*"; }
# The sanitizer builds run several times slower: CTest hands over the factor their time limits are raised by, and
# every wait here is raised by it too.
scale=${ZARVO_TEST_TIMEOUT_SCALE:-1}
# Waits up to $1 seconds (times the factor) for the command after it to succeed.
wait_until() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10 * scale))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
log="$work/zarvo.log"

openbox --sm-disable >"$work/wm.log" 2>&1 &
wm=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_until 10 wm_ready || fail "the window manager did not start"

# A service that takes connections and never answers: a command waiting on it is running when the window closes.
python3 -c '
import socket, sys, threading
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(16)
print(server.getsockname()[1], flush=True)
held = []
while True:
    conn, _ = server.accept(); held.append(conn)
    open(sys.argv[1], "a").write("connected\n")
' "$work/stalled.log" >"$work/stalled.port" &
stalled=$!
wait_until 10 test -s "$work/stalled.port" || fail "the stalled service did not start"
# Three fixture instances, so the library is drawn with real cards.
for n in 1 2 3; do
  mkdir -p "$XDG_DATA_HOME/Zarvo/instances/smoke-$n/game"
  printf '{"id":"smoke-%s","name":"Smoke %s","mc_version":"1.20.1","loader":"vanilla","loader_version":null,"min_mem_mb":512,"max_mem_mb":2048,"extra_jvm_args":[],"played_secs":0,"last_played":null,"modpack":null}' \
    "$n" "$n" >"$XDG_DATA_HOME/Zarvo/instances/smoke-$n/instance.json"
done

# Two fixture servers: one that the fake dedicated server runs (its EULA accepted, port 0 so it binds whatever
# the system gives it) and one stopped.
servers="$XDG_DATA_HOME/net.pellorin.zarvo/servers"
mkdir -p "$servers/smokelive/data" "$servers/smokeidle/data"
printf '{"id":"smokelive","name":"Friends","software":"paper","mc_version":"1.20.1","created":1,"java_path":"/usr/bin/java"}' \
  >"$servers/smokelive/server.json"
printf '{"id":"smokeidle","name":"Creative world","software":"fabric","mc_version":"1.20.1","created":2}' \
  >"$servers/smokeidle/server.json"
cp "$fake_server_jar" "$servers/smokelive/data/server.jar"
echo 'eula=true' >"$servers/smokelive/data/eula.txt"
printf 'server-port=0\nmotd=Smoke\n' >"$servers/smokelive/data/server.properties"
printf 'server-port=25566\n' >"$servers/smokeidle/data/server.properties"

# The first frame: with the page held back, the window shows the ground of the theme the user picked (a custom
# theme here), not a light surface; then the page loads over it.
config="$XDG_CONFIG_HOME/net.pellorin.zarvo"
mkdir -p "$config/themes"
printf '{"schemaVersion":1,"appearance":{"theme":"smoke-ground"}}' >"$config/settings.json"
printf '{"format":"zarvo-theme","version":1,"id":"smoke-ground","name":"Smoke ground","base":"dark","colors":{"bg":"#1f5a46","panel":"#15121f","card":"#1b1729","line":"#2a2540","text":"#e8e6f2","dim":"#8c88a6","accent":"#8b5cf6","danger":"#ef4444"}}' \
  >"$config/themes/smoke-ground.json"
ground_log="$work/zarvo-ground.log"
ZARVO_SMOKE_HOLD_PAGE=1 "$zarvo" </dev/null >"$ground_log" 2>&1 &
pid=$!
wait_until 60 grep -q '^smoke: page held' "$ground_log" || { cat "$ground_log" >&2; fail "the page was never asked for"; }
wait_until 20 sh -c 'xwininfo -name Zarvo >/dev/null 2>&1' || fail "no window named Zarvo while the page is held"
wid=$(xwininfo -name Zarvo 2>/dev/null | awk '/Window id:/ {print $4}')
# The centre of the window, until it has been drawn at all (an undrawn window shows the black root).
centre() {
  /usr/bin/import -window "$wid" "$work/ground.png" 2>/dev/null || return 1
  /usr/bin/convert "$work/ground.png" -gravity center -crop 1x1+0+0 -depth 8 -format '%[hex:p{0,0}]' info: 2>/dev/null
}
ground=
for _ in $(seq $((60 * scale))); do
  ground=$(centre || true)
  [ -n "$ground" ] && [ "$ground" != "000000" ] && break
  sleep 0.5
done
[ "$ground" = "1F5A46" ] || fail "before the page is drawn the window shows #$ground, not the theme's ground #1F5A46"
step "first frame in the theme's ground #$ground"
kill -USR2 "$pid"
wait_until 60 grep -q '^smoke: page loaded zarvo://app/index.html' "$ground_log" || { cat "$ground_log" >&2; fail "the held page did not load"; }
kill -TERM "$pid"
wait_until 20 sh -c "! kill -0 $pid 2>/dev/null" || fail "SIGTERM did not end zarvo within 20 s"
wait "$pid" || fail "zarvo with the held page ended with status $?"
pid=
rm -f "$config/settings.json" "$config/themes/smoke-ground.json"
step "the held page loaded over it"

mkfifo "$work/page"
ZARVO_FABRIC_META_URL="http://127.0.0.1:$(cat "$work/stalled.port")" "$zarvo" <"$work/page" >"$log" 2>&1 &
pid=$!
exec 3>"$work/page"
# Runs one line as the body of an async function in the page and waits for its outcome on the log.
page() {
  local before
  before=$(grep -c '^smoke: \(result\|error\)' "$log" || true)
  echo "$1" >&3
  wait_until 10 sh -c "[ \$(grep -c '^smoke: \(result\|error\)' '$log') -gt $before ]" || fail "no answer to: $1"
  local outcome
  outcome=$(grep '^smoke: \(result\|error\)' "$log" | tail -n 1)
  case "$outcome" in
    "smoke: error"*) fail "$1: $outcome" ;;
  esac
  echo "${outcome#smoke: result }"
}

wait_until 60 grep -q '^smoke: page loaded zarvo://app/index.html' "$log" || { cat "$log" >&2; fail "the page did not load"; }
step "page loaded"
kill -0 "$pid" 2>/dev/null || fail "zarvo is not running"
wid=$(xwininfo -name Zarvo 2>/dev/null | awk '/Window id:/ {print $4}')
[ -n "$wid" ] || fail "no window named Zarvo"
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "980x640" ] || fail "the window is $size, not 980x640"
step "window $wid, $size"

# The page is drawn: the bridge answers, and the screenshot is not a blank screen.
[ "$(page 'return await __BRIDGE__.app.getVersion()')" = '"1.0.1"' ] || fail "the page's version query"
[ "$(page 'return document.readyState')" = '"complete"' ] || fail "the document is not complete"
# A busy machine can take a while to paint the first frame, so the screenshot is retried for a few seconds.
colours=0
for _ in $(seq $((20 * scale))); do
  sleep 0.5
  /usr/bin/import -window root "$work/shot.png"
  colours=$(/usr/bin/convert "$work/shot.png" -format '%k' info:)
  [ "$colours" -gt 16 ] && break
done
[ "$colours" -gt 16 ] || fail "the screenshot has only $colours colours"
step "screenshot with $colours colours"

# The library shows the fixture instances as cards.
cards=$(page "await booting; await refresh(); showTab('instances'); return document.querySelectorAll('#grid .card.inst').length")
[ "$cards" = "3" ] || fail "the library shows $cards cards, not 3"
sleep 1
/usr/bin/import -window root "$work/library.png"
step "library with $cards instances"

# An instance's content table in the modern layout: a Fabric instance with three recorded mods (one of them a
# dependency, one switched off) and a resource pack.
content="$XDG_DATA_HOME/Zarvo/instances/smoke-mods"
mkdir -p "$content/game/mods" "$content/game/resourcepacks"
printf '{"id":"smoke-mods","name":"Smoke Mods","mc_version":"1.20.1","loader":"fabric","loader_version":"0.15.7","min_mem_mb":512,"max_mem_mb":2048,"extra_jvm_args":[],"played_secs":0,"last_played":null,"modpack":null}' >"$content/instance.json"
for f in mods/sodium-0.5.1.jar mods/fabric-api-0.91.0.jar mods/lithium-0.11.2.jar.disabled resourcepacks/clock-hud-1.1.zip; do
  printf 'fixture %s' "$f" >"$content/game/$f"
done
record() { printf '{"project_id":"%s","version_id":"%s","version_number":"%s","title":"%s","filename":"%s","icon_url":null,"dependency":%s,"world":null}' "$@"; }
printf '[%s,%s,%s]' "$(record AANobbMI sodi0510 0.5.1 Sodium sodium-0.5.1.jar false)" \
  "$(record P7dR8mSH fapi1001 0.91.0 'Fabric API' fabric-api-0.91.0.jar true)" \
  "$(record gvQqBUqZ lith0112 0.11.2 Lithium lithium-0.11.2.jar false)" >"$content/mods.json"
printf '[%s]' "$(record clockhud clocv110 1.1 'Clock HUD' clock-hud-1.1.zip false)" >"$content/resourcepacks.json"
rows=$(page "await openDetail('smoke-mods'); for (let i = 0; i < 100 && document.querySelectorAll('#mRows .m-row').length < 4; i++) await new Promise((r) => setTimeout(r, 50)); return [...document.querySelectorAll('#mRows .m-row .m-name .t')].map((t) => t.textContent).join(', ')")
[ "$rows" = '"Clock HUD, Fabric API, Lithium, Sodium"' ] || fail "the content table shows $rows"
sleep 2
/usr/bin/import -window root "$work/content.png"
step "content table: $rows"
page "showTab('instances'); return true" >/dev/null

# The Skins view with a small fixture library (a skin and a custom cape), then the cape editor open on that cape.
page "const skin = new Uint8Array(await (await fetch('skins/default/alex.png')).arrayBuffer()); await invoke('skin_add_data', {data: b64FromBytes(skin), name: 'Smoke skin'}); const c = document.createElement('canvas'); c.width = 64; c.height = 32; const x = c.getContext('2d'); x.fillStyle = '#7c2d12'; x.fillRect(0, 0, 22, 17); x.fillStyle = '#fbbf24'; x.fillRect(3, 4, 6, 8); await invoke('cape_add_data', {data: c.toDataURL('image/png').split(',')[1], name: 'Smoke cape', replace: null}); return true" >/dev/null
skin_cards=$(page "showTab('skins'); await loadSkins(); for (let i = 0; i < 100 && !document.querySelector('#skinsBox .sk-card.cape'); i++) await new Promise((r) => setTimeout(r, 50)); await Promise.all(imageCache.values()); return document.querySelectorAll('#skinsBox .sk-card').length")
[ "$skin_cards" = "11" ] || fail "the Skins view shows $skin_cards cards, not 11"
# A loaded machine paints the new view late.
sleep 3
/usr/bin/import -window root "$work/skins.png"
step "skins view with $skin_cards cards"
[ "$(page "await openCapeEditor({name: CP.custom[0].name, src: CP.custom[0].image, replaceId: CP.custom[0].id}); return document.querySelector('#capeEditor').open")" = "true" ] || fail "the cape editor did not open"
sleep 3
/usr/bin/import -window root "$work/cape-editor.png"
page "await closeCapeEditor(); return true" >/dev/null
step "cape editor"
# The Servers view: the list with both fixture servers, one of them running, then the running one's console.
server_state() { page "return (await invoke('server_get', {id: 'smokelive'})).state"; }
page "await invoke('server_start', {id: 'smokelive'}); return true" >/dev/null
for _ in $(seq $((60 * scale))); do [ "$(server_state)" = '"running"' ] && break; sleep 0.5; done
[ "$(server_state)" = '"running"' ] || fail "the fake server is $(server_state), not running: $(page "return (await invoke('server_console', {id: 'smokelive'})).slice(-5)")"
page "await invoke('server_command', {id: 'smokelive', line: 'join Ann'}); await invoke('server_command', {id: 'smokelive', line: 'chat Ann hello, is the server up?'}); return true" >/dev/null
cards=$(page "showTab('servers'); for (let i = 0; i < 100 && !document.querySelector('.srv-card[data-id=\"smokelive\"] .srv-badge.on'); i++) await new Promise((r) => setTimeout(r, 50)); return [...document.querySelectorAll('#srvRoot .srv-card')].map((c) => c.dataset.id + ':' + c.querySelector('.srv-badge').className).join(' ')")
[ "$cards" = '"smokelive:srv-badge on smokeidle:srv-badge off"' ] || fail "the Servers view shows $cards"
sleep 2
/usr/bin/import -window root "$work/servers.png"
step "servers view with two servers, one running"
lines=$(page "document.querySelector('.srv-card[data-id=\"smokelive\"] .srv-actions button:nth-child(2)').click(); for (let i = 0; i < 100 && ![...document.querySelectorAll('.srv-log .srv-line')].some((l) => l.textContent.endsWith('<Ann> hello, is the server up?')); i++) await new Promise((r) => setTimeout(r, 50)); document.querySelector('.srv-log').scrollIntoView({block: 'end'}); return document.querySelectorAll('.srv-log .srv-line').length")
[ "${lines:-0}" -ge 4 ] || fail "the console shows $lines lines"
sleep 2
/usr/bin/import -window root "$work/server-console.png"
step "server console with $lines lines"
page "await invoke('server_stop', {id: 'smokelive'}); showTab('instances'); return true" >/dev/null
for _ in $(seq $((60 * scale))); do [ "$(server_state)" = '"stopped"' ] && break; sleep 0.5; done
[ "$(server_state)" = '"stopped"' ] || fail "the fake server did not stop: $(server_state)"
step "fake server stopped"
# Parts that were drawn unreadably in the real web view: the right-click menu's Delete, and the setting rows of
# the Behavior and Instance sync tabs. Each is measured and kept as a screenshot.
# One line each: the page hook runs every line it reads as its own snippet.
menu=$(page "const card = document.querySelector('#grid .card.inst'); const r = card.getBoundingClientRect(); card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: r.x + 40, clientY: r.y + 40 })); const cs = getComputedStyle(document.querySelector('#ctx .ctx-item.danger')); return cs.color + '/' + cs.backgroundColor")
case "$menu" in
  '"rgb(239, 68, 68)/rgb(239, 68, 68)"') fail "the menu's Delete is red on red" ;;
  '"rgb(239, 68, 68)/'*) ;;
  *) fail "the menu's Delete is drawn as $menu" ;;
esac
sleep 0.5
/usr/bin/import -window root "$work/menu.png"
step "right-click menu: Delete drawn as $menu"
page "hideCtx(); return true" >/dev/null
for tab in behavior sync; do
  narrow=$(page "S.data.instanceSync.source = 'smoke-1'; showTab('settings'); await buildSettingsTab('$tab'); showSettingsTab('$tab', true); await new Promise((r) => setTimeout(r, 300)); return [...document.querySelectorAll('#set-$tab .set-row')].filter((r) => r.getClientRects().length).filter((r) => { const panel = r.closest('.panel').getBoundingClientRect(); return r.querySelector(':scope > .grow').getBoundingClientRect().width < 150 || [...r.children].some((c) => c.getBoundingClientRect().right > panel.right + 0.5); }).length")
  [ "$narrow" = "0" ] || fail "$narrow rows of the $tab tab squeeze their text or leave their panel"
  sleep 0.5
  /usr/bin/import -window root "$work/$tab.png"
  step "$tab tab: every row keeps its text and its control inside the panel"
done
page "showTab('instances'); return true" >/dev/null

state() { xprop -id "$wid" _NET_WM_STATE WM_STATE 2>/dev/null; }
maximised() { state | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ' && state | grep -q '_NET_WM_STATE_MAXIMIZED_VERT'; }
normal() { ! maximised; }
iconic() { state | grep -q 'window state: Iconic'; }

page "document.getElementById('max').click(); return true" >/dev/null
wait_until 10 maximised || fail "the maximise button did not maximise: $(state)"
step "maximised"
page "document.getElementById('max').click(); return true" >/dev/null
wait_until 10 normal || fail "the maximise button did not restore: $(state)"
step "restored"
page "document.getElementById('min').click(); return true" >/dev/null
wait_until 10 iconic || fail "the minimise button did not minimise: $(state)"
step "minimised"
kill -0 "$pid" 2>/dev/null || fail "zarvo ended before the close button was pressed"
page "__BRIDGE__.core.invoke('loader_versions', {loader: 'fabric', mcVersion: '1.20.1'}); return true" >/dev/null
wait_until 10 test -s "$work/stalled.log" || fail "the command never reached the stalled service"
step "a command waits on a stalled service"
echo "document.getElementById('close').click(); return true" >&3
wait_until 3 sh -c "! kill -0 $pid 2>/dev/null" || fail "closing the window did not end zarvo within 3 s"
set +e
wait "$pid"
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$log" >&2; fail "zarvo ended with status $status"; }
step "closed while a command ran, exit status 0"

# A desktop logout sends SIGTERM: the window ends through its exit steps all the same (the running server gets
# its stop and saves its world) with status 0.
saved="$servers/smokelive/data/world/saved.txt"
rm -f "$saved"
log="$work/zarvo-term.log"
mkfifo "$work/page-term"
"$zarvo" <"$work/page-term" >"$log" 2>&1 &
pid=$!
exec 3>"$work/page-term"
wait_until 60 grep -q '^smoke: page loaded zarvo://app/index.html' "$log" || { cat "$log" >&2; fail "the page did not load again"; }
page "await invoke('server_start', {id: 'smokelive'}); return true" >/dev/null
for _ in $(seq $((60 * scale))); do [ "$(server_state)" = '"running"' ] && break; sleep 0.5; done
[ "$(server_state)" = '"running"' ] || fail "the fake server is $(server_state), not running"
kill -TERM "$pid"
wait_until 20 sh -c "! kill -0 $pid 2>/dev/null" || fail "SIGTERM did not end zarvo within 20 s"
set +e
wait "$pid"
status=$?
set -e
pid=  # reaped: nothing left for fail to stop
[ "$status" -eq 0 ] || { cat "$log" >&2; fail "zarvo ended on SIGTERM with status $status"; }
[ -f "$saved" ] || fail "SIGTERM ended zarvo without stopping its server with a save"
step "SIGTERM: the server stopped with a save, exit status 0"
kill "$stalled" "$wm" 2>/dev/null || true
INSIDE
chmod +x "$work/inside.sh"

xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$work/inside.sh" "$zarvo_smoke" "$work" "$fake_server_jar"
if [ -n "${ZARVO_SMOKE_SHOT:-}" ]; then
  cp "$work/shot.png" "$ZARVO_SMOKE_SHOT"
  for part in library menu behavior sync skins cape-editor servers server-console; do cp "$work/$part.png" "${ZARVO_SMOKE_SHOT%.png}-$part.png"; done
  cp "$work/content.png" "${ZARVO_SMOKE_SHOT%.png}-content.png"
fi
echo "smoke-window: passed"
