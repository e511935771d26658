// The hosted servers' commands as the page calls them, through zarvo-bridge: records, settings, the EULA and the
// folders. The desktop opener is a stand-in script on PATH that records what it was asked to show.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge } from './harness.mjs';

let bridge;
let tools;

before(async () => {
  tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-opener-'));
  fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${path.join(tools, 'record')}"\n`,
    { mode: 0o755 });
  bridge = await startBridge({ env: { PATH: `${tools}:${process.env.PATH}` } });
});

after(async () => {
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
  if (tools) fs.rmSync(tools, { recursive: true, force: true });
});

const serverDir = (id) => path.join(bridge.dirs.data, 'net.pellorin.zarvo', 'servers', id);

async function ok(command, args = {}) {
  const { status, body } = await bridge.invoke(command, args);
  assert.equal(status, 200, `${command}: ${JSON.stringify(body)}`);
  return body;
}

async function refused(command, args) {
  const { status, body } = await bridge.invoke(command, args);
  assert.notEqual(status, 200, `${command} answered ${JSON.stringify(body)}`);
  return body.error;
}

test('every server command answers through the bridge', async () => {
  const software = await ok('server_software');
  assert.deepEqual(software.map((k) => k.id), ['paper', 'purpur', 'folia', 'fabric', 'vanilla']);
  assert.deepEqual(Object.keys(software[0]), ['id', 'label', 'description', 'kind']);
  const address = await ok('server_local_ip');
  assert.ok(address === null || (typeof address === 'string' && !address.startsWith('127.')));
  assert.deepEqual(await ok('server_list'), []);

  fs.mkdirSync(serverDir('s1'), { recursive: true });
  fs.writeFileSync(path.join(serverDir('s1'), 'server.json'),
    JSON.stringify({ id: 's1', name: 'Friends', software: 'paper', mc_version: '1.21', created: 5 }));
  const view = await ok('server_get', { id: 's1' });
  assert.deepEqual(view, {
    build: '', created: 5, eula: false, extraArgs: '', id: 's1', javaMajor: 0, javaPath: '', lastStarted: 0,
    mcVersion: '1.21', memoryMb: 2048, name: 'Friends', players: [], port: 25565, software: 'paper', state: 'stopped',
  });
  assert.equal(await refused('server_get', { id: 'nope' }), 'Unknown server');

  const updated = await ok('server_update', { id: 's1', name: ' Crew ', memoryMb: 4096, extraArgs: ' -Xss2M ' });
  assert.equal(updated.name, 'Crew');
  assert.equal(updated.memoryMb, 4096);
  assert.equal(updated.extraArgs, '-Xss2M');
  assert.equal(await refused('server_update', { id: 's1', memoryMb: 70000 }),
    'The memory must be between 512 MB and 64 GB');

  assert.equal(await ok('server_set_properties', { id: 's1', values: { 'server-port': '25570', motd: 'Hallo ä' } }),
    null);
  assert.deepEqual(await ok('server_properties', { id: 's1' }), { motd: 'Hallo ä', 'server-port': '25570' });
  assert.equal(await refused('server_set_properties', { id: 's1', values: { 'server-port': '80' } }),
    'The port must be between 1024 and 65535');
  assert.equal(await ok('server_eula', { id: 's1', accept: true }), null);
  const listed = await ok('server_list');
  assert.equal(listed.length, 1);
  assert.equal(listed[0].port, 25570);
  assert.equal(listed[0].eula, true);

  assert.equal(await ok('server_open_folder', { id: 's1', sub: 'plugins' }), null);
  assert.equal(await refused('server_open_folder', { id: 's1', sub: 'cache' }), 'Unknown folder');
  for (let i = 0; i < 200 && !fs.existsSync(path.join(tools, 'record')); i += 1) {
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.equal(fs.readFileSync(path.join(tools, 'record'), 'utf8').trim(), path.join(serverDir('s1'), 'data', 'plugins'));

  assert.equal(await ok('server_delete', { id: 's1' }), null);
  assert.equal(fs.existsSync(serverDir('s1')), false);
  assert.deepEqual(await ok('server_list'), []);
});
