// The page's settings document through zarvo-bridge and Chromium: the first load, the delayed and chained saves,
// the read-only state, and the Statistics view drawn from recorded sessions.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, startBridge } from './harness.mjs';

const CONFIG = (home) => path.join(home, '.config', 'net.pellorin.zarvo');
const DATA = (home) => path.join(home, '.local', 'share', 'Zarvo');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function newHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-home-'));
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
}

const storedSettings = (home) => JSON.parse(fs.readFileSync(path.join(CONFIG(home), 'settings.json'), 'utf8'));

// Opens the page on a prepared home; saves reaching the bridge are recorded, and `holdFirstSave` delays the first
// one on its way, so a later save could overtake it if the page did not chain them.
async function openOn(home, { holdFirstSave = 0, beforeGoto } = {}) {
  const bridge = await startBridge({ home });
  const saves = [];
  const app = await openPage({
    bridge,
    beforeGoto: async (page) => {
      await page.route('**/invoke/save_ui_settings', async (route) => {
        const entry = { at: Date.now(), settings: route.request().postDataJSON().settings };
        saves.push(entry);
        if (holdFirstSave && saves.length === 1) await sleep(holdFirstSave);
        entry.sent = Date.now();
        await route.continue();
      });
      if (beforeGoto) await beforeGoto(page);
    },
  });
  return {
    ...app,
    saves,
    async close() {
      await app.close();
      await bridge.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function waitFor(predicate, what, ms = 3000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('settings document on a first run', () => {
  let app;
  let home;
  before(async () => {
    home = newHome();
    app = await openOn(home, {
      beforeGoto: (page) => page.addInitScript(() => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('accent', '#A1B2C3');
        localStorage.setItem('layout', 'classic');
      }),
    });
  });
  after(() => app.close());

  test('the old local values move into the document, which is saved at once', async () => {
    const state = await app.page.evaluate(() => ({
      firstRun: S.firstRun,
      readOnly: S.readOnly,
      notice: S.notice,
      status: document.querySelector('#status').textContent,
      local: [localStorage.getItem('accent'), localStorage.getItem('layout')],
    }));
    assert.deepEqual(state, { firstRun: true, readOnly: false, notice: null, status: '', local: [null, null] });
    await waitFor(() => fs.existsSync(path.join(CONFIG(home), 'settings.json')), 'the first save');
    const stored = storedSettings(home);
    assert.equal(stored.appearance.accent, '#a1b2c3');
    assert.equal(stored.instancePage.layout, 'classic');
    assert.equal(stored.schemaVersion, 1);
  });

  test('changes are saved once, 250 ms after the last one', async () => {
    await sleep(400);
    const before = app.saves.length;
    const started = Date.now();
    await app.page.evaluate(async () => {
      setCfg('library.cardSize', 230);
      await new Promise((r) => setTimeout(r, 100));
      setCfg('library.cardSize', 240);
      setCfg('home.recentCount', 7);
    });
    const lastChange = Date.now();
    await sleep(150);
    assert.equal(app.saves.length, before, 'no save before the delay has passed');
    await waitFor(() => app.saves.length > before, 'the delayed save');
    await sleep(400);
    assert.equal(app.saves.length, before + 1);
    const save = app.saves[before];
    assert.ok(save.at - started >= 340, `saved ${save.at - started} ms after the first change`);
    assert.ok(save.at - lastChange >= 200, `saved ${save.at - lastChange} ms after the last change`);
    assert.equal(save.settings.library.cardSize, 240);
    assert.equal(save.settings.home.recentCount, 7);
    const stored = storedSettings(home);
    assert.equal(stored.library.cardSize, 240);
    assert.equal(stored.home.recentCount, 7);
  });

  test('a failed save shows its error in the status line', async () => {
    const file = path.join(CONFIG(home), 'settings.json');
    fs.rmSync(file);
    fs.mkdirSync(file);
    try {
      await app.page.evaluate(() => { S.data.language = 'en'; return flushSettings(); });
      const status = await app.page.evaluate(() => [document.querySelector('#status').textContent, document.querySelector('#status').className]);
      // The error names the file it could not write.
      assert.deepEqual(status, [`writing ${file}: Is a directory (os error 21)`, 'error']);
    } finally {
      fs.rmdirSync(file);
    }
  });
});

// The page keeps its own copy of the defaults for a document it cannot load and for a reset; both copies must
// stay the same.
test("the page's defaults are the native defaults", async () => {
  const home = newHome();
  const bridge = await startBridge({ home });
  try {
    const native = await bridge.invoke('load_ui_settings');
    assert.equal(native.status, 200);
    assert.equal(native.body.existed, false);
    const app = await openPage({ bridge, waitForBoot: false });
    try {
      await app.page.waitForFunction(() => typeof uiDefaults === 'function');
      // The one intended difference: the page's navigation list also names the servers view.
      const expected = structuredClone(native.body.settings);
      const items = expected.sidebar.items;
      items.splice(items.findIndex((i) => i.id === 'settings'), 0, { id: 'servers', visible: true });
      assert.deepEqual(await app.page.evaluate(() => uiDefaults()), expected);
    } finally {
      await app.close();
    }
  } finally {
    await bridge.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

describe('settings document saves', () => {
  let app;
  let home;
  before(async () => {
    home = newHome();
    writeJson(path.join(CONFIG(home), 'settings.json'), { schemaVersion: 1, custom: { kept: true } });
    app = await openOn(home, { holdFirstSave: 300 });
  });
  after(() => app.close());

  test('a stored document is completed, and its unknown keys survive a save', async () => {
    const state = await app.page.evaluate(() => ({ firstRun: S.firstRun, custom: S.data.custom, view: S.data.library.view }));
    assert.deepEqual(state, { firstRun: false, custom: { kept: true }, view: 'cards' });
  });

  test('chained saves reach the native side in the order they were made', async () => {
    await app.page.evaluate(() => {
      S.data.library.cardSize = 300;
      flushSettings();
      S.data.library.cardSize = 310;
      return flushSettings();
    });
    assert.equal(app.saves.length, 2);
    const [first, second] = app.saves;
    assert.equal(first.settings.library.cardSize, 300);
    assert.equal(second.settings.library.cardSize, 310);
    assert.ok(second.at >= first.sent, 'the second save waited for the first');
    const stored = storedSettings(home);
    assert.equal(stored.library.cardSize, 310);
    assert.deepEqual(stored.custom, { kept: true });
  });

  test('a pending change goes out when the window is closed', async () => {
    await app.page.evaluate(() => setCfg('search.mode', 'pages'));
    await app.page.click('#close');
    await waitFor(() => storedSettings(home).search.mode === 'pages', 'the save before closing');
    // The close request follows the save; give it the moment it needs on a busy machine.
    await waitFor(async () => (await app.bridge.calls()).some((c) => JSON.stringify(c).includes('window.close')),
      'the window close after the save');
  });
});

describe('settings document of a newer version', () => {
  let app;
  let home;
  const stored = JSON.stringify({ schemaVersion: 2, language: 'en', library: { cardSize: 180 } });
  before(async () => {
    home = newHome();
    writeJson(path.join(CONFIG(home), 'settings.json'), stored);
    app = await openOn(home);
  });
  after(() => app.close());

  test('is shown read-only with its notice, and no save is sent', async () => {
    const state = await app.page.evaluate(async () => {
      setCfg('library.cardSize', 200);
      await flushSettings();
      await new Promise((r) => setTimeout(r, 400));
      return {
        readOnly: S.readOnly,
        cardSize: S.data.library.cardSize,
        status: document.querySelector('#status').textContent,
        statusClass: document.querySelector('#status').className,
      };
    });
    assert.deepEqual(state, {
      readOnly: true,
      cardSize: 200,
      status: 'settings.json was written by a newer version of Zarvo (schema 2). It is used read-only.',
      statusClass: 'error',
    });
    assert.equal(app.saves.length, 0);
    assert.equal(fs.readFileSync(path.join(CONFIG(home), 'settings.json'), 'utf8'), stored);
    const direct = await app.bridge.invoke('save_ui_settings', { settings: { schemaVersion: 1 } });
    assert.equal(direct.status >= 400, true);
    assert.equal(JSON.stringify(direct.body).includes('is not overwritten'), true);
  });
});

// ---- Statistics view ----

const DAY = 86400;

// Monday 00:00 local time of the current week, in Unix seconds.
function mondaySecs() {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return Math.floor(d.getTime() / 1000);
}

function weeksBefore(monday, n) {
  const d = new Date(monday * 1000);
  d.setDate(d.getDate() - 7 * n);
  return Math.floor(d.getTime() / 1000);
}

function writeInstance(home, id, name, playedSecs, lastPlayed) {
  writeJson(path.join(DATA(home), 'instances', id, 'instance.json'), {
    id, name, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: playedSecs, last_played: lastPlayed,
  });
}

const readStats = (page) => page.evaluate(() => ({
  cards: [...document.querySelectorAll('#stCards .st-card')].map((c) => [c.querySelector('.d').textContent, c.querySelector('.st-value').textContent]),
  svgWidth: Number(document.querySelector('#stChart svg').getAttribute('width')),
  bars: [...document.querySelectorAll('#stChart rect.st-bar')].map((r) => ({
    x: Number(r.getAttribute('x')), width: Number(r.getAttribute('width')), height: Number(r.getAttribute('height')),
    y: Number(r.getAttribute('y')), title: r.querySelector('title').textContent,
  })),
  grid: [...document.querySelectorAll('#stChart text.st-axis[text-anchor="end"]')].map((t) => t.textContent),
  rows: [...document.querySelectorAll('#stRows .st-row')].map((r) => [r.querySelector('.t').textContent, r.querySelector('.st-time').textContent, r.querySelector('.st-last').textContent]),
  empty: document.querySelector('#stRows .note')?.textContent ?? null,
  filter: [...document.querySelectorAll('#stInst option')].map((o) => [o.value, o.textContent]),
}));

describe('statistics view', () => {
  let app;
  let monday;
  before(async () => {
    const home = newHome();
    monday = mondaySecs();
    writeInstance(home, 'alpha', 'Alpha', 40000, monday);
    writeInstance(home, 'beta', 'Beta', 1800, null);
    writeJson(path.join(CONFIG(home), 'stats.json'), {
      sessions: [
        { id: 'alpha', start: monday + 30, secs: 7200 },                   // this week, just after Monday 00:00
        { id: 'alpha', start: monday - 30, secs: 3600 },                   // last week, just before it
        { id: 'beta', start: weeksBefore(monday, 3) + 2 * DAY, secs: 1800 },
        { id: 'alpha', start: weeksBefore(monday, 13) + DAY, secs: 18000 }, // only within 26 weeks
      ],
      version: 1,
    });
    app = await openOn(home);
    await app.page.evaluate(() => { showTab('stats'); });
    await app.page.waitForSelector('#stChart svg');
  });
  after(() => app.close());

  test('weekly bars, cards and table for twelve weeks', async () => {
    const s = await readStats(app.page);
    assert.deepEqual(s.cards, [['Total playtime', '11h 36m'], ['Last 7 days', '3h 0m'], ['Average per week', '17m'],
      ['Sessions in this range', '3']]);
    assert.deepEqual(s.grid, ['0h', '0.5h', '1h', '1.5h', '2h']);
    const slot = (s.svgWidth - 40) / 12;
    const weekOf = (bar) => Math.round((bar.x - 40 - 0.15 * slot) / slot);
    assert.deepEqual(s.bars.map((b) => [weekOf(b), Math.round(b.height)]), [[8, 40], [10, 80], [11, 160]]);
    for (const bar of s.bars) {
      assert.ok(Math.abs(bar.width - 0.7 * slot) < 0.01);
      assert.ok(Math.abs(bar.y + bar.height - 176) < 0.01, 'bars stand on the base line');
    }
    const thisWeek = new Date(monday * 1000).toLocaleDateString('en-US');
    assert.equal(s.bars[2].title, `${thisWeek}: 2h 0m`);
    assert.deepEqual(s.rows, [['Alpha', '11h 6m', new Date(monday * 1000).toLocaleDateString('en-US')], ['Beta', '30m', '–']]);
    assert.deepEqual(s.filter, [['', 'All instances'], ['alpha', 'Alpha'], ['beta', 'Beta']]);
  });

  test('the range and the instance filter change what is counted', async () => {
    await app.page.selectOption('#stRange', '26');
    let s = await readStats(app.page);
    assert.equal(s.bars.length, 4);
    assert.deepEqual(s.grid, ['0h', '1.3h', '2.5h', '3.8h', '5h']);
    assert.deepEqual(s.cards.map((c) => c[1]), ['11h 36m', '3h 0m', '19m', '4']);

    await app.page.selectOption('#stInst', 'beta');
    s = await readStats(app.page);
    assert.equal(s.bars.length, 1);
    assert.deepEqual(s.cards.map((c) => c[1]), ['30m', '0m', '1m', '1']);
    assert.deepEqual(s.grid, ['0h', '0.3h', '0.5h', '0.8h', '1h']);
    assert.deepEqual(s.rows, [['Beta', '30m', '–']]);
    // The choice stays when the view is shown again while the instance exists.
    await app.page.evaluate(() => loadStats());
    assert.equal(await app.page.$eval('#stInst', (e) => e.value), 'beta');
  });

  test('the chart follows the width of its element', async () => {
    await app.page.setViewportSize({ width: 1400, height: 700 });
    await app.page.waitForFunction(() => {
      const svg = document.querySelector('#stChart svg');
      return Number(svg.getAttribute('width')) === Math.round(document.querySelector('#stChart').clientWidth);
    });
    assert.ok((await readStats(app.page)).svgWidth > 1000);
  });
});

describe('statistics view without any play', () => {
  let app;
  before(async () => {
    app = await openOn(newHome());
    await app.page.evaluate(() => loadStats());
  });
  after(() => app.close());

  test('shows zero figures, no bars and the empty table', async () => {
    const s = await readStats(app.page);
    assert.deepEqual(s.cards.map((c) => c[1]), ['0m', '0m', '0m', '0']);
    assert.equal(s.bars.length, 0);
    assert.deepEqual(s.grid, ['0h', '0.3h', '0.5h', '0.8h', '1h']);
    assert.equal(s.empty, 'No instances yet.');
    assert.deepEqual(app.errors.map(String), []);
  });
});
