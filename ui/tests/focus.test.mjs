// What a screen reader hears and where the keyboard's focus goes, in Chromium against zarvo-bridge and the
// loopback fakes: names read from the accessibility tree, a keyboard walk after whose every step the focus is on
// something (never the page's body), the quick search handing the focus back, a focused control clear of the
// status strip, and rings that read on every ground of the themes a user can make.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';
import { CUSTOM_THEMES } from './contrast.mjs';

const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==', 'base64');

let fakes;
let app;
let page;
let cdp;

before(async () => {
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_FABRIC_META_URL',
    'ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_PAPER_API_URL']);
  app = await openPage({ env: fakes.env });
  page = app.page;
  cdp = await page.context().newCDPSession(page);
  const ok = pageCommands(page).ok;
  for (const name of ['Alpha', 'Beta', 'Gamma']) await ok('create_instance', { name, mcVersion: '1.20.1', loader: 'fabric' });
  const game = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'alpha', 'game');
  fs.mkdirSync(path.join(game, 'mods'), { recursive: true });
  fs.writeFileSync(path.join(game, 'mods', 'Sodium.jar'), 'not really a jar');
  fs.mkdirSync(path.join(game, 'screenshots'), { recursive: true });
  for (const shot of ['first.png', 'second.png']) fs.writeFileSync(path.join(game, 'screenshots', shot), PIXEL);
  const server = path.join(app.bridge.dirs.data, 'net.pellorin.zarvo', 'servers', 's1');
  fs.mkdirSync(path.join(server, 'data'), { recursive: true });
  fs.writeFileSync(path.join(server, 'server.json'),
    JSON.stringify({ id: 's1', name: 'Friends', software: 'paper', mc_version: '1.21.4', created: 1 }));
  await page.evaluate(() => refresh());
});

after(async () => {
  // A server the walk started may not outlive the tests.
  if (app) for (const { id } of (await app.bridge.invoke('server_list', {})).body || []) await app.bridge.invoke('server_kill', { id });
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

// The accessibility tree's view of the first element matching `selector`: its role, name, description, role
// description and checked state.
// A view that was still filling in may have replaced the element between the query and the read, and the
// engine builds the tree of a new element only at its next frame: it is read again, a frame later each time, a
// bounded number of times, until the element read is still on the page and its tree is built.
async function spoken(selector) {
  let node;
  for (let attempt = 0; attempt < 20; attempt++) {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    assert.ok(nodeId, `${selector} is on the page`);
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    node = nodes[0];
    const { object } = await cdp.send('DOM.resolveNode', { nodeId });
    const { result } = await cdp.send('Runtime.callFunctionOn', {
      objectId: object.objectId, functionDeclaration: 'function () { return this.isConnected; }', returnByValue: true });
    if (result.value && node.role?.value !== 'none') break;
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  }
  const prop = (name) => node.properties?.find((p) => p.name === name)?.value.value;
  return {
    role: node.role?.value,
    name: node.name?.value,
    description: node.description?.value,
    roledescription: prop('roledescription'),
    checked: prop('checked'),
  };
}

const focused = () => page.evaluate(() => {
  const a = document.activeElement;
  return a ? { tag: a.tagName, id: a.id, cls: a.className, data: { ...a.dataset }, label: a.getAttribute('aria-label') } : null;
});

async function tabTo(selector, { back = false, limit = 150 } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
  }
  assert.fail(`${selector} not reached; focus on ${JSON.stringify(await focused())}`);
}

// Waits until the focus is on an element matching `selector`; fails with where it is instead.
async function focusOn(selector, what) {
  try {
    await page.waitForFunction((s) => document.activeElement && document.activeElement.matches(s), selector, { timeout: 5000 });
  } catch {
    assert.fail(`${what}: focus on ${JSON.stringify(await focused())}, not on ${selector}`);
  }
}

// Shows `view` with nothing focused; the library as cards.
const fresh = (view) => page.evaluate((v) => {
  document.querySelector('dialog[open]')?.close();
  if (v === 'instances' && libCfg().view !== 'cards') { libCfg().view = 'cards'; renderLibrary(); }
  showTab(v);
  document.activeElement && document.activeElement.blur();
}, view);

describe('names a screen reader speaks', () => {
  test('fields, symbol buttons, switches and cards are named by words and say what they are', async () => {
    const STATES = [
      ['the title bar', () => fresh('home'), [
        ['#min', { name: 'Minimize' }], ['#max', { name: 'Maximize' }], ['#close', { name: 'Close' }]]],
      ['home', async () => { await fresh('home'); await page.waitForSelector('#homeRecent .home-row'); }, [
        ['#homeRecent .home-row[data-id="alpha"]', { role: 'group', name: 'Alpha', roledescription: 'instance', description: 'Enter opens it' }]]],
      ['the library', async () => { await page.evaluate(() => { libCfg().view = 'cards'; renderLibrary(); }); await fresh('instances'); }, [
        ['#grid .card.inst[data-id="alpha"] .fav', { role: 'button', name: 'Add to favorites' }],
        ['#grid .card.inst[data-id="alpha"]', { name: 'Alpha', roledescription: 'instance', description: 'Enter opens it' }]]],
      ['the library as a list', async () => { await page.evaluate(() => { libCfg().view = 'list'; renderLibrary(); }); }, [
        ['#grid .inst-row[data-id="alpha"]', { name: 'Alpha', roledescription: 'instance', description: 'Enter opens it' }]]],
      ['the servers', async () => { await fresh('servers'); await page.waitForSelector('#srvRoot .srv-card'); }, [
        ['#srvRoot .srv-card', { name: 'Friends', roledescription: 'server', description: 'Enter opens it' }]]],
      ['the options', async () => { await page.evaluate(() => openInstanceTab('alpha', 'options')); await page.waitForSelector('#oMax'); }, [
        ['#oMin', { role: 'spinbutton', name: 'Minimum' }], ['#oMax', { role: 'spinbutton', name: 'Maximum' }],
        ['#oMinRange', { role: 'slider', name: 'Minimum' }], ['#oMaxRange', { role: 'slider', name: 'Maximum' }],
        ['#oAccentOn', { role: 'checkbox', name: 'Own accent color' }], ['#oAccent', { name: 'Own accent color' }]]],
      ['the content list', async () => { await page.evaluate(() => openInstanceTab('alpha', 'content')); await page.waitForSelector('#mRows .m-row input.switch'); }, [
        ['#mRows .m-row input.switch', { role: 'checkbox', name: 'Sodium', checked: 'true' }],
        ['#mRows .m-row input:not(.switch)', { role: 'checkbox', name: 'Select Sodium', checked: 'false' }]]],
      ['the layout settings', async () => { await fresh('settings'); await page.evaluate(() => showSettingsTab('layout', true)); }, [
        ['#set-layout .order-row button.down', { name: 'Move down' }], ['#set-layout .order-row:last-child button.up', { name: 'Move up' }]]],
      ['a favourite star of a project', () => page.evaluate(() => {
        const star = favStar({ project_id: 'p1', title: 'Sodium', slug: 'sodium' }, 'mod');
        star.id = 'probeStar';
        document.querySelector('#tab-settings').append(star);
      }), [['#probeStar', { name: 'Add Sodium to favorites' }]]],
      ["a project's star in German", () => page.evaluate(() => {
        setLanguage('de');
        const star = favStar({ project_id: 'p2', title: 'Add to favorites', slug: 'x' }, 'mod');
        star.id = 'probeStarDe';
        document.querySelector('#tab-settings').append(star);
        setLanguage('en');
      }), [['#probeStarDe', { name: 'Add to favorites zu Favoriten hinzufügen' }]]],
      ['the screenshot viewer', async () => {
        await page.evaluate(() => openInstanceTab('alpha', 'screenshots'));
        await page.waitForSelector('#shGrid .shot');
        await page.click('#shGrid .shot');
        await page.waitForSelector('#viewer:not([hidden])');
      }, [['#vPrev', { name: 'Previous screenshot' }], ['#vNext', { name: 'Next screenshot' }]]],
      ['a card in German', async () => {
        await page.keyboard.press('Escape');
        await page.evaluate(() => setLanguage('de'));
        await fresh('instances');
      }, [['#grid .card.inst[data-id="alpha"]', { description: 'Eingabetaste öffnet es' }]]],
    ];
    const wrong = [];
    for (const [state, setup, controls] of STATES) {
      await setup();
      for (const [selector, want] of controls) {
        const heard = await spoken(selector);
        const got = Object.fromEntries(Object.keys(want).map((k) => [k, heard[k]]));
        if (JSON.stringify(got) !== JSON.stringify(want)) wrong.push(`${state}, ${selector}: heard ${JSON.stringify(heard)}`);
      }
    }
    await page.keyboard.press('Escape');
    await page.evaluate(() => { document.querySelector('#probeStar')?.remove(); document.querySelector('#probeStarDe')?.remove();
      setLanguage('en'); rerenderAll(); });
    assert.deepEqual(wrong, []);
  });
});

describe('the focus stays where the user is', () => {
  test('after each step of a keyboard walk the focus is on what the step left in front of the user', async () => {
    const cardOf = (id) => `#grid .card.inst[data-id="${id}"]`;
    const STEPS = [
      ['Create in the new-instance dialog', async () => {
        await fresh('instances');
        await tabTo('#grid .card.new-card');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#newDialog[open]');
        await page.keyboard.type('Delta');
        await page.waitForFunction(() => !document.querySelector('#newCreate').disabled);
        await tabTo('#newCreate');
        await page.keyboard.press('Enter');
      }, cardOf('delta')],
      ['opening an instance from its card', async () => {
        await page.keyboard.press('Enter');
        await page.waitForSelector('#tab-mdetail.active');
      }, '#tab-mdetail h2'],
      ['opening an instance from its card menu', async () => {
        await fresh('instances');
        await tabTo(cardOf('beta'));
        await page.keyboard.press('Shift+F10');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#tab-mdetail.active');
      }, '#tab-mdetail h2'],
      ['opening an instance from the quick search', async () => {
        await fresh('home');
        await page.evaluate(() => openQuickSearch());
        await page.keyboard.type('Gamma');
        await page.keyboard.press('Shift+Enter');
        await page.waitForSelector('#tab-mdetail.active');
      }, '#tab-mdetail h2'],
      ['a toggle in the content list', async () => {
        await page.evaluate(() => openInstanceTab('alpha', 'content'));
        await page.waitForSelector('#mRows .m-row input.switch:checked');
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        await tabTo('#mRows .m-row input.switch');
        await page.keyboard.press('Space');
        await page.waitForSelector('#mRows .m-row.off input.switch:not(:checked)');
      }, '#mRows .m-row input.switch'],
      ['picking a theme', async () => {
        await fresh('settings');
        await page.evaluate(() => showSettingsTab('appearance', true));
        await tabTo('.theme-pick:not(.active)');
        await page.keyboard.press('Enter');
        await page.evaluate(() => new Promise(requestAnimationFrame));
      }, '.theme-pick'],
      ['a language switch', async () => {
        await page.evaluate(() => showSettingsTab('layout', true));
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        await tabTo('#set-layout select');
        await page.keyboard.press('ArrowDown');
        await page.waitForFunction(() => document.documentElement.lang === 'de');
      }, '#set-layout select'],
      ['deleting an instance from its card', async () => {
        await page.evaluate(() => { setLanguage('en'); S.data.language = 'en'; rerenderAll(); libCfg().sortBy = 'name'; });
        await fresh('instances');
        await tabTo(`${cardOf('beta')} .del`);
        await page.keyboard.press('Enter');
        await page.waitForSelector('dialog[open]');
        await tabTo('dialog[open] button.danger');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => !document.querySelector('#grid .card.inst[data-id="beta"]'));
      }, cardOf('delta')],
      ['Play from a card', async () => {
        await fresh('instances');
        await tabTo(`${cardOf('gamma')} .play`);
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.querySelector('#status').textContent !== '');
      }, `${cardOf('gamma')}, ${cardOf('gamma')} .play`],
      ['creating a server in the new-server dialog', async () => {
        await fresh('servers');
        await page.waitForSelector('#srvRoot .srv-card');
        await tabTo('#srvRoot .srv-head button');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#srvNewDialog[open] #srvNewName');
        await page.keyboard.type('Walk');
        await page.waitForFunction(() => document.querySelector('#srvNewVersion').value !== ''
          && !document.querySelector('#srvNewDialog button[type=submit]').disabled, null, { timeout: 10000 });
        await tabTo('#srvNewDialog button[type=submit]');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#srvRoot .srv-page-head', { timeout: 20000 });
      }, '#srvRoot .srv-title'],
      ['accepting the EULA', async () => {
        await tabTo('#srvRoot .srv-eula button.primary');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => !document.querySelector('#srvRoot .srv-eula'));
      }, '#srvRoot .srv-top .srv-actions button.primary'],
      ['Start on the server page', async () => {
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => [...document.querySelectorAll('#srvRoot .srv-top .srv-actions button')]
          .some((b) => b.textContent === 'Stop') || document.querySelector('#status').classList.contains('error'), null, { timeout: 20000 });
      }, '#srvRoot .srv-top .srv-actions button:not(:disabled), #srvRoot .srv-title'],
    ];
    const lost = [];
    for (const [step, act, where] of STEPS) {
      try {
        await act();
        await focusOn(where, step);
      } catch (e) {
        lost.push(`${step}: ${e.message.split('\n')[0]}`);
      }
    }
    assert.deepEqual(lost, []);
  });

  test('a key pressed while a redraw replaces the focused control reaches its new copy', async () => {
    // The page's frames are held from the redraw until after the key: a focus given back only at the next
    // frame would leave the key to the page's body.
    const CASES = [
      { what: 'a card the library redraws', view: 'instances', control: '#grid .card.inst[data-id="alpha"]',
        redraw: () => renderLibraryItems() },
      { what: 'a row the home view redraws', view: 'home', control: '#homeRecent .home-row[data-id="alpha"]',
        redraw: () => loadHome() },
    ];
    const wrong = [];
    for (const { what, view, control, redraw } of CASES) {
      await fresh(view);
      await page.waitForSelector(control);
      await tabTo(control);
      await page.evaluate(async (body) => {
        window.heldFrames = [];
        window.ownFrame = window.requestAnimationFrame;
        window.requestAnimationFrame = (f) => { window.heldFrames.push(f); return 0; };
        await (0, eval)(`(${body})`)();
      }, redraw.toString());
      await page.keyboard.press('Enter');
      await page.evaluate(() => {
        window.requestAnimationFrame = window.ownFrame;
        for (const f of window.heldFrames.splice(0)) requestAnimationFrame(f);
      });
      const opened = await page.waitForFunction(() => currentTab === 'mdetail' && M.inst && M.inst.id, null, { timeout: 3000 })
        .then((h) => h.jsonValue(), () => null);
      if (opened !== 'alpha') wrong.push(`${what}: Enter opened ${opened}, focus on ${JSON.stringify(await focused())}`);
    }
    assert.deepEqual(wrong, []);
  });

  test('a focus the player moved to the body stays there through the next change of the page', async () => {
    const range = '#set-layout input[type="range"][data-path="home.recentCount"]';
    const star = '#grid .card.inst[data-id="alpha"] .fav';
    const CASES = [
      { what: 'a range clicked', view: 'settings', control: range, by: 'pointer', change: () => toast('Saved'),
        keys: ['ArrowLeft', 'ArrowLeft'], state: () => [S.data.home.recentCount, document.querySelector('#set-layout input[data-path="home.recentCount"]').value] },
      { what: 'a range reached by Tab', view: 'settings', control: range, by: 'keys', change: () => toast('Saved'),
        keys: ['ArrowRight'], state: () => [S.data.home.recentCount] },
      { what: 'a star clicked', view: 'instances', control: star, by: 'pointer', change: () => setStatus('Alpha: Stopped'),
        keys: ['Space'], state: () => document.querySelector('#grid .card.inst[data-id="alpha"] .fav').classList.contains('on') },
    ];
    for (const { what, view, control, by, change, keys, state } of CASES) {
      await fresh(view);
      if (view === 'settings') await page.evaluate(() => showSettingsTab('layout', true));
      if (by === 'pointer') await page.click(control);
      else await tabTo(control);
      await focusOn(control, `${what}, before the click away`);
      // An empty spot of the view: the main area's bottom right corner, below whatever the view draws.
      const spot = await page.evaluate(() => {
        const r = document.querySelector('#main').getBoundingClientRect();
        const at = { x: r.right - 30, y: r.bottom - 60 };
        const hit = document.elementFromPoint(at.x, at.y);
        return hit && !hit.closest('button, input, select, textarea, a, [tabindex]') && at;
      });
      assert.ok(spot, `${what}: an empty spot to click`);
      await page.mouse.click(spot.x, spot.y);
      assert.equal((await focused()).tag, 'BODY', `${what}: the click away leaves the focus on the body`);
      const before = await page.evaluate(state);
      await page.evaluate(change);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      for (const key of keys) await page.keyboard.press(key);
      assert.equal((await focused()).tag, 'BODY', `${what}: the change gave the focus back`);
      assert.deepEqual(await page.evaluate(state), before, `${what}: the keys changed it`);
    }
    await page.evaluate(() => document.querySelector('#grid .card.inst[data-id="alpha"] .fav.on')?.click());
    // A change made just before the move: its frame comes after the focus has left, and leaves it where it went.
    await fresh('settings');
    await page.evaluate(() => showSettingsTab('layout', true));
    await tabTo(range);
    await page.evaluate(() => { toast('Saved'); document.activeElement.blur(); });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal((await focused()).tag, 'BODY', 'a change queued before the move gave the focus back');
  });

  test('the quick search gives the focus back where it was, on Escape and on Enter', async () => {
    for (const key of ['Escape', 'Enter']) {
      await fresh('home');
      await tabTo('#navItems .nav-btn[data-tab="discover"]');
      await page.evaluate(() => openQuickSearch());
      await page.keyboard.type(key === 'Enter' ? 'Settings' : 'x');
      await page.keyboard.press(key);
      if (key === 'Escape') await focusOn('#navItems .nav-btn[data-tab="discover"]', key);
      else await page.waitForFunction(() => document.activeElement !== document.body && !document.querySelector('#qs').contains(document.activeElement));
      await page.keyboard.press('Tab');
      assert.notEqual((await focused()).tag, 'BODY', `Tab after ${key}`);
    }
  });

  test('a control that Tab brings into view stays clear of the status strip', async () => {
    // Window heights at which the range lands at the bottom edge of the view.
    for (const height of [560, 600, 640, 680, 720, 800]) {
      await page.setViewportSize({ width: 980, height });
      await fresh('settings');
      await page.evaluate(() => { showSettingsTab('layout', true); document.querySelector('#tab-settings').scrollTop = 0; });
      const range = '#set-layout input[type="range"][data-path="home.recentCount"]';
      await tabTo(range);
      const clear = (s) => document.querySelector(s).getBoundingClientRect().bottom + 4
        <= document.querySelector('#bottom').getBoundingClientRect().top;
      const cleared = await page.waitForFunction(clear, range, { timeout: 3000 }).then(() => true, () => false);
      assert.ok(cleared, `the range and its ring lie under the status strip at ${height} px`);
    }
    await page.setViewportSize({ width: 980, height: 640 });
  });
});

// WCAG contrast of two computed colours, "rgb(r, g, b)" or "color(srgb r g b)" (what a colour mix computes to).
function contrast(a, b) {
  const lum = (c) => {
    const scale = c.startsWith('color(') ? 1 : 255;
    const [r, g, bl] = c.replace(/^color\(srgb/, '').match(/[\d.e-]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / scale;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('focus rings in the themes a user can make', () => {
  // The custom themes of the sweeps and the editor's extremes: white cards on black, black cards on white.
  const THEMES = [...CUSTOM_THEMES,
    { id: 'ink-cards', name: 'Ink cards', base: 'light', colors: { bg: '#ffffff', panel: '#ffffff', card: '#000000', line: '#cccccc', text: '#000000', dim: '#555555', accent: '#8b5cf6', danger: '#dc2626' } },
    { id: 'chalk-cards', name: 'Chalk cards', base: 'dark', colors: { bg: '#000000', panel: '#000000', card: '#ffffff', line: '#333333', text: '#ffffff', dim: '#aaaaaa', accent: '#8b5cf6', danger: '#ef4444' } }];
  const CONTROLS = [
    ['home', '#tab-home .home-row', 'a "Jump back in" row'],
    ['instances', '#grid .card.inst', 'an instance card'],
    ['instances', '#grid .card.inst .play', 'a card\'s Play button'],
  ];

  test('the ring reads at 3:1 on its ground on every control, in every custom theme', async () => {
    await page.evaluate(() => { libCfg().view = 'cards'; });
    const weak = [];
    try {
      for (const theme of THEMES) {
        await page.evaluate(async (th) => {
          await invoke('save_theme', { theme: { format: 'zarvo-theme', version: 1, ...th } });
          await loadThemes();
          S.data.appearance = { ...S.data.appearance, theme: th.id, followSystem: false, accent: null };
          applyAppearance();
        }, theme);
        for (const [view, selector, what] of CONTROLS) {
          await fresh(view);
          if (view === 'home') await page.evaluate(() => loadHome());
          await page.waitForSelector(selector);
          await tabTo(selector, { limit: 250 });
          const ring = await page.evaluate(() => {
            const node = document.activeElement;
            const style = getComputedStyle(node);
            let ground = node.parentElement;
            while (ground && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(ground).backgroundColor)) ground = ground.parentElement;
            return { color: style.outlineColor, bg: ground ? getComputedStyle(ground).backgroundColor : getComputedStyle(document.documentElement).backgroundColor };
          });
          const ratio = contrast(ring.color, ring.bg);
          if (ratio < 3) weak.push(`${theme.id}, ${what}: ${ring.color} on ${ring.bg}, ${ratio.toFixed(2)}:1`);
        }
      }
    } finally {
      await page.evaluate(async (ids) => {
        S.data.appearance = { ...S.data.appearance, theme: 'zarvo-violet' };
        for (const id of ids) await invoke('delete_theme', { id });
        await loadThemes();
        applyAppearance();
      }, THEMES.map((th) => th.id));
    }
    assert.deepEqual(weak, []);
  });
});
