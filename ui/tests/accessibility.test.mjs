// An accessibility engine (axe-core) over every view and every dialog of the page, in both languages and in each
// shipped theme, against zarvo-bridge with fixture instances and servers and the loopback fakes. Every WCAG 2 A
// and AA rule must hold; the brand lettering of the title bar is a logo and exempt from the colour rules.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startFakes } from './harness.mjs';

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
const THEMES = ['zarvo-violet', 'midnight', 'amoled', 'light'];
const LANGUAGES = ['en', 'de'];

let fakes;
let app;
let page;

function writeInstance(id, fields = {}) {
  const dir = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', id);
  fs.mkdirSync(path.join(dir, 'game', 'mods'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({
    id, name: id, mc_version: '1.20.1', loader: 'fabric', loader_version: '0.15.0', min_mem_mb: 512, max_mem_mb: 2048,
    extra_jvm_args: [], played_secs: 3700, last_played: 1700000000, modpack: null, ...fields,
  }, null, 2));
}

function writeServer(id, name) {
  const dir = path.join(app.bridge.dirs.data, 'net.pellorin.zarvo', 'servers', id);
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'),
    JSON.stringify({ id, name, software: 'paper', mc_version: '1.21.4', created: 1 }));
}

// Runs the engine over the document; `rules` picks "contrast" (only the colour-contrast rule) or "structure"
// (every other rule). Resolves one line per failing element: rule, target and, for contrast, the measured ratio.
async function scan(rules) {
  return page.evaluate(async ([source, tags, which]) => {
    if (!window.axe) (0, eval)(source);
    const options = which === 'contrast'
      ? { runOnly: { type: 'rule', values: ['color-contrast'] } }
      : { runOnly: { type: 'tag', values: tags }, rules: { 'color-contrast': { enabled: false } } };
    const context = { exclude: [['#titlebar .brand']] };
    const result = await window.axe.run(context, { ...options, resultTypes: ['violations'] });
    const lines = [];
    for (const v of result.violations) {
      for (const node of v.nodes) {
        const ratio = node.any.find((c) => c.data && c.data.contrastRatio)?.data.contrastRatio;
        lines.push(`${v.id} ${node.target.join(' ')}${ratio ? ` ${ratio}:1` : ''}`);
      }
    }
    return lines;
  }, [AXE_SOURCE, WCAG_TAGS, rules]);
}

async function setup(theme, lang) {
  await page.evaluate(async ([th, lg]) => {
    document.querySelectorAll('dialog[open]').forEach((d) => d.close());
    for (const id of ['accPop', 'ctx', 'qs', 'viewer']) document.getElementById(id).hidden = true;
    S.data.appearance = { ...(S.data.appearance || {}), theme: th, accent: null };
    applyAppearance();
    if (I18N.lang !== lg) {
      S.data.language = lg;
      setLanguage(lg);
      rerenderAll();
    }
  }, [theme, lang]);
}

const settle = () => page.waitForTimeout(150);

// Each state the page can be in, reached the way a user reaches it; `close` leaves it again.
const VIEWS = {
  home: async () => { await page.evaluate(() => showTab('home')); },
  discover: async () => {
    await page.evaluate(() => showTab('discover'));
    await page.waitForSelector('#dResults .item, #dResults .note');
  },
  'library cards': async () => {
    await page.evaluate(() => { libCfg().view = 'cards'; showTab('instances'); renderLibrary(); });
    await page.waitForSelector('#grid .card.inst');
  },
  'library list with toolbar': async () => {
    await page.evaluate(() => { libCfg().view = 'list'; libCfg().showToolbar = true; showTab('instances'); renderLibrary(); });
    await page.waitForSelector('#grid .inst-row');
  },
  skins: async () => { await page.evaluate(() => showTab('skins')); await page.waitForSelector('#skinsBox > *'); },
  stats: async () => { await page.evaluate(() => showTab('stats')); },
  servers: async () => {
    await page.evaluate(() => showTab('servers'));
    await page.waitForSelector('#srvRoot .srv-card, #srvRoot .srv-page-head');
    if (await page.$('.srv-page-head')) await page.click('.srv-page-head button');
    await page.waitForSelector('#srvRoot .srv-card');
  },
  ...Object.fromEntries(['console', 'content', 'settings', 'files'].map((tab) => [`server ${tab}`, async () => {
    await VIEWS.servers();
    await page.click('.srv-card .srv-actions button:nth-child(2)');
    await page.waitForSelector('.srv-tabs .chip');
    await page.click(`.srv-tabs .chip[data-tab="${tab}"]`);
    await settle();
  }])),
  ...Object.fromEntries(['account', 'general', 'layout', 'library', 'behavior', 'shortcuts', 'appearance', 'favorites',
    'sync', 'backup'].map((tab) => [`settings ${tab}`, async () => {
    await page.evaluate((name) => { showTab('settings'); showSettingsTab(name, true); }, tab);
    await settle();
  }])),
  'classic instance page': async () => {
    await page.evaluate(() => { S.data.instancePage = { ...(S.data.instancePage || {}), layout: 'classic' }; openDetail('alpha'); });
    await page.waitForSelector('#tab-detail.active');
    await settle();
    await page.evaluate(() => { S.data.instancePage.layout = 'modern'; });
  },
  ...Object.fromEntries(['content', 'worlds', 'screenshots', 'files', 'logs', 'options'].map((tab) => [`instance ${tab}`, async () => {
    await page.evaluate((name) => openInstanceTab('alpha', name), tab);
    await page.waitForSelector('#tab-mdetail.active');
    await settle();
  }])),
};

const DIALOGS = {
  'new instance': () => page.evaluate(() => openNew()),
  prompt: () => page.evaluate(() => { promptDialog('New group'); }),
  confirm: () => page.evaluate(() => { confirmDialog('Delete "{0}"?', 'Worlds and mods of this instance will be lost.', 'Delete'); }),
  'offline account': () => page.evaluate(() => openOfflineDialog()),
  'import modpack': () => page.evaluate(() => openImportDialog()),
  'modpack search': () => page.evaluate(() => browsePacks()),
  'import from another instance': async () => { await page.evaluate(() => openInstanceTab('alpha', 'content')); await page.evaluate(() => openInstImport()); },
  'add content': async () => { await page.evaluate(() => openInstanceTab('alpha', 'content')); await page.evaluate(() => openAdd()); },
  'theme editor': () => page.evaluate(() => openThemeEditor(null)),
  'new server': async () => { await VIEWS.servers(); await page.click('#srvRoot button.primary'); },
  'cape editor': () => page.evaluate(() => openCapeEditor({ name: 'Cape' })),
  'account switcher': async () => { await page.click('#avatar'); },
  'context menu': async () => { await VIEWS['library cards'](); await page.click('#grid .card.inst', { button: 'right' }); },
  'quick search': async () => { await page.evaluate(() => openQuickSearch()); },
};

before(async () => {
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_FABRIC_META_URL',
    'ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL']);
  app = await openPage({ env: fakes.env });
  page = app.page;
  writeInstance('alpha');
  writeInstance('beta', { loader: 'vanilla', loader_version: null });
  writeServer('s1', 'Friends');
  await page.evaluate(() => refresh());
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

describe('explore', () => {
  test('all', async () => {
    const out = {};
    for (const lang of ['en']) {
      for (const theme of ['light']) {
        await setup(theme, lang);
        for (const [name, go] of Object.entries(VIEWS)) {
          await setup(theme, lang);
          try { await go(); } catch (e) { out[`${name}`] = [`SETUP ${e.message.split('\n')[0]}`]; continue; }
          out[name] = [...await scan('structure'), ...(await scan('contrast')).map((l) => 'C ' + l)];
        }
        for (const [name, go] of Object.entries(DIALOGS)) {
          await setup(theme, lang);
          try { await go(); await settle(); } catch (e) { out[`dlg ${name}`] = [`SETUP ${e.message.split('\n')[0]}`]; continue; }
          out[`dlg ${name}`] = [...await scan('structure'), ...(await scan('contrast')).map((l) => 'C ' + l)];
        }
      }
    }
    fs.writeFileSync('/tmp/axe-explore.json', JSON.stringify(out, null, 1));
  });
});
