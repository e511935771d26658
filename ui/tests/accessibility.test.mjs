// An accessibility engine (axe-core) over every view and every dialog of the page, in both languages and in each
// shipped theme, against zarvo-bridge with fixture instances and servers and the loopback fakes. Every WCAG 2 A
// and AA rule must hold; the brand lettering of the title bar is a logo and exempt. Anything shown with the pointer
// cursor must be reachable by keyboard too.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands, startFakes } from './harness.mjs';

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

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

// The smallest PNG there is: one grey pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==', 'base64');

function writeServer(id, name) {
  const dir = path.join(app.bridge.dirs.data, 'net.pellorin.zarvo', 'servers', id);
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.json'),
    JSON.stringify({ id, name, software: 'paper', mc_version: '1.21.4', created: 1 }));
}

// Runs the engine over the document, every WCAG 2 A and AA rule at once. Resolves one line per failing element:
// the rule and the element's target; for colour contrast, the element by its tag, id and classes with the two
// colours and the ratio they read at.
async function scan() {
  return page.evaluate(async ([source, tags]) => {
    if (!window.axe) (0, eval)(source);
    const context = { exclude: [['#titlebar .brand']] };
    const result = await window.axe.run(context, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'], elementRef: true });
    const found = { structure: [], contrast: [] };
    const named = (e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') + [...e.classList].map((c) => `.${c}`).join('');
    for (const v of result.violations) {
      for (const node of v.nodes) {
        if (v.id === 'color-contrast') {
          const data = node.any.find((check) => check.id === 'color-contrast')?.data || {};
          found.contrast.push(`${named(node.element)} ${data.fgColor} on ${data.bgColor} ${data.contrastRatio}:1`);
        } else found.structure.push(`${v.id} ${node.target.join(' ')}`);
      }
    }
    return found;
  }, [AXE_SOURCE, WCAG_TAGS]);
}

// Elements shown with the pointer cursor, which says "click me", that the keyboard cannot reach: neither they
// nor an element around them take the focus. Under an open modal dialog only the dialog counts.
async function mouseOnly() {
  return page.evaluate(() => {
    const FOCUSABLE = 'button, a[href], input, select, textarea, summary, label, [tabindex]:not([tabindex="-1"])';
    const root = [...document.querySelectorAll('dialog[open]')].pop() || document.body;
    const found = [];
    for (const node of root.querySelectorAll('*')) {
      if (!node.getClientRects().length || getComputedStyle(node).cursor !== 'pointer') continue;
      if (node.closest(FOCUSABLE)) continue;
      // The quick search's rows are chosen with the arrows from its field, which keeps the focus.
      if (node.closest('#qsList')) continue;
      if (getComputedStyle(node).visibility === 'hidden') continue;
      const parent = node.parentElement;
      // The pointer cursor is inherited: only the outermost element that shows it counts.
      if (parent && getComputedStyle(parent).cursor === 'pointer' && !parent.closest(FOCUSABLE)) continue;
      found.push(node.tagName.toLowerCase() + (node.id ? `#${node.id}` : '') + [...node.classList].map((c) => `.${c}`).join(''));
    }
    return found;
  });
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

// A state is judged once the page has drawn it: every command it sent has answered and nothing of it moves (a
// transition or animation), two frames in a row. The page's commands are counted on their way out (see `before`).
function settle() {
  return page.waitForFunction(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
    resolve(window.__commandsOut === 0 && !document.getAnimations().some((a) => a.playState === 'running'))))),
  null, { timeout: 10000 });
}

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
  'library in groups': async () => {
    await page.evaluate(() => {
      libCfg().view = 'cards';
      libCfg().groups = [{ id: 'g1', name: 'Survival', collapsed: false }];
      instMeta('alpha').group = 'g1';
      showTab('instances');
      renderLibrary();
    });
    await page.waitForSelector('#grid .lib-head');
    await page.evaluate(() => { libCfg().groups = []; delete instMeta('alpha').group; });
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
  'Microsoft login': () => page.evaluate(() => { buildLoginDialog(); $('#loginDialog').showModal(); }),
  'import modpack': () => page.evaluate(() => openImportDialog()),
  'modpack search': () => page.evaluate(() => browsePacks()),
  'import from another instance': async () => {
    await page.evaluate(() => openInstanceTab('alpha', 'content'));
    await page.evaluate(() => openInstImport());
  },
  'add content': async () => {
    await page.evaluate(() => openInstanceTab('alpha', 'content'));
    await page.evaluate(() => openAdd());
    await page.waitForSelector('#addDialog .item, #addDialog .note');
  },
  'install a project': () => page.evaluate(() => openInstallDialog({ project_id: 'AANobbMI', slug: 'sodium', title: 'Sodium',
    description: 'Fast', author: 'Jelly', downloads: 10, icon_url: null }, 'mod')),
  favorites: () => page.evaluate(() => {
    S.data.favorites = { onCreate: 'ask', items: [{ projectId: 'AANobbMI', kind: 'mod', title: 'Sodium' }] };
    offerFavorites(LIB.list.find((i) => i.id === 'alpha'), true);
  }),
  'theme editor': () => page.evaluate(() => openThemeEditor(null)),
  'new server': async () => { await VIEWS.servers(); await page.click('#srvRoot button.primary'); },
  'add to a server': async () => {
    await VIEWS['server content']();
    await page.click('#srvRoot .srv-body .srv-actions button.primary');
    await page.waitForSelector('#srvAddDialog[open]');
  },
  'cape editor': () => page.evaluate(() => openCapeEditor({ name: 'Cape' })),
  'account switcher': () => page.click('#avatar'),
  'context menu': async () => { await VIEWS['library cards'](); await page.click('#grid .card.inst', { button: 'right' }); },
  'quick search': () => page.evaluate(() => openQuickSearch()),
  'screenshot viewer': async () => {
    await page.evaluate(() => openInstanceTab('alpha', 'screenshots'));
    await page.waitForSelector('#shGrid .shot');
    await page.click('#shGrid .shot');
    await page.waitForFunction(() => !!document.querySelector('#vImg').getAttribute('src'));
  },
  'versions of a mod': async () => {
    await page.evaluate(() => openInstanceTab('alpha', 'content'));
    await page.waitForSelector('#mRows .m-row');
    await page.evaluate(() => mOpenVersions(M.items.find((e) => e.project_id)));
    await page.waitForSelector('#versionDialog[open] .item');
  },
};

// Every state in turn, in one theme and language: resolves the failures as "state: rule target", those of the
// colour-contrast rule apart from those of all other rules.
async function scanAll(theme, lang) {
  const found = { structure: [], contrast: [], mouseOnly: [] };
  const states = [...Object.entries(VIEWS), ...Object.entries(DIALOGS).map(([name, go]) => [`dialog ${name}`, go])];
  for (const [name, go] of states) {
    await setup(theme, lang);
    await go();
    await settle();
    const lines = { ...(await scan()), mouseOnly: await mouseOnly() };
    for (const kind of ['structure', 'contrast', 'mouseOnly']) found[kind].push(...lines[kind].map((line) => `${name}: ${line}`));
  }
  return found;
}

// Every shipped theme once, the two languages taking turns: each state is scanned in both languages and in each theme.
const PASSES = [['en', 'zarvo-violet'], ['de', 'midnight'], ['en', 'amoled'], ['de', 'light']];
const passes = {};
const pass = (lang, theme) => (passes[`${lang} ${theme}`] ??= scanAll(theme, lang));

before(async () => {
  fakes = await startFakes(['ZARVO_VERSION_META_URL', 'ZARVO_LIBRARIES_URL', 'ZARVO_ASSETS_URL', 'ZARVO_FABRIC_META_URL',
    'ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL']);
  app = await openPage({ env: fakes.env });
  page = app.page;
  await page.evaluate(() => {
    const core = window.__BRIDGE__.core;
    const send = core.invoke.bind(core);
    window.__commandsOut = 0;
    core.invoke = (...args) => {
      window.__commandsOut++;
      return Promise.resolve().then(() => send(...args)).finally(() => { window.__commandsOut--; });
    };
  });
  writeInstance('alpha');
  writeInstance('beta', { loader: 'vanilla', loader_version: null });
  const shots = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'alpha', 'game', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  fs.writeFileSync(path.join(shots, '2024-01-01_12.00.00.png'), PIXEL);
  writeServer('s1', 'Friends');
  await page.evaluate(() => refresh());
  await pageCommands(page).ok('install_mod', { id: 'alpha', kind: 'mod', world: null, projectId: 'AANobbMI' });
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

describe('accessibility engine', () => {
  for (const [lang, theme] of PASSES) {
    test(`no WCAG A or AA rule fails in any view or dialog (${lang}, ${theme})`, async () => {
      assert.deepEqual((await pass(lang, theme)).structure, []);
    });
  }

  test('nothing that invites a click is out of the keyboard\'s reach', async () => {
    assert.deepEqual((await pass('en', 'zarvo-violet')).mouseOnly, []);
  });

  test('colour contrast: every text reads in every view and dialog, in each theme and language', async () => {
    const found = [];
    for (const [lang, theme] of PASSES) found.push(...(await pass(lang, theme)).contrast.map((line) => `${lang} ${theme}: ${line}`));
    assert.deepEqual(found, []);
  });
});

