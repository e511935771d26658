// Accounts: the avatar of the navigation rail with its quick switcher, the home greeting, the account panels of
// the settings, the offline dialog, the Microsoft sign-in dialog and the client-id panel; and the statistics view.

const ACC = { list: [], heads: {}, client: null };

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
    const list = await invoke('list_accounts');
    ACC.list = Array.isArray(list) ? list : [];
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
  const letter = el('span', { className: 'head-letter' });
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
  renderAccountPanels();
  if (!$('#accPop').hidden) renderAccPop();
}

// ---- Actions ----

async function accountAction(cmd, args, done) {
  try {
    await invoke(cmd, args);
    if (done) done();
  } catch (e) {
    setStatus(errText(e), true);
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
    el('div', { className: 'grow' }, el('div', { className: 'acc-name', textContent: acc.name }), el('div', { className: 'note acc-kind', textContent: kind })),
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
      setStatus(errText(e), true);
    }
  };
  const reset = async () => {
    try {
      await invoke('save_client_id', { clientId: '' });
      setStatus('Back to the Zarvo login');
      loadClientId();
    } catch (e) {
      setStatus(errText(e), true);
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
    note.textContent = tr('This build has no Microsoft client ID. Developers: set CLIENT_ID in core/src/config or enter one under General > Advanced.');
    note.hidden = !!ACC.client.built_in || custom;
  }
}

// ---- Quick switcher ----

function renderAccPop() {
  const pop = $('#accPop');
  const rows = ACC.list.map((acc) => el('div', { className: 'acc-pop-row' + (acc.active ? ' active' : ''), dataset: { id: acc.id }, onclick: () => useAccount(acc) },
    el('span', { className: 'radio' + (acc.active ? ' on' : '') }),
    headElement(acc),
    el('span', { className: 'grow', textContent: acc.name }),
    el('button', { className: 'icon-btn acc-remove', title: 'Remove', onclick: (e) => { e.stopPropagation(); removeAccount(acc); } }, binIcon())));
  pop.replaceChildren(
    el('div', { className: 'note', textContent: 'Playing as' }),
    rows.length ? el('div', { className: 'acc-pop-list' }, rows) : el('p', { className: 'note', textContent: 'No account yet.' }),
    el('button', { id: 'popAddMs', textContent: '+ Add Microsoft account', onclick: () => { closeAccPop(); startLogin(); } }),
    el('button', { id: 'popAddOffline', textContent: '+ Add offline account', onclick: () => { closeAccPop(); openOfflineDialog(); } }),
    el('button', { id: 'popManage', className: 'link', textContent: 'Manage accounts', onclick: () => { closeAccPop(); openAccountSettings(); } }));
}

function closeAccPop() {
  $('#accPop').hidden = true;
}

function openAccountSettings() {
  showTab('settings');
  if (typeof showSettingsTab === 'function') showSettingsTab('account');
  else $('#set-account').scrollIntoView({ block: 'start' });
}

$('#avatar').addEventListener('click', () => {
  const pop = $('#accPop');
  if (pop.hidden) { renderAccPop(); pop.hidden = false; } else pop.hidden = true;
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
    setStatus(errText(e), true);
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
    setStatus(errText(e), true);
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
  return el('div', { className: 'set-row' },
    el('div', { className: 'grow' }, el('div', { className: 't', textContent: label }), hint ? el('div', { className: 'note', textContent: hint }) : null),
    control);
}

async function buildSync(pane = $('#set-sync')) {
  let list = [];
  try {
    const answer = await invoke('list_instances');
    list = Array.isArray(answer) ? answer : [];
  } catch (e) {
    setStatus(errText(e), true);
  }
  const cfg = syncCfg();
  if (syncSource() && !list.some((i) => i.id === syncSource())) {
    cfg.source = '';
    saveSettingsSoon();
  }
  const source = syncSource();
  const pick = el('select', { id: 'syncSource' }, el('option', { value: '', textContent: 'None (sync is off)' }),
    ...list.map((inst) => { const o = el('option', { value: inst.id }); o.textContent = instChoiceLabel(inst); return o; }));
  pick.value = source;
  pick.addEventListener('change', () => { cfg.source = pick.value; saveSettingsSoon(); buildSync(pane); });
  const panels = [el('div', { className: 'panel' }, el('h3', { textContent: 'Source instance' }),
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
  panels.push(el('div', { className: 'panel' }, el('h3', { textContent: 'What is synced' }),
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
  panels.push(el('div', { className: 'panel' }, el('h3', { textContent: 'When it is synced' }),
    syncRow('New instance', 'What happens right after you create an instance.', onCreate),
    syncRow('Before every start', 'Takes over the settings of the source each time an instance starts. Changes you make in another instance are replaced by the source at the next start. The source itself is never changed.', before),
    syncRow('Right now', 'Skips instances whose game is running.', now)));
  pane.replaceChildren(...panels);
}

async function syncAllNow(button) {
  let list = [];
  try {
    const answer = await invoke('list_instances');
    list = Array.isArray(answer) ? answer : [];
  } catch (e) {
    setStatus(errText(e), true);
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
      await invoke('sync_instance', { id: target.id });
      done++;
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
    list = await invoke('list_instances');
  } catch {
    return;
  }
  const from = (Array.isArray(list) ? list : []).find((i) => i.id === source);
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
    setStatus(errText(e), true);
  }
}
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
function plainEl(tag, props, text) {
  const node = el(tag, props);
  node.textContent = String(text);
  return node;
}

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
