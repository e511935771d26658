// The instance page. Its sections, in order: opening an instance in the chosen layout; the classic layout; the
// modern layout's frame (header and tabs); the content code both layouts share; the classic content sub-tabs;
// the version dialog of both layouts; the modern content pane; the add dialog of the modern pane; the Options tab;
// its memory panel; its look and tags; the Screenshots tab and its viewer; the Logs tab; and the launch options
// and in-game menu choice of the Options tab.

let current = null;
const M = { inst: null, world: null, items: [], updates: {}, selected: new Set() };
let activeMTab = 'content';
let installToken = 0;
let kind = 'mod';
let world = null;

const M_TABS = [['content', 'Content'], ['worlds', 'Worlds'], ['screenshots', 'Screenshots'], ['files', 'Files'],
  ['logs', 'Logs'], ['options', 'Options']];

// State that others assign, or read while this script assigns it: it stays in the shared scope itself, where a
// copy handed to window could not follow it.
let installedMods = [];
let installedIds = new Set();
let updates = {};
let searchTimer = null;

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

const JAVA_PRESETS = [
  ['g1', 'Optimized G1GC', '-XX:+UseG1GC -XX:+ParallelRefProcEnabled -XX:MaxGCPauseMillis=50 -XX:+UnlockExperimentalVMOptions -XX:+DisableExplicitGC -XX:G1NewSizePercent=20 -XX:G1ReservePercent=20 -XX:G1HeapRegionSize=16M -XX:+PerfDisableSharedMem'],
  ['zgc', 'ZGC (low pauses, more memory)', '-XX:+UseZGC -XX:+DisableExplicitGC'],
  ['none', 'No extra flags', ''],
];

const TAG_SUGGESTIONS = ['Survival', 'PvP', 'Creative', 'Modded', 'Vanilla+', 'Server', 'Testing'];

function layout() {
  return S.data.instancePage && S.data.instancePage.layout === 'classic' ? 'classic' : 'modern';
}

function openDetail(id) {
  if (layout() === 'modern') return openModern(id);
  return openClassic(id);
}

function openInstanceTab(id, tab) {
  return openModern(id).then((ok) => { if (ok) setMTab(tab); });
}

// ---- Classic layout ----

// The instance record read afresh, or null with the error in the status line.
async function fetchInstance(id) {
  try {
    return await invoke('get_instance', { id });
  } catch (e) {
    showError(e);
    return null;
  }
}

async function openClassic(id) {
  const inst = await fetchInstance(id);
  if (!inst) return false;
  current = inst;
  names[inst.id] = inst.name;
  $('#dName').textContent = String(inst.name);
  $('#dName').title = String(inst.name);
  $('#dChips').replaceChildren(textChip('chip', inst.mc_version), textChip('chip', loaderLabel(inst)));
  $('#dPlay').dataset.id = inst.id;
  buildClassicSettings();
  $('#cMin').value = inst.min_mem_mb;
  $('#cMax').value = inst.max_mem_mb;
  $('#cArgs').value = (inst.extra_jvm_args || []).join(' ');
  world = null;
  if (!$('#dRepair')) $('#tab-detail .detail-head').after(el('div', { id: 'dRepair', className: 'repair-note', hidden: true }));
  drawRepairNote($('#dRepair'), inst);
  showTab('detail');
  updateButtons();
  showClassicSub('mod');
  return true;
}

const CLASSIC_SUBS = [['mod', 'Mods'], ['resourcepack', 'Resource Packs'], ['shader', 'Shaders'], ['datapack', 'Datapacks'],
  ['settings', 'Settings']];

function buildClassicSettings() {
  const head = $('#tab-detail');
  if (!$('#dSubs')) {
    const subs = el('div', { id: 'dSubs', className: 'chips' }, CLASSIC_SUBS.map(([value, label]) =>
      el('button', { className: 'chip', dataset: { sub: value }, textContent: label, onclick: () => showClassicSub(value) })));
    head.insertBefore(subs, $('#sub-mods'));
  }
  const pane = $('#sub-isettings');
  if (pane.firstChild) return;
  pane.replaceChildren(el('div', { className: 'panel' },
    el('h3', { textContent: 'Memory' }),
    el('label', { className: 'field' }, 'Minimum (MB)', el('input', { id: 'cMin', type: 'number', min: 256, step: 256 })),
    el('label', { className: 'field' }, 'Maximum (MB)', el('input', { id: 'cMax', type: 'number', min: 256, step: 256 })),
    el('label', { className: 'field' }, 'Extra JVM arguments', el('input', { id: 'cArgs', placeholder: '-XX:+UseG1GC' })),
    el('div', { className: 'row' },
      el('button', { textContent: 'Open game folder', onclick: () => openGameFolder(current) }),
      el('button', { className: 'primary', textContent: 'Save', onclick: saveClassicSettings }))));
}

function showClassicSub(value) {
  for (const b of document.querySelectorAll('#dSubs [data-sub]')) b.classList.toggle('active', b.dataset.sub === value);
  const settings = value === 'settings';
  $('#sub-isettings').classList.toggle('active', settings);
  $('#sub-mods').classList.toggle('active', !settings);
  if (settings) return;
  kind = value;
  loadKind();
}

async function saveClassicSettings() {
  if (!current) return;
  try {
    current = await invoke('update_instance_settings', {
      id: current.id, minMemMb: Number($('#cMin').value), maxMemMb: Number($('#cMax').value), jvmArgs: $('#cArgs').value,
    });
    setStatus('Settings saved');
  } catch (e) {
    showError(e);
  }
}

function openGameFolder(inst) {
  if (!inst) return;
  invoke('open_folder', { id: inst.id }).catch((e) => showError(e));
}

$('#back').addEventListener('click', backToLibrary);
$('#dPlay').addEventListener('click', () => { if (current) toggleGame(current.id); });

function backToLibrary() {
  showTab('instances');
  refresh().catch((e) => showError(e));
}

// ---- Modern layout: frame ----

function buildModernFrame() {
  if ($('#mTabs')) return;
  const section = $('#tab-mdetail');
  const crumb = el('div', { id: 'mCrumb', className: 'crumbs' });
  section.insertBefore(crumb, section.firstChild);
  const tabs = el('div', { id: 'mTabs', className: 'm-tabs' }, M_TABS.map(([value, label]) =>
    el('button', { className: 'm-tab', dataset: { mtab: value }, textContent: label, onclick: () => setMTab(value) })));
  section.insertBefore(tabs, $('#m-content'));
  section.insertBefore(el('div', { id: 'mRepair', className: 'repair-note', hidden: true }), tabs);
  $('#mPlay').addEventListener('click', () => { if (M.inst) toggleGame(M.inst.id); });
}

async function openModern(id) {
  const inst = await fetchInstance(id);
  if (!inst) return false;
  buildModernFrame();
  M.inst = inst;
  current = inst;
  names[inst.id] = inst.name;
  M.world = null;
  M.items = [];
  M.updates = {};
  M.selected = new Set();
  const search = document.getElementById('mSearch');
  if (search) search.value = '';
  renderMHeader();
  fillOptions();
  showTab('mdetail');
  applyInstanceTabs();
  setMTab(defaultMTab());
  setMFilter('all');
  checkPackUpdate(inst);
  return true;
}

function renderMHeader() {
  const inst = M.inst;
  if (!inst) return;
  const iconBox = $('#mIcon');
  iconBox.style.background = coverCss(inst.id);
  const first = Array.from(String(inst.name || ''))[0];
  iconBox.textContent = icons[inst.id] ? '' : (first ? first.toUpperCase() : '?');
  $('#mName').textContent = String(inst.name);
  $('#mName').title = String(inst.name);
  const back = el('button', { className: 'link', onclick: backToLibrary }, '← ', 'Library');
  const here = el('span', { className: 'cut' });
  here.textContent = String(inst.name);
  here.title = String(inst.name);
  $('#mCrumb').replaceChildren(back, document.createTextNode(' / '), here);
  const parts = [t('{0} · Minecraft {1}', [loaderLabel(inst), inst.mc_version])];
  if (Number(inst.played_secs) > 0) parts.push(t('Played {0}', [fmtPlaytime(inst.played_secs)]));
  if (Number(inst.last_played) > 0) parts.push(t('Last played {0}', [fmtDate(inst.last_played)]));
  $('#mMeta').textContent = parts.join(' · ');
  $('#mPlay').dataset.id = inst.id;
  drawRepairNote($('#mRepair'), inst);
  decorateMHeader();
  updateButtons();
}

async function refreshMHeader() {
  if (!M.inst || currentTab !== 'mdetail') return;
  try {
    const inst = await invoke('get_instance', { id: M.inst.id });
    if (!M.inst || M.inst.id !== inst.id) return;
    M.inst = inst;
    current = inst;
    renderMHeader();
  } catch {
    // The header keeps its last state.
  }
}

// What an interrupted change of the instance left: the change kept for repair (what happened, where its files
// are, and the player's earlier files it had set aside), or the copies an undo kept beside another program's files. Paths and the native text are outside text.
function drawRepairNote(box, inst) {
  if (!box) return;
  const repair = inst && inst.repair;
  if (!isPlainObject(repair)) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const path = (text) => plainEl('span', { className: 'path' }, text);
  const parts = [];
  if (repair.needed) {
    parts.push(el('b', { textContent: 'This instance needs repair' }),
      el('div', { textContent: 'An interrupted change of its files could not be finished or undone safely, so it was kept as it was left. Until you open its folder, nothing changes this instance.' }));
  } else {
    parts.push(el('b', { textContent: 'Files were kept' }),
      el('div', { textContent: 'An interrupted change was undone, but another program had changed files it placed. Their earlier versions were kept beside them.' }));
  }
  if (typeof repair.what === 'string' && repair.what) parts.push(plainEl('div', { className: 'note' }, tNative(repair.what)));
  if (repair.needed && typeof repair.stage === 'string') parts.push(el('div', {}, 'Kept in', ' ', path(repair.stage)));
  // The player's own earlier files, hidden beside the files they belong to until the folder is opened.
  const aside = Array.isArray(repair.set_aside) ? repair.set_aside.filter(isPlainObject) : [];
  if (repair.needed && aside.length) {
    parts.push(el('div', { textContent: 'Your earlier files, which the change had set aside:' }),
      el('ul', { className: 'set-aside' }, aside.map((k) => el('li', {}, path(String(k.path)),
        typeof k.of === 'string' ? [' ', 'the earlier version of', ' ', path(k.of)] : null))),
      el('div', { className: 'note', textContent: 'Opening the folder moves them into it, below old-files, each at the path of its file.' }));
  }
  const kept = Array.isArray(repair.kept) ? repair.kept.filter(isPlainObject) : [];
  if (kept.length) {
    parts.push(el('ul', {}, kept.map((k) => el('li', {}, path(String(k.path)),
      typeof k.beside === 'string' ? [' ', 'kept beside', ' ', path(k.beside)] : null))));
  }
  parts.push(el('div', { className: 'note', textContent: repair.needed
    ? 'Open the folder and take what you need. The instance can be used again then; the folder stays until you delete it.'
    : 'Open the folder to look at them; this note goes then.' }));
  parts.push(el('div', { className: 'row' },
    el('button', { className: 'primary', textContent: 'Open folder', onclick: () => openKept(inst.id) })));
  box.replaceChildren(...parts);
  box.hidden = false;
}

// Opens what was kept and hands it to the player: from then on it is no longer reported, and its content, which
// was not listed while it needed repair, is listed again.
async function openKept(id) {
  let handed = false;
  try {
    const folder = await invoke('open_folder', { id, kept: true });
    statusRaw(t('The kept files are in {0}', [folder]));
    handed = true;
  } catch (e) {
    showError(e);
  }
  if (!(await rereadReport(id)) || !handed) return;
  if (currentTab === 'mdetail' && activeMTab === 'content' && M.inst && M.inst.id === id) loadContent(false);
  else if (currentTab === 'detail' && current && current.id === id) loadInstalled();
}

// Reads the instance again and draws what its report says now, wherever it is shown; with `changed`, only when
// that differs from the report shown (a note redrawn for nothing would take the keyboard focus from its button).
// False when it cannot be read.
async function rereadReport(id, changed = false) {
  let inst;
  try {
    inst = await invoke('get_instance', { id });
  } catch {
    return false;
  }
  const shown = M.inst && M.inst.id === id ? M.inst : current && current.id === id ? current : null;
  if (changed && shown && JSON.stringify(shown.repair) === JSON.stringify(inst.repair)) return true;
  const i = LIB.list.findIndex((x) => x.id === id);
  if (i >= 0) LIB.list[i] = inst;
  if (current && current.id === id) current = inst;
  if (M.inst && M.inst.id === id) {
    M.inst = inst;
    renderMHeader();
  }
  drawRepairNote($('#dRepair'), current && current.id === id ? inst : null);
  return true;
}

function decorateMHeader() {
  const section = $('#tab-mdetail');
  for (const v of Object.keys(accentVars('#8b5cf6'))) section.style.removeProperty(v);
  const inst = M.inst;
  if (!inst) return;
  const accent = peekMeta(inst.id).accent;
  if (typeof accent === 'string' && /^#[0-9a-fA-F]{6}$/.test(accent)) setVars(accentVars(accent), section);
  const head = section.querySelector('.m-head');
  const old = head.querySelector('.m-bannerbg');
  if (old) old.remove();
  const bg = S.data.appearance && S.data.appearance.background;
  const banner = !(isPlainObject(bg) && bg.instanceBanner === false);
  if (banner && icons[inst.id]) {
    const layer = el('div', { className: 'm-bannerbg' });
    layer.style.backgroundImage = `url("${String(icons[inst.id]).replace(/["\\\n]/g, '')}")`;
    head.insertBefore(layer, head.firstChild);
  }
  let tags = document.getElementById('mTags');
  if (!tags) {
    tags = el('div', { id: 'mTags', className: 'tags' });
    $('#mMeta').after(tags);
  }
  tags.replaceChildren(...instTags(inst.id).map((x) => textChip('tag', x)));
}

function visibleMTabs() {
  const cfg = S.data.instancePage && Array.isArray(S.data.instancePage.visibleTabs) ? S.data.instancePage.visibleTabs : [];
  const shown = M_TABS.map(([id]) => id).filter((id) => id === 'options' || cfg.includes(id));
  return shown.length <= 1 ? ['content', 'options'] : shown;
}

function defaultMTab() {
  const visible = visibleMTabs();
  const wanted = S.data.instancePage && S.data.instancePage.defaultTab;
  return visible.includes(wanted) ? wanted : visible[0];
}

function applyInstanceTabs() {
  const visible = visibleMTabs();
  for (const b of document.querySelectorAll('#mTabs [data-mtab]')) b.hidden = !visible.includes(b.dataset.mtab);
}

function setMTab(name) {
  const tab = visibleMTabs().includes(name) ? name : defaultMTab();
  activeMTab = tab;
  for (const b of document.querySelectorAll('#mTabs [data-mtab]')) b.classList.toggle('active', b.dataset.mtab === tab);
  for (const [id] of M_TABS) $(`#m-${id}`).classList.toggle('active', id === tab);
  stopLogs();
  if (tab === 'worlds') loadWorldsTab();
  else if (tab === 'files') loadFilesTab('');
  else if (tab === 'screenshots') loadScreenshots();
  else if (tab === 'options') fillOptions();
  else if (tab === 'logs') startLogs();
  else if (tab === 'content') loadContent();
}

// ---- Content: what both layouts share ----

const KINDS = { mod: 'mods', resourcepack: 'resource packs', shader: 'shaders', datapack: 'datapacks' };
const KIND_LABEL = { mod: 'Mod', resourcepack: 'Resource pack', shader: 'Shader', datapack: 'Datapack' };
const M_KINDS = ['mod', 'resourcepack', 'shader'];
const LOADER_NOTE = 'Mods need a mod loader. Create a new instance with Fabric, Quilt, Forge or NeoForge.';
const NO_WORLDS_NOTE = 'No worlds yet. Start the game once and create a world, then add datapacks here.';
const NO_WORLDS_MODERN = 'No worlds yet. Start the game once and create a world, then add datapacks.';

// A status line holding texts from outside (titles, versions, error texts filled into a template): written as
// they are, so a mod called "Remove" is never looked up in the translation table.
function statusRaw(text, isError = false) {
  setStatus('', isError);
  const status = $('#status');
  status.textContent = String(text);
  markSource(status, 'textContent', textSource(String(text), false));
}

// Only web addresses become images; anything else (a javascript: or file address) gives the empty box.
function remoteIcon(url) {
  return icon(typeof url === 'string' && /^https?:\/\//i.test(url) ? url : null);
}

function mName(entry) {
  if (entry.title) return String(entry.title);
  return String(entry.filename).replace(/\.(jar|zip)(\.disabled)?$/, '');
}

function mKey(entry) {
  return `${entry.kind}:${entry.filename}`;
}

function baseName(filename) {
  return String(filename).replace(/\.disabled$/, '');
}

function switchedName(filename, enabled) {
  return enabled ? baseName(filename) : `${baseName(filename)}.disabled`;
}

function installKey(id, k, w, projectId) {
  return [id, k, k === 'datapack' ? (w ?? '') : '', projectId].join(':');
}

// The label of a hit's install button, in the order the queue decides it.
function installLabel(Q, key, installed) {
  if (installed) return 'Installed';
  if (Q.running === key) return 'Installing…';
  if (Q.keys.has(key)) return 'Queued';
  return 'Install';
}

// One install queue: one install_mod at a time, first in, first out. `hooks.shows(item)` tells whether the view
// still shows the item's context, `redraw()` repaints the buttons, `after(item)` reloads what the install changed.
function installQueueOf(hooks) {
  return { queue: [], keys: new Set(), running: null, busy: false, hooks };
}

function queueInstall(Q, item) {
  if (Q.keys.has(item.key)) return;
  Q.keys.add(item.key);
  Q.queue.push(item);
  Q.hooks.redraw();
  runInstallQueue(Q);
}

async function runInstallQueue(Q) {
  if (Q.busy) return;
  Q.busy = true;
  try {
    while (Q.queue.length) {
      const item = Q.queue.shift();
      Q.running = item.key;
      const more = Q.queue.length;
      statusRaw(t('Installing {0}…{1}', [item.hit.title, more ? t(' ({0} more queued)', [more]) : '']));
      if (Q.hooks.shows(item)) Q.hooks.redraw();
      try {
        const list = await invokeList('install_mod', { id: item.id, kind: item.kind, world: item.world, projectId: item.hit.project_id });
        if (list.length) statusRaw(t('Installed {0}', [list.map((r) => isolateBidi(r.title)).join(', ')]));
        else setStatus('Already installed');
      } catch (e) {
        statusRaw(t('{0}: {1}', [item.hit.title, tr(errText(e))]), true);
      }
      Q.running = null;
      Q.keys.delete(item.key);
      if (Q.hooks.shows(item)) {
        try {
          await Q.hooks.after(item);
        } catch (e) {
          showError(e);
        }
      }
    }
  } finally {
    Q.busy = false;
  }
}

// A version change; a failure is reported with the entry's name first and answers null.
async function changeVersion(base, entry, versionId) {
  try {
    return await invoke('set_version', { ...base, filename: entry.filename, versionId });
  } catch (e) {
    statusRaw(t('{0}: {1}', [mName(entry), tr(errText(e))]), true);
    return null;
  }
}

// A search hit's row in an instance's Modrinth list: icon, title, description, the star and the install button.
function contentHitRow(hit, k, label, onInstall, withAuthor) {
  const text = el('div', { className: 'grow' }, plainEl('div', { className: 't' }, hit.title ?? ''));
  if (withAuthor) text.appendChild(plainEl('div', { className: 'd' }, t('by {0} · {1} downloads', [hit.author ?? '', fmtCount(hit.downloads)])));
  text.appendChild(plainEl('div', { className: 'd' }, hit.description ?? ''));
  return el('div', { className: 'item hit' }, remoteIcon(hit.icon_url), text,
    favKindOk(k) ? favStar(hit, k) : null,
    el('button', { className: label === 'Install' ? 'primary small' : 'small', textContent: label,
      disabled: label !== 'Install', onclick: onInstall }));
}

// ---- Classic content sub-tabs ----

let classicQuery = '';
// The note shown in place of the columns (an English key), or null.
let classicNote = null;

const ctx = () => ({ id: current.id, kind, world: kind === 'datapack' ? world : null });
const snap = () => ({ id: current && current.id, kind, world });
const stale = (s) => !current || s.id !== current.id || s.kind !== kind || (s.kind === 'datapack' && s.world !== world);
const shownContext = (item) => !!current && current.id === item.id && kind === item.kind &&
  (item.kind !== 'datapack' || world === item.world);

const CF = createFeed(
  (page) => invoke('search_mods_page', { id: current.id, kind, query: classicQuery, offset: (page - 1) * PAGE }),
  (feed, from) => renderClassicResults(feed, from));

const CQ = installQueueOf({
  shows: shownContext,
  redraw: () => { if (CF.loaded) renderClassicResults(CF, 0); },
  after: () => loadInstalled(),
});

function buildClassicContent() {
  const pane = $('#sub-mods');
  if ($('#modsCols')) return;
  const worldSelect = el('select', { id: 'worldSelect' });
  worldSelect.addEventListener('change', async () => {
    world = worldSelect.value || null;
    updates = {};
    await loadInstalled();
    checkClassicUpdates();
  });
  const installedSearch = el('input', { id: 'installedSearch', type: 'search', autocomplete: 'off' });
  installedSearch.addEventListener('input', renderInstalled);
  const modSearch = el('input', { id: 'modSearch', type: 'search', autocomplete: 'off' });
  modSearch.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(classicSearch, 350);
  });
  pane.replaceChildren(
    el('p', { id: 'modsNote', className: 'note', hidden: true }),
    el('div', { id: 'worldBar', className: 'row left', hidden: true }, el('label', { className: 'field' }, 'World', worldSelect)),
    el('div', { id: 'modsCols', className: 'mods-cols' },
      el('div', { className: 'mods-col' },
        el('div', { className: 'm-toolbar' }, el('h3', { className: 'grow', textContent: 'Installed' }),
          el('button', { id: 'updateAll', className: 'm-btn accent', hidden: true, onclick: updateAllClassic })),
        installedSearch,
        el('div', { id: 'installed', className: 'list' })),
      el('div', { className: 'mods-col' },
        el('div', { className: 'm-toolbar' }, el('h3', { className: 'grow', textContent: 'Modrinth' })),
        modSearch,
        el('div', { id: 'results', className: 'list' }),
        el('div', { id: 'modPager', className: 'pager' }))));
}

async function loadKind() {
  if (!current) return;
  buildClassicContent();
  CF.token++;
  CF.hits = [];
  CF.loaded = false;
  CF.error = null;
  clearTimeout(searchTimer);
  installedMods = [];
  installedIds = new Set();
  updates = {};
  $('#modSearch').value = '';
  $('#installedSearch').value = '';
  renderInstalled();
  $('#results').replaceChildren();
  $('#modPager').replaceChildren();
  classicNote = null;
  drawClassicLabels();
  $('#worldBar').hidden = kind !== 'datapack';
  const s = snap();
  let note = null;
  if (kind === 'mod' && current.loader === 'vanilla') note = LOADER_NOTE;
  else if (kind === 'datapack') {
    await loadClassicWorlds();
    if (!current || current.id !== s.id || kind !== s.kind) return;
    if (!world) note = NO_WORLDS_NOTE;
  }
  classicNote = note;
  drawClassicLabels();
  $('#modsCols').hidden = !!note;
  if (note) return;
  await loadInstalled();
  if (stale(snap()) || !current || current.id !== s.id || kind !== s.kind) return;
  classicSearch();
  checkClassicUpdates();
}

// The texts of the sub-tab that depend on its kind and its note, drawn in the current language.
function drawClassicLabels() {
  const noun = tr(KINDS[kind]);
  $('#modSearch').placeholder = t('Search {0} on Modrinth…', [noun]);
  $('#installedSearch').placeholder = t('Search installed {0}…', [noun]);
  const noteBox = $('#modsNote');
  noteBox.hidden = !classicNote;
  noteBox.textContent = classicNote ? tr(classicNote) : '';
}

async function loadClassicWorlds() {
  const id = current.id;
  let list = [];
  try {
    list = await invokeList('list_worlds', { id });
  } catch (e) {
    showError(e);
    // The listing may be what found the instance needing repair: its note says so then.
    rereadReport(id, true);
  }
  if (!current || current.id !== id || kind !== 'datapack') return;
  world = list.includes(world) ? world : list.length ? list[0] : null;
  const select = $('#worldSelect');
  select.replaceChildren(...list.map((name) => plainEl('option', { value: name }, name)));
  if (world) select.value = world;
}

async function loadInstalled() {
  if (!current) return;
  const s = snap();
  let list = [];
  let failed = false;
  try {
    list = await invokeList('list_mods', ctx());
  } catch (e) {
    showError(e);
    failed = true;
  }
  if (stale(s)) return;
  // The listing may be what found the instance needing repair: its note says so then.
  if (failed && current) rereadReport(current.id, true);
  installedMods = list;
  installedIds = new Set(list.map((e) => e.project_id).filter(Boolean));
  renderInstalled();
  if (CF.loaded || CF.error) renderClassicResults(CF, 0);
}

async function checkClassicUpdates() {
  if (!current) return;
  const s = snap();
  let list;
  try {
    list = await invokeList('check_updates', ctx());
  } catch {
    return;
  }
  if (stale(s)) return;
  updates = {};
  for (const u of list) updates[u.filename] = u;
  renderInstalled();
}

const classicHasUpdate = (e) => !!updates[e.filename] && updates[e.filename].up_to_date === false;

function renderInstalled() {
  const box = $('#installed');
  if (!box) return;
  const q = $('#installedSearch').value.trim().toLowerCase();
  const shown = installedMods.filter((e) => mName(e).toLowerCase().includes(q) || String(e.filename).toLowerCase().includes(q));
  if (!installedMods.length) box.replaceChildren(noteEl('Nothing installed yet.'));
  else if (!shown.length) box.replaceChildren(noteEl('No matches.'));
  else box.replaceChildren(...shown.map(installedRow));
  const n = installedMods.filter(classicHasUpdate).length;
  const all = $('#updateAll');
  all.hidden = n === 0;
  all.textContent = t('Update all ({0})', [n]);
}

function installedRow(e) {
  const up = updates[e.filename];
  const update = classicHasUpdate(e) ? el('button', { className: 'm-btn accent', textContent: 'Update', onclick: () => updateOneClassic(e) }) : null;
  if (update) update.title = `Update to ${up.version_number}`;
  const toggle = el('input', { type: 'checkbox', className: 'switch', checked: !!e.enabled, title: e.enabled ? 'Disable' : 'Enable' });
  toggle.setAttribute('aria-label', mName(e));
  toggle.addEventListener('change', () => toggleClassic(e, toggle.checked));
  return el('div', { className: e.enabled ? 'item' : 'item off', dataset: { file: e.filename } },
    remoteIcon(e.icon_url),
    el('div', { className: 'grow' }, plainEl('div', { className: 't' }, mName(e)),
      e.dependency ? el('div', { className: 'd', textContent: 'dependency' }) : plainEl('div', { className: 'd' }, e.filename)),
    update,
    e.project_id || up ? el('button', { className: 'small', textContent: '⋯', title: 'Choose version', onclick: () => openVersions(e) }) : null,
    toggle,
    el('button', { className: 'small danger', textContent: '✕', title: 'Remove', onclick: () => removeClassic(e) }));
}

function classicSearch() {
  if (!current) return;
  clearTimeout(searchTimer);
  classicQuery = $('#modSearch').value.trim();
  $('#results').scrollTop = 0;
  return CF.reset();
}

function renderClassicResults(feed, from) {
  const box = $('#results');
  if (!box || !current) return;
  if (!feed.frame(box, $('#modPager'), from)) return;
  for (const hit of feed.hits.slice(from)) {
    const key = installKey(current.id, kind, kind === 'datapack' ? world : null, hit.project_id);
    const label = installLabel(CQ, key, installedIds.has(hit.project_id));
    box.appendChild(contentHitRow(hit, kind, label, () => queueInstall(CQ, {
      key, id: current.id, kind, world: kind === 'datapack' ? world : null, hit })));
  }
  feed.finish(box, $('#modPager'));
}

async function toggleClassic(e, enabled) {
  const base = ctx();
  const to = switchedName(e.filename, enabled);
  if (updates[e.filename] && to !== e.filename) {
    updates[to] = updates[e.filename];
    delete updates[e.filename];
  }
  try {
    await invoke('toggle_mod', { ...base, filename: e.filename, enabled });
  } catch (err) {
    showError(err);
  }
  await loadInstalled();
}

async function removeClassic(e) {
  const base = ctx();
  const yes = await confirmDialog(t('Remove "{0}"?', [mName(e)]), 'The file will be deleted from this instance.', 'Remove', 'delete');
  if (!yes) return;
  try {
    await invoke('remove_mod', { ...base, filename: e.filename });
  } catch (err) {
    showError(err);
  }
  delete updates[e.filename];
  await loadInstalled();
}

async function updateOneClassic(e) {
  const up = updates[e.filename];
  if (!up) return;
  const s = snap();
  statusRaw(t('Updating {0}…', [mName(e)]));
  if (await changeVersion(ctx(), e, up.version_id)) statusRaw(t('Updated {0} to {1}', [mName(e), up.version_number]));
  if (stale(s)) return;
  await loadInstalled();
  checkClassicUpdates();
}

async function updateAllClassic() {
  const base = ctx();
  const s = snap();
  const button = $('#updateAll');
  const list = installedMods.filter(classicHasUpdate).map((e) => [e, updates[e.filename]]);
  if (!list.length) return;
  button.disabled = true;
  let done = 0;
  for (const [e, up] of list) {
    statusRaw(t('Updating {0}/{1}: {2}', [done + 1, list.length, mName(e)]));
    if (await changeVersion(base, e, up.version_id)) done++;
  }
  setStatus(t('Updated {0} of {1}', [done, list.length]));
  button.disabled = false;
  if (stale(s)) return;
  await loadInstalled();
  checkClassicUpdates();
}

// ---- The version dialog of both layouts ----

function openVersions(entry) {
  const base = ctx();
  return showVersions(entry, updates[entry.filename], base, async () => {
    if (!current || current.id !== base.id || kind !== base.kind || (kind === 'datapack' && world !== base.world)) return;
    await loadInstalled();
    checkClassicUpdates();
  });
}

function mOpenVersions(entry) {
  if (!M.inst) return;
  const base = mBase(entry.kind);
  const key = mKey(entry);
  return showVersions(entry, M.updates[key], base, async () => {
    delete M.updates[key];
    if (M.inst && M.inst.id === base.id) await loadContent(false);
  });
}

// The display name of the entry the version dialog was last opened for.
let versionName = '';

// The texts of an open version dialog that hold a value, drawn in the current language.
function redrawVersionDialog() {
  if ($('#versionDialog').open && $('#versionTitle')) $('#versionTitle').textContent = t('{0} – versions', [versionName]);
}

function buildVersionDialog() {
  const dialog = $('#versionDialog');
  if ($('#versionList')) return;
  dialog.replaceChildren(
    el('h3', { id: 'versionTitle' }),
    el('div', { id: 'versionList', className: 'list' }),
    el('div', { className: 'row' }, el('button', { id: 'versionClose', textContent: 'Close', onclick: () => dialog.close() })));
}

async function showVersions(entry, up, base, afterChange) {
  const projectId = entry.project_id || (up && up.project_id);
  if (!projectId) return;
  buildVersionDialog();
  const dialog = $('#versionDialog');
  versionName = mName(entry);
  $('#versionTitle').textContent = t('{0} – versions', [versionName]);
  const list = $('#versionList');
  list.replaceChildren(noteEl('Loading…'));
  if (!dialog.open) dialog.showModal();
  let versions;
  try {
    versions = await invokeList('list_versions', { id: base.id, kind: base.kind, projectId });
  } catch (e) {
    list.replaceChildren(plainEl('p', { className: 'note' }, tr(errText(e))));
    return;
  }
  if (!versions.length) {
    list.replaceChildren(noteEl('No compatible versions.'));
    return;
  }
  const currentId = entry.version_id || (up && up.up_to_date ? up.version_id : null);
  list.replaceChildren(...versions.map((v) => {
    const isCurrent = !!currentId && v.id === currentId;
    return el('div', { className: 'item', dataset: { version: v.id } },
      el('div', { className: 'grow' }, plainEl('div', { className: 't' }, v.version_number ?? ''),
        plainEl('div', { className: 'd' }, `${v.version_type ?? ''} · ${String(v.date_published ?? '').slice(0, 10)}`)),
      el('button', { className: isCurrent ? 'small' : 'primary small', textContent: isCurrent ? 'Current' : 'Install',
        disabled: isCurrent, onclick: async () => {
          dialog.close();
          statusRaw(t('Installing {0} {1}…', [mName(entry), v.version_number]));
          if (!(await changeVersion(base, entry, v.id))) return;
          statusRaw(t('{0} is now {1}', [mName(entry), v.version_number]));
          await afterChange();
        } }));
  }));
}

// ---- Modern content pane ----

M.filter = 'all';
M.loadId = 0;
M.note = null;

const MCOLS = { version: 'Version', file: 'File', type: 'Type' };
const ICON_SWAP = 'M7 7h11l-3-3M17 17H6l3 3';
const ICON_BIN = 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6';

const mBase = (k) => ({ id: M.inst.id, kind: k, world: k === 'datapack' ? M.world : null });
const mHasUpdate = (e) => !!M.updates[mKey(e)] && M.updates[mKey(e)].up_to_date === false;

function mColumns() {
  const cfg = S.data.instancePage && Array.isArray(S.data.instancePage.contentColumns) ? S.data.instancePage.contentColumns : ['version'];
  return [...new Set(cfg.filter((c) => Object.hasOwn(MCOLS, c)))];
}

function buildModernContent() {
  if ($('#mTable')) return;
  const pane = $('#m-content');
  const world = el('select', { id: 'mWorld', hidden: true });
  world.addEventListener('change', () => {
    M.world = world.value || null;
    M.selected = new Set();
    loadContent(true);
  });
  const search = el('input', { id: 'mSearch', type: 'search', placeholder: 'Search content…', autocomplete: 'off' });
  search.addEventListener('input', () => renderMRows());
  const chip = (f, label) => el('button', { className: 'chip', dataset: { f }, textContent: label, onclick: () => setMFilter(f) });
  pane.replaceChildren(
    el('div', { id: 'mPackBanner', className: 'pack-banner', hidden: true }),
    el('div', { className: 'm-toolbar' },
      el('div', { id: 'mChips', className: 'chips' }, chip('all', 'All'), chip('mod', 'Mods'), chip('resourcepack', 'Resource packs'),
        chip('shader', 'Shaders'), chip('datapack', 'Datapacks')),
      world, el('div', { className: 'grow' }), search,
      el('button', { id: 'mUpdateAll', className: 'm-btn accent', hidden: true, onclick: mUpdateAll }),
      el('button', { id: 'mAdd', className: 'primary', textContent: 'Add content', onclick: openAdd })),
    el('div', { id: 'mBulk', className: 'm-bulk', hidden: true },
      el('span', { id: 'mBulkText', className: 'grow' }),
      el('button', { id: 'mBulkUpdate', className: 'm-btn accent', textContent: 'Update', onclick: () => mBulk('update') }),
      el('button', { id: 'mBulkEnable', className: 'm-btn', textContent: 'Enable', onclick: () => mBulk('enable') }),
      el('button', { id: 'mBulkDisable', className: 'm-btn', textContent: 'Disable', onclick: () => mBulk('disable') }),
      el('button', { id: 'mBulkRemove', className: 'm-btn danger', textContent: 'Remove', onclick: () => mBulk('remove') }),
      el('button', { id: 'mBulkClear', className: 'm-btn', textContent: 'Clear', onclick: () => { M.selected = new Set(); renderMRows(); } })),
    el('div', { id: 'mTable', className: 'm-table' }, el('div', { id: 'mHead', className: 'm-row m-headrow' }), el('div', { id: 'mRows' })));
}

function setMFilter(f) {
  buildModernContent();
  M.filter = f;
  M.selected = new Set();
  for (const b of document.querySelectorAll('#mChips [data-f]')) b.classList.toggle('active', b.dataset.f === f);
  $('#mWorld').hidden = f !== 'datapack';
  return loadContent(true);
}

async function loadContent(check = false) {
  if (!M.inst) return;
  buildModernContent();
  const loadId = ++M.loadId;
  const id = M.inst.id;
  const filter = M.filter;
  M.note = null;
  if (filter === 'datapack') {
    let worlds = [];
    try {
      worlds = await invokeList('list_worlds', { id });
    } catch (e) {
      showError(e);
      rereadReport(id, true);
    }
    if (loadId !== M.loadId) return;
    M.world = worlds.includes(M.world) ? M.world : worlds.length ? worlds[0] : null;
    const select = $('#mWorld');
    select.replaceChildren(...worlds.map((name) => plainEl('option', { value: name }, name)));
    if (M.world) select.value = M.world;
    if (!M.world) {
      M.items = [];
      M.note = NO_WORLDS_MODERN;
      renderMRows();
      return;
    }
  }
  const kinds = filter === 'all' ? M_KINDS : [filter];
  let failed = false;
  const lists = await Promise.all(kinds.map((k) => invokeList('list_mods', mBase(k)).then(
    (list) => list.map((e) => ({ ...e, kind: k })),
    (e) => { showError(e); failed = true; return []; })));
  if (loadId !== M.loadId) return;
  // The listing may be what found the instance needing repair: its note says so then.
  if (failed) rereadReport(id, true);
  M.items = lists.flat().sort((a, b) => mName(a).toLowerCase().localeCompare(mName(b).toLowerCase()));
  renderMRows();
  if (check) await checkModernUpdates(loadId);
}

async function checkModernUpdates(loadId) {
  const kinds = [...new Set(M.items.map((e) => e.kind))];
  const lists = await Promise.all(kinds.map((k) => invokeList('check_updates', mBase(k)).then(
    (list) => list.map((u) => ({ ...u, kind: k })), () => [])));
  if (loadId !== M.loadId) return;
  M.updates = {};
  for (const u of lists.flat()) M.updates[`${u.kind}:${u.filename}`] = u;
  renderMRows();
}

function mShownItems() {
  const q = ($('#mSearch') ? $('#mSearch').value : '').trim().toLowerCase();
  return M.items.filter((e) => mName(e).toLowerCase().includes(q) || String(e.filename).toLowerCase().includes(q));
}

function renderMRows() {
  if (!$('#mTable') || !M.inst) return;
  const cols = mColumns();
  const keys = new Set(M.items.map(mKey));
  for (const key of [...M.selected]) if (!keys.has(key)) M.selected.delete(key);
  const shown = mShownItems();
  const anyUpdate = M.items.some(mHasUpdate);
  $('#mTable').style.setProperty('--m-cols', `30px minmax(0, 2fr) ${cols.map(() => 'minmax(0, 1fr) ').join('')}${anyUpdate ? 300 : 196}px`);
  const all = el('input', { id: 'mSelAll', type: 'checkbox', title: 'Select all', checked: shown.length > 0 && shown.every((e) => M.selected.has(mKey(e))) });
  all.addEventListener('change', () => {
    for (const e of shown) {
      if (all.checked) M.selected.add(mKey(e));
      else M.selected.delete(mKey(e));
    }
    renderMRows();
  });
  $('#mHead').replaceChildren(el('div', {}, all), el('div', { textContent: 'Name' }),
    ...cols.map((c) => el('div', { textContent: MCOLS[c] })), el('div', { className: 'm-actions', textContent: 'Actions' }));
  const rows = $('#mRows');
  if (!shown.length) {
    if (M.note) rows.replaceChildren(noteEl(M.note));
    else if (M.items.length) rows.replaceChildren(noteEl('No matches.'));
    else rows.replaceChildren(el('div', { className: 'm-empty' }, noteEl('No content added yet.'),
      el('button', { className: 'primary', textContent: 'Add content', onclick: openAdd })));
  } else {
    rows.replaceChildren(...shown.map((e) => mRow(e, cols)));
  }
  const n = M.items.filter(mHasUpdate).length;
  const updateAll = $('#mUpdateAll');
  updateAll.hidden = n === 0;
  updateAll.textContent = t('Update all ({0})', [n]);
  const selected = M.items.filter((e) => M.selected.has(mKey(e)));
  $('#mBulk').hidden = selected.length === 0;
  $('#mBulkText').textContent = t('{0} selected', [selected.length]);
  $('#mBulkUpdate').hidden = !selected.some(mHasUpdate);
}

function mRow(e, cols) {
  const key = mKey(e);
  const up = M.updates[key];
  const pick = el('input', { type: 'checkbox', checked: M.selected.has(key) });
  pick.addEventListener('change', () => {
    if (pick.checked) M.selected.add(key);
    else M.selected.delete(key);
    renderMRows();
  });
  const second = e.dependency ? el('div', { className: 'd', textContent: 'Dependency' })
    : cols.includes('type') ? el('div', { className: 'd' }) : el('div', { className: 'd', textContent: KIND_LABEL[e.kind] });
  const cells = cols.map((c) => {
    if (c === 'version') {
      const first = e.version_number ? String(e.version_number) : cols.includes('file') ? '–' : String(e.filename);
      const cell = el('div', { className: 'm-cell' }, plainEl('div', { className: 't' }, first),
        cols.includes('file') ? null : plainEl('div', { className: 'd' }, e.filename));
      for (const line of cell.children) named(line);
      return cell;
    }
    if (c === 'file') {
      const cell = plainEl('div', { className: 'm-cell m-file' }, e.filename);
      cell.title = String(e.filename);
      return cell;
    }
    return el('div', { className: 'm-cell', textContent: KIND_LABEL[e.kind] });
  });
  const toggle = el('input', { type: 'checkbox', className: 'switch', checked: !!e.enabled, title: e.enabled ? 'Disable' : 'Enable' });
  toggle.setAttribute('aria-label', mName(e));
  toggle.addEventListener('change', () => mToggle(e, toggle.checked));
  const update = mHasUpdate(e) ? el('button', { className: 'm-btn accent', textContent: 'Update', onclick: () => mUpdateOne(e) }) : null;
  if (update) update.title = t('Update to {0}', [up.version_number]);
  const name = named(plainEl('div', { className: 't' }, mName(e)));
  // The on/off switch already reads as the mod's name; the selection box says what ticking it does.
  pick.setAttribute('aria-label', t('Select {0}', [mName(e)]));
  return el('div', { className: e.enabled ? 'm-row' : 'm-row off', dataset: { key } },
    el('div', {}, pick),
    el('div', { className: 'm-name' }, remoteIcon(e.icon_url),
      el('div', { className: 'grow' }, name, second)),
    ...cells,
    el('div', { className: 'm-actions' },
      update,
      e.project_id || up ? el('button', { className: 'small', title: 'Switch version', onclick: () => mOpenVersions(e) }, svg(ICON_SWAP)) : null,
      e.project_id && favKindOk(e.kind)
        ? favStar({ project_id: e.project_id, title: mName(e), icon_url: e.icon_url, slug: '' }, e.kind) : null,
      toggle,
      el('button', { className: 'small danger', title: 'Remove', onclick: () => mRemove(e) }, svg(ICON_BIN))));
}

async function mToggle(e, enabled) {
  const key = mKey(e);
  const to = `${e.kind}:${switchedName(e.filename, enabled)}`;
  if (M.updates[key] && to !== key) {
    M.updates[to] = M.updates[key];
    delete M.updates[key];
  }
  M.selected.delete(key);
  try {
    await invoke('toggle_mod', { ...mBase(e.kind), filename: e.filename, enabled });
  } catch (err) {
    showError(err);
  }
  await loadContent(false);
}

async function mRemove(e) {
  const base = mBase(e.kind);
  const yes = await confirmDialog(t('Remove "{0}"?', [mName(e)]), 'The file will be deleted from this instance.', 'Remove', 'delete');
  if (!yes) return;
  try {
    await invoke('remove_mod', { ...base, filename: e.filename });
  } catch (err) {
    showError(err);
  }
  delete M.updates[mKey(e)];
  await loadContent(false);
}

async function mUpdateOne(e) {
  const up = M.updates[mKey(e)];
  if (!up) return;
  statusRaw(t('Updating {0}…', [mName(e)]));
  if (await changeVersion(mBase(e.kind), e, up.version_id)) statusRaw(t('Updated {0} to {1}', [mName(e), up.version_number]));
  delete M.updates[mKey(e)];
  await loadContent(false);
}

function mUpdateAll() {
  M.selected = new Set(M.items.filter(mHasUpdate).map(mKey));
  return mBulk('update');
}

// English says "item(s)"; a language whose table has a text for a single row shows that for one.
function removeQuestion(count) {
  const one = 'Remove 1 item?';
  return count === 1 && tr(one) !== one ? tr(one) : t('Remove {0} item(s)?', [count]);
}

async function mBulk(action) {
  if (!M.inst) return;
  const rows = M.items.filter((e) => M.selected.has(mKey(e)));
  if (!rows.length) return;
  if (action === 'remove') {
    const yes = await confirmDialog(removeQuestion(rows.length), 'The files will be deleted from this instance.', 'Remove', 'delete');
    if (!yes) return;
  }
  for (const [i, e] of rows.entries()) {
    const base = mBase(e.kind);
    statusRaw(`${i + 1} / ${rows.length}: ${isolateBidi(mName(e))}`);
    try {
      if (action === 'remove') await invoke('remove_mod', { ...base, filename: e.filename });
      else if (action === 'enable' && !e.enabled) await invoke('toggle_mod', { ...base, filename: e.filename, enabled: true });
      else if (action === 'disable' && e.enabled) await invoke('toggle_mod', { ...base, filename: e.filename, enabled: false });
      else if (action === 'update' && mHasUpdate(e)) {
        await invoke('set_version', { ...base, filename: e.filename, versionId: M.updates[mKey(e)].version_id });
      }
    } catch (err) {
      statusRaw(t('{0}: {1}', [mName(e), tr(errText(err))]), true);
    }
  }
  M.selected = new Set();
  M.updates = {};
  await loadContent(true);
}

// ---- The add dialog of the modern pane ----

const B = { kind: 'mod', world: null, installed: new Set(), timer: null, token: 0, query: '', inst: null };

const BF = createFeed(
  (page) => invoke('search_mods_page', { id: B.inst.id, kind: B.kind, query: B.query, offset: (page - 1) * PAGE }),
  (feed, from) => renderAddResults(feed, from));

const addShowsKind = (item) => $('#addDialog').open && !!B.inst && B.inst.id === item.id && B.kind === item.kind &&
  (item.kind !== 'datapack' || B.world === item.world);

const BQ = installQueueOf({
  shows: (item) => !!M.inst && M.inst.id === item.id,
  redraw: () => { if (BF.loaded) renderAddResults(BF, 0); },
  after: async (item) => {
    if (addShowsKind(item)) await loadAddInstalled(B.token);
    await loadContent(false);
    if (BF.loaded) renderAddResults(BF, 0);
  },
});

function buildAddDialog() {
  const dialog = $('#addDialog');
  if ($('#addResults')) return;
  const worldSel = el('select', { id: 'addWorld', hidden: true });
  worldSel.addEventListener('change', () => {
    B.world = worldSel.value || null;
    setAddKind('datapack', true);
  });
  const search = el('input', { id: 'addSearch', type: 'search', placeholder: 'Search Modrinth…', autocomplete: 'off' });
  search.addEventListener('input', () => {
    clearTimeout(B.timer);
    B.timer = setTimeout(addSearch, 350);
  });
  const chip = (k, label) => el('button', { className: 'chip', dataset: { k }, textContent: label, onclick: () => setAddKind(k) });
  dialog.replaceChildren(
    el('div', { className: 'm-toolbar' }, el('h3', { id: 'addTitle', className: 'grow' }),
      el('button', { id: 'addClose', textContent: 'Close', onclick: () => dialog.close() })),
    el('div', { id: 'addChips', className: 'chips' }, chip('mod', 'Mods'), chip('resourcepack', 'Resource packs'),
      chip('shader', 'Shaders'), chip('datapack', 'Datapacks')),
    el('div', { className: 'filters' }, worldSel, search),
    el('div', { id: 'addResults', className: 'list' }),
    el('div', { id: 'addPager', className: 'pager' }));
}

function openAdd() {
  if (!M.inst) return;
  buildAddDialog();
  B.inst = M.inst;
  $('#addTitle').textContent = t('Add content to {0}', [M.inst.name]);
  $('#addSearch').value = '';
  const dialog = $('#addDialog');
  if (!dialog.open) dialog.showModal();
  return setAddKind(M.filter === 'all' ? 'mod' : M.filter);
}

async function setAddKind(k, keepWorld = false) {
  if (!B.inst) return;
  B.kind = k;
  for (const b of document.querySelectorAll('#addChips [data-k]')) b.classList.toggle('active', b.dataset.k === k);
  $('#addWorld').hidden = k !== 'datapack';
  clearTimeout(B.timer);
  BF.token++;
  BF.hits = [];
  BF.loaded = false;
  BF.error = null;
  B.installed = new Set();
  const list = $('#addResults');
  list.replaceChildren();
  $('#addPager').replaceChildren();
  const token = ++B.token;
  if (k === 'mod' && B.inst.loader === 'vanilla') {
    list.replaceChildren(noteEl(LOADER_NOTE));
    return;
  }
  if (k === 'datapack') {
    let worlds = [];
    try {
      worlds = await invokeList('list_worlds', { id: B.inst.id });
    } catch (e) {
      showError(e);
    }
    if (token !== B.token) return;
    if (!keepWorld || !worlds.includes(B.world)) B.world = worlds.includes(B.world) ? B.world : worlds.length ? worlds[0] : null;
    const select = $('#addWorld');
    select.replaceChildren(...worlds.map((name) => plainEl('option', { value: name }, name)));
    if (B.world) select.value = B.world;
    if (!B.world) {
      list.replaceChildren(noteEl(NO_WORLDS_MODERN));
      return;
    }
  }
  await loadAddInstalled(token);
  if (token !== B.token) return;
  addSearch();
}

async function loadAddInstalled(token) {
  let list = [];
  try {
    list = await invokeList('list_mods', { id: B.inst.id, kind: B.kind, world: B.kind === 'datapack' ? B.world : null });
  } catch {
    list = [];
  }
  if (token !== B.token) return;
  B.installed = new Set(list.map((e) => e.project_id).filter(Boolean));
}

function addSearch() {
  clearTimeout(B.timer);
  if (!B.inst || (B.kind === 'mod' && B.inst.loader === 'vanilla') || (B.kind === 'datapack' && !B.world)) return;
  B.query = $('#addSearch').value.trim();
  const list = $('#addResults');
  list.replaceChildren(noteEl('Searching…'));
  list.scrollTop = 0;
  return BF.reset();
}

function renderAddResults(feed, from) {
  const box = $('#addResults');
  if (!box || !B.inst) return;
  if (!feed.loaded && !feed.error) return;
  if (!feed.frame(box, $('#addPager'), from)) return;
  const w = B.kind === 'datapack' ? B.world : null;
  for (const hit of feed.hits.slice(from)) {
    const key = installKey(B.inst.id, B.kind, w, hit.project_id);
    const label = installLabel(BQ, key, B.installed.has(hit.project_id));
    box.appendChild(contentHitRow(hit, B.kind, label, () => queueInstall(BQ, { key, id: B.inst.id, kind: B.kind, world: w, hit }), true));
  }
  feed.finish(box, $('#addPager'));
}

// The project's page on the Modrinth web site. The slug is escaped so it cannot steer the path; without one the
// project id stands in.
const MODRINTH_SITE = 'https://modrinth.com';

function modrinthPage(type, slug, projectId) {
  return `${MODRINTH_SITE}/${encodeURIComponent(type)}/${encodeURIComponent(String(slug || projectId || ''))}`;
}

// ---- Options tab ----

function optPanel(title, ...children) {
  return el('div', { className: 'panel opt-panel' }, el('h3', { textContent: title }), ...children);
}

function buildOptions() {
  const pane = $('#m-options');
  const loaders = Object.entries(LOADER_NAMES).map(([value, label]) => el('option', { value, textContent: label }));
  const presets = [el('option', { value: '', textContent: 'Choose a preset…' }),
    ...JAVA_PRESETS.map(([value, label]) => el('option', { value, textContent: label }))];
  pane.replaceChildren(
    optPanel('General',
      el('div', { className: 'opt-icon-row' }, el('div', { id: 'oIcon', className: 'm-icon' }),
        el('button', { className: 'm-btn', textContent: 'Choose image…', onclick: chooseIcon }),
        el('button', { className: 'm-btn', textContent: 'Remove image', onclick: removeIcon })),
      el('label', { className: 'field' }, 'Instance name', el('input', { id: 'oName', maxLength: 40, autocomplete: 'off' })),
      el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'Save name', onclick: saveName }))),
    optPanel('Installation',
      el('label', { className: 'field' }, 'Platform', el('select', { id: 'oLoader' }, loaders)),
      el('label', { className: 'field' }, 'Game version', el('select', { id: 'oVersion' })),
      el('label', { className: 'field', id: 'oLoaderVersionBox' }, 'Loader version', el('select', { id: 'oLoaderVersion' })),
      el('p', { className: 'note', textContent: 'Mods stay as they are. Check the Content tab for updates afterwards.' }),
      el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'Apply', onclick: applyInstallation }))),
    optPanel('Java and memory',
      el('div', { className: 'ram-bar' }, el('div', { id: 'oRamBar' })),
      el('p', { id: 'oRamInfo', className: 'note' }),
      el('label', { className: 'field ram-row' }, el('span', { id: 'oMinLabel', textContent: 'Minimum' }),
        el('input', { id: 'oMinRange', type: 'range', min: 256, step: 256, 'aria-labelledby': 'oMinLabel' }),
        el('input', { id: 'oMin', type: 'number', min: 256, step: 256, 'aria-labelledby': 'oMinLabel' })),
      el('label', { className: 'field ram-row' }, el('span', { id: 'oMaxLabel', textContent: 'Maximum' }),
        el('input', { id: 'oMaxRange', type: 'range', min: 256, step: 256, 'aria-labelledby': 'oMaxLabel' }),
        el('input', { id: 'oMax', type: 'number', min: 256, step: 256, 'aria-labelledby': 'oMaxLabel' })),
      el('p', { id: 'oRamWarn', className: 'warn' }),
      el('label', { className: 'field' }, 'Java flag preset', el('select', { id: 'oPreset' }, presets)),
      el('label', { className: 'field' }, 'Extra JVM arguments', el('input', { id: 'oArgs', placeholder: '-XX:+UseG1GC' })),
      el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'Save', onclick: saveMemory }))),
    el('div', { id: 'oLaunch' }),
    optPanel('Look and tags',
      el('label', { className: 'field check' }, el('input', { id: 'oAccentOn', type: 'checkbox', 'aria-labelledby': 'oAccentLabel' }),
        el('span', { id: 'oAccentLabel', textContent: 'Own accent color' }),
        el('input', { id: 'oAccent', type: 'color', 'aria-labelledby': 'oAccentLabel' })),
      el('div', { id: 'oTags', className: 'tag-editor' }),
      el('div', { id: 'oMenu' })),
    optPanel('Instance',
      el('div', { className: 'row left' },
        el('button', { textContent: 'Open game folder', onclick: () => openGameFolder(M.inst) }),
        el('button', { textContent: 'Duplicate', onclick: () => M.inst && duplicateInstance(M.inst.id) }),
        el('button', { textContent: 'Import from another instance',
          onclick: () => openInstImport() }),
        el('button', { id: 'oExport', textContent: 'Export as .mrpack', onclick: () => exportPack(M.inst) }))),
    optPanel('Delete instance',
      el('p', { className: 'note', textContent: 'Worlds, mods and settings of this instance are deleted for good.' }),
      el('div', { className: 'row left' }, el('button', { className: 'danger', textContent: 'Delete instance', onclick: deleteFromPage }))));
  $('#oLoader').addEventListener('change', () => fillOVersions($('#oVersion').value, ++installToken));
  $('#oVersion').addEventListener('change', () => fillOLoaderVersions(++installToken));
  $('#oPreset').addEventListener('change', () => {
    const preset = JAVA_PRESETS.find(([value]) => value === $('#oPreset').value);
    $('#oPreset').value = '';
    if (!preset) return;
    $('#oArgs').value = preset[2];
    setStatus('Preset applied. Click Save to keep it.');
  });
  $('#oAccentOn').addEventListener('change', storeAccent);
  $('#oAccent').addEventListener('input', () => { $('#oAccentOn').checked = true; storeAccent(); });
  wireRam();
}

function fillOptions() {
  const inst = M.inst;
  if (!inst) return;
  buildOptions();
  $('#oName').value = inst.name;
  $('#oMin').value = inst.min_mem_mb;
  $('#oMax').value = inst.max_mem_mb;
  $('#oArgs').value = (inst.extra_jvm_args || []).join(' ');
  drawOptIcon();
  $('#oLoader').value = Object.hasOwn(LOADER_NAMES, inst.loader) ? inst.loader : 'vanilla';
  fillOVersions(inst.mc_version, ++installToken);
  syncRam();
  const accent = peekMeta(inst.id).accent;
  const own = typeof accent === 'string' && /^#[0-9a-fA-F]{6}$/.test(accent);
  $('#oAccentOn').checked = own;
  $('#oAccent').value = own ? accent.toLowerCase() : (expandHex(activeTheme().colors.accent) || '#8b5cf6');
  renderTagEditor();
  fillLaunchOptions($('#oLaunch'), inst);
  fillMenuTheme($('#oMenu'), inst);
}

function drawOptIcon() {
  const box = $('#oIcon');
  if (!box || !M.inst) return;
  box.style.background = coverCss(M.inst.id);
  const first = Array.from(String(M.inst.name || ''))[0];
  box.textContent = icons[M.inst.id] ? '' : (first ? first.toUpperCase() : '?');
}

async function chooseIcon() {
  if (!M.inst) return;
  const id = M.inst.id;
  try {
    const path = await __BRIDGE__.dialog.open({ multiple: false,
      filters: [{ name: tr('Image'), extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }] });
    if (!path || Array.isArray(path)) return;
    icons[id] = await invoke('set_icon', { id, path });
  } catch (e) {
    showError(e);
    return;
  }
  drawOptIcon();
  renderMHeader();
}

async function removeIcon() {
  if (!M.inst) return;
  const id = M.inst.id;
  try {
    await invoke('clear_icon', { id });
    delete icons[id];
  } catch (e) {
    showError(e);
    return;
  }
  drawOptIcon();
  renderMHeader();
}

function takeRecord(inst) {
  M.inst = inst;
  current = inst;
  names[inst.id] = inst.name;
}

async function saveName() {
  if (!M.inst) return;
  try {
    takeRecord(await invoke('rename_instance', { id: M.inst.id, name: $('#oName').value }));
  } catch (e) {
    showError(e);
    return;
  }
  renderMHeader();
  drawOptIcon();
  setStatus('Name saved');
}

async function fillOVersions(wanted, token) {
  const inst = M.inst;
  if (!inst) return;
  const loader = $('#oLoader').value;
  let list = [];
  try {
    list = (await invokeList('release_versions', { loader })).map(String);
  } catch {
    list = [];
  }
  if (token !== installToken) return;
  if (wanted === inst.mc_version && loader === inst.loader && !list.includes(wanted)) list.unshift(wanted);
  const select = $('#oVersion');
  select.replaceChildren(...list.map((id) => { const o = el('option', { value: id }); o.textContent = id; return o; }));
  if (list.includes(wanted)) select.value = wanted;
  await fillOLoaderVersions(token);
}

async function fillOLoaderVersions(token) {
  const inst = M.inst;
  if (!inst) return;
  const loader = $('#oLoader').value;
  const box = $('#oLoaderVersionBox');
  const select = $('#oLoaderVersion');
  if (loader === 'vanilla') {
    box.hidden = true;
    select.replaceChildren();
    return;
  }
  box.hidden = false;
  const mcVersion = $('#oVersion').value;
  let list = [];
  try {
    list = (await invokeList('loader_versions', { loader, mcVersion })).map(String);
  } catch {
    list = [];
  }
  if (token !== installToken) return;
  select.replaceChildren(el('option', { value: '', textContent: 'Newest (chosen at launch)' }),
    ...list.map((v) => { const o = el('option', { value: v }); o.textContent = v; return o; }));
  const own = loader === inst.loader && mcVersion === inst.mc_version && inst.loader_version && list.includes(inst.loader_version);
  select.value = own ? inst.loader_version : '';
}

async function applyInstallation() {
  const inst = M.inst;
  if (!inst) return;
  const loader = $('#oLoader').value;
  const mcVersion = $('#oVersion').value;
  const picked = $('#oLoaderVersion').value;
  const loaderVersion = loader === 'vanilla' || !picked ? null : picked;
  const yes = await confirmDialog('Change installation?',
    'Mods stay as they are and may not work with the new version. Check the Content tab for updates afterwards.', 'Change', 'update');
  if (!yes) return;
  try {
    takeRecord(await invoke('change_installation', { id: inst.id, mcVersion, loader, loaderVersion }));
  } catch (e) {
    showError(e);
    return;
  }
  M.updates = {};
  renderMHeader();
  fillOptions();
  setStatus(t('Now {0} {1}. Check the Content tab for updates.', [loaderName(M.inst.loader), M.inst.mc_version]));
}

// ---- Memory panel ----

function ramTop() {
  if (SYS_MB > 0) return Math.max(1024, Math.floor(SYS_MB / 256) * 256);
  return 32768;
}

function syncRam() {
  const minField = $('#oMin');
  if (!minField) return;
  const top = ramTop();
  const min = Number(minField.value);
  const max = Number($('#oMax').value);
  for (const id of ['#oMinRange', '#oMaxRange']) $(id).max = String(top);
  $('#oMinRange').value = String(min);
  $('#oMaxRange').value = String(max);
  const gb = (mb) => (mb / 1024).toFixed(1);
  $('#oRamInfo').textContent = SYS_MB > 0
    ? t('Installed memory: {0} GB. Allocated: {1} GB.', [gb(SYS_MB), gb(max)])
    : tr('The installed memory could not be detected.');
  const base = SYS_MB > 0 ? SYS_MB : top;
  $('#oRamBar').style.width = `${Math.min(100, Math.max(0, (max / base) * 100))}%`;
  let warn = '';
  if (min > max) warn = 'Minimum is larger than maximum.';
  else if (SYS_MB > 0 && max > SYS_MB * 0.8) warn = 'That is more than 80% of your memory. The system and other programs need some, too.';
  else if (max < 2048) warn = 'Less than 2 GB can be too little for modded instances.';
  $('#oRamWarn').textContent = warn ? tr(warn) : '';
}

function wireRam() {
  const minRange = $('#oMinRange');
  const maxRange = $('#oMaxRange');
  minRange.addEventListener('input', () => {
    $('#oMin').value = minRange.value;
    if (Number($('#oMin').value) > Number($('#oMax').value)) $('#oMax').value = $('#oMin').value;
    syncRam();
  });
  maxRange.addEventListener('input', () => {
    $('#oMax').value = maxRange.value;
    if (Number($('#oMin').value) > Number($('#oMax').value)) $('#oMin').value = $('#oMax').value;
    syncRam();
  });
  for (const id of ['#oMin', '#oMax']) $(id).addEventListener('input', () => { if ($(id).value !== '') syncRam(); });
}

async function saveMemory() {
  if (!M.inst) return;
  try {
    takeRecord(await invoke('update_instance_settings', {
      id: M.inst.id, minMemMb: Number($('#oMin').value), maxMemMb: Number($('#oMax').value), jvmArgs: $('#oArgs').value,
    }));
  } catch (e) {
    showError(e);
    return;
  }
  setStatus('Settings saved');
  syncRam();
}

// ---- Look and tags ----

function storeAccent() {
  if (!M.inst) return;
  const meta = instMeta(M.inst.id);
  if ($('#oAccentOn').checked) meta.accent = $('#oAccent').value.toLowerCase();
  else delete meta.accent;
  saveSettingsSoon();
  decorateMHeader();
  renderLibraryItems();
}

function setTags(tags) {
  if (!M.inst) return;
  const meta = instMeta(M.inst.id);
  if (tags.length) meta.tags = tags;
  else delete meta.tags;
  saveSettingsSoon();
  renderTagEditor();
  decorateMHeader();
  renderLibraryItems();
}

function addTag(text) {
  const tags = instTags(M.inst.id);
  const tag = String(text).replace(/,/g, '').trim().slice(0, 20);
  if (!tag || tags.length >= 8 || tags.some((x) => x.toLowerCase() === tag.toLowerCase())) return false;
  setTags([...tags, tag]);
  return true;
}

function renderTagEditor() {
  const box = $('#oTags');
  if (!box || !M.inst) return;
  const tags = instTags(M.inst.id);
  const chips = tags.map((x) => {
    const chip = textChip('tag', x);
    chip.appendChild(el('button', { className: 'tag-x', textContent: '✕', title: 'Remove',
      onclick: () => setTags(instTags(M.inst.id).filter((y) => y !== x)) }));
    return chip;
  });
  const suggestions = TAG_SUGGESTIONS.filter((x) => !tags.includes(x)).map((x) =>
    el('button', { className: 'chip', textContent: x, onclick: () => {
        // Shown because no tag equals it exactly, so it adds itself even beside a tag that differs only in case.
        const now = instTags(M.inst.id);
        if (now.length < 8 && !now.includes(x)) setTags([...now, x]);
      } }));
  const input = el('input', { id: 'oTagInput', placeholder: 'Add a tag and press Enter', maxLength: 20, autocomplete: 'off' });
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ',') return;
    e.preventDefault();
    const text = input.value;
    input.value = '';
    addTag(text);
    const again = document.getElementById('oTagInput');
    if (again) again.focus();
  });
  box.replaceChildren(el('div', { className: 'tags' }, chips), el('div', { className: 'chips' }, suggestions), input);
}

async function deleteFromPage() {
  const inst = M.inst;
  if (!inst) return;
  if (games[inst.id]) {
    setStatus('Stop the instance before deleting it', true);
    return;
  }
  const yes = await confirmDialog(t('Delete "{0}"?', [inst.name]), 'Worlds, mods and settings of this instance will be lost.',
    'Delete', 'delete');
  if (!yes) return;
  try {
    await invoke('delete_instance', { id: inst.id });
  } catch (e) {
    showError(e);
    return;
  }
  M.inst = null;
  current = null;
  showTab('instances');
  await refresh().catch((e) => showError(e));
}

// ---- Screenshots tab and viewer ----

const SH = { id: null, files: [], idx: 0, thumbs: {}, queue: [], active: 0, observer: null, token: 0, returnFocus: null };

function buildShotsPane() {
  const pane = $('#m-screenshots');
  if (pane.firstChild) return;
  pane.replaceChildren(
    el('div', { className: 'm-toolbar' },
      el('p', { className: 'note grow', textContent: 'Screenshots of this instance (F2 in the game)' }),
      el('button', { className: 'm-btn', textContent: 'Open folder',
        onclick: () => M.inst && invoke('open_path', { id: M.inst.id, rel: 'screenshots' }).catch((e) => showError(e)) }),
      el('button', { className: 'm-btn', textContent: 'Reload', onclick: () => loadScreenshots() })),
    el('div', { id: 'shGrid', className: 'shots' }));
}

// Thumbnails are keyed by name and modification time, so a replaced screenshot never shows its old picture.
function thumbKey(id, file) {
  return `${id}/${file.name}@${file.modified ?? ''}`;
}

async function loadScreenshots() {
  if (!M.inst) return;
  buildShotsPane();
  const id = M.inst.id;
  SH.id = id;
  let entries = [];
  try {
    entries = await invokeList('list_files', { id, rel: 'screenshots' });
  } catch {
    entries = [];
  }
  if (!M.inst || M.inst.id !== id) return;
  SH.files = entries.filter((f) => !f.is_dir && /\.(png|jpe?g)$/i.test(String(f.name)))
    .sort((a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0));
  SH.queue = [];
  if (SH.observer) SH.observer.disconnect();
  const grid = $('#shGrid');
  if (!SH.files.length) {
    grid.replaceChildren(el('p', { className: 'note shots-empty', textContent: 'No screenshots yet. Press F2 in the game.' }));
    return;
  }
  SH.observer = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((seen) => {
      for (const entry of seen) {
        if (!entry.isIntersecting) continue;
        SH.observer.unobserve(entry.target);
        const file = SH.files[Number(entry.target.dataset.idx)];
        if (file) wantThumb(id, file, entry.target);
      }
    }, { rootMargin: '200px' })
    : null;
  grid.replaceChildren(...SH.files.map((file, idx) => {
    const label = el('span');
    label.textContent = String(file.name);
    const tile = keyActivated(el('div', { className: 'shot', dataset: { idx: String(idx) }, onclick: () => openViewer(idx) }, label));
    if (SH.observer) SH.observer.observe(tile);
    else wantThumb(id, file, tile);
    return tile;
  }));
}

function wantThumb(id, file, tile) {
  const key = thumbKey(id, file);
  if (SH.thumbs[key]) {
    putThumb(tile, SH.thumbs[key]);
    return;
  }
  SH.queue.push({ id, file, tile, key });
  pumpThumbs();
}

function putThumb(tile, src) {
  tile.insertBefore(el('img', { src, alt: '' }), tile.firstChild);
}

function pumpThumbs() {
  while (SH.active < 3 && SH.queue.length) {
    const job = SH.queue.shift();
    SH.active++;
    invoke('read_screenshot', { id: job.id, name: job.file.name })
      .then(makeThumb)
      .then((thumb) => {
        if (!thumb) return;
        SH.thumbs[job.key] = thumb;
        putThumb(job.tile, thumb);
      })
      .catch(() => {})
      .finally(() => { SH.active--; pumpThumbs(); });
  }
}

function makeThumb(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const w = 360;
      const h = Math.max(1, Math.round((img.naturalHeight / Math.max(1, img.naturalWidth)) * w));
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      canvas.getContext('2d').drawImage(img, 0, 0, w, h);
      resolve(canvas.toDataURL('image/jpeg', 0.78));
    };
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

async function openViewer(idx) {
  const file = SH.files[idx];
  if (!file) return;
  SH.idx = idx;
  $('#vName').textContent = `${isolateBidi(file.name)}  (${idx + 1}/${SH.files.length})`;
  $('#vImg').alt = String(file.name);
  // The viewer takes the focus from the tile that opened it and gives it back when it closes.
  if ($('#viewer').hidden) {
    SH.returnFocus = document.activeElement;
    $('#viewer').hidden = false;
    $('#vClose').focus();
  }
  const token = ++SH.token;
  try {
    const src = await invoke('read_screenshot', { id: SH.id, name: file.name });
    if (token === SH.token && !$('#viewer').hidden) $('#vImg').src = src;
  } catch (e) {
    if (token === SH.token) showError(e);
  }
}

function closeViewer() {
  $('#viewer').hidden = true;
  $('#vImg').removeAttribute('src');
  SH.token++;
  const back = SH.returnFocus;
  SH.returnFocus = null;
  if (back && back.isConnected) back.focus();
}

$('#viewer').setAttribute('role', 'dialog');
$('#viewer').setAttribute('aria-modal', 'true');
$('#viewer').setAttribute('aria-labelledby', 'vName');

$('#vPrev').addEventListener('click', () => { if (SH.idx > 0) openViewer(SH.idx - 1); });
$('#vNext').addEventListener('click', () => { if (SH.idx < SH.files.length - 1) openViewer(SH.idx + 1); });
$('#vClose').addEventListener('click', closeViewer);
$('#vFolder').addEventListener('click', () => {
  const file = SH.files[SH.idx];
  if (file) invoke('open_path', { id: SH.id, rel: `screenshots/${file.name}` }).catch((e) => showError(e));
});
$('#vDelete').addEventListener('click', async () => {
  const file = SH.files[SH.idx];
  if (!file) return;
  const yes = await confirmDialog(t('Delete "{0}"?', [file.name]), 'The file will be deleted.', 'Delete', 'delete');
  if (!yes) return;
  try {
    await invoke('delete_file', { id: SH.id, rel: `screenshots/${file.name}` });
  } catch (e) {
    showError(e);
    return;
  }
  closeViewer();
  loadScreenshots();
});
$('#viewer').addEventListener('click', (e) => { if (e.target === $('#viewer')) closeViewer(); });
document.addEventListener('keydown', (e) => {
  if ($('#viewer').hidden) return;
  if (e.key === 'Tab') {
    // Tab goes round the viewer's buttons, as in a modal dialog: what lies behind it is out of reach.
    const buttons = [...$('#viewer').querySelectorAll('button:not(:disabled)')];
    const at = buttons.indexOf(document.activeElement);
    e.preventDefault();
    buttons[(at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length].focus();
  } else if (e.key === 'Escape') closeViewer();
  else if (e.key === 'ArrowLeft' && SH.idx > 0) openViewer(SH.idx - 1);
  else if (e.key === 'ArrowRight' && SH.idx < SH.files.length - 1) openViewer(SH.idx + 1);
});

// ---- Logs tab ----

const LOG = { timer: null, text: null };

function buildLogsPane() {
  const pane = $('#m-logs');
  if (pane.firstChild) return;
  pane.replaceChildren(
    el('div', { className: 'm-toolbar' },
      el('p', { className: 'note grow', textContent: "Live view of the game's latest.log" }),
      el('button', { className: 'm-btn', textContent: 'Copy', onclick: copyLog })),
    el('pre', { id: 'logView', className: 'log-view' }));
}

function startLogs() {
  stopLogs();
  buildLogsPane();
  LOG.text = null;
  $('#logView').textContent = '';
  pollLog();
  LOG.timer = setInterval(pollLog, 1500);
}

function stopLogs() {
  if (LOG.timer) clearInterval(LOG.timer);
  LOG.timer = null;
}

async function pollLog() {
  if (!M.inst) return;
  const id = M.inst.id;
  let text;
  try {
    text = await invoke('read_log', { id });
  } catch {
    return;
  }
  if (!M.inst || M.inst.id !== id || typeof text !== 'string' || text === LOG.text) return;
  const view = $('#logView');
  const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 40;
  LOG.text = text;
  view.textContent = text || tr('No log yet. Start the game and its output shows up here.');
  if (atBottom || !text) view.scrollTop = view.scrollHeight;
}

async function copyLog() {
  try {
    await navigator.clipboard.writeText(LOG.text || '');
    toast('Log copied');
  } catch (e) {
    showError(e);
  }
}

// ---- Launch options and the in-game menu choice of the Options tab ----

const ENV_LINE = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=([^\r\n\u2028\u2029\u0085\u000b\u000c]*)$/;

// The pairs of the environment text area and the number of non-blank lines that are not KEY=value.
function parseEnvLines(text) {
  const env = [];
  let refused = 0;
  for (const line of String(text).split('\n')) {
    if (!line.trim()) continue;
    const m = ENV_LINE.exec(line);
    if (m) env.push({ key: m[1], value: m[2] });
    else refused++;
  }
  return { env, refused };
}

function fillLaunchOptions(box, inst) {
  const launch = isPlainObject(peekMeta(inst.id).launch) ? peekMeta(inst.id).launch : {};
  const num = (v) => (typeof v === 'number' && v > 0 ? String(v) : '');
  const field = (label, input) => el('label', { className: 'field' }, label, input);
  const override = el('input', { type: 'checkbox', id: 'lOverride', checked: launch.overrideWindow === true });
  const width = el('input', { type: 'number', id: 'lWidth', min: 200, max: 16384, value: num(launch.width) });
  const height = el('input', { type: 'number', id: 'lHeight', min: 200, max: 16384, value: num(launch.height) });
  const full = el('input', { type: 'checkbox', id: 'lFull', checked: launch.fullscreen === true });
  const env = el('textarea', { id: 'lEnv', rows: 3, placeholder: 'MESA_GL_VERSION_OVERRIDE=4.6' });
  env.value = (Array.isArray(launch.env) ? launch.env : [])
    .filter((p) => isPlainObject(p)).map((p) => `${p.key ?? ''}=${p.value ?? ''}`).join('\n');
  const pre = el('input', { id: 'lPre', placeholder: 'e.g. backup.bat', value: typeof launch.pre === 'string' ? launch.pre : '' });
  const post = el('input', { id: 'lPost', value: typeof launch.post === 'string' ? launch.post : '' });
  box.replaceChildren(optPanel('Launch options',
    el('label', { className: 'field check' }, override, 'Set the game window'),
    el('div', { className: 'row left' }, field('Width', width), field('Height', height),
      el('label', { className: 'field check' }, full, 'Fullscreen')),
    field('Environment variables (one KEY=value per line)', env),
    field('Command before launch', pre),
    field('Command after the game closed', post),
    el('p', { className: 'note', textContent: 'Commands run in the game folder. If the first one fails, the game does not start.' }),
    el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'Save', onclick: () => saveLaunchOptions(inst.id) }))));
}

function saveLaunchOptions(id) {
  const size = (v) => {
    const n = Math.round(Number(v));
    return Number.isFinite(n) && n > 0 ? n : 0;
  };
  const { env, refused } = parseEnvLines($('#lEnv').value);
  instMeta(id).launch = {
    overrideWindow: $('#lOverride').checked,
    fullscreen: $('#lFull').checked,
    width: size($('#lWidth').value),
    height: size($('#lHeight').value),
    env,
    pre: $('#lPre').value.trim(),
    post: $('#lPost').value.trim(),
  };
  saveSettingsSoon();
  setStatus(refused ? t('Launch options saved. {0} invalid environment line(s) were ignored.', [refused]) : 'Launch options saved');
}

function fillMenuTheme(box, inst) {
  const own = peekMeta(inst.id).menuTheme;
  const select = el('select', { id: 'oMenuTheme' },
    el('option', { value: 'default', textContent: 'As in the settings' }),
    el('option', { value: 'on', textContent: 'On' }),
    el('option', { value: 'off', textContent: 'Off' }));
  select.value = own === 'on' || own === 'off' ? own : 'default';
  select.addEventListener('change', () => {
    const meta = instMeta(inst.id);
    if (select.value === 'default') delete meta.menuTheme;
    else meta.menuTheme = select.value;
    saveSettingsSoon();
  });
  box.replaceChildren(el('label', { className: 'field' }, 'Zarvo menu theme', select));
}

// Opening the classic view always loads it afresh, so a language switch redraws it only while it is shown.
registerView('detail', {
  redraw: (shown) => {
    if (!shown || !current || !$('#modsCols')) return;
    updateButtons();
    drawClassicLabels();
    renderInstalled();
    if (CF.loaded || CF.error) renderClassicResults(CF, 0);
    redrawVersionDialog();
  },
});

registerView('mdetail', {
  redraw: (shown) => {
    if (!shown || !M.inst) return;
    applyInstanceTabs();
    renderMHeader();
    renderMRows();
    fillOptions();
    drawPackBanner();
    redrawVersionDialog();
    if ($('#addDialog').open && B.inst) {
      $('#addTitle').textContent = t('Add content to {0}', [B.inst.name]);
      if (BF.loaded || BF.error) renderAddResults(BF, 0);
    }
  },
});

  Object.assign(window, {
    layout, openDetail, openInstanceTab, openClassic, showClassicSub, openModern, renderMHeader, refreshMHeader,
    applyInstanceTabs, setMTab, M_KINDS, statusRaw, remoteIcon, installKey, queueInstall, CF, CQ, loadKind,
    mOpenVersions, setMFilter, loadContent, renderMRows, B, BF, BQ, openAdd, modrinthPage, fillOptions, fillOVersions,
    applyInstallation, syncRam, addTag, SH, LOG, stopLogs, pollLog, parseEnvLines,
  });
})();
