// Names from users and services in the page, through zarvo-bridge against the Modrinth fake: characters that
// steer the writing direction stay inside the name, and a long unbroken name ends in an ellipsis within the
// window, whole in its title.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';

let fakes;
let app;
let page;
// Answers of discover_search the page gets instead of the fake's, while set.
let searchAnswer = null;
// Players put into the answers about servers while set.
let serverPlayers = null;
let longId;

const SPOOF = '\u202Eevil.jar\u202Dgpj..jar';
const LONG = 'Supercalifragilisticexpialidocious'.repeat(4);
// As long as an instance's name may be, in wide letters.
const WIDE = 'W'.repeat(40);
const LONG_FILE = `${'Mmm'.repeat(30)}.jar`;
// As a settings file or a backup may bring it, past what the page lets one type.
const LONG_GROUP = 'Group'.repeat(30);

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  app = await openPage({
    env: fakes.env,
    beforeGoto: (p) => p.route('**/invoke/discover_search', (route) => (searchAnswer
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(searchAnswer) })
      : route.continue()))
      .then(() => p.route(/\/invoke\/server_(list|get)$/, async (route) => {
        if (!serverPlayers) return route.continue();
        const answer = await (await route.fetch()).json();
        const running = (s) => ({ ...s, state: 'running', players: serverPlayers });
        return route.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify(Array.isArray(answer) ? answer.map(running) : running(answer)) });
      })),
  });
  page = app.page;
  const ok = pageCommands(page).ok;
  await ok('create_instance', { name: 'Fab', mcVersion: '1.20.1', loader: 'fabric' });
  longId = (await ok('create_instance', { name: WIDE, mcVersion: '1.20.1', loader: 'vanilla' })).id;
  await ok('create_instance', { name: SPOOF, mcVersion: '1.20.1', loader: 'fabric' });
  assert.ok(longId);
  const mods = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'fab', 'game', 'mods');
  fs.mkdirSync(mods, { recursive: true });
  fs.writeFileSync(path.join(mods, SPOOF), 'not really a jar');
  fs.writeFileSync(path.join(mods, LONG_FILE), 'not really a jar');
  const server = path.join(app.bridge.dirs.data, 'net.pellorin.zarvo', 'servers', 'long');
  fs.mkdirSync(path.join(server, 'data'), { recursive: true });
  fs.writeFileSync(path.join(server, 'server.json'), JSON.stringify({ id: 'long', name: LONG, software: 'paper', mc_version: '1.21.4', created: 1 }));
  await page.evaluate(() => refresh());
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const hit = (title, author) => ({ total_hits: 1, hits: [{ project_id: 'AANobbMI', slug: 'x', title, author, downloads: 12345,
  description: 'A description of one word: ' + 'x'.repeat(300), icon_url: '', categories: [], versions: ['1.20.1'] }] });

// Runs in the page: the horizontal extent of each drawn character of `selector`'s text, in text order, split into
// the characters of `name` (found in the text) and those before and after it.
function glyphsAround([selector, name]) {
  const node = document.querySelector(selector);
  if (!node) return null;
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  const chars = [];
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    for (let i = 0; i < text.length; i++) chars.push([text, i]);
  }
  const whole = chars.map(([text, i]) => text.data[i]).join('');
  const at = whole.indexOf(name);
  const parts = { before: [], name: [], after: [] };
  chars.forEach(([text, i], k) => {
    const range = document.createRange();
    range.setStart(text, i);
    range.setEnd(text, i + 1);
    const box = range.getBoundingClientRect();
    if (box.width === 0) return;
    const part = k < at ? 'before' : k < at + name.length ? 'name' : 'after';
    parts[part].push([box.left, box.right]);
  });
  return { found: at >= 0, ...parts };
}

function assertIsolated(what, { found, before, name, after }) {
  assert.ok(found, `${what}: the name is in the text`);
  assert.ok(name.length > 0 && after.length > 0, `${what}: characters drawn`);
  const nameLeft = Math.min(...name.map(([l]) => l));
  const nameRight = Math.max(...name.map(([, r]) => r));
  for (const [l, r] of before) assert.ok(r <= nameLeft + 0.5, `${what}: a character before the name is drawn at ${l}–${r}, within the name's ${nameLeft}–${nameRight}`);
  for (const [l] of after) assert.ok(l >= nameRight - 0.5, `${what}: a character after the name is drawn at ${l}, within the name's ${nameLeft}–${nameRight}`);
  // The text of the line keeps its own order.
  const lefts = [...before, ...after].map(([l]) => l);
  assert.deepEqual(lefts, [...lefts].sort((a, b) => a - b), `${what}: the text around the name keeps its order`);
}

describe('names that steer the writing direction', () => {
  test('do not reorder the text around them', async () => {
    await page.evaluate(async () => { setCfg('instancePage.layout', 'modern'); await openDetail('fab'); setMTab('content'); });
    await until((name) => [...document.querySelectorAll('#mRows .m-row')].some((r) => r.textContent.includes(name)), SPOOF);
    // The question before the file is removed names it inside the sentence.
    const shown = await page.evaluate((name) => {
      const row = [...document.querySelectorAll('#mRows .m-row')].find((r) => r.textContent.includes(name));
      row.querySelector('button.danger').click();
      return row.querySelector('.m-name .t').textContent;
    }, SPOOF);
    assert.ok(shown.includes('\u202E'), shown);
    await until(() => document.querySelector('#confirmDialog[open]'));
    try {
      assertIsolated('the question', await page.evaluate(glyphsAround, ['#confirmTitle', shown]));
    } finally {
      await page.evaluate(() => document.querySelector('#confirmDialog').close());
    }

    // A result's author, inside "by … · … downloads", in English and German.
    searchAnswer = hit('Sodium', SPOOF);
    try {
      for (const lang of ['en', 'de']) {
        await page.evaluate(async (l) => { setLanguage(l); showTab('discover'); await discoverSearch(); }, lang);
        // The list may be drawn again while its first answer arrives.
        let seen = null;
        for (let i = 0; i < 20 && !seen?.found; i++) {
          await until((name) => document.querySelector('#dResults .item .d')?.textContent.includes(name), SPOOF);
          seen = await page.evaluate(glyphsAround, ['#dResults .item .d', SPOOF]);
        }
        assertIsolated(`the author line (${lang})`, seen);
      }
    } finally {
      searchAnswer = null;
      await page.evaluate(() => setLanguage('en'));
    }

    // A running server's player line, with another player after the name.
    serverPlayers = [SPOOF, 'Ann'];
    try {
      await page.evaluate(() => showTab('servers'));
      await until(() => document.querySelector('.srv-card[data-id="long"], .srv-page-head'));
      if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
      await page.evaluate(() => refresh());
      await until(() => document.querySelector('.srv-card[data-id="long"] .srv-players'));
      await page.click('.srv-card[data-id="long"] .srv-actions button:nth-child(2)');
      await until((name) => document.querySelector('.srv-page-head ~ * .srv-players, #srvRoot .srv-top .srv-players')?.textContent.includes(name), SPOOF);
      assertIsolated('the player line', await page.evaluate(glyphsAround, ['#srvRoot .srv-top .srv-players', SPOOF]));
    } finally {
      serverPlayers = null;
      await page.click('.srv-page-head button');
    }

    // The Install dialog's choice of instance: an option holds text only, so the name is isolated by marks.
    const options = await page.evaluate(async () => {
      await openInstallDialog({ project_id: 'AANobbMI', title: 'Sodium' }, 'mod');
      const texts = [...document.querySelectorAll('#idInstance option')].map((o) => o.text);
      document.querySelector('#installDialog').close();
      return texts;
    });
    const spoofed = options.filter((text) => text.includes(SPOOF));
    assert.equal(spoofed.length, 1, JSON.stringify(options));
    assert.ok(spoofed[0].startsWith(`\u2068${SPOOF}\u2069 (`), JSON.stringify(spoofed[0]));
  });
});

describe('long unbroken names', () => {
  // Runs in the page: for each selector, whether the element is drawn within the window, cut with an ellipsis,
  // and its title; and whether the view scrolls sideways.
  const fit = (selectors) => {
    const view = document.querySelector('.tab.active');
    return {
      sideways: view.scrollWidth > view.clientWidth,
      parts: selectors.map((selector) => {
        const node = document.querySelector(selector);
        if (!node) return { selector, missing: true };
        const box = node.getBoundingClientRect();
        const cut = node.scrollWidth > node.clientWidth;
        return { selector, within: box.left >= 0 && box.right <= innerWidth, cut,
          ellipsis: !cut || getComputedStyle(node).textOverflow === 'ellipsis', title: node.title || node.closest('[title]')?.title };
      }),
    };
  };
  const views = [
    ['instance page', async () => {
      await page.evaluate(async (id) => {
        instMeta(id).tags = ['Tag' + 'x'.repeat(150)];
        setCfg('instancePage.layout', 'modern');
        await openDetail(id);
      }, longId);
    }, ['#mName', '#mCrumb .cut', '#mTags .tag .cut'], [WIDE, WIDE, 'Tag' + 'x'.repeat(150)]],
    ['classic instance page', async () => {
      await page.evaluate(async (id) => { setCfg('instancePage.layout', 'classic'); await openDetail(id); }, longId);
    }, ['#dName'], [WIDE]],
    ['server page', async () => {
      await page.evaluate(() => showTab('servers'));
      await until(() => document.querySelector('.srv-card[data-id="long"], .srv-page-head'));
      // A server page left open goes back to the list.
      if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
      await until(() => document.querySelector('.srv-card[data-id="long"]'));
      await page.click('.srv-card[data-id="long"] .srv-actions button:nth-child(2)');
      await until(() => document.querySelector('.srv-page-head .srv-title'));
    }, ['.srv-page-head .srv-title'], [LONG]],
    ['content rows', async () => {
      await page.evaluate(async () => { setCfg('instancePage.layout', 'modern'); await openDetail('fab'); setMTab('content'); });
      // The row of the fixture's long file, marked for the selectors below.
      await until((file) => {
        const row = [...document.querySelectorAll('#mRows .m-row')].find((r) => r.dataset.key?.includes(file));
        if (row) row.id = 'longRow';
        return row;
      }, LONG_FILE);
    }, ['#longRow .m-name .t', '#longRow .m-cell .d'], [LONG_FILE.replace(/\.jar$/, ''), LONG_FILE]],
    ['server card', async () => {
      await page.evaluate(() => showTab('servers'));
      await until(() => document.querySelector('.srv-card[data-id="long"], .srv-page-head'));
      if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
      await until(() => document.querySelector('.srv-card[data-id="long"]'));
    }, ['.srv-card[data-id="long"] .srv-name'], [LONG]],
    ['Library group', async () => {
      await page.evaluate((name) => {
        libCfg().groups = [{ id: 'glong', name, collapsed: false }];
        showTab('instances');
        renderLibraryItems();
      }, LONG_GROUP);
      await until(() => document.querySelector('#grid .lib-gname'));
    }, ['#grid .lib-gname'], [LONG_GROUP]],
    ['Discover', async () => {
      searchAnswer = hit(LONG, LONG);
      await page.evaluate(async () => { showTab('discover'); await discoverSearch(); });
      await until((name) => document.querySelector('#dResults .item .t')?.textContent === name, LONG);
    }, ['#dResults .item .t', '#dResults .item .d.cut'], [LONG, `by ${LONG} · 12.3k downloads`]],
  ];
  for (const size of [{ width: 980, height: 640 }, { width: 1280, height: 800 }]) {
    test(`end in an ellipsis within a ${size.width}x${size.height} window, whole on hover`, async () => {
      await page.setViewportSize(size);
      try {
        let cut = 0;
        for (const [view, show, selectors, titles] of views) {
          await show();
          const seen = await page.evaluate(fit, selectors);
          assert.equal(seen.sideways, false, `${view}: the view scrolls sideways`);
          seen.parts.forEach((part, i) => {
            cut += part.cut ? 1 : 0;
            assert.deepEqual({ ...part, cut: undefined }, { selector: selectors[i], within: true, cut: undefined, ellipsis: true, title: titles[i] }, view);
          });
        }
        // Most names are too long for either window.
        assert.ok(cut >= 3, `${cut} names cut`);
      } finally {
        searchAnswer = null;
      }
    });
  }
});
