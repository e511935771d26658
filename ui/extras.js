// Import dialogs and Bedrock instances.

// ---- The import runner: one import at a time ----

let importing = false;

function setImporting(on) {
  importing = on;
  for (const id of ['importPack', 'browsePacks']) {
    const button = document.getElementById(id);
    if (button) button.disabled = on;
  }
}

// Runs one import (`work` answers the new instance); further calls are ignored while it runs.
async function runImport(statusText, work, sync = true) {
  if (importing) return;
  setImporting(true);
  setStatus(statusText);
  try {
    const inst = await work();
    setStatus(t('Created "{0}"', [inst && inst.name]));
    if (sync && inst && inst.id) await offerInstanceSync(inst);
  } catch (e) {
    setStatus(errText(e), true);
  } finally {
    if (!anyStarting()) $('#bar').hidden = true;
    setImporting(false);
    refresh().catch((e) => setStatus(errText(e), true));
  }
}

// ---- The import dialog: a .mrpack file or another launcher's instance ----

// The launcher folder the user picked; sent with every detection and import until the page is reloaded.
const IMP = { extra: null };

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
    setStatus(errText(e), true);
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
    launchers = await invoke('detect_launchers', { extra: IMP.extra });
  } catch (e) {
    list.replaceChildren(plainText('p', 'note', tr(errText(e))));
    return;
  }
  drawLaunchers(Array.isArray(launchers) ? launchers : []);
}

function launcherShown(l) {
  return (Array.isArray(l.instances) && l.instances.length > 0) || l.custom === true;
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
    if (!instances.length && l.note) parts.push(plainText('p', 'note', tr(l.note)));
    for (const inst of instances) parts.push(externalRow(l, inst));
  }
  if (hidden.length) {
    const why = el('div', { className: 'note imp-why', hidden: true },
      hidden.map((l) => plainText('div', '', `${l.name}: ${tr(l.note)}`)));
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
    setStatus(errText(e), true);
    return;
  }
  if (!folder) return;
  IMP.extra = folder;
  await loadLaunchers();
}

$('#importPack').addEventListener('click', openImportDialog);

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

let iiInstances = [];
let iiState = { same_version: true, same_loader: true };

// "Name · 1.20.1 · Fabric", as every choice of an instance reads.
function instChoiceLabel(inst) {
  return [inst.name, inst.mc_version, loaderName(inst.loader)].join(' · ');
}

function buildInstImportDialog() {
  const dialog = $('#instImportDialog');
  if (dialog.firstChild) return;
  dialog.replaceChildren(el('form', { method: 'dialog' },
    el('h3', { textContent: 'Import from another instance' }),
    el('p', { id: 'iiTarget', className: 'note' }),
    el('label', { className: 'field' }, 'Copy from', el('select', { id: 'iiFrom' })),
    el('div', { id: 'iiList', className: 'list' }),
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
    list = await invoke('list_instances');
  } catch (e) {
    setStatus(errText(e), true);
    return;
  }
  iiInstances = (Array.isArray(list) ? list : []).filter((i) => i.id !== M.inst.id);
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
    if (keys.includes('mods') && typeof loadContent === 'function') loadContent();
  } catch (e) {
    setStatus(errText(e), true);
  }
}
