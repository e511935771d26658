// The instance page: its classic and modern layouts, the modern page's header, tabs and Options tab, and the
// Screenshots tab with its viewer.

let current = null;
const M = { inst: null, world: null, items: [], updates: {}, selected: new Set() };
let activeMTab = 'content';
let installToken = 0;
let kind = 'mod';
let world = null;

const M_TABS = [['content', 'Content'], ['worlds', 'Worlds'], ['screenshots', 'Screenshots'], ['files', 'Files'],
  ['logs', 'Logs'], ['options', 'Options']];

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
    setStatus(errText(e), true);
    return null;
  }
}

async function openClassic(id) {
  const inst = await fetchInstance(id);
  if (!inst) return false;
  current = inst;
  names[inst.id] = inst.name;
  $('#dName').textContent = String(inst.name);
  $('#dChips').replaceChildren(textChip('chip', inst.mc_version), textChip('chip', loaderLabel(inst)));
  $('#dPlay').dataset.id = inst.id;
  buildClassicSettings();
  $('#cMin').value = inst.min_mem_mb;
  $('#cMax').value = inst.max_mem_mb;
  $('#cArgs').value = (inst.extra_jvm_args || []).join(' ');
  world = null;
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
  if (typeof loadMods === 'function') loadMods();
}

async function saveClassicSettings() {
  if (!current) return;
  try {
    current = await invoke('update_instance_settings', {
      id: current.id, minMemMb: Number($('#cMin').value), maxMemMb: Number($('#cMax').value), jvmArgs: $('#cArgs').value,
    });
    setStatus('Settings saved');
  } catch (e) {
    setStatus(errText(e), true);
  }
}

function openGameFolder(inst) {
  if (!inst) return;
  invoke('open_folder', { id: inst.id }).catch((e) => setStatus(errText(e), true));
}

$('#back').addEventListener('click', backToLibrary);
$('#dPlay').addEventListener('click', () => { if (current) toggleGame(current.id); });

function backToLibrary() {
  showTab('instances');
  refresh().catch((e) => setStatus(errText(e), true));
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
  if (typeof setContentFilter === 'function') setContentFilter('all');
  if (typeof checkPackUpdate === 'function') checkPackUpdate(inst);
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
  const back = el('button', { className: 'link', onclick: backToLibrary }, '← ', 'Library');
  const here = el('span');
  here.textContent = String(inst.name);
  $('#mCrumb').replaceChildren(back, document.createTextNode(' / '), here);
  const parts = [t('{0} · Minecraft {1}', [loaderLabel(inst), inst.mc_version])];
  if (Number(inst.played_secs) > 0) parts.push(t('Played {0}', [fmtPlaytime(inst.played_secs)]));
  if (Number(inst.last_played) > 0) parts.push(t('Last played {0}', [fmtDate(inst.last_played)]));
  $('#mMeta').textContent = parts.join(' · ');
  $('#mPlay').dataset.id = inst.id;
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

function decorateMHeader() {
  const section = $('#tab-mdetail');
  for (const v of ['--accent', '--accent2', '--accent-dark', '--on-accent']) section.style.removeProperty(v);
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
  else if (tab === 'content' && typeof loadContent === 'function') loadContent();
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
      el('label', { className: 'field ram-row' }, 'Minimum',
        el('input', { id: 'oMinRange', type: 'range', min: 256, step: 256 }),
        el('input', { id: 'oMin', type: 'number', min: 256, step: 256 })),
      el('label', { className: 'field ram-row' }, 'Maximum',
        el('input', { id: 'oMaxRange', type: 'range', min: 256, step: 256 }),
        el('input', { id: 'oMax', type: 'number', min: 256, step: 256 })),
      el('p', { id: 'oRamWarn', className: 'warn' }),
      el('label', { className: 'field' }, 'Java flag preset', el('select', { id: 'oPreset' }, presets)),
      el('label', { className: 'field' }, 'Extra JVM arguments', el('input', { id: 'oArgs', placeholder: '-XX:+UseG1GC' })),
      el('div', { className: 'row' }, el('button', { className: 'primary', textContent: 'Save', onclick: saveMemory }))),
    el('div', { id: 'oLaunch' }),
    optPanel('Look and tags',
      el('label', { className: 'field check' }, el('input', { id: 'oAccentOn', type: 'checkbox' }), 'Own accent color',
        el('input', { id: 'oAccent', type: 'color' })),
      el('div', { id: 'oTags', className: 'tag-editor' }),
      el('div', { id: 'oMenu' })),
    optPanel('Instance',
      el('div', { className: 'row left' },
        el('button', { textContent: 'Open game folder', onclick: () => openGameFolder(M.inst) }),
        el('button', { textContent: 'Duplicate', onclick: () => M.inst && duplicateInstance(M.inst.id) }),
        el('button', { textContent: 'Import from another instance',
          onclick: () => openInstImport() }),
        el('button', { textContent: 'Export as .mrpack',
          onclick: () => { if (typeof exportPack === 'function') exportPack(M.inst); } }))),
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
    setStatus(errText(e), true);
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
    setStatus(errText(e), true);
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
    setStatus(errText(e), true);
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
    const answer = await invoke('release_versions', { loader });
    list = Array.isArray(answer) ? answer.map(String) : [];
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
    const answer = await invoke('loader_versions', { loader, mcVersion });
    list = Array.isArray(answer) ? answer.map(String) : [];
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
    setStatus(errText(e), true);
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
    setStatus(errText(e), true);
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
    setStatus(errText(e), true);
    return;
  }
  M.inst = null;
  current = null;
  showTab('instances');
  await refresh().catch((e) => setStatus(errText(e), true));
}

// ---- Screenshots tab and viewer ----

const SH = { id: null, files: [], idx: 0, thumbs: {}, queue: [], active: 0, observer: null, token: 0 };

function buildShotsPane() {
  const pane = $('#m-screenshots');
  if (pane.firstChild) return;
  pane.replaceChildren(
    el('div', { className: 'm-toolbar' },
      el('p', { className: 'note grow', textContent: 'Screenshots of this instance (F2 in the game)' }),
      el('button', { className: 'm-btn', textContent: 'Open folder',
        onclick: () => M.inst && invoke('open_path', { id: M.inst.id, rel: 'screenshots' }).catch((e) => setStatus(errText(e), true)) }),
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
    const answer = await invoke('list_files', { id, rel: 'screenshots' });
    entries = Array.isArray(answer) ? answer : [];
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
    const tile = el('div', { className: 'shot', dataset: { idx: String(idx) }, onclick: () => openViewer(idx) }, label);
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
  $('#vName').textContent = `${file.name}  (${idx + 1}/${SH.files.length})`;
  $('#viewer').hidden = false;
  const token = ++SH.token;
  try {
    const src = await invoke('read_screenshot', { id: SH.id, name: file.name });
    if (token === SH.token && !$('#viewer').hidden) $('#vImg').src = src;
  } catch (e) {
    if (token === SH.token) setStatus(errText(e), true);
  }
}

function closeViewer() {
  $('#viewer').hidden = true;
  $('#vImg').removeAttribute('src');
  SH.token++;
}

$('#vPrev').addEventListener('click', () => { if (SH.idx > 0) openViewer(SH.idx - 1); });
$('#vNext').addEventListener('click', () => { if (SH.idx < SH.files.length - 1) openViewer(SH.idx + 1); });
$('#vClose').addEventListener('click', closeViewer);
$('#vFolder').addEventListener('click', () => {
  const file = SH.files[SH.idx];
  if (file) invoke('open_path', { id: SH.id, rel: `screenshots/${file.name}` }).catch((e) => setStatus(errText(e), true));
});
$('#vDelete').addEventListener('click', async () => {
  const file = SH.files[SH.idx];
  if (!file) return;
  const yes = await confirmDialog(t('Delete "{0}"?', [file.name]), 'The file will be deleted.', 'Delete', 'delete');
  if (!yes) return;
  try {
    await invoke('delete_file', { id: SH.id, rel: `screenshots/${file.name}` });
  } catch (e) {
    setStatus(errText(e), true);
    return;
  }
  closeViewer();
  loadScreenshots();
});
$('#viewer').addEventListener('click', (e) => { if (e.target === $('#viewer')) closeViewer(); });
document.addEventListener('keydown', (e) => {
  if ($('#viewer').hidden) return;
  if (e.key === 'Escape') closeViewer();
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
    setStatus(errText(e), true);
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

registerView('mdetail', {
  redraw: (shown) => {
    if (!shown || !M.inst) return;
    applyInstanceTabs();
    renderMHeader();
    if (typeof renderMRows === 'function') renderMRows();
    fillOptions();
  },
});
