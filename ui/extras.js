// Import dialogs and Bedrock instances.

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
