// The command bridge as the page sees it, through zarvo-bridge and a real browser: results, error texts, events,
// and the shell services (window, dialogs, notifications, version).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { openPage } from './harness.mjs';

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

  // An event nobody listens to is dropped without an error; an unlistened handler hears nothing more.
  await emit('server-progress', { id: 'srv-1', done: 1, total: 2, label: 'x' });
  await session.page.evaluate(() => window.__unlisten());
  const count = await session.page.evaluate(() => window.__seen.length);
  await emit('server-log', payload);
  await new Promise((r) => setTimeout(r, 300));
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

test('requests without the token are refused', async () => {
  const { origin } = session.bridge;
  const invoke = await fetch(`${origin}/invoke/system_memory_mb`, { method: 'POST', body: '{}' });
  assert.equal(invoke.status, 403);
  const wrong = await fetch(`${origin}/invoke/system_memory_mb`, {
    method: 'POST',
    headers: { 'X-Zarvo-Token': 'not-the-token' },
    body: '{}',
  });
  assert.equal(wrong.status, 403);
  assert.equal((await fetch(`${origin}/__calls`)).status, 403);
  assert.equal((await fetch(`${origin}/events?token=nope`)).status, 403);
  const emitWithoutToken = await fetch(`${origin}/__emit`, { method: 'POST', body: '{"event":"status"}' });
  assert.equal(emitWithoutToken.status, 403);
});

// A GET of `path` with the given Host header; resolves the status.
function statusWithHost(path, host) {
  const { origin } = session.bridge;
  return new Promise((resolve, reject) => {
    const req = http.get(`${origin}${path}`, { headers: { Host: host } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
  });
}

test('requests addressed to another host are refused, so a re-pointed name cannot read the token', async () => {
  const { origin } = session.bridge;
  const port = new URL(origin).port;
  assert.equal(await statusWithHost('/', `127.0.0.1:${port}`), 200);
  assert.equal(await statusWithHost('/', `localhost:${port}`), 200);
  for (const host of [`evil.example:${port}`, 'evil.example', `127.0.0.1:${Number(port) + 1}`]) {
    assert.equal(await statusWithHost('/', host), 403, host);
    assert.equal(await statusWithHost(`/events?token=${session.bridge.token}`, host), 403, host);
  }
});
