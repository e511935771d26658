// The modpack views in a real browser through zarvo-bridge, against the Modrinth fake of zarvo-fakes serving real
// .mrpack files: installs from Discover and from the classic modpack dialog, the progress bar, the update banner
// and its update, the .mrpack import, the export and Home's modpack list. The page's calls are recorded on their
// way to the bridge; the commands behind them are the real ones.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdCommand, openPage, pageCommands, startFakes, storedZip } from './harness.mjs';

let fakes;
let app;
let page;
let scratch;
const calls = [];

function note(request) {
  calls.push([decodeURIComponent(new URL(request.url()).pathname.slice('/invoke/'.length)), request.postDataJSON()]);
}

// ---- .mrpack files: a stored ZIP with the index and the overrides ----

const sha1 = (text) => crypto.createHash('sha1').update(text).digest('hex');

// The fake's own content files (version id, file name, bytes), as a pack names them.
const SODIUM_050 = ['sodi0500', 'sodium-0.5.0.jar', 'sodium 0.5.0'];
const SODIUM_051 = ['sodi0510', 'sodium-0.5.1.jar', 'sodium 0.5.1'];
const FABRIC_API = ['fapi1001', 'fabric-api-0.91.0.jar', 'fabric api 0.91'];

function mrpack(name, files, overrides = {}) {
  const cdn = fakes.env.ZARVO_MODRINTH_CDN_URL;
  const index = {
    formatVersion: 1, game: 'minecraft', versionId: '1', name,
    files: files.map(([version, file, bytes]) => ({
      path: `mods/${file}`, hashes: { sha1: sha1(bytes), sha512: '0'.repeat(128) },
      downloads: [`${cdn}/data/${version}/${file}`], fileSize: bytes.length,
    })),
    dependencies: { minecraft: '1.20.1', 'fabric-loader': '0.15.7' },
  };
  const entries = { 'modrinth.index.json': JSON.stringify(index) };
  for (const [file, text] of Object.entries(overrides)) entries[`overrides/${file}`] = text;
  return storedZip(Object.entries(entries));
}

// Publishes a pack version on the Modrinth fake; versions published later are newer.
async function publish(project, id, number, bytes) {
  const query = new URLSearchParams({ project, id, number, file: `${id}.mrpack` });
  const res = await fetch(`${fakes.control}/modrinth-version?${query}`, { method: 'POST', body: bytes });
  assert.equal(res.status, 200);
}

// Makes a Modrinth API path answer with `status` (0: answer normally again).
async function failModrinth(apiPath, status) {
  const res = await fetch(`${fakes.control}/modrinth-fail?${new URLSearchParams({ path: apiPath, status })}`, { method: 'POST' });
  assert.equal(res.status, 200);
}

const PACK_ONE_10 = () => mrpack('Pack One', [SODIUM_050], { 'config/pack.txt': 'one' });

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-packs-'));
  await publish('packone', 'pone100', '1.0', PACK_ONE_10());
  await publish('packtwo', 'ptwo100', '1.0', mrpack('Pack Two', []));
  // Home's modpack list loads at start: its first load fails.
  await failModrinth('/v2/search', 503);
  app = await openPage({
    env: fakes.env,
    beforeGoto: (p) => p.route('**/invoke/**', (route) => {
      note(route.request());
      return route.continue();
    }),
  });
  page = app.page;
  // Every status text the page shows, in order, and the progress bar's width with each.
  await page.evaluate(() => {
    window.__statuses = [];
    new MutationObserver(() => {
      const bar = document.querySelector('#bar');
      window.__statuses.push([document.querySelector('#status').textContent, bar.hidden ? null : bar.firstElementChild.style.width]);
    }).observe(document.querySelector('#status'), { childList: true, characterData: true, subtree: true });
  });
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const ev = (fn, arg) => page.evaluate(fn, arg);
const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const sentOf = (name) => calls.filter(([c]) => c === name).map(([, a]) => a);
const status = () => page.$eval('#status', (e) => e.textContent);
const statuses = () => ev(() => window.__statuses.splice(0));
const gameDir = (id) => path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id, 'game');
const instance = async (id) => (await app.bridge.invoke('get_instance', { id })).body;

// Holds the page's calls of one command until the returned function is called.
const hold = (command) => holdCommand(page, command, { note });

const banner = () => page.$eval('#mPackBanner', (b) => (b.hidden ? null : [b.querySelector('b').textContent, b.querySelector('.note').textContent]));

// Opens an instance and waits until every call the opening made was answered and handled (the update check and
// its banner among them), so that a check not sent is judged after the page had its chance to send it.
async function openPack(id) {
  calls.length = 0;
  await ev(() => {
    if (window.__pendingCalls !== undefined) return;
    window.__pendingCalls = 0;
    const real = window.invoke;
    window.invoke = (...args) => {
      window.__pendingCalls += 1;
      const answer = real(...args);
      answer.then(() => { window.__pendingCalls -= 1; }, () => { window.__pendingCalls -= 1; });
      return answer;
    };
  });
  await ev((i) => openDetail(i), id);
  await until((i) => M.inst && M.inst.id === i && !!document.querySelector('#mRows .m-row') && window.__pendingCalls === 0, id);
}

// Answers the shell's file dialog `op` ("dialog.open", "dialog.save") with `answer` until the returned function runs.
async function fileDialog(op, answer) {
  const asked = [];
  await page.route(`**/__shell/${op}`, (route) => {
    asked.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  return { asked, done: () => page.unroute(`**/__shell/${op}`) };
}

describe('Home', () => {
  test('the popular modpacks load again after a failed load, and never after a successful one', async () => {
    await ev(() => showTab('home'));
    await until(() => document.querySelector('#homePacks').textContent === 'Could not load modpacks. Are you offline?');
    await failModrinth('/v2/search', 0);
    const visits = [];
    for (let visit = 0; visit < 2; visit++) {
      calls.length = 0;
      await ev(() => { showTab('instances'); showTab('home'); });
      // The load may begin a moment after the view shows: wait for its list, not only for no load running.
      await until(() => !homePacksLoading && document.querySelectorAll('#homePacks .item').length > 0);
      visits.push([sentOf('discover_search').length,
        await page.$$eval('#homePacks .item .t', (t) => t.map((x) => x.textContent))]);
    }
    assert.deepEqual(visits, [[1, ['Pack One', 'Pack Two']], [0, ['Pack One', 'Pack Two']]]);
    assert.deepEqual(sentOf('discover_search'), []);
  });
});

describe('installing packs', () => {
  test('Discover installs one pack at a time; the bar follows the downloads and the second pack can follow', async () => {
    await ev(() => { showTab('discover'); setDiscoverType('modpack'); });
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Pack Two'));
    const install = (title) => page.locator('#dResults .item', { hasText: title }).getByRole('button', { name: 'Install' }).click();
    const release = await hold('install_modpack');
    calls.length = 0;
    await statuses();
    await install('Pack One');
    await until(() => importing);
    await install('Pack Two');
    assert.deepEqual(await page.$$eval('#importPack, #browsePacks', (b) => b.map((x) => x.disabled)), [true, true]);
    await release();
    await until(() => !importing);
    assert.deepEqual(sentOf('install_modpack'), [{ projectId: 'packone' }]);
    const seen = await statuses();
    assert.deepEqual(seen[0], ['Downloading Pack One…', null]);
    assert.ok(seen.some(([text, bar]) => text === 'Downloading modpack files 1 / 1' && bar === '100%'), JSON.stringify(seen));
    assert.equal(await status(), 'Created "Pack One"');
    assert.equal(await page.$eval('#bar', (b) => b.hidden), true);
    assert.equal(await page.$eval('#importPack', (b) => b.disabled), false);

    // A pack with nothing to download sends no progress.
    await install('Pack Two');
    await until(() => document.querySelector('#status').textContent === 'Created "Pack Two"');
    assert.deepEqual(sentOf('install_modpack'), [{ projectId: 'packone' }, { projectId: 'packtwo' }]);
    assert.deepEqual((await statuses()).map(([text]) => text).filter((s) => s.startsWith('Downloading modpack files')), []);

    const made = await instance('pack-one');
    assert.deepEqual([made.loader, made.loader_version, made.modpack],
      ['fabric', '0.15.7', { project_id: 'packone', version_id: 'pone100', version_number: '1.0', title: 'Pack One' }]);
    assert.deepEqual(fs.readdirSync(path.join(gameDir('pack-one'), 'mods')), ['sodium-0.5.0.jar']);
    assert.equal(fs.readFileSync(path.join(gameDir('pack-one'), 'config', 'pack.txt'), 'utf8'), 'one');
  });

  test('"Browse modpacks" opens Discover in the modern layout and the modpack dialog in the classic one', async () => {
    const browse = async (layoutName) => {
      await ev((l) => { setCfg('instancePage.layout', l); showTab('instances'); }, layoutName);
      calls.length = 0;
      await page.click('#browsePacks');
      await page.waitForTimeout(100);
      return ev(() => ({ tab: currentTab, type: D.type, dialog: document.querySelector('#packDialog').open }));
    };
    assert.deepEqual(await browse('modern'), { tab: 'discover', type: 'modpack', dialog: false });
    assert.deepEqual(sentOf('search_modpacks_page'), []);
    assert.deepEqual(await browse('classic'), { tab: 'instances', type: 'modpack', dialog: true });
    await until(() => PF.loaded);
    assert.deepEqual(sentOf('search_modpacks_page'), [{ query: '', offset: 0 }]);
    assert.equal(await page.$eval('#packSearch', (e) => e.placeholder), 'Search modpacks…');
  });

  test('the classic modpack dialog searches as typed and installs from a row', async () => {
    const rows = () => page.$$eval('#packResults .item .t', (t) => t.map((x) => x.textContent));
    for (const [typed, shown] of [['Two', ['Pack Two']], ['zzz', []], ['', ['Pack One', 'Pack Two']]]) {
      calls.length = 0;
      await page.fill('#packSearch', typed);
      await until((q) => PF.loaded && PK.query === q, typed);
      assert.deepEqual(await rows(), shown, typed);
      assert.deepEqual(sentOf('search_modpacks_page'), [{ query: typed, offset: 0 }]);
      if (!shown.length) assert.equal(await page.$eval('#packResults', (e) => e.textContent), 'No modpacks found.');
    }
    calls.length = 0;
    await statuses();
    await page.locator('#packResults .item', { hasText: 'Pack Two' }).getByRole('button', { name: 'Install' }).click();
    assert.equal(await page.$eval('#packDialog', (d) => d.open), false);
    await until(() => !importing && document.querySelector('#status').textContent.startsWith('Created'));
    assert.deepEqual(sentOf('install_modpack'), [{ projectId: 'packtwo' }]);
    assert.deepEqual((await statuses())[0], ['Downloading Pack Two…', null]);
    assert.equal(await status(), 'Created "Pack Two"');
    await ev(() => setCfg('instancePage.layout', 'modern'));
  });
});

describe('the update banner and the update', () => {
  test('a current pack shows no banner; a newer version shows it and updates through the question', async () => {
    await openPack('pack-one');
    assert.deepEqual(sentOf('check_modpack_update'), [{ id: 'pack-one' }]);
    assert.equal(await banner(), null);

    fs.writeFileSync(path.join(gameDir('pack-one'), 'mods', 'mine.jar'), 'my own mod');
    await publish('packone', 'pone110', '1.1', mrpack('Pack One', [SODIUM_051, FABRIC_API], { 'config/pack.txt': 'two' }));
    await openPack('pack-one');
    assert.deepEqual(await banner(), ['Pack One: update available', '1.0 → 1.1. Your worlds and the mods you added yourself stay.']);
    calls.length = 0;
    await page.locator('#mPackBanner').getByRole('button', { name: 'Update modpack' }).click();
    await until(() => document.querySelector('#confirmDialog').open);
    assert.equal(await page.$eval('#confirmTitle', (e) => e.textContent), 'Update "Pack One"?');
    assert.deepEqual(sentOf('update_modpack'), []);
    await page.click('#confirmOk');
    await until(() => document.querySelector('#status').textContent.startsWith('Updated'));
    assert.equal(await status(), 'Updated "Pack One" to 1.1');
    assert.deepEqual(sentOf('update_modpack'), [{ id: 'pack-one' }]);
    assert.equal(await banner(), null);
    await until(() => M.items.length === 3);
    assert.deepEqual(await ev(() => M.items.map((e) => e.filename).sort()), ['fabric-api-0.91.0.jar', 'mine.jar', 'sodium-0.5.1.jar']);
    for (let i = 0; i < 250 && !sentOf('check_updates').length; i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(sentOf('check_updates').length > 0, 'the content is loaded with an update check');
    assert.equal(fs.readFileSync(path.join(gameDir('pack-one'), 'config', 'pack.txt'), 'utf8'), 'two');
    assert.equal((await instance('pack-one')).modpack.version_id, 'pone110');
  });

  test('without the question the update runs at once; a running instance is refused before any question', async () => {
    await publish('packone', 'pone120', '1.2', mrpack('Pack One', [SODIUM_051, FABRIC_API], { 'config/pack.txt': 'three' }));
    await ev(() => setCfg('behavior.confirmDialogs.update', true));
    await openPack('pack-one');
    calls.length = 0;
    await ev(() => { games['pack-one'] = 'running'; });
    await page.locator('#mPackBanner').getByRole('button', { name: 'Update modpack' }).click();
    assert.equal(await status(), 'Stop the instance before updating it');
    assert.equal(await page.$eval('#confirmDialog', (d) => d.open), false);
    await ev(() => { delete games['pack-one']; });

    await ev(() => setCfg('behavior.confirmDialogs.update', false));
    await page.locator('#mPackBanner').getByRole('button', { name: 'Update modpack' }).click();
    await until(() => document.querySelector('#status').textContent.startsWith('Updated'));
    assert.equal(await page.$eval('#confirmDialog', (d) => d.open), false);
    assert.equal(await status(), 'Updated "Pack One" to 1.2');
    assert.deepEqual(sentOf('update_modpack'), [{ id: 'pack-one' }]);
    assert.equal(fs.readFileSync(path.join(gameDir('pack-one'), 'config', 'pack.txt'), 'utf8'), 'three');
    await ev(() => setCfg('behavior.confirmDialogs.update', true));
  });
});

describe('.mrpack files', () => {
  test('the import dialog imports a chosen file: a pack Modrinth knows is linked, another is not', async () => {
    const cases = [
      // [file, bytes, instance made, its link, check_modpack_update sent when opened]
      ['local.mrpack', mrpack('Local Pack', [FABRIC_API]), 'local-pack', null, []],
      ['known.mrpack', PACK_ONE_10(), 'pack-one-2',
        { project_id: 'packone', version_id: 'pone100', version_number: '1.0', title: 'Pack One' }, [{ id: 'pack-one-2' }]],
    ];
    for (const [file, bytes, id, link, checks] of cases) {
      const where = path.join(scratch, file);
      fs.writeFileSync(where, bytes);
      const dialog = await fileDialog('dialog.open', where);
      calls.length = 0;
      await statuses();
      await ev(() => showTab('instances'));
      await page.click('#importPack');
      await page.click('#impFile');
      // The line of the case before also starts with "Created": wait for this pack's own.
      const made = bytes === cases[0][1] ? 'Local Pack' : 'Pack One';
      await until((name) => !importing && document.querySelector('#status').textContent === `Created "${name}"`, made);
      await dialog.done();
      assert.deepEqual(dialog.asked, [{ multiple: false, filters: [{ name: 'Modrinth modpack', extensions: ['mrpack'] }] }]);
      assert.deepEqual(sentOf('import_modpack'), [{ path: where }], file);
      assert.equal((await statuses())[0][0], 'Importing modpack…');
      const record = await instance(id);
      assert.deepEqual([record.modpack, fs.readdirSync(path.join(gameDir(id), 'mods'))], [link, [bytes === cases[0][1] ? 'fabric-api-0.91.0.jar' : 'sodium-0.5.0.jar']], file);
      await openPack(id);
      assert.deepEqual(sentOf('check_modpack_update'), checks, file);
      assert.deepEqual(await banner(), checks.length ? ['Pack One: update available', '1.0 → 1.2. Your worlds and the mods you added yourself stay.'] : null);
    }

    // The dialog closed without a file imports nothing.
    const cancelled = await fileDialog('dialog.open', null);
    calls.length = 0;
    await ev(() => showTab('instances'));
    await page.click('#importPack');
    await page.click('#impFile');
    await page.waitForTimeout(200);
    await cancelled.done();
    assert.equal(cancelled.asked.length, 1);
    assert.deepEqual(sentOf('import_modpack'), []);
    assert.equal(await ev(() => importing), false);
  });

  test('a chosen file that cannot be read as a pack is refused with the native text, shown in German', async () => {
    // One letter of the stored index changed after its checksum was taken: still JSON, but damaged.
    const damaged = mrpack('Damaged Pack', []);
    damaged[damaged.indexOf('Damaged Pack')] = 'B'.charCodeAt(0);
    const cases = [
      ['notes.mrpack', 'not a zip at all', 'Not a zip archive', 'Kein ZIP-Archiv'],
      ['damaged.mrpack', damaged, 'CRC error', 'CRC-Fehler'],
      ['large.mrpack', storedZip([['modrinth.index.json', ' '.repeat(17 << 20)]]),
        'the archive entry modrinth.index.json is too large (at most 16384 KB)',
        'der Archiveintrag modrinth.index.json ist zu groß (höchstens 16384 KB)'],
      ['none.mrpack', storedZip([['overrides/options.txt', 'fov:90']]),
        'not a Modrinth modpack (modrinth.index.json is missing): No such file',
        'kein Modrinth-Modpack (modrinth.index.json fehlt): No such file'],
    ];
    for (const [file, bytes, english, german] of cases) {
      const where = path.join(scratch, file);
      fs.writeFileSync(where, bytes);
      assert.equal(await pageCommands(page).refused('import_modpack', { path: where }), english, file);
      const dialog = await fileDialog('dialog.open', where);
      await ev(() => { setLanguage('de'); setStatus(''); showTab('instances'); });
      try {
        await page.click('#importPack');
        await page.click('#impFile');
        await until(() => !importing && document.querySelector('#status').className === 'error');
        assert.equal(await status(), german, file);
        // The line follows a switch back to English with the same failure.
        await ev(() => setLanguage('en'));
        assert.equal(await status(), english, file);
      } finally {
        await dialog.done();
        await ev(() => setLanguage('en'));
      }
    }
  });

  test('the export writes a pack that links the known files and carries the rest', async () => {
    const where = path.join(scratch, 'exported.mrpack');
    for (const [answer, sends] of [[null, 0], [where, 1]]) {
      await ev(() => openInstanceTab('pack-one', 'options'));
      await until(() => !!document.querySelector('#oExport'));
      const dialog = await fileDialog('dialog.save', answer);
      calls.length = 0;
      await page.click('#oExport');
      if (sends) await until(() => document.querySelector('#status').textContent.startsWith('Exported'));
      else await page.waitForTimeout(200);
      await dialog.done();
      assert.deepEqual(dialog.asked, [{ defaultPath: 'Pack One.mrpack', filters: [{ name: 'Modrinth modpack', extensions: ['mrpack'] }] }]);
      assert.equal(sentOf('export_mrpack').length, sends);
    }
    assert.deepEqual(sentOf('export_mrpack'), [{ id: 'pack-one', path: where }]);
    // Sodium and Fabric API are Modrinth's; mine.jar and the config file travel inside.
    assert.equal(await status(), 'Exported: 2 files linked from Modrinth, 2 files included in the pack');
    // The written pack imports again into the same files.
    const back = await pageCommands(page).ok('import_modpack', { path: where });
    assert.deepEqual(fs.readdirSync(path.join(gameDir(back.id), 'mods')).sort(), ['fabric-api-0.91.0.jar', 'mine.jar', 'sodium-0.5.1.jar']);
    assert.equal(fs.readFileSync(path.join(gameDir(back.id), 'config', 'pack.txt'), 'utf8'), 'three');
  });
});


describe('a switch of language', () => {
  // Switches the language the way the Interface tab's choice does.
  const chooseLanguage = (code) => ev((lang) => { setCfg('language', lang); setLanguage(lang); rerenderAll(); }, code);

  test('redraws the update banner, Discover\'s and Home\'s rows and the open add dialog in the new language', async () => {
    await ev(() => { showTab('discover'); setDiscoverType('modpack'); });
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Pack Two'));
    await openPack('pack-one-2');
    await ev(() => openAdd());
    await until(() => BF.loaded && document.querySelector('#addResults').textContent.includes('Sodium'));
    const shown = () => ev(() => ({
      banner: document.querySelector('#mPackBanner').innerText.split('\n').slice(0, 2),
      add: [document.querySelector('#addTitle').textContent,
        [...document.querySelectorAll('#addResults .item')].find((r) => r.textContent.includes('Sodium')).querySelectorAll('.d')[0].textContent],
      discover: [...document.querySelectorAll('#dResults .item')].find((r) => r.textContent.includes('Pack One')).querySelectorAll('.d')[0].textContent,
      home: document.querySelector('#homePacks .item .d').textContent,
    }));
    const english = await shown();
    assert.deepEqual(english, {
      banner: ['Pack One: update available', '1.0 → 1.2. Your worlds and the mods you added yourself stay.'],
      add: ['Add content to Pack One', 'by tester · 5.0k downloads'],
      discover: 'by tester · 1.2k downloads',
      home: 'by tester · 1.2k downloads',
    });
    await chooseLanguage('de');
    assert.deepEqual(await shown(), {
      banner: ['Pack One: Update verfügbar', '1.0 → 1.2. Deine Welten und die Mods, die du selbst hinzugefügt hast, bleiben.'],
      add: ['Inhalte zu Pack One hinzufügen', 'von tester · 5.0k Downloads'],
      discover: 'von tester · 1.2k Downloads',
      home: 'von tester · 1.2k Downloads',
    });
    await chooseLanguage('en');
    assert.deepEqual(await shown(), english);
    await page.click('#addClose');

    await page.locator('#mRows .m-row[data-key="mod:sodium-0.5.0.jar"]').getByTitle('Switch version').click();
    await until(() => document.querySelectorAll('#versionList .item').length === 2);
    await chooseLanguage('de');
    assert.equal(await page.$eval('#versionTitle', (e) => e.textContent), 'Sodium – Versionen');
    await chooseLanguage('en');
    assert.equal(await page.$eval('#versionTitle', (e) => e.textContent), 'Sodium – versions');
    await page.click('#versionClose');
  });
});

describe('Home\'s update check', () => {
  test('lists a pack behind its newest version and updates it from the row', async () => {
    await ev(() => showTab('home'));
    calls.length = 0;
    await page.click('#homeCheck');
    await until(() => !document.querySelector('#homeCheck').disabled && !!document.querySelector('#homeUpdates .item'));
    const rows = await page.$$eval('#homeUpdates .item', (r) => r.map((x) => [x.dataset.id, x.querySelector('.d').textContent,
      [...x.querySelectorAll('button')].map((b) => b.textContent)]));
    assert.deepEqual(rows, [['pack-one-2', 'Modpack 1.0 → 1.2 · 1 content update', ['Update modpack', 'Open']]]);
    // Only instances made from a Modrinth pack are asked about their pack.
    const linked = (await app.bridge.invoke('list_instances')).body.filter((i) => i.modpack).map((i) => i.id);
    assert.deepEqual(sentOf('check_modpack_update').map((a) => a.id).sort(), linked.sort());
    assert.deepEqual(linked.sort(), ['pack-one', 'pack-one-2', 'pack-two', 'pack-two-2']);

    await page.locator('#homeUpdates .item[data-id="pack-one-2"]').getByRole('button', { name: 'Update modpack' }).click();
    await until(() => document.querySelector('#confirmDialog').open);
    await page.click('#confirmOk');
    await until(() => document.querySelector('#status').textContent.startsWith('Updated'));
    assert.equal(await status(), 'Updated "Pack One" to 1.2');
    assert.equal((await instance('pack-one-2')).modpack.version_id, 'pone120');
  });
});
