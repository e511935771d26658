// The Servers view in Chromium against zarvo-bridge, with fixture servers on disk. States the bridge cannot
// reach without a running game server (running, stopping, installing) and the machine's memory are answered by
// stubs of those commands in front of the bridge; every other command goes through to it.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBridge } from './harness.mjs';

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
    const shown = await page.$$eval('#srvRoot > .srv-actions button', (b) => [b.map((x) => x.textContent), b.map((x) => x.disabled)]);
    assert.deepEqual(shown, [buttons, disabled], state);
    const live = await page.$eval('.srv-command', (e) => !e.disabled);
    assert.equal(live, state === 'running' || state === 'starting', state);
    if (state === 'running') {
      assert.equal(await page.$eval('#srvRoot > .srv-players', (e) => e.textContent), '1 players online: Ann');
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
