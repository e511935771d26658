// Languages in Chromium against zarvo-bridge: names given by users stay as they are, and a switch of language
// redraws every view, panel and open dialog.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { UI_DIR, openPage, startBridge } from './harness.mjs';
import { formattedTexts, nativeTexts } from './native_texts.mjs';

let bridge;
let app;
let tools;

// Names that are also keys of the German table.
const INSTANCE = 'Home';
const PLAYER = 'Stop';
const FILE = 'Settings';

before(async () => {
  // A stand-in for the Windows process list that reports the Bedrock game as running.
  tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-tasklist-'));
  fs.writeFileSync(path.join(tools, 'tasklist'), '#!/bin/sh\necho "Minecraft.Windows.exe   4242 Console"\n', { mode: 0o755 });
  bridge = await startBridge({ env: { PATH: `${tools}:${process.env.PATH}` } });
  const dir = path.join(bridge.dirs.data, 'Zarvo', 'instances', 'home');
  fs.mkdirSync(path.join(dir, 'game'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'game', FILE), 'x');
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({
    id: 'home', name: INSTANCE, mc_version: '1.20.1', loader: 'vanilla', loader_version: null, min_mem_mb: 512,
    max_mem_mb: 2048, extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null,
  }));
  assert.equal((await bridge.invoke('add_offline_account', { name: PLAYER })).status, 200);
  app = await openPage({ bridge });
});

after(async () => {
  await app?.close();
  await bridge?.stop();
  if (bridge) fs.rmSync(bridge.dirs.home, { recursive: true, force: true });
  if (tools) fs.rmSync(tools, { recursive: true, force: true });
});

// Every English text below `selector` (text nodes, titles, placeholders) that the German table would translate;
// `skip` names the fixture's own names.
function ENGLISH_LEFT([sel, skipped]) {
  const found = [];
  // A German text that is also an English key ("Start") is not counted.
  const shownGerman = new Set(Object.values(I18N.de));
  const german = (text) => Object.hasOwn(I18N.de, text) && !shownGerman.has(text) && !skipped.includes(text);
  for (const root of document.querySelectorAll(sel)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest('[hidden]')) continue;
      if (german(n.nodeValue.trim())) found.push(n.nodeValue.trim());
    }
    for (const e of [root, ...root.querySelectorAll('[title], [placeholder]')]) {
      for (const attr of ['title', 'placeholder']) if (german(e.getAttribute(attr) || '')) found.push(`${attr}=${e.getAttribute(attr)}`);
    }
  }
  return found;
}
const englishLeft = (selector, skip = []) => app.page.evaluate(ENGLISH_LEFT, [selector, skip]);

// What englishLeft finds once the view drawn in `selector` shows text and holds no English, or once that has
// not come within the bound (parts of a view fill in when their answer came).
async function englishLeftOnceDrawn(selector, skip = []) {
  const drawn = `(() => { const roots = [...document.querySelectorAll(${JSON.stringify(selector)})];
    return roots.some((r) => r.textContent.trim() !== '') && (${ENGLISH_LEFT})(${JSON.stringify([selector, skip])}).length === 0; })()`;
  await app.page.waitForFunction(drawn, null, { timeout: 3000 }).catch(() => {});
  return englishLeft(selector, skip);
}

// Switches the language the way the Interface tab's choice does.
function chooseLanguage(code) {
  return app.page.evaluate((lang) => {
    const select = document.querySelector('select[data-path="language"]');
    select.value = lang;
    select.dispatchEvent(new Event('change'));
  }, code);
}

describe('languages', () => {
  test('in German, player, instance and file names read as they were given', async () => {
    await app.page.evaluate(async () => {
      S.data.sidebar.pinnedInstances = ['home'];
      showTab('settings');
      showSettingsTab('layout', true);
    });
    await chooseLanguage('de');
    await app.page.evaluate(async () => {
      showSettingsTab('account', true);
      await showAccount();
      await refresh();
      document.querySelector('#avatar').click();
      await openInstanceTab('home', 'files');
    });
    await app.page.waitForSelector('#fRows .f-name');
    const shown = await app.page.evaluate(() => ({
      account: document.querySelector('#set-account .acc-name').textContent,
      popup: document.querySelector('#accPop .acc-pop-row .grow').textContent,
      card: [document.querySelector('#grid .inst h4').textContent, document.querySelector('#grid .inst h4').title],
      pin: document.querySelector('#navPins .pin').title,
      file: [document.querySelector('#fRows .f-name').textContent, document.querySelector('#fRows .f-name').title],
    }));
    assert.deepEqual(shown, {
      account: PLAYER, popup: PLAYER, card: [INSTANCE, INSTANCE], pin: INSTANCE, file: [FILE, FILE],
    });
    await app.page.evaluate(() => { document.querySelector('#accPop').hidden = true; });
    await chooseLanguage('en');
  });

  test('a switch of language redraws every view, settings tab, the instance tabs and an open dialog', async () => {
    await app.page.evaluate(() => { showTab('settings'); showSettingsTab('layout', true); });
    await chooseLanguage('en');
    await app.page.evaluate(async () => {
      await openInstanceTab('home', 'options');
      showTab('settings');
      showSettingsTab('general', true);
      showSettingsTab('account', true);
      showSettingsTab('layout', true);
      openNew();
      document.querySelector('#newName').value = 'Typed before';
    });
    await chooseLanguage('de');
    const names = [INSTANCE, PLAYER, FILE];
    assert.deepEqual(await englishLeft('#newDialog', names), []);
    assert.equal(await app.page.$eval('#newName', (e) => e.value), 'Typed before');
    await app.page.evaluate(() => document.querySelector('#newDialog').close());
    const left = {};
    for (const tab of await app.page.evaluate(() => SET_TABS.map((s) => s.id))) {
      await app.page.evaluate((id) => showSettingsTab(id, true), tab);
      left[`settings/${tab}`] = await englishLeftOnceDrawn(`#set-${tab}, #setHead`, names);
    }
    await app.page.evaluate(() => openInstanceTab('home', 'options'));
    left.instanceTabs = await englishLeft('#mTabs, #m-options', names);
    for (const view of ['home', 'instances', 'stats']) {
      await app.page.evaluate((v) => showTab(v), view);
      left[view] = await englishLeftOnceDrawn(`#tab-${view}`, names);
    }
    const expected = Object.fromEntries(Object.keys(left).map((k) => [k, []]));
    assert.deepEqual(left, expected);
    await chooseLanguage('en');
  });

  test('the classic content view takes the new language where it stands: note, placeholders and labels', async () => {
    await app.page.evaluate(() => { showTab('settings'); showSettingsTab('layout', true); });
    await chooseLanguage('en');
    await app.page.evaluate(() => setCfg('instancePage.layout', 'classic'));
    const view = () => app.page.evaluate(() => ({
      note: document.querySelector('#modsNote').hidden ? null : document.querySelector('#modsNote').textContent,
      search: document.querySelector('#modSearch').placeholder,
      installed: document.querySelector('#installedSearch').placeholder,
    }));
    const cases = [
      ['mod', { note: 'Mods brauchen einen Mod-Loader. Erstelle eine neue Instanz mit Fabric, Quilt, Forge oder NeoForge.',
        search: 'Mods auf Modrinth suchen…', installed: 'Installierte Mods durchsuchen…' }],
      ['resourcepack', { note: null, search: 'Ressourcenpakete auf Modrinth suchen…', installed: 'Installierte Ressourcenpakete durchsuchen…' }],
    ];
    for (const [sub, german] of cases) {
      await app.page.evaluate(async (k) => {
        await openDetail('home');
        showClassicSub(k);
      }, sub);
      await app.page.waitForFunction((k) => currentTab === 'detail' && kind === k, sub);
      assert.notDeepEqual(await view(), german, sub);
      await chooseLanguage('de');
      assert.deepEqual(await view(), german, sub);
      assert.deepEqual(await englishLeft('#tab-detail', [INSTANCE, PLAYER, FILE]), [], sub);
      await chooseLanguage('en');
      assert.equal((await view()).search, sub === 'mod' ? 'Search mods on Modrinth…' : 'Search resource packs on Modrinth…', sub);
    }
    await app.page.evaluate(() => setCfg('instancePage.layout', 'modern'));
  });

  test("Home's update rows take the new language without a new check", async () => {
    await app.page.evaluate(() => { showTab('settings'); showSettingsTab('layout', true); });
    await chooseLanguage('en');
    const calls = await app.page.evaluate(() => {
      const inst = { id: 'home', name: 'Home', mc_version: '1.20.1', loader: 'vanilla', modpack: null };
      renderUpdateRows([{ inst, pack: { current: '1.0', latest: '1.2' }, count: 2 }]);
      window.__checks = 0;
      const core = window.__BRIDGE__.core;
      const original = core.invoke.bind(core);
      core.invoke = (cmd, args) => {
        if (cmd === 'check_updates' || cmd === 'check_modpack_update') window.__checks++;
        return original(cmd, args);
      };
      showTab('home');
      return window.__checks;
    });
    assert.equal(calls, 0);
    const row = () => app.page.evaluate(() => [...document.querySelectorAll('#homeUpdates .home-row')].map((r) =>
      [r.querySelector('.t').textContent, r.querySelector('.d').textContent, [...r.querySelectorAll('button')].map((b) => b.textContent)]));
    assert.deepEqual(await row(), [['Home', 'Modpack 1.0 → 1.2 · 2 content updates', ['Update modpack', 'Open']]]);
    await chooseLanguage('de');
    const german = await app.page.evaluate(() => [tr('Update modpack'), tr('Open')]);
    assert.deepEqual(await row(), [['Home', 'Modpack 1.0 → 1.2 · 2 Inhalts-Updates', german]]);
    assert.equal(await app.page.evaluate(() => window.__checks), 0);
    await chooseLanguage('en');
    await app.page.evaluate(() => { homeUpdateRows = null; });
  });

  test('the status line shows what it showed in the language chosen, names and outside texts kept', async () => {
    await app.page.evaluate(() => { showTab('settings'); showSettingsTab('layout', true); });
    await chooseLanguage('en');
    // [what the page shows, English, German]; the first entry names a call of `show` below.
    const cases = [
      ['a key', 'Client ID saved', 'Client-ID gespeichert'],
      ['a native refusal the table knows', 'Stop the instance before deleting it', 'Stoppe die Instanz, bevor du sie löschst'],
      ['a template with a name', `${PLAYER} is running`, `${PLAYER} läuft`],
      ['a raw line made of templates', `Installing ${INSTANCE}… (2 more queued)`, `Installiere ${INSTANCE}… (noch 2 in der Warteschlange)`],
      // A title from outside, shown raw, is no key even when it reads like one.
      ['a raw title', INSTANCE, INSTANCE],
      ['the crash notice', `${INSTANCE} crashed (exit code 1). Click here to see the log.`,
        `${INSTANCE} ist abgestürzt (Exit-Code 1). Klick hier, um das Log zu sehen.`],
    ];
    const show = (which) => app.page.evaluate(([w, player, instance]) => {
      if (w === 'a key') setStatus('Client ID saved');
      else if (w === 'a native refusal the table knows') setStatus('Stop the instance before deleting it', true);
      else if (w === 'a template with a name') setStatus(t('{0} is running', [player]));
      else if (w === 'a raw line made of templates') statusRaw(t('Installing {0}…{1}', [instance, t(' ({0} more queued)', [2])]));
      else if (w === 'a raw title') statusRaw(instance);
      else showCrash('home', 1);
    }, [which, PLAYER, INSTANCE]);
    const shown = () => app.page.$eval('#status', (e) => [e.textContent, e.classList.contains('link')]);
    try {
      for (const [call, english, german] of cases) {
        const link = call === 'the crash notice';
        await show(call);
        assert.deepEqual(await shown(), [english, link], call);
        await chooseLanguage('de');
        assert.deepEqual(await shown(), [german, link], call);
        await chooseLanguage('en');
        assert.deepEqual(await shown(), [english, link], call);
      }
      // Set in German, shown in English after the switch; a line written over since is left as it is.
      await chooseLanguage('de');
      await app.page.evaluate(() => setStatus(t('Everything is up to date')));
      assert.equal(await app.page.textContent('#status'), 'Alles ist aktuell');
      await chooseLanguage('en');
      assert.equal(await app.page.textContent('#status'), 'Everything is up to date');
      await app.page.evaluate(() => { document.querySelector('#status').textContent = 'written over'; });
      await chooseLanguage('de');
      assert.equal(await app.page.textContent('#status'), 'written over');
    } finally {
      await chooseLanguage('en');
      await app.page.evaluate(() => setStatus(''));
    }
  });

  test('the texts of searches and of the file dialogs have German entries', async () => {
    const missing = await app.page.evaluate(() =>
      ['Searching…', 'Nothing found.', 'Zarvo theme', 'Zarvo backup', 'Image'].filter((k) => !Object.hasOwn(I18N.de, k)));
    assert.deepEqual(missing, []);
  });
});

// Words the page shows for one thing must not read as another thing of the same screen.
describe('wording', () => {
  const speak = (code) => app.page.evaluate((c) => setLanguage(c), code);
  // The card menu's entries that mark the instance as a favourite and that install the favourite mods into it.
  const favouriteEntries = () => app.page.evaluate(() => {
    const inst = LIB.list.find((i) => i.id === 'home');
    showCtx(10, 10, inst);
    const items = [...document.querySelectorAll('#ctx .ctx-item')];
    const pick = (key) => {
      const b = items.find((i) => i.textContent === tr(key));
      return { text: b.textContent, title: b.title };
    };
    const shown = { marks: pick('Add to favorites'), installs: pick('Add favorites…') };
    hideCtx();
    return shown;
  });
  const words = (text) => new Set(text.toLowerCase().replace(/…/g, '').split(/\s+/).filter(Boolean));
  const ownWords = (a, b) => [...words(a)].filter((w) => !words(b).has(w));

  test('the card menu\'s two favourites entries tell themselves apart', async () => {
    // English keeps its two texts; the installing entry says what it does on hover.
    const en = await favouriteEntries();
    assert.ok(en.installs.title && en.installs.title !== en.marks.title, JSON.stringify(en));
    try {
      await speak('de');
      const de = await favouriteEntries();
      // Neither reads as the other with a word left out.
      assert.ok(ownWords(de.marks.text, de.installs.text).length && ownWords(de.installs.text, de.marks.text).length,
        JSON.stringify(de));
      assert.notEqual(de.installs.title, en.installs.title, 'the hint reads in German');
    } finally {
      await speak('en');
    }
  });

  test('a button that opens a project\'s page does not read as the Library\'s view, and follows a switch', async () => {
    try {
      await speak('de');
      const shown = await app.page.evaluate(() => {
        const row = hitRow({ title: 'Sodium', slug: 'sodium', project_id: 'AANobbMI', author: 'x', downloads: 1 }, 'mod', () => {});
        row.id = 'wordingRow';
        document.body.append(row);
        return { button: row.querySelector('.m-btn').textContent, setting: tr('View') };
      });
      assert.notEqual(shown.button, shown.setting);
      assert.ok(!shown.button.includes('\u0004'), JSON.stringify(shown.button));
      await speak('en');
      assert.equal(await app.page.textContent('#wordingRow .m-btn'), 'View');
    } finally {
      await speak('en');
      await app.page.evaluate(() => document.querySelector('#wordingRow')?.remove());
    }
  });

  test('the page spells the data-pack kind one way in its English texts', () => {
    const found = [];
    for (const file of fs.readdirSync(UI_DIR).filter((f) => /\.(js|html)$/.test(f))) {
      const text = fs.readFileSync(path.join(UI_DIR, file), 'utf8');
      // String literals and the markup's own texts; comments are prose and may say it either way.
      const texts = [...text.matchAll(/(['"`])((?:(?!\1)[^\\\n]|\\.)*)\1|>([^<>]+)</g)].map((m) => m[2] ?? m[3]);
      for (const shown of texts) if (/\bdata packs?\b/i.test(shown)) found.push(`${file}: ${shown.trim()}`);
    }
    assert.deepEqual(found, []);
  });
});

describe('the German table', () => {
  test('every key stands in it once', () => {
    const text = fs.readFileSync(path.join(UI_DIR, 'i18n.de.js'), 'utf8');
    // String literals in their order, comments skipped: a string followed by a colon is a key.
    const keys = [];
    for (const m of text.matchAll(/\/\/[^\n]*|"((?:[^"\\\n]|\\.)*)"(\s*:)?/g)) {
      if (m[2]) keys.push(JSON.parse(`"${m[1]}"`));
    }
    const twice = [...new Set(keys.filter((k, i) => keys.indexOf(k) !== i))];
    assert.deepEqual(twice, []);
    const table = { I18N: {} };
    vm.runInNewContext(text, table);
    assert.equal(keys.length, Object.keys(table.I18N.de).length, 'the scan found every key of the table');
  });

  test('every text the native side answers with is shown in German', () => {
    const page = { window: {} };
    page.window = page;
    vm.createContext(page);
    for (const script of ['i18n.js', 'i18n.de.js']) vm.runInContext(fs.readFileSync(path.join(UI_DIR, script), 'utf8'), page);
    vm.runInContext("I18N.lang = 'de'", page);
    const texts = nativeTexts();
    // The collection reads every throw and failure of the page's subsystems and the recovery's texts.
    assert.ok(texts.size > 100, `${texts.size} texts found`);
    // Each text has its entry, and the page's lookup applies it: a fixed text reads as its entry, a template
    // filled with values as its German template filled with the same values. Templates the table holds that other
    // native code builds are looked up the same way.
    const de = vm.runInContext('I18N.de', page);
    const built = [...formattedTexts()].filter(([key]) => key.includes('{0}') && de[key] !== undefined && !texts.has(key));
    assert.ok(built.length > 0, 'templates of the table built outside the throws');
    const VALUES = ['127.0.0.1:54819', '404', '1.20.1', 'Alpha'];
    const fill = (text) => text.replace(/\{(\d)\}/g, (whole, n) => VALUES[n]);
    const untranslated = [...texts, ...built].filter(([key]) => de[key] === undefined || page.tNative(fill(key)) !== fill(de[key]))
      .map(([key, file]) => `${file}: ${JSON.stringify(key)} reads ${JSON.stringify(de[key] === undefined ? null : page.tNative(fill(key)))}`);
    assert.deepEqual(untranslated, [], `native texts without a German entry, or shown otherwise:\n${untranslated.join('\n')}`);
  });

  test('the Bedrock refusals of the native side are shown in German', async () => {
    const page = app.page;
    const refusal = (command, args) => page.evaluate(async ([c, a]) => {
      try {
        await window.__BRIDGE__.core.invoke(c, a);
        return null;
      } catch (e) {
        // Every Bedrock action shows its failure this way.
        setStatus(errText(e), true);
        return [errMessage(e), document.querySelector('#status').textContent];
      }
    }, [command, args]);
    const made = await bridge.invoke('bedrock_create', { name: 'Spare' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const cases = [
      ['bedrock_play', { id: 'default' }, 'Bedrock instances work on Windows only', 'Bedrock-Instanzen funktionieren nur unter Windows'],
      ['bedrock_play', { id: 'gone' }, 'This instance does not exist', 'Diese Instanz gibt es nicht'],
      ['bedrock_duplicate', { id: made.body.id }, 'Close Minecraft Bedrock first', 'Schließe zuerst Minecraft Bedrock'],
      ['bedrock_import_file', { id: 'default', path: '/nowhere/world.zip' }, 'Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file',
        'Wähle eine .mcpack-, .mcaddon-, .mcworld- oder .mctemplate-Datei'],
      ['bedrock_create', { name: '   ' }, 'Give the instance a name', 'Gib der Instanz einen Namen'],
      ['bedrock_rename', { id: made.body.id, name: 'x'.repeat(41) }, 'The name is too long (40 characters at most)',
        'Der Name ist zu lang (höchstens 40 Zeichen)'],
    ];
    await page.evaluate(() => setLanguage('de'));
    try {
      for (const [command, args, english, german] of cases) {
        assert.deepEqual(await refusal(command, args), [english, german], command);
      }
    } finally {
      await page.evaluate(() => { setLanguage('en'); setStatus(''); });
    }
  });
});
