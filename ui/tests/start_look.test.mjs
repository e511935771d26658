// The page's first frames against zarvo-bridge: while the page is still loading its settings (held back here),
// and even before its scripts have run, nothing of it is drawn in another theme than the one the user chose.

import fs from 'node:fs';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBridge } from './harness.mjs';

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
});

// The colours of the frame's parts as drawn: title bar, rail, account button, a home block, its heading and
// "Welcome back"; null while the page is not shown at all.
const frameColours = () => {
  if (getComputedStyle(document.body).visibility === 'hidden') return null;
  const of = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
  return {
    titlebar: of('#titlebar', 'backgroundColor'),
    rail: of('#nav', 'backgroundColor'),
    avatar: [of('#avatar', 'backgroundColor'), of('#avatar', 'color')],
    block: of('.home-block', 'backgroundColor'),
    blockTitle: of('.home-block h3', 'color'),
    welcome: of('#homeTitle', 'color'),
    font: of('#homeTitle', 'fontSize'),
  };
};

const light = { id: 'sand-light', name: 'Sand light', base: 'light', radius: 4, density: 'compact', font: 'serif',
  colors: { bg: '#faf3e0', panel: '#fffaf0', card: '#f0e6cc', line: '#d8ccaa', text: '#2b2418', dim: '#6b5f45', accent: '#a0522d', danger: '#b22222' } };

test('the first frames are drawn in the chosen theme, before the settings have loaded', async () => {
  const stored = await bridge.invoke('save_theme', { theme: { format: 'zarvo-theme', version: 1, ...light } });
  assert.equal(stored.status, 200, JSON.stringify(stored.body));
  const cases = [
    ['Light', { theme: 'light', followSystem: false }, 'dark'],
    ['following a light desktop', { theme: 'midnight', followSystem: true }, 'light'],
    ['a custom light theme with a larger font', { theme: 'sand-light', followSystem: false, fontSize: 18 }, 'dark'],
    ['Midnight', { theme: 'midnight', followSystem: false }, 'light'],
  ];
  for (const [what, appearance, scheme] of cases) {
    const defaults = (await bridge.invoke('load_ui_settings')).body.settings;
    const saved = await bridge.invoke('save_ui_settings', { settings: { ...defaults, appearance: { ...defaults.appearance, ...appearance } } });
    assert.equal(saved.status, 200, what);
    // First with the scripts held back, then with the settings held back; then the page as it ends.
    for (const held of ['**/settings.js', '**/invoke/load_ui_settings']) {
      let release;
      const open = new Promise((resolve) => { release = resolve; });
      const browser = await launchBrowser();
      try {
        const page = browser.context.pages()[0] || (await browser.context.newPage());
        await page.emulateMedia({ colorScheme: scheme });
        await page.route(held, async (route) => { await open; await route.continue(); });
        // Not waiting for the page's load, which waits for what is held.
        await page.goto(bridge.url, { waitUntil: 'commit' });
        await page.waitForSelector('#homeTitle', { state: 'attached' });
        if (held.endsWith('settings.js')) await page.waitForTimeout(300);
        else await page.waitForFunction(() => typeof booting !== 'undefined');
        const early = await page.evaluate(frameColours);
        release();
        await page.waitForFunction(() => typeof booting !== 'undefined');
        await page.evaluate(() => booting);
        const final = await page.evaluate(frameColours);
        assert.ok(final, `${what}: the page is shown`);
        if (early !== null) assert.deepEqual(early, final, `${what}, ${held} held: the frame before the settings loaded`);
        else assert.ok(held.endsWith('settings.js'), `${what}: the page is hidden only until it has its theme`);
        // The theme shown is the one chosen, not the dark default.
        const ground = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
        const expected = { Light: 'rgb(243, 242, 248)', 'following a light desktop': 'rgb(243, 242, 248)',
          'a custom light theme with a larger font': 'rgb(250, 243, 224)', Midnight: 'rgb(10, 15, 30)' }[what];
        assert.equal(ground, expected, what);
      } finally {
        release();
        await browser.close();
      }
    }
  }
});
