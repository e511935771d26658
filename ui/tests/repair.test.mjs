// An instance whose interrupted change was kept for repair, or whose undo kept copies beside another program's
// files: its card, its row and its page say so, in English and German, with the player's set-aside copies and
// the files they belong to, and opening the kept folder hands everything over and ends it. In
// Chromium against zarvo-bridge; the desktop opener is a stand-in script on PATH that records what it was asked
// to show.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let app;
let tools;

const instanceDir = (id) => path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id);

function put(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function writeInstance(id, name) {
  put(path.join(instanceDir(id), 'instance.json'), JSON.stringify({
    id, name, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null,
  }, null, 2));
  fs.mkdirSync(path.join(instanceDir(id), 'game'), { recursive: true });
}

// A change whose journal is of a format this program does not write: the recovery keeps it untouched.
function damage(id) {
  const stage = path.join(instanceDir(id), '.zarvo-change-5eed');
  put(path.join(stage, 'journal'), 'zarvo staged change 99\n{"put":{}}\n');
  put(path.join(stage, 'old', '0'), 'the old config');
  return stage;
}

async function opened() {
  const record = path.join(tools, 'record');
  for (let i = 0; i < 200; i += 1) {
    if (fs.existsSync(record)) return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
    await new Promise((r) => setTimeout(r, 25));
  }
  return [];
}

async function library(lang, view = 'cards') {
  await app.page.evaluate(async ([l, v]) => {
    setLanguage(l);
    S.data = uiDefaults();
    S.data.library.view = v;
    await refresh();
    showTab('instances');
  }, [lang, view]);
}

before(async () => {
  tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-opener-'));
  fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${path.join(tools, 'record')}"\n`,
    { mode: 0o755 });
  app = await openPage({ env: { PATH: `${tools}:${process.env.PATH}` } });
});

after(async () => {
  await app?.close();
  if (tools) fs.rmSync(tools, { recursive: true, force: true });
});

test('an instance that needs repair is marked on its card and row, refuses changes, and is handed over by its page', async () => {
  writeInstance('broken', '<b>Broken</b>');
  writeInstance('fine', 'Fine');
  const stage = damage('broken');
  // The recovery runs when the instance's lock is next taken; the refusal names what to do.
  const refusal = await app.page.evaluate(() => invoke('rename_instance', { id: 'broken', name: 'X' }).then(() => null, (e) => errText(e)));
  assert.match(refusal, /^This instance needs repair\. .*Open that folder there before you change the instance\.$/);

  await library('en');
  const card = '#grid .card.inst[data-id="broken"]';
  assert.equal(await app.page.$eval(`${card} .repair-badge`, (b) => b.textContent), 'Needs repair');
  assert.equal(await app.page.$$eval('#grid .card.inst[data-id="fine"] .repair-badge', (n) => n.length), 0);
  // The user's name stays text; the card is reached by Tab and read out with what it needs.
  assert.equal(await app.page.$eval(`${card} h4`, (h) => [h.textContent, h.children.length].join('|')), '<b>Broken</b>|0');
  assert.equal(await app.page.$eval(card, (c) => [c.tabIndex, c.getAttribute('aria-label')].join('|')),
    '0|<b>Broken</b> (Needs repair)');
  // Readable on the card: the badge's text against the card colour, in every theme the page ships.
  const contrasts = await app.page.evaluate((sel) => {
    // "rgb(…)", "rgba(…)" or "color(srgb r g b / a)" as 0-255 channels and an alpha.
    const parse = (c) => {
      const v = c.match(/[\d.]+/g).map(Number);
      const rgb = c.startsWith('color(') ? v.slice(0, 3).map((x) => x * 255) : v.slice(0, 3);
      return [...rgb, v.length > 3 ? v[3] : 1];
    };
    // The colour a node's text stands on: its background and its ancestors', laid over each other.
    const ground = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) {
        const layer = parse(getComputedStyle(n).backgroundColor);
        layers.push(layer);
        if (layer[3] >= 1) break;
      }
      return layers.reverse().reduce((under, [r, g, b, a]) => [r, g, b].map((x, i) => x * a + under[i] * (1 - a)), [255, 255, 255]);
    };
    const lum = (rgb) => {
      const [r, g, b] = rgb.map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const out = {};
    const before = S.data.appearance;
    for (const theme of BUILTIN_THEMES) {
      S.data.appearance = { ...(before || {}), theme: theme.id, accent: null };
      applyAppearance();
      const badge = document.querySelector(`${sel} .repair-badge`);
      const a = lum(parse(getComputedStyle(badge).color).slice(0, 3));
      const b = lum(ground(badge));
      out[theme.id] = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    }
    S.data.appearance = before;
    applyAppearance();
    return out;
  }, card);
  for (const [theme, ratio] of Object.entries(contrasts)) assert.ok(ratio >= 4.5, `${theme}: ${ratio}`);

  await library('de', 'list');
  assert.equal(await app.page.$eval('#grid .inst-row[data-id="broken"] .repair-badge', (b) => b.textContent), 'Reparatur nötig');

  // The page says what happened and where the change is kept, in German too.
  await app.page.evaluate(() => openDetail('broken'));
  await app.page.waitForSelector('#mRepair:not([hidden])');
  const note = await app.page.$eval('#mRepair', (n) => n.innerText);
  assert.match(note, /Diese Instanz muss repariert werden/);
  assert.ok(note.includes(stage), note);
  // What the recovery met is said in German as well.
  assert.ok(note.includes('die Kennung des Ordners fehlt'), note);
  assert.equal(await app.page.$eval('#mRepair button', (b) => b.textContent), 'Ordner öffnen');

  await app.page.evaluate(() => setLanguage('en'));
  await app.page.focus('#mRepair button');
  await app.page.keyboard.press('Enter');
  await app.page.waitForSelector('#mRepair[hidden]', { state: 'attached' });
  const handed = path.join(instanceDir('broken'), 'zarvo-kept-change-5eed');
  assert.deepEqual(await opened(), [handed]);
  assert.equal(fs.readFileSync(path.join(handed, 'old', '0'), 'utf8'), 'the old config');
  assert.equal(fs.existsSync(stage), false);
  assert.equal(await app.page.$eval('#status', (s) => s.textContent), `The kept files are in ${handed}`);
  // Free again: a rename goes through, and the library shows no badge.
  assert.equal(await app.page.evaluate(() => invoke('rename_instance', { id: 'broken', name: 'Mended' }).then((r) => r.name)), 'Mended');
  await library('en');
  assert.equal(await app.page.$$eval('#grid .repair-badge', (n) => n.length), 0);
});

test('copies an undo kept are told with the files they stand beside', async () => {
  writeInstance('kept', 'Kept');
  const root = instanceDir('kept');
  put(path.join(root, 'game', 'mods', 'a.jar'), 'theirs');
  put(path.join(root, 'game', 'mods', 'a.jar.zarvo-kept-1'), 'ours');
  put(path.join(root, '.zarvo-report.json'), JSON.stringify({
    needs_repair: false, what: 'an interrupted change was undone, but another program had changed files it placed',
    stage: '', kept: ['game/mods/a.jar.zarvo-kept-1'],
  }));
  // Whoever writes a report notes it beside the instances, which is how the Library knows to read it.
  put(path.join(app.bridge.dirs.data, 'Zarvo', 'reports', 'kept'), '');
  await library('de');
  assert.equal(await app.page.$eval('#grid .card.inst[data-id="kept"] .repair-badge', (b) => b.textContent), 'Dateien aufbewahrt');
  await app.page.evaluate(() => openDetail('kept'));
  await app.page.waitForSelector('#mRepair:not([hidden])');
  const line = await app.page.$eval('#mRepair li', (n) => n.textContent);
  assert.equal(line, `${path.join(root, 'game', 'mods', 'a.jar.zarvo-kept-1')} aufbewahrt neben ${path.join(root, 'game', 'mods', 'a.jar')}`);
  assert.match(await app.page.$eval('#mRepair', (n) => n.innerText), /Dateien wurden aufbewahrt/);
  assert.match(await app.page.$eval('#mRepair', (n) => n.innerText), /eine unterbrochene Änderung wurde rückgängig gemacht, aber ein anderes Programm/);
  await app.page.click('#mRepair button');
  await app.page.waitForSelector('#mRepair[hidden]', { state: 'attached' });
  assert.equal(fs.existsSync(path.join(root, '.zarvo-report.json')), false);
  assert.equal(fs.readFileSync(path.join(root, 'game', 'mods', 'a.jar.zarvo-kept-1'), 'utf8'), 'ours');
  await app.page.evaluate(() => setLanguage('en'));
});

test('a content listing that finds the instance needing repair shows the report, and the content is back once handed over', async () => {
  writeInstance('fresh', 'Fresh');
  put(path.join(instanceDir('fresh'), 'game', 'resourcepacks', 'pack.zip'), 'zip');
  put(path.join(instanceDir('fresh'), '.zarvo-change-7a11', 'journal'), 'zarvo staged change 99\n{"put":{}}\n');
  // Nothing has taken the instance's lock yet, so nothing has found the kept change.
  await library('en');
  assert.equal(await app.page.$$eval('#grid .card.inst[data-id="fresh"] .repair-badge', (n) => n.length), 0);
  await app.page.evaluate(() => openDetail('fresh'));
  // The listing is the first to take the lock: it is refused, and the page reads the report it left.
  await app.page.waitForSelector('#mRepair:not([hidden])');
  assert.match(await app.page.$eval('#status', (s) => s.textContent), /^This instance needs repair\. /);
  assert.equal(await app.page.$$eval('#mRows .m-row', (n) => n.length), 0);
  await app.page.click('#mRepair button');
  await app.page.waitForSelector('#mRows .m-row[data-key="resourcepack:pack.zip"]');
  assert.equal(await app.page.$eval('#mRepair', (n) => n.hidden), true);
});

const hex = (text) => Buffer.from(text).toString('hex');
// A journal line as the change writes it: its number, a checksum over it and the line before, what it says.
const sealed = (before, n, payload) => {
  const body = `${n} ${JSON.stringify(payload)}`;
  return `${n} ${crypto.createHash('sha1').update(`${before}\n${body}`).digest('hex')} ${JSON.stringify(payload)}`;
};

test('the player\'s files a kept change had set aside are named with their files and handed over with it', async () => {
  writeInstance('aside', 'Aside');
  const root = instanceDir('aside');
  const stage = path.join(root, '.zarvo-change-5eed');
  const identity = { size: 1, dev: 1, ino: 1, mtime: 1, sha1: '' };
  const step = (to, aside) => ({ put: { ...identity, to: hex(to), from: hex('new/0'), old: true, made: 0, folder: [1, 1],
    copy: hex('.zarvo-copy-5eed-0'), aside: hex(aside), was: identity } });
  const lines = ['zarvo staged change 2'];
  for (const payload of [{ owner: 'another folder', puts: 2 }, step('game/config/edited.cfg', '.zarvo-aside-5eed-0'),
    step('instance.json', '.zarvo-aside-5eed-1')]) {
    lines.push(sealed(lines[lines.length - 1], lines.length, payload));
  }
  put(path.join(stage, 'journal'), `${lines.join('\n')}\n`);
  put(path.join(root, 'game', 'config', '.zarvo-aside-5eed-0'), 'my edited config');
  put(path.join(root, '.zarvo-aside-5eed-1'), 'the old record');
  // A folder of the name the hand-over would take stands already: it is left, and the next name is taken.
  put(path.join(root, 'zarvo-kept-change-5eed', 'notes.txt'), 'mine');
  await app.page.evaluate(() => invoke('rename_instance', { id: 'aside', name: 'X' }).catch(() => null));

  await library('de');
  await app.page.evaluate(() => openDetail('aside'));
  await app.page.waitForSelector('#mRepair:not([hidden])');
  const items = await app.page.$$eval('#mRepair ul.set-aside li', (n) => n.map((li) => li.textContent));
  assert.deepEqual(items.sort(), [
    `${path.join(root, '.zarvo-aside-5eed-1')} die frühere Fassung von ${path.join(root, 'instance.json')}`,
    `${path.join(root, 'game', 'config', '.zarvo-aside-5eed-0')} die frühere Fassung von ${path.join(root, 'game', 'config', 'edited.cfg')}`,
  ].sort());
  assert.match(await app.page.$eval('#mRepair', (n) => n.innerText), /Deine früheren Dateien, die die Änderung beiseitegelegt hatte:/);
  await app.page.evaluate(() => setLanguage('en'));
  await app.page.evaluate(() => openDetail('aside'));
  await app.page.waitForSelector('#mRepair:not([hidden])');
  assert.match(await app.page.$eval('#mRepair ul.set-aside li', (n) => n.textContent), / the earlier version of /);

  await app.page.click('#mRepair button');
  await app.page.waitForSelector('#mRepair[hidden]', { state: 'attached' });
  const handed = path.join(root, 'zarvo-kept-change-5eed-2');
  assert.equal(fs.readFileSync(path.join(handed, 'old-files', 'game', 'config', 'edited.cfg'), 'utf8'), 'my edited config');
  assert.equal(fs.readFileSync(path.join(handed, 'old-files', 'instance.json'), 'utf8'), 'the old record');
  assert.equal(fs.readFileSync(path.join(root, 'zarvo-kept-change-5eed', 'notes.txt'), 'utf8'), 'mine');
  assert.equal(fs.existsSync(path.join(root, 'game', 'config', '.zarvo-aside-5eed-0')), false);
  assert.equal(fs.existsSync(path.join(root, '.zarvo-aside-5eed-1')), false);
  assert.equal(fs.existsSync(stage), false);
});
