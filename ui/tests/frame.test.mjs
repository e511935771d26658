// The page frame in Chromium against the loopback bridge: document and layout, views and navigation,
// dialogs, status line, formatting, the element builder and the translations.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const rect = (page, selector) =>
  page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });

describe('document before the start sequence', () => {
  let app;
  before(async () => {
    app = await openPage({
      waitForBoot: false,
      beforeGoto: (page) => page.route('**/boot.js', (route) => route.abort()),
    });
    await app.page.waitForLoadState('load');
  });
  after(() => app.close());

  test('home is the only active view, the status line is empty and the bar hidden', async () => {
    const state = await app.page.evaluate(() => ({
      active: [...document.querySelectorAll('#main > section.tab.active')].map((s) => s.id),
      status: document.querySelector('#status').textContent,
      barHidden: document.querySelector('#bar').hidden,
      barDisplay: getComputedStyle(document.querySelector('#bar')).display,
      bootRan: typeof booting !== 'undefined',
    }));
    assert.equal(state.bootRan, false);
    assert.deepEqual(state.active, ['tab-home']);
    assert.equal(state.status, '');
    assert.equal(state.barHidden, true);
    assert.equal(state.barDisplay, 'none');
  });

  test('views, overlays, dialogs and scripts are in the binding order', async () => {
    const doc = await app.page.evaluate(() => ({
      views: [...document.querySelectorAll('#main > section.tab')].map((s) => s.id),
      dialogs: [...document.querySelectorAll('dialog')].map((d) => `${d.id}:${d.className}`),
      overlays: ['accPop', 'ctx', 'qs', 'viewer'].map((id) => document.getElementById(id).hidden),
      scripts: [...document.querySelectorAll('body > script')].map((s) => new URL(s.src).pathname.slice(1)),
      firstHead: document.head.firstElementChild.tagName,
      window: ['min', 'max', 'close'].map((id) => [document.getElementById(id).title, document.getElementById(id).textContent]),
    }));
    assert.deepEqual(doc.views, ['tab-home', 'tab-discover', 'tab-instances', 'tab-skins', 'tab-servers', 'tab-stats',
      'tab-settings', 'tab-detail', 'tab-mdetail']);
    assert.deepEqual(doc.dialogs, ['srvAddDialog:wide xl', 'srvNewDialog:', 'newDialog:', 'addDialog:wide xl',
      'favDialog:fav-dialog', 'capeEditor:cape-editor', 'promptDialog:', 'themeDialog:theme-editor', 'offlineDialog:',
      'importDialog:wide', 'instImportDialog:wide', 'brDialog:wide', 'installDialog:wide', 'versionDialog:wide',
      'packDialog:wide', 'confirmDialog:', 'loginDialog:']);
    assert.deepEqual(doc.overlays, [true, true, true, true]);
    assert.deepEqual(doc.scripts, ['i18n.js', 'i18n.de.js', 'settings.js', 'feed.js', 'app.js', 'library.js', 'pages.js',
      'skins.js', 'capes.js', 'favorites.js', 'settingsui.js', 'extras.js', 'servers.js', 'updater.js', 'boot.js']);
    assert.deepEqual(doc.window, [['Minimize', '\u2013'], ['Maximize', '\u25A1'], ['Close', '\u2715']]);
  });
});

describe('page frame', () => {
  let app;
  let page;
  before(async () => {
    app = await openPage();
    page = app.page;
  });
  after(() => app.close());

  test('the start sequence degrades softly when commands are missing', async () => {
    const state = await page.evaluate(async () => {
      const outcome = (p) => p.then(() => null, (e) => String(e));
      const listErr = await outcome(invoke('list_instances'));
      return {
        listErr,
        notice: S.notice,
        status: document.querySelector('#status').textContent,
        statusClass: document.querySelector('#status').className,
        active: [...document.querySelectorAll('#main > section.tab.active')].map((s) => s.id),
        currentTab,
        nav: [...document.querySelectorAll('#navItems .nav-btn')].map((b) => [b.dataset.tab, b.title]),
        homeMarked: document.querySelector('#navItems [data-tab="home"]').classList.contains('active'),
      };
    });
    const expected = state.listErr ?? state.notice ?? '';
    assert.equal(state.status, expected);
    assert.equal(state.statusClass, expected ? 'error' : '');
    assert.deepEqual(state.active, ['tab-home']);
    assert.equal(state.currentTab, 'home');
    assert.deepEqual(state.nav, [['home', 'Home'], ['instances', 'Library'], ['discover', 'Discover'], ['skins', 'Skins'],
      ['stats', 'Statistics'], ['servers', 'Servers'], ['settings', 'Settings']]);
    assert.equal(state.homeMarked, true);
    assert.deepEqual(app.errors.map(String), []);
  });

  test('at 640 px the rail keeps 72 px and views scroll instead of overflowing', async () => {
    await page.setViewportSize({ width: 640, height: 480 });
    try {
      assert.equal((await rect(page, '#nav')).width, 72);
      const main = await rect(page, '#main');
      assert.equal(main.x, 72);
      assert.equal(main.width, 568);
      assert.equal((await rect(page, '#titlebar')).height, 36);
      const scroll = await page.evaluate(() => {
        const filler = document.createElement('div');
        filler.style.height = '2000px';
        document.querySelector('#tab-home').appendChild(filler);
        const view = document.querySelector('#tab-home');
        const out = {
          viewScrolls: view.scrollHeight > view.clientHeight,
          overflowY: getComputedStyle(view).overflowY,
          pageHeight: document.documentElement.scrollHeight,
          windowHeight: innerHeight,
          viewBottom: view.getBoundingClientRect().bottom,
        };
        filler.remove();
        return out;
      });
      assert.equal(scroll.viewScrolls, true);
      assert.equal(scroll.overflowY, 'auto');
      assert.equal(scroll.pageHeight, scroll.windowHeight);
      assert.ok(scroll.viewBottom <= 480);
      const labelled = await page.evaluate(() => {
        document.querySelector('#nav').classList.add('labels');
        const w = document.querySelector('#nav').getBoundingClientRect().width;
        document.querySelector('#nav').classList.remove('labels');
        return w;
      });
      assert.equal(labelled, 88);
    } finally {
      await page.setViewportSize({ width: 980, height: 640 });
    }
  });

  test('flat removes raised shadows and press movement, no-anim removes transitions and animations', async () => {
    const look = () =>
      page.evaluate(() => {
        const nav = document.querySelector('#navItems .nav-btn.active');
        const primary = document.querySelector('#promptOk');
        const fill = document.querySelector('#bar > div');
        const toastEl = toast('x', false, 50);
        const out = {
          navShadow: getComputedStyle(nav).boxShadow,
          primaryShadow: getComputedStyle(primary).boxShadow,
          fillTransition: getComputedStyle(fill).transitionDuration,
          buttonTransition: getComputedStyle(primary).transitionDuration,
          toastAnimation: getComputedStyle(toastEl).animationName,
        };
        toastEl.remove();
        return out;
      });
    const setClasses = (flat, noAnim) =>
      page.evaluate(async ([f, n]) => {
        document.body.classList.toggle('flat', f);
        document.body.classList.toggle('no-anim', n);
        // Let the buttons' own short transitions settle before reading their final look.
        await new Promise((r) => setTimeout(r, 250));
      }, [flat, noAnim]);

    await setClasses(false, false);
    const plain = await look();
    assert.notEqual(plain.navShadow, 'none');
    assert.notEqual(plain.primaryShadow, 'none');
    assert.equal(plain.fillTransition, '0.15s');
    assert.notEqual(plain.toastAnimation, 'none');

    await setClasses(true, false);
    const flat = await look();
    assert.equal(flat.navShadow, 'none');
    assert.equal(flat.primaryShadow, 'none');
    assert.equal(flat.fillTransition, '0.15s');

    await setClasses(false, true);
    const still = await look();
    assert.equal(still.fillTransition, '0s');
    assert.ok(still.buttonTransition.split(', ').every((d) => d === '0s'), still.buttonTransition);
    assert.equal(still.toastAnimation, 'none');
    assert.notEqual(still.navShadow, 'none');

    await setClasses(false, false);
  });

  test('dialog widths: plain 360 px, wide 560 px up to 92 %, xl 760 px up to 94 %', async () => {
    const widths = (w) =>
      page.evaluate(() => Object.fromEntries(['promptDialog', 'importDialog', 'addDialog'].map((id) => {
        const d = document.getElementById(id);
        d.showModal();
        const width = d.getBoundingClientRect().width;
        d.close();
        return [id, width];
      })));
    const cases = [
      [980, { promptDialog: 360, importDialog: 560, addDialog: 760 }],
      [600, { promptDialog: 360, importDialog: 552, addDialog: 564 }],
    ];
    try {
      for (const [w, expected] of cases) {
        await page.setViewportSize({ width: w, height: 640 });
        const got = await widths();
        for (const [id, px] of Object.entries(expected)) assert.ok(Math.abs(got[id] - px) < 0.5, `${id} at ${w}: ${got[id]}`);
      }
    } finally {
      await page.setViewportSize({ width: 980, height: 640 });
    }
  });

  test('prompt: OK and Enter give the trimmed text, Cancel and Escape give null', async () => {
    const run = async (value, act) => {
      await page.evaluate((v) => { window.__answer = promptDialog('Rename group', v); }, value);
      await page.waitForSelector('#promptDialog[open]');
      await act();
      return page.evaluate(() => window.__answer);
    };
    const typeInto = (text) => page.fill('#promptInput', text);
    assert.equal(await run('', () => page.click('#promptOk')), '');
    assert.equal(await run('   ', () => page.click('#promptOk')), '');
    assert.equal(await run('', async () => { await typeInto('  My group  '); await page.press('#promptInput', 'Enter'); }), 'My group');
    assert.equal(await run('   ', () => page.press('#promptInput', 'Enter')), '');
    assert.equal(await run('Old', () => page.press('#promptInput', 'Escape')), null);
    assert.equal(await run('Old', () => page.click('#promptDialog button[value="cancel"]')), null);
    const prefilled = await page.evaluate(() => {
      promptDialog('Rename', 'x'.repeat(60));
      const input = document.querySelector('#promptInput');
      const out = { length: input.value.length, max: input.maxLength, selected: input.selectionEnd - input.selectionStart,
        title: document.querySelector('#promptTitle').textContent };
      document.querySelector('#promptDialog').close();
      return out;
    });
    assert.deepEqual(prefilled, { length: 40, max: 40, selected: 40, title: 'Rename' });
  });

  test('confirm: only the confirm button says yes; a switched-off kind skips the question', async () => {
    const ask = async (args, act) => {
      await page.evaluate((a) => { window.__answer = confirmDialog(...a); }, args);
      await page.waitForSelector('#confirmDialog[open]');
      await act();
      return page.evaluate(() => window.__answer);
    };
    assert.equal(await ask(['Delete?', 'Gone for good.'], () => page.click('#confirmOk')), true);
    assert.equal(await ask(['Delete?', 'Gone for good.'], () => page.click('#confirmDialog button[value="cancel"]')), false);
    assert.equal(await ask(['Delete?', 'Gone for good.'], () => page.keyboard.press('Escape')), false);

    const labels = await page.evaluate(() => {
      confirmDialog('Update?', 'Text', 'Update');
      const custom = document.querySelector('#confirmOk').textContent;
      document.querySelector('#confirmDialog').close();
      confirmDialog('Delete?', 'Text');
      const plain = document.querySelector('#confirmOk').textContent;
      document.querySelector('#confirmDialog').close();
      return [custom, plain];
    });
    assert.deepEqual(labels, ['Update', 'Remove']);

    const skipped = await page.evaluate(async () => {
      const saved = JSON.stringify(S.data.behavior.confirmDialogs);
      S.data.behavior.confirmDialogs = { delete: false, update: true };
      const answer = await confirmDialog('Delete?', 'Text', 'Delete', 'delete');
      const shown = document.querySelector('#confirmDialog').open;
      confirmDialog('Delete?', 'Text', 'Delete');
      const withoutKind = document.querySelector('#confirmDialog').open;
      document.querySelector('#confirmDialog').close();
      confirmDialog('Update?', 'Text', 'Update', 'update');
      const updateAsks = document.querySelector('#confirmDialog').open;
      document.querySelector('#confirmDialog').close();
      S.data.behavior.confirmDialogs = JSON.parse(saved);
      return { answer, shown, withoutKind, updateAsks };
    });
    assert.deepEqual(skipped, { answer: true, shown: false, withoutKind: true, updateAsks: true });
  });

  test('the Microsoft sign-in dialog closes by a visible Cancel, not by Escape alone', async () => {
    await page.evaluate(() => { buildLoginDialog(); $('#loginDialog').showModal(); });
    try {
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel', exact: true }).click({ timeout: 3000 });
      assert.equal(await page.$eval('#loginDialog', (d) => d.open), false);
    } finally {
      await page.evaluate(() => { if ($('#loginDialog').open) $('#loginDialog').close(); });
    }
  });

  test('normalizeList completes saved order lists', async () => {
    const ids = ['home', 'instances', 'discover', 'skins', 'stats', 'servers', 'settings'];
    const cases = [
      ['not a list gives the default order', 'nope', ids.map((id) => [id, true])],
      ['missing servers goes behind stats', ['home', 'instances', 'discover', 'skins', 'stats', 'settings'].map((id) => ({ id, visible: true })),
        ids.map((id) => [id, true])],
      ['saved order and hidden entries are kept', [{ id: 'settings', visible: false }, { id: 'stats' }, { id: 'home', visible: 0 }],
        [['settings', false], ['stats', true], ['servers', true], ['home', true], ['instances', true], ['discover', true], ['skins', true]]],
      ['unknown and repeated ids are dropped', [{ id: 'discover' }, { id: 'bogus' }, { id: 'discover', visible: false }, 'home', null],
        [['home', true], ['instances', true], ['discover', true], ['skins', true], ['stats', true], ['servers', true], ['settings', true]]],
      ['a first id that is missing goes to the front', [{ id: 'skins', visible: false }, { id: 'instances' }],
        [['home', true], ['skins', false], ['stats', true], ['servers', true], ['settings', true], ['instances', true], ['discover', true]]],
    ];
    for (const [name, list, expected] of cases) {
      const got = await page.evaluate(([l, i]) => normalizeList(l, i).map((e) => [e.id, e.visible]), [list, ids]);
      assert.deepEqual(got, expected, name);
    }
  });

  test('the rail follows the sidebar settings; settings cannot be hidden; pins skip unknown ids', async () => {
    const rail = await page.evaluate(() => {
      const saved = JSON.stringify(S.data.sidebar);
      S.data.sidebar = {
        iconsOnly: false,
        items: [{ id: 'home' }, { id: 'stats' }, { id: 'settings', visible: false }, { id: 'discover', visible: false }],
        pinnedInstances: ['gone', 'p1', 'p2'],
      };
      names.p1 = 'skyblock';
      names.p2 = '';
      games.p1 = 'running';
      buildNav();
      const out = {
        labels: document.querySelector('#nav').classList.contains('labels'),
        tabs: [...document.querySelectorAll('#navItems .nav-btn')].map((b) => [b.dataset.tab, b.textContent]),
        pins: [...document.querySelectorAll('#navPins .pin')].map((p) => [p.dataset.pin, p.title, p.textContent, p.classList.contains('running')]),
        setting: [...S.data.sidebar.pinnedInstances],
      };
      delete names.p1; delete names.p2; delete games.p1;
      S.data.sidebar = JSON.parse(saved);
      buildNav();
      return out;
    });
    assert.equal(rail.labels, true);
    assert.deepEqual(rail.tabs, [['home', 'Home'], ['instances', 'Library'], ['stats', 'Statistics'], ['servers', 'Servers'],
      ['settings', 'Settings'], ['skins', 'Skins']]);
    assert.deepEqual(rail.pins, [['p1', 'skyblock', 'S', true], ['p2', '', '?', false]]);
    assert.deepEqual(rail.setting, ['gone', 'p1', 'p2']);
  });

  test('showTab switches views and marks the rail; instance pages mark the library', async () => {
    await page.click('#navItems [data-tab="instances"]');
    const marks = () =>
      page.evaluate(() => ({
        tab: currentTab,
        active: [...document.querySelectorAll('#main > section.tab.active')].map((s) => s.id),
        marked: [...document.querySelectorAll('#navItems .nav-btn.active')].map((b) => b.dataset.tab),
      }));
    assert.deepEqual(await marks(), { tab: 'instances', active: ['tab-instances'], marked: ['instances'] });
    await page.evaluate(() => showTab('mdetail'));
    assert.deepEqual(await marks(), { tab: 'mdetail', active: ['tab-mdetail'], marked: ['instances'] });
    await page.evaluate(() => showTab('no-such-view'));
    assert.deepEqual(await marks(), { tab: 'mdetail', active: ['tab-mdetail'], marked: ['instances'] });
    await page.evaluate(() => showTab('home'));
    assert.deepEqual(await marks(), { tab: 'home', active: ['tab-home'], marked: ['home'] });
  });

  test('status line and toasts translate table keys and keep other texts', async () => {
    const out = await page.evaluate(async () => {
      const status = document.querySelector('#status');
      status.className = 'link';
      status.onclick = () => {};
      setStatus('line one\nline two', true);
      const first = { text: status.textContent, cls: status.className, click: status.onclick, ws: getComputedStyle(status).whiteSpace };
      setStatus('Stop the instance before deleting it', false);
      const english = status.textContent;
      setLanguage('de');
      setStatus('Stop the instance before deleting it', true);
      const german = [status.textContent, status.className];
      const t1 = toast('Stop the instance before deleting it', true, 200);
      const t2 = toast('some native failure', false, 200);
      const toasts = [[t1.textContent, t1.className], [t2.textContent, t2.className],
        [...document.querySelectorAll('#toasts .toast')].length >= 2];
      setLanguage('en');
      setStatus('');
      await new Promise((r) => setTimeout(r, 300));
      return { first, english, german, toasts, left: document.querySelectorAll('#toasts .toast').length };
    });
    assert.deepEqual(out.first, { text: 'line one\nline two', cls: 'error', click: null, ws: 'pre-wrap' });
    assert.equal(out.english, 'Stop the instance before deleting it');
    assert.deepEqual(out.german, ['Stoppe die Instanz, bevor du sie löschst', 'error']);
    assert.deepEqual(out.toasts, [['Stoppe die Instanz, bevor du sie löschst', 'toast err'], ['some native failure', 'toast'], true]);
    assert.equal(out.left, 0);
  });

  test('fmtPlaytime, fmtCount and fmtSize', async () => {
    const cases = [
      ['fmtPlaytime', 0, ''], ['fmtPlaytime', undefined, ''], ['fmtPlaytime', 59, '1m'], ['fmtPlaytime', 60, '1m'],
      ['fmtPlaytime', 3599, '59m'], ['fmtPlaytime', 3600, '1h 0m'], ['fmtPlaytime', 3660, '1h 1m'], ['fmtPlaytime', 90061, '25h 1m'],
      ['fmtCount', 999, '999'], ['fmtCount', 1000, '1.0k'], ['fmtCount', 15400, '15.4k'], ['fmtCount', 2500000, '2.5M'],
      ['fmtSize', 0, '0 B'], ['fmtSize', 1023, '1023 B'], ['fmtSize', 1024, '1 KB'], ['fmtSize', 1535, '1 KB'],
      ['fmtSize', 1536, '2 KB'], ['fmtSize', 1048576, '1.0 MB'], ['fmtSize', 5452595, '5.2 MB'],
    ];
    const got = await page.evaluate((cs) => cs.map(([fn, v]) => window[fn](v)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test('el and the rail put outside text into the page as text, never as markup', async () => {
    const out = await page.evaluate(() => {
      const bad = '<img src=x onerror="window.__pwned=1">';
      const a = el('div', { title: bad, textContent: bad });
      const b = el('p', { className: 'note' }, bad, el('b', { textContent: 'bold' }), 42, null);
      names.evil = bad;
      const saved = S.data.sidebar.pinnedInstances;
      S.data.sidebar.pinnedInstances = ['evil'];
      buildPins();
      const pin = document.querySelector('#navPins .pin');
      const out = {
        a: [a.childElementCount, a.textContent, a.title],
        b: [b.childElementCount, b.textContent, b.className],
        pin: [pin.childElementCount, pin.title, pin.textContent],
        imgs: document.querySelectorAll('#navPins img').length,
      };
      S.data.sidebar.pinnedInstances = saved;
      delete names.evil;
      buildPins();
      return out;
    });
    const bad = '<img src=x onerror="window.__pwned=1">';
    assert.deepEqual(out.a, [0, bad, bad]);
    assert.deepEqual(out.b, [1, bad + 'bold42', 'note']);
    assert.deepEqual(out.pin, [0, bad, '<']);
    assert.equal(out.imgs, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('notify asks for permission and sends the notification through the shell', async () => {
    await page.evaluate(() => notify('Zarvo', 'The game was closed.'));
    const calls = (await app.bridge.calls()).map((c) => c.op);
    const sent = (await app.bridge.calls()).filter((c) => c.op === 'notification.notify').map((c) => c.args);
    assert.ok(calls.includes('notification.isPermissionGranted'));
    assert.deepEqual(sent.at(-1), { title: 'Zarvo', body: 'The game was closed.' });
  });

  test('the window buttons minimise, maximise and close through the shell', async () => {
    for (const id of ['#min', '#max', '#close']) await page.click(id);
    const deadline = Date.now() + 5000;
    let ops = [];
    while (Date.now() < deadline) {
      ops = (await app.bridge.calls()).map((c) => c.op).filter((op) => op.startsWith('window.'));
      if (ops.includes('window.close')) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(ops.filter((op) => op !== 'window.startDragging'), ['window.minimize', 'window.toggleMaximize', 'window.close']);
  });
});

describe('appearance', () => {
  let app;
  let page;
  before(async () => {
    app = await openPage();
    page = app.page;
  });
  after(() => app.close());

  test('the appearance settings become theme variables, body classes and the window zoom', async () => {
    const out = await page.evaluate(() => {
      const saved = JSON.parse(JSON.stringify(S.data.appearance));
      const root = document.documentElement;
      const v = (name) => root.style.getPropertyValue(name).trim();
      const read = () => ({
        bg: v('--bg'), panel: v('--panel'), accent: v('--accent'), onAccent: v('--on-accent'), rs: v('--rs'), d: v('--d'),
        fs: v('--fs'), fz: v('--fz'), font: v('--font'), surface: v('--surface-a'), glass: v('--glass'),
        scheme: root.style.colorScheme, body: ['flat', 'no-anim', 'has-bg'].filter((c) => document.body.classList.contains(c)),
        layer: document.querySelector('#bgfx').style.backgroundImage, menu: { ...S.data.inGame.colors },
      });
      Object.assign(S.data.appearance, {
        theme: 'midnight', accent: '#eab308', radius: 24, density: 'compact', fontSize: 16, fontFamily: 'custom',
        customFont: 'Fira<Sans>;', buttonStyle: 'flat', animations: false, uiScale: 1.25,
        background: { ...saved.background, type: 'gradient', panelOpacity: 0.5, gradient: { from: '#112233', to: '#445566', angle: 90 } },
      });
      applyAppearance();
      const custom = read();
      Object.assign(S.data.appearance, { theme: 'light', accent: null, radius: 'big', density: 'odd', fontSize: 40, fontFamily: 'mono', uiScale: 9 });
      applyAppearance();
      const light = read();
      S.data.appearance = saved;
      applyAppearance();
      return { custom, light, back: read() };
    });
    assert.deepEqual(out.custom, {
      bg: '#0a0f1e', panel: '#0f1830', accent: '#eab308', onAccent: '#000', rs: '2', d: '0.78', fs: '16px',
      fz: String(16 / 14), font: '"FiraSans", "Segoe UI", system-ui, sans-serif', surface: '50%', glass: '10px',
      scheme: 'dark', body: ['flat', 'no-anim', 'has-bg'], layer: 'linear-gradient(90deg, rgb(17, 34, 51), rgb(68, 85, 102))',
      menu: { bg: '#0a0f1e', accent: '#eab308' },
    });
    assert.equal(out.light.bg, '#f3f2f8');
    assert.equal(out.light.accent, '#7c3aed');
    assert.equal(out.light.onAccent, '#fff');
    assert.equal(out.light.scheme, 'light');
    assert.equal(out.light.rs, '1');
    assert.equal(out.light.d, '1');
    assert.equal(out.light.fs, '22px');
    assert.equal(out.light.font, 'Consolas, "SF Mono", "DejaVu Sans Mono", monospace');
    assert.equal(out.back.bg, '#0d0b14');
    assert.equal(out.back.accent, '#8b5cf6');
    assert.deepEqual(out.back.body, []);
    assert.equal(out.back.surface, '100%');
    assert.equal(out.back.glass, '0px');
    await page.evaluate(() => zoomChain);
    const zooms = (await app.bridge.calls()).filter((c) => c.op === 'webview.setZoom').map((c) => c.args.factor);
    assert.deepEqual(zooms, [1.25, 1.5, 1]);
  });

  test('accentVars derives the lighter, darker and on-accent colours', async () => {
    const got = await page.evaluate(() => [accentVars('#8b5cf6'), accentVars('#fff'), accentVars('#000000'), accentStyle('#ef4444'),
      accentVars('#7c3aed', findTheme('light').colors)]);
    // The shades measured for readability keep the lighter and the darker accent where those read on the theme
    // shown (the dark violet one here), and move them where they do not.
    const readable = (text, deep, onDeep, console = text) => ({ '--accent-text': text, '--accent-deep': deep, '--on-accent-deep': onDeep,
      '--accent-text-card': text, '--accent-console': console });
    assert.deepEqual(got[0], { '--accent': '#8b5cf6', '--accent2': 'hsl(258.3, 89.5%, 78.3%)', '--accent-dark': 'hsl(258.3, 89.5%, 48.3%)', '--on-accent': '#fff',
      ...readable('#b496f9', '#500de9', '#ffffff') });
    assert.deepEqual(got[1], { '--accent': '#ffffff', '--accent2': 'hsl(0.0, 0.0%, 85.0%)', '--accent-dark': 'hsl(0.0, 0.0%, 82.0%)', '--on-accent': '#000',
      ...readable('#d9d9d9', '#d1d1d1', '#000000') });
    // Near-black text would vanish on the dark theme: it is lightened to a grey that reads, on the console too.
    assert.deepEqual(got[2], { '--accent': '#000000', '--accent2': 'hsl(0.0, 0.0%, 12.0%)', '--accent-dark': 'hsl(0.0, 0.0%, 8.0%)', '--on-accent': '#fff',
      ...readable('#838383', '#141414', '#ffffff', '#7a7a7a') });
    assert.match(got[3], /^--accent: #ef4444; --accent2: hsl\(.+\); --accent-dark: hsl\(.+\); --on-accent: #fff; --accent-text: #f47c7c; --accent-deep: #c61111; --on-accent-deep: #ffffff; --accent-text-card: #f47c7c; --accent-console: #f47c7c$/);
    // On the light theme the lighter accent would be pale on pale: the text shade is darker than the accent instead.
    assert.equal(got[4]['--accent2'], 'hsl(262.1, 83.3%, 69.8%)');
    assert.equal(got[4]['--accent-text'], '#7027eb');
  });
});

describe('translations', () => {
  let app;
  let page;
  before(async () => {
    app = await openPage();
    page = app.page;
  });
  after(() => app.close());

  test('t fills placeholders, records misses, and tr leaves unknown texts alone', async () => {
    const out = await page.evaluate(() => {
      setLanguage('de');
      I18N.missing.clear();
      const r = {
        updated: t('Updated {0} files automatically', [3]),
        pending: t('{0}: {1}', ['x']),
        named: t('{who} has {n}', { who: 'Alex', n: 2 }),
        telling: ['Library', 'Home', 'Check for updates'].map(tr),
        counts: t('{0} instance(s) have updates', [2]),
        created: t('Welcome back, {0}', ['„x“']),
        vanilla: t('Vanilla'),
        ok: t('OK'),
        version: t('1.21'),
        trKeepsObjects: tr(5) === 5 && tr(null) === null,
        trPrototype: [tr('constructor'), tr('toString'), tr('__proto__')],
        tPrototype: t('constructor'),
        locale: locale(),
      };
      r.missing = [...I18N.missing].sort();
      setLanguage('en');
      r.english = [t('Updated {0} files automatically', [3]), tr('Library'), locale()];
      return r;
    });
    assert.equal(out.updated, '3 Dateien automatisch aktualisiert');
    assert.equal(out.pending, 'x: {1}');
    assert.equal(out.named, 'Alex has 2');
    assert.deepEqual(out.telling, ['Bibliothek', 'Start', 'Nach Updates suchen']);
    assert.equal(out.counts, '2 Instanz(en) haben Updates');
    assert.equal(out.vanilla, 'Vanilla');
    assert.equal(out.ok, 'OK');
    assert.equal(out.version, '1.21');
    assert.equal(out.trKeepsObjects, true);
    assert.deepEqual(out.trPrototype, ['constructor', 'toString', '__proto__']);
    assert.equal(out.tPrototype, 'constructor');
    assert.equal(out.locale, 'de-DE');
    assert.deepEqual(out.missing, ['Vanilla', '{who} has {n}', 'constructor'].sort());
    assert.deepEqual(out.english, ['Updated 3 files automatically', 'Library', 'en-US']);
  });

  test('German and back restores every static text of the markup byte for byte', async () => {
    const out = await page.evaluate(async () => {
      const html = await (await fetch(location.href)).text();
      const pristine = new DOMParser().parseFromString(html, 'text/html');
      const staticTexts = (root) => {
        const texts = [];
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (['SCRIPT', 'STYLE', 'TEXTAREA'].includes(n.parentNode.nodeName)) continue;
          if (n.nodeValue.trim()) texts.push(n.nodeValue);
        }
        const attrs = [];
        for (const e of root.querySelectorAll('[title], [placeholder]')) {
          for (const a of ['title', 'placeholder']) if (e.getAttribute(a)?.trim()) attrs.push(e.getAttribute(a));
        }
        return { texts, attrs };
      };
      const markup = staticTexts(pristine.body);
      const recorded = () => ({
        texts: I18N.staticNodes.map((r) => r.node.nodeValue),
        attrs: I18N.staticAttrs.map((r) => r.el.getAttribute(r.attr)),
      });
      setLanguage('de');
      const german = recorded();
      const untranslated = I18N.staticNodes
        .filter((r) => /[A-Za-z]{3}/.test(r.text) && r.node.nodeValue.trim() === r.text && I18N.de[r.text] !== r.text)
        .map((r) => r.text);
      const lang = document.documentElement.lang;
      setLanguage('en');
      return { markup, german, after: recorded(), untranslated, lang };
    });
    assert.equal(out.lang, 'de');
    assert.notDeepEqual(out.german, out.markup);
    assert.deepEqual(out.after, out.markup);
    // Proper names stay as they are; everything else the markup shows has German.
    assert.deepEqual(out.untranslated.sort(), ['Fabric', 'Forge', 'NeoForge', 'Quilt']);
  });

  test('every static text and attribute has a German entry, proper names aside', async () => {
    const missing = await page.evaluate(() => {
      const keys = [...I18N.staticNodes.map((n) => n.text), ...I18N.staticAttrs.map((a) => a.value)];
      return [...new Set(keys)].filter((k) => /[A-Za-z]{3}/.test(k) && !Object.hasOwn(I18N.de, k));
    });
    assert.deepEqual(missing.sort(), ['Fabric', 'Forge', 'NeoForge', 'Quilt']);
  });

  test('German texts use informal address and German quotation marks', async () => {
    const bad = await page.evaluate(() =>
      Object.entries(I18N.de).filter(([k, v]) => /\b(Sie|Ihr|Ihre|Ihnen)\b/.test(v) || (/"/.test(v) && !/"/.test(k)) ||
        (/"\{\d\}"/.test(k) && !/„\{\d\}“/.test(v))));
    assert.deepEqual(bad, []);
  });

  test('the frame redrawn in German shows no English of its own', async () => {
    const out = await page.evaluate(() => {
      setLanguage('de');
      rerenderAll();
      const r = {
        nav: [...document.querySelectorAll('#navItems .nav-btn')].map((b) => b.title),
        avatar: document.querySelector('#avatar').title,
        home: document.querySelector('#homeTitle').textContent,
        search: document.querySelector('#qsInput').placeholder,
        buttons: [...document.querySelectorAll('#promptDialog button, #confirmDialog button')].map((b) => b.textContent),
      };
      setLanguage('en');
      rerenderAll();
      r.englishNav = [...document.querySelectorAll('#navItems .nav-btn')].map((b) => b.title);
      r.englishAvatar = document.querySelector('#avatar').title;
      return r;
    });
    assert.deepEqual(out.nav, ['Start', 'Bibliothek', 'Entdecken', 'Skins', 'Statistik', 'Server', 'Einstellungen']);
    assert.equal(out.avatar, 'Noch kein Konto');
    assert.equal(out.home, 'Willkommen zurück');
    assert.equal(out.search, 'Instanzen und Aktionen suchen…');
    assert.deepEqual(out.buttons, ['Abbrechen', 'OK', 'Abbrechen', 'Entfernen']);
    assert.deepEqual(out.englishNav, ['Home', 'Library', 'Discover', 'Skins', 'Statistics', 'Servers', 'Settings']);
    assert.equal(out.englishAvatar, 'No account yet');
  });

  test('German texts fit their buttons, placeholders and rail labels in every view at 980 x 640', async () => {
    const overflows = await page.evaluate(() => {
      const saved = JSON.stringify(S.data.sidebar);
      setLanguage('de');
      const found = [];
      const ctx = document.createElement('canvas').getContext('2d');
      const check = (where) => {
        for (const b of document.querySelectorAll('button')) {
          if (!b.getClientRects().length || !b.textContent.trim()) continue;
          if (b.scrollWidth > b.clientWidth + 0.5) found.push([where, b.textContent.trim()]);
        }
        for (const label of document.querySelectorAll('#navItems .nav-label')) {
          if (label.scrollWidth > label.parentElement.clientWidth) found.push([where, label.textContent]);
        }
        for (const input of document.querySelectorAll('input[placeholder]')) {
          if (!input.getClientRects().length) continue;
          const cs = getComputedStyle(input);
          ctx.font = `${cs.fontSize} ${cs.fontFamily}`;
          const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          if (ctx.measureText(input.placeholder).width > room) found.push([where, input.placeholder]);
        }
      };
      for (const labels of [true, false]) {
        S.data.sidebar.iconsOnly = labels;
        rerenderAll();
        for (const view of ['home', 'discover', 'instances', 'skins', 'servers', 'stats', 'settings', 'detail', 'mdetail']) {
          showTab(view);
          check(view);
        }
      }
      showTab('home');
      for (const id of ['qs', 'viewer']) {
        document.getElementById(id).hidden = false;
        check(id);
        document.getElementById(id).hidden = true;
      }
      for (const open of [() => promptDialog('Rename'), () => confirmDialog('Delete?', 'Text')]) {
        open();
        check(document.querySelector('dialog[open]').id);
        document.querySelector('dialog[open]').close();
      }
      S.data.sidebar = JSON.parse(saved);
      setLanguage('en');
      rerenderAll();
      return found;
    });
    assert.deepEqual(overflows, []);
  });

  test('outside text that equals a table key is shown translated where it passes through tr, never as a name', async () => {
    const out = await page.evaluate(() => {
      setLanguage('de');
      names.h = 'Home';
      const saved = S.data.sidebar.pinnedInstances;
      S.data.sidebar.pinnedInstances = ['h'];
      buildPins();
      const pin = document.querySelector('#navPins .pin').title;
      const built = el('div', { title: 'Library' }, 'Settings', ' ', 'My world').textContent;
      S.data.sidebar.pinnedInstances = saved;
      delete names.h;
      setLanguage('en');
      buildPins();
      return { pin, built };
    });
    assert.deepEqual(out, { pin: 'Home', built: 'Einstellungen My world' });
  });

  test('an unknown language falls back to English', async () => {
    const out = await page.evaluate(() => {
      setLanguage('de');
      setLanguage('fr');
      return { lang: I18N.lang, attr: document.documentElement.lang, home: document.querySelector('#navItems .nav-btn').title,
        heading: document.querySelector('#tab-discover h2').textContent };
    });
    assert.deepEqual(out, { lang: 'en', attr: 'en', home: 'Home', heading: 'Discover' });
  });
});
