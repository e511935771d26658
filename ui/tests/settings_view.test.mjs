// The Settings view through zarvo-bridge and Chromium: the search across every tab, the control kinds writing the
// document, the shortcut recorder, a custom theme made in the editor, and a backup exported and imported again.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, waitForPageStart, WAIT_SCALE } from './harness.mjs';
import { BUILTIN_THEME_IDS, CUSTOM_THEMES, SWEEP_ACCENTS } from './contrast.mjs';

const CONFIG = (home) => path.join(home, '.config', 'net.pellorin.zarvo');
const stored = (home) => JSON.parse(fs.readFileSync(path.join(CONFIG(home), 'settings.json'), 'utf8'));

// The page saves a moment after a change, and later on a loaded machine: the bound only ends a save that never comes.
async function waitForStored(home, predicate, what) {
  const until = Date.now() + 15000 * WAIT_SCALE;
  while (Date.now() < until) {
    try { if (predicate(stored(home))) return; } catch { /* not written yet */ }
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`settings.json never showed ${what}`);
}

// Answers the next file dialog of the page with `answer`.
async function answerDialog(page, kind, answer) {
  await page.unroute(`**/__shell/dialog.${kind}`);
  await page.route(`**/__shell/dialog.${kind}`, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
}

describe('settings view', () => {
  let app;
  let page;
  let home;
  before(async () => {
    app = await openPage();
    page = app.page;
    home = app.bridge.dirs.home;
    await page.evaluate(() => showTab('settings'));
  });
  after(() => app.close());

  const search = async (text) => {
    await page.fill('#setSearch', text);
    await page.waitForFunction((q) => SETS.shown === q, text);
    return page.evaluate(() => ({
      panes: [...document.querySelectorAll('.set-pane:not([hidden])')].map((p) => p.id),
      panels: [...document.querySelectorAll('.set-pane:not([hidden]) > .panel:not(.set-off)')].map((p) => p.dataset.key),
      hits: [...document.querySelectorAll('.set-hit')].map((r) => r.querySelector('.ctl-label')?.textContent ?? r.textContent),
      count: document.querySelector('#setCount').textContent,
      none: !document.querySelector('#setNoResult').hidden,
    }));
  };

  test('search finds panels by their words, ignores accents and marks single rows', async () => {
    const cases = [
      ['sprache', ['set-layout'], ['Language']],
      ['hell', ['set-appearance'], ['Theme']],
      ['bestatigen', ['set-behavior'], ['Confirmations']],   // the panel's word is "bestätigen"
      ['sprâche', ['set-layout'], ['Language']],             // and the other way round
      ['bïbliothek', ['set-library'], ['Search results', 'Library', 'Instance page']],  // the tab's own word: all of it
    ];
    for (const [query, panes, panels] of cases) {
      const found = await search(query);
      assert.deepEqual(found.panes, panes, query);
      assert.deepEqual(found.panels, panels, query);
      assert.deepEqual(found.hits, [], `${query}: a whole panel shows unmarked`);
    }
    const row = await search('favorites first');
    assert.deepEqual(row.panels, ['Library']);
    assert.deepEqual(row.hits, ['Favorites first']);
    assert.equal(row.count, '1 results for "favorites first"');
    assert.equal((await search('xyzzy')).none, true);

    await page.press('#setSearch', 'Escape');
    assert.equal(await page.inputValue('#setSearch'), '');
    assert.deepEqual(await page.$$eval('.set-pane:not([hidden])', (p) => p.map((x) => x.id)), ['set-account']);
    assert.equal(await page.$$eval('.set-off, .set-hit, .set-pane-label', (n) => n.length), 0);
  });

  test('the sidebar list keeps Settings visible, and check groups store the options in their order', async () => {
    await page.click('.set-tab[data-tab="layout"]');
    const settingsSwitch = '#set-layout .order-row[data-id="settings"] input';
    assert.equal(await page.$eval(settingsSwitch, (b) => b.disabled && b.checked), true);
    await page.click('#set-layout .order-row[data-id="stats"] input');
    await page.click('#set-layout .order-row[data-id="home"] .down');
    await waitForStored(home, (s) => s.sidebar.items[0].id === 'instances', 'the moved entry');
    const items = stored(home).sidebar.items;
    assert.deepEqual(items.slice(0, 2).map((i) => i.id), ['instances', 'home']);
    assert.equal(items.find((i) => i.id === 'stats').visible, false);
    assert.equal(await page.$$eval('#navItems [data-tab="stats"]', (n) => n.length), 0);
    assert.equal(await page.$$eval('#navItems [data-tab="settings"]', (n) => n.length), 1);

    await page.click('.set-tab[data-tab="library"]');
    for (const value of ['version', 'loader', 'playtime']) await page.uncheck(`[data-path="library.cardFields"] [data-value="${value}"]`);
    await page.check('[data-path="library.cardFields"] [data-value="loader"]');
    await page.check('[data-path="library.cardFields"] [data-value="version"]');
    await waitForStored(home, (s) => s.library.cardFields.length === 2, 'two card fields');
    assert.deepEqual(stored(home).library.cardFields, ['version', 'loader']);
  });

  test("the in-game menu preview's highlighted button reads with every accent", async () => {
    const read = await page.evaluate((accents) => {
      // "rgb(…)" or, for a mixed colour, "color(srgb r g b)" with channels from 0 to 1.
      const channels = (c) => {
        const v = c.match(/[\d.]+/g).slice(0, 3).map(Number);
        return c.startsWith('color(') ? v.map((x) => x * 255) : v;
      };
      const lum = (rgb) => {
        const [r, g, b] = rgb.map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const before = S.data.inGame;
      const out = {};
      for (const accent of accents) {
        S.data.inGame = { ...(before || {}), colors: { ...(before?.colors || {}), accent } };
        const pane = document.createElement('div');
        document.body.append(pane);
        buildBehavior(pane);
        const hi = pane.querySelector('.mp-btn.hi');
        const [a, b] = [lum(channels(getComputedStyle(hi).color)), lum(channels(getComputedStyle(hi).backgroundColor))];
        out[accent] = { ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), color: getComputedStyle(hi).color };
        pane.remove();
      }
      S.data.inGame = before;
      return out;
    }, ['#ffffff', '#ffff00', '#00ff88', '#33cc99', '#2dd4bf', '#8b5cf6', '#000000']);
    for (const [accent, { ratio }] of Object.entries(read)) assert.ok(ratio >= 4.5, `${accent}: ${ratio}`);
    // A dark accent keeps the game's own light button text.
    assert.equal(read['#8b5cf6'].color, 'rgb(238, 238, 238)');
  });

  test("the in-game menu preview's wordmark reads on the menu's ground with every accent on every theme", async () => {
    const grounds = [...await page.evaluate((ids) => ids.map((id) => findTheme(id).colors.bg), BUILTIN_THEME_IDS),
      ...CUSTOM_THEMES.map((th) => th.colors.bg)];
    const accents = [...SWEEP_ACCENTS, '#ffff00', '#00ffff', '#ffffff', '#000000'];
    const read = await page.evaluate(([grounds, accents]) => {
      const channels = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (rgb) => {
        const [r, g, b] = rgb.map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const before = S.data.inGame;
      const low = [];
      let kept = null;
      const pane = document.createElement('div');
      document.body.append(pane);
      for (const bg of grounds) {
        for (const accent of accents) {
          S.data.inGame = { ...(before || {}), colors: { bg, accent } };
          buildBehavior(pane);
          const logo = pane.querySelector('.mp-logo');
          const [a, b] = [lum(channels(getComputedStyle(logo).color)), lum(channels(getComputedStyle(logo.parentElement).backgroundColor))];
          const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          if (ratio < 4.5) low.push(`${accent} on ${bg}: ${ratio.toFixed(2)}`);
          if (bg === '#0d0b14' && accent === '#8b5cf6') kept = getComputedStyle(logo).color;
        }
      }
      pane.remove();
      S.data.inGame = before;
      return { low, kept };
    }, [grounds, accents]);
    assert.deepEqual(read.low, []);
    // An accent that reads on the ground stays the accent itself.
    assert.equal(read.kept, 'rgb(139, 92, 246)');
  });

  test('the shortcut recorder ignores plain keys, takes F keys and refuses a taken combination', async () => {
    await page.click('.set-tab[data-tab="shortcuts"]');
    const combo = (id) => page.textContent(`[data-action="${id}"]`);
    await page.click('[data-action="goHome"]');
    assert.equal(await combo('goHome'), 'Press keys…');
    await page.keyboard.press('Shift+A');
    await page.keyboard.press('Shift');
    assert.equal(await combo('goHome'), 'Press keys…');
    await page.keyboard.press('F5');
    assert.equal(await combo('goHome'), 'F5');

    await page.click('[data-action="goLibrary"]');
    await page.keyboard.press('Control+K');
    assert.equal(await page.textContent('#status'), 'Ctrl+K is already used for "Quick search"');
    assert.equal(await combo('goLibrary'), 'Not set');
    await waitForStored(home, (s) => s.shortcuts.goHome === 'F5', 'F5');
    assert.equal(stored(home).shortcuts.goLibrary, '');
  });

  test('a theme made in the editor applies at once and survives a reload', async () => {
    await page.click('.set-tab[data-tab="appearance"]');
    await page.click('#themeNew');
    await page.fill('#thName', 'Sea & Sky');
    await page.fill('[data-color="bg"]', '#102030');
    await page.click('#thSave');
    await page.waitForSelector('.theme-card.active[data-theme="sea-sky"]');
    const bg = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--bg'));
    assert.equal(await bg(), '#102030');
    const file = JSON.parse(fs.readFileSync(path.join(CONFIG(home), 'themes', 'sea-sky.json'), 'utf8'));
    assert.equal(file.name, 'Sea & Sky');
    await waitForStored(home, (s) => s.appearance.theme === 'sea-sky' && s.inGame.colors.bg === '#102030', 'the chosen theme');

    await page.reload();
    await waitForPageStart(page);
    assert.equal(await bg(), '#102030');
    await page.evaluate(() => { showTab('settings'); showSettingsTab('appearance', true); });
    assert.equal(await page.textContent('.theme-card[data-theme="sea-sky"] .theme-name'), 'Sea & Sky');
    // A second theme of the same name gets a free id.
    assert.equal(await page.evaluate(() => themeIdFor('Sea & Sky')), 'sea-sky-2');
  });

  test('a chosen background image is stored under its content name, shown, and removed again', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-img-'));
    const picture = path.join(dir, 'Photo.PNG');
    fs.writeFileSync(picture, Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
    const folder = path.join(CONFIG(home), 'backgrounds');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'bg-0000000000000000.png'), 'an older picture');
    await page.click('.set-tab[data-tab="appearance"]');
    await page.selectOption('[data-path="appearance.background.type"]', 'image');
    await answerDialog(page, 'open', picture);
    await page.click('#bgChoose');
    await page.waitForSelector('#bgRemove');
    const name = await page.evaluate(() => S.data.appearance.background.value);
    assert.match(name, /^bg-[0-9a-f]{16}\.png$/);
    await page.waitForFunction(() => document.querySelector('#bgfx').style.backgroundImage.startsWith('url("data:image/png;base64,'));
    assert.equal(await page.evaluate(() => document.body.classList.contains('has-bg')), true);
    assert.equal(stored(home).appearance.background.value, name, 'saved at once');
    for (let i = 0; i < 50 && fs.readdirSync(folder).length > 1; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(fs.readdirSync(folder), [name]);

    await page.click('#bgRemove');
    await page.waitForFunction(() => !document.body.classList.contains('has-bg'));
    assert.equal(stored(home).appearance.background.type, 'none');
    for (let i = 0; i < 50 && fs.readdirSync(folder).length > 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(fs.readdirSync(folder), []);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a backup exported and imported again brings the settings back', async () => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-bk-')), 'backup.json');
    await page.click('.set-tab[data-tab="appearance"]');
    await page.click('.accent-swatch[data-color="#22c55e"]');
    await page.click('.set-tab[data-tab="backup"]');
    await answerDialog(page, 'save', file);
    await page.click('#bkExport');
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'Backup saved');
    const backup = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(backup.settings.appearance.accent, '#22c55e');
    assert.deepEqual(backup.themes.map((th) => th.id), ['sea-sky']);

    await page.evaluate(() => setCfg('appearance.accent', '#ef4444'));
    await answerDialog(page, 'open', file);
    await page.click('#bkImport');
    await page.click('#confirmOk');
    await page.waitForSelector('.toast >> text=Backup imported (1 themes)');
    assert.equal(await page.evaluate(() => S.data.appearance.accent), '#22c55e');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#22c55e');
    assert.equal(stored(home).appearance.accent, '#22c55e');
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
    assert.deepEqual(app.errors.map(String), []);
  });

  test('the General tab loads and saves the core settings', async () => {
    await page.click('.set-tab[data-tab="general"]');
    await page.waitForFunction(() => document.querySelector('#gMin').value === '512');
    assert.equal(await page.inputValue('#gMax'), '2048');
    await page.fill('#gMin', '255');
    await page.click('#gSave');
    await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Memory: min must be at least 256 MB'));
    await page.fill('#gMin', '1024');
    await page.click('#gSave');
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'Settings saved');
    const core = JSON.parse(fs.readFileSync(path.join(home, '.local', 'share', 'Zarvo', 'settings.json'), 'utf8'));
    assert.equal(core.default_min_mem_mb, 1024);
  });
});
