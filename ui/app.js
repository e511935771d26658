// The page frame: bridge handles, element builder, views, navigation, dialogs, status and formatting.

// State that others assign, or read while this script assigns it: it stays in the shared scope itself, where a
// copy handed to window could not follow it.
let currentTab = 'home';
let SYS_MB = 0;
let versionsToken = 0;
let updateTimer = null;

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

const invoke = (cmd, args = {}) => __BRIDGE__.core.invoke(cmd, args);
// The list a command answers; an answer of another shape counts as an empty list.
const invokeList = async (cmd, args = {}) => {
  const answer = await invoke(cmd, args);
  return Array.isArray(answer) ? answer : [];
};
const listen = (name, handler) => __BRIDGE__.event.listen(name, handler);
const win = __BRIDGE__.window.getCurrentWindow();
const $ = (selector) => document.querySelector(selector);

const games = {};
const names = {};

// The text a rejected command carries, as it came; anything else is turned into text.
function errMessage(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The text of a failure, in the active language as far as the page knows its words.
function errText(e) {
  return tNative(errMessage(e));
}

const TRANSLATED_PROPS = ['textContent', 'title', 'placeholder'];

// Builds an element. Strings are always inserted as text, never parsed as markup.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  const p = { ...(props || {}) };
  const keys = {};
  // A button showing only a symbol is named by its title: the symbol is drawn, not read out.
  if (tag === 'button' && typeof p.textContent === 'string' && typeof p.title === 'string' && p.title
    && !/[\p{L}\p{N}]/u.test(p.textContent)) {
    children = [symbolEl(p.textContent), ...children];
    delete p.textContent;
  }
  for (const key of TRANSLATED_PROPS) {
    if (typeof p[key] !== 'string') continue;
    keys[key] = p[key];
    p[key] = tr(p[key]);
  }
  for (const [key, value] of Object.entries(p)) {
    if (value === undefined) continue;
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'style' && value && typeof value === 'object') Object.assign(node.style, value);
    else if (key === 'class') node.className = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  appendChildren(node, children);
  if (Object.keys(keys).length) node[I18N_KEY] = keys;
  return node;
}

// An element showing outside text (a name given by a user or a service) as it is, never looked up in the
// translation table.
function plainEl(tag, props, text) {
  const node = el(tag, props);
  node.textContent = String(text);
  return node;
}

// Gives an element showing a name that may be cut the whole name on hover, as it is.
function named(node) {
  node.title = node.textContent;
  return node;
}

// Makes an element that acts on a click, but is no button, reachable by keyboard: it takes Tab focus, and
// Enter or Space on it does what a click does. Keys pressed in a control inside it stay that control's.
// `role` names what it is to a screen reader (a card holding buttons of its own is a "group", not a "button");
// `kind` then says what sort of thing it is ("instance"), and its description that Enter opens it.
function keyActivated(node, { role = 'button', label, kind } = {}) {
  node.tabIndex = 0;
  if (role) node.setAttribute('role', role);
  if (label !== undefined) node.setAttribute('aria-label', String(label));
  if (kind) {
    node.setAttribute('aria-roledescription', tr(kind));
    node.setAttribute('aria-describedby', 'opensHint');
  }
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    node.click();
  });
  return node;
}

// A symbol drawn on a control that is named by a word (its title): a screen reader skips the symbol.
function symbolEl(text) {
  const node = plainEl('span', { className: 'sym' }, text);
  node.setAttribute('aria-hidden', 'true');
  return node;
}

let autoIdCount = 0;

// Names `control` (or the first field inside it) by the text of `label` beside it, and describes it by `hint`,
// for screen readers; a field that already has a name of its own keeps it.
function labelBy(control, label, hint) {
  const field = control.matches('input, select, textarea, button') ? control : control.querySelector('input, select, textarea');
  if (!field) return control;
  const idOf = (node) => node.id || (node.id = `auto-label-${++autoIdCount}`);
  if (!field.hasAttribute('aria-label') && !field.hasAttribute('aria-labelledby') && !(field.labels && field.labels.length)) {
    field.setAttribute('aria-labelledby', idOf(label));
  }
  if (hint) field.setAttribute('aria-describedby', idOf(hint));
  return control;
}

function appendChildren(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else if (typeof child === 'string') {
      const text = document.createTextNode(tr(child));
      text[I18N_KEY] = child;
      node.appendChild(text);
    } else node.appendChild(document.createTextNode(String(child)));
  }
}

function svg(d) {
  const ns = 'http://www.w3.org/2000/svg';
  const root = document.createElementNS(ns, 'svg');
  root.setAttribute('viewBox', '0 0 24 24');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  root.appendChild(path);
  return root;
}

// An icon square showing an image address, or an empty square without one.
function icon(src) {
  if (src) return el('img', { className: 'icon', src, alt: '', loading: 'lazy' });
  return el('div', { className: 'icon' });
}

function anyStarting() {
  return Object.values(games).includes('starting');
}

// ---- Views ----

// A view registers itself from its own script:
//   registerView(id, { enter, redraw })
// `id` is the name showTab takes (the section "tab-" + id). `enter()` runs each time showTab shows the view;
// `redraw(shown)` runs from rerenderAll after a language change or a backup import, for every view, with `shown`
// true while it is the current view, so a hidden view can draw itself now or wait for its next enter.
// Either may return a promise; a failure goes to the status line. Both are optional.
const VIEWS = {};

function registerView(id, { enter, redraw } = {}) {
  VIEWS[id] = { enter, redraw };
}

// Runs one view hook; a throw or a rejected promise ends in the status line instead of stopping the caller.
function runViewHook(hook, ...args) {
  if (!hook) return;
  try {
    const pending = hook(...args);
    if (pending && pending.catch) pending.catch((e) => showError(e));
  } catch (e) {
    showError(e);
  }
}

function showTab(name) {
  const section = document.getElementById('tab-' + name);
  if (!section || !section.classList.contains('tab')) return;
  currentTab = name;
  if (name !== 'mdetail') stopLogs();
  if (Object.hasOwn(VIEWS, name)) runViewHook(VIEWS[name].enter);
  for (const tab of document.querySelectorAll('#main > .tab')) tab.classList.toggle('active', tab === section);
  markNav();
}

// ---- Navigation ----

const NAV = [
  { id: 'home', label: 'Home', icon: 'M3 11l9-7 9 7M5 9.5V20h5v-6h4v6h5V9.5' },
  {
    id: 'instances', label: 'Library',
    icon: 'M5.5 4h3A1.5 1.5 0 0 1 10 5.5v3A1.5 1.5 0 0 1 8.5 10h-3A1.5 1.5 0 0 1 4 8.5v-3A1.5 1.5 0 0 1 5.5 4z' +
      'M15.5 4h3A1.5 1.5 0 0 1 20 5.5v3a1.5 1.5 0 0 1-1.5 1.5h-3A1.5 1.5 0 0 1 14 8.5v-3A1.5 1.5 0 0 1 15.5 4z' +
      'M5.5 14h3a1.5 1.5 0 0 1 1.5 1.5v3A1.5 1.5 0 0 1 8.5 20h-3A1.5 1.5 0 0 1 4 18.5v-3A1.5 1.5 0 0 1 5.5 14z' +
      'M15.5 14h3a1.5 1.5 0 0 1 1.5 1.5v3a1.5 1.5 0 0 1-1.5 1.5h-3a1.5 1.5 0 0 1-1.5-1.5v-3a1.5 1.5 0 0 1 1.5-1.5z',
  },
  { id: 'discover', label: 'Discover', icon: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM15.5 8.5l-2 5-5 2 2-5z' },
  { id: 'skins', label: 'Skins', icon: 'M12 3.5a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5' },
  { id: 'stats', label: 'Statistics', icon: 'M6 20v-6M12 20V5M18 20v-10' },
  {
    id: 'servers', label: 'Servers',
    icon: 'M5 4h14a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z' +
      'M5 14h14a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1zM8 7h.01M8 17h.01',
  },
  { id: 'settings', label: 'Settings', icon: 'M4 6h16M4 12h16M4 18h16M9 4v4M15 10v4M7 16v4' },
];

// Completes a saved order list: known ids in saved order, missing ones behind their predecessor.
function normalizeList(list, ids) {
  const out = [];
  const kept = new Set();
  if (Array.isArray(list)) {
    for (const entry of list) {
      const id = entry && typeof entry === 'object' ? entry.id : undefined;
      if (!ids.includes(id) || kept.has(id)) continue;
      kept.add(id);
      out.push({ id, visible: entry.visible !== false });
    }
  }
  ids.forEach((id, i) => {
    if (kept.has(id)) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = out.findIndex((e) => e.id === ids[j]);
      if (k >= 0) { at = k + 1; break; }
    }
    out.splice(at, 0, { id, visible: true });
    kept.add(id);
  });
  return out;
}

function navItems() {
  const items = normalizeList(S.data.sidebar && S.data.sidebar.items, NAV.map((n) => n.id));
  for (const item of items) if (item.id === 'settings') item.visible = true;
  return items;
}

function buildNav() {
  const labels = !!S.data.sidebar && S.data.sidebar.iconsOnly === false;
  $('#nav').classList.toggle('labels', labels);
  const buttons = [];
  for (const item of navItems()) {
    if (!item.visible) continue;
    const entry = NAV.find((n) => n.id === item.id);
    buttons.push(el('button', {
      className: 'nav-btn',
      title: entry.label,
      dataset: { tab: entry.id },
      onclick: () => showTab(entry.id),
    }, svg(entry.icon), labels ? el('span', { className: 'nav-label', textContent: entry.label }) : null));
  }
  $('#navItems').replaceChildren(...buttons);
  fitNavLabels();
  buildPins();
  markNav();
}

// A translated label wider than its button ("Einstellungen") is set smaller until it fits instead of spilling out.
function fitNavLabels() {
  for (const label of document.querySelectorAll('#navItems .nav-label')) {
    label.style.fontSize = '';
    const room = label.parentElement.clientWidth - 4;
    const need = label.scrollWidth;
    if (room > 0 && need > room) label.style.fontSize = `calc(${((11 * room) / need).toFixed(2)}px * var(--fz))`;
  }
}

function buildPins() {
  const pinned = S.data.sidebar && Array.isArray(S.data.sidebar.pinnedInstances) ? S.data.sidebar.pinnedInstances : [];
  const pins = [];
  for (const id of pinned) {
    if (typeof id !== 'string' || !Object.hasOwn(names, id)) continue;
    const name = names[id];
    const hasIcon = !!icons[id];
    const first = Array.from(String(name || ''))[0];
    const pin = el('button', {
      className: 'nav-btn pin',
      dataset: { pin: id },
      onclick: () => openDetail(id),
    });
    pin.title = String(name);
    pin.style.background = coverCss(id);
    pin.textContent = hasIcon ? '' : (first ? first.toUpperCase() : '?');
    pins.push(pin);
  }
  $('#navPins').replaceChildren(...pins);
  markNav();
}

function markNav() {
  const view = currentTab === 'detail' || currentTab === 'mdetail' ? 'instances' : currentTab;
  for (const b of document.querySelectorAll('#navItems [data-tab]')) b.classList.toggle('active', b.dataset.tab === view);
  for (const p of document.querySelectorAll('#navPins [data-pin]')) p.classList.toggle('running', games[p.dataset.pin] === 'running');
}

// ---- Dialogs ----

function openModal(dialog) {
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue), { once: true });
    dialog.showModal();
  });
}

function confirmDialog(title, text, okLabel = 'Remove', kind) {
  const asks = S.data.behavior && S.data.behavior.confirmDialogs;
  if (kind && asks && asks[kind] === false) return Promise.resolve(true);
  const dialog = $('#confirmDialog');
  $('#confirmTitle').textContent = tr(title);
  $('#confirmText').textContent = tr(text);
  $('#confirmOk').textContent = tr(okLabel);
  dialog.returnValue = 'cancel';
  return openModal(dialog).then((value) => value === 'ok');
}

function promptDialog(title, value = '') {
  const dialog = $('#promptDialog');
  const input = $('#promptInput');
  $('#promptTitle').textContent = tr(title);
  input.value = String(value ?? '').slice(0, 40);
  dialog.returnValue = 'cancel';
  const closed = openModal(dialog);
  input.focus();
  input.select();
  return closed.then((ret) => (ret === 'ok' ? input.value.trim() : null));
}

$('#promptInput').addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.isComposing) return;
  e.preventDefault();
  $('#promptDialog').close('ok');
});

// ---- Status, toasts, notifications ----

function setStatus(text, isError = false) {
  const status = $('#status');
  status.onclick = null;
  const shown = text === null || text === undefined ? '' : String(text);
  status.textContent = String(tr(shown));
  // A language switch draws what the line shows again, in the new language.
  markSource(status, 'textContent', textSource(shown, true));
  status.className = isError ? 'error' : '';
  status.removeAttribute('tabindex');
  status.removeAttribute('role');
}

// A failure's text in the status line, as an error.
function showError(e) {
  setStatus(errText(e), true);
}

// While the status line carries a click action, it is a button for the keyboard too.
$('#status').addEventListener('keydown', (e) => {
  const status = $('#status');
  if (!status.onclick || e.target !== status || (e.key !== 'Enter' && e.key !== ' ')) return;
  e.preventDefault();
  status.click();
});

function toast(text, isError = false, ms = 3500) {
  const item = el('div', { className: isError ? 'toast err' : 'toast' });
  item.textContent = String(tr(text));
  $('#toasts').appendChild(item);
  setTimeout(() => item.remove(), ms);
  return item;
}

async function notify(title, body) {
  const service = __BRIDGE__.notification;
  if (!service) return;
  try {
    let allowed = await service.isPermissionGranted();
    if (!allowed) allowed = (await service.requestPermission()) === 'granted';
    if (allowed) await service.sendNotification({ title, body });
  } catch {
    // A desktop without notifications is no reason to bother the user.
  }
}

// ---- Redrawing after a language change or a backup import ----

function rerenderAll() {
  applyAppearance();
  buildNav();
  renderAccounts();
  for (const [id, view] of Object.entries(VIEWS)) runViewHook(view.redraw, id === currentTab);
}

// ---- Formatting ----

function fmtPlaytime(secs) {
  const s = Math.floor(Number(secs) || 0);
  if (s <= 0) return '';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h >= 1 ? `${h}h ${m}m` : `${Math.max(1, m)}m`;
}

function fmtCount(n) {
  const v = Number(n) || 0;
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(1) + 'k';
  return String(v);
}

function fmtSize(n) {
  const v = Number(n) || 0;
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB';
  if (v >= 1024) return Math.round(v / 1024) + ' KB';
  return v + ' B';
}

// ---- Window buttons ----

function windowCall(action) {
  Promise.resolve()
    .then(action)
    .catch((e) => showError(e));
}

$('#min').addEventListener('click', () => windowCall(() => win.minimize()));
$('#max').addEventListener('click', () => windowCall(() => win.toggleMaximize()));
$('#close').addEventListener('click', () => windowCall(() => flushPendingSave().then(() => win.close())));

// ---- New-instance dialog ----

function buildNewDialog() {
  const dialog = $('#newDialog');
  if (dialog.firstChild) return;
  const edition = el('div', { className: 'field', id: 'newEditionWrap' }, el('label', { textContent: 'Edition', htmlFor: 'newEdition' }),
    el('select', { id: 'newEdition' }, el('option', { value: 'java', textContent: 'Java' }),
      el('option', { value: 'bedrock', textContent: 'Bedrock (Windows)' })));
  const loader = el('select', { id: 'newLoader' }, Object.entries(LOADER_NAMES).map(([value, label]) =>
    el('option', { value, textContent: label })));
  dialog.replaceChildren(el('form', { method: 'dialog' },
    el('h3', { textContent: 'New instance' }),
    edition,
    el('div', { className: 'field' }, el('label', { textContent: 'Name', htmlFor: 'newName' }),
      el('input', { id: 'newName', maxLength: 40, required: true, autocomplete: 'off' })),
    el('div', { className: 'field', id: 'newVersionBox' }, el('label', { textContent: 'Minecraft version', htmlFor: 'newVersion' }),
      el('select', { id: 'newVersion', 'aria-describedby': 'newVersionNote' }),
      el('p', { id: 'newVersionNote', className: 'note', hidden: true })),
    el('div', { className: 'field', id: 'newLoaderBox' }, el('label', { textContent: 'Loader', htmlFor: 'newLoader' }), loader),
    el('div', { className: 'row' },
      // Not a submit button: Enter in the name field submits the form through Create.
      el('button', { type: 'button', textContent: 'Cancel', onclick: () => dialog.close('cancel') }),
      el('button', { id: 'newCreate', className: 'primary', value: 'ok', textContent: 'Create' }))));
  $('#newEdition').addEventListener('change', syncNewEdition);
  loader.addEventListener('change', () => loadVersions());
  dialog.addEventListener('close', () => { if (dialog.returnValue === 'ok') createFromDialog(); });
}

function bedrockAvailable() {
  return !!BR.state && BR.state.supported === true && BR.state.found === true;
}

function openNew(editionWanted) {
  buildNewDialog();
  const dialog = $('#newDialog');
  $('#newName').value = '';
  const choice = bedrockAvailable();
  $('#newEditionWrap').hidden = !choice;
  $('#newEdition').value = choice && editionWanted === 'bedrock' ? 'bedrock' : 'java';
  dialog.returnValue = 'cancel';
  dialog.showModal();
  syncNewEdition();
  $('#newName').focus();
}

function syncNewEdition() {
  const java = $('#newEdition').value !== 'bedrock' || $('#newEditionWrap').hidden;
  $('#newVersionBox').hidden = !java;
  $('#newLoaderBox').hidden = !java;
  if (java) {
    loadVersions();
  } else {
    // A Java list still on its way must not change the Bedrock choice's button.
    versionsToken++;
    showVersionNote('');
    $('#newCreate').disabled = false;
  }
}

// Why Create is off, below the version list: the modal dialog hides the status line.
function showVersionNote(text, isError = false) {
  const note = $('#newVersionNote');
  note.textContent = String(tr(text));
  markSource(note, 'textContent', textSource(text, true));
  note.className = isError ? 'note error' : 'note';
  note.hidden = !text;
}

async function loadVersions() {
  const select = $('#newVersion');
  const wanted = select.value;
  const create = $('#newCreate');
  create.disabled = true;
  showVersionNote('');
  const token = ++versionsToken;
  const loader = $('#newLoader').value;
  try {
    const list = await invokeList('release_versions', { loader });
    if (token !== versionsToken) return;
    select.replaceChildren(...list.map((id) => {
      const o = el('option', { value: String(id) });
      o.textContent = String(id);
      return o;
    }));
    if (list.includes(wanted)) select.value = wanted;
    // An empty list leaves nothing to create with, so Create stays off and the note says why.
    if (list.length === 0) {
      showVersionNote(t('No Minecraft version is offered for {0}. Choose another loader.', [loaderName(loader)]));
      return;
    }
    create.disabled = false;
  } catch (e) {
    if (token !== versionsToken) return;
    // The versions of the loader chosen before are no choice for this one.
    select.replaceChildren();
    showVersionNote(errText(e), true);
    showError(e);
  }
}

async function createFromDialog() {
  const name = $('#newName').value;
  if ($('#newEdition').value === 'bedrock' && !$('#newEditionWrap').hidden) {
    try {
      const made = await invoke('bedrock_create', { name });
      setStatus(t('Created "{0}"', [made && made.name ? made.name : name]));
    } catch (e) {
      showError(e);
    }
    loadBedrock();
    return;
  }
  let made = null;
  try {
    made = await invoke('create_instance', { name, mcVersion: $('#newVersion').value, loader: $('#newLoader').value });
  } catch (e) {
    showError(e);
  }
  await refresh().catch((e) => showError(e));
  if (!made) return;
  const card = [...document.querySelectorAll('#main > .tab.active [data-id][tabindex="0"]')].find((n) => n.dataset.id === made.id);
  if (card) card.focus();
  await offerInstanceSync(made);
  await offerFavorites(made, false);
}

// ---- Worlds tab ----

const ICON_FOLDER = 'M3 7h6l2 2h10v10H3z';
const ICON_FILE = 'M6 3h8l4 4v14H6zM14 3v4h4';
const ICON_OPEN = 'M14 4h6v6M20 4l-9 9M10 6H5v13h13v-5';
const ICON_TRASH = 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6';

function buildWorldsPane() {
  const pane = $('#m-worlds');
  if (pane.firstChild) return;
  pane.replaceChildren(
    el('div', { className: 'm-toolbar' },
      el('p', { className: 'note grow', textContent: 'Worlds of this instance. Play joins the world directly (Minecraft 1.20 and newer).' }),
      el('button', { className: 'm-btn', textContent: 'Open saves folder',
        onclick: () => M.inst && invoke('open_path', { id: M.inst.id, rel: 'saves' }).catch((e) => showError(e)) })),
    el('div', { id: 'wRows', className: 'list' }));
}

async function loadWorldsTab() {
  if (!M.inst) return;
  buildWorldsPane();
  const id = M.inst.id;
  const rows = $('#wRows');
  rows.replaceChildren(el('p', { className: 'note', textContent: 'Loading…' }));
  let worlds = [];
  try {
    worlds = await invokeList('list_world_infos', { id });
  } catch (e) {
    showError(e);
  }
  if (!M.inst || M.inst.id !== id || activeMTab !== 'worlds') return;
  if (!worlds.length) {
    rows.replaceChildren(el('p', { className: 'note', textContent: 'No worlds yet. Start the game and create one.' }));
    return;
  }
  rows.replaceChildren(...worlds.map((w) => {
    const name = el('div', { className: 't' });
    name.textContent = String(w.folder);
    const when = el('div', { className: 'd' });
    if (w.last_modified !== null && w.last_modified !== undefined) {
      when.textContent = `${tr('Last played')} ${new Date(Number(w.last_modified) * 1000).toLocaleString(localeTag())}`;
    }
    const busy = !!games[id];
    return el('div', { className: 'item w-row' },
      icon(w.icon || null),
      el('div', { className: 'grow' }, name, when),
      el('button', {
        className: 'play', textContent: 'Play', disabled: busy,
        title: busy ? 'The instance is already running' : 'Start Minecraft and join this world',
        onclick: () => play(id, w.folder),
      }),
      el('button', { className: 'm-btn', textContent: 'Open folder',
        onclick: () => invoke('open_world_folder', { id, folder: w.folder }).catch((e) => showError(e)) }));
  }));
}

// ---- Files tab ----

const F = { rel: '' };

function joinRel(base, name) {
  return base ? `${base}/${name}` : name;
}

function buildFilesPane() {
  const pane = $('#m-files');
  if (pane.firstChild) return;
  pane.replaceChildren(
    el('div', { className: 'm-toolbar' },
      el('div', { id: 'fCrumbs', className: 'crumbs grow' }),
      el('button', { className: 'm-btn', textContent: 'Add files', onclick: addFilesHere }),
      el('button', { className: 'm-btn', textContent: 'Open in Explorer',
        onclick: () => M.inst && invoke('open_path', { id: M.inst.id, rel: F.rel }).catch((e) => showError(e)) })),
    el('div', { id: 'fRows', className: 'list' }));
}

function renderCrumbs() {
  const box = $('#fCrumbs');
  const parts = F.rel ? F.rel.split('/') : [];
  const links = [el('button', { className: 'link', textContent: 'game', onclick: () => loadFilesTab('') })];
  parts.forEach((name, i) => {
    const target = parts.slice(0, i + 1).join('/');
    const link = el('button', { className: 'link', onclick: () => loadFilesTab(target) });
    link.textContent = name;
    links.push(document.createTextNode(' / '), link);
  });
  box.replaceChildren(...links);
}

async function loadFilesTab(rel = F.rel) {
  if (!M.inst) return;
  buildFilesPane();
  const id = M.inst.id;
  F.rel = rel;
  renderCrumbs();
  let entries = [];
  try {
    entries = await invokeList('list_files', { id, rel });
  } catch (e) {
    showError(e);
  }
  if (!M.inst || M.inst.id !== id || F.rel !== rel) return;
  const rows = $('#fRows');
  if (!entries.length) {
    rows.replaceChildren(el('p', { className: 'note', textContent: 'This folder is empty.' }));
    return;
  }
  rows.replaceChildren(...entries.map((entry) => {
    const path = joinRel(rel, entry.name);
    const name = plainEl('span', { className: 'grow f-name' }, entry.name);
    name.title = String(entry.name);
    const row = el('div', { className: entry.is_dir ? 'item f-row dir' : 'item f-row' },
      svg(entry.is_dir ? ICON_FOLDER : ICON_FILE),
      name,
      el('span', { className: 'note f-size' }, entry.is_dir ? '' : fmtSize(entry.size)),
      el('span', { className: 'note f-date' },
        entry.modified !== null && entry.modified !== undefined ? new Date(Number(entry.modified) * 1000).toLocaleDateString(localeTag()) : ''),
      el('button', { className: 'small', title: 'Show in Explorer',
        onclick: (e) => { e.stopPropagation(); invoke('open_path', { id, rel: path }).catch((err) => showError(err)); } },
      svg(ICON_OPEN)),
      el('button', { className: 'small danger', title: 'Delete',
        onclick: (e) => { e.stopPropagation(); deleteFile(entry, path); } }, svg(ICON_TRASH)));
    if (entry.is_dir) {
      row.addEventListener('click', () => loadFilesTab(path));
      keyActivated(row, { role: 'group', label: entry.name, kind: 'folder' });
    }
    return row;
  }));
}

async function deleteFile(entry, path) {
  const id = M.inst && M.inst.id;
  if (!id) return;
  const yes = await confirmDialog(t('Delete "{0}"?', [entry.name]),
    entry.is_dir ? 'The folder and everything in it will be deleted.' : 'The file will be deleted.', 'Delete', 'delete');
  if (!yes) return;
  try {
    await invoke('delete_file', { id, rel: path });
  } catch (e) {
    showError(e);
  }
  await loadFilesTab();
}

async function addFilesHere() {
  if (!M.inst) return;
  const id = M.inst.id;
  let picked;
  try {
    picked = await __BRIDGE__.dialog.open({ multiple: true });
  } catch (e) {
    showError(e);
    return;
  }
  const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
  if (!paths.length) return;
  try {
    const count = await invoke('add_files', { id, rel: F.rel, paths });
    setStatus(t('Added {0} file(s)', [count]));
  } catch (e) {
    showError(e);
  }
  await loadFilesTab();
}

// ---- Games: play, stop, their events and the notifications ----

const gameName = (id) => (Object.hasOwn(names, id) ? names[id] : id);

// Starts the game of an instance, straight into a world when one is given; the play task reports by events.
// It lives on window, so that this script's callers start whatever stands there, as every other script's do.
window.play = async function play(id, world = null) {
  if (games[id]) return;
  games[id] = 'starting';
  updateButtons();
  setStatus(t('{0}: Preparing…', [gameName(id)]));
  try {
    await invoke('play', { id, world });
  } catch (e) {
    delete games[id];
    updateButtons();
    setStatus(t('{0}: {1}', [gameName(id), errText(e)]), true);
  }
};

function toggleGame(id) {
  if (games[id] === 'running') {
    setStatus(t('{0}: Stopping…', [gameName(id)]));
    return invoke('stop', { id }).catch((e) => showError(e));
  }
  if (games[id] === 'starting') return undefined;
  return play(id);
}

function showProgress(done, total) {
  const bar = $('#bar');
  bar.hidden = false;
  bar.firstElementChild.style.width = `${total > 0 ? Math.min(100, (done / total) * 100) : 0}%`;
}

listen('progress', ({ payload }) => {
  const p = payload || {};
  if (p.waiting != null) {
    setStatus(t('{0}: waiting for another program\'s download of {1}', [gameName(p.id), String(p.waiting)]));
    return;
  }
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  showProgress(done, total);
  setStatus(total === 0
    ? t('{0}: Installing the mod loader. This can take a few minutes the first time…', [gameName(p.id)])
    : t('{0}: Downloading {1} / {2}', [gameName(p.id), done, total]));
});

listen('status', ({ payload }) => {
  const p = payload || {};
  const id = String(p.id);
  const name = gameName(id);
  const login = document.getElementById('loginDialog');
  if (login && login.open) login.close();
  if (p.state === 'installing') {
    setStatus(t('{0}: Checking files…', [name]));
    return;
  }
  if (p.state === 'running') {
    games[id] = 'running';
    setStatus(t('{0} is running', [name]));
    const behavior = S.data.behavior || {};
    if (behavior.autoShowLogs === true && layout() === 'modern') openInstanceTab(id, 'logs');
  } else if (p.state === 'exited') {
    delete games[id];
    if (p.crashed) showCrash(id, p.code);
    else setStatus(t('{0} closed', [name]));
    onGameExited(id, p);
  } else if (p.state === 'error') {
    delete games[id];
    setStatus(t('{0}: {1}', [name, String(p.message ?? '')]), true);
  }
  if (!anyStarting()) $('#bar').hidden = true;
  updateButtons();
  if (p.state === 'running' || p.state === 'exited') {
    refresh().catch((e) => showError(e));
    if (p.state === 'exited') refreshMHeader();
    if (currentTab === 'mdetail' && activeMTab === 'worlds' && M.inst && M.inst.id === id) loadWorldsTab();
  }
});

function showCrash(id, code) {
  const status = $('#status');
  setStatus(t('{0} crashed (exit code {1}). Click here to see the log.', [gameName(id), code ?? '?']), true);
  status.classList.add('link');
  status.tabIndex = 0;
  status.setAttribute('role', 'button');
  status.onclick = () => {
    status.onclick = null;
    status.classList.remove('link');
    status.removeAttribute('tabindex');
    status.removeAttribute('role');
    if (layout() === 'modern') openInstanceTab(id, 'logs');
    else invoke('open_folder', { id }).catch((e) => showError(e));
  };
}

function onGameExited(id, p) {
  if (document.hasFocus()) return;
  const behavior = S.data.behavior || {};
  if (p.crashed && behavior.notifyOnCrash === true) {
    notify(gameName(id), t('The game crashed (exit code {0}).', [p.code ?? '?']));
  } else if (!p.crashed && behavior.notifyOnExit === true) {
    notify(gameName(id), tr('The game was closed.'));
  }
}


// ---- Quick search ----

const QS = { items: [], sel: 0 };

function qsScore(q, text) {
  if (!q) return 1;
  const s = String(text || '').toLowerCase();
  if (s.startsWith(q)) return 4;
  if (s.split(/[\s._-]+/).some((word) => word.startsWith(q))) return 3;
  if (s.includes(q)) return 2;
  let i = 0;
  for (const ch of s) if (i < q.length && ch === q[i]) i++;
  return i === q.length ? 1 : 0;
}

function openNewInstance() {
  showTab('instances');
  openNew();
}

// The home view's own update check, as if its button were pressed.
function startHomeCheck() {
  showTab('home');
  $('#homeCheck').click();
}

const QS_ACTIONS = [
  { label: 'Home', run: () => showTab('home') },
  { label: 'Library', run: () => showTab('instances') },
  { label: 'Discover', run: () => showTab('discover') },
  { label: 'Skins', run: () => showTab('skins') },
  { label: 'Statistics', run: () => showTab('stats') },
  { label: 'Settings', run: () => showTab('settings') },
  { label: 'New instance', run: openNewInstance },
  { label: 'Check for updates', run: startHomeCheck },
];

function qsRows(query) {
  const q = String(query || '').trim().toLowerCase();
  const list = sortedInstances(LIB.list);
  const instances = [];
  for (const inst of list) {
    const tags = Array.isArray(peekMeta(inst.id).tags) ? peekMeta(inst.id).tags.filter((x) => typeof x === 'string') : [];
    const score = Math.max(
      qsScore(q, inst.name),
      qsScore(q, tags.join(' ')) > 0 ? 1 : 0,
      qsScore(q, inst.mc_version) > 0 ? 1 : 0,
    );
    if (score <= 0) continue;
    let desc = `${inst.mc_version} · ${loaderLabel(inst)}`;
    if (tags.length) desc += ` · ${tags.join(', ')}`;
    instances.push({ inst, label: inst.name, desc, score });
  }
  instances.sort((a, b) => b.score - a.score);
  const actions = QS_ACTIONS
    .map((a) => ({ action: a, label: tr(a.label), score: qsScore(q, tr(a.label).toLowerCase()) }))
    .filter((a) => a.score > 0);
  return [...instances.slice(0, q ? 8 : 6), ...actions.slice(0, q ? 5 : 4)];
}

function qsIcon(item) {
  const box = el('div', { className: 'qs-ico' });
  if (!item.inst) {
    box.textContent = '›';
    return box;
  }
  box.style.background = coverCss(item.inst.id);
  box.classList.add('cover');
  if (!icons[item.inst.id]) {
    const first = Array.from(String(item.label || ''))[0];
    box.textContent = first ? first.toUpperCase() : '?';
  }
  return box;
}

function renderQs() {
  const list = $('#qsList');
  if (!QS.items.length) {
    list.replaceChildren(el('p', { className: 'note', textContent: 'No matches.' }));
    return;
  }
  list.replaceChildren(...QS.items.map((item, i) => {
    const state = item.inst ? games[item.inst.id] : undefined;
    const detail = el('div', { className: 'note' });
    detail.textContent = item.inst ? item.desc : tr('Action');
    const title = el('div');
    title.textContent = item.label;
    return el('div', {
      className: i === QS.sel ? 'qs-item sel' : 'qs-item',
      onclick: () => runQs(item, false),
      onmousemove: () => {
        if (QS.sel === i) return;
        QS.sel = i;
        renderQs();
      },
    }, qsIcon(item), el('div', { className: 'grow' }, title, detail),
    state ? el('span', { className: 'chip', textContent: state === 'starting' ? 'Starting…' : 'Running' }) : null);
  }));
  const selected = list.children[QS.sel];
  if (selected && selected.scrollIntoView) selected.scrollIntoView({ block: 'nearest' });
}

function qsShown() {
  return !$('#qs').hidden;
}

function openQuickSearch() {
  const input = $('#qsInput');
  input.value = '';
  QS.items = qsRows('');
  QS.sel = 0;
  if (!qsShown()) QS.back = document.activeElement;
  $('#qs').hidden = false;
  renderQs();
  input.focus();
}

// Closing gives the focus back to where it was before the quick search opened.
function closeQuickSearch() {
  const inside = $('#qs').contains(document.activeElement);
  $('#qs').hidden = true;
  const back = QS.back;
  QS.back = null;
  if (!inside) return;
  if (back && back !== document.body && shown(back)) back.focus();
  else keepFocus(true);
}

function runQs(item, openOnly) {
  if (!item) return;
  closeQuickSearch();
  if (item.action) return item.action.run();
  const id = item.inst.id;
  if (openOnly || games[id]) {
    openDetail(id);
    return;
  }
  play(id, null);
  toast(t('Starting {0}…', [item.inst.name]));
}

$('#qsInput').addEventListener('input', (e) => {
  QS.items = qsRows(e.target.value);
  QS.sel = 0;
  renderQs();
});

$('#qsInput').addEventListener('keydown', (e) => {
  if (e.isComposing) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    closeQuickSearch();
  } else if (e.key === 'ArrowDown') {
    e.preventDefault();
    QS.sel = Math.min(QS.sel + 1, Math.max(0, QS.items.length - 1));
    renderQs();
  } else if (e.key === 'ArrowUp') {
    e.preventDefault();
    QS.sel = Math.max(QS.sel - 1, 0);
    renderQs();
  } else if (e.key === 'Enter') {
    e.preventDefault();
    runQs(QS.items[QS.sel], e.shiftKey);
  }
});

$('#qs').addEventListener('mousedown', (e) => {
  if (e.target === $('#qs')) closeQuickSearch();
});

// ---- Keyboard shortcuts ----

const MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'OS'];

function comboFromEvent(e) {
  if (!e.key || MODIFIER_KEYS.includes(e.key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Meta');
  const key = e.key === ' ' ? 'Space' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (!e.ctrlKey && !e.altKey && !e.metaKey && !/^F\d{1,2}$/.test(key)) return null;
  parts.push(key);
  return parts.join('+');
}

const SHORTCUT_IDS = ['quickSearch', 'goHome', 'goLibrary', 'goDiscover', 'goSettings', 'newInstance', 'checkUpdates'];

const SHORTCUT_RUN = {
  quickSearch: () => (qsShown() ? closeQuickSearch() : openQuickSearch()),
  goHome: () => showTab('home'),
  goLibrary: () => showTab('instances'),
  goDiscover: () => showTab('discover'),
  goSettings: () => showTab('settings'),
  newInstance: openNewInstance,
  checkUpdates: startHomeCheck,
};

document.addEventListener('keydown', (e) => {
  const combo = comboFromEvent(e);
  if (!combo) return;
  const bound = isPlainObject(S.data.shortcuts) ? S.data.shortcuts : {};
  const id = SHORTCUT_IDS.find((name) => bound[name] === combo);
  if (!id) return;
  if (id !== 'quickSearch' && (document.querySelector('dialog[open]') || qsShown())) return;
  e.preventDefault();
  SHORTCUT_RUN[id]();
});

// Shift+F10 and the menu key open the focused element's own menu. Not every engine makes a contextmenu event of
// them (the window's engine shows a menu of its own instead), so the page makes one, placed below the element's
// top left corner: the element's contextmenu handler opens its menu, and the key, now handled, makes no event of
// the engine's. An element without a menu leaves the key to the engine (a text field's cut, copy and paste).
document.addEventListener('keydown', (e) => {
  const menuKey = e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);
  if (!menuKey || e.defaultPrevented) return;
  const target = document.activeElement;
  if (!target || target === document.body) return;
  const r = target.getBoundingClientRect();
  const asked = new MouseEvent('contextmenu', {
    bubbles: true, cancelable: true, clientX: r.left + 12, clientY: r.top + Math.min(r.height, 48),
  });
  if (!target.dispatchEvent(asked)) e.preventDefault();
});

// ---- Scheduled content-update checks ----

const UPDATE_INTERVALS = [0, 6, 12, 24, 168];

function updateSettings() {
  const u = S.data.behavior && isPlainObject(S.data.behavior.updates) ? S.data.behavior.updates : {};
  return {
    checkOnStart: u.checkOnStart === true,
    // Only the intervals the settings offer: an imported value too large for a timer would fire at once, forever.
    intervalHours: UPDATE_INTERVALS.includes(u.intervalHours) ? u.intervalHours : 0,
    autoUpdateMods: u.autoUpdateMods === true,
    lastCheck: Number.isFinite(u.lastCheck) ? u.lastCheck : 0,
  };
}

function scheduleUpdateChecks() {
  clearInterval(updateTimer);
  updateTimer = null;
  const hours = updateSettings().intervalHours;
  if (hours > 0) updateTimer = setInterval(scheduledUpdateCheck, hours * 3600000);
}

function initialUpdateCheck() {
  const u = updateSettings();
  const due = u.intervalHours > 0 && Math.floor(Date.now() / 1000) - u.lastCheck >= u.intervalHours * 3600;
  if (u.checkOnStart || due) setTimeout(scheduledUpdateCheck, 6000);
}

async function scheduledUpdateCheck() {
  let answer;
  try {
    answer = await checkAllUpdates(updateSettings().autoUpdateMods, true);
  } catch {
    return;
  }
  if (!answer) return;
  const rows = Array.isArray(answer.rows) ? answer.rows : [];
  const installed = Number(answer.applied) || 0;
  if (!rows.length && !installed) return;
  renderUpdateRows(rows);
  const text = installed > 0 ? t('Updated {0} files automatically', [installed]) : t('{0} instance(s) have updates', [rows.length]);
  setStatus(text);
  if (!document.hasFocus()) notify('Zarvo', text);
}

// ---- Keeping the focus ----

// A view drawn anew, a view switch or a closed popup can take the focused control away. The focus then goes to
// what stands in its place: the same control of the same item drawn again, else the item now at the place of a
// removed one (the next card after a delete), else the shown view's heading; never the page's body.
const KEEP = { last: null, key: null, queued: false };
const ITEM_KEYS = ['id', 'key', 'file', 'tab', 'path', 'idx'];

function shown(node) {
  return !!node && node.isConnected && node.getClientRects().length > 0 && !node.closest('[inert]');
}

// The outermost elements below `anchor` keyed by data-`attr` (a card, not the buttons in it keyed the same).
function itemsIn(anchor, attr) {
  return [...anchor.querySelectorAll(`[data-${attr}]`)].filter((n) => {
    const up = n.parentElement.closest(`[data-${attr}]`);
    return !up || !anchor.contains(up);
  });
}

function focusKey(node) {
  const anchor = node.parentElement && node.parentElement.closest('[id]:not([id^="auto-"])');
  let item = null;
  for (let at = node; at && at !== anchor; at = at.parentElement) {
    if (ITEM_KEYS.some((k) => at.dataset && at.dataset[k] !== undefined)) item = at;
  }
  const scope = item || anchor;
  const key = { id: node.id && !node.id.startsWith('auto-') ? node.id : null, anchor: anchor && anchor.id, self: node === item };
  if (item) {
    key.attr = ITEM_KEYS.find((k) => item.dataset[k] !== undefined);
    key.value = item.dataset[key.attr];
    key.at = itemsIn(anchor, key.attr).indexOf(item);
  }
  if (scope && !key.self) {
    const same = [...scope.querySelectorAll(node.tagName)];
    key.tag = node.tagName;
    key.cls = node.className;
    key.byTag = same.indexOf(node);
    key.byCls = same.filter((n) => n.className === node.className).indexOf(node);
  }
  return key;
}

function focusable(node) {
  return shown(node) && !node.disabled && (node.tabIndex >= 0 || node.matches('a[href], button, input, select, textarea'));
}

function standIn(key) {
  if (key.id) {
    const same = document.getElementById(key.id);
    if (focusable(same)) return same;
  }
  const anchor = key.anchor && document.getElementById(key.anchor);
  if (!shown(anchor)) return null;
  let scope = anchor;
  if (key.attr) {
    const items = itemsIn(anchor, key.attr).filter(shown);
    scope = items.find((n) => n.dataset[key.attr] === key.value) || items[Math.min(key.at, items.length - 1)];
    if (!scope) return null;
    // Another item in the place of the one gone (the next card after a delete, or the row of a file renamed by
    // the change) takes the focus itself where it can.
    if (key.self || (scope.dataset[key.attr] !== key.value && focusable(scope))) return focusable(scope) ? scope : null;
  }
  if (!key.tag) return focusable(scope) ? scope : null;
  const same = [...scope.querySelectorAll(key.tag)];
  const byCls = same.filter((n) => n.className === key.cls)[key.byCls];
  // A control that cannot hold the focus now (Play while its game starts) hands it to its item, not to a
  // neighbour of the same kind, where the next key would do something else.
  return [byCls, same[key.byTag]].find(focusable) || (scope !== anchor && focusable(scope) ? scope : null)
    || same.find(focusable) || (focusable(scope) ? scope : null);
}

function viewHeading() {
  const view = document.querySelector('#main > .tab.active');
  const heading = view && [...view.querySelectorAll('h1, h2, h3')].find(shown);
  if (!heading) return null;
  if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  return heading;
}

// `asked` by a popup that closes; otherwise a redraw's, which comes to nothing once the player has moved the focus
// away between the redraw and this frame.
function keepFocus(asked = false) {
  KEEP.queued = false;
  if (!asked && !KEEP.last) return;
  const active = document.activeElement;
  if (active && active !== document.body && shown(active)) return;
  if (document.querySelector('dialog[open]') || qsShown() || !$('#ctx').hidden) return;
  const next = (KEEP.key && standIn(KEEP.key)) || viewHeading();
  if (next) next.focus({ preventScroll: next.tagName.startsWith('H') });
}

document.addEventListener('focusin', (e) => {
  if (!(e.target instanceof Element) || e.target.closest('dialog, #qs, #ctx, #viewer')) return;
  KEEP.last = e.target;
  KEEP.key = focusKey(e.target);
  clearOfStatus(e.target);
});

// The focus going to the body from a control that can still hold it was moved there by the player (a click on an
// empty spot) or on purpose: no redraw brings it back. Only a focus a redraw took (its control removed, hidden or
// disabled) is given back. The engine may tell of the loss while it is still removing the control, so it is judged
// once the change that caused it is done.
document.addEventListener('focusout', (e) => {
  const left = e.target;
  if (left !== KEEP.last || e.relatedTarget) return;
  queueMicrotask(() => {
    if (KEEP.last !== left || document.activeElement !== document.body || !document.hasFocus() || !focusable(left)) return;
    KEEP.last = null;
    KEEP.key = null;
  });
});

// The same control again, drawn anew by a redraw: same id, or same item and the same place in it. A neighbour
// standing in for a control that is gone does not count.
function sameControlAgain(key) {
  const next = standIn(key);
  if (!next) return null;
  const k = focusKey(next);
  const fields = ['id', 'anchor', 'self', 'attr', 'value', 'tag', 'cls', 'byCls'];
  return fields.every((f) => k[f] === key[f]) ? next : null;
}

new MutationObserver(() => {
  if (!KEEP.last) return;
  const active = document.activeElement;
  if (active !== document.body && active !== null && active !== KEEP.last) return;
  // A redraw that replaced the focused control with its new copy hands the focus over before the next key is
  // read: waiting for a frame would let a key pressed in between fall on the page's body and do nothing. Whatever
  // else a redraw left is judged a frame later, once the whole change is drawn.
  if (active === document.body && !KEEP.last.isConnected && KEEP.key && !document.querySelector('dialog[open]')
    && !qsShown() && $('#ctx').hidden) {
    const again = sameControlAgain(KEEP.key);
    if (again) {
      again.focus({ preventScroll: again.tagName.startsWith('H') });
      return;
    }
  }
  if (KEEP.queued) return;
  KEEP.queued = true;
  requestAnimationFrame(() => keepFocus());
}).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'class', 'open', 'style', 'inert'] });

// A control the keyboard brings the focus to is scrolled clear of the status strip laid over the view's bottom.
// A pointer's focus is left where it is: scrolling between a press and its release would lose the click.
function clearOfStatus(node) {
  if (!node.matches(':focus-visible')) return;
  const strip = $('#bottom');
  const view = node.closest('#main > .tab.active');
  if (!strip || !view) return;
  requestAnimationFrame(() => {
    const top = strip.getBoundingClientRect().top;
    const bottom = node.getBoundingClientRect().bottom + 6;
    if (bottom > top && top > 0) view.scrollBy({ top: bottom - top, behavior: 'instant' });
  });
}

  Object.assign(window, {
    invoke, invokeList, listen, win, $, games, names, errMessage, errText, el, plainEl, named, keyActivated, labelBy, svg, icon,
    anyStarting, registerView, showTab, NAV, normalizeList, buildNav, fitNavLabels, buildPins, markNav, confirmDialog,
    promptDialog, setStatus, showError, toast, notify, rerenderAll, fmtPlaytime, fmtCount, fmtSize, openNew,
    loadWorldsTab, F, loadFilesTab, toggleGame, showProgress, showCrash, onGameExited, QS, qsScore, qsRows,
    openQuickSearch, comboFromEvent, scheduleUpdateChecks, initialUpdateCheck, symbolEl,
  });
})();
