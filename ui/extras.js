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
    if (sync && inst && inst.id && typeof offerInstanceSync === 'function') await offerInstanceSync(inst);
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
