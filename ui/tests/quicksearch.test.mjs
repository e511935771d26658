// Quick search, shortcuts, the scheduled content checks and the result-list feed, in Chromium against the
// loopback bridge. Instances are put into the page's library list directly.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const inst = (id, name, mc = '1.21.1', loader = 'vanilla') =>
  ({ id, name, mc_version: mc, loader, loader_version: null });

describe('quick search and shortcuts', () => {
  let app;
  before(async () => { app = await openPage(); });
  after(() => app.close());

  const setLibrary = (list, tags = {}) => app.page.evaluate(([l, tg]) => {
    LIB.list = l;
    for (const [id, t] of Object.entries(tg)) instMeta(id).tags = t;
  }, [list, tags]);
  const rows = (q) => app.page.evaluate((query) => qsRows(query).map((r) => [r.label, r.score]), q);

  test('scores rank instances; tags and version lift only to 1', async () => {
    await setLibrary([inst('a', 'Risky'), inst('b', 'My Sky World'), inst('c', 'Skyblock'),
      inst('d', 'Fabric Pack', '1.20.1', 'fabric'), inst('e', 'Tagged', '1.19'), inst('f', 'Other', '1.21')],
    { e: ['survival', 'sky'] });
    const scores = await app.page.evaluate(() => [['sky', 'Skyblock'], ['sky', 'My Sky World'], ['sky', 'Risky'],
      ['fbr', 'Fabric Pack'], ['x', 'Fabric Pack'], ['', 'anything'], ['pack', 'my_pack-2']].map(([q, s]) => qsScore(q, s)));
    assert.deepEqual(scores, [4, 3, 2, 1, 0, 1, 3]);
    assert.deepEqual((await rows('sky')).filter(([, s]) => s > 0).slice(0, 4),
      [['Skyblock', 4], ['My Sky World', 3], ['Risky', 2], ['Tagged', 1]]);
    assert.deepEqual(await rows('fbr'), [['Fabric Pack', 1]]);
    assert.deepEqual(await rows('1.20'), [['Fabric Pack', 1]]);
    const desc = await app.page.evaluate(() => qsRows('tagged')[0].desc);
    assert.equal(desc, '1.19 · Vanilla · survival, sky');
  });

  test('ten instances and an empty query: six rows and four actions; no match says so', async () => {
    await setLibrary(Array.from({ length: 10 }, (_, i) => inst(`i${i}`, `World ${i}`)));
    await app.page.keyboard.press('Control+k');
    assert.equal(await app.page.$eval('#qs', (e) => e.hidden), false);
    const labels = await app.page.$$eval('#qsList .qs-item', (items) => items.map((i) => i.querySelector('.grow div').textContent));
    assert.deepEqual(labels, ['World 0', 'World 1', 'World 2', 'World 3', 'World 4', 'World 5', 'Home', 'Library', 'Discover', 'Skins']);
    assert.equal(await app.page.$eval('#qsList .qs-item.sel', (e) => e.textContent.startsWith('W')), true);
    await app.page.keyboard.press('ArrowDown');
    await app.page.keyboard.press('ArrowUp');
    await app.page.keyboard.press('ArrowUp');
    assert.equal(await app.page.evaluate(() => QS.sel), 0);
    await app.page.fill('#qsInput', 'qqqzzz');
    assert.equal(await app.page.$eval('#qsList', (e) => e.textContent), 'No matches.');
    await app.page.fill('#qsInput', 'disc');
    await app.page.keyboard.press('Enter');
    assert.equal(await app.page.$eval('#qs', (e) => e.hidden), true);
    assert.equal(await app.page.evaluate(() => currentTab), 'discover');
  });

  test('Enter on a running instance and Shift+Enter open its page; Enter starts a stopped one', async () => {
    await setLibrary([inst('run', 'Running One'), inst('idle', 'Idle One')]);
    await app.page.evaluate(() => {
      window.calls = [];
      window.openDetail = (id) => calls.push(['open', id]);
      window.play = (id) => calls.push(['play', id]);
      games.run = 'running';
    });
    for (const [query, keys] of [['running', 'Enter'], ['idle', 'Shift+Enter'], ['idle', 'Enter']]) {
      await app.page.keyboard.press('Control+k');
      await app.page.fill('#qsInput', query);
      await app.page.keyboard.press(keys);
    }
    assert.deepEqual(await app.page.evaluate(() => calls), [['open', 'run'], ['open', 'idle'], ['play', 'idle']]);
    assert.match(await app.page.$eval('#toasts', (e) => e.textContent), /Starting Idle One…/);
    await app.page.evaluate(() => { delete games.run; });
  });

  test('shortcuts wait while a dialog or the quick search is open, except the quick search itself', async () => {
    await app.page.evaluate(() => { S.data.shortcuts.goHome = 'Ctrl+H'; showTab('skins'); });
    await app.page.evaluate(() => document.querySelector('#promptDialog').showModal());
    await app.page.keyboard.press('Control+h');
    assert.equal(await app.page.evaluate(() => currentTab), 'skins');
    await app.page.evaluate(() => document.querySelector('#promptDialog').close());
    await app.page.evaluate(() => openQuickSearch());
    await app.page.keyboard.press('Control+h');
    assert.equal(await app.page.evaluate(() => currentTab), 'skins');
    await app.page.evaluate(() => document.querySelector('#promptDialog').showModal());
    await app.page.keyboard.press('Control+k');
    assert.equal(await app.page.$eval('#qs', (e) => e.hidden), true);
    await app.page.evaluate(() => document.querySelector('#promptDialog').close());
    await app.page.keyboard.press('Control+h');
    assert.equal(await app.page.evaluate(() => currentTab), 'home');
    const combos = await app.page.evaluate(() => [
      { key: 'k', ctrlKey: true }, { key: 'K', ctrlKey: true, shiftKey: true }, { key: 'Control', ctrlKey: true },
      { key: 'a' }, { key: 'F5' }, { key: ' ', altKey: true }, { key: 'ArrowUp', metaKey: true },
    ].map((e) => comboFromEvent(e)));
    assert.deepEqual(combos, ['Ctrl+K', 'Ctrl+Shift+K', null, null, 'F5', 'Alt+Space', 'Meta+ArrowUp']);
  });
});

describe('scheduled content checks', () => {
  let app;
  before(async () => {
    app = await openPage({ beforeGoto: (page) => page.clock.install() });
  });
  after(() => app.close());

  test('a due interval checks 6 s after start, then every interval; off means never', async () => {
    const at = await app.page.evaluate(() => {
      window.checks = [];
      window.checkAllUpdates = async (apply, quiet) => { checks.push([apply, quiet]); return { rows: [{}, {}], installed: 0 }; };
      window.renderUpdateRows = (rows) => { window.drawn = rows.length; };
      S.data.behavior.updates = { checkOnStart: false, intervalHours: 24, autoUpdateMods: true,
        lastCheck: Math.floor(Date.now() / 1000) - 2 * 86400 };
      scheduleUpdateChecks();
      initialUpdateCheck();
      return checks.length;
    });
    assert.equal(at, 0);
    // The page's clock also moves with real time, so the edges are checked with some room.
    await app.page.clock.runFor(5800);
    assert.equal(await app.page.evaluate(() => checks.length), 0);
    await app.page.clock.runFor(400);
    assert.deepEqual(await app.page.evaluate(() => checks), [[true, true]]);
    assert.equal(await app.page.$eval('#status', (e) => e.textContent), '2 instance(s) have updates');
    assert.equal(await app.page.evaluate(() => drawn), 2);
    await app.page.clock.runFor(24 * 3600000);
    assert.equal(await app.page.evaluate(() => checks.length), 2);

    // Off, not due, and an imported interval the settings do not offer: no check at all.
    for (const hours of [0, 1e12]) {
      await app.page.evaluate((h) => {
        checks.length = 0;
        S.data.behavior.updates = { checkOnStart: false, intervalHours: h, lastCheck: 0 };
        scheduleUpdateChecks();
        initialUpdateCheck();
      }, hours);
      await app.page.clock.runFor(48 * 3600000);
      assert.equal(await app.page.evaluate(() => checks.length), 0, `intervalHours ${hours}`);
    }
  });
});

describe('result-list feed', () => {
  let app;
  before(async () => { app = await openPage(); });
  after(() => app.close());

  test('page numbers as drawn', async () => {
    const drawn = await app.page.evaluate(() => [[1, 20], [1, 21], [1, 250000], [1, 60], [10, 200], [6, 1980]].map(([page, total]) => {
      const box = document.createElement('div');
      renderPagerInto(box, page, total, () => {});
      return [...box.children].map((c) => (c.classList.contains('cur') ? `[${c.textContent}]` : c.textContent) + (c.disabled ? '-' : '')).join(' ');
    }));
    assert.deepEqual(drawn, [
      '',
      '«- ‹- [1] 2 › »',
      '«- ‹- [1] 2 3 … 495 › »',
      '«- ‹- [1] 2 3 › »',
      '« ‹ 1 … 8 9 [10] ›- »-',
      '« ‹ 1 … 4 5 [6] 7 8 … 99 › »',
    ]);
  });

  // A feed over a scripted service: pages answer with `total` and 20 hits, or as `answers` say.
  const feedScript = () => {
    window.makeFeed = (total, answers = {}) => {
      const log = [];
      const feed = createFeed(async (page) => {
        const a = answers[page];
        if (a === 'fail') throw 'service down';
        if (a === 'empty') return { hits: [], total_hits: total };
        return { hits: Array.from({ length: 20 }, (_, i) => `p${page}-${i}`), total_hits: total };
      }, (f, from) => log.push([f.hits.length, from, f.error]));
      return { feed, log };
    };
  };

  test('endless mode stops at 9,900 hits and at an empty page', async () => {
    await app.page.evaluate(feedScript);
    const result = await app.page.evaluate(async () => {
      S.data.search.mode = 'infinite';
      const big = makeFeed(250000);
      await big.feed.reset();
      let guard = 0;
      while (big.feed.hasMore() && guard++ < 1000) await big.feed.more();
      const small = makeFeed(100, { 3: 'empty' });
      await small.feed.reset();
      while (small.feed.hasMore()) await small.feed.more();
      return { big: big.feed.hits.length, requests: guard, small: small.feed.hits.length, page: small.feed.page };
    });
    assert.deepEqual(result, { big: 9900, requests: 494, small: 40, page: 3 });
  });

  test('stale answers are dropped, failures included', async () => {
    const log = await app.page.evaluate(async () => {
      const log = [];
      const pending = [];
      const feed = createFeed((page) => new Promise((resolve, reject) => pending.push({ page, resolve, reject })),
        (f, from) => log.push([f.hits.slice(), f.error]));
      const first = feed.reset();
      const second = feed.reset();
      pending[0].reject('old failure');
      pending[1].resolve({ hits: ['new'], total_hits: 1 });
      await Promise.all([first, second]);
      const third = feed.reset();
      const fourth = feed.reset();
      pending[3].resolve({ hits: ['newest'], total_hits: 1 });
      pending[2].resolve({ hits: ['stale'], total_hits: 1 });
      await Promise.all([third, fourth]);
      return log;
    });
    assert.deepEqual(log, [[['new'], null], [['newest'], null]]);
  });

  test('a failed further page offers "Try again"; a failed page change keeps the page and shows the error', async () => {
    const state = await app.page.evaluate(async () => {
      const box = document.createElement('div');
      const pager = document.createElement('div');
      document.body.append(box, pager);
      const answers = { 2: 'fail' };
      const { feed } = makeFeed(100, answers);
      const draw = () => { feed.begin(box, 0); for (const h of feed.hits) box.appendChild(el('div', { textContent: h })); feed.finish(box, pager); };
      S.data.search.mode = 'infinite';
      await feed.reset();
      await feed.retry();
      draw();
      const endless = box.querySelector('.sentinel').textContent;
      S.data.search.mode = 'pages';
      await feed.reset();
      await feed.goto(2);
      draw();
      const paged = { page: feed.page, first: box.firstChild.textContent, error: box.querySelector('.note.error').textContent,
        cur: pager.querySelector('.cur').textContent };
      S.data.search.mode = 'infinite';
      box.remove();
      pager.remove();
      return { endless, paged };
    });
    assert.equal(state.endless, 'Could not load more results.Try again');
    assert.deepEqual(state.paged, { page: 1, first: 'p1-0', error: 'service down', cur: '1' });
  });

  test('the list frame: a failure with nothing shown takes the list and the pager, an empty page says so', async () => {
    await app.page.evaluate(feedScript);
    const seen = await app.page.evaluate(async () => {
      S.data.search.mode = 'infinite';
      const box = document.createElement('div');
      const pager = document.createElement('div');
      document.body.append(box, pager);
      const frame = async (answers, step, from, empty) => {
        const { feed } = makeFeed(100, answers);
        await step(feed);
        box.replaceChildren(el('div', { textContent: 'old row' }));
        pager.replaceChildren(el('button', { textContent: 'old pager' }));
        const goOn = feed.frame(box, pager, from, empty);
        return [goOn, [...box.children].map((n) => `${n.className}:${n.textContent}`), pager.children.length];
      };
      const seen = {
        failed: await frame({ 1: 'fail' }, (f) => f.reset(), 0),
        empty: await frame({ 1: 'empty' }, (f) => f.reset(), 0, 'No modpacks found.'),
        rows: await frame({}, (f) => f.reset(), 0),
        // A further page that fails keeps the rows above it; `finish` then offers to try again.
        failedFurther: await frame({ 2: 'fail' }, async (f) => { await f.reset(); await f.more(); }, 20),
      };
      setLanguage('de');
      seen.emptyGerman = await frame({ 1: 'empty' }, (f) => f.reset(), 0);
      setLanguage('en');
      box.remove();
      pager.remove();
      return seen;
    });
    assert.deepEqual(seen, {
      failed: [false, ['note:service down'], 0],
      empty: [true, ['note:No modpacks found.'], 1],
      rows: [true, [], 1],
      failedFurther: [true, [':old row'], 1],
      emptyGerman: [true, ['note:Nichts gefunden.'], 1],
    });
  });
});

describe('result-list feed without a visibility observer', () => {
  let app;
  before(async () => {
    app = await openPage({ beforeGoto: (page) => page.addInitScript(() => { delete window.IntersectionObserver; }) });
  });
  after(() => app.close());

  test('the end of the list is a "Load more" button that loads the next page', async () => {
    const state = await app.page.evaluate(async () => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      let feed;
      await new Promise((resolve) => {
        feed = createFeed(async (page) => ({ hits: Array.from({ length: 20 }, (_, i) => page * 100 + i), total_hits: 60 }),
          (f, from) => { f.begin(box, from); for (const h of f.hits.slice(from)) box.appendChild(el('div', {}, String(h))); f.finish(box, null); resolve(); });
        feed.reset();
      });
      const label = box.querySelector('.sentinel button').textContent;
      box.querySelector('.sentinel button').click();
      await new Promise((r) => setTimeout(r, 50));
      return { label, rows: box.querySelectorAll(':scope > div:not(.sentinel)').length, page: feed.page };
    });
    assert.deepEqual(state, { label: 'Load more', rows: 40, page: 2 });
  });
});
