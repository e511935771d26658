// The Servers view in Chromium against zarvo-bridge, with fixture servers on disk. States the bridge cannot
// reach without a running game server (running, stopping, installing) and the machine's memory are answered by
// stubs of those commands in front of the bridge; every other command goes through to it.

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBridge } from './harness.mjs';
import { CUSTOM_THEMES, SWEEP_ACCENTS, unreadableTexts } from './contrast.mjs';

let bridge;
let app;
let page;
let calls = [];
const stubs = {};

const serverDir = (id) => path.join(bridge.dirs.data, 'net.pellorin.zarvo', 'servers', id);
function fixture(id, name, extra = {}) {
  fs.mkdirSync(path.join(serverDir(id), 'data'), { recursive: true });
  fs.writeFileSync(path.join(serverDir(id), 'server.json'),
    JSON.stringify({ id, name, software: 'paper', mc_version: '1.21.4', created: 1, ...extra }));
}

before(async () => {
  bridge = await startBridge();
  fixture('s1', 'Friends');
  fixture('s2', 'Builders');
  fs.writeFileSync(path.join(serverDir('s2'), 'data', 'eula.txt'), 'eula=true\n');
  app = await openPage({
    bridge,
    beforeGoto: (p) => p.route(/\/invoke\/[a-z_]+$/, async (route) => {
      const command = new URL(route.request().url()).pathname.split('/').pop();
      calls.push([command, route.request().postDataJSON()]);
      const stub = stubs[command];
      if (!stub) return route.continue();
      const answer = await stub(route.request().postDataJSON());
      if (answer && answer.fail) {
        return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: answer.fail }) });
      }
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    }),
  });
  page = app.page;
  await page.evaluate(() => { window.alert = () => { window.injected = 1; }; });
});

after(async () => {
  await app?.close();
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
});

beforeEach(async () => {
  for (const key of Object.keys(stubs)) delete stubs[key];
  calls = [];
  await page.evaluate(() => { document.querySelectorAll('dialog[open]').forEach((d) => d.close()); setLanguage('en'); });
});

async function showServers() {
  await page.evaluate(() => showTab('servers'));
  // A server page left open by an earlier case goes back to the list.
  await page.waitForSelector('#srvRoot .srv-card, #srvRoot .srv-page-head');
  if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
  await page.waitForSelector('#srvRoot .srv-card');
}
const sent = (command) => calls.filter(([c]) => c === command);
const status = () => page.$eval('#status', (e) => [e.textContent, e.className]);

// Stubs the view of one server with another state, through both the list and the page's own fetch.
async function withState(id, state) {
  const real = async (command, args) => (await bridge.invoke(command, args)).body;
  stubs.server_list = async () => (await real('server_list', {})).map((s) => (s.id === id ? { ...s, state, players: ['Ann'] } : s));
  stubs.server_get = async (args) => ({ ...(await real('server_get', args)), state, players: ['Ann'] });
}

async function openServerPage(id) {
  await showServers();
  await page.click(`.srv-card[data-id="${id}"] .srv-actions button:nth-child(2)`);
  await page.waitForSelector('.srv-page-head');
}

test('the memory slider follows the machine', async () => {
  await showServers();
  for (const [total, max, value] of [[4096, 2048, 2048], [3000, 1024, 1024], [65536, 32768, 2048]]) {
    stubs.system_memory_mb = () => total;
    await page.click('.srv-head button');
    await page.waitForSelector('#srvNewDialog[open] #srvNewMemory');
    const slider = await page.$eval('#srvNewMemory', (e) => [Number(e.max), Number(e.value), Number(e.min), Number(e.step)]);
    assert.deepEqual(slider, [max, value, 1024, 256], `machine of ${total} MB`);
    const size = await page.$eval('#srvNewDialog .srv-mb', (e) => e.textContent);
    assert.equal(size, value === 2048 ? '2 GB' : '1 GB');
    await page.evaluate(() => document.querySelector('#srvNewDialog').close());
  }
});

test('Start without the EULA opens the page with no call', async () => {
  stubs.server_console = () => [];
  await showServers();
  await page.click('.srv-card[data-id="s1"] .srv-actions button.primary');
  await page.waitForSelector('.srv-page-head');
  assert.deepEqual(await status(), ['Accept the Minecraft EULA first', 'error']);
  assert.equal(sent('server_start').length, 0);
  assert.ok(await page.$('.srv-eula'));
  assert.deepEqual(await page.$$eval('.srv-title', (n) => n.map((e) => e.textContent)), ['Friends']);

  // "Read the EULA" opens the vendor's public page.
  stubs.open_url = () => null;
  await page.click('.srv-eula button:text-is("Read the EULA")');
  for (let i = 0; i < 100 && !sent('open_url').length; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(sent('open_url').map(([, a]) => a), [{ url: 'https://www.minecraft.net/en-us/eula' }]);
});

test('the buttons follow the state', async () => {
  for (const [state, buttons, disabled] of [
    ['stopped', ['Start'], [false]],
    ['running', ['Stop', 'Force stop'], [false, false]],
    ['starting', ['Stop', 'Force stop'], [false, false]],
    ['stopping', ['Force stop'], [false]],
    ['installing', ['Please wait…'], [true]],
    ['preparing', ['Please wait…'], [true]],
  ]) {
    await withState('s2', state);
    await openServerPage('s2');
    const shown = await page.$$eval('#srvRoot .srv-top .srv-actions button', (b) => [b.map((x) => x.textContent), b.map((x) => x.disabled)]);
    assert.deepEqual(shown, [buttons, disabled], state);
    const live = await page.$eval('.srv-command', (e) => !e.disabled);
    assert.equal(live, state === 'running' || state === 'starting', state);
    if (state === 'running') {
      assert.equal(await page.$eval('#srvRoot .srv-top .srv-players', (e) => e.textContent), '1 players online: Ann');
    }
  }
});

test('console lines are shown as written and follow the end only when near it', async () => {
  const lines = Array.from({ length: 2500 }, (_, i) => `[12:00:00 INFO]: line ${i}`);
  lines.push('<Ann> <img src=x onerror=alert(1)>', 'Save', '[12:00:01 WARN]: careful', '[Zarvo] started');
  stubs.server_console = () => lines;
  await withState('s2', 'running');
  await page.evaluate(() => setLanguage('de'));
  await openServerPage('s2');
  await page.waitForFunction(() => document.querySelectorAll('.srv-log .srv-line').length === 2000);
  const shown = await page.$$eval('.srv-log .srv-line', (n) => n.slice(-4).map((e) => [e.textContent, e.className]));
  assert.deepEqual(shown, [
    ['<Ann> <img src=x onerror=alert(1)>', 'srv-line'],
    ['Save', 'srv-line'],
    ['[12:00:01 WARN]: careful', 'srv-line warn'],
    ['[Zarvo] started', 'srv-line zarvo'],
  ]);
  assert.equal(await page.$eval('.srv-log .srv-line', (e) => e.textContent), '[12:00:00 INFO]: line 504');
  assert.equal(await page.$('.srv-log img'), null);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  const atEnd = await page.$eval('.srv-log', (e) => e.scrollHeight - e.scrollTop - e.clientHeight);
  assert.ok(atEnd <= 1, `scrolled to the end (${atEnd} px left)`);
});

test('Save writes only the settings that were changed', async () => {
  const file = path.join(serverDir('s1'), 'data', 'server.properties');
  const original = '#kept\nmotd=Ours\ndifficulty=3\ngamemode=1\nserver-port=25570\n';
  fs.writeFileSync(file, original);

  // A failed read shows the defaults; saving them unchanged must not write them over the file.
  stubs.server_properties = () => ({ fail: 'read failed' });
  await openServerPage('s1');
  await page.click('.srv-tabs .chip[data-tab="settings"]');
  await page.waitForSelector('.srv-panel select');
  await page.click('.srv-panel .srv-actions button.primary');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Saved');
  assert.equal(fs.readFileSync(file, 'utf8'), original);
  assert.equal(sent('server_set_properties').length, 0);

  // A choice shows its first option for difficulty=3; changing only the port keeps the 3.
  delete stubs.server_properties;
  await openServerPage('s1');
  await page.click('.srv-tabs .chip[data-tab="settings"]');
  await page.waitForSelector('.srv-panel input[data-key="server-port"]');
  assert.equal(await page.inputValue('select[data-key="difficulty"]'), 'peaceful');
  await page.fill('input[data-key="server-port"]', '25580');
  // The first Save's "Saved" must not count for this one.
  await page.evaluate(() => setStatus(''));
  await page.click('.srv-panel .srv-actions button.primary');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Saved');
  assert.deepEqual(sent('server_set_properties').map(([, a]) => a.values), [{ 'server-port': '25580' }]);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /^difficulty=3$/m);
  assert.match(text, /^gamemode=1$/m);
  assert.match(text, /^server-port=25580$/m);
});

async function emitLine(id, line) {
  const res = await fetch(`${bridge.origin}/__emit`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': bridge.token },
    body: JSON.stringify({ event: 'server-log', payload: { id, line } }),
  });
  assert.equal(res.status, 200);
}
const consoleLines = () => page.$$eval('.srv-log .srv-line', (n) => n.map((e) => [e.textContent, e.className]));

test('the command field stands right below the log and stays in sight with it', async () => {
  stubs.server_console = () => ['[12:00:00 INFO]: ready'];
  try {
    for (const [size, id, state, lang, scrolled] of [
      [[1280, 800], 's2', 'stopped', 'en', 0],
      // The EULA banner, the players line and two buttons above the log.
      [[1280, 800], 's1', 'running', 'de', 0],
      // A window too low for the whole page: scrolled so that only the top of the log shows.
      [[980, 640], 's1', 'starting', 'de', 150],
    ]) {
      const what = `${size.join('x')} ${state} ${lang}`;
      await page.setViewportSize({ width: size[0], height: size[1] });
      await withState(id, state);
      await page.evaluate((l) => setLanguage(l), lang);
      await openServerPage(id);
      await page.waitForSelector('.srv-log .srv-line');
      await page.$eval('#tab-servers', (e, top) => { e.scrollTop = top; }, scrolled);
      const seen = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const log = box('.srv-log');
        const input = box('.srv-command');
        const send = box('.srv-command-row button');
        const hit = document.elementFromPoint(input.left + input.width / 2, input.top + input.height / 2);
        return {
          log: [log.top, log.bottom], input: [input.top, input.bottom], send: [send.top, send.bottom],
          statusBar: box('#bottom').top, hit: hit === document.querySelector('.srv-command'),
        };
      });
      const { log, input, send, statusBar } = seen;
      assert.ok(log[0] < statusBar - 20, `${what}: the log is in sight (${log})`);
      assert.ok(input[0] >= 0 && input[1] <= statusBar && send[1] <= statusBar,
        `${what}: the command field ${input} and Send ${send} lie above the status bar at ${statusBar}`);
      assert.equal(seen.hit, true, `${what}: the command field is what a click there reaches`);
      if (!scrolled) {
        assert.ok(input[0] >= log[1] && input[0] - log[1] <= 16, `${what}: the field ${input} follows the log ${log}`);
        assert.ok(log[1] - log[0] >= 150, `${what}: the log keeps a usable height (${log})`);
      }
    }
  } finally {
    await page.setViewportSize({ width: 980, height: 640 });
  }
});

// What of an element the page shows: its box clipped to the view's scrolled area above the status bar, and
// whether the element is what lies on top at a point inside it.
async function sight(selector) {
  return page.evaluate((sel) => {
    const node = [...document.querySelectorAll(sel)].pop();
    const box = node.getBoundingClientRect();
    const view = document.querySelector('#tab-servers').getBoundingClientRect();
    const top = Math.max(box.top, view.top);
    const bottom = Math.min(box.bottom, view.bottom, document.querySelector('#bottom').getBoundingClientRect().top);
    const hit = document.elementFromPoint(box.left + 4, (box.top + box.bottom) / 2);
    const end = node.lastElementChild ? node.lastElementChild.getBoundingClientRect().bottom : box.bottom;
    return {
      top: box.top, bottom: box.bottom, shown: Math.max(0, bottom - top), onTop: node === hit || node.contains(hit),
      endShown: end <= bottom,
    };
  }, selector);
}

test('the newest console line and the command field are both in sight, before the first start and with a full log', async () => {
  const lines = Array.from({ length: 300 }, (_, i) => `[12:00:00 INFO]: line ${i}`);
  stubs.server_command = () => null;
  try {
    for (const [size, id, state, lang, count] of [
      // Before the first start: the EULA banner above an empty console.
      [[980, 640], 's1', 'stopped', 'en', 0],
      [[980, 640], 's1', 'stopped', 'de', 0],
      [[980, 640], 's1', 'stopped', 'de', 300],
      [[980, 640], 's2', 'running', 'en', 300],
      [[980, 640], 's2', 'running', 'de', 300],
      [[1280, 800], 's1', 'stopped', 'de', 0],
      [[1280, 800], 's2', 'running', 'de', 300],
    ]) {
      const what = `${size.join('x')} ${id} ${state} ${lang} ${count} lines`;
      stubs.server_console = () => lines.slice(0, count);
      await page.setViewportSize({ width: size[0], height: size[1] });
      await withState(id, state);
      await page.evaluate((l) => setLanguage(l), lang);
      await openServerPage(id);
      await page.waitForSelector('.srv-log .srv-line');
      if (state === 'running') {
        // The answer to the command just typed is the newest line.
        await page.fill('.srv-command', 'list');
        await page.press('.srv-command', 'Enter');
        await emitLine(id, 'There are 1 of a max of 20 players online: Ann');
        await page.waitForFunction(() => document.querySelector('.srv-log .srv-line:last-child').textContent.endsWith(': Ann'));
      }
      const newest = await sight('.srv-log .srv-line');
      const row = await sight('.srv-command-row');
      const log = await sight('.srv-log');
      assert.ok(newest.bottom <= row.top, `${what}: the newest line ends at ${newest.bottom}, above the command row at ${row.top}`);
      assert.ok(newest.bottom <= log.bottom && newest.top >= log.top, `${what}: the newest line lies inside the log`);
      assert.ok(newest.shown > 0 && newest.onTop, `${what}: the newest line is in sight and nothing lies over it`);
      assert.ok(row.shown === row.bottom - row.top, `${what}: the whole command row is in sight (${row.top}..${row.bottom})`);
      assert.equal((await sight('.srv-command')).onTop, true, `${what}: the command field is what a click there reaches`);
      assert.ok(log.bottom - log.top >= 150, `${what}: the log keeps a usable height (${log.top}..${log.bottom})`);
    }
  } finally {
    await page.setViewportSize({ width: 980, height: 640 });
  }
});

test("a click on a server tab brings the tab's content into sight", async () => {
  stubs.server_content_list = () => [];
  try {
    // The default window, and a narrower one where the connect card stands below the head.
    for (const [size, lang] of [[[980, 640], 'de'], [[980, 640], 'en'], [[820, 640], 'de']]) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      await withState('s1', 'stopped');
      await page.evaluate((l) => setLanguage(l), lang);
      await openServerPage('s1');
      for (const tab of ['content', 'settings', 'files', 'console']) {
        const what = `${size.join('x')} ${lang} ${tab}`;
        await page.click(`.srv-tabs .chip[data-tab="${tab}"]`);
        await page.waitForSelector({ content: '.srv-content-list > *', settings: '.srv-panel', files: '.srv-file-row', console: '.srv-log' }[tab]);
        // The view scrolls again once the tab's answer is drawn, which can be a moment after its first element
        // shows: the sight is read until it holds, or until a bound, and the last reading is what is judged.
        let body;
        let chips;
        const inSight = () => chips.shown > 0 && (body.shown >= 200 || (body.top >= chips.bottom && body.endShown));
        for (const until = Date.now() + 5000; ;) {
          body = await sight('.srv-body');
          chips = await sight('.srv-tabs');
          if (inSight() || Date.now() > until) break;
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        }
        assert.ok(chips.shown > 0, `${what}: the tab chips stay in sight`);
        assert.ok(body.shown >= 200 || (body.top >= chips.bottom && body.endShown),
          `${what}: ${body.shown} px of the tab's content are in sight (${body.top}..${body.bottom})`);
      }
    }
  } finally {
    await page.setViewportSize({ width: 980, height: 640 });
  }
});

test('the note of an empty console gives way to the first line', async () => {
  stubs.server_console = () => [];
  await withState('s2', 'running');
  await page.evaluate(() => setLanguage('de'));
  await openServerPage('s2');
  await page.waitForSelector('.srv-log .srv-line');
  assert.deepEqual(await consoleLines(), [['Die Konsole ist leer. Starte den Server, um seine Ausgabe zu sehen.', 'srv-line zarvo']]);
  await emitLine('s2', '[12:00:00 INFO]: Starting minecraft server');
  await emitLine('s2', '[12:00:01 INFO]: Done');
  await page.waitForFunction(() => document.querySelectorAll('.srv-log .srv-line').length === 2
    && document.querySelector('.srv-log .srv-line:last-child').textContent.endsWith('Done'));
  assert.deepEqual(await consoleLines(), [
    ['[12:00:00 INFO]: Starting minecraft server', 'srv-line'],
    ['[12:00:01 INFO]: Done', 'srv-line'],
  ]);
});

// WCAG contrast of the computed text colour against the computed background.
function contrast(fg, bg) {
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test('the active tab chip reads at 4.5:1 or better, whatever the accent', async () => {
  await withState('s2', 'stopped');
  const saved = await page.evaluate(() => structuredClone(S.data.appearance));
  try {
    for (const accent of [null, '#22c55e', '#fde68a', '#3b82f6', '#ef4444']) {
      await page.evaluate((a) => {
        S.data.appearance = { ...(S.data.appearance || {}), accent: a ?? undefined };
        applyAppearance();
      }, accent);
      await openServerPage('s2');
      for (const tab of ['console', 'settings']) {
        await page.click(`.srv-tabs .chip[data-tab="${tab}"]`);
        const [fg, bg, alpha] = await page.$eval('.srv-tabs .chip.active', (chip) => {
          const rgb = (text) => text.match(/[\d.]+/g).map(Number);
          const style = getComputedStyle(chip);
          const back = rgb(style.backgroundColor);
          return [rgb(style.color).slice(0, 3), back.slice(0, 3), back[3] ?? 1];
        });
        assert.equal(alpha, 1, `${accent}: the chip has a background of its own`);
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= 4.5, `${accent ?? 'default accent'}, ${tab}: ${fg} on ${bg} reads at ${ratio.toFixed(2)}:1`);
      }
    }
  } finally {
    await page.evaluate((a) => { S.data.appearance = a; applyAppearance(); }, saved);
  }
});

// Picks each accent with the accent picker of the Appearance settings and reads, for each, the colour of the
// active server tab, the active settings tab and a panel heading and the colour each is seen on: the
// backgrounds of the element and its ancestors laid over each other, from the page's own background up.
// Runs in the page.
function pickAndLook(accents) {
  // Colours come as rgb() or rgba(), and mixed ones as color(srgb r g b / a) with channels from 0 to 1.
  const rgba = (text) => {
    if (!/^(rgba?\(|color\(srgb )/.test(text)) throw new Error(`unexpected colour ${text}`);
    const v = text.replace(/^color\(srgb/, '').match(/[\d.e-]+/g).map(Number);
    const scale = text.startsWith('color(') ? 255 : 1;
    return [v[0] * scale, v[1] * scale, v[2] * scale, v[3] ?? 1];
  };
  const look = (selector) => {
    const node = document.querySelector(selector);
    const layers = [];
    for (let n = node; n; n = n.parentElement) layers.push(rgba(getComputedStyle(n).backgroundColor));
    let ground = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) ground = [r, g, b].map((v, i) => v * a + ground[i] * (1 - a));
    return { fg: rgba(getComputedStyle(node).color).slice(0, 3), ground };
  };
  return accents.map((accent) => {
    const picker = document.querySelector('#accentPick');
    picker.value = accent;
    picker.dispatchEvent(new Event('change'));
    // The colours as they end, not half-way through their transition.
    for (const animation of document.getAnimations()) animation.finish();
    return {
      accent,
      picked: S.data.appearance.accent,
      chip: look('.srv-tabs .chip.active'),
      settingsTab: look('#setTabs .set-tab.active'),
      heading: look('#set-appearance .panel > h3'),
    };
  });
}

test('accent text and the active server tab read at 4.5:1 in every theme, for any accent picked', async () => {
  await withState('s2', 'stopped');
  await openServerPage('s2');
  const saved = await page.evaluate(() => structuredClone(S.data.appearance));
  const custom = CUSTOM_THEMES;
  const accents = SWEEP_ACCENTS;
  try {
    for (const theme of custom) await page.evaluate((th) => invoke('save_theme', { theme: { format: 'zarvo-theme', version: 1, ...th } }), theme);
    await page.evaluate(async () => { await loadThemes(); showTab('settings'); showSettingsTab('appearance', true); });
    const failures = [];
    for (const theme of ['zarvo-violet', 'midnight', 'amoled', 'light', ...custom.map((c) => c.id)]) {
      await page.click(`.theme-card[data-theme="${theme}"] .theme-pick`);
      await page.waitForSelector(`.theme-card.active[data-theme="${theme}"]`);
      for (const { accent, picked, ...seen } of await page.evaluate(pickAndLook, accents)) {
        assert.equal(picked, accent, `${theme}: the picker set the accent`);
        for (const [what, { fg, ground }] of Object.entries(seen)) {
          const ratio = contrast(fg, ground);
          if (ratio < 4.5) failures.push(`${theme} ${accent} ${what}: ${fg} on ${ground.map(Math.round)} reads at ${ratio.toFixed(2)}:1`);
        }
      }
    }
    assert.deepEqual(failures, []);
  } finally {
    await page.evaluate(async ([a, ids]) => {
      S.data.appearance = a;
      for (const id of ids) await invoke('delete_theme', { id });
      await loadThemes();
      applyAppearance();
    }, [saved, custom.map((c) => c.id)]);
  }
});

test('every text of the Servers view and its dialogs reads at 4.5:1 in every theme, for any accent picked', async () => {
  const real = async (command, args) => (await bridge.invoke(command, args)).body;
  const states = { s1: 'stopped', s2: 'running' };
  // Besides the two servers on disk, one that is starting and one that installs, to show every badge.
  stubs.server_list = async () => {
    const list = (await real('server_list', {})).filter((s) => states[s.id]).map((s) => ({ ...s, state: states[s.id], players: ['Ann'] }));
    const base = list.find((s) => s.id === 's1');
    return [...list, { ...base, id: 's3', name: 'Movers', state: 'starting', players: [] }, { ...base, id: 's4', name: 'Diggers', state: 'installing', players: [] }];
  };
  stubs.server_get = async (args) => ({ ...(await real('server_get', args)), state: states[args.id], players: ['Ann'] });
  stubs.server_console = (args) => (args.id === 's1' ? [] : [
    '[Zarvo] Starting paper 1.21.4 with /opt/java/bin/java',
    '> list',
    '[12:00:00 INFO]: There are 1 of a max of 20 players online: Ann',
    "[12:00:01 WARN]: Can't keep up! Is the server overloaded?",
    '[12:00:02 ERROR]: Could not pass event PlayerJoinEvent',
    'java.lang.IllegalStateException: boom',
  ]);
  stubs.server_content_list = () => [
    { project_id: 'p1', title: 'Chunky', version_number: '1.4.16', file: 'Chunky-1.4.16.jar', dependency: true },
    { title: 'Handmade', file: 'handmade.jar', manual: true },
  ];
  stubs.server_versions = () => ['1.21.4', '1.21.3'];
  stubs.server_content_search = () => ({ total_hits: 2, hits: [
    { project_id: 'p1', title: 'Chunky', author: 'pop4959', downloads: 1234567, description: 'Pre-generates chunks, quickly and efficiently' },
    { project_id: 'p2', title: 'LuckPerms', author: 'Luck', downloads: 98765, description: 'A permissions plugin' },
  ] });
  stubs.system_memory_mb = () => 8192;
  const emit = (event, payload) => fetch(`${bridge.origin}/__emit`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': bridge.token },
    body: JSON.stringify({ event, payload }),
  });
  const views = [
    ['new-server dialog', async () => {
      await showServers();
      await page.click('.srv-head button');
      await page.waitForSelector('#srvNewDialog[open] button.primary:not(:disabled)');
    }, '#srvNewDialog'],
    ['list', async () => {
      await page.evaluate(() => document.querySelector('#srvNewDialog').close());
      await emit('server-progress', { id: 's4', done: 3, total: 8, label: 'Downloading the server' });
      await page.waitForFunction(() => document.querySelector('.srv-card[data-id="s4"] .srv-progress-label')?.textContent);
    }],
    ['console', async () => {
      await openServerPage('s2');
      await page.waitForFunction(() => document.querySelectorAll('.srv-log .srv-line').length === 6);
    }],
    ['content', async () => {
      await page.click('.srv-tabs .chip[data-tab="content"]');
      await page.waitForSelector('.srv-content-row');
    }],
    ['add dialog', async () => {
      await page.click('.srv-body button.primary');
      await page.waitForSelector('#srvAddDialog[open] .srv-content-row');
    }, '#srvAddDialog'],
    ['settings', async () => {
      await page.evaluate(() => document.querySelector('#srvAddDialog').close());
      await page.click('.srv-tabs .chip[data-tab="settings"]');
      await page.waitForFunction(() => document.querySelectorAll('.srv-panel').length === 4 && !document.querySelector('.srv-panel button:disabled'));
    }],
    ['files', async () => {
      await page.click('.srv-tabs .chip[data-tab="files"]');
      await page.waitForSelector('.srv-file-row');
    }],
    ['EULA', async () => {
      await openServerPage('s1');
      await page.waitForSelector('.srv-eula');
      await page.waitForSelector('.srv-log .srv-line.zarvo');
    }],
  ];
  const saved = await page.evaluate(() => structuredClone(S.data.appearance));
  try {
    for (const theme of CUSTOM_THEMES) await page.evaluate((th) => invoke('save_theme', { theme: { format: 'zarvo-theme', version: 1, ...th } }), theme);
    await page.evaluate(() => loadThemes());
    const failures = [];
    for (const theme of ['zarvo-violet', 'midnight', 'amoled', 'light', ...CUSTOM_THEMES.map((c) => c.id)]) {
      await page.evaluate((id) => {
        S.data.appearance = { ...S.data.appearance, theme: id, followSystem: false };
        applyAppearance();
      }, theme);
      for (const [view, show, root = '#tab-servers'] of views) {
        await show();
        const seen = await page.evaluate(unreadableTexts, [SWEEP_ACCENTS, root]);
        assert.ok(seen.texts >= 8, `${theme} ${view}: ${seen.texts} texts found`);
        failures.push(...seen.failures.map((f) => `${theme} ${view} ${f}`));
      }
    }
    assert.equal(failures.length, 0, `${failures.length} texts read below 4.5:1, among them:\n${failures.filter((_, i) => i % Math.ceil(failures.length / 60) === 0).join('\n')}`);
  } finally {
    await page.evaluate(async ([a, ids]) => {
      S.data.appearance = a;
      for (const id of ids) await invoke('delete_theme', { id });
      await loadThemes();
      applyAppearance();
    }, [saved, CUSTOM_THEMES.map((c) => c.id)]);
  }
});

test("Zarvo's own console lines are shown in German; the server's lines and the values stay as written", async () => {
  const cases = [
    ['[Zarvo] Starting paper 1.21.4 with /opt/java 21/bin/java', '[Zarvo] Starte paper 1.21.4 mit /opt/java 21/bin/java'],
    ['[Zarvo] The server stopped (exit code ?).', '[Zarvo] Der Server wurde beendet (Exit-Code ?).'],
    ['[Zarvo] The server stopped (exit code 143).', '[Zarvo] Der Server wurde beendet (Exit-Code 143).'],
    ['[Zarvo] The server did not stop in time, it is being killed.', '[Zarvo] Der Server hat nicht rechtzeitig angehalten, er wird zwangsweise beendet.'],
    ['[Zarvo] Downloading Java 21 (Eclipse Temurin)...', '[Zarvo] Lade Java 21 herunter (Eclipse Temurin)...'],
    ['[Zarvo] Unpacking Java...', '[Zarvo] Entpacke Java...'],
    ['[Zarvo] The Java you chose does not work. Clear the Java field to let Zarvo pick one.',
      '[Zarvo] Das gewählte Java funktioniert nicht. Leere das Java-Feld, damit Zarvo eines auswählt.'],
    ['[Zarvo] The Java you chose is version 17, but Minecraft 1.21.4 needs Java 21 or newer',
      '[Zarvo] Das gewählte Java hat Version 17, aber Minecraft 1.21.4 braucht Java 21 oder neuer'],
    ['[Zarvo] The downloaded Java could not be found', '[Zarvo] Das heruntergeladene Java wurde nicht gefunden'],
    ['[Zarvo] Could not start Java: No such file or directory (os error 2)',
      '[Zarvo] Java konnte nicht gestartet werden: No such file or directory (Systemfehler 2)'],
    // Values go in as they came, also when they read like table keys or placeholders.
    ['[Zarvo] Starting Save {1} with Stop', '[Zarvo] Starte Save {1} mit Stop'],
    // Without the mark at its start a line is the server's, whatever it says.
    ['Unpacking Java...', 'Unpacking Java...'],
    ['[12:00:00 INFO]: [Zarvo] Unpacking Java...', '[12:00:00 INFO]: [Zarvo] Unpacking Java...'],
    ['[Zarvo] Save', '[Zarvo] Save'],
  ];
  stubs.server_console = () => cases.map(([english]) => english);
  await withState('s2', 'running');
  await page.evaluate(() => setLanguage('de'));
  await openServerPage('s2');
  await page.waitForFunction((n) => document.querySelectorAll('.srv-log .srv-line').length === n, cases.length);
  const classOf = (line) => (line.startsWith('[Zarvo]') ? 'srv-line zarvo' : 'srv-line');
  assert.deepEqual(await consoleLines(), cases.map(([english, german]) => [german, classOf(english)]));

  // A line that comes while the page is open, and the same console drawn again in English.
  await emitLine('s2', '[Zarvo] The server stopped (exit code 0).');
  await page.waitForFunction(() => document.querySelector('.srv-log .srv-line:last-child').textContent
    === '[Zarvo] Der Server wurde beendet (Exit-Code 0).');
  await page.evaluate(() => { setLanguage('en'); rerenderAll(); });
  await page.waitForFunction((first) => document.querySelector('.srv-log .srv-line')?.textContent === first, cases[0][0]);
  assert.deepEqual(await consoleLines(), cases.map(([english]) => [english, classOf(english)]));
});

test('the kinds of server are described in German in the new-server dialog', async () => {
  const german = {
    paper: 'Schnell und stabil, führt Bukkit-/Spigot-Plugins aus. Die beste Wahl für die meisten Server.',
    purpur: 'Ein Paper-Fork mit vielen zusätzlichen Einstellungen und Funktionen.',
    folia: 'Ein Paper-Fork für sehr große Server. Viele Plugins funktionieren damit nicht.',
    fabric: 'Ein leichter Mod-Loader. Lege Fabric-Mods in den mods-Ordner.',
    vanilla: 'Der offizielle Server von Mojang, ohne Plugins oder Mods.',
  };
  stubs.server_versions = () => ['1.21.4'];
  await showServers();
  await page.evaluate(() => setLanguage('de'));
  await page.click('.srv-head button');
  await page.waitForSelector('#srvNewDialog[open] #srvNewKind');
  const kinds = await page.$$eval('#srvNewKind option', (o) => o.map((e) => e.value));
  assert.deepEqual(kinds, Object.keys(german));
  for (const kind of kinds) {
    await page.selectOption('#srvNewKind', kind);
    await page.waitForFunction(() => document.querySelector('#srvNewVersion').value === '1.21.4');
    assert.equal(await page.textContent('#srvNewDialog .srv-kind-note'), german[kind], kind);
  }
});

test('a start the native side refuses, or that fails on its Java, reads in German with its values as they came', async () => {
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-java-'));
  const script = (name, body) => {
    fs.writeFileSync(path.join(tools, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    return path.join(tools, name);
  };
  const java8 = script('java8', `echo 'java version "1.8.0_392"' >&2`);
  const broken = script('broken', 'exit 1');
  const listen = async () => {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '0.0.0.0', resolve));
    return server;
  };
  const holder = await listen();
  const held = holder.address().port;
  // Port 0 always passes the check for a free port; a number found free could be taken by then.
  const free = 0;
  // Ready to start but for what each case takes away. Server names that are table keys stay names.
  const ready = (id, name, port, extra = {}) => {
    fixture(id, name, extra);
    const data = path.join(serverDir(id), 'data');
    fs.writeFileSync(path.join(data, 'server.jar'), 'jar');
    fs.writeFileSync(path.join(data, 'eula.txt'), 'eula=true\n');
    fs.writeFileSync(path.join(data, 'server.properties'), `server-port=${port}\n`);
  };
  ready('taken', 'Taken', held);
  ready('old', 'Console', free, { java_path: java8, java_major: 21, created: 2 });
  ready('nojava', 'Stop', free, { java_path: broken, java_major: 21, created: 3 });
  const cases = [
    // Refused by server_start itself: s2 has its EULA but no server.jar.
    ['s2', 'server.jar fehlt. Nutze „Version ändern“, um sie neu herunterzuladen.'],
    ['taken', `Port ${held} wird schon von einem anderen Programm oder Server benutzt. Ändere den Port in den Einstellungen.`],
    // Failed after the answer, while Zarvo looked at the chosen Java.
    ['old', 'Console: Das gewählte Java hat Version 8, aber Minecraft 1.21.4 braucht Java 21 oder neuer'],
    ['nojava', 'Stop: Das gewählte Java funktioniert nicht. Leere das Java-Feld, damit Zarvo eines auswählt.'],
  ];
  try {
    await page.evaluate(() => setLanguage('de'));
    await showServers();
    for (const [id, german] of cases) {
      await page.evaluate(() => setStatus(''));
      await page.click(`.srv-card[data-id="${id}"] .srv-actions button.primary`);
      await page.waitForFunction(() => document.querySelector('#status').textContent !== '', null, { timeout: 20000 });
      if (id === 'old' || id === 'nojava') {
        await page.waitForFunction(() => document.querySelector('#status').textContent.includes('Java'), null, { timeout: 20000 });
      }
      assert.deepEqual(await status(), [german, 'error'], id);
    }
    // The failure's console line as the native side wrote it, and as the page shows it.
    const english = 'The Java you chose is version 8, but Minecraft 1.21.4 needs Java 21 or newer';
    assert.deepEqual((await bridge.invoke('server_console', { id: 'old' })).body, [`[Zarvo] ${english}`]);
    await openServerPage('old');
    await page.waitForSelector('.srv-log .srv-line');
    assert.deepEqual(await consoleLines(), [['[Zarvo] Das gewählte Java hat Version 8, aber Minecraft 1.21.4 braucht Java 21 oder neuer', 'srv-line zarvo']]);
    // The status line follows a switch back to English with the same failure.
    await page.evaluate(() => { setLanguage('en'); rerenderAll(); });
    assert.deepEqual(await status(), ['Stop: The Java you chose does not work. Clear the Java field to let Zarvo pick one.', 'error']);
  } finally {
    await page.evaluate(() => setLanguage('en'));
    await new Promise((resolve) => holder.close(resolve));
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
