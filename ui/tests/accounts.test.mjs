// The accounts as the page shows them, through zarvo-bridge and a real browser: offline players from the
// avatar's quick switcher, switching, removing, and the Microsoft sign-in dialog against the sign-in fakes.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startFakes } from './harness.mjs';

let fakes;
let session;

before(async () => {
  fakes = await startFakes(['ZARVO_MS_LOGIN_URL', 'ZARVO_XBOX_USER_AUTH_URL', 'ZARVO_XBOX_XSTS_URL', 'ZARVO_GAME_SERVICES_URL']);
  session = await openPage({ env: { ...fakes.env, ZARVO_CLIENT_ID: '11111111-2222-3333-4444-555555555555' } });
});

after(async () => {
  await session?.close();
  fakes?.child.kill('SIGTERM');
});

const avatar = () => session.page.$eval('#avatar', (a) => ({ text: a.textContent, title: a.title, img: !!a.querySelector('img') }));
const popRows = () => session.page.$$eval('#accPop .acc-pop-row', (rows) => rows.map((r) => r.textContent + (r.classList.contains('active') ? ' *' : '')));

async function addOffline(name) {
  const { page } = session;
  await page.click('#avatar');
  await page.click('#popAddOffline');
  assert.equal(await page.$eval('#accPop', (p) => p.hidden), true);
  await page.fill('#offDlgName', name);
  await page.click('#offDlgAdd');
}

test('offline players are added, switched and removed down to "?"', async () => {
  const { page } = session;
  assert.deepEqual(await avatar(), { text: '?', title: 'No account yet', img: false });

  await addOffline('ab');
  await page.waitForFunction(() => document.querySelector('#status').className === 'error');
  assert.equal(await page.textContent('#status'), 'A player name has 3 to 16 letters, digits or underscores');
  assert.equal(await page.$eval('#offlineDialog', (d) => d.open), true);
  await page.fill('#offDlgName', 'Steve');
  await page.click('#offDlgAdd');
  await page.waitForFunction(() => !document.querySelector('#offlineDialog').open);
  assert.equal(await page.textContent('#status'), 'Offline account added');
  await page.waitForFunction(() => document.querySelector('#avatar').title === 'Steve: switch account');
  await page.waitForFunction(() => !!document.querySelector('#avatar img'));
  assert.equal(await page.textContent('#homeTitle'), 'Welcome back, Steve');

  await addOffline('Alex_1');
  await page.waitForFunction(() => document.querySelector('#avatar').title === 'Alex_1: switch account');

  // A click on a row of the quick switcher chooses that account.
  await page.click('#avatar');
  assert.deepEqual(await popRows(), ['Steve', 'Alex_1 *']);
  await page.click('#accPop .acc-pop-row >> text=Steve');
  await page.waitForFunction(() => document.querySelector('#avatar').title === 'Steve: switch account');
  assert.deepEqual(await popRows(), ['Steve *', 'Alex_1']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#accPop', (p) => p.hidden), true);

  // The settings panel lists both; "Use" and the remove button work from there too.
  await page.evaluate(() => openAccountSettings());
  const rows = await page.$$eval('#accList .acc-row', (r) => r.map((x) => x.querySelector('.acc-name').textContent + '|' + x.querySelector('.acc-kind').textContent));
  assert.deepEqual(rows, ['Steve|Offline', 'Alex_1|Offline']);
  assert.equal(await page.textContent('#accList .acc-row:first-child .acc-in-use'), 'In use');

  for (const name of ['Steve', 'Alex_1']) {
    await page.click(`#accList .acc-row:has-text("${name}") .acc-remove`);
    assert.equal(await page.textContent('#confirmTitle'), `Remove "${name}"?`);
    assert.equal(await page.textContent('#confirmText'), 'The offline account is removed.');
    await page.click('#confirmOk');
    await page.waitForFunction((n) => ![...document.querySelectorAll('#accList .acc-name')].some((e) => e.textContent === n), name);
  }
  assert.deepEqual(await avatar(), { text: '?', title: 'No account yet', img: false });
  assert.equal(await page.textContent('#accList'), 'No account yet. Without one the game starts offline as "Player".');
  assert.deepEqual(session.errors, []);
});

test('the sign-in dialog shows the code from the event and closes on success', async () => {
  const { page } = session;
  await page.evaluate(() => { window.__codes = []; listen('login-code', (e) => window.__codes.push(e.payload)); });
  await page.click('#avatar');
  await page.click('#popAddMs');
  await page.waitForFunction(() => document.querySelector('#loginDialog').open);
  assert.equal(await page.textContent('#loginCode'), 'ZRV-4821');
  assert.match(await page.textContent('#loginUrl'), /\/link$/);
  const seen = await page.evaluate(() => window.__codes);
  assert.deepEqual(seen.map((p) => Object.keys(p)), [['code', 'url']]);

  await page.click('#loginCopy');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Code copied');
  await page.waitForFunction(() => !document.querySelector('#loginDialog').open, null, { timeout: 20000 });
  assert.equal(await page.textContent('#status'), 'Account added');
  await page.waitForFunction(() => document.querySelector('#avatar').title === 'Tess_K: switch account');
  const list = await session.bridge.invoke('list_accounts');
  assert.equal(list.body[0].kind, 'microsoft');
  // The bridge runs without a Secret Service here: the tokens are kept in memory for this run, so the new
  // account plays until the program ends.
  assert.equal(list.body[0].needs_login, false);

  // The Microsoft account's removal asks with its own text.
  await page.evaluate(() => openAccountSettings());
  assert.equal(await page.textContent('#accList .acc-row:has-text("Tess_K") .acc-kind'), 'Microsoft');
  await page.click('#accList .acc-row:has-text("Tess_K") .acc-remove');
  assert.equal(await page.textContent('#confirmText'), 'You can sign in with this account again later.');
  await page.click('#confirmDialog button[value="cancel"]');
  assert.deepEqual(session.errors, []);
});

test('the client-id panel never shows the id', async () => {
  const { page } = session;
  await page.evaluate(() => { showTab('settings'); showSettingsTab('general', true); });
  await page.fill('#cidInput', '  ');
  await page.click('#cidSave');
  assert.equal(await page.textContent('#status'), 'Paste a client ID first, or use the Zarvo default.');
  await page.fill('#cidInput', 'not-an-id');
  await page.click('#cidSave');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('A client ID looks like'));
  await page.fill('#cidInput', 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee');
  await page.click('#cidSave');
  await page.waitForFunction(() => document.querySelector('#cidState').textContent === 'Using your own Azure app. The ID stays hidden.');
  assert.equal(await page.inputValue('#cidInput'), '');
  assert.equal(await page.$eval('#cidReset', (b) => b.disabled), false);
  await page.click('#cidReset');
  await page.waitForFunction(() => document.querySelector('#cidState').textContent === 'Using the Zarvo login.');
  assert.equal(await page.textContent('#status'), 'Back to the Zarvo login');
});

test('the note that sign-in has no client id shows only when none is built in, saved or in the environment', async (t) => {
  const note = (page) => page.$eval('#accClientNote', (n) => [n.hidden, n.textContent]);
  const german = 'Dieser Build hat keine Microsoft-Client-ID. Entwickler: Konfiguriere den Build mit cmake '
    + '-DZARVO_CLIENT_ID=<guid> oder setze ZARVO_CLIENT_ID in der Umgebung. Oder gib unter Allgemein > Erweitert eine ein.';
  const showAccountTab = (page) => page.evaluate(async () => {
    setLanguage('de');
    rerenderAll();
    showTab('settings');
    showSettingsTab('account', true);
    await showAccount();
    await loadClientId();
  });

  // The session above signs in with the id of its environment.
  await showAccountTab(session.page);
  assert.deepEqual(await note(session.page), [true, german]);
  await session.page.evaluate(() => { setLanguage('en'); rerenderAll(); });

  const bare = await openPage({ env: fakes.env });
  try {
    const { page } = bare;
    const info = await page.evaluate(() => invoke('get_client_info'));
    if (info.built_in) {
      t.skip('this build carries its own client id');
      return;
    }
    assert.deepEqual(info, { built_in: false, custom: false, env: false });
    await showAccountTab(page);
    assert.deepEqual(await note(page), [false, german]);
    // Sign-in says the same, with the way to the panel from the settings.
    await page.click('#addMs');
    await page.waitForFunction(() => document.querySelector('#status').className === 'error');
    assert.equal(await page.textContent('#status'), 'Dieser Build hat keine Microsoft-Client-ID. Entwickler: Konfiguriere den '
      + 'Build mit cmake -DZARVO_CLIENT_ID=<guid> oder setze ZARVO_CLIENT_ID in der Umgebung. Oder gib unter Einstellungen > '
      + 'Allgemein > Erweitert eine ein.');

    // The user's own id makes sign-in work: the note goes, and comes back with the Zarvo default.
    await page.evaluate(async () => { await invoke('save_client_id', { clientId: 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee' }); await loadClientId(); });
    assert.deepEqual(await note(page), [true, german]);
    await page.evaluate(() => showSettingsTab('general', true));
    await page.click('#cidReset');
    await page.waitForFunction(() => document.querySelector('#cidState').textContent === 'Die Zarvo-Anmeldung wird genutzt.');
    assert.deepEqual(await note(page), [false, german]);
    assert.deepEqual(bare.errors, []);
  } finally {
    await bare.close();
  }
});
