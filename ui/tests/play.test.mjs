// The instance page's logs pane and launch options panel, and the page side of playing, in Chromium against
// zarvo-bridge on fixture instances.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

let app;
const instanceDir = (id) => path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id);

function writeInstance(id, fields = {}) {
  fs.mkdirSync(path.join(instanceDir(id), 'game'), { recursive: true });
  fs.writeFileSync(path.join(instanceDir(id), 'instance.json'), JSON.stringify({
    id, name: id, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null, ...fields,
  }));
}

before(async () => {
  app = await openPage();
  writeInstance('logs', { name: 'Logs' });
  await app.page.evaluate(() => refresh());
});

after(() => app?.close());

describe('logs pane', () => {
  test('polls the log while shown, keeps the placeholder for no log, stops on leaving', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'logs'));
    await app.page.waitForFunction(() => document.querySelector('#logView').textContent.startsWith('No log yet'));
    const logDir = path.join(instanceDir('logs'), 'game', 'logs');
    fs.mkdirSync(logDir, { recursive: true });
    fs.writeFileSync(path.join(logDir, 'latest.log'), '[main] hello <b>\n');
    await app.page.waitForFunction(() => document.querySelector('#logView').textContent === '[main] hello <b>\n', null,
      { timeout: 5000 });
    assert.equal(await app.page.$eval('#logView', (e) => e.children.length), 0);
    await app.page.evaluate(() => setMTab('options'));
    assert.equal(await app.page.evaluate(() => LOG.timer), null);
  });
});

describe('launch options panel', () => {
  test('save writes the whole launch object and counts refused environment lines', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'options'));
    await app.page.check('#lOverride');
    await app.page.fill('#lWidth', '1280.6');
    await app.page.fill('#lHeight', '-5');
    await app.page.fill('#lEnv', '  NAME = rest kept \n\nnoequals\nBAD-NAME=1\nOK=a=b\n');
    await app.page.fill('#lPre', '  echo hi  ');
    await app.page.click('#oLaunch button.primary');
    const launch = await app.page.evaluate(() => S.data.instances.logs.launch);
    assert.deepEqual(launch, {
      overrideWindow: true, fullscreen: false, width: 1281, height: 0,
      env: [{ key: 'NAME', value: ' rest kept ' }, { key: 'OK', value: 'a=b' }], pre: 'echo hi', post: '',
    });
    assert.equal(await app.page.$eval('#status', (e) => e.textContent),
      'Launch options saved. 2 invalid environment line(s) were ignored.');
    // Text pasted with Windows line ends keeps a carriage return at the end of the line: refused.
    assert.deepEqual(await app.page.evaluate(() => parseEnvLines('CR=x\r\nLF=y')), { env: [{ key: 'LF', value: 'y' }], refused: 1 });
  });

  test('the menu theme choice sets and removes the instance key', async () => {
    await app.page.evaluate(() => openInstanceTab('logs', 'options'));
    await app.page.selectOption('#oMenuTheme', 'off');
    assert.equal(await app.page.evaluate(() => S.data.instances.logs.menuTheme), 'off');
    await app.page.selectOption('#oMenuTheme', 'default');
    assert.equal(await app.page.evaluate(() => S.data.instances.logs.menuTheme), undefined);
  });
});
