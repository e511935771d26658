// The page by keyboard alone, in Chromium against zarvo-bridge and the loopback fakes: the main road (create an
// instance, open it, install a mod, start a server, change a setting) with Tab, Enter, Space, Escape and the
// arrows, no click; the account switcher and the context menu take the focus and give it back; every control
// shows a focus ring that reads at 3:1 on its ground in every shipped theme.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startFakes } from './harness.mjs';

// The smallest PNG there is: one grey pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==', 'base64');

let fakes;
let app;
let page;
let sent = [];
const inFlight = new Set();

before(async () => {
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_FABRIC_META_URL',
    'ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL']);
  app = await openPage({
    env: fakes.env,
    beforeGoto: (p) => p.route(/\/invoke\/[a-z_]+$/, (route) => {
      const command = new URL(route.request().url()).pathname.split('/').pop();
      sent.push([command, route.request().postDataJSON()]);
      // A console longer than its box, as a server that ran for a while leaves it.
      if (command === 'server_console') {
        const lines = Array.from({ length: 300 }, (_, i) => `[12:00:${String(i % 60).padStart(2, '0')} INFO]: line ${i}`);
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(lines) });
      }
      return route.continue();
    }),
  });
  page = app.page;
  page.on('request', (r) => { if (r.url().includes('/invoke/')) inFlight.add(r); });
  for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (r) => inFlight.delete(r));
  const server = path.join(app.bridge.dirs.data, 'net.pellorin.zarvo', 'servers', 's1');
  fs.mkdirSync(path.join(server, 'data'), { recursive: true });
  fs.writeFileSync(path.join(server, 'server.json'),
    JSON.stringify({ id: 's1', name: 'Friends', software: 'paper', mc_version: '1.21.4', created: 1 }));
  fs.writeFileSync(path.join(server, 'data', 'eula.txt'), 'eula=true\n');
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

// Resolves once no command of the page has been under way for a moment, so that no answer still to come draws
// the view again under the keys about to be pressed.
async function quiet() {
  for (let still = 0; still < 3;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    still = inFlight.size === 0 ? still + 1 : 0;
  }
}

const focused = () => page.evaluate(() => {
  const a = document.activeElement;
  return a ? { tag: a.tagName, id: a.id, cls: a.className, text: a.textContent.trim().slice(0, 40), label: a.getAttribute('aria-label') } : null;
});

// Presses Tab (Shift+Tab with `back`) until the focused element matches `selector`; fails when it is not reached
// within `limit` presses, so a control that Tab cannot reach fails here.
async function tabTo(selector, { back = false, limit = 150 } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
  }
  assert.fail(`${selector} not reached with ${back ? 'Shift+Tab' : 'Tab'}; focus on ${JSON.stringify(await focused())}`);
}

// Goes to a view through its navigation button, from wherever the focus is.
async function goTo(view) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await tabTo(`#navItems .nav-btn[data-tab="${view}"]`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#tab-${view}.active`);
}

describe('the main road by keyboard alone', () => {
  test('create an instance, open it, install a mod, start a server and change a setting', async () => {
    await goTo('instances');
    await tabTo('#grid .card.new-card');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#newDialog[open]');
    assert.equal((await focused()).id, 'newName');
    await page.keyboard.type('Road');
    await tabTo('#newLoader');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.$eval('#newLoader', (s) => s.value), 'fabric');
    await page.waitForFunction(() => !document.querySelector('#newCreate').disabled);
    await tabTo('#newCreate');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#grid .card.inst[aria-label="Road"]');
    assert.equal(await page.$eval('#newDialog', (d) => d.open), false);

    await tabTo('#grid .card.inst[aria-label="Road"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tab-mdetail.active');
    assert.equal(await page.$eval('#mName', (e) => e.textContent), 'Road');

    await tabTo('#mAdd');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#addDialog[open]');
    await page.waitForSelector('#addResults .item.hit button.primary');
    await tabTo('#addResults .item.hit button.primary');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('#addResults .item.hit button')].some((b) => b.disabled));
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#addDialog', (d) => d.open), false);
    const install = sent.find(([c]) => c === 'install_mod');
    assert.deepEqual([install[1].id, install[1].kind], ['road', 'mod']);
    await page.waitForSelector('#mRows .m-row');

    await goTo('servers');
    await tabTo('#srvRoot .srv-card .srv-actions button:nth-child(2)');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#srvRoot .srv-page-head');
    // The console is a stop in Tab order of its own (its command field is off while the server is stopped), and
    // the keys scroll it: it opens at its end.
    await quiet();
    await page.waitForFunction(() => document.querySelectorAll('#srvRoot .srv-log .srv-line').length === 300);
    await tabTo('#srvRoot .srv-log');
    const scrolled = () => page.$eval('#srvRoot .srv-log', (log) => log.scrollTop);
    const end = await scrolled();
    assert.ok(end > 0);
    // Each key moves it the right way from where the one before left it. A key pressed while the browser still
    // animates the scroll before is dropped, so each key's scroll is judged once it has ended: where the console
    // holds still over two frames (none while it still moves).
    const settled = () => page.$eval('#srvRoot .srv-log', (log) => new Promise((resolve) => {
      const first = log.scrollTop;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(log.scrollTop === first ? first : null)));
    }));
    const moves = [['Home', (at) => at === 0], ['ArrowDown', (at, was) => at > was], ['PageDown', (at, was) => at > was + 100],
      ['End', (at) => at === end], ['PageUp', (at, was) => at < was - 100], ['ArrowUp', (at, was) => at < was]];
    for (const [key, moved] of moves) {
      const was = await scrolled();
      await page.keyboard.press(key);
      let at = await settled();
      for (let i = 0; i < 100 && (at === null || !moved(at, was)); i++) {
        await page.waitForTimeout(50);
        at = await settled();
      }
      assert.ok(at !== null && moved(at, was), `${key} left the console at ${at ?? await scrolled()} (from ${was})`);
    }
    await tabTo('#srvRoot button.primary', { back: true });
    assert.equal((await focused()).text, 'Start');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#status').textContent !== '');
    assert.deepEqual(sent.filter(([c]) => c === 'server_start').map(([, a]) => a), [{ id: 's1' }]);

    await goTo('settings');
    await tabTo('#setTabs .set-tab[data-tab="layout"]');
    await page.keyboard.press('Enter');
    await tabTo('#set-layout input.switch[data-path="sidebar.iconsOnly"]');
    assert.equal(await page.evaluate(() => document.activeElement.matches(':focus-visible')), true);
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => S.data.sidebar.iconsOnly), false);
    assert.equal(await page.$eval('#nav', (n) => n.classList.contains('labels')), true);
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => S.data.sidebar.iconsOnly), true);
  });
});

describe('pop-ups take the focus and give it back', () => {
  test('the crash notice of the status line opens the log by keyboard', async () => {
    await page.evaluate(() => { showTab('home'); showCrash('road', 1); document.activeElement && document.activeElement.blur(); });
    await tabTo('#status');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tab-mdetail.active');
    assert.equal(await page.evaluate(() => activeMTab), 'logs');
    assert.equal(await page.$eval('#status', (s) => s.tabIndex), -1);
  });

  test('the account switcher: its entries follow the account button, Escape returns to it', async () => {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await tabTo('#avatar');
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval('#accPop', (p) => p.hidden), false);
    assert.equal(await page.evaluate(() => document.querySelector('#accPop').contains(document.activeElement)), true);
    await page.keyboard.press('Tab');
    assert.equal((await focused()).id, 'popAddOffline');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#accPop', (p) => p.hidden), true);
    assert.equal((await focused()).id, 'avatar');
    // Tab past its last entry closes it and goes on to what follows the account button.
    await page.keyboard.press('Enter');
    await tabTo('#popManage');
    await page.keyboard.press('Tab');
    assert.equal(await page.$eval('#accPop', (p) => p.hidden), true);
    assert.equal(await page.evaluate(() => document.querySelector('#main').contains(document.activeElement)), true);
    // Enter on an entry acts as a click does: the offline dialog opens.
    await tabTo('#avatar', { back: true });
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#offlineDialog[open]');
    await page.keyboard.press('Escape');
  });

  test('the screenshot viewer: a tile opens it, Tab stays inside, Escape returns to the tile', async () => {
    const shots = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'road', 'game', 'screenshots');
    fs.mkdirSync(shots, { recursive: true });
    fs.writeFileSync(path.join(shots, 'first.png'), PIXEL);
    fs.writeFileSync(path.join(shots, 'second.png'), PIXEL);
    await page.evaluate(() => openInstanceTab('road', 'screenshots'));
    await page.waitForSelector('#shGrid .shot');
    await tabTo('#shGrid .shot');
    const tile = await page.evaluate(() => document.activeElement.textContent);
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval('#viewer', (v) => v.hidden), false);
    assert.equal((await focused()).id, 'vClose');
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.querySelector('#viewer').contains(document.activeElement)), true);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#viewer', (v) => v.hidden), true);
    assert.equal((await focused()).text, tile);
  });

  test('the context menu: Shift+F10 and the menu key open it, arrows move, Escape closes, Enter acts', async () => {
    await goTo('instances');
    await tabTo('#grid .card.inst[aria-label="Road"]');
    const entry = () => page.evaluate(() => document.activeElement.closest('#ctx') && document.activeElement.textContent);
    // The page opens the menu from the key itself; the engine's own contextmenu event for the same press must not
    // follow, or the two would open it twice.
    await page.evaluate(() => {
      window.engineMenuEvents = 0;
      document.addEventListener('contextmenu', (e) => { if (e.isTrusted) window.engineMenuEvents++; }, true);
    });
    for (const key of ['Shift+F10', 'ContextMenu']) {
      await page.evaluate(() => { window.engineMenuEvents = 0; });
      await page.keyboard.press(key);
      assert.equal(await page.$eval('#ctx', (m) => m.hidden), false, key);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
      assert.equal(await page.evaluate(() => window.engineMenuEvents), 0, `${key} makes no contextmenu event of the engine's`);
      const [menu, card] = await page.evaluate(() => [document.querySelector('#ctx'), document.querySelector('#grid .card.inst[aria-label="Road"]')]
        .map((n) => n.getBoundingClientRect()).map((r) => ({ left: r.left, top: r.top })));
      assert.ok(menu.left >= card.left && menu.top > card.top, `${key}: the menu opens below the card's corner`);
      assert.equal(await entry(), 'Play');
      await page.keyboard.press('ArrowDown');
      assert.equal(await entry(), 'Open');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal(await entry(), 'Delete', 'the arrows go round at the ends');
      await page.keyboard.press('Escape');
      assert.equal(await page.$eval('#ctx', (m) => m.hidden), true);
      assert.equal((await focused()).label, 'Road', 'the focus is back on the card');
    }
    await page.keyboard.press('Shift+F10');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tab-mdetail.active');
    assert.equal(await page.$eval('#ctx', (m) => m.hidden), true);
  });
});

describe('the library order by keyboard', () => {
  test('Alt with the arrows moves a card one place, as dragging it would', async () => {
    for (const id of ['aaa', 'bbb']) {
      const dir = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id);
      fs.mkdirSync(path.join(dir, 'game'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({ id, name: id, mc_version: '1.20.1', loader: 'vanilla',
        loader_version: null, min_mem_mb: 512, max_mem_mb: 2048, extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null }));
    }
    await page.evaluate(async () => {
      Object.assign(libCfg(), { sortBy: 'name', view: 'cards', favoritesFirst: true, groups: [] });
      await refresh();
      showTab('instances');
      document.activeElement && document.activeElement.blur();
    });
    const order = () => page.$$eval('#grid .card.inst', (cards) => cards.map((c) => c.dataset.id));
    assert.deepEqual(await order(), ['aaa', 'bbb', 'road']);
    await tabTo('#grid .card.inst[data-id="bbb"]');
    await page.keyboard.press('Alt+ArrowLeft');
    assert.deepEqual(await order(), ['bbb', 'aaa', 'road']);
    assert.equal(await page.evaluate(() => libCfg().sortBy), 'manual');
    assert.equal((await focused()).label, 'bbb', 'the focus stays on the moved card');
    await page.keyboard.press('Alt+ArrowRight');
    await page.keyboard.press('Alt+ArrowDown');
    assert.deepEqual(await order(), ['aaa', 'road', 'bbb']);
    await page.keyboard.press('Alt+ArrowRight');
    assert.deepEqual(await order(), ['aaa', 'road', 'bbb'], 'the last card stays last');
    assert.deepEqual(await page.evaluate(() => libCfg().order), ['aaa', 'road', 'bbb']);
  });
});

// WCAG relative-luminance contrast of two computed colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('focus rings', () => {
  // Controls of each kind, with the view that shows them.
  const CONTROLS = [
    ['settings', 'layout', '#set-layout input.switch[data-path="sidebar.iconsOnly"]', 'settings switch'],
    ['settings', 'layout', '#set-layout input[type="range"]', 'range slider'],
    ['settings', 'layout', '#set-layout select', 'select'],
    ['settings', 'library', '#set-library .checks input[type="checkbox"]', 'checkbox'],
    ['settings', 'library', '#set-library button', 'button'],
    ['settings', null, '#setSearch', 'text field'],
    ['instances', null, '#grid .card.inst', 'instance card'],
    ['instances', null, '#grid .card.new-card', 'new-instance card'],
  ];

  for (const theme of ['zarvo-violet', 'midnight', 'amoled', 'light']) {
    test(`every kind of control shows a ring of 3:1 on its ground (${theme})`, async () => {
      await page.evaluate((th) => {
        S.data.appearance = { ...(S.data.appearance || {}), theme: th, accent: null };
        S.data.library = { ...(S.data.library || {}), view: 'cards' };
        applyAppearance();
      }, theme);
      const weak = [];
      for (const [view, tab, selector, what] of CONTROLS) {
        await page.evaluate(([v, tb]) => { showTab(v); if (tb) showSettingsTab(tb, true); if (v === 'instances') renderLibrary(); }, [view, tab]);
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        await tabTo(selector, { limit: 250 });
        const ring = await page.evaluate(() => {
          const node = document.activeElement;
          const style = getComputedStyle(node);
          // The ring lies outside the control: its ground is the first painted background around it.
          let ground = node.parentElement;
          while (ground && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(ground).backgroundColor)) ground = ground.parentElement;
          const bg = ground ? getComputedStyle(ground).backgroundColor : getComputedStyle(document.documentElement).backgroundColor;
          return { visible: node.matches(':focus-visible'), style: style.outlineStyle, width: parseFloat(style.outlineWidth), color: style.outlineColor, bg };
        });
        const ratio = contrast(ring.color, ring.bg);
        if (!ring.visible || ring.style === 'none' || ring.width < 2 || ratio < 3) weak.push(`${what}: ${JSON.stringify(ring)} ${ratio.toFixed(2)}:1`);
      }
      assert.deepEqual(weak, []);
    });
  }

  test('a theme with light cards on a dark ground gets a ring for each', async () => {
    const colors = { bg: '#101014', panel: '#16161c', card: '#e6e4ee', line: '#2a2a33', text: '#f0f0f0', dim: '#9a9aa8',
      accent: '#8b5cf6', danger: '#ef4444' };
    const vars = await page.evaluate((c) => themeVars(c), colors);
    const rgb = (h) => `rgb(${[1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)).join(', ')})`;
    assert.notEqual(vars['--focus-page'], vars['--focus-card']);
    for (const ground of ['bg', 'panel']) assert.ok(contrast(rgb(vars['--focus-page']), rgb(colors[ground])) >= 3, ground);
    assert.ok(contrast(rgb(vars['--focus-card']), rgb(colors.card)) >= 3);
  });
});
