#!/usr/bin/env node
// Prints figures for the library with 1,000 instances: list_instances through zarvo-bridge against jq reading the
// same instance.json files in one process, the bridge's page faults per list_instances once warm (the memory it
// has to fault in again on each call), and the page's first full draw of the library in headless Chromium.
// Nothing is asserted. Usage: tools/bench-library.mjs [build folder]

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARVO_BRIDGE ??= path.join(root, process.argv[2] || 'build', 'app', 'zarvo-bridge');
const { openPage } = await import(path.join(root, 'ui', 'tests', 'harness.mjs'));

const COUNT = 1000;
const ROUNDS = 5;
const app = await openPage({});
try {
  const dir = path.join(app.bridge.dirs.data, 'Zarvo', 'instances');
  const files = [];
  for (let i = 0; i < COUNT; i++) {
    const id = `bench-${String(i).padStart(4, '0')}`;
    fs.mkdirSync(path.join(dir, id, 'game'), { recursive: true });
    const file = path.join(dir, id, 'instance.json');
    fs.writeFileSync(file, JSON.stringify({
      id, name: `Bench instance ${i}`, mc_version: '1.20.1', loader: i % 3 ? 'fabric' : 'vanilla',
      loader_version: i % 3 ? '0.15.7' : null, min_mem_mb: 512, max_mem_mb: 2048, extra_jvm_args: ['-XX:+UseG1GC'],
      played_secs: i * 37, last_played: i % 4 ? 1700000000 + i : null, modpack: null,
    }, null, 2));
    files.push(file);
  }
  const best = (fn) => {
    let min = Infinity;
    return (async () => {
      for (let r = 0; r < ROUNDS; r++) {
        const t0 = performance.now();
        await fn();
        min = Math.min(min, performance.now() - t0);
      }
      return min / 1000;
    })();
  };
  let answer;
  const list = await best(async () => {
    const res = await app.bridge.invoke('list_instances');
    answer = res.body;
  });
  if (!Array.isArray(answer) || answer.length !== COUNT) throw new Error(`list_instances gave ${answer && answer.length}`);
  // Minor and major faults of the bridge, fields 10 and 12 of /proc/<pid>/stat (after the name in parentheses).
  const faults = () => {
    const fields = fs.readFileSync(`/proc/${app.bridge.process.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[7]) + Number(fields[9]);
  };
  const CALLS = 20;
  const faultsBefore = faults();
  for (let i = 0; i < CALLS; i++) await app.bridge.invoke('list_instances');
  const faultsPerCall = (faults() - faultsBefore) / CALLS;
  const jq = await best(() => execFileSync('jq', ['-c', '.', ...files], { maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'inherit'] }));
  const draws = [];
  for (let r = 0; r < ROUNDS; r++) {
    draws.push(await app.page.evaluate(async (records) => {
      document.querySelector('#grid').replaceChildren();
      showTab('instances');
      await new Promise((r) => requestAnimationFrame(() => r()));
      const t0 = performance.now();
      LIB.list = records;
      renderLibrary();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      const cards = document.querySelectorAll('#grid .card.inst').length;
      if (cards !== records.length) throw new Error(`drew ${cards} cards`);
      return (performance.now() - t0) / 1000;
    }, answer));
  }
  const draw = Math.min(...draws);
  console.log(`list ${COUNT} ${list.toFixed(3)}s jq ${jq.toFixed(3)}s ratio ${(list / jq).toFixed(2)} | faults ${faultsPerCall.toFixed(0)}/call | draw ${COUNT} ${draw.toFixed(3)}s`);
} finally {
  await app.close();
}
