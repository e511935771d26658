// The page's classic scripts share one global scope. Each keeps its own names to itself, runs in strict mode and
// hands to the others only the names listed here: the page's shared state, its cross-script functions and what
// the browser tests reach. A name that slips out, or one that two scripts both define, fails here.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_DIR } from './harness.mjs';
import { readScopes } from './page_scope.mjs';

const SHARED = {
  'i18n.js': `I18N LANGS isolateBidi t tFilled tNative tr locale indexStatic I18N_KEY textSource markSource setLanguage`,
  'i18n.de.js': ``,
  'settings.js': `customThemes shownBackground zoomChain uiDefaults S isPlainObject loadSettings saveSettingsSoon
    flushSettings flushPendingSave getCfg putCfg setCfg peekMeta instMeta BUILTIN_THEMES loadThemes prefersDark
    findTheme activeTheme expandHex accentVars themeVars accentStyle setVars applyLook applyAppearance textOnMix accentOn`,
  'feed.js': `PAGE noteEl createFeed renderPagerInto`,
  'app.js': `currentTab SYS_MB versionsToken updateTimer play invoke invokeList listen win $ games names errMessage errText el
    plainEl named keyActivated labelBy svg icon anyStarting registerView showTab NAV normalizeList buildNav fitNavLabels
    buildPins markNav confirmDialog promptDialog setStatus showError toast notify rerenderAll fmtPlaytime fmtCount fmtSize
    openNew loadWorldsTab F loadFilesTab toggleGame showProgress showCrash onGameExited QS qsScore qsRows
    openQuickSearch comboFromEvent scheduleUpdateChecks initialUpdateCheck symbolEl`,
  'library.js': `LIB icons LOADER_NAMES updateButtons loaderName loaderLabel loadIcons coverCss coverGradient coverStyle
    coverEl refresh libCfg libGroups instTags localeTag fmtDate sortedInstances LIB_VIEWS LIB_SORTS renderLibrary
    renderLibraryItems textChip playButton dropBefore addGroup deleteGroup showCtx hideCtx duplicateInstance remove
    HOME_SECTIONS applyHomeLayout loadHome`,
  'pages.js': `current M activeMTab installToken kind world M_TABS installedMods installedIds updates searchTimer layout
    openDetail openInstanceTab openClassic showClassicSub openModern renderMHeader refreshMHeader applyInstanceTabs
    setMTab M_KINDS statusRaw remoteIcon installKey queueInstall CF CQ loadKind mOpenVersions setMFilter loadContent
    renderMRows B BF BQ openAdd modrinthPage fillOptions fillOVersions applyInstallation syncRam addTag SH LOG stopLogs
    pollLog parseEnvLines`,
  'skins.js': `DEFAULT_SKINS SK imageCache fnv64Hex bytesFromDataUrl b64FromBytes loadImage drawSkin drawBackView
    drawCapeFlat capeFace previewSkinSource loadSkins renderSkins skinSection skinCard skinAction dropZone nameEl
    addDropped addPicked addedToast skinsCfg expandSection figure skinsDrawn`,
  'capes.js': `CP CE CAPE_RECTS PALETTE inCapeMask loadCapes previewCape capeSections openCapeEditor closeCapeEditor
    saveCape cePaint ceLine ceFill ceRemember ceUndo ceRedo cePointer cePreviewSoon ceGuideSvg`,
  'favorites.js': `favKindOk favStar sanitizeFavorites buildFavorites offerFavorites runFavorites`,
  'settingsui.js': `ACC settingsTab buildBehavior headFromSkin showAccount loadClientId activeAccount renderAccounts
    renderAccPop openAccountSettings openOfflineDialog buildLoginDialog buildSync offerInstanceSync SET_TABS SETS panel
    ctl selCtl buildSettingsTab showSettingsTab onSettingsShown themeIdFor openThemeEditor exportBackup importBackup
    loadStats`,
  'extras.js': `importing homePacksLoaded homePacksLoading homeUpdateRows iiInstances iiState setImporting runImport IMP
    openImportDialog showLaunchers loadLaunchers installModpackFrom PK PF browsePacks loadHomePacks checkPackUpdate
    drawPackBanner runModpackUpdate exportPack D DF initDiscover setDiscoverType discoverSearch hitRow
    openInstallDialog checkAllUpdates redrawUpdateRows renderUpdateRows instChoiceLabel openInstImport BR loadBedrock
    renderBedrockSection brRow brPlay brRestore brOpen brFill`,
  'servers.js': ``,
  'updater.js': ``,
  'boot.js': `booting`,
};

const words = (text) => text.split(/\s+/).filter(Boolean);
const described = (globals) => globals.map((g) => `${g.how} ${g.name}`).sort();

describe('reading the scopes of a script', () => {
  const cases = [
    ['declarations at the top level, of every kind',
      `function f() {} var v; let l; const c = 1, { d, e: [g] } = {}; class K {}`,
      ['top-level K', 'top-level c', 'top-level d', 'top-level f', 'top-level g', 'top-level l', 'top-level v']],
    ['names inside a wrapper stay there',
      `(() => { 'use strict'; function f() {} const c = 1; let l; var v; class K {} l = c; v = f; })();`, []],
    ['members of window and globalThis, and what Object.assign hands to window',
      `(() => { const a = 1; function b() {} window.w = a; globalThis.g = b; Object.assign(window, { a, b }); })();`,
      ['window a', 'window b', 'window g', 'window w']],
    ['a window that the script declares itself is not the global one',
      `(() => { const window = {}; window.w = 1; Object.assign(window, { w: 2 }); })();`, []],
    ['assignments to names declared nowhere, however they are written',
      `(() => { function f() { a = 1; b += 1; c++; for (d of []) ; for (e in {}) ; ({ g, h: [i] } = {}); } })();`,
      ['undeclared a', 'undeclared b', 'undeclared c', 'undeclared d', 'undeclared e', 'undeclared g',
        'undeclared i']],
    ['parameters, catch, loop heads, blocks, switch cases and destructuring are local',
      `(() => { function f(a, { b, c: [d] } = {}, ...e) { a = b = d = e = 1; try {} catch ({ message }) { message = 1; }
        for (let i = 0; i < 1; i++) i = 2; for (const k of []) k; { let z; z = 1; }
        switch (a) { case 1: let s; s = 1; } const { p, q: r } = {}; r = p; } })();`, []],
    ['a name declared in one function does not cover a write in another',
      `(() => { function f() { let n; n = 1; } function g() { n = 2; } })();`, ['undeclared n']],
    ['var reaches the whole function, out of its block',
      `(() => { function f() { if (f) { var v; } v = 1; { function inner() {} } } })();`, []],
    ['a block-level name does not reach past its block',
      `(() => { function f() { { let b; } b = 1; } })();`, ['undeclared b']],
    ['a named function expression and a class expression know their own name only inside',
      `(() => { const f = function me() { me(); }; const K = class Self { m() { return Self; } }; me = 1; Self = 2; })();`,
      ['undeclared Self', 'undeclared me']],
    ['a write inside a class method is seen',
      `(() => { class K { m() { k = 1; } static { s = 1; } } })();`, ['undeclared k', 'undeclared s']],
  ];
  for (const [what, source, expected] of cases) {
    test(what, () => assert.deepEqual(described(readScopes(source).globals), expected));
  }

  test('functions outside strict code are reported by line, those inside it are not', () => {
    const cases = [
      ['function f() {}\nconst g = () => {};', [1, 2]],
      ['(() => {\n  \'use strict\';\n  function f() { return () => function () {}; }\n})();', []],
      ['\'use strict\';\nfunction f() {}', []],
      ['class K {\n  m() { return function () {}; }\n}', []],
      ['(() => {\n  function f() {}\n})();', [1, 2]],
    ];
    for (const [source, lines] of cases) assert.deepEqual(readScopes(source).sloppy, lines, source);
  });

  test('names used without a declaration are found, with whether they are written', () => {
    const { free } = readScopes(`(() => { const own = 1; function f(p) { other(p, own); shared = seen; } })();`);
    assert.deepEqual(Object.fromEntries([...free].map(([n, v]) => [n, v.written])),
      { other: false, shared: true, seen: false });
  });
});

describe('the page scripts', () => {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  const read = Object.fromEntries(scripts.map((s) => [s, readScopes(fs.readFileSync(path.join(UI_DIR, s), 'utf8'))]));
  const defined = (s) => read[s].globals.filter((g) => g.how !== 'undeclared');

  test('the list covers exactly the scripts the page loads, in its order', () => {
    assert.deepEqual(scripts, Object.keys(SHARED));
  });

  test('every function of every script runs in strict mode', () => {
    const sloppy = scripts.filter((s) => read[s].sloppy.length).map((s) => `${s}: lines ${read[s].sloppy.join(', ')}`);
    assert.deepEqual(sloppy, []);
  });

  test('each script puts into the global scope its listed names and no others', () => {
    const users = (name, owner) => scripts.filter((s) => s !== owner && read[s].free.has(name));
    const wrong = [];
    for (const s of scripts) {
      const listed = new Set(words(SHARED[s]));
      const actual = new Set(defined(s).map((g) => g.name));
      for (const g of defined(s)) {
        if (!listed.has(g.name)) {
          const by = users(g.name, s);
          wrong.push(`${s}:${g.line} leaks ${g.name}${by.length ? ` (used by ${by.join(', ')}: list it)` : ''}`);
        }
      }
      for (const name of listed) if (!actual.has(name)) wrong.push(`${s} no longer defines the listed ${name}`);
    }
    assert.deepEqual(wrong, []);
  });

  test('no name is defined twice, in one script or across two', () => {
    const where = new Map();
    for (const s of scripts) {
      for (const g of defined(s)) where.set(g.name, [...(where.get(g.name) || []), `${s}:${g.line}`]);
    }
    const twice = [...where].filter(([, at]) => at.length > 1).map(([name, at]) => `${name} at ${at.join(' and ')}`);
    assert.deepEqual(twice, []);
  });

  test('a script assigns only to global names that a page script defines', () => {
    const all = new Set(scripts.flatMap((s) => defined(s).map((g) => g.name)));
    const stray = scripts.flatMap((s) => read[s].globals.filter((g) => g.how === 'undeclared' && !all.has(g.name))
      .map((g) => `${s}:${g.line} assigns the undeclared ${g.name}`));
    assert.deepEqual(stray, []);
  });
});
