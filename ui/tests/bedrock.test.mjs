// The Bedrock group of the library and its details dialog, through zarvo-bridge: on this system the native state
// hides everything whatever bedrock.json holds; for a state that says Bedrock works, the page is answered by a
// stub of `bedrock_state` in front of the bridge while the other Bedrock commands are counted on their way.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let app;
let page;
let calls = [];
let stubbed = null;
let stored = null;

before(async () => {
  app = await openPage({
    beforeGoto: (p) => p.route(/\/invoke\/bedrock_/, async (route) => {
      const command = new URL(route.request().url()).pathname.split('/').pop();
      calls.push([command, route.request().postDataJSON()]);
      if (command === 'bedrock_state' && stubbed) {
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stubbed) });
      } else {
        await route.continue();
      }
    }),
  });
  page = app.page;
});

after(() => app?.close());

const inst = (id, name, extra = {}) => ({ id, name, default: false, active: false, ...extra });
const state = (extra) => ({ supported: true, found: true, active: 'default', problem: null, restorable: false, instances: [], ...extra });

async function showLibrary(s) {
  stubbed = s;
  await page.evaluate(async () => { showTab('instances'); await loadBedrock(); });
}

const group = () => page.evaluate(() => {
  const head = document.querySelector('#grid .lib-group-head');
  if (!head) return null;
  const list = head.nextElementSibling;
  return {
    head: head.textContent,
    newButton: !!head.querySelector('#brNew'),
    notes: [...list.querySelectorAll('.note, .warn')].map((n) => n.textContent),
    rows: [...list.querySelectorAll('.br-row')].map((r) => [r.querySelector('.br-icon').textContent, r.querySelector('.t').textContent, r.querySelector('.d').textContent]),
  };
});

const editionShown = async () => {
  await page.evaluate(() => openNew('bedrock'));
  const shown = await page.$eval('#newEditionWrap', (e) => !e.hidden);
  const picked = await page.inputValue('#newEdition');
  await page.evaluate(() => document.querySelector('#newDialog').close());
  return [shown, picked];
};

test('the native state of this system shows no group and no edition choice, whatever bedrock.json holds', async () => {
  const created = await app.bridge.invoke('bedrock_create', { name: 'Stored one' });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  stored = created.body;
  await showLibrary(null);
  const native = await page.evaluate(() => BR.state);
  assert.equal(native.supported, false);
  assert.equal(native.instances.length, 1);
  assert.equal(await group(), null);
  assert.deepEqual(await editionShown(), [false, 'java']);
});

test('a supported state draws the group by its flags', async () => {
  await showLibrary(state({ instances: [] }));
  assert.equal(await group(), null, 'no instances, no group and no new button');

  await showLibrary(state({ found: false, problem: 'Something is off', instances: [inst('b1', ''), inst('b2', 'world', { active: true })] }));
  assert.deepEqual(await group(), {
    head: 'Bedrock Edition(2)',
    newButton: false,
    notes: ['Minecraft Bedrock was not found. Start it once from the Microsoft Store or the Xbox app.', 'Something is off'],
    rows: [['B', '', 'Bedrock'], ['W', 'world', 'Bedrock · in use right now']],
  });
  assert.deepEqual(await editionShown(), [false, 'java']);

  await showLibrary(state({ restorable: true, instances: [inst('b1', 'Alpha')] }));
  const g = await group();
  assert.equal(g.newButton, true);
  assert.equal(g.head, 'Bedrock Edition(1)Restore normal Bedrock+ New Bedrock instance');
  await page.click('#brNew');
  assert.equal(await page.$eval('#newEditionWrap', (e) => !e.hidden), true);
  assert.equal(await page.inputValue('#newEdition'), 'bedrock');
  assert.deepEqual(await page.$eval('#newVersionBox', (e) => e.hidden), true);
  assert.equal(await page.$eval('#newCreate', (b) => b.disabled), false);
  await page.evaluate(() => document.querySelector('#newDialog').close());
});

test('details: the built-in instance has no Rename or Delete, a rename of spaces makes no call', async () => {
  const builtIn = inst('default', 'Minecraft Bedrock (original data)', { default: true });
  await showLibrary(state({ instances: [builtIn, inst(stored.id, 'Alpha')] }));
  await page.click('.br-row[data-id="default"] >> text=Details');
  await page.waitForFunction(() => document.querySelector('#brDialog').open);
  const shown = await page.evaluate(() => ({
    title: document.querySelector('#brTitle').textContent,
    rename: document.querySelector('#brRename').hidden,
    del: document.querySelector('#brDelete').hidden,
  }));
  assert.deepEqual(shown, { title: 'Minecraft Bedrock (original data)', rename: true, del: true });
  // The native side has no details on this system: its text lands in the info line.
  await page.waitForFunction(() => document.querySelector('#brInfo').textContent !== '');
  assert.equal(await page.textContent('#brInfo'), 'Bedrock instances work on Windows only');
  assert.deepEqual(await page.$$eval('#brWorlds > *, #brPacks > *', (n) => n.length), 0);
  await page.click('#brClose');

  await page.click(`.br-row[data-id="${stored.id}"] >> text=Details`);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#brRename').hidden, document.querySelector('#brDelete').hidden]), [false, false]);
  calls = [];
  await page.click('#brRename');
  await page.fill('#promptInput', '    ');
  await page.click('#promptOk');
  await page.waitForFunction(() => !document.querySelector('#promptDialog').open);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(calls.map((c) => c[0]), []);

  // A real rename goes out with the trimmed name and retitles the dialog.
  await page.click('#brRename');
  await page.fill('#promptInput', '  Beta  ');
  await page.click('#promptOk');
  await page.waitForFunction(() => document.querySelector('#brTitle').textContent === 'Beta');
  assert.deepEqual(calls[0], ['bedrock_rename', { id: stored.id, name: 'Beta' }]);
  const listed = await app.bridge.invoke('bedrock_state');
  assert.deepEqual(listed.body.instances.map((i) => i.name), ['Beta']);
  await page.click('#brClose');
  assert.deepEqual(app.errors, []);
});

test('details of an instance the native list no longer has say so in German; its name stays as given', async () => {
  await showLibrary(state({ instances: [inst('gone', 'Delete')] }));
  await page.evaluate(() => setLanguage('de'));
  try {
    await page.click('.br-row[data-id="gone"] >> text=Details');
    await page.waitForFunction(() => document.querySelector('#brDialog').open);
    await page.waitForFunction(() => document.querySelector('#brInfo').textContent !== '');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#brTitle').textContent, document.querySelector('#brInfo').textContent]),
      ['Delete', 'Diese Instanz gibt es nicht']);
    const details = calls.filter((c) => c[0] === 'bedrock_details').at(-1);
    assert.deepEqual(details, ['bedrock_details', { id: 'gone' }]);
    await page.click('#brClose');
  } finally {
    await page.evaluate(() => setLanguage('en'));
  }
});

test('details: Duplicate, Import and Delete go out for the open instance and show what the native side says', async () => {
  await showLibrary(state({ instances: [inst(stored.id, 'Beta')] }));
  await page.click(`.br-row[data-id="${stored.id}"] >> text=Details`);
  await page.waitForFunction(() => document.querySelector('#brDialog').open);
  const statusIs = (text) => page.waitForFunction((t) => {
    const s = document.getElementById('status');
    return s.textContent === t && s.className === 'error';
  }, text);
  const sentSoFar = async () => {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    return calls.filter((c) => c[0] !== 'bedrock_state' && c[0] !== 'bedrock_details');
  };

  // Copying the data folder works on Windows only: the native text is shown in red, the list reloaded.
  calls = [];
  await page.click('#brDuplicate');
  await statusIs('Bedrock instances work on Windows only');
  assert.deepEqual(await sentSoFar(), [['bedrock_duplicate', { id: stored.id }]]);
  assert.ok(calls.some((c) => c[0] === 'bedrock_state'), 'the list is loaded again');

  // A cancelled file dialog sends nothing; a picked file goes out with the instance.
  calls = [];
  await page.click('#brImport');
  assert.deepEqual(await sentSoFar(), []);
  const open = (await app.bridge.calls()).filter((c) => c.op === 'dialog.open').at(-1);
  assert.deepEqual(open.args.filters, [{ name: 'Bedrock', extensions: ['mcpack', 'mcaddon', 'mcworld', 'mctemplate'] }]);
  await page.route('**/__shell/dialog.open', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('/tmp/pack.zip') }));
  try {
    await page.click('#brImport');
    await statusIs('Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file');
  } finally {
    await page.unroute('**/__shell/dialog.open');
  }
  assert.deepEqual(await sentSoFar(), [['bedrock_import_file', { id: stored.id, path: '/tmp/pack.zip' }]]);

  // Delete asks first: Cancel keeps the instance, Delete removes it and closes the dialog.
  calls = [];
  await page.click('#brDelete');
  await page.waitForFunction(() => document.querySelector('#confirmDialog').open);
  assert.equal(await page.textContent('#confirmTitle'), 'Delete "Beta"?');
  await page.click('#confirmDialog button[value="cancel"]');
  assert.deepEqual(await sentSoFar(), []);
  assert.equal(await page.$eval('#brDialog', (d) => d.open), true);
  await page.click('#brDelete');
  await page.click('#confirmOk');
  await page.waitForFunction(() => !document.querySelector('#brDialog').open);
  assert.deepEqual(await sentSoFar(), [['bedrock_delete', { id: stored.id }]]);
  assert.deepEqual((await app.bridge.invoke('bedrock_state')).body.instances, []);
  assert.deepEqual(app.errors, []);
});
