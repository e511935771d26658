// The instance list the views share (records, names, icons and covers), the Library view with its toolbar, groups,
// favourites and manual order, the right-click menu, and the home view's recent instances.

const LIB = { list: [], created: {}, search: '', dragId: null };
let icons = {};

const LOADER_NAMES = { vanilla: 'Vanilla', fabric: 'Fabric', quilt: 'Quilt', forge: 'Forge', neoforge: 'NeoForge' };

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

function loaderName(loader) {
  return Object.hasOwn(LOADER_NAMES, loader) ? LOADER_NAMES[loader] : String(loader);
}

function loaderLabel(inst) {
  const name = loaderName(inst.loader);
  return inst.loader !== 'vanilla' && inst.loader_version ? `${name} ${inst.loader_version}` : name;
}

async function loadIcons() {
  try {
    const map = await invoke('get_icons');
    if (isPlainObject(map)) icons = map;
  } catch {
    // The old icons stay; a missing picture only shows the generated cover.
  }
}

function coverHue(id) {
  let h = 0;
  for (const ch of String(id)) h = (h * 31 + ch.charCodeAt(0)) % 60;
  return h + 250;
}

function coverCss(id) {
  const src = icons[id];
  if (src) return `#000 url("${String(src).replace(/["\\\n]/g, '')}") center / cover no-repeat`;
  return coverGradient(id);
}

// The generated cover of a text, never an icon (other launchers' instances have none of ours).
function coverGradient(text) {
  const h = coverHue(text);
  return `linear-gradient(135deg, hsl(${h}, 55%, 34%), hsl(${h + 35}, 60%, 16%))`;
}

function coverStyle(id) {
  return `background: ${coverCss(id)}`;
}

// A cover element: the icon, or the gradient with the name's first character.
function coverEl(className, inst) {
  const node = el('div', { className });
  node.style.background = coverCss(inst.id);
  if (!icons[inst.id]) {
    const first = Array.from(String(inst.name || ''))[0];
    node.textContent = first ? first.toUpperCase() : '?';
  }
  return node;
}

async function refresh() {
  const instances = await invokeList('list_instances');
  await loadIcons();
  for (const inst of instances) names[inst.id] = inst.name;
  LIB.list = instances;
  try {
    const created = await invoke('instance_created_times');
    LIB.created = isPlainObject(created) ? created : {};
  } catch {
    LIB.created = {};
  }
  pruneInstanceData(instances);
  renderLibrary();
  buildPins();
  updateButtons();
  loadBedrock();
}

// Forgets the page's extras of instances that no longer exist and stamps new ones.
function pruneInstanceData(instances) {
  const ids = new Set(instances.map((i) => i.id));
  let changed = false;
  if (!isPlainObject(S.data.instances)) { S.data.instances = {}; changed = true; }
  for (const id of Object.keys(S.data.instances)) {
    if (!ids.has(id)) { delete S.data.instances[id]; changed = true; }
  }
  const keepListed = (arr) => {
    if (!Array.isArray(arr)) return arr;
    const kept = arr.filter((id) => ids.has(id));
    if (kept.length !== arr.length) changed = true;
    return kept;
  };
  if (isPlainObject(S.data.library)) S.data.library.order = keepListed(S.data.library.order);
  if (isPlainObject(S.data.sidebar)) S.data.sidebar.pinnedInstances = keepListed(S.data.sidebar.pinnedInstances);
  const now = Math.floor(Date.now() / 1000);
  for (const id of ids) {
    const meta = instMeta(id);
    if (meta.added === undefined) { meta.added = now; changed = true; }
  }
  if (changed) saveSettingsSoon();
}

// ---- Settings of the library ----

function libCfg() {
  if (!isPlainObject(S.data.library)) S.data.library = {};
  return S.data.library;
}

function libGroups() {
  const lib = libCfg();
  if (!Array.isArray(lib.groups)) lib.groups = [];
  return lib.groups.filter((g) => isPlainObject(g) && typeof g.id === 'string');
}

function cardFields() {
  const f = libCfg().cardFields;
  return Array.isArray(f) ? f : ['playtime', 'loader', 'version'];
}

function instTags(id) {
  const tags = peekMeta(id).tags;
  return Array.isArray(tags) ? tags.filter((x) => typeof x === 'string') : [];
}

function isFavorite(id) {
  return peekMeta(id).favorite === true;
}

function createdTime(inst) {
  const c = Number(LIB.created[inst.id]);
  if (Number.isFinite(c) && c > 0) return c;
  const added = Number(peekMeta(inst.id).added);
  return Number.isFinite(added) ? added : 0;
}

function localeTag() {
  return locale();
}

function fmtDate(secs) {
  return new Date(Number(secs) * 1000).toLocaleDateString(localeTag());
}

// ---- Order and filter ----

function sortedInstances(list = LIB.list) {
  const items = list.slice();
  const by = libCfg().sortBy;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  if (by === 'name') {
    const collator = new Intl.Collator(localeTag(), { sensitivity: 'base' });
    items.sort((a, b) => collator.compare(String(a.name), String(b.name)));
  } else if (by === 'lastPlayed') {
    items.sort((a, b) => num(b.last_played) - num(a.last_played));
  } else if (by === 'playtime') {
    items.sort((a, b) => num(b.played_secs) - num(a.played_secs));
  } else if (by === 'created') {
    items.sort((a, b) => createdTime(b) - createdTime(a));
  } else if (by === 'manual') {
    const order = Array.isArray(libCfg().order) ? libCfg().order : [];
    const pos = (id) => { const i = order.indexOf(id); return i < 0 ? Infinity : i; };
    items.sort((a, b) => {
      const pa = pos(a.id);
      const pb = pos(b.id);
      return pa === pb ? 0 : pa < pb ? -1 : 1;
    });
  }
  if (libCfg().favoritesFirst !== false) {
    return [...items.filter((i) => isFavorite(i.id)), ...items.filter((i) => !isFavorite(i.id))];
  }
  return items;
}

function filterActive() {
  return libCfg().showToolbar === true && (LIB.search !== '' || !!libCfg().tagFilter);
}

function visibleInstances() {
  const sorted = sortedInstances();
  if (libCfg().showToolbar !== true) {
    LIB.search = '';
    return sorted;
  }
  const tag = libCfg().tagFilter;
  return sorted.filter((inst) => {
    const tags = instTags(inst.id);
    if (tag && !tags.includes(tag)) return false;
    if (!LIB.search) return true;
    const hay = [inst.name, inst.mc_version, loaderLabel(inst), ...tags].join(' ').toLowerCase();
    return hay.includes(LIB.search);
  });
}

function allTags() {
  const set = new Set();
  for (const inst of LIB.list) for (const tag of instTags(inst.id)) set.add(tag);
  return [...set].sort((a, b) => a.localeCompare(b, localeTag()));
}

// ---- Toolbar ----

const LIB_VIEWS = [['cards', 'Cards'], ['list', 'List'], ['compact', 'Compact']];
const LIB_SORTS = [['lastPlayed', 'Last played'], ['name', 'Name'], ['playtime', 'Playtime'], ['created', 'Created'],
  ['manual', 'Manual order']];

function buildLibToolbar() {
  const bar = $('#libToolbar');
  const views = el('div', { className: 'seg', id: 'libViews' }, LIB_VIEWS.map(([value, label]) => el('button', {
    textContent: label, dataset: { view: value },
    onclick: () => { libCfg().view = value; saveSettingsSoon(); renderLibrary(); },
  })));
  const size = el('input', { type: 'range', id: 'libSize', min: 150, max: 340, step: 10 });
  size.addEventListener('input', () => {
    libCfg().cardSize = Number(size.value);
    saveSettingsSoon();
    $('#grid').style.setProperty('--card-min', `${size.value}px`);
  });
  const sort = el('select', { id: 'libSort' }, LIB_SORTS.map(([value, label]) => el('option', { value, textContent: label })));
  sort.addEventListener('change', () => { libCfg().sortBy = sort.value; saveSettingsSoon(); renderLibrary(); });
  const fav = el('input', { type: 'checkbox', id: 'libFav' });
  fav.addEventListener('change', () => { libCfg().favoritesFirst = fav.checked; saveSettingsSoon(); renderLibrary(); });
  const tag = el('select', { id: 'libTag', title: 'Filter by tag' });
  tag.addEventListener('change', () => { libCfg().tagFilter = tag.value; saveSettingsSoon(); renderLibrary(); });
  const search = el('input', { type: 'search', id: 'libSearch', placeholder: 'Filter…', autocomplete: 'off' });
  search.addEventListener('input', () => { LIB.search = search.value.trim().toLowerCase(); renderLibraryItems(); });
  bar.replaceChildren(
    views,
    el('label', { className: 'lib-size', id: 'libSizeBox' }, 'Size', size),
    el('label', {}, 'Sort by', sort),
    el('label', {}, fav, 'Favorites first'),
    tag,
    search,
    el('button', { id: 'libAddGroup', textContent: '+ Group', onclick: addGroup }),
  );
}

function syncLibToolbar() {
  const bar = $('#libToolbar');
  const shown = libCfg().showToolbar === true;
  bar.hidden = !shown;
  if (!shown) return;
  if (!bar.firstChild) buildLibToolbar();
  const view = libCfg().view || 'cards';
  for (const b of bar.querySelectorAll('#libViews button')) b.classList.toggle('active', b.dataset.view === view);
  $('#libSizeBox').hidden = view !== 'cards';
  $('#libSize').value = String(Number(libCfg().cardSize) || 220);
  $('#libSort').value = LIB_SORTS.some(([v]) => v === libCfg().sortBy) ? libCfg().sortBy : 'lastPlayed';
  $('#libFav').checked = libCfg().favoritesFirst !== false;
  const tags = allTags();
  const tagSel = $('#libTag');
  if (libCfg().tagFilter && !tags.includes(libCfg().tagFilter)) libCfg().tagFilter = '';
  tagSel.replaceChildren(el('option', { value: '', textContent: 'All tags' }),
    ...tags.map((x) => { const o = el('option', { value: x }); o.textContent = x; return o; }));
  tagSel.value = libCfg().tagFilter || '';
  tagSel.hidden = tags.length === 0;
  if ($('#libSearch').value.trim().toLowerCase() !== LIB.search) $('#libSearch').value = LIB.search;
}

// ---- Rendering ----

function renderLibrary() {
  syncLibToolbar();
  renderLibraryItems();
}

function renderLibraryItems() {
  const grid = $('#grid');
  grid.style.setProperty('--card-min', `${Number(libCfg().cardSize) || 220}px`);
  const view = ['cards', 'list', 'compact'].includes(libCfg().view) ? libCfg().view : 'cards';
  const shown = visibleInstances();
  const groups = libGroups();
  const groupIds = new Set(groups.map((g) => g.id));
  const buckets = new Map(groups.map((g) => [g.id, []]));
  const ungrouped = [];
  for (const inst of shown) {
    const g = peekMeta(inst.id).group;
    if (typeof g === 'string' && groupIds.has(g)) buckets.get(g).push(inst);
    else ungrouped.push(inst);
  }
  const filtering = filterActive();
  const sections = [];
  for (const g of groups) sections.push(libSection(g, buckets.get(g.id), view, filtering, groups.length > 0));
  if (!(ungrouped.length === 0 && groups.length > 0 && filtering)) {
    sections.push(libSection(null, ungrouped, view, filtering, groups.length > 0));
  }
  if (view !== 'cards' && groups.length === 0) {
    sections.push(el('button', { className: 'lib-new-btn', textContent: '+ New instance', onclick: () => openNew() }));
  }
  grid.replaceChildren(...sections);
  updateButtons();
  renderBedrockSection(grid);
}

function libSection(group, items, view, filtering, withHeads) {
  const section = el('div', { className: 'lib-group' });
  const gid = group ? group.id : '';
  if (withHeads) {
    const head = group
      ? el('div', { className: 'lib-head' },
        el('button', {
          className: group.collapsed ? 'chev collapsed' : 'chev', textContent: '›', title: 'Collapse',
          onclick: () => { group.collapsed = !group.collapsed; saveSettingsSoon(); renderLibraryItems(); },
        }),
        named(el('span', { className: 'lib-gname' }, document.createTextNode(String(group.name)))),
        el('span', { className: 'note' }, `(${items.length})`),
        el('button', { className: 'small', textContent: '✎', title: 'Rename group', onclick: () => renameGroup(group) }),
        el('button', { className: 'small', textContent: '✕', title: 'Delete group', onclick: () => deleteGroup(group) }))
      : el('div', { className: 'lib-head' }, el('span', { className: 'lib-gname', textContent: 'Ungrouped' }),
        el('span', { className: 'note' }, `(${items.length})`));
    acceptDrop(head, () => moveToGroup(gid));
    section.appendChild(head);
  }
  if (group && group.collapsed) return section;
  const box = el('div', { className: `lib-items ${view}` });
  if (view === 'cards') {
    for (const inst of items) box.appendChild(libCard(inst));
    if (!group && !filtering) {
      box.appendChild(keyActivated(el('div', { className: 'card new-card', onclick: () => openNew() },
        el('div', { className: 'plus', textContent: '+', 'aria-hidden': 'true' }), el('div', { textContent: 'New instance' }))));
    }
  } else {
    for (const inst of items) box.appendChild(libRow(inst));
  }
  if (items.length === 0 && group) {
    box.appendChild(el('p', { className: 'note lib-empty', textContent: filtering ? 'No matches.' : 'Drop instances here.' }));
  } else if (items.length === 0 && !group && view !== 'cards' && filtering) {
    box.appendChild(el('p', { className: 'note lib-empty', textContent: 'No matches.' }));
  }
  if (items.length === 0) acceptDrop(box, () => moveToGroup(gid));
  section.appendChild(box);
  return section;
}

function instFavStar(inst) {
  const on = isFavorite(inst.id);
  return el('button', {
    className: on ? 'fav on' : 'fav', title: on ? 'Remove from favorites' : 'Add to favorites',
    onclick: (e) => { e.stopPropagation(); toggleFavorite(inst.id); },
  }, symbolEl(on ? '★' : '☆'));
}

function instChips(inst) {
  const fields = cardFields();
  const chips = [];
  if (fields.includes('version')) chips.push(textChip('chip', inst.mc_version));
  if (fields.includes('loader')) chips.push(textChip('chip', loaderLabel(inst)));
  return el('div', { className: 'chips' }, chips);
}

// A chip holding a name: a long one ends in an ellipsis, its title shows it whole.
function textChip(className, text) {
  const node = el('span', { className });
  const name = el('span', { className: 'cut' });
  name.textContent = String(text);
  node.title = String(text);
  node.appendChild(name);
  return node;
}

function instTagsEl(inst) {
  const tags = instTags(inst.id);
  return tags.length ? el('div', { className: 'tags' }, tags.map((x) => textChip('tag', x))) : null;
}

function instStats(inst) {
  const fields = cardFields();
  const parts = [];
  if (fields.includes('playtime') && Number(inst.played_secs) > 0) parts.push(t('Played {0}', [fmtPlaytime(inst.played_secs)]));
  if (fields.includes('lastPlayed') && Number(inst.last_played) > 0) parts.push(t('Last played {0}', [fmtDate(inst.last_played)]));
  return parts.length ? el('div', { className: 'stats note' }, document.createTextNode(parts.join(' · '))) : null;
}

function applyInstAccent(node, id) {
  const accent = peekMeta(id).accent;
  if (typeof accent === 'string' && /^#[0-9a-fA-F]{6}$/.test(accent)) setVars(accentVars(accent), node);
}

// What an interrupted change of the instance left to tell: a repair it needs, or copies kept beside another
// program's files. None when all went well.
function repairBadge(inst) {
  const repair = inst && inst.repair;
  if (!isPlainObject(repair)) return null;
  return el('span', { className: repair.needed ? 'repair-badge needed' : 'repair-badge',
    textContent: repair.needed ? 'Needs repair' : 'Files kept' });
}

// The name a card or row is known by, with what it needs: the badge is read out with it.
function itemLabel(inst) {
  const repair = inst && inst.repair;
  if (!isPlainObject(repair)) return inst.name;
  return t('{0} ({1})', [inst.name, tr(repair.needed ? 'Needs repair' : 'Files kept')]);
}

// Two sheets, one over the other: drawn by the page itself, since a font may have no glyph for such a sign.
const ICON_DUPLICATE = 'M9 9h10v11H9zM15 9V4H5v11h4';

function libCard(inst) {
  const name = plainEl('h4', {}, inst.name);
  name.title = String(inst.name);
  const card = el('div', { className: 'card inst', dataset: { id: inst.id }, onclick: () => openDetail(inst.id) },
    instFavStar(inst),
    coverEl('cover', inst),
    el('div', { className: 'body' }, name, repairBadge(inst), instChips(inst), instTagsEl(inst), instStats(inst),
      playButton(inst.id)),
    el('button', { className: 'dup', title: 'Duplicate', dataset: { id: inst.id },
      onclick: (e) => { e.stopPropagation(); duplicateInstance(inst.id); } }, svg(ICON_DUPLICATE)),
    el('button', { className: 'del', textContent: '✕', title: 'Delete', dataset: { id: inst.id },
      onclick: (e) => { e.stopPropagation(); remove(inst); } }));
  applyInstAccent(card, inst.id);
  keyActivated(card, { role: 'group', label: itemLabel(inst), kind: 'instance' });
  wireItem(card, inst);
  return card;
}

function libRow(inst) {
  const name = plainEl('span', { className: 'nm' }, inst.name);
  name.title = String(inst.name);
  const row = el('div', { className: 'item inst-row', dataset: { id: inst.id }, onclick: () => openDetail(inst.id) },
    coverEl('ico', inst), name, repairBadge(inst), instChips(inst), instStats(inst), instTagsEl(inst),
    el('div', { className: 'grow' }),
    instFavStar(inst), playButton(inst.id));
  applyInstAccent(row, inst.id);
  keyActivated(row, { role: 'group', label: itemLabel(inst), kind: 'instance' });
  wireItem(row, inst);
  return row;
}

function playButton(id) {
  return el('button', {
    className: 'play', textContent: 'Play', dataset: { id },
    onclick: (e) => {
      e.stopPropagation();
      toggleGame(id);
    },
  });
}

// Reflects the game states in every play, duplicate and delete button. The start of the page wraps it, so it lives
// on window, where this script's callers reach the wrapped one too.
window.updateButtons = function updateButtons() {
  for (const b of document.querySelectorAll('button.play[data-id]')) {
    const state = games[b.dataset.id];
    b.textContent = tr(state === 'running' ? 'Stop' : state === 'starting' ? 'Starting…' : 'Play');
    b.classList.toggle('running', state === 'running');
    b.disabled = state === 'starting';
  }
  for (const b of document.querySelectorAll('button.dup[data-id], button.del[data-id]')) b.disabled = !!games[b.dataset.id];
};

// ---- Dragging ----

function acceptDrop(node, onDrop) {
  node.addEventListener('dragover', (e) => { if (LIB.dragId) { e.preventDefault(); node.classList.add('drop'); } });
  node.addEventListener('dragleave', () => node.classList.remove('drop'));
  node.addEventListener('drop', (e) => {
    node.classList.remove('drop');
    if (!LIB.dragId) return;
    e.preventDefault();
    e.stopPropagation();
    onDrop();
  });
}

function wireItem(node, inst) {
  node.draggable = true;
  node.addEventListener('dragstart', (e) => {
    LIB.dragId = inst.id;
    e.dataTransfer.setData('text/plain', inst.id);
    e.dataTransfer.effectAllowed = 'move';
  });
  node.addEventListener('dragend', () => { LIB.dragId = null; });
  node.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    // At the pointer; by keyboard the page's key handler places the event below the item.
    showCtx(e.clientX, e.clientY, inst);
  });
  acceptDrop(node, () => { if (LIB.dragId !== inst.id) dropBefore(LIB.dragId, inst.id); });
  // What dragging does by mouse, Alt with an arrow does by keyboard: the item moves one place in the order.
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || !e.altKey || e.ctrlKey || e.metaKey) return;
    const step = { ArrowUp: -1, ArrowLeft: -1, ArrowDown: 1, ArrowRight: 1 }[e.key];
    if (!step) return;
    e.preventDefault();
    moveInOrder(inst.id, step);
  });
}

// Moves an instance one place earlier (-1) or later (1) among its neighbours on screen (same group, and with
// favourites first the same kind), into the manual order as a drop would, and keeps the focus on it.
function moveInOrder(id, step) {
  const side = (i) => `${peekMeta(i.id).group || ''} ${libCfg().favoritesFirst !== false && isFavorite(i.id)}`;
  const mine = LIB.list.find((i) => i.id === id);
  if (!mine) return;
  const peers = visibleInstances().filter((i) => side(i) === side(mine)).map((i) => i.id);
  const other = peers[peers.indexOf(id) + step];
  if (!other) return;
  const ids = sortedInstances().map((i) => i.id).filter((x) => x !== id);
  ids.splice(ids.indexOf(other) + (step > 0 ? 1 : 0), 0, id);
  const lib = libCfg();
  lib.order = ids;
  if (lib.sortBy !== 'manual') {
    lib.sortBy = 'manual';
    toast('Sorting switched to manual order');
  }
  saveSettingsSoon();
  renderLibrary();
  const moved = [...document.querySelectorAll('#grid [data-id][tabindex="0"]')].find((n) => n.dataset.id === id);
  if (moved) moved.focus();
}

function dropBefore(dragId, targetId) {
  LIB.dragId = null;
  const ids = sortedInstances().map((i) => i.id).filter((id) => id !== dragId);
  const at = ids.indexOf(targetId);
  ids.splice(at < 0 ? 0 : at, 0, dragId);
  const lib = libCfg();
  lib.order = ids;
  const targetGroup = peekMeta(targetId).group;
  if (typeof targetGroup === 'string' && targetGroup) instMeta(dragId).group = targetGroup;
  else delete instMeta(dragId).group;
  if (lib.sortBy !== 'manual') {
    lib.sortBy = 'manual';
    toast('Sorting switched to manual order');
  }
  saveSettingsSoon();
  renderLibrary();
}

function moveToGroup(gid) {
  const id = LIB.dragId;
  LIB.dragId = null;
  if (id) setGroup(id, gid);
}

function setGroup(id, gid) {
  if (gid) instMeta(id).group = gid;
  else delete instMeta(id).group;
  saveSettingsSoon();
  renderLibraryItems();
}

// ---- Favourites and groups ----

function toggleFavorite(id) {
  const meta = instMeta(id);
  if (meta.favorite === true) delete meta.favorite;
  else meta.favorite = true;
  saveSettingsSoon();
  renderLibraryItems();
}

async function addGroup() {
  const name = await promptDialog('New group');
  if (!name) return;
  libCfg().groups = [...libGroups(), { id: 'g' + Date.now().toString(36), name, collapsed: false }];
  saveSettingsSoon();
  renderLibraryItems();
}

async function renameGroup(group) {
  const name = await promptDialog('Rename group', group.name);
  if (!name) return;
  group.name = name;
  saveSettingsSoon();
  renderLibraryItems();
}

async function deleteGroup(group) {
  const yes = await confirmDialog(t('Delete group "{0}"?', [group.name]), 'The instances stay and move to "Ungrouped".',
    'Delete', 'delete');
  if (!yes) return;
  libCfg().groups = libGroups().filter((g) => g.id !== group.id);
  for (const meta of Object.values(isPlainObject(S.data.instances) ? S.data.instances : {})) {
    if (isPlainObject(meta) && meta.group === group.id) delete meta.group;
  }
  saveSettingsSoon();
  renderLibraryItems();
}

// ---- Right-click menu ----

// Where the focus was before the menu opened, to give it back when the menu closes.
let ctxReturn = null;

function showCtx(x, y, inst) {
  const menu = $('#ctx');
  const entry = (label, action, className, title) => el('button', {
    className: className ? `ctx-item ${className}` : 'ctx-item', textContent: label, role: 'menuitem', tabIndex: -1,
    title, onclick: () => { hideCtx(); action(); },
  });
  const sep = () => el('div', { className: 'ctx-sep', role: 'separator' });
  const pins = Array.isArray(S.data.sidebar && S.data.sidebar.pinnedInstances) ? S.data.sidebar.pinnedInstances : [];
  const pinned = pins.includes(inst.id);
  const items = [
    entry(games[inst.id] === 'running' ? 'Stop' : 'Play', () => toggleGame(inst.id)),
    entry('Open', () => openDetail(inst.id)),
    sep(),
    entry(isFavorite(inst.id) ? 'Remove from favorites' : 'Add to favorites', () => toggleFavorite(inst.id)),
    entry(pinned ? 'Unpin from sidebar' : 'Pin to sidebar', () => togglePin(inst.id)),
    entry('Edit look and tags…', () => openInstanceTab(inst.id, 'options')),
    // Beside "Add to favorites", which marks this instance: this one installs the favourite mods into it.
    entry('Add favorites…', () => offerFavorites(inst, true), undefined,
      'Install your favorite mods, resource packs and shaders into this instance'),
  ];
  const groups = libGroups();
  if (groups.length) {
    const current = peekMeta(inst.id).group;
    const inGroup = groups.some((g) => g.id === current);
    items.push(sep(), el('div', { className: 'ctx-label', textContent: 'Move to group', role: 'presentation' }));
    for (const g of groups) {
      const b = entry('', () => setGroup(inst.id, g.id));
      b.textContent = (g.id === current ? '✓ ' : '') + String(g.name);
      items.push(b);
    }
    const none = entry('', () => setGroup(inst.id, ''));
    none.textContent = (inGroup ? '' : '✓ ') + tr('Ungrouped');
    items.push(none);
  }
  items.push(sep(), entry('Duplicate', () => duplicateInstance(inst.id)), entry('Delete', () => remove(inst), 'danger'));
  menu.replaceChildren(...items);
  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = `${Math.max(4, Math.min(x, window.innerWidth - w - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, window.innerHeight - h - 4))}px`;
  // The menu takes the focus and gives it back where it came from when it closes.
  if (!menu.contains(document.activeElement)) ctxReturn = document.activeElement;
  menu.querySelector('.ctx-item').focus();
}

function hideCtx() {
  const menu = $('#ctx');
  if (menu.hidden) return;
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = true;
  const back = ctxReturn;
  ctxReturn = null;
  if (hadFocus && back && back.isConnected) back.focus();
}

// Arrows move through the entries (round at the ends), Home and End jump; Tab and Escape close the menu.
function ctxKey(e) {
  const entries = [...$('#ctx').querySelectorAll('.ctx-item')];
  const at = entries.indexOf(document.activeElement);
  const go = (i) => { e.preventDefault(); entries[(i + entries.length) % entries.length].focus(); };
  if (e.key === 'ArrowDown') go(at + 1);
  else if (e.key === 'ArrowUp') go(at < 0 ? -1 : at - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(-1);
  else if (e.key === 'Escape' || e.key === 'Tab') { e.preventDefault(); hideCtx(); }
}

$('#ctx').setAttribute('role', 'menu');
$('#ctx').addEventListener('keydown', ctxKey);
document.addEventListener('mousedown', (e) => { if (!$('#ctx').hidden && !$('#ctx').contains(e.target)) hideCtx(); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !$('#ctx').hidden) hideCtx(); });
window.addEventListener('blur', hideCtx);

function togglePin(id) {
  if (!isPlainObject(S.data.sidebar)) S.data.sidebar = {};
  const pins = Array.isArray(S.data.sidebar.pinnedInstances) ? S.data.sidebar.pinnedInstances : [];
  S.data.sidebar.pinnedInstances = pins.includes(id) ? pins.filter((p) => p !== id) : [...pins, id];
  saveSettingsSoon();
  buildPins();
}

// ---- Duplicate and delete ----

async function duplicateInstance(id) {
  setStatus('Copying instance…');
  try {
    const copy = await invoke('duplicate_instance', { id });
    setStatus(t('Created "{0}"', [copy.name]));
  } catch (e) {
    showError(e);
  }
  await refresh().catch((e) => showError(e));
}

async function remove(inst) {
  if (games[inst.id]) {
    setStatus('Stop the instance before deleting it', true);
    return false;
  }
  const yes = await confirmDialog(t('Delete "{0}"?', [inst.name]), 'Worlds and mods of this instance will be lost.',
    'Delete', 'delete');
  if (!yes) return false;
  let done = true;
  try {
    await invoke('delete_instance', { id: inst.id });
  } catch (e) {
    done = false;
    showError(e);
  }
  await refresh().catch((e) => showError(e));
  return done;
}

// ---- Home ----

const HOME_SECTIONS = ['recent', 'updates', 'packs'];

function homeSections() {
  return normalizeList(S.data.home && S.data.home.sections, HOME_SECTIONS);
}

function applyHomeLayout() {
  const box = $('#homeBlocks');
  const blocks = [];
  for (const entry of homeSections()) {
    const block = box.querySelector(`.home-block[data-section="${entry.id}"]`);
    if (!block) continue;
    block.hidden = !entry.visible;
    blocks.push(block);
  }
  // Moving a block takes the focus out of whatever in it held it, so blocks already in their order stay put.
  const now = [...box.querySelectorAll(':scope > .home-block')].filter((b) => blocks.includes(b));
  if (now.every((b, i) => b === blocks[i])) return;
  for (const block of blocks) box.appendChild(block);
}

function recentCount() {
  const n = Math.floor(Number(S.data.home && S.data.home.recentCount));
  if (!Number.isFinite(n) || n === 0) return 5;
  return Math.min(20, Math.max(1, n));
}

async function loadHome() {
  applyHomeLayout();
  const packs = homeSections().find((s) => s.id === 'packs');
  if (packs && packs.visible) loadHomePacks();
  const recent = homeSections().find((s) => s.id === 'recent');
  if (recent && !recent.visible) return;
  let list = [];
  try {
    list = await invokeList('list_instances');
  } catch {
    list = [];
  }
  await loadIcons();
  const played = (i) => (typeof i.last_played === 'number' ? i.last_played : 0);
  const rows = list.slice().sort((a, b) => played(b) - played(a)).slice(0, recentCount());
  const box = $('#homeRecent');
  if (!rows.length) {
    box.replaceChildren(el('p', { className: 'note', textContent: 'No instances yet. Create one in the Library or install a modpack below.' }));
    return;
  }
  box.replaceChildren(...rows.map((inst) => {
    let line = `${inst.mc_version} · ${loaderLabel(inst)}`;
    if (played(inst) > 0) line += ` · ${t('played {0}', [fmtDate(inst.last_played)])}`;
    const name = el('div', { className: 't' });
    name.textContent = String(inst.name);
    const meta = el('div', { className: 'd' });
    meta.textContent = line;
    return keyActivated(el('div', { className: 'item home-row', dataset: { id: inst.id }, onclick: () => openDetail(inst.id) },
      coverEl('ico', inst), el('div', { className: 'grow' }, name, meta), playButton(inst.id)), { role: 'group', label: itemLabel(inst), kind: 'instance' });
  }));
  updateButtons();
}

registerView('home', {
  enter: loadHome,
  redraw: () => {
    redrawUpdateRows();
    return loadHome();
  },
});
registerView('instances', {
  redraw: () => {
    $('#libToolbar').replaceChildren();
    return refresh();
  },
});

  Object.assign(window, {
    loaderName, loaderLabel, loadIcons, coverCss, coverGradient, coverStyle, coverEl, refresh, libCfg, libGroups,
    instTags, localeTag, fmtDate, sortedInstances, LIB_VIEWS, LIB_SORTS, renderLibrary, renderLibraryItems, textChip,
    playButton, dropBefore, addGroup, deleteGroup, showCtx, hideCtx, duplicateInstance, remove, HOME_SECTIONS,
    applyHomeLayout, loadHome,
  });
})();
