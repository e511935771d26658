// Discover, Home's update check and modpack list, favorites and the modpack views in a real browser, through
// zarvo-bridge against the Modrinth fake of zarvo-fakes. The page's calls are recorded on their way to the bridge.

import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdCommand, openPage, pageCommands, startFakes } from './harness.mjs';

let fakes;
let app;
let page;
const calls = [];

function note(request) {
  calls.push([decodeURIComponent(new URL(request.url()).pathname.slice('/invoke/'.length)), request.postDataJSON()]);
}

before(async () => {
  fakes = await startFakes(['ZARVO_MODRINTH_API_URL', 'ZARVO_MODRINTH_CDN_URL', 'ZARVO_FABRIC_META_URL']);
  app = await openPage({ env: fakes.env });
  page = app.page;
  const ok = pageCommands(page).ok;
  await ok('create_instance', { name: 'Alpha', mcVersion: '1.12.2', loader: 'vanilla' });
  await ok('create_instance', { name: 'Beta', mcVersion: '1.20.1', loader: 'fabric' });
  await ok('create_instance', { name: 'Gamma', mcVersion: '1.20.1', loader: 'vanilla' });
  await page.evaluate(() => refresh());
  await page.route('**/invoke/**', (route) => {
    note(route.request());
    return route.continue();
  });
});

after(async () => {
  await app?.close();
  fakes?.child.kill('SIGTERM');
});

const ev = (fn, arg) => page.evaluate(fn, arg);
const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const sentOf = (name) => calls.filter(([c]) => c === name).map(([, a]) => a);
const status = () => page.$eval('#status', (e) => e.textContent);

// Holds the page's calls of one command until the returned function is called.
const hold = (command) => holdCommand(page, command, { note });

describe('Discover', () => {
  test('typing five characters inside 350 ms sends one search', async () => {
    await ev(() => showTab('discover'));
    await until(() => DF.loaded && D.type === 'mod');
    calls.length = 0;
    await page.locator('#dSearch').pressSequentially('Sodiu', { delay: 40 });
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Sodium'));
    await page.waitForTimeout(400);
    assert.deepEqual(sentOf('discover_search').map((a) => a.query), ['Sodiu']);
  });

  test('the install dialog preselects the version filter\'s instance and disables vanilla ones for mods', async () => {
    const dialogFor = async (type, title) => {
      await ev((t) => setDiscoverType(t), type);
      await until((t) => DF.loaded && document.querySelector('#dResults').textContent.includes(t), title);
      await page.locator('#dResults .item', { hasText: title }).getByRole('button', { name: 'Install' }).click();
      await until(() => document.querySelector('#installDialog').open);
      const options = await page.$$eval('#idInstance option', (o) => o.map((x) => [x.value, x.textContent, x.disabled]));
      const chosen = await page.$eval('#idInstance', (s) => s.value);
      await page.click('#idCancel');
      return { options, chosen };
    };
    await page.fill('#dSearch', '');
    await page.selectOption('#dVersion', '1.20.1');
    assert.deepEqual(await dialogFor('mod', 'Sodium'), {
      options: [
        ['alpha', 'Alpha (1.12.2 · Vanilla) – needs a mod loader', true],
        ['beta', 'Beta (1.20.1 · Fabric)', false],
        ['gamma', 'Gamma (1.20.1 · Vanilla) – needs a mod loader', true],
      ],
      chosen: 'beta',
    });
    // Every instance takes a resource pack: the first one on the chosen version wins, not the first one listed.
    assert.equal((await dialogFor('resourcepack', 'Clock HUD')).chosen, 'beta');
    await page.selectOption('#dVersion', '1.12.2');
    assert.equal((await dialogFor('resourcepack', 'Clock HUD')).chosen, 'alpha');
    await page.selectOption('#dVersion', '');
  });

  test('a data pack needs a world: an instance without one leaves Install disabled, one with worlds offers them', async () => {
    const saves = path.join(app.bridge.dirs.data, 'Zarvo', 'instances', 'beta', 'game', 'saves');
    for (const w of ['Isle', 'Keep']) {
      fs.mkdirSync(path.join(saves, w), { recursive: true });
      fs.writeFileSync(path.join(saves, w, 'level.dat'), 'x');
    }
    await ev(() => setDiscoverType('datapack'));
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Map Data'));
    await page.locator('#dResults .item', { hasText: 'Map Data' }).getByRole('button', { name: 'Install' }).click();
    await until(() => document.querySelector('#installDialog').open);
    const state = () => page.evaluate(() => ({
      instance: document.querySelector('#idInstance').value,
      worlds: document.querySelector('#idWorldWrap').hidden ? null : [...document.querySelectorAll('#idWorld option')].map((o) => o.value),
      note: document.querySelector('#idNote').textContent,
      go: !document.querySelector('#idGo').disabled,
    }));
    await until(() => document.querySelector('#idNote').textContent !== '');
    assert.deepEqual(await state(), { instance: 'alpha', worlds: [], note: 'This instance has no worlds yet. Start it once and create a world.', go: false });
    await page.selectOption('#idInstance', 'beta');
    await until(() => !document.querySelector('#idGo').disabled);
    assert.deepEqual(await state(), { instance: 'beta', worlds: ['Isle', 'Keep'], note: '', go: true });
    await page.selectOption('#idWorld', 'Keep');
    calls.length = 0;
    await page.click('#idGo');
    await until(() => document.querySelector('#status').textContent.startsWith('Installed'));
    assert.equal(await status(), 'Installed Map Data in Beta');
    assert.deepEqual(sentOf('install_mod'), [{ id: 'beta', kind: 'datapack', world: 'Keep', projectId: 'mapdata' }]);
    assert.ok(fs.existsSync(path.join(saves, 'Keep', 'datapacks', 'mapdata-1.1.zip')));
  });

  test('Install on a modpack starts install_modpack with no dialog; a second one meanwhile sends nothing', async () => {
    await ev(() => setDiscoverType('modpack'));
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Pack Two'));
    const release = await hold('install_modpack');
    calls.length = 0;
    await page.locator('#dResults .item', { hasText: 'Pack One' }).getByRole('button', { name: 'Install' }).click();
    await until(() => importing);
    await page.locator('#dResults .item', { hasText: 'Pack Two' }).getByRole('button', { name: 'Install' }).click();
    assert.equal(await page.$eval('#installDialog', (d) => d.open), false);
    assert.equal(await page.$eval('#importPack', (b) => b.disabled), true);
    await release();
    await until(() => !importing);
    assert.deepEqual(sentOf('install_modpack'), [{ projectId: 'packone' }]);
  });

  test('a hostile hit shows literal text, runs nothing and opens an escaped address', async () => {
    await ev(() => setDiscoverType('shader'));
    await until(() => DF.loaded && document.querySelectorAll('#dResults .item').length === 2);
    const row = page.locator('#dResults .item', { hasText: '<img' });
    const texts = await row.locator('.t, .d').allTextContents();
    const markup = '<img src=x onerror="window.__ran=1">';
    assert.deepEqual(texts, [markup, `by ${markup} · 1 downloads`, markup]);
    assert.equal(await row.locator('img').count(), 0);
    calls.length = 0;
    await row.getByRole('button', { name: 'View' }).click();
    await page.waitForTimeout(100);
    assert.deepEqual(sentOf('open_url'), [{ url: 'https://modrinth.com/shader/..%2Fx%3Fy' }]);
    assert.equal(await ev(() => window.__ran), undefined);
  });

  test('a hit without a slug is shown, opened by its project id and starred without one', async () => {
    // Modrinth may send a null slug; the search answer carries it to the page as it came.
    await page.route('**/invoke/discover_search', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ hits: [{ project_id: 'noslug01', slug: null, title: 'Slugless', description: 'D',
        icon_url: null, author: 'a', downloads: 1 }], total_hits: 1 }),
    }));
    try {
      await ev(() => setDiscoverType('resourcepack'));
      await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Slugless'));
      const row = page.locator('#dResults .item', { hasText: 'Slugless' });
      calls.length = 0;
      await row.getByRole('button', { name: 'View' }).click();
      for (let i = 0; i < 250 && !sentOf('open_url').length; i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(sentOf('open_url'), [{ url: 'https://modrinth.com/resourcepack/noslug01' }]);
      await row.locator('button.fav').click();
      assert.deepEqual(await ev(() => S.data.favorites.items.find((e) => e.projectId === 'noslug01')),
        { projectId: 'noslug01', kind: 'resourcepack', title: 'Slugless', icon: '', slug: '' });
      await row.locator('button.fav').click();
      await ev(() => flushSettings());
    } finally {
      await page.unroute('**/invoke/discover_search');
    }
  });
});

describe('Home', () => {
  test('a second check while one runs sends nothing and Home keeps "Checking…"', async () => {
    await ev(() => showTab('home'));
    const release = await hold('check_updates');
    const first = ev(() => checkAllUpdates(false, true));
    while (!sentOf('check_updates').length) await new Promise((r) => setTimeout(r, 20));
    calls.length = 0;
    await page.click('#homeCheck');
    await until(() => !document.querySelector('#homeCheck').disabled);
    assert.equal(await page.$eval('#homeUpdates', (e) => e.textContent), 'Checking…');
    assert.deepEqual(calls, []);
    await release();
    assert.deepEqual((await first).rows, []);
  });

  test('with automatic updates on, a running instance\'s updates are counted, not applied', async () => {
    const ok = pageCommands(page).ok;
    await ok('install_mod', { id: 'beta', kind: 'mod', world: null, projectId: 'AANobbMI' });
    await ok('set_version', { id: 'beta', kind: 'mod', world: null, filename: 'sodium-0.5.1.jar', versionId: 'sodi0500' });
    calls.length = 0;
    const answer = await ev(async () => {
      games.beta = 'running';
      try {
        const result = await checkAllUpdates(true, true);
        return { applied: result.applied, rows: result.rows.map((r) => [r.inst.id, r.count]) };
      } finally {
        delete games.beta;
      }
    });
    assert.deepEqual(answer, { applied: 0, rows: [['beta', 1]] });
    assert.deepEqual(sentOf('set_version'), []);
    await ev((rows) => renderUpdateRows(rows), []);
  });

  test('the popular modpacks load again only after a failed load', async () => {
    await page.route('**/invoke/discover_search', (route) => note(route.request()) ||
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'error sending request' }) }));
    await ev(() => { homePacksLoaded = false; });
    calls.length = 0;
    await ev(() => loadHomePacks());
    assert.equal(await page.$eval('#homePacks', (e) => e.textContent), 'Could not load modpacks. Are you offline?');
    await page.unroute('**/invoke/discover_search');
    await ev(() => loadHomePacks());
    await ev(() => loadHomePacks());
    assert.equal(sentOf('discover_search').length, 2);
    assert.deepEqual(await page.$$eval('#homePacks .item .t', (t) => t.map((x) => x.textContent)), ['Pack One', 'Pack Two']);
  });
});

describe('favorites', () => {
  test('start-up keeps the first 300 valid entries, the first of a duplicate, and only https icons', async () => {
    const out = await ev(() => {
      const items = [{ projectId: 'dup', kind: 'mod', title: 'First', icon: 'http://x/y.png', slug: 'a/b c' },
        { projectId: 'dup', kind: 'shader', title: 'Second' }, { projectId: 'bad!', kind: 'mod', title: 'x' },
        { projectId: 'dp', kind: 'datapack', title: 'x' }];
      for (let i = 0; i < 301; i++) items.push({ projectId: `p${i}`, kind: 'mod', title: `T${i}`, icon: 'https://i/x.png' });
      S.data.favorites = { items, onCreate: 'sometimes' };
      sanitizeFavorites();
      const f = S.data.favorites;
      return { n: f.items.length, first: f.items[0], last: f.items[f.items.length - 1].projectId, mode: f.onCreate };
    });
    assert.deepEqual(out, { n: 300, first: { projectId: 'dup', kind: 'mod', title: 'First', icon: '', slug: 'abc' },
      last: 'p298', mode: 'ask' });
  });

  test('a 301st star is refused with a toast', async () => {
    const out = await ev(() => {
      S.data.favorites.items = Array.from({ length: 300 }, (_, i) => ({ projectId: `p${i}`, kind: 'mod', title: `T${i}`, icon: '', slug: '' }));
      const star = favStar({ project_id: 'extra', title: 'Extra', icon_url: null, slug: 'extra' }, 'mod');
      star.click();
      return { n: S.data.favorites.items.length, star: star.textContent, toast: document.querySelector('#toasts').lastChild.textContent };
    });
    assert.deepEqual(out, { n: 300, star: '☆', toast: 'You can keep up to 300 favorites. Remove one first.' });
  });

  test('"always" on a vanilla instance with only mod favorites does nothing', async () => {
    calls.length = 0;
    await ev(async () => {
      S.data.favorites = { items: [{ projectId: 'AANobbMI', kind: 'mod', title: 'Sodium', icon: '', slug: '' }], onCreate: 'always' };
      await offerFavorites(LIB.list.find((i) => i.id === 'alpha'), false);
    });
    assert.deepEqual(sentOf('install_mod'), []);
    assert.equal(await page.$eval('#favDialog', (d) => d.open), false);
  });

  test('failures get their reason: a 404 reads "not available", other texts stay', async () => {
    await page.route('**/invoke/install_mod', (route) => {
      const id = route.request().postDataJSON().projectId;
      const error = id === 'gone' ? 'status 404 Not Found for https://api.modrinth.com/v2/project/gone'
        : 'Shade One has no file for Minecraft 1.20.1';
      return id === 'AANobbMI' ? route.continue()
        : route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error }) });
    });
    await ev(async () => {
      const beta = LIB.list.find((i) => i.id === 'beta');
      await runFavorites(beta, [
        { projectId: 'AANobbMI', kind: 'mod', title: 'Sodium', icon: '', slug: '' },
        { projectId: 'gone', kind: 'mod', title: 'Gone', icon: '', slug: '' },
        { projectId: 'shadeone', kind: 'shader', title: 'Shade One', icon: '', slug: '' }]);
    });
    await page.unroute('**/invoke/install_mod');
    const rows = await page.$$eval('#favBody .item', (items) => items.map((r) => [r.dataset.fav, r.querySelector('.d').textContent]));
    assert.deepEqual(rows, [['gone', 'Not available for Minecraft 1.20.1 with Fabric'],
      ['shadeone', 'Shade One has no file for Minecraft 1.20.1'], ['AANobbMI', 'Added']]);
    assert.equal(await status(), 'Added 1 of 3 favorites to Beta');
    await ev(() => document.querySelector('#favDialog').close());
  });
  test('the Favorites tab searches, stars and lists by kind; "View" opens the project page, "✕" removes', async () => {
    await ev(() => { S.data.favorites = { items: [], onCreate: 'ask' }; });
    calls.length = 0;
    await ev(() => { showTab('settings'); showSettingsTab('favorites', true); });
    await until(() => document.querySelector('#favResults').textContent.includes('Sodium'));
    assert.deepEqual(sentOf('discover_search'),
      [{ projectType: 'mod', query: '', mcVersion: null, loader: null, sort: null, offset: 0 }]);
    assert.equal(await page.$eval('#favList', (e) => e.textContent),
      'No favorites yet. Search below or tap the star next to any mod, resource pack or shader.');
    const button = (title) => page.locator('#favResults .item', { hasText: title }).getByRole('button');
    assert.equal(await button('Sodium').textContent(), '☆ Add');
    await button('Sodium').click();
    assert.equal(await button('Sodium').textContent(), '★ Favorite');

    calls.length = 0;
    await page.selectOption('#favKind', 'shader');
    await until(() => document.querySelector('#favResults').textContent.includes('Shade One'));
    assert.deepEqual(sentOf('discover_search').map((a) => a.projectType), ['shader']);
    await button('Shade One').click();
    await ev(() => S.data.favorites.items.push({ projectId: 'noslug1', kind: 'shader', title: 'No Slug', icon: '', slug: '' }));
    await ev(() => { showSettingsTab('layout', true); showSettingsTab('favorites', true); });
    await until(() => document.querySelectorAll('#favList .item').length === 3);
    const list = () => page.$$eval('#favList > *', (n) => n.map((x) => (x.tagName === 'H4' ? `# ${x.textContent}` : x.querySelector('.t').textContent)));
    assert.deepEqual(await list(), ['# Mods (1)', 'Sodium', '# Shaders (2)', 'Shade One', 'No Slug']);

    calls.length = 0;
    for (const title of ['Shade One', 'No Slug']) {
      await page.locator('#favList .item', { hasText: title }).getByRole('button', { name: 'View' }).click();
    }
    for (let i = 0; i < 250 && sentOf('open_url').length < 2; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(sentOf('open_url').map((a) => a.url), ['https://modrinth.com/shader/shade-one', 'https://modrinth.com/shader/noslug1']);
    await page.locator('#favList .item', { hasText: 'Shade One' }).getByTitle('Remove from favorites').click();
    assert.deepEqual(await list(), ['# Mods (1)', 'Sodium', '# Shaders (1)', 'No Slug']);
    assert.equal(await button('Shade One').textContent(), '☆ Add');
    assert.deepEqual(await ev(() => S.data.favorites.items.map((e) => e.projectId)), ['AANobbMI', 'noslug1']);
    await ev(() => showTab('home'));
  });

  test('the forced offer without favorites only says so', async () => {
    calls.length = 0;
    await ev(async () => {
      S.data.favorites = { items: [], onCreate: 'ask' };
      await offerFavorites(LIB.list.find((i) => i.id === 'beta'), true);
    });
    assert.equal(await page.$eval('#toasts', (t) => t.lastChild.textContent), 'You have no favorites yet. Add some under Settings > Favorites.');
    assert.equal(await page.$eval('#favDialog', (d) => d.open), false);
    assert.deepEqual(sentOf('install_mod'), []);
  });

  test('the offer asks with ticks for what fits; the buttons and "remember" decide, any other close adds nothing', async () => {
    const favorites = [{ projectId: 'AANobbMI', kind: 'mod', title: 'Sodium', icon: '', slug: '' },
      { projectId: 'clockhud', kind: 'resourcepack', title: 'Clock HUD', icon: '', slug: '' },
      { projectId: 'shadeone', kind: 'shader', title: 'Shade One', icon: '', slug: '' }];
    const shown = () => page.$eval('#favBody', (b) => ({
      rows: [...b.querySelectorAll('label.item')].map((r) => [r.querySelector('.t').textContent, r.className,
        r.querySelector('input').checked, r.querySelector('input').disabled, r.querySelector('.d')?.textContent ?? '']),
      add: [b.querySelector('#favAdd').textContent, b.querySelector('#favAdd').disabled],
      remember: !!b.querySelector('.field.check'),
    }));
    const cases = [
      // [mode before, forced, what the user does, remember, mode after, projects installed]
      ['ask', false, 'add', true, 'always', ['clockhud']],
      ['ask', false, 'skip', true, 'never', []],
      ['ask', false, 'escape', false, 'ask', []],
      ['never', true, 'add', false, 'never', ['clockhud', 'shadeone']],
    ];
    // The close event of the dialog the previous test closed is delivered before the first offer listens.
    await page.waitForTimeout(100);
    for (const [mode, force, action, remember, after, installed] of cases) {
      const label = `${mode}/${force}/${action}`;
      await ev((m) => { S.data.favorites = { items: structuredClone(m.items), onCreate: m.mode }; }, { items: favorites, mode });
      calls.length = 0;
      const offered = ev((f) => offerFavorites(LIB.list.find((i) => i.id === 'gamma'), f).then(() => true), force);
      await until(() => document.querySelector('#favDialog').open);
      assert.equal(await page.$eval('#favBody .note', (n) => n.textContent),
        'Add your favorites to Gamma? Only those that exist for Minecraft 1.20.1 with Vanilla are installed.', label);
      const first = await shown();
      assert.deepEqual(first.rows, [
        ['Sodium', 'item off', false, true, 'needs a mod loader'],
        ['Clock HUD', 'item', true, false, ''],
        ['Shade One', 'item', true, false, ''],
      ], label);
      assert.deepEqual([first.add, first.remember], [['Add selected (2)', false], !force], label);
      if (!force) {
        await page.locator('#favBody label.item', { hasText: 'Shade One' }).locator('input').uncheck();
        await page.locator('#favBody label.item', { hasText: 'Clock HUD' }).locator('input').uncheck();
        assert.deepEqual((await shown()).add, ['Add selected', true], label);
        await page.locator('#favBody label.item', { hasText: 'Clock HUD' }).locator('input').check();
        assert.deepEqual((await shown()).add, ['Add selected (1)', false], label);
      }
      if (remember) await page.locator('#favBody .field.check input').check();
      if (action === 'add') await page.click('#favAdd');
      else if (action === 'skip') await page.click('#favSkip');
      else await page.keyboard.press('Escape');
      assert.equal(await offered, true);
      if (installed.length) await until(() => /^Added /.test(document.querySelector('#status').textContent));
      assert.deepEqual(sentOf('install_mod').map((a) => [a.id, a.kind, a.world, a.projectId]),
        installed.map((p) => ['gamma', favorites.find((f) => f.projectId === p).kind, null, p]), label);
      assert.equal(await ev(() => S.data.favorites.onCreate), after, label);
      assert.equal(await page.$eval('#favDialog', (d) => d.open), false, label);
    }
    assert.equal(await status(), 'Added 2 favorites to Gamma');
  });
});

describe('modpack views', () => {
  test('a progress event with total 0 gives an empty bar and "0 / 0"', async () => {
    await fetch(`${app.bridge.origin}/__emit`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zarvo-Token': app.bridge.token },
      body: JSON.stringify({ event: 'import-progress', payload: { done: 0, total: 0 } }),
    });
    await until(() => document.querySelector('#status').textContent.startsWith('Downloading modpack files'));
    assert.equal(await status(), 'Downloading modpack files 0 / 0');
    assert.deepEqual(await page.$eval('#bar', (b) => [b.hidden, b.firstElementChild.style.width]), [false, '0%']);
  });

  test('an unlinked instance sends no check_modpack_update; an update answer without a link names "the newest version"', async () => {
    calls.length = 0;
    await ev(() => setCfg('instancePage.layout', 'modern'));
    await ev(() => openDetail('beta'));
    await until(() => M.inst && M.inst.id === 'beta');
    await page.waitForTimeout(200);
    assert.deepEqual(sentOf('check_modpack_update'), []);
    assert.equal(await page.$eval('#mPackBanner', (b) => b.hidden), true);

    await page.route('**/invoke/update_modpack', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ ...route.request().postDataJSON(), id: 'beta', name: 'Beta', mc_version: '1.20.1', loader: 'fabric', modpack: null }) }));
    await ev(() => setCfg('behavior.confirmDialogs.update', false));
    await ev(() => runModpackUpdate(LIB.list.find((i) => i.id === 'beta')));
    await page.unroute('**/invoke/update_modpack');
    assert.equal(await status(), 'Updated "Beta" to the newest version');
  });
});

describe('German', () => {
  test('a mod titled "Remove" stays "Remove"', async () => {
    await ev(() => { setCfg('language', 'de'); setLanguage('de'); showTab('discover'); setDiscoverType('mod'); });
    await until(() => DF.loaded && document.querySelector('#dResults').textContent.includes('Sodium'));
    const titles = await page.$$eval('#dResults .item .t', (t) => t.map((x) => x.textContent));
    assert.ok(titles.includes('Remove'), titles.join());
    assert.equal(await page.locator('#dResults .item', { hasText: 'Sodium' }).getByRole('button').last().textContent(), 'Installieren');
    await ev(() => { setCfg('language', 'en'); setLanguage('en'); });
  });
});
