// The Servers view with real servers: zarvo-bridge against the fakes (the Paper jar host and Modrinth), and the
// fake dedicated server started through the page. Covers a creation with its bar, a plugin install beside it, a
// running server's console as it follows (or not) the end, stop and force stop, and a death with no exit code.

import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgePath, openPage, startBridge, startFakes } from './harness.mjs';

const FAKE_JAR = path.join(path.dirname(bridgePath()), '..', 'testing', 'server', 'fake-server.jar');

let fakes;
let bridge;
let app;
let page;
// Requests to server_create wait here until the test lets them through.
let holdCreate = null;

const serverDir = (id) => path.join(bridge.dirs.data, 'net.pellorin.zarvo', 'servers', id);

async function fixture(id, name, software, mcVersion, extra = {}) {
  const data = path.join(serverDir(id), 'data');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(serverDir(id), 'server.json'), JSON.stringify({
    id, name, software, mc_version: mcVersion, java_path: '/usr/bin/java', ...extra,
  }));
  fs.copyFileSync(FAKE_JAR, path.join(data, 'server.jar'));
  fs.writeFileSync(path.join(data, 'eula.txt'), 'eula=true\n');
  // Port 0: the fake server binds whatever the system gives it, so no port found free is handed on.
  fs.writeFileSync(path.join(data, 'server.properties'), 'server-port=0\n');
}

before(async () => {
  fakes = await startFakes(['ZARVO_PAPER_API_URL', 'ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL']);
  bridge = await startBridge({ env: fakes.env });
  // A stop that takes its time, so "stopping" lasts long enough to be seen.
  await fixture('live', 'Live', 'paper', '1.20.1', { extra_args: '-Dfake.stop-delay=20000', created: 1 });
  await fixture('mods', 'Modded', 'fabric', '1.20.1', { created: 2 });
  app = await openPage({
    bridge,
    beforeGoto: (p) => p.route(/\/invoke\/server_create$/, async (route) => {
      const args = route.request().postDataJSON();
      await holdCreate.started(args);
      const answer = await bridge.invoke('server_create', args);
      await holdCreate.answered(answer);
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    }),
  });
  page = app.page;
  await page.evaluate(() => {
    window.alert = () => { window.injected = 1; };
    window.progressIds = [];
    listen('server-progress', (event) => window.progressIds.push(event.payload.id));
  });
});

after(async () => {
  // Nothing started here may outlive the tests.
  for (const id of ['live', 'mods']) await bridge?.invoke('server_kill', { id });
  await app?.close();
  await bridge?.stop();
  fakes?.child.kill('SIGTERM');
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
});

beforeEach(async () => {
  await page.evaluate(() => { document.querySelectorAll('dialog[open]').forEach((d) => d.close()); setLanguage('en'); });
});

const status = () => page.$eval('#status', (e) => [e.textContent, e.className]);
async function waitStatus(text) {
  try {
    await page.waitForFunction((t) => document.querySelector('#status').textContent === t, text, { timeout: 20000 });
  } catch (e) {
    assert.fail(`waited for "${text}", the status line shows ${JSON.stringify(await status())}`);
  }
}
const buttons = () => page.$$eval('#srvRoot .srv-top .srv-actions button', (b) => b.map((x) => [x.textContent, x.disabled]));
const waitButtons = (labels) => page.waitForFunction((want) => JSON.stringify(
  [...document.querySelectorAll('#srvRoot .srv-top .srv-actions button')].map((b) => b.textContent)) === want,
JSON.stringify(labels), { timeout: 20000 });
const lastLine = () => page.$eval('.srv-log .srv-line:last-child', (e) => e.textContent);
const waitLine = (text) => page.waitForFunction((t) => [...document.querySelectorAll('.srv-log .srv-line')]
  .some((e) => e.textContent.endsWith(t)), text, { timeout: 20000 });
const leftBelow = () => page.$eval('.srv-log', (e) => e.scrollHeight - e.scrollTop - e.clientHeight);

async function showList() {
  await page.evaluate(() => showTab('servers'));
  await page.waitForSelector('#srvRoot .srv-card, #srvRoot .srv-page-head');
  if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
  await page.waitForSelector('#srvRoot .srv-card');
}

async function openServerPage(id) {
  await showList();
  await page.click(`.srv-card[data-id="${id}"] .srv-actions button:nth-child(2)`);
  await page.waitForSelector('.srv-page-head');
}

// The processes working in a server's folder (the fake server's Java).
function serverProcesses(id) {
  const folder = path.join(serverDir(id), 'data');
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/cwd`) === folder;
    } catch {
      return false;
    }
  }).map(Number);
}

async function command(line) {
  await page.fill('.srv-command', line);
  await page.press('.srv-command', 'Enter');
}

async function emitLine(id, line) {
  const res = await fetch(`${bridge.origin}/__emit`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': bridge.token },
    body: JSON.stringify({ event: 'server-log', payload: { id, line } }),
  });
  assert.equal(res.status, 200);
}

test('a creation shows its bar, then the server page; a plugin install beside it leaves the card alone', async () => {
  let letThrough;
  const gate = new Promise((resolve) => { letThrough = resolve; });
  let sawBar;
  holdCreate = {
    started: () => gate,
    // The answer goes to the page only once the creation's own progress has been drawn on its card.
    answered: async () => {
      await page.waitForFunction(() => /^Paper 1\.21\.4 · \d+%$/.test(
        document.querySelector('.srv-creating .srv-progress-label')?.textContent ?? ''), null, { timeout: 20000 });
      sawBar = await page.$eval('.srv-creating', (c) => [c.querySelector('.srv-name').textContent,
        c.querySelector('.srv-progress-label').textContent]);
    },
  };
  await showList();
  await page.click('.srv-head button');
  await page.waitForSelector('#srvNewDialog[open] #srvNewName');
  await page.fill('#srvNewName', 'Fresh');
  assert.equal(await page.inputValue('#srvNewKind'), 'paper');
  await page.waitForFunction(() => document.querySelector('#srvNewVersion').value === '1.21.4'
    && !document.querySelector('#srvNewDialog button[type=submit]').disabled);
  await page.click('#srvNewDialog button[type=submit]');
  await page.waitForSelector('.srv-creating');
  assert.deepEqual(await page.$$eval('.srv-creating .note', (n) => n.map((e) => e.textContent)), ['Downloading the server…']);

  // A mod install on another server reports its download with the empty id while the creation waits.
  const before = await page.evaluate(() => window.progressIds.length);
  const installed = await bridge.invoke('server_content_install', { id: 'mods', projectId: 'P7dR8mSH', anyVersion: false });
  assert.equal(installed.status, 200, JSON.stringify(installed.body));
  await page.waitForFunction((n) => window.progressIds.slice(n).includes(''), before);
  assert.equal(await page.$('.srv-creating .srv-progress-label'), null, 'the card took the install as its download');
  assert.ok(await page.$('.srv-creating'));

  letThrough();
  await page.waitForSelector('.srv-page-head', { timeout: 20000 });
  assert.deepEqual(sawBar, ['Fresh', 'Paper 1.21.4 · 100%']);
  assert.deepEqual(await page.$$eval('.srv-title', (n) => n.map((e) => e.textContent)), ['Fresh']);
  assert.equal((await status())[0], 'Created "Fresh"');
  await showList();
  assert.equal(await page.$('.srv-creating'), null);
  assert.deepEqual(await page.$$eval('.srv-card .srv-name', (n) => n.map((e) => e.textContent)), ['Live', 'Modded', 'Fresh']);
});

test('a running server: its console, what follows the end, stop, force stop and a death by signal', async () => {
  await openServerPage('live');
  await page.click('#srvRoot .srv-top .srv-actions button');
  await waitStatus('Live is running');
  await waitButtons(['Stop', 'Force stop']);
  assert.deepEqual(await buttons(), [['Stop', false], ['Force stop', false]]);
  await waitLine('Done (1.234s)! For help, type "help"');
  assert.equal(await page.$eval('.srv-command', (e) => e.disabled), false);

  // Chat and a line that is also a German table entry, shown as written while the page speaks German.
  await page.evaluate(() => setLanguage('de'));
  await page.waitForSelector('.srv-log .srv-line');
  await command('chat Ann <img src=x onerror=alert(1)>');
  await waitLine('<Ann> <img src=x onerror=alert(1)>');
  await emitLine('live', 'Save');
  await page.waitForFunction(() => document.querySelector('.srv-log .srv-line:last-child')?.textContent === 'Save');
  assert.equal(await page.$('.srv-log img'), null);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.$eval('.srv-log .srv-line:last-child', (e) => e.className), 'srv-line');
  await page.evaluate(() => setLanguage('en'));
  await waitButtons(['Stop', 'Force stop']);

  // Lines at the end are followed; scrolled up by more than 40 px the box stays; within 40 px it follows again.
  await command('flood 300');
  await waitLine('flood done');
  const flooded = await page.$$eval('.srv-log .srv-line', (n) => n.slice(-301, -1).map((e) => e.textContent));
  assert.deepEqual(new Set(flooded), new Set(['x'.repeat(99)]), 'a flood line was lost or reordered');
  assert.ok(await leftBelow() <= 1, `left ${await leftBelow()} px below after the flood`);
  for (const [from, follows] of [['top', false], [60, false], [30, true], [0, true]]) {
    await page.$eval('.srv-log', (e, f) => {
      e.scrollTop = f === 'top' ? 0 : e.scrollHeight - e.clientHeight - f;
    }, from);
    const top = await page.$eval('.srv-log', (e) => e.scrollTop);
    const mark = `mark ${from}`;
    await command(`chat Ann ${mark}`);
    await waitLine(`<Ann> ${mark}`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (follows) assert.ok(await leftBelow() <= 1, `${from} px from the end: left ${await leftBelow()} px below`);
    else assert.equal(await page.$eval('.srv-log', (e) => e.scrollTop), top, `${from}: the box moved`);
  }
  assert.ok(await page.$$eval('.srv-log .srv-line', (n) => n.length) <= 2000);

  // Stopping shows only "Force stop"; forcing a stop that was asked for is no crash.
  await page.click('#srvRoot .srv-top .srv-actions button:first-child');
  await waitButtons(['Force stop']);
  assert.deepEqual(await buttons(), [['Force stop', false]]);
  await page.click('#srvRoot .srv-top .srv-actions button');
  await waitStatus('Live stopped');
  await waitButtons(['Start']);

  // A server killed from outside ends without an exit code: a crash with "?".
  await page.click('#srvRoot .srv-top .srv-actions button');
  await waitStatus('Live is running');
  await waitButtons(['Stop', 'Force stop']);
  const pids = serverProcesses('live');
  assert.equal(pids.length, 1, `processes in the server folder: ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  await waitStatus('Live crashed (exit code ?). See the console.');
  assert.deepEqual(await status(), ['Live crashed (exit code ?). See the console.', 'error']);
  await waitLine('[Zarvo] The server stopped (exit code ?).');
  assert.equal(await page.$eval('.srv-log .srv-line:last-child', (e) => e.className), 'srv-line zarvo');
  assert.deepEqual(await buttons(), [['Start', false]]);
  assert.equal(await page.$eval('.srv-command', (e) => e.disabled), true);
});

test("the lines Zarvo wrote into a real run's console read in German; the server's own stay as written", async () => {
  await page.evaluate(() => setLanguage('de'));
  try {
    await openServerPage('live');
    await page.waitForFunction(() => document.querySelector('.srv-log .srv-line:last-child')?.textContent
      === '[Zarvo] Der Server wurde beendet (Exit-Code ?).', null, { timeout: 20000 });
    const own = await page.$$eval('.srv-log .srv-line.zarvo', (n) => n.map((e) => e.textContent));
    assert.ok(own.includes('[Zarvo] Starte paper 1.20.1 mit /usr/bin/java'), own.join('\n'));
    assert.deepEqual(own.filter((line) => !/^\[Zarvo\] (Starte paper 1\.20\.1 mit \/usr\/bin\/java|Der Server wurde beendet \(Exit-Code (\d+|\?)\)\.)$/.test(line)), []);
    const theirs = await page.$$eval('.srv-log .srv-line:not(.zarvo)', (n) => n.map((e) => e.textContent));
    assert.ok(theirs.some((line) => line.endsWith('Done (1.234s)! For help, type "help"')), 'the server\'s ready line');
  } finally {
    await page.evaluate(() => setLanguage('en'));
  }
});
