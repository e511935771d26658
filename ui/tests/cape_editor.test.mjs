// The figures of the Skins view and the cape editor, driven in the page served by zarvo-bridge: chosen pixels of
// the front and back figures for both skin layouts, the outside face of a large cape, and the editor's brushes,
// mask, fill, undo limit and closing.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let app;
let page;

before(async () => {
  app = await openPage();
  page = app.page;
  // Fixtures whose every pixel tells where it came from: red = 4·x, green = 4·y of the source pixel.
  await page.evaluate(() => {
    const make = (w, h, paint) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      const img = ctx.createImageData(w, h);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const v = paint(x, y);
        if (v) img.data.set(v, (y * w + x) * 4);
      }
      ctx.putImageData(img, 0, 0);
      return c.toDataURL('image/png');
    };
    const coded = (x, y) => [x * 4, y * 4, 100, 255];
    // Overlay areas stay transparent except one hat pixel and one sleeve pixel, so the base parts show.
    const overlay = (x, y) => (y >= 32 && y < 48) || (y >= 48 && (x < 16 || x >= 48)) || (y < 16 && x >= 32);
    const marked = (x, y) => (x === 41 && y === 9) || (x === 53 && y === 53);
    window.__fx = {
      modern: make(64, 64, (x, y) => (overlay(x, y) && !marked(x, y) ? null : coded(x, y))),
      old: make(64, 32, (x, y) => (overlay(x, y) && !marked(x, y) ? null : coded(x, y))),
      cape: make(64, 32, (x, y) => [x * 4, y * 4, 200, 255]),
      bigCape: make(128, 64, (x, y) => [Math.floor(x / 2) * 4, Math.floor(y / 2) * 4, 200, 255]),
    };
    window.__px = (canvas, fx, fy, k = 6) => Array.from(canvas.getContext('2d').getImageData(fx * k + (k >> 1), fy * k + (k >> 1), 1, 1).data);
  });
});

after(() => app?.close());

const src = (x, y, b = 100) => [x * 4, y * 4, b, 255];
const NONE = [0, 0, 0, 0];

describe('figures', () => {
  test('front and back figures take each part from its place in both layouts', async () => {
    const cases = [
      // layout, slim, figure, [figure x, figure y, expected colour]
      ['modern', true, 'front', [[4, 20, src(4, 20)], [8, 20, src(20, 52)], [4, 8, src(20, 20)], [0, 8, NONE],
        [1, 8, src(44, 20)], [3, 8, src(46, 20)], [12, 8, src(36, 52)], [14, 8, src(38, 52)], [15, 8, NONE],
        [4, 0, src(8, 8)], [5, 1, src(41, 9)], [13, 9, src(53, 53)]]],
      ['modern', true, 'back', [[8, 20, src(12, 20)], [4, 20, src(28, 52)], [4, 8, src(32, 20)], [12, 8, src(51, 20)],
        [15, 8, NONE], [0, 8, NONE], [1, 8, src(43, 52)], [3, 8, src(45, 52)], [4, 0, src(24, 8)]]],
      ['old', false, 'front', [[4, 20, src(4, 20)], [8, 20, src(7, 20)], [11, 20, src(4, 20)], [0, 8, src(44, 20)],
        [12, 8, src(47, 20)], [15, 8, src(44, 20)], [5, 1, src(41, 9)], [4, 0, src(8, 8)]]],
      ['old', false, 'back', [[8, 20, src(12, 20)], [4, 20, src(15, 20)], [7, 20, src(12, 20)], [12, 8, src(52, 20)],
        [0, 8, src(55, 20)], [3, 8, src(52, 20)], [4, 0, src(24, 8)]]],
    ];
    for (const [layout, slim, which, points] of cases) {
      const got = await page.evaluate(async ([layout, slim, which, points]) => {
        const img = await loadImage(window.__fx[layout]);
        const c = document.createElement('canvas');
        if (which === 'front') drawSkin(c, img, slim);
        else drawBackView(c, img, slim, null);
        return { size: [c.width, c.height], colours: points.map(([x, y]) => window.__px(c, x, y)) };
      }, [layout, slim, which, points]);
      assert.deepEqual(got.size, [96, 192], `${layout} ${which}`);
      assert.deepEqual(got.colours, points.map((p) => p[2]), `${layout} ${slim ? 'slim' : 'classic'} ${which}`);
    }
  });

  test('a 128x64 cape shows the same outside face as a 64x32 one, on the back and flat', async () => {
    const got = await page.evaluate(async () => {
      const skin = await loadImage(window.__fx.modern);
      const out = {};
      for (const key of ['cape', 'bigCape']) {
        const cape = await loadImage(window.__fx[key]);
        const back = document.createElement('canvas');
        drawBackView(back, skin, false, cape);
        const flat = document.createElement('canvas');
        drawCapeFlat(flat, cape);
        out[key] = {
          back: [[3, 8], [12, 23], [2, 8]].map(([x, y]) => window.__px(back, x, y)),
          flat: [[0, 0], [9, 15]].map(([x, y]) => window.__px(flat, x, y)),
          flatSize: [flat.width, flat.height],
        };
      }
      return out;
    });
    const face = { back: [src(1, 1, 200), src(10, 16, 200), src(46, 52)], flat: [src(1, 1, 200), src(10, 16, 200)], flatSize: [60, 96] };
    assert.deepEqual(got.cape, face);
    assert.deepEqual(got.bigCape, face);
  });

  test('the content id matches 64-bit FNV-1a and Base64 survives a round trip in slices', async () => {
    const fnv = (bytes) => {
      let h = 0xcbf29ce484222325n;
      for (const b of bytes) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
      return h.toString(16).padStart(16, '0');
    };
    const big = Array.from({ length: 70000 }, (_, i) => (i * 7919) % 256);
    for (const bytes of [[], [0], [255, 0, 97], big]) {
      const got = await page.evaluate((b) => {
        const arr = new Uint8Array(b);
        const b64 = b64FromBytes(arr);
        const back = Array.from(bytesFromDataUrl('data:image/png;base64,' + b64));
        return { id: fnv64Hex(arr), b64, same: back.length === b.length && back.every((v, i) => v === b[i]) };
      }, bytes);
      assert.equal(got.id, fnv(bytes), `${bytes.length} bytes`);
      assert.equal(got.b64, Buffer.from(bytes).toString('base64'));
      assert.equal(got.same, true);
    }
  });
});

describe('cape editor', () => {
  // The set of painted pixels as "x,y" texts.
  const painted = () => page.evaluate(() => {
    const d = CE.ctx.getImageData(0, 0, 64, 32).data;
    const out = [];
    for (let i = 0; i < 64 * 32; i++) if (d[i * 4 + 3]) out.push(`${i % 64},${Math.floor(i / 64)}`);
    return out;
  });
  const maskCount = () => page.evaluate(() => {
    let n = 0;
    for (let y = 0; y < 32; y++) for (let x = 0; x < 64; x++) if (inCapeMask(x, y)) n++;
    return n;
  });
  const open = (opts) => page.evaluate((o) => openCapeEditor(o), opts || {});
  // The page position of the middle of texture pixel x, y.
  async function at(x, y) {
    const box = await page.$eval('#ceCanvas', (c) => { const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
    return [box[0] + ((x + 0.5) * box[2]) / 64, box[1] + ((y + 0.5) * box[3]) / 32];
  }
  async function click(x, y) {
    const [px, py] = await at(x, y);
    await page.mouse.click(px, py);
  }
  async function forceClose() {
    await page.evaluate(() => { CE.dirty = false; return closeCapeEditor(); });
  }

  test('brushes of 1 to 4 pixels paint the squares around the pointer', async () => {
    await open();
    assert.equal(await page.$eval('#capeEditor', (d) => d.open), true);
    assert.equal(await page.textContent('#capeEditor h3'), 'Cape editor');
    assert.equal(await page.inputValue('#ceName'), 'My cape');
    const squares = {
      1: ['5,5'],
      2: ['4,4', '5,4', '4,5', '5,5'],
      3: ['4,4', '5,4', '6,4', '4,5', '5,5', '6,5', '4,6', '5,6', '6,6'],
      4: ['3,3', '4,3', '5,3', '6,3', '3,4', '4,4', '5,4', '6,4', '3,5', '4,5', '5,5', '6,5', '3,6', '4,6', '5,6', '6,6'],
    };
    for (const [size, want] of Object.entries(squares)) {
      await page.evaluate(() => CE.ctx.clearRect(0, 0, 64, 32));
      await page.selectOption('#ceSize', size);
      await click(5, 5);
      assert.deepEqual((await painted()).sort(), want.sort(), `brush ${size}`);
    }
    // The stroke was painted in the chosen colour, with full alpha.
    const colour = await page.evaluate(() => Array.from(CE.ctx.getImageData(5, 5, 1, 1).data));
    assert.deepEqual(colour, [0x8b, 0x5c, 0xf6, 255]);
    await forceClose();
  });

  test('a stroke across the shade changes only the used rectangles, and a fill covers exactly them', async () => {
    await open();
    await page.selectOption('#ceSize', '4');
    const [x0, y0] = await at(0, 8);
    const [x1, y1] = await at(63, 8);
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1, { steps: 12 });
    await page.mouse.up();
    const stroke = await painted();
    const outside = await page.evaluate((list) => list.filter((p) => !inCapeMask(...p.split(',').map(Number))), stroke);
    assert.deepEqual(outside, []);
    // Rows 6 to 9 of both faces and the two side strips, nothing from x 22 on.
    assert.equal(stroke.length, 22 * 4);

    await page.evaluate(() => CE.ctx.clearRect(0, 0, 64, 32));
    await page.click('#ceTools [data-tool="fill"]');
    await click(30, 20);
    assert.deepEqual(await painted(), [], 'a fill outside the used area does nothing');
    await click(5, 5);
    const filled = await painted();
    assert.equal(filled.length, await maskCount());
    assert.equal(filled.length, 372);
    const recent = await page.$$eval('#ceRecent .ce-sw', (s) => s.map((b) => b.title));
    assert.deepEqual(recent, ['#8b5cf6']);
    await forceClose();
  });

  test('undo keeps the last 60 steps: the 61st stroke drops the oldest, Undo is disabled after 60', async () => {
    await open();
    assert.equal(await page.$eval('#ceUndo', (b) => b.disabled), true);
    for (let i = 0; i < 61; i++) await click(1 + (i % 10), 1 + Math.floor(i / 10));
    assert.equal(await page.evaluate(() => CE.undo.length), 60);
    for (let i = 0; i < 60; i++) await page.click('#ceUndo');
    assert.equal(await page.$eval('#ceUndo', (b) => b.disabled), true);
    // The empty texture before the first stroke was dropped: the first stroke stays.
    assert.deepEqual(await painted(), ['1,1']);
    await page.keyboard.press('Control+y');
    assert.deepEqual((await painted()).sort(), ['1,1', '2,1']);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await painted(), ['1,1']);
    await forceClose();
  });

  test('Escape asks before a drawing is dropped, closes a clean editor at once', async () => {
    await open();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#capeEditor').open);
    assert.equal(await page.$eval('#confirmDialog', (d) => d.open), false);

    await open();
    await click(3, 3);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#confirmDialog').open);
    assert.equal(await page.textContent('#confirmTitle'), 'Discard your drawing?');
    assert.equal(await page.textContent('#confirmOk'), 'Discard');
    await page.click('#confirmDialog button[value="cancel"]');
    await page.waitForFunction(() => !document.querySelector('#confirmDialog').open);
    assert.equal(await page.$eval('#capeEditor', (d) => d.open), true);
    assert.deepEqual(await painted(), ['3,3']);

    await page.click('#ceCancel');
    await page.waitForFunction(() => document.querySelector('#confirmDialog').open);
    await page.click('#confirmOk');
    await page.waitForFunction(() => !document.querySelector('#capeEditor').open);
  });

  test('at 980x640 the editor fits in both languages: its buttons, a canvas to paint on and whole labels', async () => {
    assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [980, 640]);
    const labels = {
      de: ['Außenseite (von hinten zu sehen)', 'Innenseite'],
      en: ['Outside (seen from behind)', 'Inside'],
    };
    try {
      for (const lang of ['de', 'en']) {
        await page.evaluate((l) => setLanguage(l), lang);
        await open();
        const seen = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          const inView = (r) => r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          const reached = (e) => {
            const r = box(e);
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return hit === e || e.contains(hit);
          };
          const dialog = document.querySelector('#capeEditor');
          const within = (r, outer) => r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom;
          const buttons = ['#ceCancel', '#ceSave'].map((sel) => {
            const b = document.querySelector(sel);
            return [sel, inView(box(b)) && within(box(b), box(dialog)), reached(b)];
          });
          const canvas = document.querySelector('#ceCanvas');
          const board = box(document.querySelector('#ceBoard'));
          const shown = [...document.querySelectorAll('#ceBoard .ce-label')].map((l) => ({
            text: l.textContent,
            whole: l.scrollWidth <= l.clientWidth && l.scrollHeight <= l.clientHeight,
            onBoard: within(box(l), board),
            size: parseFloat(getComputedStyle(l).fontSize),
            rect: box(l).toJSON(),
          }));
          const keys = document.querySelector('#ceKeys');
          return {
            buttons,
            keys: [inView(box(keys)) && within(box(keys), box(dialog)), keys.scrollWidth <= keys.clientWidth],
            canvas: [box(canvas).width, box(canvas).height, inView(box(canvas)), reached(canvas)],
            scrolls: dialog.scrollHeight > dialog.clientHeight,
            tools: document.querySelector('#ceTools').scrollHeight <= document.querySelector('#ceTools').clientHeight,
            shown,
          };
        });
        assert.deepEqual(seen.buttons, [['#ceCancel', true, true], ['#ceSave', true, true]], lang);
        assert.deepEqual(seen.keys, [true, true], `${lang}: the keyboard hint is shown whole`);
        const [w, h, canvasInView, canvasReached] = seen.canvas;
        assert.ok(w >= 448 && h >= 224 && canvasInView && canvasReached, `${lang}: canvas ${w}x${h}, in view ${canvasInView}`);
        assert.equal(seen.scrolls, false, `${lang}: the dialog needs no scrolling`);
        assert.equal(seen.tools, true, `${lang}: the tool column needs no scrolling`);
        assert.deepEqual(seen.shown.map((l) => [l.text, l.whole, l.onBoard]), labels[lang].map((text) => [text, true, true]), lang);
        for (const l of seen.shown) assert.ok(l.size >= 11, `${lang}: "${l.text}" at ${l.size} px`);
        const [outside, inside] = seen.shown.map((l) => l.rect);
        assert.ok(outside.right <= inside.left, `${lang}: the labels do not run into each other`);

        // The corners of the used area take paint where they are shown; "Show guide" hides the labels too.
        await click(1, 1);
        await click(21, 16);
        assert.deepEqual((await painted()).sort(), ['1,1', '21,16']);
        await page.click('.ce-switch:has-text("' + (lang === 'de' ? 'Hilfslinien zeigen' : 'Show guide') + '") input');
        assert.deepEqual(await page.$$eval('#ceBoard .ce-label', (l) => l.map((e) => e.checkVisibility())), [false, false]);
        // Save is reached where it stands: with an empty outside it refuses.
        await page.evaluate(() => CE.ctx.clearRect(0, 0, 64, 32));
        const save = await page.$eval('#ceSave', (b) => { const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
        await page.mouse.click(...save);
        await page.waitForSelector(`#toasts .toast.err >> text=${lang === 'de' ? 'Zeichne zuerst etwas auf die Außenseite' : 'Draw something on the outside first'}`);
        await forceClose();
      }
    } finally {
      await page.evaluate(() => setLanguage('en'));
    }
  });

  test('by keyboard alone: Tab reaches the canvas, the arrows move its cursor, Space and Enter use each tool, the cape is saved', async () => {
    // A cape to edit with two marked pixels: one to pick its colour, one to erase.
    const start = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 32;
      const ctx = c.getContext('2d');
      const img = ctx.createImageData(64, 32);
      img.data.set([0x12, 0x34, 0x56, 255], (5 * 64 + 5) * 4);
      img.data.set([0xff, 0, 0, 255], (8 * 64 + 8) * 4);
      ctx.putImageData(img, 0, 0);
      return c.toDataURL('image/png');
    });
    await open({ name: 'Old', src: start });
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Keyed');
    let tabs = 0;
    while (await page.evaluate(() => document.activeElement?.id) !== 'ceCanvas') {
      assert.ok(++tabs < 60, 'Tab reaches the canvas');
      await page.keyboard.press('Tab');
    }
    const named = await page.$eval('#ceCanvas', (c) => {
      const hint = document.getElementById(c.getAttribute('aria-describedby'));
      return [c.getAttribute('role'), c.getAttribute('aria-label'), hint.textContent, hint.checkVisibility()];
    });
    assert.deepEqual(named, ['application', 'Cape canvas',
      'On the canvas: arrow keys move the cursor, Space or Enter uses the tool, B E G I choose it.', true]);
    // The cursor frames the texture pixel it stands on, here the first of the outside face.
    const cursorAt = () => page.evaluate(() => {
      const cursor = document.querySelector('#ceCursor');
      if (!cursor.checkVisibility()) return null;
      const c = document.querySelector('#ceCanvas').getBoundingClientRect();
      const r = cursor.getBoundingClientRect();
      const px = c.width / 64;
      return [(r.left - c.left) / px, (r.top - c.top) / px, r.width / px, r.height / px].map((v) => Math.round(v * 10) / 10);
    });
    assert.deepEqual(await cursorAt(), [1, 1, 1, 1]);
    const keys = async (...list) => { for (const key of list) await page.keyboard.press(key); };
    // Three steps left stop at the texture's edge, on the side strip.
    await keys('ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'Space');
    assert.deepEqual(await cursorAt(), [0, 1, 1, 1]);
    await keys('ArrowRight', 'ArrowRight', 'ArrowRight', 'Enter');
    // The picker takes the marked colour, the pencil paints with it.
    await keys('i', 'ArrowRight', 'ArrowRight', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'Space');
    assert.equal(await page.evaluate(() => CE.color), '#123456');
    await keys('b', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'Space');
    // The eraser clears the other marked pixel; the cursor shows a 2-pixel brush as the square it paints.
    await keys('e', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight',
      'ArrowDown', 'ArrowDown', 'ArrowDown', 'Space');
    await page.selectOption('#ceSize', '2');
    await page.focus('#ceCanvas');
    assert.deepEqual(await cursorAt(), [7, 7, 2, 2]);
    assert.equal(await page.evaluate(() => CE.undo.length), 4, 'each paint is one step to undo; the picker is none');
    // Away from the canvas the cursor is not shown.
    await page.keyboard.press('Tab');
    assert.equal(await cursorAt(), null);
    while (await page.evaluate(() => document.activeElement?.id) !== 'ceSave') {
      assert.ok(++tabs < 120, 'Tab reaches Save');
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#capeEditor').open);
    const saved = await page.evaluate(async () => {
      const entry = CP.custom.find((c) => c.name === 'Keyed');
      const img = await loadImage(entry.image);
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 32;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const d = ctx.getImageData(0, 0, 64, 32).data;
      const out = {};
      for (let i = 0; i < 64 * 32; i++) if (d[i * 4 + 3]) out[`${i % 64},${Math.floor(i / 64)}`] = Array.from(d.slice(i * 4, i * 4 + 4));
      return out;
    });
    const violet = [0x8b, 0x5c, 0xf6, 255];
    assert.deepEqual(saved, { '0,1': violet, '3,1': violet, '1,5': [0x12, 0x34, 0x56, 255], '5,5': [0x12, 0x34, 0x56, 255] });
    assert.deepEqual(app.errors, []);
  });

  test('tool keys, the picker and an empty outside on saving', async () => {
    await open();
    await page.evaluate(() => {
      const d = CE.ctx.createImageData(1, 1);
      d.data.set([0x12, 0x34, 0x56, 255]);
      CE.ctx.putImageData(d, 14, 4);
    });
    await page.focus('#ceTools [data-tool="pencil"]');
    await page.keyboard.press('i');
    assert.equal(await page.evaluate(() => CE.tool), 'picker');
    await click(14, 4);
    assert.equal(await page.evaluate(() => CE.color), '#123456');
    assert.equal(await page.inputValue('#ceColor'), '#123456');
    // Typing in the name field is not a tool key.
    await page.focus('#ceName');
    await page.keyboard.press('e');
    assert.equal(await page.evaluate(() => CE.tool), 'picker');
    await page.click('#ceTools [data-tool="eraser"]');
    await page.click('#ceTools .ce-palette .ce-sw >> nth=0');
    assert.deepEqual(await page.evaluate(() => [CE.tool, CE.color]), ['pencil', '#000000']);

    // Only the inside has a pixel: saving refuses and stays open.
    await page.click('#ceSave');
    await page.waitForSelector('#toasts .toast.err >> text=Draw something on the outside first');
    assert.equal(await page.$eval('#capeEditor', (d) => d.open), true);
    await forceClose();
    assert.deepEqual(app.errors, []);
  });
  test('the swatches are one Tab stop: the arrows move among them by place and row, Enter takes a colour, Tab goes on past them', async () => {
    await open();
    // Colours used lately join the palette's stop, in a short row of their own below the palette's four.
    await page.evaluate(() => { CE.recent = []; ceRemember('#123456'); ceRemember('#abcdef'); });
    await page.$eval('#ceTools .ce-sw', (b) => b.focus());
    const onSwatch = () => page.evaluate(() => {
      const all = [...document.querySelectorAll('#ceTools .ce-sw')];
      return all.indexOf(document.activeElement);
    });
    assert.equal(await onSwatch(), 0);
    const stops = await page.$$eval('#ceTools .ce-sw', (all) => all.filter((b) => b.tabIndex >= 0).length);
    assert.equal(stops, 1, 'one swatch is in Tab order');
    const total = await page.$$eval('#ceTools .ce-sw', (all) => all.length);
    assert.equal(total, 26);
    const moves = [['ArrowRight', 1], ['ArrowDown', 7], ['ArrowDown', 13], ['ArrowLeft', 12], ['ArrowUp', 6], ['ArrowDown', 12],
      ['ArrowDown', 18], ['ArrowDown', 24], ['ArrowDown', 24], ['ArrowUp', 18], ['ArrowRight', 19], ['ArrowDown', 25],
      ['End', total - 1], ['ArrowRight', total - 1], ['Home', 0], ['ArrowUp', 0]];
    for (const [key, want] of moves) {
      const from = await onSwatch();
      await page.keyboard.press(key);
      assert.equal(await onSwatch(), want, `${key} from ${from}`);
    }
    // Each swatch reads as its colour, the one in use as the chosen one of the group.
    const chosen = () => page.$$eval('#ceTools .ce-sw', (all) => all.filter((b) => b.getAttribute('aria-checked') === 'true')
      .map((b) => [b.getAttribute('role'), b.title, b.closest('[role="radiogroup"]')?.getAttribute('aria-label')]));
    assert.deepEqual(await chosen(), [['radio', await page.evaluate(() => CE.color), 'Colors']]);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    assert.deepEqual(await chosen(), [['radio', await page.evaluate(() => PALETTE[1]), 'Colors']]);
    await page.keyboard.press('Home');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => CE.color), await page.evaluate(() => document.activeElement.title));
    await page.keyboard.press('Tab');
    assert.equal(await onSwatch(), -1, 'Tab leaves the swatches');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await onSwatch(), total - 1, 'Shift+Tab comes back to the swatch last used');
    await forceClose();
    assert.deepEqual(app.errors, []);
  });
});

describe('the view\'s figures', () => {
  // Enough library skins that the default skins lie far below the view.
  const SKINS = 30;
  const drawn = (id) => page.$eval(`#skinsBox .sk-card[data-id="${id}"] canvas`, (c) =>
    c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0));

  before(async () => {
    const images = await page.evaluate((n) => Array.from({ length: n }, (_, i) => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 64;
      const ctx = c.getContext('2d');
      ctx.fillStyle = `rgb(${i * 8}, 90, 160)`;
      ctx.fillRect(0, 0, 64, 64);
      return c.toDataURL('image/png');
    }), SKINS);
    for (const [i, data] of images.entries()) {
      const res = await app.bridge.invoke('skin_add_data', { data, name: `Figure ${i}` });
      assert.equal(res.status, 200, JSON.stringify(res.body));
    }
    await page.evaluate(async () => {
      showTab('skins');
      await loadSkins();
      await renderSkins();
    });
  });

  test('a card far below is drawn once it is scrolled near, a card in view at once', async () => {
    const first = await page.$eval('#skinsBox .sk-section[data-key="your"] .sk-card', (c) => c.dataset.id);
    assert.equal(await drawn(first), true);
    assert.equal(await drawn('zuri'), false, 'the last default card is far below and not drawn yet');
    await page.$eval('#skinsBox .sk-card[data-id="zuri"]', (c) => c.scrollIntoView());
    await page.waitForFunction(() => {
      const c = document.querySelector('#skinsBox .sk-card[data-id="zuri"] canvas');
      return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
    });
    await page.$eval('#tab-skins', (t) => { t.scrollTop = 0; });
  });

  test('a new render keeps drawn figures and decodes nothing again; a model change draws that card anew', async () => {
    const ids = await page.$$eval('#skinsBox .sk-section[data-key="your"] .sk-card', (cards) => cards.map((c) => c.dataset.id));
    assert.equal(ids.length, SKINS);
    const result = await page.evaluate(async (ids) => {
      const canvas = (id) => document.querySelector(`#skinsBox .sk-card[data-id="${id}"] canvas`);
      const before = ids.map(canvas);
      let made = 0;
      const Plain = window.Image;
      window.Image = class extends Plain {
        constructor(...args) {
          super(...args);
          made++;
        }
      };
      try {
        await renderSkins();
        const kept = ids.filter((id, i) => canvas(id) === before[i]).length;
        const entry = SK.entries.find((e) => e.id === ids[0]);
        const select = document.querySelector(`#skinsBox .sk-card[data-id="${ids[0]}"] .sk-model`);
        select.value = 'slim';
        select.dispatchEvent(new Event('change'));
        while (entry.variant !== 'slim' || canvas(ids[0]) === before[0]) await new Promise((r) => setTimeout(r, 5));
        await skinsDrawn();
        return { kept, decodes: made, replaced: canvas(ids[0]) !== before[0], othersKept: canvas(ids[1]) === before[1] };
      } finally {
        window.Image = Plain;
      }
    }, ids);
    assert.deepEqual(result, { kept: SKINS, decodes: 0, replaced: true, othersKept: true });
    assert.equal(await drawn(ids[0]), true, 'the slim figure of the changed card is drawn');
    assert.deepEqual(app.errors, []);
  });
});
