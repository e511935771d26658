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

test('the back figure shows every column of each arm and sleeve, slim and classic', async () => {
  // Arms and sleeves coded by their source pixel (red = 4·x, green = 4·y; blue 100 for the arm, 200 for the
  // sleeve). Each sleeve has only its top row, so the arm shows below it. The slim skin leaves the columns a
  // 3-pixel arm does not use transparent, as real slim skins do.
  const cases = [
    { slim: false, right: [52, 53, 54, 55], left: [44, 45, 46, 47], leftSleeve: [60, 61, 62, 63] },
    { slim: true, right: [51, 52, 53, null], left: [null, 43, 44, 45], leftSleeve: [null, 59, 60, 61] },
  ];
  const px = (x, y, b) => (x === null ? [0, 0, 0, 0] : [x * 4, y * 4, b, 255]);
  for (const { slim, right, left, leftSleeve } of cases) {
    const got = await app.page.evaluate(async (slimSkin) => {
      const c = document.createElement('canvas');
      c.width = c.height = 64;
      const ctx = c.getContext('2d');
      const data = ctx.createImageData(64, 64);
      const unused = (x, y) => slimSkin && (((x === 54 || x === 55) && y >= 20 && y < 48) ||
        ((x === 46 || x === 47) && y >= 52) || ((x === 62 || x === 63) && y >= 52));
      for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) {
        const arm = (x >= 40 && x < 56 && y >= 16 && y < 32) || (x >= 32 && x < 48 && y >= 48);
        const sleeve = (x >= 40 && x < 56 && y === 36) || (x >= 48 && y === 52);
        if ((arm || sleeve) && !unused(x, y)) data.data.set([x * 4, y * 4, sleeve ? 200 : 100, 255], (y * 64 + x) * 4);
      }
      ctx.putImageData(data, 0, 0);
      const img = await loadImage(c.toDataURL('image/png'));
      const fig = document.createElement('canvas');
      drawBackView(fig, img, slimSkin, null);
      const at = (fx, fy) => Array.from(fig.getContext('2d').getImageData(fx * 6 + 3, fy * 6 + 3, 1, 1).data);
      const cols = (from) => [0, 1, 2, 3].map((i) => from + i);
      // Figure row 8 is the sleeves' top row, row 14 the arms' seventh.
      return {
        rightArm: cols(12).map((x) => at(x, 14)), leftArm: cols(0).map((x) => at(x, 14)),
        rightSleeve: cols(12).map((x) => at(x, 8)), leftSleeve: cols(0).map((x) => at(x, 8)),
      };
    }, slim);
    const model = slim ? 'slim' : 'classic';
    assert.deepEqual(got.rightArm, right.map((x) => px(x, 26, 100)), `${model} right arm`);
    assert.deepEqual(got.leftArm, left.map((x) => px(x, 58, 100)), `${model} left arm`);
    assert.deepEqual(got.rightSleeve, right.map((x) => px(x, 36, 200)), `${model} right sleeve`);
    assert.deepEqual(got.leftSleeve, leftSleeve.map((x) => px(x, 52, 200)), `${model} left sleeve`);
  }
});
