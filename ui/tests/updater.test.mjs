// The page's updater against the real self-update service of zarvo-bridge and the fake update server, with a
// package and key made by minisign here.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startFakes } from './harness.mjs';

async function startUpdateFakes(args) {
  const fakes = await startFakes(['ZARVO_UPDATE_SERVER_URL'], args);
  return { child: fakes.child, env: { ZARVO_UPDATE_SERVER_URL: fakes.env.ZARVO_UPDATE_SERVER_URL, NO_PROXY: '127.0.0.1' } };
}

// A signed release: the package, its .minisig beside it, the public key and an installed old program.
function makeRelease() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-update-'));
  fs.mkdirSync(path.join(dir, 'pkg'));
  fs.writeFileSync(path.join(dir, 'pkg', 'zarvo'), 'new program\n', { mode: 0o755 });
  const pkg = path.join(dir, 'zarvo.tar.gz');
  execFileSync('tar', ['-C', path.join(dir, 'pkg'), '-czf', pkg, '.']);
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.sec')], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'k.sec'), '-m', pkg, '-t', 'test release version:1.4.0'], { stdio: 'ignore' });
  const install = path.join(dir, 'opt', 'zarvo');
  fs.mkdirSync(install, { recursive: true });
  fs.writeFileSync(path.join(install, 'zarvo'), 'old program\n');
  return { dir, pkg, install, key: fs.readFileSync(path.join(dir, 'k.pub'), 'utf8') };
}

const toasts = (page) => page.$$eval('#toasts .toast', (items) => items.map((i) => [i.textContent, i.classList.contains('err')]));

describe('updater without the service', () => {
  let app;
  before(async () => {
    app = await openPage({
      beforeGoto: async (page) => {
        await page.clock.install();
        // Stand-ins for the settings page's builders, so the updater adds its panel.
        await page.addInitScript(() => {
          window.buildBehavior = (box) => box;
          window.panel = (title, ...rows) => el('div', { className: 'panel' }, el('h3', { textContent: title }), ...rows);
          window.ctl = (label, control, hint) => el('div', { className: 'ctl' }, label ? el('span', { textContent: label }) : null, control, hint ? el('small', { textContent: hint }) : null);
        });
      },
    });
  });
  after(() => app.close());

  test('silent checks stay quiet; the settings button says updates are not available', async () => {
    assert.equal(await app.page.evaluate(() => '__BRIDGE__' in window && 'updater' in __BRIDGE__), false);
    await app.page.clock.runFor(7000);
    assert.deepEqual(await toasts(app.page), []);
    await app.page.evaluate(() => { const box = document.body.appendChild(el('div', { id: 'behaviorBox' })); buildBehavior(box); });
    await app.page.waitForFunction(() => document.querySelector('#behaviorBox .upd-version').textContent === '1.0.1');
    assert.match(await app.page.$eval('#behaviorBox', (e) => e.textContent), /Launcher updates.*Installed version.*Zarvo checks.*1\.0\.1/);
    await app.page.click('#behaviorBox .panel:last-child button');
    await app.page.waitForFunction(() => document.querySelector('#behaviorBox .panel:last-child button').textContent === 'Check for updates');
    assert.deepEqual(await toasts(app.page), [['Updates are not available in this build', true]]);
  });
});

describe('updater with the service', () => {
  let release;
  let fakes;
  let app;
  const notes = 'n'.repeat(299) + 'X' + 'tail'.repeat(30);
  before(async () => {
    release = makeRelease();
    fakes = await startUpdateFakes(['--update-package', release.pkg, '--update-version', '1.4.0', '--update-notes', notes, '--update-chunked']);
    app = await openPage({ env: fakes.env, args: ['--update-root', release.install, '--update-key', release.key],
      beforeGoto: (page) => page.clock.install() });
  });
  after(async () => {
    await app.close();
    fakes.child.kill('SIGTERM');
    fs.rmSync(release.dir, { recursive: true, force: true });
  });

  test('offers the release, refuses while a game runs, then installs a download of unknown size', async () => {
    await app.page.clock.runFor(6500);
    await app.page.waitForSelector('#updBanner');
    const banner = await app.page.$eval('#updBanner', (b) => ({
      title: b.firstChild.textContent, note: b.querySelector('.note').textContent,
      buttons: [...b.querySelectorAll('button')].map((x) => x.textContent) }));
    assert.equal(banner.title, 'Zarvo 1.4.0 is available');
    assert.equal(banner.note, notes.slice(0, 300));
    assert.deepEqual(banner.buttons, ['Later', 'Update now']);

    await app.page.evaluate(() => { games.x = 'running'; });
    await app.page.click('#updBanner button.primary');
    assert.deepEqual(await toasts(app.page), [['Close the running games first, the update restarts Zarvo.', true]]);
    assert.equal(await app.page.$$eval('#updBanner button', (b) => b.length), 2);

    await app.page.evaluate(() => {
      delete games.x;
      window.bannerTexts = [];
      new MutationObserver(() => {
        const line = document.querySelector('#updBanner > div');
        if (line && bannerTexts[bannerTexts.length - 1] !== line.textContent) bannerTexts.push(line.textContent);
      }).observe(document.querySelector('#updBanner'), { childList: true, subtree: true });
    });
    await app.page.click('#updBanner button.primary');
    await app.page.waitForFunction(() => bannerTexts.includes('Installing the update, Zarvo restarts…'));
    const texts = await app.page.evaluate(() => bannerTexts);
    assert.equal(texts[0], 'Downloading update… 0%');
    assert.ok(texts.includes('Downloading update… '), texts.join(' | '));
    assert.equal(texts[texts.length - 1], 'Installing the update, Zarvo restarts…');
    // "Finished" ends the download; the unpack, its flush to disk and the swap follow, and the restart after them.
    const restarted = async () => (await app.bridge.calls()).some((c) => c.op === 'updater.restart');
    for (const until = Date.now() + 15000; !(await restarted()) && Date.now() < until;) await new Promise((r) => setTimeout(r, 100));
    assert.ok(await restarted());
    assert.equal(fs.readFileSync(path.join(release.install, 'zarvo'), 'utf8'), 'new program\n');
    assert.equal(await app.page.$$eval('#updBanner button', (b) => b.length), 0);
  });

  test('the banner of the running install holds its line and nothing else', async () => {
    assert.equal(await app.page.$eval('#updBanner', (b) => b.textContent), 'Installing the update, Zarvo restarts…');
  });
});
