// The content commands as the page calls them, through zarvo-bridge and a real browser, against the Modrinth
// fake of zarvo-fakes (a Fabric mod needing Fabric API, a resource pack, a shader and a data pack).

import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';

let fakes;
let session;

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  session = await openPage({ env: fakes.env, waitForBoot: false });
});

after(async () => {
  await session?.close();
  fakes?.child.kill('SIGTERM');
});

const ok = (command, args) => pageCommands(session.page).ok(command, args);
const refused = (command, args) => pageCommands(session.page).refused(command, args);
const gameDir = (id) => path.join(session.bridge.dirs.data, 'Zarvo', 'instances', id, 'game');

test('searching Modrinth', async () => {
  await ok('create_instance', { name: 'Fab', mcVersion: '1.20.1', loader: 'fabric' });
  const page = await ok('search_mods_page', { id: 'fab', kind: 'mod', query: 'Sodium', offset: 0 });
  assert.equal(page.total_hits, 1);
  assert.deepEqual(Object.keys(page.hits[0]),
    ['project_id', 'slug', 'title', 'description', 'icon_url', 'author', 'downloads']);
  assert.equal(page.hits[0].project_id, 'AANobbMI');
  const hits = await ok('search_mods', { id: 'fab', kind: 'resourcepack', query: '', offset: 0 });
  assert.deepEqual(hits.map((h) => h.title), ['Clock HUD']);
  const found = await ok('discover_search',
    { projectType: 'shader', query: 'Shade', mcVersion: null, loader: 'fabric', sort: 'newest', offset: 0 });
  assert.deepEqual(found.hits.map((h) => h.project_id), ['shadeone']);
  assert.equal(await refused('discover_search', { projectType: 'plugin', query: '', offset: 0 }), 'unknown project type');
  assert.match(await refused('list_mods', { id: 'fab', kind: 'Mod' }),
    /^invalid args `kind` for command `list_mods`: unknown variant `Mod`/);
});

test('installing, switching, updating and removing content', async () => {
  const added = await ok('install_mod', { id: 'fab', kind: 'mod', world: null, projectId: 'AANobbMI' });
  assert.deepEqual(added.map((r) => [r.project_id, r.filename, r.dependency]),
    [['AANobbMI', 'sodium-0.5.1.jar', false], ['P7dR8mSH', 'fabric-api-0.91.0.jar', true]]);
  assert.deepEqual(await ok('install_mod', { id: 'fab', kind: 'mod', projectId: 'AANobbMI' }), []);

  assert.equal(await ok('toggle_mod', { id: 'fab', kind: 'mod', world: null, filename: 'sodium-0.5.1.jar', enabled: false }), null);
  const listed = await ok('list_mods', { id: 'fab', kind: 'mod', world: null });
  assert.deepEqual(listed.map((e) => [e.filename, e.enabled, e.title]),
    [['fabric-api-0.91.0.jar', true, 'Fabric API'], ['sodium-0.5.1.jar.disabled', false, 'Sodium']]);

  const versions = await ok('list_versions', { id: 'fab', kind: 'mod', projectId: 'AANobbMI' });
  assert.deepEqual(versions.map((v) => v.id), ['sodi0510', 'sodi0500']);
  const changed = await ok('set_version',
    { id: 'fab', kind: 'mod', world: null, filename: 'sodium-0.5.1.jar.disabled', versionId: 'sodi0500' });
  assert.equal(changed.filename, 'sodium-0.5.0.jar');
  const mods = path.join(gameDir('fab'), 'mods');
  assert.deepEqual(fs.readdirSync(mods).sort(), ['fabric-api-0.91.0.jar', 'sodium-0.5.0.jar.disabled']);

  const updates = await ok('check_updates', { id: 'fab', kind: 'mod', world: null });
  const byName = Object.fromEntries(updates.map((u) => [u.filename, [u.version_id, u.up_to_date]]));
  assert.deepEqual(byName, {
    'fabric-api-0.91.0.jar': ['fapi1001', true],
    'sodium-0.5.0.jar.disabled': ['sodi0510', false],
  });

  assert.equal(await ok('remove_mod', { id: 'fab', kind: 'mod', world: null, filename: 'sodium-0.5.0.jar.disabled' }), null);
  assert.deepEqual((await ok('list_mods', { id: 'fab', kind: 'mod' })).map((e) => e.filename), ['fabric-api-0.91.0.jar']);
  assert.equal(await refused('remove_mod', { id: 'fab', kind: 'mod', filename: '../x.jar' }), 'invalid file name: ../x.jar');
});

test('data packs live per world', async () => {
  fs.mkdirSync(path.join(gameDir('fab'), 'saves', 'World B'), { recursive: true });
  fs.writeFileSync(path.join(gameDir('fab'), 'saves', 'World B', 'level.dat'), 'x');
  fs.mkdirSync(path.join(gameDir('fab'), 'saves', 'a world'), { recursive: true });
  fs.writeFileSync(path.join(gameDir('fab'), 'saves', 'a world', 'level.dat'), 'x');
  assert.deepEqual(await ok('list_worlds', { id: 'fab' }), ['a world', 'World B']);
  assert.equal(await refused('install_mod', { id: 'fab', kind: 'datapack', world: null, projectId: 'mapdata' }),
    'pick a world for datapacks');
  const added = await ok('install_mod', { id: 'fab', kind: 'datapack', world: 'World B', projectId: 'mapdata' });
  assert.deepEqual(added.map((r) => [r.filename, r.world]), [['mapdata-1.1.zip', 'World B']]);
  assert.deepEqual(await ok('list_mods', { id: 'fab', kind: 'datapack', world: 'a world' }), []);
  assert.equal((await ok('list_mods', { id: 'fab', kind: 'datapack', world: 'World B' }))[0].title, 'Map Data');
});
