// The content views of the page in a real browser, through zarvo-bridge against the Modrinth fake of
// zarvo-fakes: the classic sub-tabs with their install queue and version dialog, and the modern table.
// The page's own calls are recorded on their way to the bridge, so a test can tell what was sent.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdCommand, openPage, pageCommands, startFakes } from './harness.mjs';

let fakes;
let app;
let page;

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  app = await openPage({ env: fakes.env });
  page = app.page;
  const ok = pageCommands(page).ok;
  await ok('create_instance', { name: 'Fab', mcVersion: '1.20.1', loader: 'fabric' });
  await ok('create_instance', { name: 'Van', mcVersion: '1.20.1', loader: 'vanilla' });
  await page.evaluate(() => refresh());
  await recordCalls(page);
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

// Every command the page sends, in order, as [name, arguments].
const calls = [];

function note(request) {
  calls.push([decodeURIComponent(new URL(request.url()).pathname.slice('/invoke/'.length)), request.postDataJSON()]);
}

async function recordCalls(p) {
  await p.route('**/invoke/**', (route) => {
    note(route.request());
    return route.continue();
  });
}

const ev = (fn, arg) => page.evaluate(fn, arg);
const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const sentOf = async (name) => calls.filter(([c]) => c === name).map(([, a]) => a);
const clearSent = async () => { calls.length = 0; };
const status = () => page.$eval('#status', (e) => e.textContent);
const gameDir = (id) => path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id, 'game');

// Holds the page's calls of one command until the returned function is called.
const hold = (command, when) => holdCommand(page, command, { note, when });

describe('classic content sub-tabs', () => {
  test('a vanilla Mods tab and a data-pack tab without worlds show their note and ask for nothing', async () => {
    await ev(() => setCfg('instancePage.layout', 'classic'));
    await clearSent();
    await ev(() => openDetail('van'));
    await until(() => !document.querySelector('#modsNote').hidden);
    assert.equal(await page.$eval('#modsNote', (e) => e.textContent),
      'Mods need a mod loader. Create a new instance with Fabric, Quilt, Forge or NeoForge.');
    assert.equal(await page.$eval('#modsCols', (e) => e.hidden), true);
    assert.deepEqual(await sentOf('search_mods_page'), []);
    assert.deepEqual(await sentOf('list_mods'), []);

    await ev(() => openDetail('fab'));
    await until(() => CF.loaded && kind === 'mod' && current.id === 'fab');
    await clearSent();
    await ev(() => showClassicSub('datapack'));
    await until(() => document.querySelector('#modsNote').textContent.startsWith('No worlds yet'));
    assert.equal(await page.$eval('#modsCols', (e) => e.hidden), true);
    // The layout setting's own save may land late; it is not a content request.
    assert.deepEqual(calls.map(([c]) => c).filter((c) => c !== 'save_ui_settings'), ['list_worlds']);
  });

  test('one install_mod per key; a kind switch meanwhile leaves the result to the status line', async () => {
    await ev(() => showClassicSub('mod'));
    await until(() => CF.loaded && document.querySelector('#results').textContent.includes('Sodium'));
    const release = await hold('install_mod');
    await clearSent();
    const row = page.locator('#results .item', { hasText: 'Sodium' });
    await row.getByRole('button', { name: 'Install' }).click();
    await until(() => [...document.querySelectorAll('#results .item')].some((r) => r.textContent.includes('Installing…')));
    // The same key once more, as a second click on the first answer would send it.
    await ev(() => {
      const hit = CF.hits.find((h) => h.project_id === 'AANobbMI');
      queueInstall(CQ, { key: installKey('fab', 'mod', null, hit.project_id), id: 'fab', kind: 'mod', world: null, hit });
    });
    await ev(() => showClassicSub('resourcepack'));
    await until(() => CF.loaded && kind === 'resourcepack');
    await release();
    await until(() => !CQ.busy);
    assert.equal(await status(), 'Installed Sodium, Fabric API');
    assert.equal((await sentOf('install_mod')).length, 1);
    assert.deepEqual((await sentOf('list_mods')).filter((a) => a.kind === 'mod'), []);
    assert.equal(await page.$eval('#installed', (e) => e.textContent), 'Nothing installed yet.');

    await ev(() => showClassicSub('mod'));
    await until(() => CF.loaded && document.querySelector('#installed').textContent.includes('Sodium'));
    const label = await page.locator('#results .item', { hasText: 'Sodium' }).locator('button.small:not(.fav)').textContent();
    assert.equal(label, 'Installed');
  });

  test('the version dialog marks the current version; a switched-off file keeps its update', async () => {
    await page.locator('#installed .item[data-file="sodium-0.5.1.jar"]').getByTitle('Choose version').click();
    await until(() => document.querySelectorAll('#versionList .item').length === 2);
    const rows = () => page.$$eval('#versionList .item', (items) =>
      items.map((r) => [r.dataset.version, r.querySelector('button').textContent, r.querySelector('button').disabled]));
    assert.deepEqual(await rows(), [['sodi0510', 'Current', true], ['sodi0500', 'Install', false]]);
    await page.locator('#versionList .item[data-version="sodi0500"] button').click();
    await until(() => !!document.querySelector('#installed .item[data-file="sodium-0.5.0.jar"] button.accent'));
    assert.equal(await status(), 'Sodium is now 0.5.0');
    assert.equal(await page.$eval('#updateAll', (e) => e.textContent), 'Update all (1)');

    await page.locator('#installed .item[data-file="sodium-0.5.0.jar"] input.switch').uncheck();
    await until(() => !!document.querySelector('#installed .item[data-file="sodium-0.5.0.jar.disabled"]'));
    const off = page.locator('#installed .item[data-file="sodium-0.5.0.jar.disabled"]');
    assert.equal(await off.getAttribute('class'), 'item off');
    assert.equal(await off.locator('button.accent').textContent(), 'Update');
    assert.equal(await off.locator('button.accent').getAttribute('title'), 'Update to 0.5.1');
  });

  test('files without a record: "Current" is their update record\'s version only when it is up to date', async () => {
    const mods = path.join(gameDir('fab'), 'mods');
    // The bytes of the "Remove" mod's newest and older version, under names no record knows.
    fs.writeFileSync(path.join(mods, 'loose-new.jar'), 'remove 1.0');
    fs.writeFileSync(path.join(mods, 'loose-old.jar'), 'remove 0.9');
    await ev(() => showClassicSub('mod'));
    await until(() => !!updates['loose-old.jar'] && !!updates['loose-new.jar']);
    for (const [file, marked] of [['loose-new.jar', ['remv0100']], ['loose-old.jar', []]]) {
      await page.locator(`#installed .item[data-file="${file}"]`).getByTitle('Choose version').click();
      await until(() => document.querySelectorAll('#versionList .item').length === 2);
      const current = await page.$$eval('#versionList .item', (items) =>
        items.filter((r) => r.querySelector('button').textContent === 'Current').map((r) => r.dataset.version));
      assert.deepEqual(current, marked, file);
      await page.click('#versionClose');
    }
  });

  test('"Update all" goes on after a failure and counts what worked', async () => {
    // Three files with updates: the switched-off Sodium, loose-old.jar and Fabric API moved back a version.
    await pageCommands(page).ok('set_version', { id: 'fab', kind: 'mod', world: null, filename: 'fabric-api-0.91.0.jar', versionId: 'fapi1000' });
    fs.rmSync(path.join(gameDir('fab'), 'mods', 'loose-new.jar'));
    await ev(() => showClassicSub('mod'));
    await until(() => document.querySelector('#updateAll').textContent === 'Update all (3)');
    await page.route('**/invoke/set_version', (route) => (route.request().postDataJSON().filename === 'loose-old.jar'
      ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'SHA1 mismatch' }) })
      : route.continue()));
    await page.click('#updateAll');
    await until(() => document.querySelector('#status').textContent.startsWith('Updated '));
    await page.unroute('**/invoke/set_version');
    assert.equal(await status(), 'Updated 2 of 3');
    await until(() => document.querySelector('#updateAll').textContent === 'Update all (1)' && !document.querySelector('#updateAll').disabled);
  });
  test('"Update" on one row moves that file to the new version and looks for updates again', async () => {
    const row = page.locator('#installed .item', { has: page.locator('button.accent') });
    assert.equal(await row.count(), 1);
    const name = await row.locator('.t').textContent();
    const title = await row.locator('button.accent').getAttribute('title');
    await clearSent();
    await row.locator('button.accent').click();
    await until(() => document.querySelector('#updateAll').hidden && !document.querySelector('#installed button.accent'));
    assert.equal(title, 'Update to 1.0');
    assert.equal(await status(), `Updated ${name} to 1.0`);
    assert.deepEqual((await sentOf('set_version')).map((a) => [a.filename, a.versionId]), [['loose-old.jar', 'remv0100']]);
    for (let i = 0; i < 250 && !calls.some(([c]) => c === 'check_updates'); i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(await sentOf('check_updates'), [{ id: 'fab', kind: 'mod', world: null }]);
  });

  test('a data pack goes into the chosen world; another world lists its own and is not searched again', async () => {
    for (const w of ['W1', 'W2']) {
      fs.mkdirSync(path.join(gameDir('fab'), 'saves', w), { recursive: true });
      fs.writeFileSync(path.join(gameDir('fab'), 'saves', w, 'level.dat'), 'x');
    }
    await ev(() => showClassicSub('datapack'));
    await until(() => CF.loaded && document.querySelector('#results').textContent.includes('Map Data'));
    assert.deepEqual(await page.$$eval('#worldSelect option', (o) => o.map((x) => x.value)), ['W1', 'W2']);
    assert.equal(await page.$eval('#worldBar', (e) => e.hidden), false);
    const button = () => page.locator('#results .item', { hasText: 'Map Data' }).locator('button.small:not(.fav)');
    await clearSent();
    await button().click();
    await until(() => !CQ.busy && document.querySelector('#installed').textContent.includes('Map Data'));
    assert.deepEqual(await sentOf('install_mod'), [{ id: 'fab', kind: 'datapack', world: 'W1', projectId: 'mapdata' }]);
    assert.equal(await button().textContent(), 'Installed');
    assert.ok(fs.existsSync(path.join(gameDir('fab'), 'saves', 'W1', 'datapacks', 'mapdata-1.1.zip')));

    await clearSent();
    await page.selectOption('#worldSelect', 'W2');
    await until(() => world === 'W2' && document.querySelector('#installed').textContent === 'Nothing installed yet.');
    await until(() => document.querySelectorAll('#results .item').length > 0);
    assert.equal(await button().textContent(), 'Install');
    assert.deepEqual(await sentOf('list_mods'), [{ id: 'fab', kind: 'datapack', world: 'W2' }]);
    assert.deepEqual(await sentOf('search_mods_page'), []);
    await ev(() => showClassicSub('mod'));
    await until(() => CF.loaded && kind === 'mod');
  });
  test('"✕" asks before deleting unless the delete confirmation is off; "No" keeps the file', async () => {
    const mods = path.join(gameDir('fab'), 'mods');
    for (const f of ['gone-a.jar', 'gone-b.jar']) fs.writeFileSync(path.join(mods, f), f);
    await ev(() => showClassicSub('mod'));
    await until(() => !!document.querySelector('#installed .item[data-file="gone-b.jar"]'));
    const cases = [
      // [file, delete confirmation on, answer, question asked, file removed]
      ['gone-a.jar', true, 'cancel', 'Remove "gone-a"?', false],
      ['gone-a.jar', true, 'ok', 'Remove "gone-a"?', true],
      ['gone-b.jar', false, null, null, true],
    ];
    for (const [file, asks, answer, question, removed] of cases) {
      await ev((on) => setCfg('behavior.confirmDialogs.delete', on), asks);
      await clearSent();
      await page.locator(`#installed .item[data-file="${file}"]`).getByTitle('Remove').click();
      if (answer) {
        await until(() => document.querySelector('#confirmDialog').open);
        assert.deepEqual(await page.$$eval('#confirmTitle, #confirmText, #confirmOk', (n) => n.map((x) => x.textContent)),
          [question, 'The file will be deleted from this instance.', 'Remove'], file);
        await page.click(answer === 'ok' ? '#confirmOk' : '#confirmDialog button[value="cancel"]');
      }
      if (removed) await until((f) => !document.querySelector(`#installed .item[data-file="${f}"]`), file);
      else await page.waitForTimeout(200);
      assert.equal(await page.$eval('#confirmDialog', (d) => d.open), false, file);
      assert.deepEqual(await sentOf('remove_mod'), removed ? [{ id: 'fab', kind: 'mod', world: null, filename: file }] : [], file);
      assert.equal(fs.existsSync(path.join(mods, file)), !removed, file);
    }
    await ev(() => setCfg('behavior.confirmDialogs.delete', true));
  });
});

describe('modern content table', () => {
  before(async () => {
    const ok = pageCommands(page).ok;
    fs.mkdirSync(path.join(gameDir('fab'), 'saves', 'W1'), { recursive: true });
    fs.writeFileSync(path.join(gameDir('fab'), 'saves', 'W1', 'level.dat'), 'x');
    await ok('install_mod', { id: 'fab', kind: 'datapack', world: 'W1', projectId: 'mapdata' });
    await ok('install_mod', { id: 'fab', kind: 'resourcepack', world: null, projectId: 'clockhud' });
    await ev(() => setCfg('instancePage.layout', 'modern'));
  });

  test('"All" lists mods, resource packs and shaders, never data packs', async () => {
    await clearSent();
    await ev(() => openDetail('fab'));
    await until(() => M.inst && M.inst.id === 'fab' && M.items.length > 0 && !!document.querySelector('#mRows .m-row'));
    assert.deepEqual([...new Set((await sentOf('list_mods')).map((a) => a.kind))].sort(), ['mod', 'resourcepack', 'shader']);
    const kinds = await ev(() => [...new Set(M.items.map((e) => e.kind))].sort());
    assert.deepEqual(kinds, ['mod', 'resourcepack']);
    assert.equal(await page.locator('#mRows .m-row', { hasText: 'Map Data' }).count(), 0);
  });

  test('columns file and type: a non-dependency has no second name line, a dependency says so', async () => {
    await ev(() => { setCfg('instancePage.contentColumns', ['file', 'type']); renderMRows(); });
    const cells = (file) => page.$eval(`#mRows .m-row[data-key="mod:${file}"]`, (r) =>
      [r.querySelector('.m-name .d').textContent, ...[...r.querySelectorAll('.m-cell')].map((c) => c.textContent)]);
    assert.deepEqual(await cells('fabric-api-0.91.0.jar'), ['Dependency', 'fabric-api-0.91.0.jar', 'Mod']);
    assert.deepEqual(await cells('sodium-0.5.1.jar.disabled'), ['', 'sodium-0.5.1.jar.disabled', 'Mod']);
    assert.deepEqual(await page.$$eval('#mHead > div', (h) => h.map((x) => x.textContent)), ['', 'Name', 'File', 'Type', 'Actions']);
    await ev(() => { setCfg('instancePage.contentColumns', ['version']); renderMRows(); });
    assert.deepEqual(await cells('fabric-api-0.91.0.jar'), ['Dependency', '0.91.0fabric-api-0.91.0.jar']);
  });

  test('a late answer of an older load is dropped', async () => {
    const release = await hold('list_mods', (a) => a.kind === 'mod');
    await clearSent();
    const older = ev(() => setMFilter('mod'));
    while (!calls.some(([c, a]) => c === 'list_mods' && a.kind === 'mod')) await new Promise((r) => setTimeout(r, 20));
    await ev(() => setMFilter('resourcepack'));
    await until(() => M.filter === 'resourcepack' && M.items.length === 1);
    await release();
    await older;
    assert.deepEqual(await ev(() => M.items.map((e) => e.kind)), ['resourcepack']);
    assert.deepEqual(await page.$$eval('#mRows .m-row', (rows) => rows.map((r) => r.dataset.key)), ['resourcepack:clockhud-1.1.zip']);
  });

  test('bulk remove with the delete confirmation off asks nothing', async () => {
    await ev(() => setMFilter('all'));
    await until(() => M.filter === 'all' && M.items.some((e) => e.kind === 'mod'));
    await ev(() => setCfg('behavior.confirmDialogs.delete', false));
    await clearSent();
    for (const key of ['mod:sodium-0.5.1.jar.disabled', 'resourcepack:clockhud-1.1.zip']) {
      await page.locator(`#mRows .m-row[data-key="${key}"] input[type=checkbox]:not(.switch)`).check();
    }
    assert.equal(await page.$eval('#mBulkText', (e) => e.textContent), '2 selected');
    await page.click('#mBulkRemove');
    await until(() => !M.items.some((e) => e.filename === 'clockhud-1.1.zip') && document.querySelector('#mBulk').hidden);
    assert.equal(await page.$eval('#confirmDialog', (d) => d.open), false);
    assert.deepEqual((await sentOf('remove_mod')).map((a) => a.filename), ['clockhud-1.1.zip', 'sodium-0.5.1.jar.disabled']);
    await ev(() => setCfg('behavior.confirmDialogs.delete', true));
  });

  test('the add dialog: a vanilla instance gets the loader note and no search; installs go to the chosen world', async () => {
    await ev(() => openDetail('van'));
    await until(() => M.inst && M.inst.id === 'van');
    await clearSent();
    await ev(() => openAdd());
    await until(() => document.querySelector('#addDialog').open && document.querySelector('#addResults').textContent !== '');
    await page.waitForTimeout(400);
    assert.equal(await page.$eval('#addResults', (e) => e.textContent),
      'Mods need a mod loader. Create a new instance with Fabric, Quilt, Forge or NeoForge.');
    assert.deepEqual(calls.map(([c]) => c).filter((c) => c !== 'save_ui_settings'), []);
    await page.click('#addClose');

    await ev(() => openDetail('fab'));
    await until(() => M.inst && M.inst.id === 'fab' && M.items.length > 0);
    await ev(() => openAdd());
    await until(() => BF.loaded && B.kind === 'mod');
    await clearSent();
    await page.locator('#addChips [data-k="datapack"]').click();
    await until(() => BF.loaded && B.kind === 'datapack' && document.querySelector('#addResults').textContent.includes('Map Data'));
    assert.deepEqual(await page.$$eval('#addWorld option', (o) => o.map((x) => x.value)), ['W1', 'W2']);
    const button = () => page.locator('#addResults .item', { hasText: 'Map Data' }).locator('button.small:not(.fav)');
    assert.equal(await button().textContent(), 'Installed');
    await page.selectOption('#addWorld', 'W2');
    await until(() => BF.loaded && B.world === 'W2' && document.querySelector('#addResults').textContent.includes('Map Data'));
    assert.equal(await button().textContent(), 'Install');
    await clearSent();
    await button().click();
    await until(() => !BQ.busy && document.querySelector('#addResults .item button.small:not(.fav)') !== null);
    await until(() => [...document.querySelectorAll('#addResults .item')].some((r) => r.textContent.includes('Map Data') && r.textContent.includes('Installed')));
    assert.deepEqual(await sentOf('install_mod'), [{ id: 'fab', kind: 'datapack', world: 'W2', projectId: 'mapdata' }]);
    // The pane reloads its content without asking for updates.
    assert.ok((await sentOf('list_mods')).length > 0);
    assert.deepEqual(await sentOf('check_updates'), []);
    assert.ok(fs.existsSync(path.join(gameDir('fab'), 'saves', 'W2', 'datapacks', 'mapdata-1.1.zip')));
    await page.click('#addClose');
  });
});
