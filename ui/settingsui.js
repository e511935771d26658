// Accounts: the avatar of the navigation rail with its quick switcher, the home greeting, the account panels of
// the settings, the offline dialog, the Microsoft sign-in dialog and the client-id panel; the instance-sync panel;
// the Settings view (its tabs, search, control kinds, themes, background and backups); and the statistics view.

const ACC = { list: [], heads: {}, client: null };

// State that others assign, or read while this script assigns it: it stays in the shared scope itself, where a
// copy handed to window could not follow it.
let settingsTab = 'account';

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

const DEFAULT_HEAD_ROWS = ['HHHHHHHH', 'HHHHHHHH', 'HSSSSSSH', 'SSSSSSSS', 'SWBSSBWS', 'SSSSSSSS', 'SSSNNSSS', 'SSMMMMSS'];
const DEFAULT_HEAD_COLORS = { H: '#3b2a1a', S: '#c58c6b', W: '#ffffff', B: '#4b3f9e', N: '#8a5a44', M: '#5a3d2c' };
let defaultHeadUrl = null;

function defaultHead() {
  if (defaultHeadUrl) return defaultHeadUrl;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const g = canvas.getContext('2d');
  DEFAULT_HEAD_ROWS.forEach((row, y) => {
    for (let x = 0; x < 8; x++) {
      g.fillStyle = DEFAULT_HEAD_COLORS[row[x]];
      g.fillRect(x * 8, y * 8, 8, 8);
    }
  });
  defaultHeadUrl = canvas.toDataURL('image/png');
  return defaultHeadUrl;
}

// Cuts the face and the hat layer out of a skin image.
function headFromSkin(dataUrl) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const g = canvas.getContext('2d');
      g.imageSmoothingEnabled = false;
      g.drawImage(img, 8, 8, 8, 8, 0, 0, 64, 64);
      g.drawImage(img, 40, 8, 8, 8, 0, 0, 64, 64);
      try { resolve(canvas.toDataURL('image/png')); } catch { resolve(defaultHead()); }
    };
    img.onerror = () => resolve(defaultHead());
    img.src = dataUrl;
  });
}

async function loadHead(acc) {
  if (acc.kind !== 'microsoft') return defaultHead();
  try {
    const skin = await invoke('get_skin', { uuid: acc.uuid });
    return typeof skin === 'string' && skin ? await headFromSkin(skin) : defaultHead();
  } catch {
    return defaultHead();
  }
}

async function showAccount() {
  try {
    ACC.list = await invokeList('list_accounts');
  } catch {
    ACC.list = [];
  }
  renderAccounts();
  const missing = ACC.list.filter((a) => typeof a.uuid === 'string' && !Object.hasOwn(ACC.heads, a.uuid));
  if (!missing.length) return;
  const heads = await Promise.all(missing.map(loadHead));
  let fresh = false;
  missing.forEach((acc, i) => {
    if (!Object.hasOwn(ACC.heads, acc.uuid)) { ACC.heads[acc.uuid] = heads[i]; fresh = true; }
  });
  if (fresh) renderAccounts();
}

async function loadClientId() {
  try {
    ACC.client = await invoke('get_client_info');
  } catch {
    // Without the answer the login hints simply stay as they are.
    return;
  }
  renderClientId();
}

function activeAccount() {
  return ACC.list.find((a) => a.active) || null;
}

// A letter on an accent circle stands in until the head has loaded.
function headElement(acc) {
  const head = Object.hasOwn(ACC.heads, acc.uuid) ? ACC.heads[acc.uuid] : null;
  if (head) return el('img', { src: head, alt: '', className: 'head' });
  const first = Array.from(String(acc.name || ''))[0];
  const letter = el('span', { className: 'head-letter', 'aria-hidden': 'true' });
  letter.textContent = first ? first.toUpperCase() : '?';
  return letter;
}

function renderAccounts() {
  const active = activeAccount();
  const avatar = $('#avatar');
  if (active) {
    avatar.replaceChildren(headElement(active));
    avatar.title = t('{0}: switch account', [active.name]);
    $('#homeTitle').textContent = t('Welcome back, {0}', [active.name]);
  } else {
    avatar.replaceChildren('?');
    avatar.title = tr('No account yet');
    $('#homeTitle').textContent = tr('Welcome back');
  }
  // Its title is its name: the head or "?" it shows says nothing to a screen reader.
  avatar.setAttribute('aria-label', avatar.title);
  renderAccountPanels();
  if (!$('#accPop').hidden) renderAccPop();
}

// ---- Actions ----

async function accountAction(cmd, args, done) {
  try {
    await invoke(cmd, args);
    if (done) done();
  } catch (e) {
    showError(e);
  }
  await showAccount();
}

function useAccount(acc) {
  return accountAction('set_active_account', { id: acc.id });
}

async function removeAccount(acc) {
  const text = acc.kind === 'microsoft' ? 'You can sign in with this account again later.' : 'The offline account is removed.';
  if (!(await confirmDialog(t('Remove "{0}"?', [acc.name]), text, 'Remove', 'delete'))) return;
  await accountAction('remove_account', { id: acc.id });
}

function addOffline(input, onAdded) {
  return accountAction('add_offline_account', { name: input.value }, () => {
    setStatus('Offline account added');
    onAdded();
  });
}

function binIcon() {
  return svg('M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6');
}

// ---- Settings: the Account tab ----

const OFFLINE_NOTE = 'Plays without a Mojang login: no skin and no online servers.';

function accountRow(acc) {
  const kind = tr(acc.kind === 'microsoft' ? 'Microsoft' : 'Offline') + (acc.needs_login ? ' · ' + tr('sign in again') : '');
  const action = acc.active
    ? el('span', { className: 'chip acc-in-use', textContent: 'In use' })
    : el('button', { className: 'acc-use', textContent: 'Use', onclick: () => useAccount(acc) });
  return el('div', { className: 'acc-row', dataset: { id: acc.id } },
    headElement(acc),
    el('div', { className: 'grow' }, plainEl('div', { className: 'acc-name' }, acc.name), el('div', { className: 'note acc-kind', textContent: kind })),
    action,
    el('button', { className: 'icon-btn acc-remove', title: 'Remove', onclick: () => removeAccount(acc) }, binIcon()));
}

function buildAccountPane() {
  const pane = $('#set-account');
  if (pane.querySelector('#accList')) return;
  const nameInput = el('input', { id: 'offName', maxLength: 16, placeholder: 'Steve', autocomplete: 'off' });
  pane.replaceChildren(
    el('div', { className: 'panel', dataset: { panel: 'accounts' } },
      el('h3', { textContent: 'Accounts' }),
      el('div', { id: 'accList', className: 'list' }),
      el('p', { id: 'accClientNote', className: 'note', hidden: true }),
      el('div', { className: 'row' }, el('button', { id: 'addMs', className: 'primary', textContent: 'Add Microsoft account', onclick: () => startLogin() }))),
    el('div', { className: 'panel', dataset: { panel: 'offline' } },
      el('h3', { textContent: 'Offline account' }),
      el('p', { className: 'note', textContent: OFFLINE_NOTE }),
      el('label', { className: 'field' }, el('span', { textContent: 'Player name' }), nameInput),
      el('div', { className: 'row' }, el('button', { id: 'offAdd', textContent: 'Add offline account', onclick: () => addOffline(nameInput, () => { nameInput.value = ''; }) }))));
}

function renderAccountPanels() {
  buildAccountPane();
  const list = $('#accList');
  if (!ACC.list.length) {
    list.replaceChildren(el('p', { className: 'note', textContent: 'No account yet. Without one the game starts offline as "Player".' }));
  } else {
    list.replaceChildren(...ACC.list.map(accountRow));
  }
  renderClientId();
}

// ---- Client id: the account note and the Advanced panel of the General tab ----

function buildClientIdPanel() {
  const pane = $('#set-general');
  if (pane.querySelector('#cidInput')) return;
  const input = el('input', { id: 'cidInput', type: 'password', placeholder: 'Paste a client ID', autocomplete: 'off', spellcheck: false });
  const save = async () => {
    const id = input.value.trim();
    if (!id) { setStatus('Paste a client ID first, or use the Zarvo default.', true); return; }
    try {
      await invoke('save_client_id', { clientId: id });
      setStatus('Client ID saved');
      loadClientId();
    } catch (e) {
      showError(e);
    }
  };
  const reset = async () => {
    try {
      await invoke('save_client_id', { clientId: '' });
      setStatus('Back to the Zarvo login');
      loadClientId();
    } catch (e) {
      showError(e);
    }
  };
  pane.appendChild(el('div', { className: 'panel', dataset: { panel: 'advanced' } },
    el('h3', { textContent: 'Advanced' }),
    el('p', { className: 'note', textContent: 'Zarvo brings its own Microsoft login. Only enter an ID here to use your own Azure app instead.' }),
    el('p', { id: 'cidState', className: 'note' }),
    el('label', { className: 'field' }, el('span', { textContent: 'Azure client ID' }), input),
    el('div', { className: 'row' },
      el('button', { id: 'cidSave', className: 'primary', textContent: 'Save ID', onclick: save }),
      el('button', { id: 'cidReset', textContent: 'Use Zarvo default', onclick: reset }))));
}

function renderClientId() {
  buildClientIdPanel();
  if (!ACC.client) return;
  const custom = !!ACC.client.custom;
  $('#cidInput').value = '';
  $('#cidState').textContent = tr(custom ? 'Using your own Azure app. The ID stays hidden.' : 'Using the Zarvo login.');
  $('#cidReset').disabled = !custom;
  const note = $('#accClientNote');
  if (note) {
    note.textContent = tr('This build has no Microsoft client ID. Developers: configure the build with cmake -DZARVO_CLIENT_ID=<guid> or set ZARVO_CLIENT_ID in the environment. Or enter one under General > Advanced.');
    // Only where sign-in has no id to send: none built in, none of the user's, none from the environment.
    note.hidden = !!ACC.client.built_in || custom || !!ACC.client.env;
  }
}

// ---- Quick switcher ----

function renderAccPop() {
  const pop = $('#accPop');
  const focused = [...pop.querySelectorAll('button')].indexOf(document.activeElement);
  // The row's pick button carries its click to the row, so mouse and keyboard choose alike.
  const rows = ACC.list.map((acc) => el('div', { className: 'acc-pop-row' + (acc.active ? ' active' : ''), dataset: { id: acc.id }, onclick: () => useAccount(acc) },
    el('button', { className: 'acc-pop-pick', 'aria-pressed': String(!!acc.active) },
      el('span', { className: 'radio' + (acc.active ? ' on' : '') }),
      headElement(acc),
      plainEl('span', { className: 'grow' }, acc.name)),
    el('button', { className: 'icon-btn acc-remove', title: 'Remove', onclick: (e) => { e.stopPropagation(); removeAccount(acc); } }, binIcon())));
  pop.replaceChildren(
    el('div', { className: 'note', textContent: 'Playing as' }),
    rows.length ? el('div', { className: 'acc-pop-list' }, rows) : el('p', { className: 'note', textContent: 'No account yet.' }),
    el('button', { id: 'popAddMs', textContent: '+ Add Microsoft account', onclick: () => { closeAccPop(); startLogin(); } }),
    el('button', { id: 'popAddOffline', textContent: '+ Add offline account', onclick: () => { closeAccPop(); openOfflineDialog(); } }),
    el('button', { id: 'popManage', className: 'link', textContent: 'Manage accounts', onclick: () => { closeAccPop(); openAccountSettings(); } }));
  // Drawn again while it has the focus (an account was switched or removed): the focus stays at its place.
  if (focused >= 0) {
    const buttons = pop.querySelectorAll('button');
    buttons[Math.min(focused, buttons.length - 1)].focus();
  }
}

function closeAccPop() {
  const pop = $('#accPop');
  if (pop.hidden) return;
  const hadFocus = pop.contains(document.activeElement);
  pop.hidden = true;
  if (hadFocus) $('#avatar').focus();
}

// The switcher opens with the focus on its first entry, so its entries come next in Tab order.
function openAccPop() {
  const pop = $('#accPop');
  renderAccPop();
  pop.hidden = false;
  pop.querySelector('button').focus();
}

function openAccountSettings() {
  showTab('settings');
  showSettingsTab('account');
}

$('#avatar').setAttribute('aria-haspopup', 'dialog');
$('#avatar').setAttribute('aria-controls', 'accPop');
$('#accPop').setAttribute('role', 'dialog');
$('#accPop').setAttribute('aria-labelledby', 'avatar');
$('#avatar').addEventListener('click', () => {
  if ($('#accPop').hidden) openAccPop(); else closeAccPop();
});
// The switcher sits in Tab order right after the account button: Shift+Tab before its first entry goes back to
// the button, Tab past its last goes on to what follows the button; either way it closes.
$('#accPop').addEventListener('keydown', (e) => {
  if (e.key !== 'Tab') return;
  const entries = [...$('#accPop').querySelectorAll('button:not(:disabled)')];
  const edge = e.shiftKey ? entries[0] : entries[entries.length - 1];
  if (document.activeElement !== edge) return;
  if (e.shiftKey) e.preventDefault();
  closeAccPop();
});
document.addEventListener('mousedown', (e) => {
  const pop = $('#accPop');
  if (pop.hidden || pop.contains(e.target) || $('#avatar').contains(e.target)) return;
  pop.hidden = true;
});
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeAccPop(); });

// ---- Offline dialog ----

function openOfflineDialog() {
  const dialog = $('#offlineDialog');
  if (!dialog.querySelector('#offDlgName')) {
    const input = el('input', { id: 'offDlgName', maxLength: 16, placeholder: 'Steve', autocomplete: 'off' });
    dialog.replaceChildren(
      el('h3', { textContent: 'Add offline account' }),
      el('p', { className: 'note', textContent: OFFLINE_NOTE }),
      el('label', { className: 'field' }, el('span', { textContent: 'Player name' }), input),
      el('div', { className: 'row' },
        el('button', { textContent: 'Cancel', onclick: () => dialog.close() }),
        el('button', { id: 'offDlgAdd', className: 'primary', textContent: 'Add', onclick: () => addOffline(input, () => dialog.close()) })));
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); $('#offDlgAdd').click(); } });
  }
  $('#offDlgName').value = '';
  dialog.showModal();
  $('#offDlgName').focus();
}

// ---- Microsoft sign-in ----

const LOGIN = { code: null, url: null };

function buildLoginDialog() {
  const dialog = $('#loginDialog');
  if (dialog.querySelector('#loginCode')) return;
  dialog.replaceChildren(
    el('h3', { textContent: 'Microsoft login' }),
    el('p', { className: 'note', textContent: 'Open this page in your browser:' }),
    el('div', { id: 'loginUrl', className: 'login-url' }),
    el('p', { className: 'note', textContent: 'and enter the code:' }),
    el('div', { id: 'loginCode', className: 'login-code' }),
    el('div', { className: 'row' },
      el('button', { id: 'loginCancel', textContent: 'Cancel', onclick: () => dialog.close() }),
      el('button', { id: 'loginCopy', textContent: 'Copy code', onclick: copyLoginCode }),
      el('button', { id: 'loginOpen', className: 'primary', textContent: 'Open page', onclick: openLoginPage })));
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Pages outside a secure context have no clipboard API: fall back to a selection.
  }
  const area = el('textarea', { value: text });
  document.body.appendChild(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

async function copyLoginCode() {
  await copyText(LOGIN.code || '');
  setStatus('Code copied');
}

async function openLoginPage() {
  try {
    await invoke('open_url', { url: LOGIN.url || '' });
  } catch (e) {
    showError(e);
  }
}

listen('login-code', (event) => {
  const payload = event && event.payload ? event.payload : {};
  LOGIN.code = String(payload.code ?? '');
  LOGIN.url = String(payload.url ?? '');
  buildLoginDialog();
  $('#loginUrl').textContent = LOGIN.url;
  $('#loginCode').textContent = LOGIN.code;
  const dialog = $('#loginDialog');
  if (!dialog.open) dialog.showModal();
});

listen('status', () => {
  const dialog = $('#loginDialog');
  if (dialog.open) dialog.close();
});

async function startLogin() {
  try {
    await invoke('login');
    setStatus('Account added');
  } catch (e) {
    showError(e);
  }
  const dialog = $('#loginDialog');
  if (dialog.open) dialog.close();
  await showAccount();
}

// ---- Instance sync ----

const SYNC_CATS = [['options', 'Game settings'], ['servers', 'Server list'], ['resourcepacks', 'Resource packs'],
  ['shaders', 'Shader packs'], ['config', 'Mod settings']];
const SYNC_CREATE = [['ask', 'Ask me'], ['always', 'Copy automatically'], ['never', 'Do nothing']];

function syncCatName(key) {
  const hit = SYNC_CATS.find(([k]) => k === key);
  return hit ? tr(hit[1]) : key;
}

function syncCfg() {
  if (!isPlainObject(S.data.instanceSync)) S.data.instanceSync = {};
  return S.data.instanceSync;
}

function syncCategories() {
  const cats = syncCfg().categories;
  return Array.isArray(cats) ? cats.filter((k) => SYNC_CATS.some(([key]) => key === k)) : [];
}

function syncSource() {
  return typeof syncCfg().source === 'string' ? syncCfg().source.trim() : '';
}

function syncRow(label, hint, control) {
  const name = el('div', { className: 't', textContent: label });
  const note = hint ? el('div', { className: 'note', textContent: hint }) : null;
  labelBy(control, name, note);
  return el('div', { className: 'set-row' }, el('div', { className: 'grow' }, name, note), control);
}

async function buildSync(pane = $('#set-sync')) {
  let list = [];
  let listed = false;
  try {
    list = await invokeList('list_instances');
    listed = true;
  } catch (e) {
    showError(e);
  }
  const cfg = syncCfg();
  // Only a list that arrived tells that the source is gone; a failed one must not cost the user the setting.
  if (listed && syncSource() && !list.some((i) => i.id === syncSource())) {
    cfg.source = '';
    saveSettingsSoon();
  }
  const source = syncSource();
  const pick = el('select', { id: 'syncSource' }, el('option', { value: '', textContent: 'None (sync is off)' }),
    ...list.map((inst) => { const o = el('option', { value: inst.id }); o.textContent = instChoiceLabel(inst); return o; }));
  pick.value = source;
  pick.addEventListener('change', () => { cfg.source = pick.value; saveSettingsSoon(); buildSync(pane); });
  const panels = [el('div', { className: 'panel', dataset: { key: 'Source instance' } }, el('h3', { textContent: 'Source instance' }),
    syncRow('Take settings from', 'This instance is the template. Its settings are copied into all your other instances.', pick))];
  if (!source) {
    panels.push(el('p', { className: 'note', textContent: 'Choose a source instance to turn this on.' }));
    pane.replaceChildren(...panels);
    return;
  }
  const chosen = syncCategories();
  const boxes = SYNC_CATS.map(([key, label]) => {
    const box = el('input', { type: 'checkbox', checked: chosen.includes(key), dataset: { cat: key } });
    box.addEventListener('change', () => {
      const now = new Set(syncCategories());
      if (box.checked) now.add(key);
      else now.delete(key);
      cfg.categories = SYNC_CATS.map(([k]) => k).filter((k) => now.has(k));
      saveSettingsSoon();
      buildSync(pane);
    });
    return el('label', { className: 'check' }, box, label);
  });
  panels.push(el('div', { className: 'panel', dataset: { key: 'What is synced' } }, el('h3', { textContent: 'What is synced' }),
    syncRow('Copy these', 'Mods and worlds are not part of this because they depend on the Minecraft version. You can still copy them by hand from the instance page.',
      el('div', { className: 'checks' }, boxes)),
    el('p', { className: 'note', textContent: 'Same-named files in the other instances are replaced. A replaced single file such as options.txt is kept as .bak next to it. An instance with another Minecraft version may reset settings it does not understand.' })));
  const onCreate = el('select', { id: 'syncOnCreate' }, SYNC_CREATE.map(([value, label]) => el('option', { value, textContent: label })));
  onCreate.value = SYNC_CREATE.some(([v]) => v === cfg.onCreate) ? cfg.onCreate : 'ask';
  onCreate.addEventListener('change', () => { cfg.onCreate = onCreate.value; saveSettingsSoon(); });
  const before = el('input', { type: 'checkbox', id: 'syncBefore', checked: cfg.beforeLaunch === true });
  before.addEventListener('change', () => { cfg.beforeLaunch = before.checked; saveSettingsSoon(); });
  const now = el('button', { id: 'syncNow', textContent: 'Copy to all instances now', onclick: () => syncAllNow(now) });
  now.disabled = list.length < 2 || chosen.length === 0;
  panels.push(el('div', { className: 'panel', dataset: { key: 'When it is synced' } }, el('h3', { textContent: 'When it is synced' }),
    syncRow('New instance', 'What happens right after you create an instance.', onCreate),
    syncRow('Before every start', 'Takes over the settings of the source each time an instance starts. Changes you make in another instance are replaced by the source at the next start. The source itself is never changed.', before),
    syncRow('Right now', 'Skips instances whose game is running.', now)));
  pane.replaceChildren(...panels);
}

async function syncAllNow(button) {
  let list = [];
  try {
    list = await invokeList('list_instances');
  } catch (e) {
    showError(e);
    return;
  }
  const source = list.find((i) => i.id === syncSource());
  if (!source) return;
  const targets = list.filter((i) => i.id !== source.id);
  const yes = await confirmDialog('Copy to all instances?',
    t('The settings of "{0}" replace the same-named files in {1} other instances.', [source.name, targets.length]), 'Copy');
  if (!yes) return;
  await flushSettings();
  if (button) button.disabled = true;
  let done = 0;
  let failed = 0;
  for (const [i, target] of targets.entries()) {
    setStatus(t('Copying to {0}: {1}/{2}', [target.name, i + 1, targets.length]));
    try {
      // A null answer copied nothing (a modpack target with only mod settings chosen, say).
      if (await invoke('sync_instance', { id: target.id })) done++;
    } catch {
      failed++;
    }
  }
  if (button) button.disabled = false;
  if (failed) {
    setStatus(t('Copied into {0} of {1} instances, {2} could not be updated (is the game running?)', [done, targets.length, failed]), true);
  } else {
    setStatus(t('Copied the settings of {0} into {1} instances', [source.name, done]));
  }
}

async function offerInstanceSync(inst) {
  const cfg = syncCfg();
  const source = syncSource();
  const cats = syncCategories();
  if (!inst || !source || source === inst.id || cfg.onCreate === 'never' || !cats.length) return;
  let list;
  try {
    list = await invokeList('list_instances');
  } catch {
    return;
  }
  const from = list.find((i) => i.id === source);
  if (!from) return;
  if ((cfg.onCreate ?? 'ask') === 'ask') {
    const what = cats.map(syncCatName).join(', ');
    const yes = await confirmDialog('Copy your settings?', t('Copy {0} from "{1}" into "{2}"?', [what, from.name, inst.name]), 'Copy');
    if (!yes) return;
  }
  try {
    const answer = await invoke('sync_instance', { id: inst.id });
    if (answer) toast(t('Copied {0} files from {1} into {2}', [answer.files, answer.from, inst.name]));
  } catch (e) {
    showError(e);
  }
}
// ---- Settings view: tabs, search and the control kinds ----

const SET_TABS = [
  { group: 'Personal', id: 'account', label: 'Account', desc: 'Sign in and manage your Minecraft accounts.', words: 'konto',
    icon: 'M12 3.5a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5' },
  { group: 'App', id: 'general', label: 'General', desc: 'Memory, Java and login defaults for new instances.', words: 'allgemein',
    icon: 'M4 6h16M4 12h16M4 18h16M9 4v4M15 10v4M7 16v4' },
  { group: 'App', id: 'layout', label: 'Interface', desc: 'Language, sidebar and home page.', words: 'oberflaeche interface',
    icon: 'M4 4h16v16H4zM9 4v16' },
  { group: 'App', id: 'library', label: 'Library', desc: 'How instances and search results are shown.', words: 'bibliothek',
    icon: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z' },
  { group: 'App', id: 'behavior', label: 'Behavior', desc: 'What happens when the game starts, updates and confirmations.', words: 'verhalten',
    icon: 'M13 3L5 14h6l-1 7 8-11h-6z' },
  { group: 'App', id: 'shortcuts', label: 'Shortcuts', desc: 'Keyboard shortcuts for quick actions.', words: 'kuerzel tastatur',
    icon: 'M3 7h18v10H3zM7 11h.01M11 11h.01M15 11h.01M8 14h8' },
  { group: 'Look', id: 'appearance', label: 'Appearance', desc: 'Themes, colors, background and fonts.', words: 'aussehen design',
    icon: 'M12 3a9 9 0 1 0 0 18c1 0 1.5-.7 1.5-1.5S13 18 13 17s.7-1.5 1.5-1.5H17a4 4 0 0 0 4-4C21 6.8 17 3 12 3z' },
  { group: 'Content', id: 'favorites', label: 'Favorites', desc: 'Mods you want in every new instance.', words: 'favoriten',
    icon: 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2-5.5-2.9-5.5 2.9 1-6.2L3 9.6l6.2-.9z' },
  { group: 'Content', id: 'sync', label: 'Instance sync', desc: 'Keep settings the same in all your instances.',
    words: 'synchronisieren abgleich übernehmen kopieren instanz', icon: 'M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3M18 3v4h-4M6 21v-4h4' },
  { group: 'Data', id: 'backup', label: 'Backup', desc: 'Export, import and reset your settings.', words: 'sicherung',
    icon: 'M12 4v11M7 10l5 5 5-5M4 20h16' },
];

const PANEL_WORDS = {
  'Accounts': 'login microsoft konto anmelden',
  'Offline account': 'cracked name spielername',
  'New instances': 'ram memory speicher arbeitsspeicher xmx xms mb',
  'Java': 'jvm jdk runtime laufzeit',
  'Advanced': 'azure client id login erweitert',
  'Theme': 'design dunkel hell dark light system',
  'Accent color': 'farbe akzent color',
  'Background': 'hintergrund wallpaper bild blur gradient verlauf',
  'Fine tuning': 'schrift schriftart font größe zoom scale skalierung radius ecken dichte animationen',
  'Language': 'sprache deutsch english',
  'Sidebar': 'seitenleiste navigation menü icons',
  'Home': 'start startseite',
  'Search results': 'suche scrollen seiten discover',
  'Library': 'bibliothek instanzen sortierung gruppen ansicht',
  'Instance page': 'instanz seite tabs layout',
  'Game start': 'spielstart minimieren verstecken logs absturz crash',
  'In the game': 'menü titelbildschirm minecraft',
  'Updates': 'aktualisieren automatisch intervall',
  'Confirmations': 'bestätigen fragen löschen',
  'Keyboard shortcuts': 'kürzel tastatur hotkeys',
  'Backup': 'sicherung export import',
  'Reset': 'zurücksetzen standard',
  'When you create an instance': 'favoriten neue instanz',
  'Source instance': 'quelle hauptinstanz vorlage synchronisieren',
  'What is synced': 'optionen einstellungen server resourcepacks shader config',
  'When it is synced': 'automatisch neue instanz start',
};

// `shown` is the query whose results are on screen.
const SETS = { query: '', timer: null, token: 0, shown: '' };

function panel(title, ...children) {
  return el('div', { className: 'panel', dataset: { key: title } }, el('h3', { textContent: title }), ...children);
}

function ctl(label, control, hint) {
  const name = el('div', { className: 'ctl-label', textContent: label });
  const note = hint ? el('div', { className: 'note', textContent: hint }) : null;
  labelBy(control, name, note);
  return el('div', { className: 'set-row ctl', dataset: { en: `${label} ${hint || ''}` } },
    el('div', { className: 'grow' }, name, note), control);
}

// A control too wide to stand beside its label (a path with its button) goes below it, across the panel.
function stacked(row) {
  row.classList.add('stack');
  return row;
}

const runAfter = (after) => { if (typeof after === 'function') after(); };

function swCtl(label, path, hint, after) {
  const box = el('input', { type: 'checkbox', className: 'switch', checked: getCfg(path) === true, dataset: { path } });
  box.addEventListener('change', () => { setCfg(path, box.checked); runAfter(after); });
  return ctl(label, box, hint);
}

// Options are [value, label] pairs; a numeric option value is stored as a number.
function selCtl(label, path, options, after, hint) {
  const select = el('select', { dataset: { path } }, options.map(([value, text]) => el('option', { value: String(value), textContent: text })));
  const current = getCfg(path);
  select.value = options.some(([v]) => v === current) ? String(current) : String(options[0][0]);
  select.addEventListener('change', () => {
    const picked = options.find(([v]) => String(v) === select.value);
    setCfg(path, picked ? picked[0] : select.value);
    runAfter(after);
  });
  return ctl(label, select, hint);
}

const fmtPx = (v) => `${v} px`;
const fmtPercent = (v) => `${Math.round(v * 100)} %`;
const fmtDeg = (v) => `${v}°`;

function rangeCtl(label, path, min, max, step, format, { live = false, after, hint } = {}) {
  const stored = Number(getCfg(path));
  const value = Number.isFinite(stored) ? Math.min(max, Math.max(min, stored)) : min;
  const input = el('input', { type: 'range', min: String(min), max: String(max), step: String(step), value: String(value), dataset: { path } });
  const shown = el('span', { className: 'range-value' });
  shown.textContent = format(value);
  const write = () => { setCfg(path, Number(input.value)); runAfter(after); };
  input.addEventListener('input', () => { shown.textContent = format(Number(input.value)); if (live) write(); });
  input.addEventListener('change', write);
  return ctl(label, el('div', { className: 'range' }, input, shown), hint);
}

// An ordered list of {id, visible}; `locked` names the one entry that cannot be hidden.
function orderList(path, ids, labelOf, { locked, after } = {}) {
  const box = el('div', { className: 'order-list', dataset: { path } });
  const draw = () => {
    const list = normalizeList(getCfg(path), ids);
    putCfg(path, list);
    const save = () => { setCfg(path, list); draw(); runAfter(after); };
    box.replaceChildren(...list.map((entry, i) => {
      const visible = el('input', { type: 'checkbox', className: 'switch', checked: entry.visible || entry.id === locked, dataset: { id: entry.id } });
      if (entry.id === locked) {
        visible.disabled = true;
        visible.title = tr('This entry always stays visible');
      }
      visible.addEventListener('change', () => { entry.visible = visible.checked; save(); });
      const move = (to) => { const [item] = list.splice(i, 1); list.splice(to, 0, item); save(); };
      const name = el('span', { className: 'grow', textContent: labelOf(entry.id) });
      labelBy(visible, name);
      return el('div', { className: 'order-row', dataset: { id: entry.id } },
        name,
        el('button', { className: 'small up', title: 'Move up', disabled: i === 0, onclick: () => move(i - 1) }, symbolEl('↑')),
        el('button', { className: 'small down', title: 'Move down', disabled: i === list.length - 1, onclick: () => move(i + 1) }, symbolEl('↓')),
        visible);
    }));
  };
  draw();
  return box;
}

// One box per option; the stored array always follows the options' order.
function checkGroup(path, options, after) {
  const stored = () => (Array.isArray(getCfg(path)) ? getCfg(path) : []);
  return el('div', { className: 'checks', dataset: { path } }, options.map(([value, text]) => {
    const box = el('input', { type: 'checkbox', checked: stored().includes(value), dataset: { value } });
    box.addEventListener('change', () => {
      const now = new Set(stored());
      if (box.checked) now.add(value);
      else now.delete(value);
      setCfg(path, options.map(([v]) => v).filter((v) => now.has(v)));
      runAfter(after);
    });
    return el('label', { className: 'check' }, box, text);
  }));
}

// ---- Tab list, head and switching ----

function buildSetTabs() {
  const box = $('#setTabs');
  if (box.firstChild) return;
  const items = [];
  let group = null;
  for (const tab of SET_TABS) {
    if (tab.group !== group) {
      group = tab.group;
      items.push(el('div', { className: 'set-group', textContent: group }));
    }
    items.push(el('button', { className: 'set-tab', dataset: { tab: tab.id }, onclick: () => showSettingsTab(tab.id, true) },
      svg(tab.icon), el('span', { textContent: tab.label })));
  }
  box.replaceChildren(...items);
}

function setTabDef(id) {
  return SET_TABS.find((tab) => tab.id === id) || SET_TABS[0];
}

function setPane(id) {
  return $('#set-' + id);
}

// Fills one tab; resolves once an asynchronous builder has drawn it.
function buildSettingsTab(name) {
  const pane = setPane(name);
  if (!pane) return Promise.resolve();
  try {
    return Promise.resolve(TAB_BUILDERS[name](pane)).catch((e) => showError(e));
  } catch (e) {
    showError(e);
    return Promise.resolve();
  }
}

// Shows one tab. A click on a tab ends a running search; a rebuild asked for by the page (a language change)
// filters the search results again instead.
function showSettingsTab(name = settingsTab, byUser = false) {
  buildSetTabs();
  if (SETS.query && !byUser) {
    requestAnimationFrame(() => runSearch(SETS.query));
    return;
  }
  if (SETS.query) clearSearch();
  const tab = setTabDef(name);
  settingsTab = tab.id;
  unmarkSearch();
  buildSettingsTab(tab.id);
  for (const def of SET_TABS) setPane(def.id).hidden = def.id !== tab.id;
  for (const b of document.querySelectorAll('#setTabs .set-tab')) b.classList.toggle('active', b.dataset.tab === tab.id);
  $('#setHead').replaceChildren(el('h2', { textContent: tab.label }), noteEl(tab.desc));
  $('#setCount').textContent = '';
  $('#setNoResult').hidden = true;
}

function onSettingsShown() {
  buildSetTabs();
  if (SETS.query) runSearch(SETS.query);
  else showSettingsTab(settingsTab);
}

// Redraws the open tab, or the search results when a search runs.
function redrawSettingsTab(name) {
  if (SETS.query) {
    buildSettingsTab(name);
    requestAnimationFrame(() => runSearch(SETS.query));
  } else if (settingsTab === name) {
    buildSettingsTab(name);
  }
}

// ---- Search ----

function normText(text) {
  return String(text ?? '').toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

function matchesAll(text, words) {
  const n = normText(text);
  return words.every((w) => n.includes(w));
}

function clearSearch() {
  clearTimeout(SETS.timer);
  SETS.query = '';
  SETS.shown = '';
  SETS.token++;
  $('#setSearch').value = '';
}

function unmarkSearch() {
  for (const node of document.querySelectorAll('#setMain .set-off')) node.classList.remove('set-off');
  for (const node of document.querySelectorAll('#setMain .set-hit')) node.classList.remove('set-hit');
  for (const node of document.querySelectorAll('#setMain .set-pane-label')) node.remove();
}

// Filters one built pane; its number of hits.
function filterPane(tab, pane, words) {
  const tabHit = matchesAll(`${tr(tab.label)} ${tab.label} ${tab.words}`, words);
  let hits = 0;
  const loose = [];
  for (const child of pane.children) {
    if (!child.classList.contains('panel')) { loose.push(child); continue; }
    const key = child.dataset.key || '';
    const head = child.querySelector(':scope > h3');
    const title = head ? head.textContent : '';
    const whole = tabHit || matchesAll(`${title} ${key} ${PANEL_WORDS[key] || ''}`, words);
    let shown = 0;
    for (const row of child.children) {
      if (row === head || row.hidden) continue;
      const show = whole || matchesAll(`${row.textContent} ${row.dataset.en || ''}`, words);
      row.classList.toggle('set-off', !show);
      row.classList.toggle('set-hit', show && !whole);
      if (show) shown++;
    }
    child.classList.toggle('set-off', shown === 0);
    if (shown) hits += Math.max(1, shown);
  }
  for (const node of loose) node.classList.toggle('set-off', hits === 0);
  return hits;
}

function favoritesSearchPanel() {
  const modes = typeof FAV_MODES !== 'undefined' ? FAV_MODES : [['ask', 'Ask me'], ['always', 'Add automatically'], ['never', 'Do nothing']];
  return panel('When you create an instance', selCtl('Your favorites', 'favorites.onCreate', modes, null,
    'Favorites are added right after the instance is created. Only those that exist for its Minecraft version and loader are installed.'));
}

async function runSearch(query) {
  const words = normText(query).split(/\s+/).filter(Boolean);
  if (!words.length) { endSearch(); return; }
  SETS.query = query;
  const token = ++SETS.token;
  await Promise.all(SET_TABS.map((tab) => {
    if (tab.id !== 'favorites') return buildSettingsTab(tab.id);
    setPane(tab.id).replaceChildren(favoritesSearchPanel());
    return null;
  }));
  if (token !== SETS.token || SETS.query !== query) return;
  unmarkSearch();
  let total = 0;
  for (const tab of SET_TABS) {
    const pane = setPane(tab.id);
    const hits = filterPane(tab, pane, words);
    pane.prepend(el('h3', { className: 'set-pane-label', textContent: tab.label }));
    pane.hidden = hits === 0;
    total += hits;
  }
  for (const b of document.querySelectorAll('#setTabs .set-tab')) b.classList.remove('active');
  $('#setHead').replaceChildren();
  $('#setNoResult').hidden = total > 0;
  $('#setCount').textContent = total > 0 ? t('{0} results for "{1}"', [total, query.trim()]) : '';
  SETS.shown = query;
}

function endSearch() {
  clearSearch();
  showSettingsTab(settingsTab);
}

$('#setSearch').addEventListener('input', () => {
  clearTimeout(SETS.timer);
  const value = $('#setSearch').value;
  if (!value.trim()) { if (SETS.query) endSearch(); return; }
  SETS.timer = setTimeout(() => runSearch(value), 80);
});
$('#setSearch').addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !$('#setSearch').value) return;
  e.preventDefault();
  e.stopPropagation();
  endSearch();
});
document.addEventListener('keydown', (e) => {
  if (currentTab !== 'settings' || !(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== 'f') return;
  e.preventDefault();
  const field = $('#setSearch');
  field.focus();
  field.select();
});

// ---- Account and General ----

const ACCOUNT_PANEL_KEYS = { accounts: 'Accounts', offline: 'Offline account', advanced: 'Advanced' };

// Panels built by the accounts code carry their English title as their search key.
function keyPanels(pane) {
  for (const p of pane.querySelectorAll(':scope > .panel')) {
    if (!p.dataset.key && ACCOUNT_PANEL_KEYS[p.dataset.panel]) p.dataset.key = ACCOUNT_PANEL_KEYS[p.dataset.panel];
  }
}

function buildAccountTab(pane) {
  renderAccountPanels();
  keyPanels(pane);
  // An account may have been added or signed out elsewhere (another window, a script's bridge).
  return showAccount();
}

function buildGeneral(pane) {
  for (const node of [...pane.children]) if (!node.matches('[data-panel="advanced"]')) node.remove();
  const memory = (id, label) => ctl(label, el('input', { id, type: 'number', min: '256', step: '256' }));
  pane.prepend(
    panel('New instances', memory('gMin', 'Minimum memory (MB)'), memory('gMax', 'Maximum memory (MB)')),
    panel('Java',
      noteEl('Leave this empty and Zarvo finds or downloads the right Java for each Minecraft version.'),
      stacked(ctl('Java executable', el('div', { className: 'row path-pick' },
        el('input', { id: 'gJava', placeholder: 'C:\\Program Files\\Java\\jdk-21\\bin\\java.exe', autocomplete: 'off', spellcheck: false }),
        el('button', { id: 'gJavaBrowse', textContent: 'Browse…', onclick: browseJava }))))),
    el('div', { className: 'row set-save' }, el('button', { id: 'gSave', className: 'primary', textContent: 'Save', onclick: saveGeneral })));
  renderClientId();
  keyPanels(pane);
  return loadGeneral();
}

async function loadGeneral() {
  try {
    const s = await invoke('get_settings');
    $('#gMin').value = String(s.default_min_mem_mb);
    $('#gMax').value = String(s.default_max_mem_mb);
    $('#gJava').value = s.java_path ?? '';
  } catch (e) {
    showError(e);
  }
}

async function browseJava() {
  try {
    const options = { multiple: false };
    if (navigator.userAgent.includes('Windows')) options.filters = [{ name: 'Java', extensions: ['exe'] }];
    const picked = await __BRIDGE__.dialog.open(options);
    if (typeof picked === 'string' && picked) $('#gJava').value = picked;
  } catch (e) {
    showError(e);
  }
}

async function saveGeneral() {
  const java = $('#gJava').value.trim();
  try {
    await invoke('save_settings', {
      defaultMinMemMb: Number($('#gMin').value) || 0,
      defaultMaxMemMb: Number($('#gMax').value) || 0,
      javaPath: java || null,
    });
    setStatus('Settings saved');
  } catch (e) {
    showError(e);
  }
}

// ---- Interface and Library ----

function buildLayoutTab(pane) {
  const navLabel = (id) => (NAV.find((n) => n.id === id) || { label: id }).label;
  const homeLabels = { recent: 'Jump back in', updates: 'Updates', packs: 'Popular modpacks' };
  const homeChanged = () => {
    loadHome();
  };
  pane.replaceChildren(
    panel('Language', selCtl('Language', 'language', LANGS, () => { setLanguage(S.data.language); rerenderAll(); })),
    panel('Sidebar',
      swCtl('Icons only', 'sidebar.iconsOnly', 'Turn off to show labels under the icons.', buildNav),
      orderList('sidebar.items', NAV.map((n) => n.id), navLabel, { locked: 'settings', after: buildNav }),
      noteEl('Pin instances from the right-click menu in the library.')),
    panel('Home',
      selCtl('Start page', 'home.startTab', [['home', 'Home'], ['instances', 'Library'], ['discover', 'Discover']]),
      rangeCtl('Recently played', 'home.recentCount', 1, 20, 1, String, { after: homeChanged }),
      orderList('home.sections', HOME_SECTIONS, (id) => homeLabels[id], { after: homeChanged })));
}

function libraryChanged() {
  $('#libToolbar').replaceChildren();
  renderLibrary();
}

function buildLibrarySettings(pane) {
  const contentChanged = () => { if (M.inst && typeof renderMRows === 'function') renderMRows(); };
  pane.replaceChildren(
    panel('Search results', selCtl('Browsing lists', 'search.mode', [['infinite', 'Endless scrolling'], ['pages', 'Numbered pages']],
      () => { D.refresh = true; })),
    panel('Library',
      swCtl('Show the toolbar', 'library.showToolbar', 'Search, tags and view above your instances.', libraryChanged),
      el('div', { className: 'row' }, el('button', { textContent: '+ Group', onclick: () => addGroup() })),
      selCtl('View', 'library.view', LIB_VIEWS, libraryChanged),
      selCtl('Sort by', 'library.sortBy', LIB_SORTS, libraryChanged),
      swCtl('Favorites first', 'library.favoritesFirst', null, libraryChanged),
      ctl('Shown on cards', checkGroup('library.cardFields',
        [['version', 'Version'], ['loader', 'Loader'], ['playtime', 'Playtime'], ['lastPlayed', 'Last played']], libraryChanged))),
    panel('Instance page',
      selCtl('Layout', 'instancePage.layout', [['modern', 'Modern'], ['classic', 'Classic']]),
      selCtl('Default tab', 'instancePage.defaultTab', M_TABS),
      ctl('Visible tabs', checkGroup('instancePage.visibleTabs', M_TABS,
        () => { if (M.inst) applyInstanceTabs(); })),
      ctl('Content list columns', checkGroup('instancePage.contentColumns', [['version', 'Version'], ['file', 'File'], ['type', 'Type']], contentChanged))));
}

// ---- Behavior ----

// The self-update script wraps this function to add its own panel to the box; it lives on window, so that the
// settings page builds the wrapped one.
window.buildBehavior = function buildBehavior(pane) {
  const preview = el('div', { className: 'menu-preview' });
  const drawPreview = () => {
    const colors = isPlainObject(S.data.inGame) && isPlainObject(S.data.inGame.colors) ? S.data.inGame.colors : {};
    const ground = expandHex(colors.bg) || '#0d0b14';
    preview.style.setProperty('--mp-bg', ground);
    const accent = expandHex(colors.accent) || '#8b5cf6';
    preview.style.setProperty('--mp-accent', accent);
    // The wordmark stands on the menu's ground in the accent, a readable shade of it where the accent is too light.
    preview.style.setProperty('--mp-logo', accentOn(accent, ground));
    // The highlighted button's ground is the accent mixed into the button's grey: the game's light text where it
    // reads, else white or black.
    preview.style.setProperty('--mp-hi-text', textOnMix(accent, '#3a3a3a', 0.4, ['#eeeeee', '#ffffff', '#000000']));
    preview.classList.toggle('off', getCfg('inGame.menuTheme') !== true);
    preview.replaceChildren(el('div', { className: 'mp-logo', textContent: 'ZARVO' }),
      ...['Singleplayer', 'Multiplayer', 'Options'].map((label, i) => el('div', { className: i === 1 ? 'mp-btn hi' : 'mp-btn', textContent: label })));
  };
  drawPreview();
  pane.replaceChildren(
    panel('Game start',
      selCtl('Launcher while the game runs', 'behavior.onLaunch', [['keep', 'Stay open'], ['minimize', 'Minimize'], ['hide', 'Hide until the game closes']], null,
        'Zarvo needs to stay running to count playtime and show logs, so it is hidden instead of closed.'),
      swCtl('Show the log automatically', 'behavior.autoShowLogs'),
      swCtl('Notify when the game closes', 'behavior.notifyOnExit'),
      swCtl('Notify when the game crashes', 'behavior.notifyOnCrash')),
    panel('In the game',
      swCtl('Zarvo menu theme', 'inGame.menuTheme', 'The title screen and menus of the game in the colors of your theme.', drawPreview),
      preview,
      noteEl('Zarvo adds a small resource pack to the instance when the game starts.')),
    panel('Updates',
      swCtl('Check for updates on start', 'behavior.updates.checkOnStart'),
      selCtl('Check regularly', 'behavior.updates.intervalHours',
        [[0, 'Off'], [6, 'Every 6 hours'], [12, 'Every 12 hours'], [24, 'Every day'], [168, 'Every week']],
        scheduleUpdateChecks),
      swCtl('Install mod updates automatically', 'behavior.updates.autoUpdateMods')),
    panel('Confirmations',
      swCtl('Ask before deleting', 'behavior.confirmDialogs.delete'),
      swCtl('Ask before updating', 'behavior.confirmDialogs.update')));
};

// ---- Shortcuts ----

const SHORTCUT_ACTIONS = [['quickSearch', 'Quick search'], ['goHome', 'Go to Home'], ['goLibrary', 'Go to Library'],
  ['goDiscover', 'Go to Discover'], ['goSettings', 'Go to Settings'], ['newInstance', 'New instance'], ['checkUpdates', 'Check for updates']];
let recordingShortcut = null;

function shortcutOf(id) {
  const value = getCfg('shortcuts.' + id);
  return typeof value === 'string' ? value : '';
}

function stopRecording() {
  if (!recordingShortcut) return;
  window.removeEventListener('keydown', recordingShortcut.listener, true);
  recordingShortcut = null;
}

function recordShortcut(id, button) {
  stopRecording();
  button.textContent = tr('Press keys…');
  const listener = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.key === 'Escape') { stopRecording(); redrawSettingsTab('shortcuts'); return; }
    const combo = comboFromEvent(e);
    if (!combo) return;
    stopRecording();
    const other = SHORTCUT_ACTIONS.find(([other]) => other !== id && shortcutOf(other) === combo);
    if (other) setStatus(t('{0} is already used for "{1}"', [combo, tr(other[1])]), true);
    else setCfg('shortcuts.' + id, combo);
    redrawSettingsTab('shortcuts');
  };
  recordingShortcut = { id, listener };
  window.addEventListener('keydown', listener, true);
}

function buildShortcutsTab(pane) {
  stopRecording();
  const rows = SHORTCUT_ACTIONS.map(([id, label]) => {
    const combo = el('button', { className: 'combo', dataset: { action: id } });
    combo.textContent = shortcutOf(id) || tr('Not set');
    combo.addEventListener('click', () => recordShortcut(id, combo));
    const clear = el('button', { className: 'small', textContent: 'Clear', onclick: () => { setCfg('shortcuts.' + id, ''); redrawSettingsTab('shortcuts'); } });
    return ctl(label, el('div', { className: 'row' }, combo, clear));
  });
  pane.replaceChildren(panel('Keyboard shortcuts', ...rows,
    el('div', { className: 'row' }, el('button', { id: 'scReset', textContent: 'Reset to defaults',
      onclick: () => { setCfg('shortcuts', uiDefaults().shortcuts); redrawSettingsTab('shortcuts'); } }))));
}

// ---- Appearance: themes, accent, background, fine tuning ----

const ACCENT_SWATCHES = ['#8b5cf6', '#3b82f6', '#06b6d4', '#22c55e', '#eab308', '#f97316', '#ef4444', '#ec4899'];
const THEME_FILTER = [{ name: 'Zarvo theme', extensions: ['json'] }];
const IMAGE_FILTER = [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }];
const BACKUP_FILTER = [{ name: 'Zarvo backup', extensions: ['json'] }];

// The native dialog shows the filter names as given, so they are translated when the dialog opens.
const shownFilters = (filters) => filters.map((f) => ({ ...f, name: tr(f.name) }));
const COLOR_KEYS = [['bg', 'Background'], ['panel', 'Panel'], ['card', 'Card'], ['line', 'Borders'], ['text', 'Text'],
  ['dim', 'Muted text'], ['accent', 'Accent'], ['danger', 'Danger']];
const DENSITIES = [['compact', 'Compact'], ['comfortable', 'Comfortable'], ['spacious', 'Spacious']];
const THEME_FONTS = [['system', 'System'], ['sans', 'Sans'], ['serif', 'Serif'], ['mono', 'Monospace'], ['rounded', 'Rounded']];

function appearanceChanged() {
  applyAppearance();
  redrawSettingsTab('appearance');
}

function selectedThemeId() {
  const a = S.data.appearance || {};
  return a.followSystem === true || a.theme === 'system' ? 'system' : activeTheme().id;
}

function chooseTheme(id) {
  if (id === 'system') {
    putCfg('appearance.theme', 'system');
    putCfg('appearance.followSystem', true);
  } else {
    putCfg('appearance.theme', id);
    putCfg('appearance.followSystem', false);
    const custom = customThemes.find((th) => th.id === id);
    if (custom) {
      putCfg('appearance.radius', custom.radius);
      putCfg('appearance.density', custom.density);
      putCfg('appearance.fontFamily', custom.font);
    }
  }
  saveSettingsSoon();
  appearanceChanged();
}

function themeCard(theme, custom) {
  const c = theme.colors;
  const swatch = el('div', { className: 'theme-swatch' });
  swatch.style.background = expandHex(c.bg) || '#000000';
  for (const key of ['panel', 'accent', 'text']) {
    const dot = el('span');
    dot.style.background = expandHex(c[key]) || '#000000';
    swatch.appendChild(dot);
  }
  const card = el('div', { className: 'theme-card' + (selectedThemeId() === theme.id ? ' active' : ''), dataset: { theme: theme.id } },
    el('button', { className: 'theme-pick', onclick: () => chooseTheme(theme.id) }, swatch,
      custom ? plainEl('span', { className: 'theme-name' }, theme.name) : el('span', { className: 'theme-name', textContent: theme.name })));
  if (custom) {
    card.appendChild(el('div', { className: 'theme-tools' },
      el('button', { className: 'small', textContent: 'Edit', onclick: () => openThemeEditor(theme) }),
      el('button', { className: 'small', textContent: 'Export', onclick: () => exportTheme(theme) }),
      el('button', { className: 'small danger', textContent: 'Delete', onclick: () => deleteTheme(theme) })));
  }
  return card;
}

function systemTheme() {
  return { ...findTheme(prefersDark() ? 'zarvo-violet' : 'light'), id: 'system', name: 'System' };
}

async function reloadThemes() {
  await loadThemes();
  applyAppearance();
  redrawSettingsTab('appearance');
}

async function importThemeFile() {
  try {
    const path = await __BRIDGE__.dialog.open({ multiple: false, filters: shownFilters(THEME_FILTER) });
    if (typeof path !== 'string' || !path) return;
    const theme = await invoke('import_theme', { path });
    await loadThemes();
    chooseTheme(theme.id);
    setStatus(t('Theme "{0}" imported', [theme.name]));
  } catch (e) {
    showError(e);
  }
}

async function exportTheme(theme) {
  try {
    const path = await __BRIDGE__.dialog.save({ defaultPath: theme.id + '.json', filters: shownFilters(THEME_FILTER) });
    if (typeof path !== 'string' || !path) return;
    await invoke('export_theme', { theme, path });
    setStatus('Theme exported');
  } catch (e) {
    showError(e);
  }
}

async function deleteTheme(theme) {
  if (!(await confirmDialog(t('Delete "{0}"?', [theme.name]), 'The theme is deleted.', 'Delete', 'delete'))) return;
  try {
    await invoke('delete_theme', { id: theme.id });
  } catch (e) {
    showError(e);
    return;
  }
  const wasShown = getCfg('appearance.theme') === theme.id;
  await loadThemes();
  if (wasShown) chooseTheme('zarvo-violet');
  else appearanceChanged();
}

// The id of a new theme: its name as a-z, 0-9 and "-", free among every theme (and not "system").
function themeIdFor(name) {
  const base = normText(name).replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 36) || 'theme';
  const taken = (id) => id === 'system' || !!findTheme(id);
  if (!taken(base)) return base;
  for (let n = 2; ; n++) if (!taken(`${base}-${n}`)) return `${base}-${n}`;
}

function previewTheme(theme) {
  const c = theme.colors;
  setVars(themeVars(c));
  document.documentElement.style.colorScheme = theme.base === 'light' ? 'light' : 'dark';
}

// Edits a custom theme, or makes a new one starting from `from` (the theme shown).
function openThemeEditor(editing, from = activeTheme()) {
  const dialog = $('#themeDialog');
  const start = editing || from;
  const draft = { base: start.base, colors: { ...start.colors }, radius: start.radius ?? 12, density: start.density || 'comfortable', font: start.font || 'system' };
  const name = el('input', { id: 'thName', maxLength: 40, autocomplete: 'off' });
  name.value = editing ? editing.name : tr('My theme');
  const choice = (id, options, value, set) => {
    const select = el('select', { id }, options.map(([v, label]) => el('option', { value: v, textContent: label })));
    select.value = value;
    select.addEventListener('change', () => { set(select.value); previewTheme(draft); });
    return select;
  };
  const radius = el('input', { id: 'thRadius', type: 'range', min: '0', max: '28', step: '1', value: String(draft.radius) });
  radius.addEventListener('input', () => { draft.radius = Number(radius.value); });
  const colors = COLOR_KEYS.map(([key, label]) => {
    const input = el('input', { type: 'color', value: expandHex(draft.colors[key]) || '#000000', dataset: { color: key } });
    input.addEventListener('input', () => { draft.colors[key] = input.value; previewTheme(draft); });
    return el('label', { className: 'field' }, el('span', { textContent: label }), input);
  });
  const save = async () => {
    const theme = {
      format: 'zarvo-theme', version: 1,
      id: editing ? editing.id : themeIdFor(name.value.trim() || tr('My theme')),
      name: name.value.trim() || tr('My theme'),
      base: draft.base, colors: draft.colors, radius: draft.radius, density: draft.density, font: draft.font,
    };
    try {
      const saved = await invoke('save_theme', { theme });
      dialog.close('saved');
      await loadThemes();
      chooseTheme(saved.id);
      setStatus('Theme saved');
    } catch (e) {
      showError(e);
    }
  };
  dialog.replaceChildren(
    el('h3', { textContent: editing ? 'Edit theme' : 'New theme' }),
    el('label', { className: 'field' }, el('span', { textContent: 'Name' }), name),
    el('label', { className: 'field' }, el('span', { textContent: 'Base' }),
      choice('thBase', [['dark', 'Dark'], ['light', 'Light']], draft.base === 'light' ? 'light' : 'dark', (v) => { draft.base = v; })),
    el('label', { className: 'field' }, el('span', { textContent: 'Corner radius' }), radius),
    el('label', { className: 'field' }, el('span', { textContent: 'Density' }), choice('thDensity', DENSITIES, draft.density, (v) => { draft.density = v; })),
    el('label', { className: 'field' }, el('span', { textContent: 'Font' }), choice('thFont', THEME_FONTS, draft.font, (v) => { draft.font = v; })),
    el('div', { className: 'theme-colors' }, colors),
    el('div', { className: 'row' },
      el('button', { textContent: 'Cancel', onclick: () => dialog.close('cancel') }),
      el('button', { id: 'thSave', className: 'primary', textContent: 'Save', onclick: save })));
  dialog.addEventListener('close', () => applyAppearance(), { once: true });
  previewTheme(draft);
  dialog.showModal();
}

function themePanel() {
  const cards = [...BUILTIN_THEMES.map((th) => themeCard(th, false)), themeCard(systemTheme(), false), ...customThemes.map((th) => themeCard(th, true))];
  return panel('Theme',
    el('div', { className: 'theme-grid' }, cards),
    el('div', { className: 'row' },
      el('button', { id: 'themeNew', textContent: '+ New theme', onclick: () => openThemeEditor(null) }),
      el('button', { id: 'themeImport', textContent: 'Import theme', onclick: importThemeFile })));
}

function accentPanel() {
  const current = getCfg('appearance.accent');
  const set = (color) => { setCfg('appearance.accent', color); appearanceChanged(); };
  const swatches = ACCENT_SWATCHES.map((color) => {
    const b = el('button', { className: 'accent-swatch' + (current === color ? ' active' : ''), title: color, dataset: { color }, onclick: () => set(color) });
    b.style.background = color;
    return b;
  });
  const picker = el('input', { type: 'color', id: 'accentPick', title: 'Custom color', value: expandHex(current) || expandHex(activeTheme().colors.accent) || '#8b5cf6' });
  picker.addEventListener('change', () => set(picker.value.toLowerCase()));
  return panel('Accent color',
    el('div', { className: 'row accent-row' }, swatches, picker),
    el('div', { className: 'row' }, el('button', { id: 'accentReset', textContent: 'Use theme color', onclick: () => set(null) })));
}

async function chooseBackground() {
  try {
    const path = await __BRIDGE__.dialog.open({ multiple: false, filters: shownFilters(IMAGE_FILTER) });
    if (typeof path !== 'string' || !path) return;
    const name = await invoke('import_background', { path });
    putCfg('appearance.background.value', name);
    putCfg('appearance.background.type', 'image');
    await flushSettings();
    invoke('prune_backgrounds', { keep: name }).catch(() => {});
    appearanceChanged();
  } catch (e) {
    showError(e);
  }
}

async function removeBackground() {
  putCfg('appearance.background.value', '');
  putCfg('appearance.background.type', 'none');
  await flushSettings();
  invoke('prune_backgrounds', { keep: '' }).catch(() => {});
  appearanceChanged();
}

function backgroundPanel() {
  const bg = isPlainObject(getCfg('appearance.background')) ? getCfg('appearance.background') : {};
  const rows = [selCtl('Type', 'appearance.background.type', [['none', 'None'], ['image', 'Image'], ['gradient', 'Gradient']], appearanceChanged)];
  if (bg.type === 'image') {
    const has = typeof bg.value === 'string' && bg.value !== '';
    rows.push(el('div', { className: 'row' },
      el('button', { id: 'bgChoose', textContent: has ? 'Change image' : 'Choose image', onclick: chooseBackground }),
      has ? el('button', { id: 'bgRemove', className: 'danger', textContent: 'Remove', onclick: removeBackground }) : null));
    if (!has) rows.push(noteEl('The image is copied into the Zarvo settings folder.'));
    rows.push(rangeCtl('Blur', 'appearance.background.blur', 0, 40, 1, fmtPx, { live: true, after: applyAppearance }));
  } else if (bg.type === 'gradient') {
    const colorCtl = (label, key, fallback) => {
      const input = el('input', { type: 'color', value: expandHex(getCfg(key)) || fallback, dataset: { path: key } });
      input.addEventListener('input', () => { setCfg(key, input.value.toLowerCase()); applyAppearance(); });
      return ctl(label, input);
    };
    rows.push(colorCtl('From', 'appearance.background.gradient.from', '#2a1458'),
      colorCtl('To', 'appearance.background.gradient.to', '#0d0b14'),
      rangeCtl('Angle', 'appearance.background.gradient.angle', 0, 360, 5, fmtDeg, { live: true, after: applyAppearance }));
  }
  if (bg.type === 'image' || bg.type === 'gradient') {
    rows.push(rangeCtl('Surface opacity (glass)', 'appearance.background.panelOpacity', 0.3, 1, 0.05, fmtPercent, { live: true, after: applyAppearance }));
  }
  rows.push(swCtl('Instance icon as banner', 'appearance.background.instanceBanner'));
  return panel('Background', ...rows);
}

function tuningPanel() {
  const rows = [
    rangeCtl('Corner radius', 'appearance.radius', 0, 28, 1, fmtPx, { live: true, after: applyAppearance }),
    selCtl('Density', 'appearance.density', DENSITIES, applyAppearance),
    selCtl('Font', 'appearance.fontFamily', [...THEME_FONTS, ['custom', 'Custom…']], appearanceChanged),
  ];
  if (getCfg('appearance.fontFamily') === 'custom') {
    const name = el('input', { id: 'fontName', autocomplete: 'off', spellcheck: false, value: String(getCfg('appearance.customFont') ?? '') });
    name.addEventListener('input', () => { setCfg('appearance.customFont', name.value); applyAppearance(); });
    rows.push(ctl('Font name', name));
  }
  rows.push(
    rangeCtl('Font size', 'appearance.fontSize', 11, 22, 1, fmtPx, { live: true, after: applyAppearance }),
    rangeCtl('UI scale', 'appearance.uiScale', 0.8, 1.5, 0.05, fmtPercent, { after: applyAppearance }),
    selCtl('Buttons', 'appearance.buttonStyle', [['3d', '3D'], ['flat', 'Flat']], applyAppearance));
  return panel('Fine tuning', ...rows);
}

function buildAppearance(pane) {
  pane.replaceChildren(themePanel(), accentPanel(), backgroundPanel(), tuningPanel());
}

// ---- Backup ----

function readOnlyRefused() {
  if (!S.readOnly) return false;
  setStatus('The settings file is read-only (written by a newer Zarvo).', true);
  return true;
}

async function exportBackup() {
  try {
    await flushPendingSave();
    const day = new Date().toISOString().slice(0, 10);
    const path = await __BRIDGE__.dialog.save({ defaultPath: `zarvo-backup-${day}.json`, filters: shownFilters(BACKUP_FILTER) });
    if (typeof path !== 'string' || !path) return;
    await invoke('export_backup', { settings: S.data, path });
    setStatus('Backup saved');
  } catch (e) {
    showError(e);
  }
}

async function importBackup() {
  if (readOnlyRefused()) return;
  try {
    const path = await __BRIDGE__.dialog.open({ multiple: false, filters: shownFilters(BACKUP_FILTER) });
    if (typeof path !== 'string' || !path) return;
    if (!(await confirmDialog('Import backup?', 'All current settings are replaced by the ones in the backup.', 'Import'))) return;
    clearTimeout(S.timer);
    S.timer = null;
    await S.chain;
    const answer = await invoke('import_backup', { path });
    S.data = answer.settings;
    shownBackground = null;
    await loadThemes();
    setLanguage(S.data.language);
    rerenderAll();
    // The imported document may hold another check interval.
    scheduleUpdateChecks();
    toast(t('Backup imported ({0} themes)', [answer.themes]));
    if (answer.launchDropped > 0) toast('Launch commands and environment variables of instances were not imported.');
  } catch (e) {
    showError(e);
  }
}

async function resetAppearance() {
  if (readOnlyRefused()) return;
  if (!(await confirmDialog('Reset appearance?', 'Theme, colors, background and fonts go back to the defaults.', 'Reset'))) return;
  S.data.appearance = uiDefaults().appearance;
  await flushSettings();
  invoke('prune_backgrounds', { keep: '' }).catch(() => {});
  rerenderAll();
  setStatus('Appearance reset');
}

function buildBackupTab(pane) {
  pane.replaceChildren(
    panel('Backup',
      noteEl('One file with all settings, your own themes and the background image. Playtime statistics, instances and accounts are not part of it.'),
      el('div', { className: 'row' },
        el('button', { id: 'bkExport', className: 'primary', textContent: 'Export backup', onclick: exportBackup }),
        el('button', { id: 'bkImport', textContent: 'Import backup', onclick: importBackup }))),
    panel('Reset',
      ctl('Reset appearance', el('button', { id: 'bkReset', className: 'danger', textContent: 'Reset', onclick: resetAppearance }),
        'Theme, colors, background and fonts go back to the defaults.')));
}

const TAB_BUILDERS = {
  account: buildAccountTab,
  general: buildGeneral,
  layout: buildLayoutTab,
  library: buildLibrarySettings,
  behavior: (pane) => buildBehavior(pane),
  shortcuts: buildShortcutsTab,
  appearance: buildAppearance,
  favorites: (pane) => buildFavorites(pane),
  sync: (pane) => buildSync(pane),
  backup: buildBackupTab,
};

// ---- Statistics ----

const ST = { sessions: [], instances: [], redraw: null, watched: false };
const WEEK_DAYS = 7;

async function loadStats() {
  const list = (command) => invoke(command).then((v) => (Array.isArray(v) ? v : []), () => []);
  const [sessions, instances] = await Promise.all([list('get_sessions'), list('list_instances')]);
  ST.sessions = sessions.filter(isPlainObject);
  ST.instances = instances.filter(isPlainObject);
  fillStatsFilter();
  watchStatsSize();
  drawStats();
}

function fillStatsFilter() {
  const select = $('#stInst');
  const previous = select.value;
  const options = [el('option', { value: '', textContent: 'All instances' })];
  for (const inst of ST.instances) options.push(plainEl('option', { value: inst.id }, inst.name ?? inst.id));
  select.replaceChildren(...options);
  select.value = ST.instances.some((i) => i.id === previous) ? previous : '';
}

// Monday 00:00 local time of the week that holds `ms`.
function weekStart(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

// The starts (ms) of `count` weeks ending with the current one, plus the end of the current week.
function weekBounds(now, count) {
  const current = weekStart(now);
  const bounds = [];
  for (let i = count - 1; i >= -1; i--) {
    const d = new Date(current);
    d.setDate(d.getDate() - WEEK_DAYS * i);
    bounds.push(d.getTime());
  }
  return bounds;
}

// An element whose text is data (an instance name, a figure), never looked up in the translations.
const sessionSecs = (s) => Math.max(0, Number(s.secs) || 0);
const fmtDuration = (secs) => fmtPlaytime(secs) || '0m';

// What the view shows for the chosen instance and range, `now` in milliseconds.
function statsFigures(now, weeks, instanceId) {
  const instances = instanceId ? ST.instances.filter((i) => i.id === instanceId) : ST.instances;
  const sessions = instanceId ? ST.sessions.filter((s) => s.id === instanceId) : ST.sessions;
  const bounds = weekBounds(now, weeks);
  const buckets = new Array(weeks).fill(0);
  let inRange = 0;
  let lastWeek = 0;
  for (const s of sessions) {
    const start = Number(s.start) * 1000;
    if (!Number.isFinite(start)) continue;
    if (start >= now - WEEK_DAYS * 86400 * 1000) lastWeek += sessionSecs(s);
    if (start < bounds[0] || start >= bounds[weeks]) continue;
    let i = 0;
    while (start >= bounds[i + 1]) i++;
    buckets[i] += sessionSecs(s);
    inRange++;
  }
  const rangeSecs = buckets.reduce((a, b) => a + b, 0);
  return {
    instances,
    buckets,
    starts: bounds.slice(0, weeks),
    total: instances.reduce((a, i) => a + (Number(i.played_secs) || 0), 0),
    lastWeek,
    average: Math.round(rangeSecs / weeks),
    count: inRange,
  };
}

function drawStats() {
  const weeks = Number($('#stRange').value) || 12;
  const f = statsFigures(Date.now(), weeks, $('#stInst').value);
  const card = (label, value) => el('div', { className: 'st-card' },
    plainEl('div', { className: 'st-value' }, value), el('div', { className: 'd', textContent: label }));
  $('#stCards').replaceChildren(
    card('Total playtime', fmtDuration(f.total)),
    card('Last 7 days', fmtDuration(f.lastWeek)),
    card('Average per week', fmtDuration(f.average)),
    card('Sessions in this range', String(f.count)),
  );
  ST.figures = f;
  drawStatsChart();
  drawStatsRows(f.instances);
}

function svgNode(tag, attrs = {}, text) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

const CHART = { height: 200, left: 40, bottom: 24, top: 16 };
const fmtDay = (ms, opts) => new Date(ms).toLocaleDateString(locale(), opts);

function drawStatsChart() {
  const box = $('#stChart');
  const f = ST.figures;
  if (!f) return;
  const measured = box.clientWidth;
  const width = measured > 0 ? Math.max(320, Math.round(measured)) : 600;
  const plotW = width - CHART.left;
  const plotH = CHART.height - CHART.top - CHART.bottom;
  const hours = Math.max(1, Math.ceil(Math.max(...f.buckets) / 3600));
  const scale = hours * 3600;
  const root = svgNode('svg', { class: 'st-svg', width, height: CHART.height, viewBox: `0 0 ${width} ${CHART.height}` });
  for (const part of [0, 0.25, 0.5, 0.75, 1]) {
    const y = CHART.top + plotH * (1 - part);
    root.appendChild(svgNode('line', { class: 'st-grid', x1: CHART.left, x2: width, y1: y, y2: y }));
    root.appendChild(svgNode('text', { class: 'st-axis', x: CHART.left - 6, y: y + 4, 'text-anchor': 'end' },
      `${Math.round(hours * part * 10) / 10}h`));
  }
  const slot = plotW / f.buckets.length;
  const every = Math.ceil(52 / slot);
  f.buckets.forEach((secs, i) => {
    const x = CHART.left + i * slot;
    if (secs > 0) {
      const h = Math.max(2, (secs / scale) * plotH);
      const bar = svgNode('rect', {
        class: 'st-bar', x: x + slot * 0.15, y: CHART.top + plotH - h, width: slot * 0.7, height: h, rx: 3, ry: 3,
      });
      bar.appendChild(svgNode('title', {}, `${fmtDay(f.starts[i])}: ${fmtDuration(secs)}`));
      root.appendChild(bar);
    }
    if ((f.buckets.length - 1 - i) % every === 0) {
      root.appendChild(svgNode('text', { class: 'st-axis', x: x + slot / 2, y: CHART.height - 6, 'text-anchor': 'middle' },
        fmtDay(f.starts[i], { day: 'numeric', month: 'numeric' })));
    }
  });
  box.replaceChildren(root);
}

function drawStatsRows(instances) {
  const rows = $('#stRows');
  if (!instances.length) {
    rows.replaceChildren(el('p', { className: 'note', textContent: 'No instances yet.' }));
    return;
  }
  const played = (i) => Number(i.played_secs) || 0;
  const sorted = [...instances].sort((a, b) => played(b) - played(a));
  const most = played(sorted[0]);
  rows.replaceChildren(...sorted.map((inst) => el('div', { className: 'item st-row', dataset: { id: inst.id } },
    plainEl('div', { className: 't grow' }, inst.name ?? inst.id),
    plainEl('div', { className: 'st-time' }, fmtDuration(played(inst))),
    el('div', { className: 'st-track' },
      el('div', { className: 'st-fill', style: { width: `${most > 0 ? (played(inst) / most) * 100 : 0}%` } })),
    plainEl('div', { className: 'd st-last' },
      Number(inst.last_played) > 0 ? fmtDay(Number(inst.last_played) * 1000) : '–'))));
}

// Redraws the chart at its new width once the window or the view has stopped changing size.
function watchStatsSize() {
  if (ST.watched) return;
  ST.watched = true;
  const later = () => {
    clearTimeout(ST.redraw);
    ST.redraw = setTimeout(() => { if (currentTab === 'stats') drawStatsChart(); }, 60);
  };
  window.addEventListener('resize', later);
  if (typeof ResizeObserver === 'function') new ResizeObserver(later).observe($('#stChart'));
}

$('#stInst').addEventListener('change', drawStats);
$('#stRange').addEventListener('change', drawStats);

registerView('settings', {
  enter: onSettingsShown,
  redraw: () => {
    $('#setTabs').replaceChildren();
    showSettingsTab(settingsTab);
  },
});
registerView('stats', { enter: loadStats, redraw: (shown) => (shown ? loadStats() : undefined) });

  Object.assign(window, {
    headFromSkin, showAccount, loadClientId, activeAccount, renderAccounts, renderAccPop, openAccountSettings,
    openOfflineDialog, buildLoginDialog, buildSync, offerInstanceSync, SET_TABS, SETS, panel, ctl, selCtl,
    buildSettingsTab, showSettingsTab, onSettingsShown, themeIdFor, openThemeEditor, exportBackup, importBackup,
    loadStats,
  });
})();
