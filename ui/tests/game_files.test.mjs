// The game-folder, copy and sync commands as the page calls them, through zarvo-bridge and a real browser. The
// desktop opener is a stand-in script on PATH that records what it was asked to show.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands } from './harness.mjs';

let session;
let tools;

before(async () => {
  tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-opener-'));
  const opener = path.join(tools, 'xdg-open');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> "${path.join(tools, 'record')}"\n`, { mode: 0o755 });
  session = await openPage({ env: { PATH: `${tools}:${process.env.PATH}` }, waitForBoot: false });
});

after(async () => {
  await session?.close();
  if (tools) fs.rmSync(tools, { recursive: true, force: true });
});

const ok = (command, args) => pageCommands(session.page).ok(command, args);
const refused = (command, args) => pageCommands(session.page).refused(command, args);

const gameDir = (id) => path.join(session.bridge.dirs.data, 'Zarvo', 'instances', id, 'game');
const put = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};

async function openedLines(count) {
  const record = path.join(tools, 'record');
  for (let i = 0; i < 200; i += 1) {
    const lines = fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
    if (lines.length >= count) return lines.sort();
    await new Promise((r) => setTimeout(r, 25));
  }
  return [];
}

test('files, worlds and screenshots of a game folder', async () => {
  await ok('create_instance', { name: 'Files', mcVersion: '1.20.1', loader: 'vanilla' });
  const game = gameDir('files');
  put(path.join(game, 'saves', 'Old', 'level.dat'), 'x');
  put(path.join(game, 'saves', 'New', 'level.dat'), 'x');
  fs.utimesSync(path.join(game, 'saves', 'Old', 'level.dat'), 100, 100);
  fs.utimesSync(path.join(game, 'saves', 'New', 'level.dat'), 200, 200);
  const picked = path.join(tools, 'shot.png');
  put(picked, 'png');

  const worlds = await ok('list_world_infos', { id: 'files' });
  assert.deepEqual(worlds, [
    { folder: 'New', icon: null, last_modified: 200 },
    { folder: 'Old', icon: null, last_modified: 100 },
  ]);
  assert.equal(await ok('add_files', { id: 'files', rel: 'screenshots', paths: [picked, tools] }), 1);
  const rows = await ok('list_files', { id: 'files', rel: 'screenshots' });
  assert.deepEqual(rows.map((r) => [r.name, r.is_dir, r.size]), [['shot.png', false, 3]]);
  assert.deepEqual(Object.keys(rows[0]), ['name', 'is_dir', 'size', 'modified']);
  assert.equal(await ok('read_screenshot', { id: 'files', name: 'shot.png' }), 'data:image/png;base64,cG5n');
  assert.equal(await refused('read_screenshot', { id: 'files', name: 'notes.txt' }), 'This is not an image');
  assert.equal(await refused('list_files', { id: 'files', rel: '/etc' }), 'invalid path: /etc');

  assert.equal(await ok('open_world_folder', { id: 'files', folder: 'New' }), null);
  assert.equal(await ok('open_path', { id: 'files', rel: 'screenshots/shot.png' }), null);
  assert.equal(await ok('open_folder', { id: 'files' }), null);
  assert.deepEqual(await openedLines(3),
    [game, path.join(game, 'saves', 'New'), path.join(game, 'screenshots')].sort());

  assert.equal(await ok('delete_file', { id: 'files', rel: 'saves/Old' }), null);
  assert.equal(fs.existsSync(path.join(game, 'saves', 'Old')), false);
  assert.equal(await refused('delete_file', { id: 'files', rel: '' }), 'the game folder itself cannot be deleted here');
});

test('copying between instances and instance sync', async () => {
  await ok('create_instance', { name: 'Source', mcVersion: '1.20.1', loader: 'vanilla' });
  await ok('create_instance', { name: 'Target', mcVersion: '1.20.1', loader: 'vanilla' });
  put(path.join(gameDir('source'), 'options.txt'), 'keys');
  put(path.join(gameDir('source'), 'servers.dat'), 'srv');

  const preview = await ok('import_preview', { fromId: 'source', toId: 'target' });
  assert.deepEqual(preview.items.map((i) => i.key),
    ['options', 'servers', 'resourcepacks', 'shaders', 'config', 'mods', 'saves']);
  assert.deepEqual(preview.items[0], { key: 'options', present: true, files: 1, bytes: 4 });
  assert.equal(preview.same_version, true);
  assert.equal(preview.same_loader, true);

  assert.deepEqual(await ok('import_from_instance', { fromId: 'source', toId: 'target', categories: ['options'] }),
    { files: 1, bytes: 4 });
  assert.equal(await refused('import_from_instance', { fromId: 'target', toId: 'target', categories: [] }),
    'Choose another instance');

  // No settings document yet: no sync source, nothing to do.
  assert.equal(await ok('sync_instance', { id: 'target' }), null);
  const config = path.join(session.bridge.dirs.config, 'net.pellorin.zarvo');
  put(path.join(config, 'settings.json'), JSON.stringify({
    schemaVersion: 1,
    instanceSync: { source: ' source ', categories: ['servers'], onCreate: 'ask', beforeLaunch: false },
  }));
  assert.deepEqual(await ok('sync_instance', { id: 'target' }), { from: 'Source', files: 1, bytes: 3 });
  assert.equal(fs.readFileSync(path.join(gameDir('target'), 'servers.dat'), 'utf8'), 'srv');
});
