// Texts and fit as a user meets them, in Chromium against zarvo-bridge: controls that stay inside their panels and
// dialogs at the window sizes the page is made for, icons the page draws itself, and texts of the native side that
// reach the German page.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageCommands } from './harness.mjs';

const VIEWPORTS = [{ width: 980, height: 640 }, { width: 1280, height: 800 }];

// How far each of `inner` lies outside the visible box of `outer` (0 when inside), in pixels.
function overhang(page, outer, inner) {
  return page.evaluate(([o, i]) => {
    const box = document.querySelector(o).getBoundingClientRect();
    return Array.from(document.querySelectorAll(i), (node) => {
      const r = node.getBoundingClientRect();
      return Math.max(0, box.left - r.left, r.right - box.right, box.top - r.top, r.bottom - box.bottom);
    });
  }, [outer, inner]);
}

for (const viewport of VIEWPORTS) {
  describe(`at ${viewport.width}x${viewport.height}`, () => {
    let app;

    before(async () => {
      app = await openPage({ viewport });
      const ok = pageCommands(app.page).ok;
      await ok('create_instance', { name: 'Into', mcVersion: '1.20.1', loader: 'vanilla' });
      await ok('create_instance', { name: 'From', mcVersion: '1.20.1', loader: 'vanilla' });
      await app.page.evaluate(() => refresh());
    });

    after(async () => {
      await app?.close();
    });

    test('the Java path field and its button stay inside the Java panel in both languages', async () => {
      for (const lang of ['en', 'de']) {
        await app.page.evaluate((l) => { setLanguage(l); showTab('settings'); showSettingsTab('general', true); }, lang);
        await app.page.waitForSelector('#gJavaBrowse');
        const panel = await app.page.evaluate(() => {
          document.querySelector('#gJavaBrowse').closest('.panel').id ||= 'javaPanelUnderTest';
          return `#${document.querySelector('#gJavaBrowse').closest('.panel').id}`;
        });
        assert.equal(await app.page.$eval('#gJavaBrowse', (b) => b.textContent), lang === 'en' ? 'Browse…' : 'Durchsuchen…');
        assert.deepEqual(await overhang(app.page, panel, '#gJava, #gJavaBrowse'), [0, 0], lang);
        // The field keeps room for a path.
        assert.ok(await app.page.$eval('#gJava', (i) => i.getBoundingClientRect().width) >= 200, lang);
      }
      await app.page.evaluate(() => setLanguage('en'));
    });

    test('the buttons of "Import from another instance" lie inside the dialog, not below its bottom', async () => {
      for (const lang of ['en', 'de']) {
        await app.page.evaluate(async (l) => {
          setLanguage(l);
          await openInstanceTab(LIB.list.find((i) => i.name === 'Into').id, 'options');
          await openInstImport();
        }, lang);
        await app.page.waitForSelector('#iiList input[data-key]');
        assert.deepEqual(await overhang(app.page, '#instImportDialog', '#instImportDialog .row button'), [0, 0], lang);
        // Nothing needs scrolling to reach them.
        assert.equal(await app.page.$eval('#instImportDialog', (d) => d.scrollHeight <= d.clientHeight), true, lang);
        await app.page.evaluate(() => document.querySelector('#instImportDialog').close());
      }
      await app.page.evaluate(() => setLanguage('en'));
    });

    test('the card\'s duplicate button is an icon the page draws, named in both languages', async () => {
      await app.page.evaluate(() => showTab('instances'));
      await app.page.hover('#grid .card.inst');
      const button = await app.page.$eval('#grid .card.inst .dup', (b) => {
        const icon = b.querySelector('svg').getBoundingClientRect();
        return { text: b.textContent, title: b.title, icon: [icon.width, icon.height] };
      });
      assert.deepEqual(button, { text: '', title: 'Duplicate', icon: [14, 14] });
      await app.page.evaluate(() => { setLanguage('de'); renderLibrary(); });
      assert.equal(await app.page.$eval('#grid .card.inst .dup', (b) => b.title), 'Duplizieren');
      await app.page.evaluate(() => { setLanguage('en'); renderLibrary(); });
    });
  });
}

describe('the German page', () => {
  let app;
  let page;
  const status = () => page.$eval('#status', (e) => e.textContent);

  before(async () => {
    app = await openPage();
    page = app.page;
    await page.evaluate(() => setLanguage('de'));
  });

  after(async () => {
    await app?.close();
  });

  test('failures of the native side read in German, link by link, and in English again after a switch', async () => {
    // A pack file that is not there, as the import answers it.
    await page.evaluate(() => runImport(t('Importing modpack…'), () => invoke('import_modpack', { path: '/no/such/pack.mrpack' })));
    await page.waitForFunction(() => document.querySelector('#status').className === 'error');
    assert.equal(await status(), 'Datei oder Ordner nicht gefunden (Systemfehler 2)');
    // A download another program holds, with the context the transfer puts in front of it.
    const held = 'downloading https://cdn.example/a.jar: another program is downloading /home/u/mods/a.jar; gave up after 30 s';
    await page.evaluate((text) => setStatus(errText(text), true), held);
    assert.equal(await status(),
      'Herunterladen von https://cdn.example/a.jar: ein anderes Programm lädt /home/u/mods/a.jar herunter; nach 30 s aufgegeben');
    await page.evaluate(() => setLanguage('en'));
    assert.equal(await status(), held);
    await page.evaluate(() => setLanguage('de'));
    // A cause the page knows behind a context it does not: the cause is translated, the context kept.
    assert.equal(await page.evaluate(() => errText('reading /x/y.json: No such file or directory (os error 2)')),
      'reading /x/y.json: Datei oder Ordner nicht gefunden (Systemfehler 2)');
    // A text the page knows nothing of stays as it came, however many links it has.
    assert.equal(await page.evaluate(() => errText('a: b: c')), 'a: b: c');
    // Only the first links are looked at, so a long text from outside is shown without delay.
    assert.equal(await page.evaluate(() => {
      const text = 'x: '.repeat(20000) + 'No such file or directory (os error 2)';
      return errText(text) === text;
    }), true);
  });

  test('a NUL in the Java arguments is refused in words, and nothing is stored', async () => {
    const ok = pageCommands(page).ok;
    const made = await ok('create_instance', { name: 'Args', mcVersion: '1.20.1', loader: 'vanilla' });
    const shown = await page.evaluate(async (id) => {
      try {
        await invoke('update_instance_settings', { id, minMemMb: 512, maxMemMb: 2048, jvmArgs: '-Dx=a\u0000b' });
        return 'saved';
      } catch (e) {
        return errText(e);
      }
    }, made.id);
    assert.equal(shown, 'Java-Argumente dürfen kein NUL-Zeichen enthalten');
    assert.deepEqual((await ok('get_instance', { id: made.id })).extra_jvm_args, []);
  });

  test('removing one selected row asks in the singular, more rows in the plural', async () => {
    // A Fabric instance as the store keeps it, with two mods in its folder.
    const made = { id: 'rows', name: 'Rows', mc_version: '1.20.1', loader: 'fabric', loader_version: '0.15.7',
      min_mem_mb: 512, max_mem_mb: 2048, extra_jvm_args: [], played_secs: 0, last_played: null, modpack: null };
    const folder = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', made.id);
    const mods = path.join(folder, 'game', 'mods');
    fs.mkdirSync(mods, { recursive: true });
    fs.writeFileSync(path.join(folder, 'instance.json'), JSON.stringify(made, null, 2));
    for (const name of ['a.jar', 'b.jar']) fs.writeFileSync(path.join(mods, name), name);
    await page.evaluate(async (id) => { await refresh(); await openModern(id); setMFilter('mod'); }, made.id);
    await page.waitForFunction(() => M.items.length === 2);
    const ask = async (keys) => {
      for (const key of keys) await page.locator(`#mRows .m-row[data-key="${key}"] input[type=checkbox]:not(.switch)`).check();
      await page.click('#mBulkRemove');
      await page.waitForFunction(() => document.querySelector('#confirmDialog').open);
      const title = await page.$eval('#confirmTitle', (e) => e.textContent);
      await page.click('#confirmDialog button[value="cancel"]');
      await page.evaluate(() => { M.selected.clear(); renderMRows(); });
      return title;
    };
    assert.equal(await ask(['mod:a.jar']), '1 Eintrag entfernen?');
    assert.equal(await ask(['mod:a.jar', 'mod:b.jar']), '2 Einträge entfernen?');
    await page.evaluate(() => setLanguage('en'));
    assert.equal(await ask(['mod:a.jar']), 'Remove 1 item(s)?');
    await page.evaluate(() => setLanguage('de'));
    assert.equal(fs.readdirSync(mods).length, 2);
  });

  test('a Modrinth App whose every profile is left out lists each with its reason; a missing one says where it looked', async () => {
    const open = async () => {
      await page.evaluate(() => { openImportDialog(); return showLaunchers(); });
      return page.evaluate(() => ({
        heads: Array.from(document.querySelectorAll('#impList .imp-h'), (n) => n.textContent),
        skipped: Array.from(document.querySelectorAll('#impList .imp-skipped'), (n) => n.textContent).sort(),
        notes: Array.from(document.querySelectorAll('#impList p.note, #impList .imp-why div'), (n) => n.textContent),
      }));
    };
    const looked = await open();
    assert.deepEqual(looked.heads, []);
    const data = app.bridge.dirs.data;
    assert.ok(looked.notes.includes(`Modrinth App: Nicht gefunden. Gesucht in: ${path.join(data, 'ModrinthApp')}, ` +
      `${path.join(data, 'com.modrinth.theseus')}, ${path.join(data, 'Modrinth App')}`), looked.notes.join('\n'));

    const profiles = path.join(data, 'ModrinthApp', 'profiles');
    fs.mkdirSync(path.join(profiles, 'old'), { recursive: true });
    fs.writeFileSync(path.join(profiles, 'old', 'profile.json'), '{"metadata":{"name":"Old"}}');
    fs.mkdirSync(path.join(profiles, 'lite'), { recursive: true });
    fs.writeFileSync(path.join(profiles, 'lite', 'profile.json'), '{"metadata":{"game_version":"1.12.2","loader":"liteloader"}}');
    const shown = await open();
    assert.deepEqual(shown.heads, ['Modrinth App (0)']);
    assert.deepEqual(shown.skipped, ['lite · Nicht angeboten: Der Mod-Loader wird nicht unterstützt.',
      'old · Nicht angeboten: Die Instanzdatei nennt keine Spielversion.']);
    assert.ok(!shown.notes.some((n) => /Profile|profiles/.test(n)), shown.notes.join('\n'));
    await page.evaluate(() => document.querySelector('#importDialog').close());
  });
});
