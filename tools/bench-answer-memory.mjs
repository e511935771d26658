#!/usr/bin/env node
// Prints the peak memory (VmHWM) of zarvo-bridge after it read one service answer of just under the 32 MiB answer
// cap made of tiny values, for a few shapes, each in a fresh bridge: a Modrinth search whose hits are `0`s, `{}`s,
// `[]`s or one-key objects, a search of as many real-shaped hits as a document may hold (read and answered to the
// page), and a Paper project whose versions are tiny values (also as many `{}`s as a plain value may hold); then sixteen of such answers asked for at once in one
// bridge (and sixteen searches of real size), each line with how many of the sixteen read. The answers come from
// a loopback server of this script. Last, the search at the budget asked eight times in one bridge: the page faults
// and milliseconds of each of the last six calls. Nothing is asserted.
// Usage: tools/bench-answer-memory.mjs [build folder] [part of the shapes' names to run]

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZARVO_BRIDGE ??= path.join(root, process.argv[2] || 'build', 'app', 'zarvo-bridge');
const { startBridge } = await import(path.join(root, 'ui', 'tests', 'harness.mjs'));

const SIZE = 32 * 1024 * 1024 - 1024;

// Just within the value limit as `{}`s: the most a plain value may be built from.
const VALUES_SIZE = 3 * (1 << 20) - 4096;

// `before`, then `item` repeated with commas, then `after`, `size` bytes in all (padded with blanks).
function answer(before, item, after, size = SIZE) {
  const count = Math.floor((size - before.length - after.length + 1) / (item.length + 1));
  const items = new Array(count).fill(item).join(',');
  return Buffer.from((before + items + after).padEnd(size, ' '));
}

const shapes = [
  { name: 'small answer', service: 'modrinth', body: () => Buffer.from('{"hits":[],"total_hits":0}') },
  { name: 'search hits [0,0,...]', service: 'modrinth', body: () => answer('{"hits":[', '0', '],"total_hits":0}') },
  { name: 'search hits [{},{},...]', service: 'modrinth', body: () => answer('{"hits":[', '{}', '],"total_hits":0}') },
  { name: 'search hits [[],[],...]', service: 'modrinth', body: () => answer('{"hits":[', '[]', '],"total_hits":0}') },
  { name: 'search hits [{"a":0},...]', service: 'modrinth', body: () => answer('{"hits":[', '{"a":0}', '],"total_hits":0}') },
  { name: 'search {"a":0,"a":0,...}', service: 'modrinth', body: () => answer('{"hits":[],"x":{', '"a":0', '}}') },
  // 131,071 real-shaped hits of eight values each (about a million values in all), read and answered to the page.
  {
    name: 'search hits at the budget', service: 'modrinth', body: () => Buffer.from(`{"hits":[${new Array(131071)
      .fill('{"project_id":"p","slug":"s","title":"T","description":"D","author":"a","downloads":1}')
      .join(',')}],"total_hits":0}`),
  },
  { name: 'paper versions [0,0,...]', service: 'paper', body: () => answer('{"versions":[', '0', ']}') },
  { name: 'paper versions [{},{},...]', service: 'paper', body: () => answer('{"versions":[', '{}', ']}') },
  {
    name: 'paper versions [{},...] 3 MiB', service: 'paper',
    body: () => answer('{"versions":[', '{}', ']}', VALUES_SIZE),
  },
  { name: 'paper versions {"a":0,...}', service: 'paper', body: () => answer('{"versions":{', '"a":0', '}}') },
];

const realHit = '{"project_id":"AANobbMI","slug":"sodium","title":"Sodium","description":"The fastest rendering mod",' +
  '"author":"jellysquid3","downloads":41000000,"categories":["optimization"],"versions":["1.20.1","1.21"]}';
const atOnce = 16;
for (const name of ['search hits [0,0,...]', 'search hits [{"a":0},...]', 'search hits at the budget',
  'paper versions [{},{},...]', 'paper versions [{},...] 3 MiB']) {
  const one = shapes.find((s) => s.name === name);
  shapes.push({ ...one, name: `${atOnce}x ${name}`, atOnce });
}
shapes.push({
  name: `${atOnce}x search of 20 real hits`, service: 'modrinth', atOnce,
  body: () => Buffer.from(`{"hits":[${new Array(20).fill(realHit).join(',')}],"total_hits":20}`),
});

function minorFaults(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[7]);
}

function peakKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
}

for (const shape of shapes.filter((s) => s.name.includes(process.argv[3] || ''))) {
  const body = shape.body();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const bridge = await startBridge({ env: { ZARVO_MODRINTH_API_URL: base, ZARVO_PAPER_API_URL: base } });
  try {
    const ask = () => (shape.service === 'modrinth'
      ? bridge.invoke('discover_search', { projectType: 'mod', query: '', offset: 0 })
      : bridge.invoke('server_versions', { software: 'paper' }));
    const answers = await Promise.all(new Array(shape.atOnce || 1).fill(0).map(ask));
    const read = answers.filter((res) => res.status === 200).length;
    const refused = answers.find((res) => res.status !== 200);
    const outcome = (shape.atOnce ? `${read} of ${answers.length} read` : (read ? 'read' : ''))
      + (refused ? `${read || shape.atOnce ? ', ' : ''}refused: ${String(refused.body && refused.body.error).slice(0, 90)}` : '');
    const mb = (peakKiB(bridge.process.pid) / 1024).toFixed(0);
    console.log(`${shape.name.padEnd(34)} ${String(body.length).padStart(9)} bytes  peak ${mb.padStart(5)} MB  ${outcome}`);
  } finally {
    await bridge.stop();
    server.close();
  }
}

if ('search hits at the budget, 8 calls'.includes(process.argv[3] || '')) {
  const body = shapes.find((s) => s.name === 'search hits at the budget').body();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const bridge = await startBridge({ env: { ZARVO_MODRINTH_API_URL: `http://127.0.0.1:${server.address().port}` } });
  try {
    const faults = [], ms = [];
    for (let i = 0; i < 8; i++) {
      const before = minorFaults(bridge.process.pid);
      const start = process.hrtime.bigint();
      const res = await bridge.invoke('discover_search', { projectType: 'mod', query: '', offset: 0 });
      if (res.status !== 200) throw new Error(`the search was refused: ${JSON.stringify(res.body).slice(0, 90)}`);
      ms.push((Number(process.hrtime.bigint() - start) / 1e6).toFixed(0));
      faults.push(minorFaults(bridge.process.pid) - before);
    }
    console.log(`search at the budget, 8 calls: faults ${faults.slice(2).join(' ')} | ms ${ms.slice(2).join(' ')}`);
  } finally {
    await bridge.stop();
    server.close();
  }
}
