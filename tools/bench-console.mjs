#!/usr/bin/env node
// Prints figures for a flooding server's console in the page: the fake dedicated server, started through
// zarvo-bridge, prints 200,000 lines while the Servers view shows its console in headless Chromium. Timed from the
// command to the page showing the flood's last line; the renderer's JS heap and resident memory after the first
// 2,000 lines against after the flood (both after a garbage collection); and the longest stall of the page's main
// thread, the worst delay of a 20 ms timer and of clicks on the console sent every 50 ms.
// Nothing is asserted. Usage: tools/bench-console.mjs [build folder]

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.join(root, process.argv[2] || 'build');
process.env.ZARVO_BRIDGE ??= path.join(build, 'app', 'zarvo-bridge');
const harness = path.join(root, 'ui', 'tests', 'harness.mjs');
const { startBridge } = await import(harness);
const { chromium } = createRequire(harness)('playwright-core');

const LINES = 200000;
const WARM = 2000;
const jar = path.join(build, 'testing', 'server', 'fake-server.jar');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, ready, limit = 60000) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (await ready()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const bridge = await startBridge();
const data = path.join(bridge.dirs.data, 'net.pellorin.zarvo', 'servers', 'bench', 'data');
fs.mkdirSync(data, { recursive: true });
fs.writeFileSync(path.join(path.dirname(data), 'server.json'), JSON.stringify({
  id: 'bench', name: 'Bench', software: 'paper', mc_version: '1.20.1', created: 1, java_path: '/usr/bin/java',
}));
fs.copyFileSync(jar, path.join(data, 'server.jar'));
fs.writeFileSync(path.join(data, 'eula.txt'), 'eula=true\n');
// Port 0: the fake server binds whatever the system gives it.
fs.writeFileSync(path.join(data, 'server.properties'), 'server-port=0\n');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});
const invoke = async (command, args) => {
  const { status, body } = await bridge.invoke(command, args);
  if (status !== 200) throw new Error(`${command}: ${JSON.stringify(body)}`);
  return body;
};
try {
  const context = await browser.newContext({ viewport: { width: 980, height: 640 } });
  const page = await context.newPage();
  await page.goto(bridge.url);
  await page.waitForFunction(() => typeof booting !== 'undefined');
  await page.evaluate(() => booting);
  const cdp = await context.newCDPSession(page);
  const system = await browser.newBrowserCDPSession();

  // Counts the page's "server-log" events, and keeps the worst lateness of a 20 ms timer and of clicks.
  await page.evaluate(() => {
    window.bench = { events: 0, timer: 0, click: 0, clicks: 0 };
    listen('server-log', () => { window.bench.events += 1; });
    let due = performance.now() + 20;
    setInterval(() => {
      const now = performance.now();
      window.bench.timer = Math.max(window.bench.timer, now - due);
      due = now + 20;
    }, 20);
    document.addEventListener('click', (e) => {
      window.bench.clicks += 1;
      window.bench.click = Math.max(window.bench.click, performance.now() - e.timeStamp);
    }, true);
  });
  await page.evaluate(() => showTab('servers'));
  await page.waitForSelector('.srv-card[data-id="bench"]');
  await page.click('.srv-card[data-id="bench"] .srv-actions button:nth-child(2)');
  await page.waitForSelector('.srv-log');
  await invoke('server_start', { id: 'bench' });
  await until('the server to run', async () => (await invoke('server_get', { id: 'bench' })).state === 'running');

  const lastLine = () => page.evaluate(() => document.querySelector('.srv-log .srv-line:last-child')?.textContent ?? '');
  // Each flood ends with a chat line of its own, which the server prints after the flood's last line.
  let floods = 0;
  const flood = async (count) => {
    const mark = `<bench> flood ${++floods} done`;
    await invoke('server_command', { id: 'bench', line: `flood ${count}` });
    await invoke('server_command', { id: 'bench', line: `chat bench flood ${floods} done` });
    await until('the flood to reach the page', async () => (await lastLine()).endsWith(mark), 600000);
  };
  const renderers = async () => {
    const { processInfo } = await system.send('SystemInfo.getProcessInfo');
    return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
  };
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await sleep(200);
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    let rss = 0;
    for (const pid of await renderers()) {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
    }
    return { heap: usedSize, rss };
  };

  await flood(WARM);
  const base = await memory();
  await page.evaluate(() => Object.assign(window.bench, { events: 0, timer: 0, click: 0, clicks: 0 }));

  const box = await page.$eval('.srv-log', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  let clicking = true;
  let roundTrip = 0;
  const clicker = (async () => {
    while (clicking) {
      const t0 = performance.now();
      await page.mouse.click(box.x, box.y);
      roundTrip = Math.max(roundTrip, performance.now() - t0);
      await sleep(50);
    }
  })();
  const t0 = performance.now();
  await flood(LINES);
  const seconds = (performance.now() - t0) / 1000;
  clicking = false;
  await clicker;
  const probe = await page.evaluate(() => window.bench);
  const kept = await page.$$eval('.srv-log .srv-line', (n) => n.length);
  const end = await memory();

  const mb = (bytes) => `${bytes >= 0 ? '+' : ''}${Math.round(bytes / 1048576)}MB`;
  const stall = Math.max(probe.timer, probe.click);
  console.log(`events ${probe.events} for ${LINES + 4} lines | clicks ${probe.clicks} answered, worst ${Math.round(probe.click)}ms`
    + ` in the page, ${Math.round(roundTrip)}ms round trip | timer late ${Math.round(probe.timer)}ms at worst`);
  console.log(`page ${LINES} lines ${seconds.toFixed(1)}s ${Math.round(LINES / seconds / 1000)}k lines/s | kept ${kept}`
    + ` | heap ${mb(end.heap - base.heap)} rss ${mb(end.rss - base.rss)} | longest stall ${Math.round(stall)}ms`);
} finally {
  await bridge.invoke('server_kill', { id: 'bench' });
  await until('the server to stop', async () => (await bridge.invoke('server_get', { id: 'bench' })).body?.state === 'stopped', 20000)
    .catch(() => {});
  await browser.close();
  await bridge.stop();
  fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
}
