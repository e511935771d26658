#!/usr/bin/env node
// Prints the peak memory (VmHWM) of zarvo-bridge after it read documents of tiny values from files, each case in a
// fresh bridge: four imports at once of a pack whose modrinth.index.json is 16 MiB - 1 KiB of `0,` (refused by the
// index reader), one import of a 50 MiB backup of `0,` (refused as broken JSON), and the Bedrock list of 350,000
// entries (read). Each line says what the bridge answered. Nothing is asserted.
// Usage: tools/bench-document-memory.mjs [build folder]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARVO_BRIDGE ??= path.join(root, process.argv[2] || 'build', 'app', 'zarvo-bridge');
const { startBridge } = await import(path.join(root, 'ui', 'tests', 'harness.mjs'));

const MIB = 1024 * 1024;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-doc-memory-'));

// `before`, then `item` joined by commas, then `after`, `size` bytes in all (padded with blanks before `after`).
function filled(before, item, after, size) {
  const count = Math.floor((size - before.length - after.length + 1) / (item.length + 1));
  return (before + new Array(count).fill(item).join(',')).padEnd(size - after.length, ' ') + after;
}

function pack() {
  const file = path.join(work, 'zeros.mrpack');
  const index = path.join(work, 'modrinth.index.json');
  fs.writeFileSync(index, filled('{"formatVersion":1,"game":"minecraft","versionId":"1","name":"Zeros",'
    + '"dependencies":{"minecraft":"1.20.1"},"files":[', '0', ']}', 16 * MIB - 1024));
  execFileSync('python3', ['-c', 'import sys, zipfile\n'
    + 'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], "modrinth.index.json")',
  file, index]);
  return file;
}

function backup() {
  const file = path.join(work, 'zeros-backup.json');
  fs.writeFileSync(file, filled('{"format":"zarvo-backup","version":1,"settings":{"x":[', '0', ']}}', 50 * MIB));
  return file;
}

function bedrockList(home) {
  const dir = path.join(home, '.config', 'net.pellorin.zarvo');
  fs.mkdirSync(dir, { recursive: true });
  const entries = [];
  for (let i = 0; i < 350000; i++) entries.push(`{"id":"a${i}","name":"n"}`);
  fs.writeFileSync(path.join(dir, 'bedrock.json'), `{"instances":[${entries.join(',')}]}`);
}

function peakMB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return (Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024).toFixed(0);
}

const said = (res) => (res.status === 200 ? 'read' : `refused: ${String(res.body && res.body.error).slice(0, 80)}`);

const cases = [
  {
    name: '4x pack index of 0s (16 MiB)',
    run: async (bridge) => {
      const file = pack();
      const answers = await Promise.all([0, 1, 2, 3].map(() => bridge.invoke('import_modpack', { path: file })));
      return `${answers.filter((a) => a.status === 200).length} of 4 read, ${said(answers[0])}`;
    },
  },
  {
    name: 'backup of 0s (50 MiB)',
    run: async (bridge) => said(await bridge.invoke('import_backup', { path: backup() })),
  },
  {
    name: 'Bedrock list of 350,000 entries',
    prepare: bedrockList,
    run: async (bridge) => {
      const res = await bridge.invoke('bedrock_state');
      return res.status === 200 ? `${res.body.instances.length} entries` : said(res);
    },
  },
];

for (const c of cases) {
  const home = fs.mkdtempSync(path.join(work, 'home-'));
  if (c.prepare) c.prepare(home);
  const bridge = await startBridge({ home });
  try {
    const outcome = await c.run(bridge);
    console.log(`${c.name.padEnd(34)} peak ${peakMB(bridge.process.pid).padStart(5)} MB  ${outcome}`);
  } finally {
    await bridge.stop();
  }
}
fs.rmSync(work, { recursive: true, force: true });
