// The instance page's logs pane and launch options panel, and the page side of playing, in Chromium against
// zarvo-bridge on fixture instances.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let app;
const instanceDir = (id) => path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id);

function writeInstance(id, fields = {}) {
  fs.mkdirSync(path.join(instanceDir(id), 'game'), { recursive: true });
  fs.writeFileSync(path.join(instanceDir(id), 'instance.json'), JSON.stringify({
    id, name: id, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null, ...fields,
  }));
}

before(async () => {
  app = await openPage();
  writeInstance('logs', { name: 'Logs' });
  await app.page.evaluate(() => refresh());
});

after(() => app?.close());

describe('logs pane', () => {
  test('polls the log while shown, keeps the placeholder for no log, stops on leaving', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'logs'));
    await app.page.waitForFunction(() => document.querySelector('#logView').textContent.startsWith('No log yet'));
    const logDir = path.join(instanceDir('logs'), 'game', 'logs');
    fs.mkdirSync(logDir, { recursive: true });
    fs.writeFileSync(path.join(logDir, 'latest.log'), '[main] hello <b>\n');
    await app.page.waitForFunction(() => document.querySelector('#logView').textContent === '[main] hello <b>\n', null,
      { timeout: 5000 });
    assert.equal(await app.page.$eval('#logView', (e) => e.children.length), 0);
    await app.page.evaluate(() => setMTab('options'));
    assert.equal(await app.page.evaluate(() => LOG.timer), null);
  });
});

describe('launch options panel', () => {
  test('save writes the whole launch object and counts refused environment lines', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'options'));
    await app.page.check('#lOverride');
    await app.page.fill('#lWidth', '1280.6');
    await app.page.fill('#lHeight', '-5');
    await app.page.fill('#lEnv', '  NAME = rest kept \n\nnoequals\nBAD-NAME=1\nOK=a=b\n');
    await app.page.fill('#lPre', '  echo hi  ');
    await app.page.click('#oLaunch button.primary');
    const launch = await app.page.evaluate(() => S.data.instances.logs.launch);
    assert.deepEqual(launch, {
      overrideWindow: true, fullscreen: false, width: 1281, height: 0,
      env: [{ key: 'NAME', value: ' rest kept ' }, { key: 'OK', value: 'a=b' }], pre: 'echo hi', post: '',
    });
    assert.equal(await app.page.$eval('#status', (e) => e.textContent),
      'Launch options saved. 2 invalid environment line(s) were ignored.');
    // Text pasted with Windows line ends keeps a carriage return at the end of the line: refused.
    assert.deepEqual(await app.page.evaluate(() => parseEnvLines('CR=x\r\nLF=y')), { env: [{ key: 'LF', value: 'y' }], refused: 1 });
  });

  test('the menu theme choice sets and removes the instance key', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'options'));
    await app.page.selectOption('#oMenuTheme', 'off');
    assert.equal(await app.page.evaluate(() => S.data.instances.logs.menuTheme), 'off');
    await app.page.selectOption('#oMenuTheme', 'default');
    assert.equal(await app.page.evaluate(() => S.data.instances.logs.menuTheme), undefined);
  });
});

describe('status of a launch', () => {
  // Sends an event to the page through the bridge's test endpoint.
  async function emit(event, payload) {
    const res = await fetch(`${app.bridge.origin}/__emit`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': app.bridge.token },
      body: JSON.stringify({ event, payload }),
    });
    assert.equal(res.status, 200);
  }
  const chooseLanguage = (code) => app.page.evaluate((lang) => {
    showTab('settings');
    showSettingsTab('layout', true);
    const select = document.querySelector('select[data-path="language"]');
    select.value = lang;
    select.dispatchEvent(new Event('change'));
  }, code);

  test("a launch waiting for another program's download names the file, in English and German", async () => {
    await emit('progress', { id: 'logs', waiting: 'client.jar' });
    await app.page.waitForFunction(() => document.querySelector('#status').textContent.includes('client.jar'), null,
      { timeout: 5000 });
    const status = () => app.page.$eval('#status', (e) => e.textContent);
    assert.equal(await status(), "Logs: waiting for another program's download of client.jar");
    try {
      await chooseLanguage('de');
      assert.equal(await status(), 'Logs: wartet darauf, dass ein anderes Programm client.jar fertig herunterlädt');
    } finally {
      await chooseLanguage('en');
    }
  });
});

// A launch of the fake game end to end: the vendor, loader and runtime fakes serve everything, the launch
// environment tells the fake game how to end.
describe('playing the fake game', () => {
  let fakes;
  let game;
  const gameInstanceDir = (id) => path.join(game.bridge.dirs.data, 'Zarvo', 'instances', id);
  const events = async (page) => page.evaluate(() => window.__playEvents.splice(0));

  before(async () => {
    const { startFakes } = await import('./harness.mjs');
    fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_TEMURIN_API_URL']);
    game = await openPage({ env: fakes.env });
    await game.page.evaluate(() => {
      window.__playEvents = [];
      listen('status', ({ payload }) => window.__playEvents.push(['status', payload]));
      listen('progress', ({ payload }) => window.__playEvents.push(['progress', payload]));
    });
  });

  after(async () => {
    await game?.close();
    fakes?.child.kill('SIGTERM');
  });

  async function makeInstance(name, env, extra = {}) {
    const made = (await game.bridge.invoke('create_instance', { name, mcVersion: 'fakegame-1', loader: 'vanilla' })).body;
    await game.page.evaluate(([id, pairs, more]) => {
      instMeta(id).launch = { env: pairs, ...more };
      return flushSettings();
    }, [made.id, env, extra]);
    await game.page.evaluate(() => refresh());
    return made;
  }

  // The post command runs after the game's end was reported: its file, once it reads `want` or the bound is up.
  async function fileOnceWritten(file, want, bound = 10000) {
    const until = Date.now() + bound;
    for (;;) {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
      if (text === want || Date.now() > until) return text;
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async function waitForEnd(page) {
    await page.waitForFunction(() => window.__playEvents.some(([k, p]) => k === 'status' && ['exited', 'error'].includes(p.state)),
      null, { timeout: 120000 });
    return events(page);
  }

  test('exit codes: installing, progress, running, exited with crashed and code; play time booked', async () => {
    const record = path.join(game.bridge.dirs.home, 'record.txt');
    for (const [exit, crashed, code] of [['0', false, 0], ['1', true, 1]]) {
      const made = await makeInstance(`Exit ${exit}`, [
        { key: 'ZARVO_FAKE_GAME_EXIT', value: exit }, { key: 'ZARVO_FAKE_GAME_RECORD', value: record },
      ], { post: 'echo done > post.txt' });
      await game.page.evaluate((id) => toggleGame(id), made.id);
      const seen = await waitForEnd(game.page);
      const states = seen.filter(([k]) => k === 'status').map(([, p]) => p.state);
      assert.deepEqual(states, ['installing', 'running', 'exited'], JSON.stringify(seen));
      if (exit === '0') assert.ok(seen.some(([k]) => k === 'progress'), 'a fresh install reports progress');
      const ended = seen.find(([, p]) => p.state === 'exited')[1];
      assert.equal(ended.crashed, crashed);
      assert.equal(ended.code, code);
      assert.match(fs.readFileSync(record, 'utf8'), new RegExp(`cwd=${path.join(gameInstanceDir(made.id), 'game')}`));
      await game.page.waitForFunction(() => !document.querySelector('#bar') || document.querySelector('#bar').hidden);
      const status = await game.page.$eval('#status', (e) => e.textContent);
      if (crashed) assert.match(status, /crashed \(exit code 1\)\. Click here to see the log\./);
      else assert.equal(status, `Exit 0 closed`);
      assert.equal(await fileOnceWritten(path.join(gameInstanceDir(made.id), 'game', 'post.txt'), 'done\n'), 'done\n');
      const stored = JSON.parse(fs.readFileSync(path.join(gameInstanceDir(made.id), 'instance.json'), 'utf8'));
      assert.ok(stored.last_played > 0);
    }
  });

  test('a second play is refused while the first runs; stop kills it, books the time and runs the post command', async () => {
    const made = await makeInstance('Hang', [{ key: 'ZARVO_FAKE_GAME_EXIT', value: 'hang' }], { post: 'echo after > post.txt' });
    await game.page.evaluate((id) => toggleGame(id), made.id);
    await game.page.waitForFunction(() => window.__playEvents.some(([, p]) => p.state === 'running'), null, { timeout: 120000 });
    const again = await game.bridge.invoke('play', { id: made.id, world: null });
    assert.equal(again.status, 400);
    assert.equal(again.body.error, 'This instance is already running');
    assert.equal(await game.page.$eval(`button.play[data-id="${made.id}"]`, (b) => b.textContent), 'Stop');
    await new Promise((r) => setTimeout(r, 1100));
    await game.page.evaluate((id) => toggleGame(id), made.id);
    const seen = await waitForEnd(game.page);
    const ended = seen.find(([, p]) => p.state === 'exited')[1];
    assert.deepEqual([ended.crashed, ended.code], [false, null]);
    assert.equal(await fileOnceWritten(path.join(gameInstanceDir(made.id), 'game', 'post.txt'), 'after\n'), 'after\n');
    const stored = JSON.parse(fs.readFileSync(path.join(gameInstanceDir(made.id), 'instance.json'), 'utf8'));
    assert.ok(stored.played_secs >= 1);
    const sessions = (await game.bridge.invoke('get_sessions')).body;
    assert.ok(sessions.some((s) => s.id === made.id && s.secs >= 1), JSON.stringify(sessions));
  });

  test('stop while the launch installs does nothing: the game still starts and ends by itself', async () => {
    const made = await makeInstance('Early stop', [{ key: 'ZARVO_FAKE_GAME_EXIT', value: '0' }]);
    await game.page.evaluate(async (id) => {
      await play(id);
      await invoke('stop', { id });
    }, made.id);
    const seen = await waitForEnd(game.page);
    assert.deepEqual(seen.filter(([k]) => k === 'status').map(([, p]) => p.state), ['installing', 'running', 'exited']);
    assert.equal(seen.find(([, p]) => p.state === 'exited')[1].code, 0);
  });

  test('a failing pre-launch command gives installing then error, and nothing starts', async () => {
    const made = await makeInstance('Pre', [], { pre: 'exit 7' });
    await game.page.evaluate((id) => toggleGame(id), made.id);
    const seen = await waitForEnd(game.page);
    assert.deepEqual(seen.map(([, p]) => p.state), ['installing', 'error']);
    assert.equal(seen[1][1].message, 'Pre-launch command failed: it exited with code 7');
    assert.equal(await game.page.evaluate((id) => games[id], made.id), undefined);
  });
});
