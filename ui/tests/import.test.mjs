// The import dialog's launcher half in a real browser against zarvo-bridge: other launchers' folders are made here,
// in the bridge's home folder and in a folder the test "picks".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBridge } from './harness.mjs';

let session;
let home;
let picked;

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-import-home-'));
  const prism = path.join(home, '.local', 'share', 'PrismLauncher', 'instances', 'pack');
  write(path.join(prism, 'mmc-pack.json'), JSON.stringify({
    components: [
      { uid: 'net.minecraft', version: '1.20.1' },
      { uid: 'net.fabricmc.fabric-loader', version: '0.15.7' },
    ],
  }));
  write(path.join(prism, 'instance.cfg'), '[General]\nname=Fabric Pack\n');
  write(path.join(prism, 'minecraft', 'saves', 'World', 'level.dat'), 'level');
  write(path.join(prism, 'minecraft', 'logs', 'latest.log'), 'log');

  picked = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-import-picked-'));
  write(path.join(picked, 'Instances', 'Odd', 'minecraftinstance.json'), JSON.stringify({
    name: '<img src=x onerror="window.injected=1">',
    gameVersion: '1.19.2',
    baseModLoader: { name: 'forge-43.3.0' },
  }));
  // A folder with an instance file that does not read: it is listed with why it is not offered.
  write(path.join(picked, 'Instances', '<i>Broken', 'minecraftinstance.json'), '{broken');
  fs.mkdirSync(path.join(picked, 'Games'));

  const bridge = await startBridge({ home });
  session = await openPage({ bridge });
});

after(async () => {
  await session?.close();
  await session?.bridge.stop();
  for (const dir of [home, picked]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The launcher list as the user sees it: headings, rows and notes in order.
function listText(page) {
  return page.$$eval('#impList > *', (nodes) => nodes.filter((n) => !n.hidden).map((n) => n.innerText.trim()));
}

test('the launcher list shows found instances and imports one', async () => {
  const { page } = session;
  await page.click('#navItems [data-tab="instances"]');
  await page.click('#importPack');
  assert.equal(await page.isVisible('#impChoice'), true);
  assert.equal(await page.isVisible('#impLaunchers'), false);
  assert.equal(await page.isVisible('#impBack'), false);
  await page.click('#impLauncher');
  await page.waitForSelector('#impList .imp-row');
  assert.equal(await page.isVisible('#impChoice'), false);
  assert.deepEqual(await listText(page), [
    'Prism Launcher (1)',
    'F\nFabric Pack\n1.20.1 · Fabric 0.15.7\nImport',
    'Why is a launcher missing?',
    'Choose a launcher folder…',
  ]);
  const data = path.join(home, '.local', 'share');
  await page.click('.imp-why-link');
  const why = await page.innerText('.imp-why');
  assert.equal(why, `Modrinth App: Not found. Looked in: ${path.join(data, 'ModrinthApp')}, ` +
    `${path.join(data, 'com.modrinth.theseus')}, ${path.join(data, 'Modrinth App')}`);

  await page.click('#impBack');
  assert.equal(await page.isVisible('#impChoice'), true);
  await page.click('#impLauncher');
  await page.waitForSelector('#impList .imp-row');
  await page.click('#impList .imp-row button');
  assert.equal(await page.evaluate(() => document.getElementById('importDialog').open), false);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Created "Fabric Pack"');
  assert.equal(await page.isDisabled('#importPack'), false);

  const listed = await session.bridge.invoke('list_instances');
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.body.map((i) => [i.id, i.name, i.mc_version, i.loader, i.loader_version]),
    [['fabric-pack', 'Fabric Pack', '1.20.1', 'fabric', '0.15.7']]);
  const game = path.join(data, 'Zarvo', 'instances', 'fabric-pack', 'game');
  assert.equal(fs.readFileSync(path.join(game, 'saves', 'World', 'level.dat'), 'utf8'), 'level');
  assert.equal(fs.existsSync(path.join(game, 'logs')), false);
});

test('a picked folder is searched, and foreign names stay text', async () => {
  const { page } = session;
  await page.click('#importPack');
  await page.click('#impLauncher');
  await page.waitForSelector('#impList .imp-folder');

  // The bridge's own folder dialog answers as if cancelled: the shape of the call is checked, nothing changes.
  await page.click('#impList .imp-folder');
  let open;
  for (let i = 0; i < 100 && !open; i++) {
    open = (await session.bridge.calls()).find((c) => c.op === 'dialog.open');
    if (!open) await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(open.args.directory, true);
  assert.equal(open.args.multiple, false);
  assert.equal(await page.getAttribute('#impList .imp-folder', 'title'),
    'For launchers installed in a custom place: the data folder of the Modrinth App, the Prism/MultiMC folder ' +
    'or the CurseForge instances folder');

  // From here the folder dialog answers with a folder; detection and import still run through the bridge.
  let answer = path.join(picked, 'Instances');
  await page.route('**/__shell/dialog.open', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  await page.click('#impList .imp-folder');
  await page.waitForSelector('text=CurseForge (Instances) (1)');
  const name = '<img src=x onerror="window.injected=1">';
  assert.deepEqual(await page.$$eval('#impList .imp-row .t', (n) => n.map((x) => x.innerText)), ['Fabric Pack', name]);
  assert.deepEqual(await page.$$eval('#impList .imp-row .imp-icon', (n) => n.map((x) => x.innerText)), ['F', '<']);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  answer = path.join(picked, 'Games');
  await page.click('#impList .imp-folder');
  await page.waitForSelector('text=Games (0)');
  assert.deepEqual((await listText(page)).slice(0, 2),
    ['Prism Launcher (1)', 'F\nFabric Pack\n1.20.1 · Fabric 0.15.7\nImport']);
  assert.ok((await listText(page)).includes('No supported launcher data found in this folder.'));

  // Back to the CurseForge folder, and its instance imported through the runner with that folder as `extra`.
  answer = path.join(picked, 'Instances');
  await page.click('#impList .imp-folder');
  await page.waitForSelector('text=CurseForge (Instances) (1)');
  const rows = await page.$$('#impList .imp-row');
  await rows.at(-1).$('button').then((b) => b.click());
  await page.waitForFunction((n) => document.getElementById('status').textContent === `Created "${n}"`, name);
  const listed = await session.bridge.invoke('list_instances');
  const made = listed.body.find((i) => i.name === name);
  assert.deepEqual([made.mc_version, made.loader, made.loader_version], ['1.19.2', 'forge', '43.3.0']);
  await page.unroute('**/__shell/dialog.open');
});

test('the texts read in German', async () => {
  const { page } = session;
  const out = await page.evaluate(async () => {
    setLanguage('de');
    openImportDialog();
    const choice = document.getElementById('impChoice').innerText;
    await showLaunchers();
    const list = document.getElementById('impList').innerText;
    document.getElementById('importDialog').close();
    setLanguage('en');
    return { choice, list };
  });
  assert.match(out.choice, /Aus einem anderen Launcher/);
  assert.match(out.list, /Warum fehlt ein Launcher\?/);
  assert.match(out.list, /Launcher-Ordner wählen…/);
});

test('an instance folder that is not offered says why, in both languages', async () => {
  const { page } = session;
  const texts = await page.evaluate(async (folder) => {
    IMP.extra = folder;
    openImportDialog();
    await showLaunchers();
    const read = () => Array.from(document.querySelectorAll('#impList .imp-skipped'), (n) => n.innerText);
    const en = read();
    setLanguage('de');
    await loadLaunchers();
    const de = read();
    setLanguage('en');
    document.getElementById('importDialog').close();
    return { en, de };
  }, path.join(picked, 'Instances'));
  assert.deepEqual(texts.en, ['<i>Broken · Not offered: Its instance file is damaged.']);
  assert.deepEqual(texts.de, ['<i>Broken · Nicht angeboten: Die Instanzdatei ist beschädigt.']);
});
