// The modpack commands over zarvo-bridge's HTTP routes against the Modrinth fake of zarvo-fakes: an import's
// "import-progress" events as the event stream carries them, and every modpack command reachable with its answer.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge, startFakes, storedZip } from './harness.mjs';

let fakes;
let bridge;
let packPath;

// Three files of the fake's catalogue, each served by its file host.
const PACK_FILES = [
  ['mods/sodium-0.5.1.jar', 'sodi0510/sodium-0.5.1.jar', 'sodium 0.5.1'],
  ['mods/fabric-api-0.91.0.jar', 'fapi1001/fabric-api-0.91.0.jar', 'fabric api 0.91'],
  ['mods/remove-1.0.jar', 'remv0100/remove-1.0.jar', 'remove 1.0'],
];

const sha1 = (text) => crypto.createHash('sha1').update(text).digest('hex');
const instanceDir = (id) => path.join(bridge.dirs.data, 'Zarvo', 'instances', id);

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_GITHUB_URL',
    'ZARVO_GITHUB_RAW_URL', 'ZARVO_GITLAB_URL']);
  bridge = await startBridge({ env: fakes.env });
  const cdn = fakes.env.ZARVO_MODRINTH_CDN_URL;
  const index = {
    formatVersion: 1,
    game: 'minecraft',
    versionId: '1.0.0',
    name: 'Bridge Pack',
    files: PACK_FILES.map(([dest, served, bytes]) => ({
      path: dest,
      hashes: { sha1: sha1(bytes), sha512: '0'.repeat(128) },
      env: { client: 'required', server: 'required' },
      downloads: [`${cdn}/data/${served}`],
      fileSize: bytes.length,
    })),
    dependencies: { minecraft: '1.20.1', 'fabric-loader': '0.15.0' },
  };
  packPath = path.join(bridge.dirs.home, 'Bridge Pack.mrpack');
  fs.writeFileSync(packPath, storedZip([
    ['modrinth.index.json', JSON.stringify(index)],
    ['overrides/config/pack.txt', 'from the pack'],
  ]));
});

after(async () => {
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
  fakes?.child.kill('SIGTERM');
});

// Listens to the bridge's event stream; `events` fills with {event, data} as the stream delivers them, `data`
// being the payload's text as sent. Resolves once the stream is connected.
async function listen() {
  const controller = new AbortController();
  const res = await fetch(`${bridge.origin}/events?token=${encodeURIComponent(bridge.token)}`, {
    signal: controller.signal,
  });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/event-stream/);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const events = [];
  let buffer = '';
  let connected;
  const ready = new Promise((resolve) => { connected = resolve; });
  (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        let cut;
        while ((cut = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, cut);
          buffer = buffer.slice(cut + 2);
          if (block.startsWith(': connected')) connected();
          const event = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (event) events.push({ event, data });
        }
      }
    } catch {
      // aborted
    }
  })();
  await ready;
  return { events, close: () => controller.abort() };
}

test('an import sends import-progress 1/3, 2/3, 3/3 through the event stream before its answer', async () => {
  const stream = await listen();
  try {
    const answer = await bridge.invoke('import_modpack', { path: packPath });
    const seenBeforeAnswer = stream.events.filter((e) => e.event === 'import-progress').map((e) => e.data);
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    assert.deepEqual(seenBeforeAnswer, ['{"done":1,"total":3}', '{"done":2,"total":3}', '{"done":3,"total":3}']);

    const made = answer.body;
    assert.equal(made.name, 'Bridge Pack');
    assert.equal(made.mc_version, '1.20.1');
    assert.equal(made.loader, 'fabric');
    assert.equal(made.loader_version, '0.15.0');
    assert.equal(made.modpack, null); // the fake does not know this pack file
    const game = path.join(instanceDir(made.id), 'game');
    for (const [dest, , bytes] of PACK_FILES) assert.equal(fs.readFileSync(path.join(game, dest), 'utf8'), bytes);
    assert.equal(fs.readFileSync(path.join(game, 'config', 'pack.txt'), 'utf8'), 'from the pack');
    assert.equal(fs.readFileSync(path.join(instanceDir(made.id), 'modpack_files.json'), 'utf8'),
      JSON.stringify([...PACK_FILES.map(([dest]) => dest), 'config/pack.txt']));

    // A pack with nothing to download sends no progress at all.
    const before = stream.events.length;
    const empty = path.join(bridge.dirs.home, 'empty.mrpack');
    fs.writeFileSync(empty, storedZip([['modrinth.index.json',
      JSON.stringify({ name: 'Empty', files: [], dependencies: { minecraft: '1.20.1' } })]]));
    const none = await bridge.invoke('import_modpack', { path: empty });
    assert.equal(none.status, 200, JSON.stringify(none.body));
    assert.deepEqual(stream.events.slice(before).filter((e) => e.event === 'import-progress'), []);
  } finally {
    stream.close();
  }
});

test('every modpack command is served by the bridge', async () => {
  const imported = await bridge.invoke('import_modpack', { path: packPath });
  assert.equal(imported.status, 200, JSON.stringify(imported.body));
  const { id } = imported.body;
  const exported = path.join(bridge.dirs.home, 'exported.mrpack');
  const hitTitles = (hits) => hits.map((h) => h.title);
  const rows = [
    ['import_modpack', { path: packPath }, (v) => assert.equal(v.name, 'Bridge Pack')],
    ['install_modpack', { projectId: 'packone' }, 'this modpack has no version for a loader Zarvo supports'],
    ['install_modpack', { projectId: 'pack one' }, 'invalid Modrinth id: pack one'],
    ['update_modpack', { id }, 'this instance was not created from a Modrinth modpack'],
    ['check_modpack_update', { id }, (v) => assert.equal(v, null)],
    // The three mods are the fake's own files, so they are linked; the pack's config file is included.
    ['export_mrpack', { id, path: exported }, (v) => assert.deepEqual(v, { linked: 3, included: 1 })],
    ['search_modpacks_page', { query: 'Pack', offset: 0 }, (v) => {
      assert.ok(hitTitles(v.hits).includes('Pack One'), JSON.stringify(v));
      assert.equal(typeof v.total_hits, 'number');
    }],
    ['search_modpacks', { query: '', offset: 0 },
      (v) => assert.ok(hitTitles(v).includes('Pack Two'), JSON.stringify(v))],
    ['search_modpacks', { query: '' },
      'invalid args `offset` for command `search_modpacks`: command search_modpacks missing required key offset'],
  ];
  for (const [command, args, expected] of rows) {
    const answer = await bridge.invoke(command, args);
    if (typeof expected === 'string') {
      assert.notEqual(answer.status, 200, `${command} answered ${JSON.stringify(answer.body)}`);
      assert.equal(answer.body.error, expected, command);
    } else {
      assert.equal(answer.status, 200, `${command}: ${JSON.stringify(answer.body)}`);
      expected(answer.body);
    }
  }
  // The export's first entry is its index.
  const written = fs.readFileSync(exported);
  assert.equal(written.readUInt32LE(0), 0x04034b50);
  assert.equal(written.subarray(30, 30 + written.readUInt16LE(26)).toString(), 'modrinth.index.json');
});
