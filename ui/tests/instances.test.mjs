// The instance and icon commands as the page calls them, through zarvo-bridge and a real browser, with the game
// vendor's version list served by the loopback fakes.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';

let fakes;
let session;
let picks;

before(async () => {
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL']);
  session = await openPage({ env: fakes.env, waitForBoot: false });
  picks = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-picks-'));
});

after(async () => {
  await session?.close();
  fakes?.child.kill('SIGTERM');
  if (picks) fs.rmSync(picks, { recursive: true, force: true });
});

// Commands as the page calls them: through the bridge object of the open page.
const ok = (command, args) => pageCommands(session.page).ok(command, args);
const refused = (command, args) => pageCommands(session.page).refused(command, args);

const instanceDir = (id) => path.join(session.bridge.dirs.data, 'Zarvo', 'instances', id);
const RECORD_KEYS = ['id', 'name', 'mc_version', 'loader', 'loader_version', 'min_mem_mb', 'max_mem_mb',
  'extra_jvm_args', 'played_secs', 'last_played', 'modpack'];

test('create, read and list instances', async () => {
  const created = await ok('create_instance', { name: '  My Pack! ', mcVersion: '1.20.1', loader: 'vanilla' });
  assert.deepEqual(Object.keys(created).sort(), [...RECORD_KEYS].sort());
  assert.equal(created.id, 'my-pack');
  assert.equal(created.name, 'My Pack!');
  assert.equal(created.loader_version, null);
  assert.equal(created.last_played, null);
  assert.equal(created.modpack, null);
  assert.equal(created.min_mem_mb, 512);
  assert.ok(fs.statSync(path.join(instanceDir('my-pack'), 'game')).isDirectory());
  const file = fs.readFileSync(path.join(instanceDir('my-pack'), 'instance.json'), 'utf8');
  assert.deepEqual(Object.keys(JSON.parse(file)), RECORD_KEYS);

  assert.deepEqual(await ok('get_instance', { id: 'my-pack' }), created);
  assert.deepEqual(await ok('list_instances'), [created]);
  assert.equal(await refused('create_instance', { name: '   ', mcVersion: '1.20.1', loader: 'vanilla' }),
    'The name must have 1 to 40 characters');
  assert.equal(await refused('get_instance', { id: 'my_pack' }), 'invalid instance id: my_pack');
});

test('change memory, name and installation', async () => {
  const tuned = await ok('update_instance_settings',
    { id: 'my-pack', minMemMb: 1024, maxMemMb: 4096, jvmArgs: ' -Xss1m  -Dx=1 ' });
  assert.equal(tuned.max_mem_mb, 4096);
  assert.deepEqual(tuned.extra_jvm_args, ['-Xss1m', '-Dx=1']);
  assert.equal(await refused('update_instance_settings', { id: 'my-pack', minMemMb: 255, maxMemMb: 4096, jvmArgs: '' }),
    'Memory: min must be at least 256 MB, not above max, and max at most 65536 MB');

  const renamed = await ok('rename_instance', { id: 'my-pack', name: ' Renamed ' });
  assert.equal(renamed.name, 'Renamed');
  assert.equal(renamed.id, 'my-pack');
  assert.equal(await refused('rename_instance', { id: 'my-pack', name: 'x'.repeat(41) }),
    'The name must have 1 to 40 characters');

  const changed = await ok('change_installation',
    { id: 'my-pack', mcVersion: '1.12.2', loader: 'vanilla', loaderVersion: '0.15.0' });
  assert.equal(changed.mc_version, '1.12.2');
  assert.equal(changed.loader_version, null);
  assert.equal(changed.max_mem_mb, 4096);
  assert.equal(await refused('change_installation', { id: 'my-pack', mcVersion: '9.9.9', loader: 'vanilla' }),
    'unknown Minecraft version 9.9.9');
});

test('duplicate, creation times and delete', async () => {
  const copy = await ok('duplicate_instance', { id: 'my-pack' });
  assert.equal(copy.id, 'renamed-copy');
  assert.equal(copy.name, 'Renamed (copy)');
  assert.equal(copy.mc_version, '1.12.2');
  assert.equal(copy.played_secs, 0);

  const times = await ok('instance_created_times');
  assert.equal(typeof times, 'object');
  for (const [id, secs] of Object.entries(times)) {
    assert.ok(['my-pack', 'renamed-copy'].includes(id), id);
    assert.ok(Number.isInteger(secs) && secs > 1.6e9, String(secs));
  }

  assert.equal(await ok('delete_instance', { id: 'renamed-copy' }), null);
  assert.equal(fs.existsSync(instanceDir('renamed-copy')), false);
  assert.equal(await refused('delete_instance', { id: 'renamed-copy' }), 'No such file or directory (os error 2)');
  assert.deepEqual((await ok('list_instances')).map((i) => i.id), ['my-pack']);
});

test('set, read and clear an icon', async () => {
  assert.deepEqual(await ok('get_icons'), {});
  const picked = path.join(picks, 'Logo.PNG');
  const bytes = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
  fs.writeFileSync(picked, bytes);
  const url = await ok('set_icon', { id: 'my-pack', path: picked });
  assert.equal(url, `data:image/png;base64,${bytes.toString('base64')}`);
  assert.ok(fs.existsSync(path.join(instanceDir('my-pack'), 'icon.png')));
  assert.deepEqual(await ok('get_icons'), { 'my-pack': url });

  fs.writeFileSync(path.join(picks, 'big.gif'), Buffer.alloc(524289));
  assert.equal(await refused('set_icon', { id: 'my-pack', path: path.join(picks, 'big.gif') }),
    'please pick an image up to 512 KB');
  assert.deepEqual(await ok('get_icons'), { 'my-pack': url });

  assert.equal(await ok('clear_icon', { id: 'my-pack' }), null);
  assert.deepEqual(await ok('get_icons'), {});
});
