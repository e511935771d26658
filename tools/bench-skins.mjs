#!/usr/bin/env node
// Prints figures for a full skin library: 200 skins and 100 custom capes added through zarvo-bridge, then
// `skins_list` timed through the bridge (best of five) and the Skins view's load in headless Chromium, from
// showing the view to every card in place and the last card near the view drawn, its images decoded (cards further
// down are drawn as they are scrolled to). Best of five fresh loads of the page, so each image is decoded then.
// Nothing is asserted. Usage: tools/bench-skins.mjs [build folder]

import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARVO_BRIDGE ??= path.join(root, process.argv[2] || 'build', 'app', 'zarvo-bridge');
const { openPage } = await import(path.join(root, 'ui', 'tests', 'harness.mjs'));

const SKINS = 200;
const CAPES = 100;
const ROUNDS = 5;

// Distinct images drawn in a scratch page, so the measured page decodes each of them for the first time.
async function fill(app) {
  const images = await app.page.evaluate(([skins, capes]) => {
    const png = (w, h, i) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      for (let y = 0; y < h; y += 4) {
        for (let x = 0; x < w; x += 4) {
          ctx.fillStyle = `hsl(${(i * 37 + x * 3 + y * 5) % 360} 60% ${30 + ((x + y + i) % 40)}%)`;
          ctx.fillRect(x, y, 4, 4);
        }
      }
      return c.toDataURL('image/png');
    };
    return {
      skins: Array.from({ length: skins }, (_, i) => png(64, 64, i)),
      capes: Array.from({ length: capes }, (_, i) => png(64, 32, i + 1000)),
    };
  }, [SKINS, CAPES]);
  for (const [i, data] of images.skins.entries()) {
    const res = await app.bridge.invoke('skin_add_data', { data, name: `Bench skin ${i}` });
    if (res.status !== 200) throw new Error(`skin_add_data: ${JSON.stringify(res.body)}`);
  }
  for (const [i, data] of images.capes.entries()) {
    const res = await app.bridge.invoke('cape_add_data', { data, name: `Bench cape ${i}`, replace: null });
    if (res.status !== 200) throw new Error(`cape_add_data: ${JSON.stringify(res.body)}`);
  }
}

const app = await openPage({});
try {
  await fill(app);
  let list = Infinity;
  let answer;
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    answer = (await app.bridge.invoke('skins_list')).body;
    list = Math.min(list, (performance.now() - t0) / 1000);
  }
  if (!Array.isArray(answer) || answer.length !== SKINS) throw new Error(`skins_list gave ${answer && answer.length}`);

  // Each round loads the page afresh, so every image is decoded again; the best round is printed, as the machine
  // may be busy with other work.
  let draw = null;
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    await app.page.reload();
    await app.page.waitForFunction(() => typeof booting !== 'undefined');
    await app.page.evaluate(() => booting);
    const round = await app.page.evaluate(async (capes) => {
      showTab('home');
      await new Promise((r) => requestAnimationFrame(() => r()));
      const t0 = performance.now();
      showTab('skins');
      while (document.querySelectorAll('#skinsBox .sk-card.cape').length < capes) await new Promise((r) => setTimeout(r, 2));
      await skinsDrawn();
      await Promise.all(imageCache.values());
      await new Promise((r) => requestAnimationFrame(() => r()));
      return {
        seconds: (performance.now() - t0) / 1000,
        cards: document.querySelectorAll('#skinsBox .sk-card').length,
        decoded: imageCache.size,
      };
    }, CAPES);
    rounds.push(round.seconds);
    if (!draw || round.seconds < draw.seconds) draw = round;
  }
  console.log(`draw rounds ${rounds.map((s) => s.toFixed(3)).join(' ')}`);
  console.log(`cards ${draw.cards}, images decoded ${draw.decoded} (one per source, for the cards near the view)`);
  console.log(`skins_list ${SKINS} ${list.toFixed(3)}s | draw ${SKINS + CAPES} ${draw.seconds.toFixed(3)}s`);
} finally {
  await app.close();
}
