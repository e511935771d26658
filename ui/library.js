// The instance list the views share: records, names, icons and covers.

const LIB = { list: [], created: {}, search: '', dragId: null };
let icons = {};

const LOADER_NAMES = { vanilla: 'Vanilla', fabric: 'Fabric', quilt: 'Quilt', forge: 'Forge', neoforge: 'NeoForge' };

function loaderLabel(inst) {
  const name = Object.hasOwn(LOADER_NAMES, inst.loader) ? LOADER_NAMES[inst.loader] : String(inst.loader);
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

async function refresh() {
  const list = await invoke('list_instances');
  await loadIcons();
  const instances = Array.isArray(list) ? list : [];
  for (const inst of instances) names[inst.id] = inst.name;
  LIB.list = instances;
  try {
    const created = await invoke('instance_created_times');
    LIB.created = isPlainObject(created) ? created : {};
  } catch {
    LIB.created = {};
  }
  pruneInstanceData(instances);
  if (typeof renderLibrary === 'function') renderLibrary();
  buildPins();
  if (typeof updateButtons === 'function') updateButtons();
  if (typeof loadBedrock === 'function') loadBedrock();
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
