// The page in the window people use: zarvo-smoke (the window program with its test hooks) under Xvfb with a window
// manager, driven by real key presses and clicks through X (xdotool), its page read through the hooks. The page's
// own menu opens by Shift+F10, the menu key and a right click; the engine's menu shows nowhere but in text fields,
// with their editing entries only, and on selected text, with Copy only, in the page's language; the keyboard main
// road, a focus the player moved away and an accessibility pass run here as in the browser tests; a stop signal
// ends the program with status 0 in a few seconds, and a main thread that never returns is cut at its bound;
// nothing of ours takes SIGUSR1 from the engine.
//
//   ZARVO_SMOKE_EXE=build/app/zarvo-smoke ZARVO_FAKES=build/testing/fakes/zarvo-fakes \
//     xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test app/tests/window_engine.test.mjs

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { REPO_ROOT, WAIT_SCALE, startFakes } from '../../ui/tests/harness.mjs';

const run = promisify(execFile);
const SMOKE = path.resolve(process.env.ZARVO_SMOKE_EXE || path.join(REPO_ROOT, 'build/app/zarvo-smoke'));
const AXE_SOURCE = fs.readFileSync(createRequire(path.join(REPO_ROOT, 'ui', 'tests', 'harness.mjs')).resolve('axe-core/axe.min.js'), 'utf8');

// Waits for `check` to give a truthy value, polling, for at most `ms` (raised by the factor of a sanitizer build's
// time limits); fails with `what` after that.
async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms * WAIT_SCALE;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const xdotool = async (...args) => (await run('xdotool', args)).stdout;
const press = (...keys) => xdotool('key', '--clearmodifiers', ...keys);

// The first line of Alpha's game log.
const LOG_LINE = '[12:00:00] [main/INFO]: Loading Minecraft 1.20.1';

// A home with fixture instances, so the library has cards, and a game log.
function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-window-'));
  const env = {
    HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'home/.config'),
    XDG_DATA_HOME: path.join(root, 'home/.local/share'), XDG_CACHE_HOME: path.join(root, 'home/.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'), NO_AT_BRIDGE: '1',
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  for (const name of ['Alpha', 'Beta']) {
    const dir = path.join(env.XDG_DATA_HOME, 'Zarvo', 'instances', name.toLowerCase());
    fs.mkdirSync(path.join(dir, 'game'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({
      id: name.toLowerCase(), name, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512,
      max_mem_mb: 2048, extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null,
    }));
  }
  const logs = path.join(env.XDG_DATA_HOME, 'Zarvo', 'instances', 'alpha', 'game', 'logs');
  fs.mkdirSync(logs, { recursive: true });
  fs.writeFileSync(path.join(logs, 'latest.log'), `${LOG_LINE}\n[12:00:01] [main/INFO]: Done\n`);
  return { root, env };
}

// One run of the window program: its output lines, page code through its standard input, its X window.
async function openWindow(env) {
  const child = spawn(SMOKE, [], { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'pipe'] });
  const lines = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => lines.push(line));
  let exit = null;
  child.on('exit', (code, signal) => { exit = { code, signal }; });
  const win = {
    child, lines, get exit() { return exit; },
    has: (pattern, from = 0) => lines.slice(from).some((l) => pattern.test(l)),
    queue: Promise.resolve(),
    // Runs `body` as an async function in the page; resolves its JSON result, rejects with its error.
    page(body) {
      const call = win.queue.then(async () => {
        const answers = () => lines.filter((l) => /^smoke: (result|error) /.test(l));
        const before = answers().length;
        child.stdin.write(`${body.replace(/\n/g, ' ')}\n`);
        const [answer] = (await waitFor(() => answers().length > before && answers().slice(before), `an answer to ${body.slice(0, 80)}`, 30000));
        if (answer.startsWith('smoke: error ')) throw new Error(answer);
        const text = answer.slice('smoke: result '.length);
        return text === 'undefined' ? undefined : JSON.parse(text);
      });
      win.queue = call.catch(() => {});
      return call;
    },
  };
  await waitFor(() => win.has(/^smoke: page loaded zarvo:\/\/app\/index\.html/) || exit, 'the page to load', 60000);
  assert.equal(exit, null, `zarvo-smoke ended: ${lines.join('\n')}`);
  await win.page('await booting; return true');
  return win;
}

// The engine's helper processes of a window program, which outlive it for a moment and write into its HOME.
async function helpers(pid) {
  try {
    return (await run('pgrep', ['-P', String(pid)])).stdout.split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
async function helpersGone(pids) {
  await waitFor(() => pids.every((pid) => !alive(pid)), 'the engine processes to end', 20000);
}

// The windows of the process that are mapped: the main window, and a second one while an engine menu is shown.
async function shownWindows(pid) {
  try {
    return (await xdotool('search', '--onlyvisible', '--pid', String(pid))).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

describe('the page in the window', () => {
  let fakes;
  let home;
  let wm;
  let win;
  let wid;
  let origin;
  const page = (body) => win.page(body);
  const focused = () => page(`const a = document.activeElement; return a ? { tag: a.tagName, id: a.id,
    label: a.getAttribute('aria-label'), text: a.textContent.trim().slice(0, 40), menu: !!a.closest('#ctx') } : null`);

  // Presses Tab (Shift+Tab with `back`) until the focus is on `selector`.
  async function tabTo(selector, { back = false, limit = 150 } = {}) {
    for (let i = 0; i < limit; i++) {
      await press(back ? 'shift+Tab' : 'Tab');
      if (await page(`return !!document.activeElement && document.activeElement.matches(${JSON.stringify(selector)})`)) return;
    }
    assert.fail(`${selector} not reached by Tab; focus on ${JSON.stringify(await focused())}`);
  }

  async function goTo(view) {
    await page('document.activeElement && document.activeElement.blur(); return true');
    await tabTo(`#navItems .nav-btn[data-tab="${view}"]`);
    await press('Return');
    await waitFor(() => page(`return document.querySelector('#tab-${view}').classList.contains('active')`), `the ${view} view`);
  }

  // A right click at a point of the page, given in the page's coordinates.
  async function rightClick({ x, y }) {
    await xdotool('mousemove', String(Math.round(origin.x + x)), String(Math.round(origin.y + y)));
    await xdotool('click', '3');
  }

  // After a menu key or a right click the engine decides about its menu: resolves, once it has asked the shell (the
  // hook's line) or shown a menu (a second window), what the shell's lines said.
  async function engineAnswered(from, what = '') {
    await waitFor(async () => win.has(/^smoke: engine menu /, from) || (await shownWindows(win.child.pid)).length > 1,
      `the engine to decide about its menu ${what}`);
    return win.lines.slice(from).filter((l) => l.startsWith('smoke: engine menu ')).map((l) => l.slice(19));
  }

  const ctxOpen = () => page(`return !document.querySelector('#ctx').hidden`);

  // A test that failed with an engine menu open leaves it holding the keyboard: the next starts without it.
  beforeEach(async () => {
    for (let i = 0; i < 5 && (await shownWindows(win.child.pid)).length > 1; i++) {
      await press('Escape');
      await waitFor(async () => (await shownWindows(win.child.pid)).length === 1, 'the engine menu to close', 2000).catch(() => {});
    }
    await page(`hideCtx(); for (const d of document.querySelectorAll('dialog[open]')) d.close(); return true`);
  });

  before(async () => {
    fakes = await startFakes(['ZARVO_VERSION_META_URL']);
    home = makeHome();
    wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    await waitFor(async () => {
      try {
        return /window id/.test((await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).stdout);
      } catch {
        return false;
      }
    }, 'the window manager');
    win = await openWindow({ ...home.env, ...fakes.env });
    wid = (await xdotool('search', '--sync', '--onlyvisible', '--pid', String(win.child.pid))).split('\n')[0];
    await xdotool('windowactivate', wid).catch(() => {});
    await waitFor(async () => (await xdotool('getwindowfocus')).trim() === wid, 'the window to take the focus');
    await waitFor(() => page('return document.hasFocus()'), 'the page to take the focus');
    const geometry = (await run('xwininfo', ['-id', wid])).stdout;
    origin = { x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(geometry)[1]), y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(geometry)[1]) };
    // The pointer rests outside the window, so that no tooltip opens a window of its own.
    await xdotool('mousemove', '1', '1');
  });

  after(async () => {
    if (win && !win.exit) {
      const engine = await helpers(win.child.pid);
      win.child.kill('SIGTERM');
      await waitFor(() => win.exit, 'the window to end', 20000).catch(() => win.child.kill('SIGKILL'));
      await helpersGone(engine).catch(() => {});
    }
    wm?.kill();
    fakes?.child.kill('SIGTERM');
    // The web process may still be writing its caches for a moment after the window has ended.
    if (home) fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });

  test('the keyboard main road: create an instance, open it, pin it through its menu, change a setting', async () => {
    await goTo('instances');
    await tabTo('#grid .card.new-card');
    await press('Return');
    await waitFor(() => page(`return document.querySelector('#newDialog').open`), 'the new-instance dialog');
    assert.equal((await focused()).id, 'newName');
    await xdotool('type', '--delay', '20', 'Road');
    await waitFor(() => page(`return !document.querySelector('#newCreate').disabled`), 'the version list');
    await tabTo('#newCreate');
    await press('Return');
    await waitFor(() => page(`return !!document.querySelector('#grid .card.inst[aria-label="Road"]')`), 'the new card');
    assert.equal(await page(`return document.querySelector('#newDialog').open`), false);

    await tabTo('#grid .card.inst[aria-label="Road"]');
    await press('Return');
    await waitFor(() => page(`return document.querySelector('#tab-mdetail').classList.contains('active')`), 'the instance page');
    assert.equal(await page(`return document.querySelector('#mName').textContent`), 'Road');

    // "Pin to sidebar" by keyboard alone: the menu key on the card, the arrows, Enter.
    await goTo('instances');
    await tabTo('#grid .card.inst[aria-label="Road"]');
    await press('Menu');
    await waitFor(ctxOpen, 'the page menu');
    for (let i = 0; i < 6 && (await focused()).text !== 'Pin to sidebar'; i++) await press('Down');
    assert.equal((await focused()).text, 'Pin to sidebar');
    await press('Return');
    await waitFor(() => page(`return !!document.querySelector('#navPins .pin')`), 'the pin');
    assert.equal(await ctxOpen(), false);

    await goTo('settings');
    await tabTo('#setTabs .set-tab[data-tab="layout"]');
    await press('Return');
    await tabTo('#set-layout input.switch[data-path="sidebar.iconsOnly"]');
    await press('space');
    await waitFor(() => page(`return S.data.sidebar.iconsOnly === false && document.querySelector('#nav').classList.contains('labels')`),
      'the switch to show labels');
    await press('space');
    await waitFor(() => page('return S.data.sidebar.iconsOnly === true'), 'the switch back');
  });

  test("Shift+F10 and the menu key open the page's menu on a card, with no engine menu; Escape gives the focus back", async () => {
    await goTo('instances');
    await tabTo('#grid .card.inst[aria-label="Alpha"]');
    for (const key of ['shift+F10', 'Menu']) {
      const from = win.lines.length;
      await press(key);
      await waitFor(async () => (await ctxOpen()) || (await shownWindows(win.child.pid)).length > 1, `${key} to open a menu`);
      assert.equal(await ctxOpen(), true, `${key} opens the page's menu`);
      assert.deepEqual(await focused(), { tag: 'BUTTON', id: '', label: null, text: 'Play', menu: true });
      assert.equal((await shownWindows(win.child.pid)).length, 1, `${key} opens no engine menu`);
      assert.deepEqual(win.lines.slice(from).filter((l) => l.startsWith('smoke: engine menu ')), []);
      await press('Down');
      assert.equal((await focused()).text, 'Open');
      await press('Escape');
      await waitFor(async () => !(await ctxOpen()), 'the menu to close');
      assert.equal((await focused()).label, 'Alpha', `after ${key} the focus is back on the card`);
    }
  });

  test("a right click opens the page's menu on a card and no menu at all on the empty parts of a view", async () => {
    await goTo('instances');
    const card = await page(`const r = document.querySelector('#grid .card.inst[aria-label="Beta"] .cover').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }`);
    await rightClick(card);
    await waitFor(ctxOpen, 'the page menu at the pointer');
    assert.equal((await shownWindows(win.child.pid)).length, 1);
    await press('Escape');
    await waitFor(async () => !(await ctxOpen()), 'the menu to close');

    // An empty spot of each view: near the bottom right corner of the main area, where no view draws anything.
    for (const view of ['instances', 'home', 'settings']) {
      await page(`showTab('${view}'); return true`);
      const spot = await page(`const r = document.querySelector('#main').getBoundingClientRect();
        return { x: r.right - 40, y: r.bottom - 20 }`);
      const from = win.lines.length;
      await rightClick(spot);
      assert.deepEqual(await engineAnswered(from), ['none'], `the ${view} view offers the engine's menu`);
      assert.equal((await shownWindows(win.child.pid)).length, 1, `a right click on the ${view} view shows a menu`);
      assert.equal(await ctxOpen(), false);
    }
    await xdotool('mousemove', '1', '1');
  });

  test("a text field keeps its engine menu, cut, copy and paste only, in the page's language", async () => {
    await goTo('settings');
    await page(`document.querySelector('#setSearch').value = ''; return true`);
    // Where the field is drawn now, once nothing else lies over that point.
    const field = () => waitFor(() => page(`const f = document.querySelector('#setSearch'); f.focus();
      const r = f.getBoundingClientRect(); const at = { x: r.left + 20, y: r.top + r.height / 2 };
      return document.elementFromPoint(at.x, at.y) === f && document.hasFocus() && document.activeElement === f && at`),
      'the search field to be shown and focused');
    const rightClickField = async () => rightClick(await field());
    const cases = [
      { lang: 'en', open: rightClickField, menu: 'Cut(off)|Copy(off)|Paste|Select all' },
      { lang: 'de', open: rightClickField, menu: 'Ausschneiden(off)|Kopieren(off)|Einfügen|Alles auswählen' },
      { lang: 'de', open: () => press('shift+F10'), menu: 'Ausschneiden(off)|Kopieren(off)|Einfügen|Alles auswählen' },
      { lang: 'de', typed: 'Sync', open: () => press('Menu'), menu: 'Ausschneiden|Kopieren|Einfügen|Alles auswählen' },
    ];
    for (const { lang, typed, open, menu } of cases) {
      await page(`setLanguage('${lang}'); return true`);
      await field();
      if (typed) {
        await xdotool('type', '--delay', '20', typed);
        await press('ctrl+a');
      }
      const from = win.lines.length;
      await open();
      // Cut and copy are on exactly while text is selected; whether paste is depends on the clipboard.
      const answered = await engineAnswered(from, `${lang}, ${menu}`);
      assert.deepEqual(answered.map((m) => m.replace(/(Paste|Einfügen)\(off\)/, '$1')), [menu], `${lang}: ${answered}`);
      await waitFor(async () => (await shownWindows(win.child.pid)).length > 1, 'the text field menu to show');
      await press('Escape');
      await waitFor(async () => (await shownWindows(win.child.pid)).length === 1, 'the text field menu to close');
    }
    // Its entries act: the selected text is cut.
    await press('Menu');
    await waitFor(async () => (await shownWindows(win.child.pid)).length > 1, 'the text field menu to show');
    await press('Down', 'Return');
    await waitFor(() => page(`return document.querySelector('#setSearch').value === ''`), 'the text to be cut');
    await page(`setLanguage('en'); return true`);
    await xdotool('mousemove', '1', '1');
  });

  test("selected text outside a field gets the engine's menu with Copy alone, in the page's language, and Copy copies", async () => {
    await page(`openInstanceTab('alpha', 'logs'); return true`);
    await waitFor(() => page(`return (document.querySelector('#logView')?.textContent || '').startsWith(${JSON.stringify(LOG_LINE)})`), 'the game log');
    // Selects the log's first line by dragging the pointer over it; resolves the middle of it, where it is drawn.
    const select = async () => {
      const line = await page(`const text = document.querySelector('#logView').firstChild;
        const range = document.createRange(); range.setStart(text, 0); range.setEnd(text, ${LOG_LINE.length});
        getSelection().removeAllRanges(); const r = range.getBoundingClientRect();
        return { left: r.left, right: r.right, y: r.top + r.height / 2 }`);
      const to = (x) => xdotool('mousemove', String(Math.round(origin.x + x)), String(Math.round(origin.y + line.y)));
      await to(line.left + 1);
      await xdotool('mousedown', '1');
      await to((line.left + line.right) / 2);
      await to(line.right + 2);
      await xdotool('mouseup', '1');
      await waitFor(() => page(`return String(getSelection()).trim() === ${JSON.stringify(LOG_LINE)}`), 'the drag to select the line');
      return { x: (line.left + line.right) / 2, y: line.y };
    };
    const cases = [
      { lang: 'en', open: rightClick, menu: 'Copy' },
      { lang: 'de', open: rightClick, menu: 'Kopieren' },
      { lang: 'de', open: () => press('Menu'), menu: 'Kopieren' },
    ];
    for (const { lang, open, menu } of cases) {
      await page(`setLanguage('${lang}'); return true`);
      const at = await select();
      const from = win.lines.length;
      await open(at);
      assert.deepEqual(await engineAnswered(from, `${lang}, ${menu}`), [menu], lang);
      await waitFor(async () => (await shownWindows(win.child.pid)).length > 1, 'the menu on the selection to show');
      await press('Escape');
      await waitFor(async () => (await shownWindows(win.child.pid)).length === 1, 'the menu on the selection to close');
    }
    await xdotool('mousemove', '1', '1');
    // Its one entry acts: the line is on the clipboard, and pasting it into a field gives it back.
    await select();
    await press('Menu');
    await waitFor(async () => (await shownWindows(win.child.pid)).length > 1, 'the menu on the selection to show');
    await press('Down', 'Return');
    await waitFor(async () => (await shownWindows(win.child.pid)).length === 1, 'the menu to close on Copy');
    await page(`setLanguage('en'); showTab('settings'); const f = document.querySelector('#setSearch'); f.value = ''; f.focus(); return true`);
    await press('ctrl+v');
    await waitFor(() => page(`return document.querySelector('#setSearch').value.trim() === ${JSON.stringify(LOG_LINE)}`), 'the copied line to be pasted');
    await page(`const f = document.querySelector('#setSearch'); f.value = ''; f.dispatchEvent(new Event('input')); f.blur(); return true`);
  });

  test('letters typed after a click away from a field stay out of it when the page changes meanwhile', async () => {
    await goTo('settings');
    const at = (selector, dx, dy) => page(`const r = document.querySelector('${selector}').getBoundingClientRect();
      return { x: ${dx < 0 ? 'r.right' : 'r.left'} + ${dx}, y: ${dy < 0 ? 'r.bottom' : 'r.top'} + ${dy} }`);
    const click = async ({ x, y }) => {
      await xdotool('mousemove', String(Math.round(origin.x + x)), String(Math.round(origin.y + y)));
      await xdotool('click', '1');
    };
    await page(`document.querySelector('#setSearch').value = ''; return true`);
    await click(await at('#setSearch', 20, 10));
    await waitFor(() => page(`return document.activeElement === document.querySelector('#setSearch')`), 'the click to focus the search');
    // An empty spot of the view, where nothing takes the focus.
    const spot = await at('#main', -40, -20);
    assert.equal(await page(`const n = document.elementFromPoint(${spot.x}, ${spot.y});
      return !!n && !n.closest('button, input, select, textarea, a, [tabindex]')`), true, 'the spot is empty');
    await click(spot);
    await waitFor(() => page('return document.activeElement === document.body'), 'the click away to leave the focus on the body');
    await page(`toast('Saved'); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true`);
    await xdotool('type', '--delay', '20', 'ab');
    assert.deepEqual(await page(`return [document.querySelector('#setSearch').value, document.activeElement.tagName]`), ['', 'BODY']);
    await xdotool('mousemove', '1', '1');
  });

  test('Return pressed while the library draws its cards again opens the focused card', async () => {
    await goTo('instances');
    await tabTo('#grid .card.inst[aria-label="Alpha"]');
    // The page's frames are held from the redraw until after the key: a focus given back only at the next frame
    // would leave the key to the page's body.
    await page(`window.heldFrames = []; window.ownFrame = window.requestAnimationFrame;
      window.requestAnimationFrame = (f) => { window.heldFrames.push(f); return 0; }; renderLibraryItems(); return true`);
    await press('Return');
    await page(`window.requestAnimationFrame = window.ownFrame; for (const f of window.heldFrames.splice(0)) requestAnimationFrame(f); return true`);
    await waitFor(() => page(`return currentTab === 'mdetail' && M.inst && M.inst.id === 'alpha'`), 'Alpha to open');
  });

  test('axe finds no WCAG A or AA violation in the window on the library, its open menu, a dialog and settings', async () => {
    const states = {
      library: `showTab('instances')`,
      menu: `showTab('instances'); const c = document.querySelector('#grid .card.inst'); c.focus();
        c.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }))`,
      'new-instance dialog': `hideCtx(); showTab('instances'); openNew()`,
      settings: `document.querySelector('#newDialog').close(); showTab('settings')`,
    };
    for (const [name, setup] of Object.entries(states)) {
      const found = await page(`${setup};
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        if (!window.axe) (0, eval)(${JSON.stringify(AXE_SOURCE)});
        const result = await window.axe.run({ exclude: [['#titlebar .brand']] },
          { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] });
        return result.violations.flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ')))`);
      assert.deepEqual(found, [], name);
    }
  });
});

describe('a stop signal ends the window within its bound', () => {
  const homes = [];
  after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }); });

  // Starts the window, keeps the page busy (commands in flight, the library drawn again and again), sends the signal
  // and resolves the exit and the time it took.
  async function stopWhileBusy(signal, env = {}) {
    const home = makeHome();
    homes.push(home);
    const win = await openWindow({ ...home.env, ...env });
    assert.equal(await win.page(`(async () => { for (;;) { await refresh(); await invoke('list_instances'); renderLibraryItems(); } })();
      await refresh(); return 'busy'`), 'busy');
    const engine = await helpers(win.child.pid);
    const sent = Date.now();
    win.child.kill(signal);
    await waitFor(() => win.exit, `the window to end on ${signal}`, 20000).catch((e) => { win.child.kill('SIGKILL'); throw e; });
    const ms = Date.now() - sent;
    await helpersGone(engine);
    return { ...win.exit, ms, lines: win.lines };
  }

  test('SIGTERM, SIGINT and SIGHUP during busy work end it with status 0 in a few seconds, again and again', async () => {
    // Far below the bound of the overdue exit, so that a window that only ended through it fails here.
    const bound = 5000 * WAIT_SCALE;
    for (const signal of ['SIGTERM', 'SIGTERM', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
      const { code, signal: killed, ms } = await stopWhileBusy(signal);
      assert.deepEqual({ code, killed }, { code: 0, killed: null }, signal);
      assert.ok(ms < bound, `${signal} ended the window after ${ms} ms`);
    }
  });

  test("nothing of the program catches SIGUSR1, the signal the engine's collector suspends threads with", async () => {
    // The collector is moved to another signal for this run: whatever still catches SIGUSR1 is then ours, and the
    // moved signal being caught shows the engine did set itself up in this process.
    const moved = 40;
    const home = makeHome();
    homes.push(home);
    const win = await openWindow({ ...home.env, JSC_SIGNAL_FOR_GC: String(moved) });
    try {
      const caught = BigInt(`0x${/^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${win.child.pid}/status`, 'utf8'))[1]}`);
      const catches = (signal) => ((caught >> BigInt(signal - 1)) & 1n) === 1n;
      assert.equal(catches(moved), true, 'the engine catches its moved collector signal');
      assert.equal(catches(os.constants.signals.SIGUSR1), false, 'SIGUSR1 is caught');
    } finally {
      const engine = await helpers(win.child.pid);
      win.child.kill('SIGTERM');
      await waitFor(() => win.exit, 'the window to end', 20000).catch(() => win.child.kill('SIGKILL'));
      await helpersGone(engine);
    }
  });

  test('a main thread that never returns from the stop is cut at the bound, with status 1', async () => {
    const { code, ms, lines } = await stopWhileBusy('SIGTERM', { ZARVO_SMOKE_HANG_ON_STOP: '1', ZARVO_SMOKE_EXIT_BOUND: '2' });
    assert.ok(lines.includes('smoke: hanging on stop'), 'the main thread took the stop');
    assert.equal(code, 1);
    assert.ok(lines.includes('Zarvo did not end in time after a stop signal and ends now'));
    assert.ok(ms >= 1500, `ended after ${ms} ms, before its bound`);
  });
});
