// The skin, cape and Bedrock commands through the real zarvo-bridge, each at least once, against the fakes of
// the game services and the player services. The bridge runs without a Secret Service, so the account's own
// skin and capes are tried with an offline player and answer the token error.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startBridge, startFakes, UI_DIR } from './harness.mjs';

let fakes;
let bridge;

before(async () => {
  fakes = await startFakes(['ZARVO_GAME_SERVICES_URL', 'ZARVO_PLAYER_LOOKUP_URL', 'ZARVO_SESSION_URL', 'ZARVO_TEXTURES_URL']);
  bridge = await startBridge({ env: fakes.env });
});

after(async () => {
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
  fakes?.child.kill('SIGTERM');
});

async function ok(command, args = {}) {
  const answer = await bridge.invoke(command, args);
  assert.equal(answer.status, 200, `${command}: ${JSON.stringify(answer.body)}`);
  return answer.body;
}

async function refused(command, args = {}) {
  const answer = await bridge.invoke(command, args);
  assert.equal(answer.status, 400, `${command} answered ${JSON.stringify(answer.body)}`);
  return answer.body.error;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

// An RGBA PNG of one colour.
function png(width, height, [r, g, b, a]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([r, g, b, a], y * (width * 4 + 1) + 1 + x * 4);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

test('the library commands add, list, change, export and remove skins and capes', async () => {
  const picked = path.join(bridge.dirs.home, 'picked');
  fs.mkdirSync(picked, { recursive: true });
  fs.copyFileSync(path.join(UI_DIR, 'skins', 'default', 'steve.png'), path.join(picked, 'Steve.png'));
  fs.writeFileSync(path.join(picked, 'Wings.png'), png(64, 32, [200, 30, 30, 255]));

  const fromFile = await ok('skin_add_file', { path: path.join(picked, 'Steve.png') });
  assert.equal(fromFile.name, 'Steve');
  assert.equal(fromFile.existed, false);
  assert.match(fromFile.id, /^[0-9a-f]{16}$/);
  const data = png(64, 64, [10, 20, 30, 255]).toString('base64');
  const fromData = await ok('skin_add_data', { data, name: 'Plain' });
  assert.equal(fromData.variant, 'classic');
  const current = await ok('skin_register_current', { dataUrl: `data:image/png;base64,${data}` });
  assert.equal(current.existed, true);
  assert.equal(current.name, 'Plain');
  const updated = await ok('skin_update', { id: fromData.id, name: 'Renamed', variant: 'slim' });
  assert.equal(updated.variant, 'slim');
  const skins = await ok('skins_list');
  assert.deepEqual(skins.map((s) => s.name), ['Renamed', 'Steve']);
  assert.match(skins[0].image, /^data:image\/png;base64,/);

  const cape = await ok('cape_add_file', { path: path.join(picked, 'Wings.png') });
  const edited = await ok('cape_add_data', { data: png(64, 32, [1, 2, 3, 255]).toString('base64'), name: 'Blue', replace: cape.id });
  assert.equal(edited.added, cape.added);
  assert.equal((await ok('cape_rename', { id: edited.id, name: 'Navy' })).name, 'Navy');
  assert.deepEqual((await ok('capes_list')).map((c) => c.name), ['Navy']);
  await ok('cape_export', { id: edited.id, path: path.join(picked, 'out.png') });
  assert.ok(fs.statSync(path.join(picked, 'out.png')).size > 0);
  assert.equal(await refused('cape_export', { id: edited.id, path: path.join(picked, 'out.jpg') }), 'The file name must end in .png');
  assert.equal(await ok('cape_remove', { id: edited.id }), null);
  assert.equal(await ok('skin_remove', { id: fromFile.id }), null);
  assert.equal(await refused('skin_remove', { id: fromFile.id.toUpperCase() }), 'Invalid skin');
  assert.deepEqual((await ok('skins_list')).map((s) => s.name), ['Renamed']);
});

test('the account commands need a Microsoft account after their own checks', async () => {
  await ok('add_offline_account', { name: 'Steve' });
  const [skin] = await ok('skins_list');
  const needs = 'Changing the skin needs a Microsoft account';
  assert.equal(await refused('skin_apply', { id: skin.id }), needs);
  assert.equal(await refused('skin_apply', { id: '0000000000000000' }), 'This skin is not in your library any more');
  assert.equal(await refused('skin_apply_data', { data: 'abc', variant: 'slim' }), 'The image data is damaged');
  assert.equal(await refused('skin_apply_data', { data: skin.image, variant: 'slim' }), needs);
  assert.equal(await refused('capes_owned'), needs);
  assert.equal(await refused('cape_set_active', { id: null }), needs);
});

test('other players are copied by name and heads come as data addresses', async () => {
  const stolen = await ok('skin_steal', { name: ' Tess_K ' });
  assert.equal(stolen.name, 'Tess_K');
  assert.equal(stolen.source, 'stolen');
  assert.equal(stolen.variant, 'slim');
  assert.equal(await refused('skin_steal', { name: 'no-one' }), 'A player name has 1 to 16 letters, digits or underscores');
  assert.equal(await refused('skin_steal', { name: 'Nobody' }), 'No player with that name was found');
  const head = await ok('get_skin', { uuid: '3f1c2a9b-e84d-4b7e-9a01-c2d3e4f5a6b7' });
  assert.equal(head, (await ok('skins_list')).find((s) => s.id === stolen.id).image);
  assert.equal(await ok('get_skin', { uuid: 'not hex' }), null);
});

test('the Bedrock list is kept and the rest answers that it works on Windows only', async () => {
  const state = await ok('bedrock_state');
  assert.deepEqual(state, { active: 'default', found: false, instances: [], problem: null, restorable: false, supported: false });
  const created = await ok('bedrock_create', { name: '  Creative ' });
  assert.equal(created.name, 'Creative');
  assert.equal(await ok('bedrock_rename', { id: created.id, name: 'Hardcore' }), null);
  assert.deepEqual((await ok('bedrock_state')).instances, [{ active: false, default: false, id: created.id, name: 'Hardcore' }]);
  const windows = 'Bedrock instances work on Windows only';
  for (const command of ['bedrock_play', 'bedrock_details', 'bedrock_open_folder', 'bedrock_duplicate']) {
    assert.equal(await refused(command, { id: created.id }), windows, command);
  }
  assert.equal(await refused('bedrock_restore'), windows);
  assert.equal(await refused('bedrock_import_file', { id: 'default', path: '/nowhere/pack.txt' }),
    'Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file');
  assert.equal(await ok('bedrock_delete', { id: created.id }), null);
  assert.equal(await refused('bedrock_delete', { id: created.id }), 'This instance does not exist');
});
