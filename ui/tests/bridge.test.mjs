// The command bridge as the page sees it, through zarvo-bridge and a real browser: results, error texts, events,
// and the shell services (window, dialogs, notifications, version).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { bridgePath, openPage } from './harness.mjs';

let session;

before(async () => {
  session = await openPage({ waitForBoot: false });
});

after(async () => {
  await session?.close();
});

// Calls __BRIDGE__.core.invoke in the page; resolves {ok, value} or {ok: false, error, type}.
function invokeInPage(command, args) {
  return session.page.evaluate(async ([c, a]) => {
    try {
      return { ok: true, value: await window.__BRIDGE__.core.invoke(c, a) };
    } catch (error) {
      return { ok: false, error, type: typeof error };
    }
  }, [command, args]);
}

// Sends an event to every listener through the bridge's test endpoint; resolves how many listeners it reached.
async function emit(event, payload) {
  const { origin, token } = session.bridge;
  const res = await fetch(`${origin}/__emit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': token },
    body: JSON.stringify({ event, payload }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).delivered;
}

async function recordedOps() {
  return (await session.bridge.calls()).map((c) => c.op);
}

test('the bridge object exists before the page scripts run', async () => {
  const first = await session.page.evaluate(() => document.head.firstElementChild?.getAttribute('src'));
  assert.match(first, /^\/__bridge\.js\?token=/);
  assert.equal(await session.page.evaluate(() => typeof window.__BRIDGE__.core.invoke), 'function');
  const bridgeErrors = session.errors.filter((e) => /__BRIDGE__/.test(String(e)));
  assert.deepEqual(bridgeErrors, []);
});

test('invoke resolves with the command result', async () => {
  const memory = await invokeInPage('system_memory_mb', {});
  assert.equal(memory.ok, true, memory.error);
  assert.equal(typeof memory.value, 'number');
  assert.ok(memory.value > 0);
  // No argument object at all reads as an empty one.
  const again = await invokeInPage('system_memory_mb');
  assert.equal(again.value, memory.value);
});

test('error texts arrive unchanged as the rejection value', async () => {
  const cases = [
    ['Play', { id: 'x' }, 'Command Play not found'],
    ['', {}, 'Command  not found'],
    ['get instance', {}, 'Command get instance not found'],
    ['open_url', { url: 'http://modrinth.com/mod/sodium' }, 'This address is not allowed'],
    ['open_url', { url: 'https://modrinth.com/mod/a\u00a0b' }, 'This address is not allowed'],
    ['open_url', {}, 'invalid args `url` for command `open_url`: command open_url missing required key url'],
    ['open_url', { url: null }, 'invalid args `url` for command `open_url`: invalid type: null, expected a string'],
  ];
  for (const [command, args, text] of cases) {
    const answer = await invokeInPage(command, args);
    assert.equal(answer.ok, false, `${command} resolved`);
    assert.equal(answer.type, 'string');
    assert.equal(answer.error, text);
  }
});

test('an event reaches its listeners, and no longer once unlistened', async () => {
  await session.page.evaluate(async () => {
    window.__seen = [];
    window.__unlisten = await window.__BRIDGE__.event.listen('server-log', (event) => window.__seen.push(event));
  });
  const payload = { id: 'srv-1', line: '[Server thread/INFO]: Done (3.2s)! ünïcode' };
  // The page's event stream may still be connecting: emit until a listener was there to take it.
  let delivered = 0;
  for (let i = 0; i < 50 && delivered === 0; i++) {
    delivered = await emit('server-log', payload);
    if (delivered === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(delivered > 0, 'the page never connected to the event stream');
  await session.page.waitForFunction(() => window.__seen.length > 0);
  const [first] = await session.page.evaluate(() => window.__seen);
  assert.deepEqual(first.payload, payload);
  assert.equal(first.event, 'server-log');

  // An event nobody listens to is dropped without an error; an unlistened handler hears nothing more. A second
  // handler that stays shows when the page has taken the event in: the first would have heard it by then.
  await emit('server-progress', { id: 'srv-1', done: 1, total: 2, label: 'x' });
  await session.page.evaluate(async () => {
    window.__unlisten();
    window.__still = [];
    await window.__BRIDGE__.event.listen('server-log', (event) => window.__still.push(event));
  });
  const count = await session.page.evaluate(() => window.__seen.length);
  await emit('server-log', payload);
  await session.page.waitForFunction(() => window.__still.length > 0, null, { timeout: 5000 });
  assert.equal(await session.page.evaluate(() => window.__seen.length), count);
});

test('the window buttons and the drag region reach the shell', async () => {
  const before = (await recordedOps()).length;
  await session.page.dispatchEvent('#titlebar', 'mousedown', { button: 0 });
  await session.page.dispatchEvent('#min', 'mousedown', { button: 0 });
  await session.page.click('#min');
  await session.page.click('#max');
  await session.page.click('#close');
  await session.page.waitForFunction(
    async ([origin, token, count]) => {
      const calls = await (await fetch(`${origin}/__calls?token=${token}`)).json();
      return calls.length >= count;
    },
    [session.bridge.origin, session.bridge.token, before + 4],
  );
  const ops = (await recordedOps()).slice(before);
  assert.deepEqual(ops, ['window.startDragging', 'window.minimize', 'window.toggleMaximize', 'window.close']);
});

test('dialogs, notifications and the version are shell services', async () => {
  const answers = await session.page.evaluate(async () => {
    const b = window.__BRIDGE__;
    return {
      version: await b.app.getVersion(),
      opened: await b.dialog.open({ multiple: false, filters: [{ name: 'Java', extensions: ['exe'] }] }),
      saved: await b.dialog.save({ defaultPath: 'zarvo-backup-2024-05-01.json' }),
      granted: await b.notification.isPermissionGranted(),
      notified: await b.notification.sendNotification({ title: 'Zarvo', body: 'The game was closed.' }),
    };
  });
  assert.deepEqual(answers, { version: '1.0.1', opened: null, saved: null, granted: true, notified: null });
  const calls = await session.bridge.calls();
  const open = calls.find((c) => c.op === 'dialog.open');
  assert.deepEqual(open.args.filters, [{ name: 'Java', extensions: ['exe'] }]);
  assert.equal(calls.find((c) => c.op === 'dialog.save').args.defaultPath, 'zarvo-backup-2024-05-01.json');
  assert.deepEqual(calls.find((c) => c.op === 'notification.notify').args, {
    title: 'Zarvo',
    body: 'The game was closed.',
  });
});

// One raw HTTP exchange over a fresh connection: `head` is the request without its final blank line. Resolves
// {status, headers, body} of the answer (read until the server closes or `wait` ms pass).
function raw(head, { body = '', wait = 2000 } = {}) {
  const { port } = new URL(session.bridge.origin);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), '127.0.0.1');
    let data = '';
    const finish = () => {
      socket.destroy();
      const [top, ...rest] = data.split('\r\n\r\n');
      const [statusLine, ...lines] = (top || '').split('\r\n');
      const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      resolve({ status: Number((statusLine || '').split(' ')[1]), headers, body: rest.join('\r\n\r\n') });
    };
    socket.setTimeout(wait, finish);
    socket.on('data', (chunk) => { data += chunk; });
    socket.on('end', finish);
    socket.on('error', (e) => (data ? finish() : reject(e)));
    socket.write(`${head}\r\nConnection: close\r\n\r\n${body}`);
  });
}

function hostHeader() {
  return `Host: 127.0.0.1:${new URL(session.bridge.origin).port}`;
}

// One request with the encodings a browser offers; resolves the status, the headers and the raw body bytes.
function rawRequest(method, route, body) {
  const { origin, token } = session.bridge;
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}${route}`, {
      method,
      headers: { 'X-Zarvo-Token': token, 'Accept-Encoding': 'gzip, deflate, br, zstd', 'Content-Type': 'application/json' },
    }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('answers go out uncompressed with their length, whatever encodings the browser offers', async () => {
  for (const [method, route, body] of [['POST', '/invoke/skins_list', '{}'], ['POST', '/invoke/Play', '{}'],
    ['GET', '/app.js', undefined], ['GET', '/__bridge.js', undefined], ['GET', '/', undefined]]) {
    const res = await rawRequest(method, route, body);
    assert.equal(res.headers['content-encoding'], undefined, route);
    assert.equal(res.headers['transfer-encoding'], undefined, route);
    assert.equal(Number(res.headers['content-length']), res.body.length, route);
    assert.ok(res.body.length > 0, route);
  }
  const list = await rawRequest('POST', '/invoke/skins_list', '{}');
  assert.deepEqual(JSON.parse(list.body), []);
  const refused = await rawRequest('POST', '/invoke/Play', '{}');
  assert.equal(refused.status, 400);
  assert.deepEqual(JSON.parse(refused.body), { error: 'Command Play not found' });
});

test('every route needs the token, and no refusal holds it', async () => {
  const { token } = session.bridge;
  const routes = [
    ['GET', '/'], ['GET', '/index.html'], ['GET', '/style.css'], ['GET', '/app.js'], ['GET', '/__bridge.js'],
    ['GET', '/__calls'], ['GET', '/events'], ['GET', '/no-such-file'],
    ['POST', '/invoke/system_memory_mb'], ['POST', '/invoke/save_settings'], ['POST', '/__shell/app.getVersion'],
    ['POST', '/__emit'],
  ];
  for (const [method, route] of routes) {
    for (const extra of ['', 'X-Zarvo-Token: not-the-token', `Cookie: zarvo_token_1=${token}`]) {
      const answer = await raw(`${method} ${route} HTTP/1.1\r\n${hostHeader()}${extra ? `\r\n${extra}` : ''}\r\nContent-Length: 2`, { body: '{}' });
      assert.equal(answer.status, 403, `${method} ${route} ${extra}`);
      assert.ok(!answer.body.includes(token), `${method} ${route} gave the token away`);
      assert.equal(answer.headers['x-frame-options'], 'DENY');
    }
  }
  // A token in the address is for GETs only; commands need the header.
  const posted = await raw(`POST /invoke/system_memory_mb?token=${token} HTTP/1.1\r\n${hostHeader()}\r\nContent-Length: 2`, { body: '{}' });
  assert.equal(posted.status, 403);

  // The first visit with the token sets it as a cookie the page's own later requests carry.
  const page = await raw(`GET /?token=${token} HTTP/1.1\r\n${hostHeader()}`);
  assert.equal(page.status, 200);
  assert.equal(page.headers['x-frame-options'], 'DENY');
  const cookie = page.headers['set-cookie'];
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /SameSite=Strict/);
  const pair = cookie.split(';')[0];
  const style = await raw(`GET /style.css HTTP/1.1\r\n${hostHeader()}\r\nCookie: other=1; ${pair}`);
  assert.equal(style.status, 200);
});

test('requests without a Host of this server or with another Origin are refused', async () => {
  const { origin, token } = session.bridge;
  const port = new URL(origin).port;
  const invoke = (headers) => raw(`POST /invoke/system_memory_mb HTTP/1.1\r\n${headers}\r\nX-Zarvo-Token: ${token}\r\nContent-Length: 2`, { body: '{}' });
  assert.equal((await invoke(`Host: 127.0.0.1:${port}`)).status, 200);
  assert.equal((await invoke(`Host: localhost:${port}\r\nOrigin: ${origin}`)).status, 200);
  for (const headers of [
    'Accept: */*', `Host: evil.example:${port}`, 'Host: evil.example', `Host: 127.0.0.1:${Number(port) + 1}`,
    `Host: 127.0.0.1:${port}\r\nOrigin: http://evil.example`, `Host: 127.0.0.1:${port}\r\nOrigin: null`,
    `Host: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${Number(port) + 1}`,
  ]) {
    const answer = await invoke(headers);
    assert.notEqual(answer.status, 200, headers);
    assert.ok(!answer.body.includes(token));
  }
  const page = await raw(`GET /?token=${token} HTTP/1.1\r\nHost: evil.example:${port}`);
  assert.equal(page.status, 403);
  assert.ok(!page.body.includes(token));
});

test('oversized and deeply nested bodies are refused, and the bridge keeps serving', async () => {
  // Refused from its length: the body is passed over unparsed.
  const huge = await session.bridge.invokeRaw('get_instance', JSON.stringify({ id: 'x'.repeat(9 * 1024 * 1024) }));
  assert.equal(huge.status, 413);
  for (const body of ['['.repeat(100000) + ']'.repeat(100000), '{"id":' + '['.repeat(100000)]) {
    const answer = await session.bridge.invokeRaw('get_instance', body);
    assert.equal(answer.status, 400);
    assert.equal(answer.body.error, 'the arguments are nested more than 128 deep');
  }
  const memory = await session.bridge.invoke('system_memory_mb');
  assert.equal(memory.status, 200);
  // Long arguments are echoed only as a short prefix.
  const cut = await session.bridge.invoke('x'.repeat(5000));
  assert.equal(cut.body.error, `Command ${'x'.repeat(64)}… not found`);
});

test('idle connections and event streams do not starve an authenticated call', async () => {
  const { origin, token } = session.bridge;
  const port = Number(new URL(origin).port);
  const held = [];
  for (let i = 0; i < 64; i++) {
    const stream = net.connect(port, '127.0.0.1');
    stream.on('error', () => {});
    stream.write(`GET /events?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    held.push(stream);
  }
  for (let i = 0; i < 70; i++) {
    const idle = net.connect(port, '127.0.0.1');
    idle.on('error', () => {});
    held.push(idle);
  }
  // The call is judged once every idle connection is open and the bridge answered every event stream (or shut it).
  const answered = (socket, stream) => new Promise((resolve) => {
    const done = () => resolve();
    socket.once('close', done);
    if (stream) socket.once('data', done);
    else if (socket.connecting) socket.once('connect', done);
    else done();
  });
  const ready = Promise.all(held.map((socket, i) => answered(socket, i < 64)));
  let timer;
  const bound = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the held connections were not taken in')), 10000); });
  await Promise.race([ready, bound]).finally(() => clearTimeout(timer));
  try {
    const started = Date.now();
    const memory = await session.bridge.invoke('system_memory_mb');
    const took = Date.now() - started;
    assert.equal(memory.status, 200);
    assert.ok(took < 1000, `the call waited ${took} ms`);
  } finally {
    for (const socket of held) socket.destroy();
  }
});

test('a bridge that cannot start a thread says so in one line and exits with an error', () => {
  // Each thread takes the stack limit of address space: with less address space than that, none starts.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-threads-'));
  try {
    const run = spawnSync('sh', ['-c', 'ulimit -s 3000000 && ulimit -v 2500000 && exec "$0"', bridgePath()], {
      env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') },
      input: '',
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.deepEqual([run.signal, run.status], [null, 1], run.stderr);
    assert.equal(run.stderr, 'zarvo-bridge could not start a thread: Resource temporarily unavailable\n');
    assert.equal(run.stdout, '');
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
