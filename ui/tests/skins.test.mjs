// The Skins view through zarvo-bridge against the sign-in and player-service fakes: a Microsoft account signed in
// for real (its tokens kept in a private Secret Service), the account's current skin recognised or registered,
// sorting, uploads, file drops, names shown as given, owned capes and the cape editor's saves; then an offline
// account, which must not ask the services anything.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { openPage, startFakes, UI_DIR } from './harness.mjs';

const PROFILE_ID = '3f1c2a9be84d4b7e9a01c2d3e4f5a6b7';

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = ~0;
  for (const b of buf) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (~c) >>> 0;
}
// An RGBA PNG whose pixels come from `pixel(x, y)`.
function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) Buffer.from(pixel(x, y)).copy(raw, y * (w * 4 + 1) + 1 + x * 4);
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const skinPng = (seed) => png(64, 64, (x, y) => [(x * 4 + seed) & 255, (y * 4) & 255, seed & 255, 255]);

let fakes;
let app;
let page;
let sent = [];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-skins-'));
const steve = fs.readFileSync(path.join(UI_DIR, 'skins', 'default', 'steve.png'));

before(async () => {
  // An owned cape of the higher resolution: 2x2 blocks, each as one pixel of the 64x32 layout.
  const capeFile = path.join(work, 'Founders.png');
  fs.writeFileSync(capeFile, png(128, 64, (x, y) => [(x >> 1) * 4, (y >> 1) * 8, 90, 255]));
  fakes = await startFakes(['ZARVO_MS_LOGIN_URL', 'ZARVO_XBOX_USER_AUTH_URL', 'ZARVO_XBOX_XSTS_URL', 'ZARVO_GAME_SERVICES_URL',
    'ZARVO_PLAYER_LOOKUP_URL', 'ZARVO_SESSION_URL', 'ZARVO_TEXTURES_URL'], ['--owned-cape', capeFile]);
  for (let i = 0; i < 100 && !fakes.control; i++) await new Promise((r) => setTimeout(r, 20));
  app = await openPage({
    env: { ...fakes.env, ZARVO_CLIENT_ID: '11111111-2222-3333-4444-555555555555' },
    keyring: true,
    beforeGoto: (p) => p.route(/\/invoke\//, (route) => {
      sent.push(new URL(route.request().url()).pathname.split('/').pop());
      return route.continue();
    }),
  });
  page = app.page;
  const login = await app.bridge.invoke('login');
  assert.equal(login.status, 200, JSON.stringify(login.body));
  const accounts = await app.bridge.invoke('list_accounts');
  assert.equal(accounts.body[0].needs_login, false);
  // The sign-in went past the page, whose code dialog opened on the event.
  await page.evaluate(() => { const d = document.querySelector('#loginDialog'); if (d.open) d.close(); return showAccount(); });
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
});

const counts = async () => (await fetch(`${fakes.control}/counts`)).json();
async function wear(bytes) {
  await fetch(`${fakes.control}/player-skin`, { method: 'POST', body: bytes });
  // The head cache would answer for a day.
  fs.rmSync(path.join(app.bridge.dirs.data, 'Zarvo', 'skins', `${PROFILE_ID}.png`), { force: true });
}
async function load() {
  await page.evaluate(async () => {
    if (currentTab !== 'skins') showTab('skins');
    await loadSkins();
    await renderSkins();
  });
}
const cards = (section) => page.$$eval(`.sk-section[data-key="${section}"] .sk-card`, (n) => n.map((c) =>
  `${c.querySelector('.sk-name').textContent}${c.classList.contains('in-use') ? ' *' : ''}`));
const library = async () => (await app.bridge.invoke('skins_list')).body;

test('the account wearing a default skin marks its card and registers nothing', async () => {
  await wear(steve);
  sent = [];
  await load();
  assert.deepEqual((await cards('defaults')).slice(0, 2), ['Steve *', 'Alex']);
  assert.deepEqual(await library(), []);
  assert.ok(sent.includes('get_skin'));
  assert.equal(sent.includes('skin_register_current'), false);
  assert.equal(await page.$eval('.sk-card.in-use .sk-use', () => true).catch(() => false), false, 'a card in use has no Use');
  assert.equal(await page.$eval('.sk-section[data-key="defaults"] .sk-card:not(.in-use) .sk-use', (b) => b.disabled), false);
});

test('an unknown current skin is registered once over two loads and marked in use', async () => {
  await wear(skinPng(1));
  sent = [];
  await load();
  await load();
  assert.equal(sent.filter((c) => c === 'skin_register_current').length, 1);
  const entries = await library();
  assert.deepEqual(entries.map((e) => [e.name, e.source]), [['Current skin', 'current']]);
  assert.deepEqual(await cards('your'), ['Current skin *']);
  assert.equal(await page.evaluate(() => SK.currentId), entries[0].id);
});

test('a double click on Use uploads once, and Last used puts that skin first', async () => {
  for (const [name, seed] of [['Older', 2], ['Newer', 3]]) {
    const res = await app.bridge.invoke('skin_add_data', { data: skinPng(seed).toString('base64'), name });
    assert.equal(res.status, 200);
  }
  await page.evaluate(() => { S.data.skins.sort = 'used'; });
  await load();
  assert.deepEqual(await cards('your'), ['Current skin *', 'Newer', 'Older']);
  const before = (await counts()).skin_upload;
  await page.dblclick('.sk-card:has(.sk-name:text-is("Older")) .sk-use');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Skin changed. It can take a minute until it shows everywhere.');
  assert.equal((await counts()).skin_upload - before, 1);
  assert.deepEqual(await cards('your'), ['Older *', 'Current skin', 'Newer']);
  await page.selectOption('#skSort', 'added');
  assert.deepEqual(await cards('your'), ['Newer', 'Older *', 'Current skin']);
});

test('after Use the sidebar head and the view follow the new skin, and a removed old skin stays gone', async () => {
  for (const [name, seed] of [['Worn', 20], ['Next', 21]]) {
    const res = await app.bridge.invoke('skin_add_data', { data: skinPng(seed).toString('base64'), name });
    assert.equal(res.status, 200);
  }
  await wear(skinPng(20));
  await page.evaluate(() => { delete ACC.heads[activeAccount().uuid]; return showAccount(); });
  await load();
  const marked = async () => (await cards('your')).filter((c) => c.endsWith(' *'));
  assert.deepEqual(await marked(), ['Worn *']);
  const avatar = () => page.$eval('#avatar img', (img) => img.src);
  const entries = await library();
  const [worn, next] = ['Worn', 'Next'].map((name) => entries.find((e) => e.name === name));
  const nextHead = await page.evaluate((src) => headFromSkin(src), next.image);
  assert.equal(await avatar(), await page.evaluate((src) => headFromSkin(src), worn.image));

  // The player services go on naming the old skin for a while after the change, as the real ones do.
  await page.click('.sk-card:has(.sk-name:text-is("Next")) .sk-use');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Skin changed. It can take a minute until it shows everywhere.');
  await page.waitForFunction((head) => document.querySelector('#avatar img')?.src === head, nextHead, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await avatar(), nextHead, 'the sidebar head shows the new skin');
  await load();
  assert.deepEqual(await marked(), ['Next *']);

  await app.bridge.invoke('skin_remove', { id: worn.id });
  sent = [];
  await load();
  assert.equal(sent.includes('skin_register_current'), false);
  const ids = (list) => list.map((e) => e.id).sort();
  assert.deepEqual(ids(await library()), ids(entries.filter((e) => e !== worn)), 'the old skin is not registered again');
  assert.deepEqual(await marked(), ['Next *']);
});

test('dropped files: PNGs added or known, a JPEG and a 2 MB file refused, one reload', async () => {
  const known = (await library()).find((e) => e.name === 'Newer');
  sent = [];
  const outcome = await page.evaluate(async ([fresh, again]) => {
    document.querySelector('#toasts').replaceChildren();
    const file = (name, b64, type = 'image/png') => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type });
    const dt = new DataTransfer();
    dt.items.add(file('Fresh.png', fresh));
    dt.items.add(file('photo.jpg', fresh, 'image/jpeg'));
    dt.items.add(file('Again.PNG', again));
    dt.items.add(new File([new Uint8Array(2 * 1024 * 1024)], 'huge.png', { type: 'image/png' }));
    document.querySelector('#skinsBox .sk-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    for (let i = 0; i < 200 && document.querySelectorAll('#toasts .toast').length < 4; i++) await new Promise((r) => setTimeout(r, 25));
    await new Promise((r) => setTimeout(r, 200));
    return [...document.querySelectorAll('#toasts .toast')].map((t) => `${t.classList.contains('err') ? 'red ' : ''}${t.textContent}`);
  }, [skinPng(4).toString('base64'), known.image.split(',')[1]]);
  assert.deepEqual(outcome, ['Added "Fresh"', 'red photo.jpg is not a PNG file', '"Newer" is already in your skins',
    'red The skin file is too large']);
  assert.deepEqual(sent.filter((c) => c.startsWith('skin')), ['skin_add_data', 'skin_add_data', 'skins_list']);
  await page.waitForSelector('.sk-section[data-key="your"] .sk-name:text-is("Fresh")');
});

test('skin names show as given: markup stays text, a name like a German entry stays English', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  // A user's skin may be called "Current skin" too: only the name Zarvo gave the account's skin is Zarvo's text.
  for (const [name, seed] of [[hostile, 5], ['Preview', 6], ['Current skin', 7]]) {
    await app.bridge.invoke('skin_add_data', { data: skinPng(seed).toString('base64'), name });
  }
  await page.evaluate(() => { window.alert = () => { window.injected = 1; }; setLanguage('de'); });
  try {
    await load();
    const names = await cards('your');
    assert.ok(names.includes(hostile), names.join(' | '));
    assert.ok(names.includes('Preview'), names.join(' | '));
    const registered = (await library()).filter((e) => e.name === 'Current skin').map((e) => e.source).sort();
    assert.deepEqual(registered, ['current', 'upload']);
    assert.deepEqual(names.filter((n) => /^(Current skin|Aktueller Skin)/.test(n)).sort(), ['Aktueller Skin', 'Current skin']);
    const own = '.sk-section[data-key="your"] .sk-card:has(.sk-name:text-is("Aktueller Skin"))';
    assert.equal(await page.getAttribute(`${own} .sk-name`, 'title'), 'Aktueller Skin');
    await page.click(`${own} .sk-remove`);
    await page.waitForSelector('#confirmDialog[open]');
    assert.equal(await page.textContent('#confirmTitle'), '„Aktueller Skin“ entfernen?');
    await page.click('#confirmDialog button[value="cancel"]');
    await page.waitForFunction(() => !document.querySelector('#confirmDialog').open && !SK.busy);
    assert.equal(await page.textContent('.sk-preview h3'), 'Vorschau');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await page.evaluate(() => window.injected), undefined);
  } finally {
    await page.evaluate(() => setLanguage('en'));
  }
});

test('an owned 128x64 cape: its copy is saved as a new 64x32 cape, an unchanged save keeps the name', async () => {
  await load();
  await page.waitForSelector('.sk-section[data-key="capes"] .sk-card.cape:has-text("Founders")');
  assert.deepEqual(await cards('capes'), ['No cape *', 'Founders']);
  await page.click('.sk-card.cape:has-text("Founders") >> text=Edit a copy');
  await page.waitForFunction(() => document.querySelector('#capeEditor').open);
  assert.equal(await page.inputValue('#ceName'), 'Founders');
  // The scaled texture: block (2, 3) of the large cape is pixel (2, 3).
  assert.deepEqual(await page.evaluate(() => Array.from(CE.ctx.getImageData(2, 3, 1, 1).data)), [8, 24, 90, 255]);
  await page.click('#ceSave');
  await page.waitForFunction(() => !document.querySelector('#capeEditor').open);
  let capes = (await app.bridge.invoke('capes_list')).body;
  assert.deepEqual(capes.map((c) => c.name), ['Founders']);
  const size = await page.evaluate(async (src) => { const img = await loadImage(src); return [img.width, img.height]; }, capes[0].image);
  assert.deepEqual(size, [64, 32]);
  assert.deepEqual(await cards('customCapes'), ['Founders']);

  await page.click('.sk-section[data-key="customCapes"] .sk-card >> text=Edit');
  await page.waitForFunction(() => document.querySelector('#capeEditor').open);
  assert.equal(await page.textContent('#capeEditor h3'), 'Edit cape');
  await page.fill('#ceName', 'Renamed');
  await page.click('#ceSave');
  await page.waitForSelector('#toasts .toast >> text=Cape "Founders" saved');
  capes = (await app.bridge.invoke('capes_list')).body;
  assert.deepEqual(capes.map((c) => c.name), ['Founders']);
  assert.deepEqual(app.errors, []);
});

test('the buttons: Steal skin, rename and remove of a library skin, Export of a custom cape', async () => {
  await load();
  const status = (text, isError) => page.waitForFunction(([t, e]) => {
    const s = document.getElementById('status');
    return s.textContent === t && (s.className === 'error') === e;
  }, [text, isError]);
  const answer = async (button, value) => {
    await page.click(button);
    await page.waitForFunction(() => document.querySelector('#promptDialog').open);
    if (value === null) await page.click('#promptDialog button[value="cancel"]');
    else {
      await page.fill('#promptInput', value);
      await page.click('#promptOk');
    }
  };
  const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  const card = (name) => `.sk-section[data-key="your"] .sk-card:has(.sk-name:text-is("${name}"))`;

  // Steal: a cancel asks nothing, an unknown player gives the service's text in red, a known one is added.
  sent = [];
  await answer('#skSteal', null);
  await settle();
  assert.equal(sent.includes('skin_steal'), false);
  await answer('#skSteal', 'Nobody');
  await status('No player with that name was found', true);
  await page.evaluate(() => { S.data.skins.collapsed.your = true; renderSkins(); });
  // The player service answers every player with the bytes worn: new ones, so the stolen skin is a new entry.
  await wear(skinPng(40));
  await answer('#skSteal', 'Tess_K');
  await status('Skin saved to your skins', false);
  const toasts = await page.$$eval('#toasts .toast', (n) => n.map((t) => t.textContent));
  assert.ok(toasts.includes('Added "Tess_K"'), JSON.stringify(toasts));
  assert.equal(await page.evaluate(() => S.data.skins.collapsed.your), false, 'Your skins is opened');
  await page.waitForSelector(card('Tess_K'));
  assert.equal(sent.filter((c) => c === 'skin_steal').length, 2);

  // Rename: the prompt starts from the name; the stored entry takes the new one.
  await answer(`${card('Tess_K')} .sk-rename`, 'Tess');
  await page.waitForSelector(card('Tess'));
  assert.deepEqual((await library()).filter((e) => e.source === 'stolen').map((e) => e.name), ['Tess']);
  await answer(`${card('Tess')} .sk-rename`, null);
  await settle();
  assert.equal(await page.$$eval(card('Tess'), (n) => n.length), 1);

  // Remove asks first: Cancel keeps the skin, Remove takes it out of the list and the library.
  sent = [];
  await page.click(`${card('Tess')} .sk-remove`);
  await page.waitForFunction(() => document.querySelector('#confirmDialog').open);
  assert.equal(await page.textContent('#confirmTitle'), 'Remove "Tess"?');
  await page.click('#confirmDialog button[value="cancel"]');
  await settle();
  assert.equal(sent.includes('skin_remove'), false);
  await page.click(`${card('Tess')} .sk-remove`);
  await page.click('#confirmOk');
  await page.waitForFunction(() => !document.querySelector(`.sk-section[data-key="your"] .sk-card .sk-name[title="Tess"]`));
  assert.equal((await library()).some((e) => e.name === 'Tess'), false);

  // Export: the save dialog proposes the cape's name; a cancel sends nothing, a .png path gets the file, any other
  // name the native refusal.
  const [cape] = (await app.bridge.invoke('capes_list')).body;
  const exportButton = `.sk-section[data-key="customCapes"] .sk-card[data-id="${cape.id}"] >> text=Export`;
  sent = [];
  await page.click(exportButton);
  await settle();
  const save = (await app.bridge.calls()).filter((c) => c.op === 'dialog.save').at(-1);
  assert.equal(save.args.defaultPath, `${cape.name}.png`);
  assert.deepEqual(save.args.filters, [{ name: 'PNG', extensions: ['png'] }]);
  assert.equal(sent.includes('cape_export'), false);
  let target = path.join(work, 'exported.png');
  await page.route('**/__shell/dialog.save', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(target) }));
  try {
    await page.click(exportButton);
    await status('Cape exported', false);
    assert.deepEqual(fs.readFileSync(target), Buffer.from(cape.image.slice(cape.image.indexOf(',') + 1), 'base64'));
    target = path.join(work, 'exported.jpg');
    await page.click(exportButton);
    await status('The file name must end in .png', true);
    assert.equal(fs.existsSync(target), false);
  } finally {
    await page.unroute('**/__shell/dialog.save');
  }
  assert.deepEqual(app.errors, []);
});

test('an offline account: its notice, no Use, the sign-in hint, and no question to any service', async () => {
  await app.bridge.invoke('add_offline_account', { name: 'Steve_2' });
  const offline = (await app.bridge.invoke('list_accounts')).body.find((a) => a.kind === 'offline');
  await app.bridge.invoke('set_active_account', { id: offline.id });
  await page.evaluate(() => showAccount());
  const before = await counts();
  sent = [];
  await load();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.textContent('.sk-notice'),
    'Offline accounts have no skin. Sign in with a Microsoft account to use skins. You can still collect skins here.');
  const uses = await page.$$eval('#skinsBox .sk-use', (b) => b.map((x) => x.disabled));
  assert.ok(uses.length >= 9);
  assert.ok(uses.every(Boolean));
  assert.equal(await page.textContent('.sk-section[data-key="capes"] .sk-body .note'),
    'Sign in with a Microsoft account to choose between the capes you own.');
  assert.deepEqual(sent.filter((c) => ['get_skin', 'skin_register_current', 'capes_owned'].includes(c)), []);
  const now = await counts();
  assert.deepEqual([now.session, now.profile, now.textures], [before.session, before.profile, before.textures]);
});
