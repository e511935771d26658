// Import dialogs, modpacks (install, progress, Home's list, the update banner, update and export), Discover,
// the update check over all instances with Home's "Updates", and Bedrock instances.

// ---- The import runner: one import at a time ----

let importing = false;

// State that others assign, or read while this script assigns it: it stays in the shared scope itself, where a
// copy handed to window could not follow it.
let homePacksLoaded = false;
let homePacksLoading = false;
// The last rows shown, so a language switch can draw them again without a new check.
let homeUpdateRows = null;
let iiInstances = [];
let iiState = { same_version: true, same_loader: true };

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

function setImporting(on) {
  importing = on;
  for (const id of ['importPack', 'browsePacks']) {
    const button = document.getElementById(id);
    if (button) button.disabled = on;
  }
}

// Runs one import (`work` answers the new instance); further calls are ignored while it runs.
// How a pack file that cannot be read comes back from the native side: translated as its template, the values
// (an entry's name, a size, the archive reader's own cause) kept as they came.
const PACK_FAILURES = [
  'CRC error',
  'the archive entry {0} is too large (at most {1} KB)',
  'not a Modrinth modpack (modrinth.index.json is missing): {0}',
  'the pack path {0} names a folder, not a file',
  'the pack path {0} is too long',
];
const packText = (text) => tNative(text, PACK_FAILURES);

async function runImport(statusText, work, sync = true) {
  if (importing) return;
  setImporting(true);
  setStatus(statusText);
  try {
    const inst = await work();
    setStatus(t('Created "{0}"', [inst && inst.name]));
    if (sync && inst && inst.id) await offerInstanceSync(inst);
  } catch (e) {
    setStatus(packText(errMessage(e)), true);
  } finally {
    if (!anyStarting()) $('#bar').hidden = true;
    setImporting(false);
    refresh().catch((e) => showError(e));
  }
}

// ---- The import dialog: a .mrpack file or another launcher's instance ----

// The launcher folder the user picked; sent with every detection and import until the page is reloaded.
const IMP = { extra: null };

// Why a launcher has nothing to import, in the native side's words, with the folders it looked in.
const LAUNCHER_NOTES = ['No profiles found in this folder. ({0})', 'Not found. Looked in: {0}'];
const launcherNote = (note) => tNative(note, LAUNCHER_NOTES);

const LAUNCHER_HINT = 'For launchers installed in a custom place: the data folder of the Modrinth App, ' +
  'the Prism/MultiMC folder or the CurseForge instances folder';

// An element holding a text from outside (an instance or folder name): shown as it is, never translated.
function plainText(tag, className, text) {
  const node = el(tag, { className });
  node.textContent = String(text ?? '');
  return node;
}

function importCard(id, title, text, onclick) {
  return el('button', { id, className: 'imp-card', onclick },
    el('div', { className: 't', textContent: title }),
    el('div', { className: 'd', textContent: text }));
}

function buildImportDialog() {
  const dialog = $('#importDialog');
  dialog.replaceChildren(
    el('h3', { textContent: 'Import modpack' }),
    el('div', { id: 'impChoice', className: 'imp-choices' },
      importCard('impFile', 'From a .mrpack file', 'A Modrinth modpack file from your computer.', importFromFile),
      importCard('impLauncher', 'From another launcher',
        'Copy instances of the Modrinth App, Prism Launcher, PolyMC, CurseForge or the Minecraft launcher.',
        showLaunchers)),
    el('div', { id: 'impLaunchers', hidden: true }, el('div', { id: 'impList', className: 'list' })),
    el('div', { className: 'row' },
      el('button', { id: 'impBack', hidden: true, textContent: 'Back', onclick: showImportChoice }),
      el('button', { id: 'impClose', textContent: 'Close', onclick: () => dialog.close() })));
}

function showImportChoice() {
  $('#impChoice').hidden = false;
  $('#impLaunchers').hidden = true;
  $('#impBack').hidden = true;
}

function openImportDialog() {
  buildImportDialog();
  showImportChoice();
  const dialog = $('#importDialog');
  if (!dialog.open) dialog.showModal();
}

async function importFromFile() {
  $('#importDialog').close();
  let path;
  try {
    path = await __BRIDGE__.dialog.open({
      multiple: false,
      filters: [{ name: 'Modrinth modpack', extensions: ['mrpack'] }],
    });
  } catch (e) {
    showError(e);
    return;
  }
  if (!path) return;
  runImport(t('Importing modpack…'), () => invoke('import_modpack', { path }));
}

function showLaunchers() {
  $('#impChoice').hidden = true;
  $('#impLaunchers').hidden = false;
  $('#impBack').hidden = false;
  return loadLaunchers();
}

async function loadLaunchers() {
  const list = $('#impList');
  list.replaceChildren(el('p', { className: 'note', textContent: 'Looking for other launchers…' }));
  let launchers;
  try {
    launchers = await invokeList('detect_launchers', { extra: IMP.extra });
  } catch (e) {
    list.replaceChildren(plainText('p', 'note', tr(errText(e))));
    return;
  }
  drawLaunchers(launchers);
}

function launcherShown(l) {
  return (Array.isArray(l.instances) && l.instances.length > 0) || skippedOf(l).length > 0 || l.custom === true;
}

// Instance folders the launcher has that cannot be imported, each with why.
function skippedOf(l) {
  return Array.isArray(l.skipped) ? l.skipped : [];
}

function drawLaunchers(launchers) {
  const shown = launchers.filter(launcherShown);
  const hidden = launchers.filter((l) => !launcherShown(l) && l.note);
  const parts = [];
  if (!shown.length) {
    parts.push(el('p', {
      className: 'note',
      textContent: 'No other launcher with instances was found. Use a .mrpack file, or choose the folder of your launcher below.',
    }));
  }
  for (const l of shown) {
    const instances = Array.isArray(l.instances) ? l.instances : [];
    parts.push(plainText('div', 'imp-h', `${l.name} (${instances.length})`));
    if (!instances.length && l.note) parts.push(plainText('p', 'note', launcherNote(l.note)));
    for (const inst of instances) parts.push(externalRow(l, inst));
    for (const s of skippedOf(l)) {
      parts.push(el('div', { className: 'note imp-skipped' },
        plainText('span', 'imp-skipped-name', String(s.name || '')),
        plainText('span', '', ` · ${tr('Not offered:')} ${tr(String(s.reason || ''))}`)));
    }
  }
  if (hidden.length) {
    const why = el('div', { className: 'note imp-why', hidden: true },
      hidden.map((l) => plainText('div', '', `${l.name}: ${launcherNote(l.note)}`)));
    parts.push(el('button', {
      className: 'link imp-why-link',
      textContent: 'Why is a launcher missing?',
      onclick: () => { why.hidden = !why.hidden; },
    }), why);
  }
  parts.push(chooseFolderButton());
  $('#impList').replaceChildren(...parts);
}

function externalRow(launcher, inst) {
  const first = Array.from(String(inst.name || ''))[0];
  const square = plainText('div', 'icon imp-icon', first ? first.toUpperCase() : '?');
  square.style.background = coverGradient(String(inst.name || ''));
  const detail = plainText('div', 'd', `${inst.mc_version} · ${tr(loaderLabel(inst))}`);
  return el('div', { className: 'item imp-row' },
    square,
    el('div', { className: 'grow' }, plainText('div', 't', inst.name), detail),
    el('button', {
      className: 'primary small',
      textContent: 'Import',
      onclick: () => importExternal(launcher, inst),
    }));
}

function importExternal(launcher, inst) {
  $('#importDialog').close();
  runImport(
    t('Copying {0}… this can take a while', [inst.name]),
    () => invoke('import_external', { launcher: launcher.name, gameDir: inst.game_dir, extra: IMP.extra }),
    false,
  );
}

function chooseFolderButton() {
  return el('button', {
    className: 'm-btn imp-folder',
    textContent: 'Choose a launcher folder…',
    title: LAUNCHER_HINT,
    onclick: chooseLauncherFolder,
  });
}

async function chooseLauncherFolder() {
  let folder;
  try {
    folder = await __BRIDGE__.dialog.open({ directory: true, multiple: false });
  } catch (e) {
    showError(e);
    return;
  }
  if (!folder) return;
  IMP.extra = folder;
  await loadLaunchers();
}

$('#importPack').addEventListener('click', openImportDialog);

// ---- Modpacks: install from Modrinth, the modpack dialog, progress, Home's list, the banner, update, export ----

// The hits Home's list was filled with, kept so that the list can be drawn again in another language.
let homePackHits = [];

function installModpackFrom(hit) {
  return runImport(t('Downloading {0}…', [hit.title]), () => invoke('install_modpack', { projectId: hit.project_id }));
}

const PK = { timer: null, query: '' };
const PF = createFeed(
  (page) => invoke('search_modpacks_page', { query: PK.query, offset: (page - 1) * PAGE }),
  (feed, from) => renderPackResults(feed, from));

function buildPackDialog() {
  const dialog = $('#packDialog');
  if ($('#packResults')) return;
  const search = el('input', { id: 'packSearch', type: 'search', placeholder: 'Search modpacks…', autocomplete: 'off' });
  search.addEventListener('input', () => {
    clearTimeout(PK.timer);
    PK.timer = setTimeout(packSearch, 350);
  });
  dialog.replaceChildren(
    el('h3', { textContent: 'Modrinth modpacks' }),
    search,
    el('div', { id: 'packResults', className: 'list' }),
    el('div', { id: 'packPager', className: 'pager' }),
    el('div', { className: 'row' }, el('button', { id: 'packClose', textContent: 'Close', onclick: () => dialog.close() })));
}

function browsePacks() {
  if (layout() === 'modern') {
    showTab('discover');
    setDiscoverType('modpack');
    return;
  }
  buildPackDialog();
  const dialog = $('#packDialog');
  if (!dialog.open) dialog.showModal();
  packSearch();
}

function packSearch() {
  clearTimeout(PK.timer);
  PK.query = $('#packSearch').value.trim();
  const box = $('#packResults');
  box.replaceChildren(noteEl('Searching…'));
  box.scrollTop = 0;
  return PF.reset();
}

function renderPackResults(feed, from) {
  const box = $('#packResults');
  if (!feed.frame(box, $('#packPager'), from, 'No modpacks found.')) return;
  for (const hit of feed.hits.slice(from)) {
    box.appendChild(el('div', { className: 'item hit' }, remoteIcon(hit.icon_url),
      el('div', { className: 'grow' }, plainEl('div', { className: 't' }, hit.title ?? ''), plainEl('div', { className: 'd' }, hit.description ?? '')),
      el('button', { className: 'primary small', textContent: 'Install', onclick: () => {
          $('#packDialog').close();
          installModpackFrom(hit);
        } })));
  }
  feed.finish(box, $('#packPager'));
}

listen('import-progress', ({ payload }) => {
  const p = payload || {};
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  showProgress(done, total);
  setStatus(t('Downloading modpack files {0} / {1}', [done, total]));
});

async function loadHomePacks() {
  if (homePacksLoaded) {
    drawHomePacks();
    return;
  }
  if (homePacksLoading) return;
  homePacksLoading = true;
  const box = $('#homePacks');
  try {
    const page = await invoke('discover_search', { projectType: 'modpack', query: '', mcVersion: null, loader: null, sort: null, offset: 0 });
    homePackHits = page && Array.isArray(page.hits) ? page.hits.slice(0, 6) : [];
    drawHomePacks();
    homePacksLoaded = true;
  } catch {
    box.replaceChildren(noteEl('Could not load modpacks. Are you offline?'));
  } finally {
    homePacksLoading = false;
  }
}

function drawHomePacks() {
  $('#homePacks').replaceChildren(...homePackHits.map((hit) => hitRow(hit, 'modpack', installModpackFrom)));
}

// The update the banner shows: the instance id and the answer of check_modpack_update.
const PB = { id: null, info: null };

async function checkPackUpdate(inst = M.inst) {
  const banner = $('#mPackBanner');
  if (banner) banner.hidden = true;
  PB.info = null;
  if (!inst || !inst.modpack) return;
  let info;
  try {
    info = await invoke('check_modpack_update', { id: inst.id });
  } catch {
    return;
  }
  if (!info || !M.inst || M.inst.id !== inst.id || !$('#mPackBanner')) return;
  PB.id = inst.id;
  PB.info = info;
  drawPackBanner();
}

// Draws the banner of the update found for the instance shown; nothing when it belongs to another one.
function drawPackBanner() {
  const box = $('#mPackBanner');
  const info = PB.info;
  if (!box || !info || !M.inst || M.inst.id !== PB.id) return;
  box.replaceChildren(
    el('div', { className: 'grow' }, plainEl('b', {}, t('{0}: update available', [info.title])),
      plainEl('div', { className: 'note' }, t('{0} → {1}. Your worlds and the mods you added yourself stay.', [info.current, info.latest]))),
    el('button', { className: 'primary', textContent: 'Update modpack', onclick: () => { if (M.inst) runModpackUpdate(M.inst); } }));
  box.hidden = false;
}

async function runModpackUpdate(inst) {
  if (games[inst.id]) {
    setStatus('Stop the instance before updating it', true);
    return;
  }
  if (importing) return;
  const yes = await confirmDialog(t('Update "{0}"?', [inst.name]),
    'Files of the old pack version are replaced or removed. Worlds and mods you added yourself stay.', 'Update', 'update');
  // Another pack job may have started while the question was open.
  if (!yes || importing) return;
  setImporting(true);
  setStatus('Updating the modpack…');
  try {
    const updated = await invoke('update_modpack', { id: inst.id });
    const version = updated && updated.modpack ? updated.modpack.version_number : tr('the newest version');
    statusRaw(t('Updated "{0}" to {1}', [updated && updated.name, version]));
    if (M.inst && M.inst.id === inst.id && updated && updated.id === inst.id) {
      M.inst = updated;
      current = updated;
      PB.info = null;
      $('#mPackBanner').hidden = true;
      renderMHeader();
      fillOptions();
      loadContent(true);
    }
  } catch (e) {
    setStatus(packText(errMessage(e)), true);
  } finally {
    if (!anyStarting()) $('#bar').hidden = true;
    setImporting(false);
    refresh().catch((e) => showError(e));
  }
}

async function exportPack(inst) {
  if (!inst) return;
  let path;
  try {
    path = await __BRIDGE__.dialog.save({ defaultPath: `${inst.name}.mrpack`, filters: [{ name: 'Modrinth modpack', extensions: ['mrpack'] }] });
  } catch (e) {
    showError(e);
    return;
  }
  if (!path) return;
  setStatus('Exporting…');
  try {
    const summary = await invoke('export_mrpack', { id: inst.id, path });
    setStatus(t('Exported: {0} files linked from Modrinth, {1} files included in the pack', [summary.linked, summary.included]));
  } catch (e) {
    showError(e);
  }
}

$('#browsePacks').addEventListener('click', browsePacks);
$('#homeMore').addEventListener('click', () => {
  showTab('discover');
  setDiscoverType('modpack');
});

// ---- Discover ----

const D = { type: 'mod', ready: false, refresh: false, timer: null, query: '', chosen: false };
let installTarget = null;

const DF = createFeed(
  (page) => invoke('discover_search', {
    projectType: D.type, query: D.query, mcVersion: $('#dVersion').value || null, loader: $('#dLoader').value || null,
    sort: $('#dSort').value, offset: (page - 1) * PAGE,
  }),
  (feed, from) => renderDiscover(feed, from));

async function initDiscover() {
  if (D.ready) return;
  D.ready = true;
  try {
    for (const id of await invokeList('release_versions', { loader: 'vanilla' })) $('#dVersion').appendChild(plainEl('option', { value: String(id) }, id));
  } catch {
    // Only "Any version" then.
  }
  if (!D.chosen) setDiscoverType('mod');
}

function setDiscoverType(type) {
  D.type = type;
  D.chosen = true;
  for (const b of document.querySelectorAll('#dTypes [data-t]')) b.classList.toggle('active', b.dataset.t === type);
  $('#dLoader').hidden = type !== 'mod' && type !== 'modpack';
  return discoverSearch();
}

function discoverSearch() {
  clearTimeout(D.timer);
  D.query = $('#dSearch').value.trim();
  const box = $('#dResults');
  box.replaceChildren(noteEl('Searching…'));
  box.scrollTop = 0;
  return DF.reset();
}

function renderDiscover(feed, from) {
  const box = $('#dResults');
  if (!feed.frame(box, $('#dPager'), from)) return;
  const type = D.type;
  const action = type === 'modpack' ? installModpackFrom : (hit) => openInstallDialog(hit, type);
  for (const hit of feed.hits.slice(from)) box.appendChild(hitRow(hit, type, action));
  feed.finish(box, $('#dPager'));
}

// The result row of Discover and Home's modpack list.
function hitRow(hit, type, onInstall) {
  const title = plainEl('div', { className: 't' }, hit.title ?? '');
  title.title = String(hit.title ?? '');
  const by = plainEl('div', { className: 'd cut' }, t('by {0} · {1} downloads', [hit.author ?? '', fmtCount(hit.downloads)]));
  by.title = by.textContent;
  return el('div', { className: 'item hit' }, remoteIcon(hit.icon_url),
    el('div', { className: 'grow' }, title, by, plainEl('div', { className: 'd wrap' }, hit.description ?? '')),
    favKindOk(type) ? favStar(hit, type) : null,
    el('button', { className: 'm-btn', textContent: 'View\u0004open a page',
      onclick: () => invoke('open_url', { url: modrinthPage(type, hit.slug, hit.project_id) }).catch((e) => showError(e)) }),
    el('button', { className: 'primary small', textContent: 'Install', onclick: () => onInstall(hit) }));
}

for (const b of document.querySelectorAll('#dTypes [data-t]')) b.addEventListener('click', () => setDiscoverType(b.dataset.t));
for (const id of ['#dVersion', '#dLoader', '#dSort']) $(id).addEventListener('change', () => discoverSearch());
$('#dSearch').addEventListener('input', () => {
  clearTimeout(D.timer);
  D.timer = setTimeout(discoverSearch, 350);
});

registerView('discover', {
  enter: () => {
    initDiscover();
    if (D.refresh) {
      D.refresh = false;
      discoverSearch();
    }
  },
  // The results stay until the next search, so they are drawn again even while the view is hidden.
  redraw: () => {
    if (DF.loaded || DF.error) renderDiscover(DF, 0);
  },
});

function buildInstallDialog() {
  const dialog = $('#installDialog');
  if ($('#idInstance')) return;
  const instance = el('select', { id: 'idInstance' });
  instance.addEventListener('change', installDialogState);
  dialog.replaceChildren(
    el('h3', { id: 'idTitle' }),
    el('label', { className: 'field' }, 'Instance', instance),
    el('div', { id: 'idWorldWrap' }, el('label', { className: 'field' }, 'World', el('select', { id: 'idWorld' }))),
    el('p', { id: 'idNote', className: 'note' }),
    el('div', { className: 'row' },
      el('button', { id: 'idCancel', textContent: 'Cancel', onclick: () => dialog.close() }),
      el('button', { id: 'idGo', className: 'primary', textContent: 'Install', onclick: installFromDialog })));
}

async function openInstallDialog(hit, type) {
  let list;
  try {
    list = await invokeList('list_instances');
  } catch (e) {
    showError(e);
    return;
  }
  if (!list.length) {
    setStatus('Create an instance first (Library).', true);
    return;
  }
  buildInstallDialog();
  installTarget = { hit, type, list };
  $('#idTitle').textContent = t('Install {0}', [hit.title]);
  const can = (inst) => !(type === 'mod' && inst.loader === 'vanilla');
  const select = $('#idInstance');
  select.replaceChildren(...list.map((inst) => {
    const option = plainEl('option', { value: inst.id, disabled: !can(inst) },
      `${isolateBidi(inst.name)} (${inst.mc_version} · ${loaderLabel(inst)})${can(inst) ? '' : ` – ${tr('needs a mod loader')}`}`);
    return option;
  }));
  const version = $('#dVersion').value;
  const pick = (version && list.find((inst) => can(inst) && inst.mc_version === version)) || list.find(can);
  if (pick) select.value = pick.id;
  $('#idWorldWrap').hidden = type !== 'datapack';
  const dialog = $('#installDialog');
  if (!dialog.open) dialog.showModal();
  await installDialogState();
}

async function installDialogState() {
  const select = $('#idInstance');
  const option = select.selectedOptions[0];
  let ready = !!option && !option.disabled;
  let note = ready ? '' : 'This instance cannot take this project.';
  if (ready && installTarget.type === 'datapack') {
    const id = select.value;
    $('#idGo').disabled = true;
    let worlds = [];
    try {
      worlds = await invokeList('list_worlds', { id });
    } catch {
      worlds = [];
    }
    if (select.value !== id) return;
    $('#idWorld').replaceChildren(...worlds.map((name) => plainEl('option', { value: name }, name)));
    if (!worlds.length) {
      ready = false;
      note = 'This instance has no worlds yet. Start it once and create a world.';
    }
  }
  $('#idNote').textContent = note ? tr(note) : '';
  $('#idGo').disabled = !ready;
}

async function installFromDialog() {
  if (!installTarget) return;
  const { hit, type, list } = installTarget;
  const id = $('#idInstance').value;
  const w = type === 'datapack' ? $('#idWorld').value || null : null;
  $('#installDialog').close();
  const inst = list.find((i) => i.id === id);
  const name = inst ? inst.name : tr('the instance');
  statusRaw(t('Installing {0}…', [hit.title]));
  try {
    const records = await invokeList('install_mod', { id, kind: type, world: w, projectId: hit.project_id });
    if (records.length) statusRaw(t('Installed {0} in {1}', [records.map((r) => r.title).join(', '), name]));
    else statusRaw(t('{0} is already in {1}', [hit.title, name]));
  } catch (e) {
    statusRaw(t('{0}: {1}', [hit.title, tr(errText(e))]), true);
  }
}

// ---- The update check over all instances and Home's "Updates" ----

let updateCheckRunning = false;

// Answers {rows, applied}, or null while another check runs. `apply` moves found content updates to their new
// version unless the instance's game is starting or running; `quiet` keeps the status line untouched.
async function checkAllUpdates(apply = false, quiet = false) {
  if (updateCheckRunning) return null;
  updateCheckRunning = true;
  const rows = [];
  let applied = 0;
  try {
    let list = [];
    try {
      list = await invokeList('list_instances');
    } catch (e) {
      if (!quiet) showError(e);
    }
    for (const [i, inst] of list.entries()) {
      if (!quiet) statusRaw(t('Checking for updates {0}/{1}: {2}', [i + 1, list.length, inst.name]));
      let pack = null;
      if (inst.modpack) {
        try {
          pack = (await invoke('check_modpack_update', { id: inst.id })) || null;
        } catch {
          pack = null;
        }
      }
      const found = [];
      for (const k of M_KINDS) {
        try {
          for (const u of await invokeList('check_updates', { id: inst.id, kind: k, world: null })) if (u.up_to_date === false) found.push([k, u]);
        } catch {
          // A kind that cannot be checked is skipped.
        }
      }
      let count = 0;
      if (apply && !games[inst.id]) {
        for (const [k, u] of found) {
          try {
            await invoke('set_version', { id: inst.id, kind: k, world: null, filename: u.filename, versionId: u.version_id });
            applied++;
          } catch {
            count++;
          }
        }
      } else {
        count = found.length;
      }
      if (pack || count > 0) rows.push({ inst, pack, count });
    }
  } finally {
    updateCheckRunning = false;
    setCfg('behavior.updates.lastCheck', Math.floor(Date.now() / 1000));
  }
  return { rows, applied };
}

function redrawUpdateRows() {
  if (homeUpdateRows && !updateCheckRunning) renderUpdateRows(homeUpdateRows);
}

function renderUpdateRows(rows) {
  homeUpdateRows = rows;
  const box = $('#homeUpdates');
  if (!rows.length) {
    box.replaceChildren(noteEl('Everything is up to date.'));
    return;
  }
  box.replaceChildren(...rows.map((row) => {
    const parts = [];
    if (row.pack) parts.push(t('Modpack {0} → {1}', [row.pack.current, row.pack.latest]));
    if (row.count === 1) parts.push(t('{0} content update', [row.count]));
    else if (row.count > 1) parts.push(t('{0} content updates', [row.count]));
    return el('div', { className: 'item home-row', dataset: { id: row.inst.id } }, coverEl('ico', row.inst),
      el('div', { className: 'grow' }, plainEl('div', { className: 't' }, row.inst.name), plainEl('div', { className: 'd' }, parts.join(' · '))),
      row.pack ? el('button', { className: 'primary small', textContent: 'Update modpack', onclick: () => runModpackUpdate(row.inst) }) : null,
      el('button', { className: 'm-btn', textContent: 'Open', onclick: () => openDetail(row.inst.id) }));
  }));
}

$('#homeCheck').addEventListener('click', async () => {
  const button = $('#homeCheck');
  button.disabled = true;
  $('#homeUpdates').replaceChildren(noteEl('Checking…'));
  try {
    const answer = await checkAllUpdates(false, false);
    if (!answer) return;
    setStatus(answer.rows.length ? t('{0} instance(s) have updates', [answer.rows.length]) : 'Everything is up to date');
    renderUpdateRows(answer.rows);
  } finally {
    button.disabled = false;
  }
});

// ---- Import from another instance ----

const II_LABELS = {
  options: ['Game settings', 'Controls, video and sound options'],
  servers: ['Server list', 'The servers of the Multiplayer screen'],
  resourcepacks: ['Resource packs', 'The packs in the resourcepacks folder'],
  shaders: ['Shader packs', 'With their settings'],
  config: ['Mod settings', 'The config folder'],
  mods: ['Mods', 'Works only with the same Minecraft version and loader'],
  saves: ['Worlds', 'Copies all worlds'],
};
const II_TICKED = ['options', 'servers', 'resourcepacks', 'shaders'];

// "Name · 1.20.1 · Fabric", as every choice of an instance reads.
function instChoiceLabel(inst) {
  return [isolateBidi(inst.name), inst.mc_version, loaderName(inst.loader)].join(' · ');
}

function buildInstImportDialog() {
  const dialog = $('#instImportDialog');
  if (dialog.firstChild) return;
  dialog.replaceChildren(el('form', { method: 'dialog' },
    el('h3', { textContent: 'Import from another instance' }),
    el('p', { id: 'iiTarget', className: 'note' }),
    el('label', { className: 'field' }, 'Copy from', el('select', { id: 'iiFrom' })),
    // It scrolls when long, so it takes the focus too: the arrows scroll it where it holds no box to tab to.
    el('div', { id: 'iiList', className: 'list', tabIndex: 0 }),
    el('p', { id: 'iiWarn', className: 'warn' }),
    el('p', { className: 'note', textContent: 'Files with the same name in this instance are replaced, everything else stays. A replaced settings file is kept as a .bak file next to it. Close the game of both instances first.' }),
    el('div', { className: 'row' },
      el('button', { value: 'cancel', textContent: 'Cancel' }),
      el('button', { id: 'iiGo', className: 'primary', type: 'button', textContent: 'Import', onclick: runInstImport }))));
  $('#iiFrom').addEventListener('change', iiPreview);
}

async function openInstImport() {
  if (!M.inst) return;
  let list;
  try {
    list = await invokeList('list_instances');
  } catch (e) {
    showError(e);
    return;
  }
  iiInstances = list.filter((i) => i.id !== M.inst.id);
  if (!iiInstances.length) {
    setStatus('There is no other instance to import from.', true);
    return;
  }
  buildInstImportDialog();
  $('#iiTarget').textContent = t('Into: {0}', [M.inst.name]);
  $('#iiFrom').replaceChildren(...iiInstances.map((inst) => {
    const o = el('option', { value: inst.id });
    o.textContent = instChoiceLabel(inst);
    return o;
  }));
  $('#instImportDialog').showModal();
  iiPreview();
}

async function iiPreview() {
  const list = $('#iiList');
  list.replaceChildren(el('p', { className: 'note', textContent: 'Looking at the files…' }));
  $('#iiGo').disabled = true;
  $('#iiWarn').textContent = '';
  const fromId = $('#iiFrom').value;
  let answer;
  try {
    answer = await invoke('import_preview', { fromId, toId: M.inst.id });
  } catch (e) {
    const msg = el('p', { className: 'warn' });
    msg.textContent = errText(e);
    list.replaceChildren(msg);
    return;
  }
  if ($('#iiFrom').value !== fromId) return;
  iiState = answer;
  list.replaceChildren(...(answer.items || []).map((item) => {
    const [label, hint] = II_LABELS[item.key] || [item.key, ''];
    const first = II_TICKED.includes(item.key) || (item.key === 'config' && answer.same_version && answer.same_loader);
    const box = el('input', { type: 'checkbox', checked: item.present && first, disabled: !item.present, dataset: { key: item.key } });
    box.addEventListener('change', iiUpdate);
    const note = el('span', { className: 'note' });
    note.textContent = item.present ? `${fmtSize(item.bytes)} · ${t('{0} files', [item.files])}` : tr('Nothing to import');
    return el('label', { className: 'item ii-row', title: hint }, box, el('span', { className: 'grow', textContent: label }), note);
  }));
  iiUpdate();
}

function iiKeys() {
  return [...document.querySelectorAll('#iiList input[data-key]')].filter((b) => b.checked).map((b) => b.dataset.key);
}

function iiUpdate() {
  const keys = iiKeys();
  const warn = [];
  if (keys.includes('mods') && !(iiState.same_version && iiState.same_loader)) {
    warn.push(tr('The mods may not work: the other instance uses another Minecraft version or loader.'));
  }
  if ((keys.includes('config') || keys.includes('options')) && !iiState.same_version) {
    warn.push(tr('The other instance uses another Minecraft version. The game may reset settings it does not understand.'));
  }
  $('#iiWarn').textContent = warn.join(' ');
  $('#iiGo').disabled = keys.length === 0;
}

async function runInstImport() {
  const keys = iiKeys();
  const from = iiInstances.find((i) => i.id === $('#iiFrom').value);
  if (!keys.length || !from || !M.inst) return;
  const target = M.inst;
  if (keys.includes('mods') || keys.includes('saves')) {
    // Asked whatever the confirmation settings say: these files are replaced for good.
    const yes = await confirmDialog('Replace existing files?',
      t('Mods and worlds with the same name in "{0}" are replaced for good.', [target.name]), 'Import');
    if (!yes) return;
  }
  $('#instImportDialog').close();
  setStatus(t('Copying from {0}… this can take a while', [from.name]));
  try {
    const stats = await invoke('import_from_instance', { fromId: from.id, toId: target.id, categories: keys });
    setStatus(t('Imported {0} files ({1}) from {2}', [stats.files, fmtSize(stats.bytes), from.name]));
    if (keys.includes('mods')) loadContent();
  } catch (e) {
    showError(e);
  }
}

// ---- Bedrock instances: their group in the library and the details dialog ----

const BR = { state: null, cur: null };

async function loadBedrock() {
  try {
    const state = await invoke('bedrock_state');
    BR.state = isPlainObject(state) ? state : null;
  } catch {
    BR.state = null;
  }
  if (currentTab === 'instances') renderLibraryItems();
}

function renderBedrockSection(grid) {
  const s = BR.state;
  if (!s || s.supported !== true || !Array.isArray(s.instances) || !s.instances.length) return;
  const head = el('div', { className: 'lib-group-head br-head' },
    el('h3', { textContent: 'Bedrock Edition' }),
    el('span', { className: 'count' }, `(${s.instances.length})`),
    el('div', { className: 'grow' }),
    s.restorable === true ? el('button', {
      className: 'm-btn', textContent: 'Restore normal Bedrock', title: 'Bedrock uses its own data again. Nothing is deleted.',
      onclick: brRestore,
    }) : null,
    s.found === true ? el('button', {
      id: 'brNew', className: 'm-btn', textContent: '+ New Bedrock instance', onclick: () => openNew('bedrock'),
    }) : null);
  const list = el('div', { className: 'list br-list' },
    s.found !== true ? noteEl('Minecraft Bedrock was not found. Start it once from the Microsoft Store or the Xbox app.') : null,
    s.problem ? el('p', { className: 'warn', textContent: String(s.problem) }) : null,
    s.instances.map(brRow));
  grid.append(head, list);
}

// The built-in instance's name comes from the native side in English and goes through the translations; every
// other name is the user's and stays as given.
function brName(i) {
  const name = String(i.name ?? '');
  return i.default === true ? tr(name) : name;
}

function brRow(i) {
  const name = brName(i);
  const first = Array.from(name)[0];
  const square = plainText('div', 'icon home-icon br-icon', first ? first.toUpperCase() : 'B');
  square.style.background = coverGradient(String(i.name ?? ''));
  return el('div', { className: 'item br-row', dataset: { id: String(i.id) } },
    square,
    el('div', { className: 'grow' },
      plainText('div', 't', name),
      el('div', { className: 'd', textContent: i.active === true ? 'Bedrock · in use right now' : 'Bedrock' })),
    el('button', { className: 'm-btn', textContent: 'Details', onclick: () => brOpen(i) }),
    el('button', { className: 'primary small', textContent: 'Play', onclick: () => brPlay(i) }));
}

async function brPlay(i) {
  setStatus(t('{0}: Preparing…', [brName(i)]));
  try {
    await invoke('bedrock_play', { id: i.id });
    setStatus(t('{0}: Minecraft Bedrock is starting…', [brName(i)]));
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

async function brRestore() {
  try {
    await invoke('bedrock_restore');
    setStatus('Bedrock uses its own data again');
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

function brOpen(i) {
  BR.cur = i;
  $('#brTitle').textContent = brName(i);
  $('#brRename').hidden = i.default === true;
  $('#brDelete').hidden = i.default === true;
  const dialog = $('#brDialog');
  if (!dialog.open) dialog.showModal();
  return brFill();
}

function brDetailRow(title, sub) {
  return el('div', { className: 'item' }, el('div', { className: 'grow' }, plainText('div', 't', title), plainText('div', 'd', sub)));
}

function brOwner(user) {
  return tr(user === 'Shared' ? 'Shared' : 'Account folder');
}

async function brFill() {
  const cur = BR.cur;
  if (!cur) return;
  const worlds = $('#brWorlds');
  const packs = $('#brPacks');
  worlds.replaceChildren(noteEl('Looking at the files…'));
  packs.replaceChildren(noteEl('Looking at the files…'));
  let details;
  try {
    details = await invoke('bedrock_details', { id: cur.id });
  } catch (e) {
    if (BR.cur !== cur) return;
    // The native side's refusal, which the table knows; the path shown on success is the folder's own.
    $('#brInfo').textContent = tr(errText(e));
    worlds.replaceChildren();
    packs.replaceChildren();
    return;
  }
  if (BR.cur !== cur) return;
  const d = isPlainObject(details) ? details : {};
  $('#brInfo').textContent = String(d.path ?? '');
  const w = Array.isArray(d.worlds) ? d.worlds : [];
  const p = Array.isArray(d.packs) ? d.packs : [];
  worlds.replaceChildren(...(w.length ? w.map((x) => brDetailRow(x.name, brOwner(x.user))) : [noteEl('No worlds yet.')]));
  packs.replaceChildren(...(p.length
    ? p.map((x) => brDetailRow(x.name, `${tr(x.kind === 'resource' ? 'Resource pack' : 'Behavior pack')} · ${brOwner(x.user)}`))
    : [noteEl('No packs yet.')]));
}

async function brFolder() {
  if (!BR.cur) return;
  try {
    await invoke('bedrock_open_folder', { id: BR.cur.id });
  } catch (e) {
    showError(e);
  }
}

async function brImport() {
  const cur = BR.cur;
  if (!cur) return;
  let path;
  try {
    path = await __BRIDGE__.dialog.open({
      multiple: false,
      filters: [{ name: 'Bedrock', extensions: ['mcpack', 'mcaddon', 'mcworld', 'mctemplate'] }],
    });
  } catch (e) {
    showError(e);
    return;
  }
  if (!path) return;
  try {
    await invoke('bedrock_import_file', { id: cur.id, path });
    setStatus(t('{0}: Minecraft Bedrock opens and imports the file…', [brName(cur)]));
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

async function brRename() {
  const cur = BR.cur;
  if (!cur) return;
  const name = await promptDialog('Rename instance', cur.name);
  if (!name) return;
  try {
    await invoke('bedrock_rename', { id: cur.id, name });
    cur.name = name;
    $('#brTitle').textContent = brName(cur);
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

async function brDuplicate() {
  const cur = BR.cur;
  if (!cur) return;
  setStatus(t('Copying {0}… this can take a while', [brName(cur)]));
  try {
    const made = await invoke('bedrock_duplicate', { id: cur.id });
    setStatus(t('Created "{0}"', [made && made.name]));
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

async function brDelete() {
  const cur = BR.cur;
  if (!cur) return;
  const yes = await confirmDialog(t('Delete "{0}"?', [brName(cur)]), 'Worlds and packs of this instance will be lost.', 'Delete', 'delete');
  if (!yes) return;
  try {
    await invoke('bedrock_delete', { id: cur.id });
    $('#brDialog').close();
  } catch (e) {
    showError(e);
  }
  loadBedrock();
}

for (const [id, run] of [['brFolder', brFolder], ['brImport', brImport], ['brRename', brRename],
  ['brDuplicate', brDuplicate], ['brDelete', brDelete]]) {
  $('#' + id).addEventListener('click', run);
}
$('#brClose').addEventListener('click', () => $('#brDialog').close());

  Object.assign(window, {
    setImporting, runImport, IMP, openImportDialog, showLaunchers, loadLaunchers, installModpackFrom, PK, PF,
    browsePacks, loadHomePacks, checkPackUpdate, drawPackBanner, runModpackUpdate, exportPack, D, DF, initDiscover,
    setDiscoverType, discoverSearch, hitRow, openInstallDialog, checkAllUpdates, redrawUpdateRows, renderUpdateRows,
    instChoiceLabel, openInstImport, BR, loadBedrock, renderBedrockSection, brRow, brPlay, brRestore, brOpen, brFill,
  });
})();
