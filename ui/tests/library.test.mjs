// The library view, the new-instance dialog, the home list and the instance page with its Options tab, in Chromium
// against zarvo-bridge and the loopback fakes, on fixture instances written into the data root.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startFakes } from './harness.mjs';

let fakes;
let app;

const instancesDir = () => path.join(app.bridge.dirs.data, 'Zarvo', 'instances');

// Writes one instance record the way the store keeps it.
function writeInstance(id, fields = {}) {
  const dir = path.join(instancesDir(), id);
  fs.mkdirSync(path.join(dir, 'game'), { recursive: true });
  const record = {
    id, name: id, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null, ...fields,
  };
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify(record, null, 2));
}

function clearInstances() {
  fs.rmSync(instancesDir(), { recursive: true, force: true });
  fs.mkdirSync(instancesDir(), { recursive: true });
}

// Resets the page's settings to the defaults with the given changes, then reloads the library.
async function reset(changes = {}) {
  await app.page.evaluate(async (c) => {
    S.data = uiDefaults();
    for (const [key, value] of Object.entries(c)) {
      const keys = key.split('.');
      let node = S.data;
      for (const k of keys.slice(0, -1)) node = node[k] ??= {};
      node[keys[keys.length - 1]] = value;
    }
    LIB.search = '';
    document.querySelector('#libToolbar').replaceChildren();
    await refresh();
    showTab('instances');
  }, changes);
}

const shownIds = () => app.page.$$eval('#grid [data-id].inst, #grid .inst-row', (n) => n.map((e) => e.dataset.id));

before(async () => {
  // The Modrinth address comes after the control server's, so both are known when this resolves.
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_FABRIC_META_URL',
    'ZARVO_QUILT_META_URL', 'ZARVO_FORGE_FILES_URL', 'ZARVO_NEOFORGE_MAVEN_URL', 'ZARVO_MODRINTH_API_URL']);
  app = await openPage({ env: fakes.env });
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

describe('library order and groups', () => {
  before(() => {
    clearInstances();
    writeInstance('zeta', { name: 'Zeta' });
    writeInstance('alpha', { name: 'alpha' });
    writeInstance('old', { name: 'Old', last_played: 100, played_secs: 7200 });
    writeInstance('new', { name: 'New', last_played: 200, played_secs: 60 });
    writeInstance('fav', { name: 'Fav' });
  });

  test('default: favourites first, then last played, never played by name; cards without a toolbar', async () => {
    await reset({ 'instances': { fav: { favorite: true } } });
    assert.deepEqual(await shownIds(), ['fav', 'new', 'old', 'alpha', 'zeta']);
    assert.equal(await app.page.$eval('#libToolbar', (e) => e.hidden), true);
    assert.equal(await app.page.$$eval('#grid .lib-items.cards .new-card', (n) => n.length), 1);
    assert.equal(await app.page.$eval('#grid [data-id="fav"] .fav', (e) => [e.textContent, e.title].join('|')),
      '★|Remove from favorites');
  });

  test('sorts: name, playtime, manual with unordered ids after the ordered ones', async () => {
    await reset({ 'library.sortBy': 'name', 'library.favoritesFirst': false });
    assert.deepEqual(await shownIds(), ['alpha', 'fav', 'new', 'old', 'zeta']);
    await reset({ 'library.sortBy': 'playtime', 'library.favoritesFirst': false });
    assert.deepEqual((await shownIds()).slice(0, 2), ['old', 'new']);
    await reset({ 'library.sortBy': 'manual', 'library.order': ['zeta', 'old'], 'library.favoritesFirst': false });
    assert.deepEqual(await shownIds(), ['zeta', 'old', 'alpha', 'fav', 'new']);
  });

  test('a drop places the instance in front of the target and switches to manual order once', async () => {
    await reset({ 'instances': {} });
    const before = await shownIds();
    await app.page.evaluate(() => { LIB.dragId = 'zeta'; dropBefore('zeta', 'new'); });
    assert.deepEqual(await shownIds(), ['zeta', ...before.filter((id) => id !== 'zeta')]);
    assert.equal(await app.page.evaluate(() => S.data.library.sortBy), 'manual');
    await app.page.evaluate(() => { LIB.dragId = 'alpha'; dropBefore('alpha', 'zeta'); });
    const toasts = await app.page.$$eval('#toasts .toast', (n) => n.map((e) => e.textContent));
    assert.equal(toasts.filter((x) => x === 'Sorting switched to manual order').length, 1);
  });

  test('groups: instances go into their group; deleting a group keeps its instances ungrouped', async () => {
    await reset({
      'library.groups': [{ id: 'g1', name: 'Mine <b>', collapsed: false }, { id: 'g2', name: 'Empty', collapsed: false }],
      'instances': { old: { group: 'g1' }, new: { group: 'gone' } },
    });
    const heads = await app.page.$$eval('#grid .lib-head .lib-gname', (n) => n.map((e) => e.textContent));
    assert.deepEqual(heads, ['Mine <b>', 'Empty', 'Ungrouped']);
    assert.deepEqual(await app.page.$$eval('#grid .lib-group:nth-child(1) [data-id].inst', (n) => n.map((e) => e.dataset.id)), ['old']);
    assert.match(await app.page.$eval('#grid .lib-group:nth-child(2)', (e) => e.textContent), /Drop instances here\./);
    await app.page.evaluate(() => { S.data.behavior.confirmDialogs.delete = false; });
    await app.page.evaluate(() => deleteGroup(libGroups()[0]));
    assert.deepEqual(await app.page.evaluate(() => S.data.library.groups.map((g) => g.id)), ['g2']);
    assert.equal(await app.page.evaluate(() => S.data.instances.old.group), undefined);
    assert.ok((await shownIds()).includes('old'));
  });

  test('toolbar filter narrows within the chosen tag; hiding the toolbar shows every instance again', async () => {
    await reset({
      'library.showToolbar': true,
      'instances': { old: { tags: ['PvP'] }, new: { tags: ['PvP', 'Modded'] }, zeta: { tags: ['Modded'] } },
    });
    await app.page.selectOption('#libTag', 'PvP');
    assert.deepEqual((await shownIds()).sort(), ['new', 'old']);
    await app.page.fill('#libSearch', 'new');
    assert.deepEqual(await shownIds(), ['new']);
    await app.page.evaluate(() => { S.data.library.showToolbar = false; renderLibrary(); });
    assert.equal((await shownIds()).length, 5);
  });
});

describe('home and the new-instance dialog', () => {
  before(() => {
    clearInstances();
    for (let i = 0; i < 25; i++) writeInstance(`i${String(i).padStart(2, '0')}`, { last_played: 1000 + i });
  });

  test('the recent list is cut to home.recentCount: missing or 0 gives 5, 50 gives 20', async () => {
    for (const [count, rows] of [[0, 5], [undefined, 5], [3, 3], [50, 20]]) {
      await reset({ 'home.recentCount': count });
      await app.page.evaluate(() => loadHome());
      assert.equal(await app.page.$$eval('#homeRecent .home-row', (n) => n.length), rows, `recentCount ${count}`);
    }
    assert.equal(await app.page.$eval('#homeRecent .home-row', (e) => e.dataset.id), 'i24');
  });

  test('a Fabric instance made in the dialog lists Fabric\'s versions and appears in the library', async () => {
    clearInstances();
    await reset();
    await app.page.evaluate(() => openNew());
    await app.page.waitForFunction(() => !document.querySelector('#newCreate').disabled);
    assert.equal(await app.page.$eval('#newEditionWrap', (e) => e.hidden), true);
    const vanilla = await app.page.$$eval('#newVersion option', (n) => n.map((o) => o.value));
    await app.page.selectOption('#newLoader', 'fabric');
    await app.page.waitForFunction(() => !document.querySelector('#newCreate').disabled);
    const fabric = await app.page.$$eval('#newVersion option', (n) => n.map((o) => o.value));
    const expected = await app.bridge.invoke('release_versions', { loader: 'fabric' });
    assert.deepEqual(fabric, expected.body);
    assert.ok(vanilla.length >= fabric.length);
    await app.page.fill('#newName', 'Made Here');
    await app.page.click('#newCreate');
    await app.page.waitForFunction(() => LIB.list.some((i) => i.name === 'Made Here'));
    const made = await app.page.evaluate(() => LIB.list.find((i) => i.name === 'Made Here'));
    assert.equal(made.loader, 'fabric');
    await app.page.waitForSelector(`#grid [data-id="${made.id}"].inst`);
  });
});

describe('new-instance dialog without versions to offer', () => {
  // What each loader's service answers when it offers no game version, and a list that offers 1.20.1 (NeoForge's
  // own default offers only versions the fake game vendor does not list).
  const EMPTY = { fabric: [], quilt: [], forge: {}, neoforge: [] };
  const OFFERING = { fabric: undefined, quilt: undefined, forge: undefined, neoforge: ['20.1.5'] };
  const NAMES = { fabric: 'Fabric', quilt: 'Quilt', forge: 'Forge', neoforge: 'NeoForge' };

  // Replaces a loader's list (undefined: the fakes' defaults) and makes it fail with `status` (0: it answers).
  async function loaderList(loader, document, status = 0) {
    const body = document === undefined ? '' : JSON.stringify(document);
    const res = await fetch(`${fakes.control}/loader-list?loader=${loader}&status=${status}`, { method: 'POST', body });
    assert.equal(res.status, 200);
  }

  const dialogState = () => app.page.evaluate(() => {
    const note = document.querySelector('#newVersionNote');
    return {
      create: !document.querySelector('#newCreate').disabled,
      versions: [...document.querySelectorAll('#newVersion option')].map((o) => o.value),
      note: note.hidden ? null : note.textContent,
      error: note.classList.contains('error'),
    };
  });

  // Chooses the loader and waits until its list has been answered (the loading turns Create off first).
  async function choose(loader) {
    const before = await app.page.evaluate(() => versionsToken);
    await app.page.selectOption('#newLoader', loader);
    await app.page.waitForFunction((token) => versionsToken > token && (!document.querySelector('#newCreate').disabled
      || !document.querySelector('#newVersionNote').hidden), before);
    return dialogState();
  }

  // The dialog keeps the loader chosen last; these tests start from vanilla and leave it there.
  async function openDialog() {
    await app.page.evaluate(() => openNew());
    assert.equal((await choose('vanilla')).create, true);
  }

  before(async () => {
    clearInstances();
    await reset();
  });

  after(async () => {
    for (const loader of Object.keys(EMPTY)) await loaderList(loader, undefined);
    await openDialog();
    await app.page.evaluate(() => { setLanguage('en'); setStatus(''); document.querySelector('#newDialog').close('cancel'); });
  });

  test('an empty list keeps Create off and says why; a loader with versions turns it on again', async () => {
    await openDialog();
    for (const loader of Object.keys(EMPTY)) {
      await loaderList(loader, EMPTY[loader]);
      assert.deepEqual(await choose(loader), { create: false, versions: [], error: false,
        note: `No Minecraft version is offered for ${NAMES[loader]}. Choose another loader.` }, loader);
      const vanilla = await choose('vanilla');
      assert.deepEqual([vanilla.create, vanilla.note], [true, null], loader);
      assert.ok(vanilla.versions.includes('1.20.1'));
      await loaderList(loader, OFFERING[loader]);
      const offered = await choose(loader);
      assert.deepEqual([offered.create, offered.note], [true, null], loader);
      assert.ok(offered.versions.includes('1.20.1'), `${loader}: ${offered.versions}`);
    }
    // The instance made once a version is offered is the chosen loader's.
    await app.page.fill('#newName', 'Neo');
    await app.page.click('#newCreate');
    await app.page.waitForFunction(() => LIB.list.some((i) => i.name === 'Neo'));
    assert.equal(await app.page.evaluate(() => LIB.list.find((i) => i.name === 'Neo').loader), 'neoforge');
  });

  test('a list that fails to load keeps Create off with the error, and offers none of the versions before', async () => {
    await openDialog();
    for (const loader of ['fabric', 'quilt', 'forge', 'neoforge']) {
      await choose('vanilla');
      assert.ok((await dialogState()).versions.length > 0);
      await loaderList(loader, OFFERING[loader], 503);
      const failed = await choose(loader);
      assert.equal(failed.create, false, loader);
      assert.equal(failed.error, true, loader);
      assert.match(failed.note, /503/, loader);
      assert.deepEqual(failed.versions, [], loader);
      assert.equal(await app.page.$eval('#status', (e) => [e.className, e.textContent].join(' ')), `error ${failed.note}`);
      await loaderList(loader, OFFERING[loader]);
      await choose('vanilla');
      assert.equal((await choose(loader)).create, true, loader);
    }
    await app.page.evaluate(() => document.querySelector('#newDialog').close());
  });

  test('in German the reason reads in German, also when the language changes while the dialog is open', async () => {
    await loaderList('neoforge', EMPTY.neoforge);
    const german = 'Für NeoForge wird keine Minecraft-Version angeboten. Wähle einen anderen Loader.';
    await openDialog();
    assert.equal((await choose('neoforge')).note, 'No Minecraft version is offered for NeoForge. Choose another loader.');
    await app.page.evaluate(() => setLanguage('de'));
    assert.equal((await dialogState()).note, german);
    await choose('vanilla');
    assert.deepEqual(await choose('neoforge'), { create: false, versions: [], error: false, note: german });
    await app.page.evaluate(() => document.querySelector('#newDialog').close());
    // The native side's answer to a version that was never chosen reads in German too.
    const shown = await app.page.evaluate(async () => {
      try {
        await invoke('create_instance', { name: 'Nothing', mcVersion: '', loader: 'neoforge' });
        return 'created';
      } catch (e) {
        setStatus(errText(e), true);
        return [errMessage(e), document.querySelector('#status').textContent];
      }
    });
    assert.deepEqual(shown, ['No Minecraft version was chosen', 'Es wurde keine Minecraft-Version gewählt']);
    await app.page.evaluate(() => { setLanguage('en'); setStatus(''); });
  });

  test('in German a list that fails to load says so in German, and the note wraps inside the dialog', async () => {
    await app.page.evaluate(() => setLanguage('de'));
    await openDialog();
    await loaderList('neoforge', OFFERING.neoforge, 503);
    const failed = await choose('neoforge');
    assert.match(failed.note, /^HTTP-Fehler des Servers \(503 [^)]+\) für die Adresse \(http:\/\/127\.0\.0\.1:\d+\/\S+\)$/);
    assert.deepEqual(await app.page.evaluate(() => {
      const dialog = document.querySelector('#newDialog').getBoundingClientRect();
      const note = document.querySelector('#newVersionNote');
      return [note.getBoundingClientRect().right <= dialog.right, note.scrollWidth <= note.clientWidth];
    }), [true, true]);
    await loaderList('neoforge', OFFERING.neoforge);
    await app.page.evaluate(() => { document.querySelector('#newDialog').close(); setLanguage('en'); setStatus(''); });
  });
});

describe('instance page', () => {
  before(() => {
    clearInstances();
    writeInstance('van', { name: 'Van' });
    writeInstance('fab', { name: 'Fab', loader: 'fabric', loader_version: '0.15.7' });
  });

  test('tab visibility: none shows content and options; a hidden default tab falls back to the first visible', async () => {
    await reset({ 'instancePage.visibleTabs': [] });
    await app.page.evaluate(() => openModern('van'));
    const visible = await app.page.$$eval('#mTabs [data-mtab]', (n) => n.filter((b) => !b.hidden).map((b) => b.dataset.mtab));
    assert.deepEqual(visible, ['content', 'options']);
    await reset({ 'instancePage.visibleTabs': ['worlds', 'files'], 'instancePage.defaultTab': 'logs' });
    await app.page.evaluate(() => openModern('van'));
    assert.equal(await app.page.evaluate(() => activeMTab), 'worlds');
    assert.equal(await app.page.$eval('#m-worlds', (e) => e.classList.contains('active')), true);
  });

  test('vanilla hides the loader version and sends null; a Fabric record selects its loader version', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'options'));
    await app.page.waitForFunction(() => document.querySelector('#oVersion').options.length > 0);
    assert.equal(await app.page.$eval('#oLoaderVersionBox', (e) => e.hidden), true);
    let sent = null;
    await app.page.route('**/invoke/change_installation', (route) => { sent = route.request().postDataJSON(); route.continue(); });
    await app.page.evaluate(async () => { S.data.behavior.confirmDialogs.update = false; await applyInstallation(); });
    await app.page.unroute('**/invoke/change_installation');
    assert.equal(sent.loaderVersion, null);
    assert.equal(sent.loader, 'vanilla');
    await app.page.evaluate(() => openInstanceTab('fab', 'options'));
    await app.page.waitForFunction(() => document.querySelector('#oLoaderVersion').options.length > 1);
    const options = await app.page.$$eval('#oLoaderVersion option', (n) => n.map((o) => o.value));
    assert.equal(options[0], '');
    if (options.includes('0.15.7')) assert.equal(await app.page.$eval('#oLoaderVersion', (e) => e.value), '0.15.7');
  });

  test('memory panel: 16000 MB gives a slider maximum of 15872; 13000 shows the 80 % warning', async () => {
    await reset();
    await app.page.evaluate(() => { SYS_MB = 16000; return openInstanceTab('van', 'options'); });
    assert.equal(await app.page.$eval('#oMaxRange', (e) => e.max), '15872');
    await app.page.fill('#oMax', '13000');
    assert.match(await app.page.$eval('#oRamWarn', (e) => e.textContent), /more than 80% of your memory/);
    await app.page.fill('#oMin', '14000');
    assert.equal(await app.page.$eval('#oRamWarn', (e) => e.textContent), 'Minimum is larger than maximum.');
    await app.page.evaluate(() => { SYS_MB = 0; syncRam(); });
    assert.equal(await app.page.$eval('#oMaxRange', (e) => e.max), '32768');
    assert.equal(await app.page.$eval('#oRamInfo', (e) => e.textContent), 'The installed memory could not be detected.');
  });

  test('a version list answer that arrives after another instance was opened is dropped', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'options'));
    let release;
    const held = new Promise((r) => { release = r; });
    await app.page.route('**/invoke/release_versions', async (route) => {
      if (route.request().postDataJSON().loader !== 'vanilla') return route.continue();
      await held;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(['stale-1']) });
    });
    const slow = app.page.evaluate(() => fillOVersions('1.20.1', ++installToken));
    await app.page.evaluate(() => openModern('fab'));
    await app.page.waitForFunction(() => document.querySelector('#oVersion').options.length > 0);
    release();
    await slow;
    await app.page.unroute('**/invoke/release_versions');
    const result = await app.page.$$eval('#oVersion option', (n) => n.map((o) => o.value));
    assert.ok(!result.includes('stale-1'));
  });

  test('tags: trimmed, case-insensitive duplicates refused, at most eight; the accent reaches the card', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'options'));
    await app.page.fill('#oTagInput', '  Modded ');
    await app.page.press('#oTagInput', ',');
    await app.page.fill('#oTagInput', 'modded');
    await app.page.press('#oTagInput', 'Enter');
    assert.deepEqual(await app.page.evaluate(() => S.data.instances.van.tags), ['Modded']);
    await app.page.evaluate(() => { for (let i = 0; i < 10; i++) addTag(`t${i}`); });
    assert.equal(await app.page.evaluate(() => S.data.instances.van.tags.length), 8);
    await app.page.$eval('#oAccent', (e) => { e.value = '#ff0000'; e.dispatchEvent(new Event('input')); });
    assert.equal(await app.page.evaluate(() => S.data.instances.van.accent), '#ff0000');
    assert.equal(await app.page.$eval('#grid [data-id="van"].inst', (e) => e.style.getPropertyValue('--accent')), '#ff0000');
    await app.page.click('#oAccentOn');
    assert.equal(await app.page.evaluate(() => S.data.instances.van.accent), undefined);
  });
});

describe('instance page tabs', () => {
  const gameDir = (id) => path.join(instancesDir(), id, 'game');
  // A 1×1 PNG.
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

  before(() => {
    clearInstances();
    writeInstance('van', { name: 'Van' });
    writeInstance('fab', { name: 'Fab', loader: 'fabric', loader_version: '0.15.7' });
    const g = gameDir('van');
    fs.mkdirSync(path.join(g, 'config', 'deep'), { recursive: true });
    fs.writeFileSync(path.join(g, 'options.txt'), 'a:1\n');
    fs.mkdirSync(path.join(g, 'screenshots'), { recursive: true });
    fs.writeFileSync(path.join(g, 'screenshots', 'UPPER.PNG'), PNG);
    fs.writeFileSync(path.join(g, 'screenshots', 'old.gif'), 'GIF89a');
    fs.mkdirSync(path.join(g, 'saves', 'World One'), { recursive: true });
    fs.writeFileSync(path.join(g, 'saves', 'World One', 'level.dat'), 'x');
    const f = gameDir('fab');
    fs.mkdirSync(path.join(f, 'config'), { recursive: true });
    fs.writeFileSync(path.join(f, 'config', 'mod.toml'), 'x=1');
    fs.mkdirSync(path.join(f, 'mods'), { recursive: true });
    fs.writeFileSync(path.join(f, 'mods', 'a.jar'), 'jar');
    fs.writeFileSync(path.join(f, 'options.txt'), 'b:2\n');
  });

  test('files: the tab opens at the game folder; crumbs lead back from a deeper folder', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'files'));
    await app.page.waitForSelector('#fRows .f-row');
    assert.deepEqual(await app.page.$$eval('#fCrumbs button', (n) => n.map((b) => b.textContent)), ['game']);
    await app.page.click('#fRows .f-row.dir >> text=config');
    await app.page.waitForFunction(() => F.rel === 'config');
    await app.page.click('#fRows .f-row.dir >> text=deep');
    await app.page.waitForFunction(() => F.rel === 'config/deep');
    assert.equal(await app.page.$eval('#fRows', (e) => e.textContent), 'This folder is empty.');
    assert.deepEqual(await app.page.$$eval('#fCrumbs button', (n) => n.map((b) => b.textContent)), ['game', 'config', 'deep']);
    await app.page.click('#fCrumbs button:nth-of-type(2)');
    await app.page.waitForFunction(() => F.rel === 'config');
  });

  test('worlds and screenshots: listed worlds, only png and jpg files as shots', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'worlds'));
    await app.page.waitForSelector('#wRows .w-row');
    assert.match(await app.page.$eval('#wRows .w-row', (e) => e.textContent), /World One/);
    await app.page.evaluate(() => setMTab('screenshots'));
    await app.page.waitForSelector('#shGrid .shot');
    assert.deepEqual(await app.page.$$eval('#shGrid .shot span', (n) => n.map((e) => e.textContent)), ['UPPER.PNG']);
    await app.page.waitForSelector('#shGrid .shot img');
    await app.page.evaluate(() => openInstanceTab('fab', 'screenshots'));
    await app.page.waitForFunction(() => /No screenshots yet/.test(document.querySelector('#shGrid').textContent));
  });

  test('import dialog: config starts unticked for another loader; ticking mods warns', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'options'));
    await app.page.evaluate(() => openInstImport());
    await app.page.waitForSelector('#iiList input[data-key]');
    const boxes = await app.page.$$eval('#iiList input[data-key]', (n) =>
      Object.fromEntries(n.map((b) => [b.dataset.key, { checked: b.checked, disabled: b.disabled }])));
    assert.deepEqual(boxes.config, { checked: false, disabled: false });
    assert.deepEqual(boxes.options, { checked: true, disabled: false });
    assert.equal(boxes.saves.disabled, true);
    assert.equal(await app.page.$eval('#iiWarn', (e) => e.textContent), '');
    await app.page.check('#iiList input[data-key="mods"]');
    assert.match(await app.page.$eval('#iiWarn', (e) => e.textContent), /The mods may not work/);
    await app.page.evaluate(() => document.querySelector('#instImportDialog').close());
  });
});

describe('saving the instance options and creating from the keyboard', () => {
  before(() => {
    clearInstances();
    writeInstance('van', { name: 'Van' });
  });

  const record = (id) => app.bridge.invoke('get_instance', { id }).then((r) => r.body);

  for (const [layout, open, fields, save] of [
    ['classic', (id) => openClassic(id).then(() => showClassicSub('settings')), ['#cMin', '#cMax', '#cArgs'], '#sub-isettings button.primary'],
    ['modern', (id) => openInstanceTab(id, 'options'), ['#oMin', '#oMax', '#oArgs'], '.panel:has(#oArgs) button.primary'],
  ]) {
    test(`Save in the ${layout} layout keeps memory and Java arguments`, async () => {
      await reset({ 'instancePage.layout': layout });
      const stored = await record('van');
      await app.page.evaluate(`(${open})('van')`);
      const [min, max, args] = fields;
      // The page fills the fields from its own answer; typing goes in only once that has landed.
      await app.page.waitForFunction(([f, v]) => document.querySelector(f)?.value === v, [min, String(stored.min_mem_mb)]);
      await app.page.evaluate(() => setStatus(''));
      await app.page.fill(min, '1024');
      await app.page.fill(max, '3072');
      await app.page.fill(args, ' -Xss2m  -Dzarvo.test=1 ');
      // A status an earlier case left must not pass for the answer to this Save.
      await app.page.evaluate(() => setStatus(''));
      await app.page.click(save);
      // Other answers may write the status line meanwhile; the save's own outcome is what is waited for.
      await app.page.waitForFunction(() => ['Settings saved', 'error'].some((w) => w === document.querySelector('#status').textContent
        || w === document.querySelector('#status').className));
      assert.equal(await app.page.textContent('#status'), 'Settings saved');
      const saved = await record('van');
      assert.deepEqual([saved.min_mem_mb, saved.max_mem_mb, saved.extra_jvm_args], [1024, 3072, ['-Xss2m', '-Dzarvo.test=1']]);
      await app.page.evaluate(() => setStatus(''));
    });
  }

  test('Enter in the name field of the new-instance dialog creates the instance', async () => {
    await reset();
    await app.page.evaluate(() => openNew());
    await app.page.waitForFunction(() => !document.querySelector('#newCreate').disabled);
    await app.page.fill('#newName', 'Entered');
    await app.page.press('#newName', 'Enter');
    await app.page.waitForFunction(() => LIB.list.some((i) => i.name === 'Entered'));
    assert.equal(await app.page.$eval('#newDialog', (d) => d.open), false);
    // Escape still cancels.
    await app.page.evaluate(() => openNew());
    await app.page.fill('#newName', 'Escaped');
    await app.page.press('#newName', 'Escape');
    await app.page.waitForFunction(() => !document.querySelector('#newDialog').open);
    await app.page.evaluate(() => refresh());
    assert.equal(await app.page.evaluate(() => LIB.list.some((i) => i.name === 'Escaped')), false);
  });

  test('a suggested tag that differs from a tag only in letter case adds itself', async () => {
    await reset();
    await app.page.evaluate(() => openInstanceTab('van', 'options'));
    await app.page.fill('#oTagInput', 'survival');
    await app.page.press('#oTagInput', 'Enter');
    await app.page.click('#oTags .chips button:text-is("Survival")');
    assert.deepEqual(await app.page.evaluate(() => S.data.instances.van.tags), ['survival', 'Survival']);
    assert.equal(await app.page.$$eval('#oTags .chips button', (b) => b.filter((x) => x.textContent === 'Survival').length), 0);
  });
});
