// Instance sync, the Account tab and the backup import in Chromium against zarvo-bridge, on fixture instances and
// a settings document written into a fresh home.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBridge } from './harness.mjs';

let bridge;
let app;
let firstSync;

const configDir = () => path.join(bridge.dirs.config, 'net.pellorin.zarvo');
const gameDir = (id) => path.join(bridge.dirs.data, 'Zarvo', 'instances', id, 'game');

function writeInstance(id, name, fields = {}) {
  fs.mkdirSync(gameDir(id), { recursive: true });
  fs.writeFileSync(path.join(gameDir(id), '..', 'instance.json'), JSON.stringify({
    id, name, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null, ...fields,
  }));
}

const statusText = () => app.page.textContent('#status');

before(async () => {
  bridge = await startBridge();
  writeInstance('src', 'Src');
  writeInstance('plain', 'Plain');
  writeInstance('pack', 'Pack', { modpack: { project_id: 'p1', version_id: 'v1', version_number: '1.0', title: 'Pack' } });
  fs.writeFileSync(path.join(gameDir('src'), 'options.txt'), 'fov:1.0\n');
  fs.writeFileSync(path.join(gameDir('src'), 'servers.dat'), 'servers');
  fs.mkdirSync(path.join(gameDir('src'), 'config'));
  fs.writeFileSync(path.join(gameDir('src'), 'config', 'mod.json'), '{}');
  // A document written by hand, without the categories key: the defaults fill it in.
  fs.mkdirSync(configDir(), { recursive: true });
  fs.writeFileSync(path.join(configDir(), 'settings.json'), JSON.stringify({ schemaVersion: 1, instanceSync: { source: ' src ' } }));
  // Before the page has loaded and saved the document itself.
  firstSync = await bridge.invoke('sync_instance', { id: 'plain' });
  app = await openPage({ bridge });
});

after(async () => {
  await app?.close();
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
});

describe('instance sync', () => {
  test('a document without categories syncs the default ones', async () => {
    assert.equal(firstSync.status, 200);
    assert.deepEqual([firstSync.body?.from, firstSync.body?.files], ['Src', 2]);
    assert.equal(fs.readFileSync(path.join(gameDir('plain'), 'options.txt'), 'utf8'), 'fov:1.0\n');
    assert.ok(!fs.existsSync(path.join(gameDir('plain'), 'config')));
  });

  test('"Copy to all instances now" counts only the instances that were copied into', async () => {
    await app.page.evaluate(async () => {
      S.data.instanceSync.categories = ['config'];
      await flushSettings();
      showTab('settings');
      showSettingsTab('sync', true);
    });
    await app.page.click('#syncNow');
    await app.page.click('#confirmOk');
    await app.page.waitForFunction(() => /^Copied/.test(document.querySelector('#status').textContent));
    // The modpack instance keeps its own mod settings, so only one instance was copied into.
    assert.equal(await statusText(), 'Copied the settings of Src into 1 instances');
    assert.ok(fs.existsSync(path.join(gameDir('plain'), 'config', 'mod.json')));
    assert.ok(!fs.existsSync(path.join(gameDir('pack'), 'config')));
  });

  test('in German at 1280x800 the row titles and the chosen entries show whole', async () => {
    const page = app.page;
    // What each row of the pane shows: its title, whether the title is cut, and for a choice its chosen text
    // and whether the choice is narrower than that text needs.
    const rows = () => page.$$eval('#set-sync .set-row', (list) => list.map((row) => {
      const title = row.querySelector('.t');
      const select = row.querySelector('select');
      let choice = null;
      if (select) {
        const alone = select.cloneNode(false);
        alone.appendChild(select.selectedOptions[0].cloneNode(true));
        Object.assign(alone.style, { position: 'absolute', visibility: 'hidden', width: 'auto', maxWidth: 'none' });
        select.parentNode.appendChild(alone);
        choice = [select.selectedOptions[0].textContent, alone.offsetWidth <= select.offsetWidth];
        alone.remove();
      }
      return [title.textContent, title.scrollWidth <= title.clientWidth, choice];
    }));
    await page.setViewportSize({ width: 1280, height: 800 });
    const saved = await page.evaluate(() => S.data.instanceSync.source);
    try {
      await page.evaluate(() => setLanguage('de'));
      await page.evaluate(async () => {
        S.data.instanceSync.source = '';
        showTab('settings');
        showSettingsTab('sync', true);
        await buildSync();
      });
      assert.deepEqual(await rows(), [['Einstellungen übernehmen von', true, ['Keine (Abgleich ist aus)', true]]]);
      await page.evaluate(async () => {
        S.data.instanceSync.source = 'src';
        await buildSync();
      });
      assert.deepEqual(await rows(), [
        ['Einstellungen übernehmen von', true, ['Src · 1.20.1 · Vanilla', true]],
        ['Das hier kopieren', true, null],
        ['Neue Instanz', true, ['Nachfragen', true]],
        ['Vor jedem Start', true, null],
        ['Sofort', true, null],
      ]);
    } finally {
      await page.evaluate(async (source) => {
        S.data.instanceSync.source = source;
        setLanguage('en');
        await buildSync();
        await flushSettings();
      }, saved);
      await page.setViewportSize({ width: 980, height: 640 });
    }
  });

  test('a failed instance list keeps the saved source', async () => {
    await app.page.route('**/invoke/list_instances', (route) => route.abort());
    await app.page.evaluate(async () => { await buildSync(); await flushSettings(); });
    await app.page.unroute('**/invoke/list_instances');
    assert.equal(await app.page.evaluate(() => S.data.instanceSync.source), ' src ');
    const stored = JSON.parse(fs.readFileSync(path.join(configDir(), 'settings.json'), 'utf8'));
    assert.equal(stored.instanceSync.source, ' src ');
    // A list that arrives without the source does clear it.
    fs.rmSync(path.join(gameDir('src'), '..'), { recursive: true });
    await app.page.evaluate(() => buildSync());
    assert.equal(await app.page.evaluate(() => S.data.instanceSync.source), '');
  });
});

describe('Account tab and backups', () => {
  test('showing the Account tab reads the accounts again', async () => {
    await app.page.evaluate(() => { showTab('settings'); showSettingsTab('general', true); });
    assert.equal((await bridge.invoke('add_offline_account', { name: 'Elsewhere' })).status, 200);
    await app.page.evaluate(() => showSettingsTab('account', true));
    await app.page.waitForFunction(() => [...document.querySelectorAll('#set-account .acc-name')].some((e) => e.textContent === 'Elsewhere'));
  });

  test('importing a backup starts the update checks of its interval, and the file dialogs name their filters in German', async () => {
    const file = path.join(bridge.dirs.home, 'backup.json');
    const settings = await app.page.evaluate(() => {
      const doc = structuredClone(S.data);
      doc.behavior.updates.intervalHours = 6;
      doc.language = 'de';
      return doc;
    });
    assert.equal((await bridge.invoke('export_backup', { settings, path: file })).status, 200);
    // The user picks the backup in the open dialog.
    await app.page.route('**/__shell/dialog.open', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(file) }));
    await app.page.evaluate(() => {
      setStatus('');
      clearInterval(updateTimer);
      updateTimer = null;
      window.importing = importBackup();
    });
    await app.page.waitForSelector('#confirmDialog[open]');
    await app.page.click('#confirmOk');
    await app.page.evaluate(() => window.importing);
    await app.page.unroute('**/__shell/dialog.open');
    assert.equal(await statusText(), '');
    assert.deepEqual(await app.page.evaluate(() => [S.data.behavior.updates.intervalHours, I18N.lang]), [6, 'de']);
    assert.notEqual(await app.page.evaluate(() => updateTimer), null);
    // The save dialog is the bridge's own: it records what it was asked to show.
    await app.page.evaluate(() => exportBackup());
    const calls = await bridge.calls();
    const save = calls.filter((c) => c.op === 'dialog.save').pop();
    assert.deepEqual(save.args.filters.map((f) => f.name), ['Zarvo-Sicherung']);
  });
});
