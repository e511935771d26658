// How the page looks in every theme: every text of every view and dialog read against what it is seen on, for
// every built-in theme, custom themes that set light cards on a dark ground and dark cards on a light one, every
// accent a user can pick, and a light background picture. Through zarvo-bridge against the Modrinth fake.

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';
import { BUILTIN_THEME_IDS, CUSTOM_THEMES, SWEEP_ACCENTS, failureReport, hoverFailures, showTheme, trackPointer, unreadableTexts, withCustomThemes } from './contrast.mjs';

let fakes;
let app;
let page;

const THEMES = [...BUILTIN_THEME_IDS, ...CUSTOM_THEMES.map((c) => c.id)];
// Under the pointer, the accents at both ends: a hover ground is the card's or the accent's, mixed.
const HOVER_ACCENTS = ['#000000', '#ffffff'];

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  app = await openPage({ env: fakes.env, viewport: { width: 1280, height: 800 } });
  page = app.page;
  await trackPointer(page);
  const ok = pageCommands(page).ok;
  await ok('create_instance', { name: 'Fab', mcVersion: '1.20.1', loader: 'fabric' });
  await ok('create_instance', { name: 'Van', mcVersion: '1.20.1', loader: 'vanilla' });
  const shots = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'fab', 'game', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  fs.writeFileSync(path.join(shots, '2024-01-01_10.00.00.png'), png(16, 9, [40, 90, 160]));
  fs.mkdirSync(path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'fab', 'game', 'saves', 'Old world'), { recursive: true });
  await page.evaluate(() => refresh());
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const closeDialogs = () => page.evaluate(() => {
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  for (const id of ['accPop', 'ctx', 'qs', 'viewer']) document.getElementById(id).hidden = true;
});

// A PNG of one colour, for screenshots and the background picture.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([Buffer.from(type, 'ascii'), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

// Shows each view in turn and reads its texts in every theme with every accent, and with the pointer over one
// element of each kind that looks different under it. `picture` lays a background picture of that colour
// under the page. Views are [name, show, root].
async function sweep(views, picture = null) {
  return withCustomThemes(page, async () => {
    const failures = [];
    for (const [view, show, root] of views) {
      await show();
      for (const theme of THEMES) {
        // Without transitions, so that each accent's colours are there at once; they end the same.
        await showTheme(page, theme, { animations: false });
        const seen = await page.evaluate(unreadableTexts, [SWEEP_ACCENTS, root, picture]);
        assert.ok(seen.texts >= 2, `${theme} ${view}: ${seen.texts} texts found`);
        failures.push(...seen.failures.map((f) => `${theme} ${view} ${f}`));
        failures.push(...await hoverFailures(page, root, HOVER_ACCENTS, picture, `${theme} ${view}`));
      }
    }
    return failures;
  });
}

const mainViews = [
  ['frame', async () => {
    await page.evaluate(() => { showTab('home'); setStatus('Could not reach the server', true); });
  }, ':is(#titlebar, #nav, #bottom)'],
  ['home', async () => {
    await page.evaluate(() => showTab('home'));
    await until(() => document.querySelector('#homePacks .item') && document.querySelector('#homeRecent .item, #homeRecent .home-row'));
  }, '#tab-home'],
  ['discover', async () => {
    await page.evaluate(() => showTab('discover'));
    await until(() => document.querySelectorAll('#dResults .item').length > 1);
  }, '#tab-discover'],
  ['library cards', async () => {
    await page.evaluate(async () => { setCfg('library.showToolbar', true); setCfg('library.view', 'cards'); showTab('instances'); await refresh(); });
    await until(() => document.querySelectorAll('#grid .card.inst').length === 2);
  }, '#tab-instances'],
  ['library list', async () => {
    await page.evaluate(async () => { setCfg('library.view', 'list'); await refresh(); });
    await until(() => document.querySelectorAll('#grid .inst-row').length === 2);
  }, '#tab-instances'],
  ['skins', async () => {
    await page.evaluate(() => showTab('skins'));
    await until(() => document.querySelector('#skinsBox .sk-card'));
  }, '#tab-skins'],
  ['statistics', async () => {
    await page.evaluate(() => showTab('stats'));
    await until(() => document.querySelector('#stCards .st-card'));
  }, '#tab-stats'],
];

const instanceViews = [
  ['content', async () => {
    await page.evaluate(async () => { setCfg('instancePage.layout', 'modern'); await openDetail('fab'); setMTab('content'); });
    await until(() => document.querySelector('#m-content.active') && !document.querySelector('#m-content .sentinel:not([hidden])'));
  }, '#tab-mdetail'],
  ...['worlds', 'screenshots', 'files', 'logs', 'options'].map((tab) => [tab, async () => {
    await page.evaluate((name) => setMTab(name), tab);
    await until((name) => document.querySelector(`#m-${name}.active`)?.children.length, tab);
    await page.waitForTimeout(200);
  }, '#tab-mdetail']),
  ['classic', async () => {
    await page.evaluate(async () => { setCfg('instancePage.layout', 'classic'); await openDetail('fab'); showClassicSub('mod'); });
    await until(() => document.querySelectorAll('#results .item').length > 1);
  }, '#tab-detail'],
];

const settingsPanes = ['account', 'general', 'appearance', 'layout', 'library', 'favorites', 'sync', 'behavior', 'shortcuts', 'backup']
  .map((pane) => [pane, async () => {
    await page.evaluate((name) => { showTab('settings'); showSettingsTab(name, true); }, pane);
    await until((name) => !document.querySelector(`#set-${name}`).hidden && document.querySelector(`#set-${name}`).children.length, pane);
  }, '#tab-settings']);

const dialogs = [
  ['new instance', async () => { await closeDialogs(); await page.evaluate(() => openNew()); await until(() => document.querySelector('#newDialog[open] select option')); }, '#newDialog'],
  ['prompt', async () => { await closeDialogs(); await page.evaluate(() => { promptDialog('Rename instance', 'Fab'); }); }, '#promptDialog'],
  ['confirm', async () => {
    await closeDialogs();
    await page.evaluate(() => { confirmDialog('Delete "Fab"?', 'The folder and everything in it is deleted.', 'Delete'); });
  }, '#confirmDialog'],
  ['offline account', async () => { await closeDialogs(); await page.evaluate(() => openOfflineDialog()); }, '#offlineDialog'],
  ['theme editor', async () => { await closeDialogs(); await page.evaluate(() => openThemeEditor(null)); }, '#themeDialog'],
  ['import modpack', async () => { await closeDialogs(); await page.evaluate(() => openImportDialog()); }, '#importDialog'],
  // A choice takes the hover colour under the pointer, and its note must read on that too.
  ['import modpack, a choice under the pointer', async () => {
    await closeDialogs();
    await page.evaluate(() => openImportDialog());
    await page.hover('#impLauncher');
  }, '#importDialog'],
  ['modpacks', async () => {
    await closeDialogs();
    // With the classic instance page, modpacks are browsed in their dialog (else in Discover).
    await page.evaluate(() => { setCfg('instancePage.layout', 'classic'); browsePacks(); });
    await until(() => document.querySelectorAll('#packDialog[open] .item').length > 0);
  }, '#packDialog'],
  ['install', async () => {
    await closeDialogs();
    const hit = await page.evaluate(async () => (await invoke('discover_search', { projectType: 'mod', query: '', mcVersion: null, loader: null, sort: 'relevance', offset: 0 })).hits[0]);
    await page.evaluate((h) => openInstallDialog(h, 'mod'), hit);
    await until(() => document.querySelector('#installDialog[open]'));
  }, '#installDialog'],
  ['favorites', async () => {
    await closeDialogs();
    await page.evaluate(() => {
      S.data.favorites = { items: [{ projectId: 'AANobbMI', kind: 'mod', title: 'Sodium', icon: '' }, { projectId: 'tltCvlMm', kind: 'resourcepack', title: 'Faithful', icon: '' }], onCreate: 'ask' };
      offerFavorites({ id: 'van', name: 'Van', mc_version: '1.20.1', loader: 'vanilla' });
    });
    await until(() => document.querySelector('#favDialog[open]'));
  }, '#favDialog'],
  ['cape editor', async () => {
    await closeDialogs();
    await page.evaluate(() => openCapeEditor());
    await until(() => document.querySelector('#capeEditor[open]'));
  }, '#capeEditor'],
  ['add content', async () => {
    await closeDialogs();
    await page.evaluate(async () => { setCfg('instancePage.layout', 'modern'); await openDetail('fab'); openAdd(); });
    await until(() => document.querySelectorAll('#addDialog .item').length > 1);
  }, '#addDialog'],
  ['import from an instance', async () => {
    await closeDialogs();
    await page.evaluate(() => openInstImport());
    await until(() => document.querySelector('#instImportDialog[open] .item'));
  }, '#instImportDialog'],
  ['sign-in code', async () => {
    await closeDialogs();
    await fetch(`${app.bridge.origin}/__emit`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': app.bridge.token },
      body: JSON.stringify({ event: 'login-code', payload: { code: 'ABCD-EFGH', url: 'https://microsoft.com/link' } }),
    });
    await until(() => document.querySelector('#loginDialog[open]'));
  }, '#loginDialog'],
  ['account pop-up', async () => {
    await closeDialogs();
    await page.evaluate(() => { showTab('home'); renderAccPop(); document.querySelector('#accPop').hidden = false; });
  }, '#accPop'],
  ['context menu', async () => {
    await closeDialogs();
    await page.evaluate(() => showCtx(200, 200, { id: 'fab', name: 'Fab', mc_version: '1.20.1', loader: 'fabric' }));
  }, '#ctx'],
  ['quick search', async () => {
    await closeDialogs();
    await page.evaluate(() => openQuickSearch());
    await until(() => document.querySelector('#qsList > *'));
  }, '#qs'],
  // The viewer darkens the page under it whatever the theme.
  ['screenshot viewer', async () => {
    await closeDialogs();
    await page.evaluate(async () => { setCfg('instancePage.layout', 'modern'); await openDetail('fab'); setMTab('screenshots'); });
    await until(() => document.querySelector('#shGrid .shot'));
    await page.click('#shGrid .shot');
    await until(() => !document.querySelector('#viewer').hidden && document.querySelector('#vName').textContent);
    // The pointer goes back to the corner, where it is for every other case.
    await page.mouse.move(0, 0);
  }, '#viewer'],
  ['toasts', async () => {
    await closeDialogs();
    await page.evaluate(() => { toast('Saved', false, 60000); toast('Could not save', true, 60000); });
  }, '#toasts'],
];

describe('every text reads at 4.5:1, large text at 3:1, in every theme and with every accent', () => {
  for (const [group, views] of [['main views', mainViews], ['instance page', instanceViews], ['settings', settingsPanes], ['dialogs and pop-ups', dialogs]]) {
    test(group, async () => {
      const failures = await sweep(views);
      assert.equal(failures.length, 0, failureReport(failures));
    });
  }

  test('over a light background picture', async () => {
    const color = [245, 243, 236];
    const picture = path.join(app.bridge.dirs.home, 'light.png');
    fs.writeFileSync(picture, png(32, 32, color));
    const stored = await page.evaluate((p) => invoke('import_background', { path: p }), picture);
    const saved = await page.evaluate(() => structuredClone(S.data.appearance.background));
    try {
      await page.evaluate((value) => {
        S.data.appearance.background = { ...S.data.appearance.background, type: 'image', value, blur: 0, panelOpacity: 0.85 };
        applyAppearance();
      }, stored);
      await until(() => document.querySelector('#bgfx').style.backgroundImage.startsWith('url('));
      const failures = await sweep([mainViews[0], mainViews[1], mainViews[3], settingsPanes[2], instanceViews[0]], color);
      assert.equal(failures.length, 0, failureReport(failures));
    } finally {
      await page.evaluate((bg) => { S.data.appearance.background = bg; applyAppearance(); }, saved);
    }
  });
});
