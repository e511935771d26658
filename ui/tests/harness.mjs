// Shared setup of the browser tests: the loopback bridge with a temporary HOME, and Debian's Chromium
// driven through playwright-core, opened on the page the bridge serves.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const UI_DIR = path.join(REPO_ROOT, 'ui');
// The factor by which a sanitizer build raises the tests' time limits (CTest hands it over); the waits of a test
// are raised by it too.
export const WAIT_SCALE = Math.max(1, Number(process.env.ZARVO_TEST_TIMEOUT_SCALE) || 1);

// The sanitizer runtimes' settings of this run, for a child started with an environment of its own: without them
// it runs without the run's rules and writes its reports where no one counts them.
export function sanitizerEnv() {
  const names = ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS'];
  return Object.fromEntries(names.filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function bridgePath() {
  const given = process.env.ZARVO_BRIDGE || 'build/app/zarvo-bridge';
  return path.isAbsolute(given) ? given : path.join(REPO_ROOT, given);
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts zarvo-bridge on a random port with a fresh HOME. `env` adds variables (for example fake service URLs);
// `home` reuses a prepared home folder instead of a new one.
// `args` adds command-line options of the bridge. `keyring` runs it in a private D-Bus session with an unlocked
// Secret Service, so a Microsoft sign-in keeps its tokens.
export async function startBridge({ env = {}, home, args = [], keyring = false } = {}) {
  const exe = bridgePath();
  if (!fs.existsSync(exe)) throw new Error(`zarvo-bridge not found at ${exe} (set ZARVO_BRIDGE)`);
  const homeDir = home || tempDir('zarvo-home-');
  const dirs = {
    home: homeDir,
    data: path.join(homeDir, '.local', 'share'),
    config: path.join(homeDir, '.config'),
    cache: path.join(homeDir, '.cache'),
    runtime: path.join(homeDir, '.runtime'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const command = keyring
    ? ['dbus-run-session', ['--', 'sh', '-c',
      'echo -n zarvo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"', 'sh',
      exe, '--ui', UI_DIR, ...args]]
    : [exe, ['--ui', UI_DIR, ...args]];
  const child = spawn(command[0], command[1], {
    env: {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      XDG_RUNTIME_DIR: dirs.runtime,
      ...sanitizerEnv(),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([line]) => line),
    once(child, 'exit').then(([code]) => { throw new Error(`zarvo-bridge exited (${code}): ${stderr}`); }),
  ]);
  const match = /^listening (http:\/\/127\.0\.0\.1:\d+)\/\?token=(\S+)$/.exec(first);
  if (!match) {
    child.kill('SIGTERM');
    throw new Error(`unexpected first line of zarvo-bridge: ${first}`);
  }
  const [, origin, token] = match;
  const bridge = {
    url: `${origin}/?token=${token}`,
    origin,
    token,
    dirs,
    process: child,
    stderr: () => stderr,
    // Invokes a command directly; resolves {status, body}.
    async invoke(command, args = {}) {
      const res = await fetch(`${origin}/invoke/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': token },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    // Invokes a command with a body of raw text; resolves {status, body}.
    async invokeRaw(command, text) {
      const res = await fetch(`${origin}/invoke/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': token },
        body: text,
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    // The shell calls (window, dialogs, notifications) recorded so far.
    async calls() {
      const res = await fetch(`${origin}/__calls?token=${encodeURIComponent(token)}`);
      return res.json();
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      // A killed dbus-run-session would leave its bus and keyring holding our pipes: the bridge ends on the
      // closed standard input instead, and the session then takes its daemons down.
      if (!keyring) child.kill('SIGTERM');
      child.stdin.end();
      await exited;
    },
  };
  return bridge;
}

function fakesPath() {
  if (process.env.ZARVO_FAKES) return path.resolve(process.env.ZARVO_FAKES);
  return path.join(path.dirname(bridgePath()), '..', 'testing', 'fakes', 'zarvo-fakes');
}

// Starts zarvo-fakes and collects the NAME=value lines that point the program at the fakes; resolves once the
// `required` variables have been printed.
// `args` are options of zarvo-fakes (a signed release for the update server, for example).
// `control` is the address of the fakes' control server (the profile's skin, the request counts).
export async function startFakes(required = ['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL'], args = []) {
  const child = spawn(fakesPath(), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const env = {};
  let control = null;
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`zarvo-fakes exited (${code})`)));
    lines.on('line', (line) => {
      const match = /^(ZARVO_[A-Z_]+_URL)=(\S+)$/.exec(line);
      if (match) env[match[1]] = match[2];
      const at = /^fakes control at (\S+)$/.exec(line);
      if (at) control = at[1];
      if (required.every((name) => env[name])) resolve();
    });
  });
  return { child, env, get control() { return control; } };
}

// Launches Chromium with a temporary profile.
export async function launchBrowser({ viewport = { width: 980, height: 640 }, locale = 'en-US' } = {}) {
  const profile = tempDir('zarvo-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    locale,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts a bridge (unless one is given), launches Chromium and opens the page. `beforeGoto(page)` may install
// routes or init scripts before the page loads. Page errors are collected in `errors`.
export async function openPage({ bridge, env, args, keyring, viewport, locale, beforeGoto, waitForBoot = true } = {}) {
  const ownBridge = !bridge;
  const b = bridge || (await startBridge({ env, args, keyring }));
  const browser = await launchBrowser({ viewport, locale });
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (beforeGoto) await beforeGoto(page);
  await page.goto(b.url);
  if (waitForBoot) await waitForPageStart(page);
  return {
    page,
    bridge: b,
    errors,
    async close() {
      await browser.close();
      if (ownBridge) {
        await b.stop();
        fs.rmSync(b.dirs.home, { recursive: true, force: true });
      }
    },
  };
}

// Waits until the page's start sequence (the promise `booting`) has finished.
export async function waitForPageStart(page) {
  await page.waitForFunction(() => typeof booting !== 'undefined');
  await page.evaluate(() => booting);
}

// Invokes commands the way the page does, through its bridge object. `invoke` resolves {ok, value} or
// {ok: false, error}; `ok` asserts success and resolves the value; `refused` asserts a failure and resolves its text.
export function pageCommands(page) {
  const invoke = (command, args) => page.evaluate(async ([c, a]) => {
    try {
      return { ok: true, value: await window.__BRIDGE__.core.invoke(c, a) };
    } catch (error) {
      return { ok: false, error };
    }
  }, [command, args]);
  return {
    invoke,
    async ok(command, args = {}) {
      const answer = await invoke(command, args);
      assert.equal(answer.ok, true, `${command}: ${answer.error}`);
      return answer.value;
    },
    async refused(command, args) {
      const answer = await invoke(command, args);
      assert.equal(answer.ok, false, `${command} resolved with ${JSON.stringify(answer.value)}`);
      return answer.error;
    },
  };
}

// A ZIP of stored entries ([name, text or bytes] pairs, in order), laid out as the format has it: local headers,
// the central directory, its end. Names in UTF-8, every time 1980-01-01, so the same entries give the same bytes.
export function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(text);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// Holds the page's calls of one command (those `when` picks out, given the call's arguments) until the returned
// function is called; `note` sees every call's request on its way.
export async function holdCommand(page, command, { note = () => {}, when = () => true } = {}) {
  let release;
  const open = new Promise((resolve) => { release = resolve; });
  await page.route(`**/invoke/${command}`, async (route) => {
    note(route.request());
    if (when(route.request().postDataJSON())) await open;
    await route.continue();
  });
  return async () => {
    release();
    await page.unroute(`**/invoke/${command}`);
  };
}
