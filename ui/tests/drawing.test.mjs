// How some parts of the page are drawn, measured in Chromium against zarvo-bridge: colours and sizes that made
// them unreadable.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBridge } from './harness.mjs';

let bridge;
let app;

before(async () => {
  bridge = await startBridge();
  const dir = path.join(bridge.dirs.data, 'Zarvo', 'instances', 'long');
  fs.mkdirSync(path.join(dir, 'game'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({
    id: 'long', name: 'An instance with a rather long name', mc_version: '1.20.1', loader: 'fabric', loader_version: null,
    min_mem_mb: 512, max_mem_mb: 2048, extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null,
  }));
  app = await openPage({ bridge });
});

after(async () => {
  await app?.close();
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
});

test('the Delete entry of the right-click menu is readable', async () => {
  await app.page.evaluate(() => showTab('instances'));
  await app.page.click('#grid .card.inst', { button: 'right' });
  const colours = await app.page.$eval('#ctx .ctx-item.danger', (b) => {
    const cs = getComputedStyle(b);
    return { color: cs.color, background: cs.backgroundColor };
  });
  assert.equal(colours.color, 'rgb(239, 68, 68)');
  assert.notEqual(colours.background, colours.color);
  await app.page.keyboard.press('Escape');
  await app.page.evaluate(() => hideCtx());
});

test('the buttons a card shows on hover also show with keyboard focus', async () => {
  await app.page.evaluate(() => showTab('instances'));
  await app.page.mouse.move(0, 0);
  await app.page.focus('#grid .card.inst .del');
  await app.page.keyboard.press('Shift+Tab');
  await app.page.keyboard.press('Tab');
  assert.equal(await app.page.$eval('#grid .card.inst .del', (b) => getComputedStyle(b).opacity), '1');
});

test('setting rows keep their text readable and their controls inside the panel', async () => {
  for (const lang of ['en', 'de']) {
    for (const tab of ['behavior', 'sync']) {
      const rows = await app.page.evaluate(async ([l, id]) => {
        setLanguage(l);
        S.data.instanceSync.source = 'long';
        showTab('settings');
        await buildSettingsTab(id);
        showSettingsTab(id, true);
        await new Promise((r) => setTimeout(r, 50));
        return [...document.querySelectorAll(`#set-${id} .set-row`)].filter((r) => r.getClientRects().length).map((r) => {
          const text = r.querySelector(':scope > .grow').getBoundingClientRect();
          const panel = r.closest('.panel').getBoundingClientRect();
          const right = Math.max(...[...r.children].map((c) => c.getBoundingClientRect().right));
          return { row: r.textContent.slice(0, 30), text: text.width >= 150, inside: right <= panel.right + 0.5 };
        });
      }, [lang, tab]);
      assert.ok(rows.length > 2, `${tab} has rows`);
      for (const row of rows) assert.deepEqual(row, { row: row.row, text: true, inside: true }, `${lang} ${tab}`);
    }
  }
  await app.page.evaluate(() => setLanguage('en'));
});
