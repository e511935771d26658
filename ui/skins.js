// The Skins view: the skin library, the default skins, the preview of skin and cape, and the drawing and byte
// functions the cape view and the cape editor share.

(() => {
  'use strict';

  const DEFAULT_SKINS = [
    { id: 'steve', name: 'Steve', variant: 'classic' },
    { id: 'alex', name: 'Alex', variant: 'slim' },
    { id: 'ari', name: 'Ari', variant: 'classic' },
    { id: 'efe', name: 'Efe', variant: 'slim' },
    { id: 'kai', name: 'Kai', variant: 'classic' },
    { id: 'makena', name: 'Makena', variant: 'slim' },
    { id: 'noor', name: 'Noor', variant: 'slim' },
    { id: 'sunny', name: 'Sunny', variant: 'classic' },
    { id: 'zuri', name: 'Zuri', variant: 'classic' },
  ];

  const SK = { entries: [], currentId: null, currentDefault: null, defaults: null, busy: false, canApply: false, acc: null };
  const imageCache = new Map();
  const SKIN_FILE_MAX = 1048576;
  const CAPE_FILE_MAX = 524288;
  let loads = 0;
  let defaultsLoading = null;

  // ---- Bytes ----

  // The library's content id: 64-bit FNV-1a, kept in four 16-bit limbs so every step stays exact in a double.
  function fnv64Hex(bytes) {
    let h0 = 0x2325, h1 = 0x8422, h2 = 0x9ce4, h3 = 0xcbf2;
    for (let i = 0; i < bytes.length; i++) {
      h0 ^= bytes[i];
      // Times the prime 2^40 + 0x1b3.
      const t0 = h0 * 0x1b3;
      const t1 = h1 * 0x1b3 + (t0 >>> 16);
      const t2 = h2 * 0x1b3 + h0 * 0x100 + Math.floor(t1 / 65536);
      const t3 = h3 * 0x1b3 + h1 * 0x100 + Math.floor(t2 / 65536);
      h0 = t0 & 0xffff;
      h1 = t1 % 65536;
      h2 = t2 % 65536;
      h3 = t3 % 65536;
    }
    return [h3, h2, h1, h0].map((h) => h.toString(16).padStart(4, '0')).join('');
  }

  function bytesFromDataUrl(url) {
    const text = String(url);
    const binary = atob(text.slice(text.indexOf(',') + 1));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function b64FromBytes(bytes) {
    const parts = [];
    for (let i = 0; i < bytes.length; i += 32768) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 32768)));
    }
    return btoa(parts.join(''));
  }

  // ---- Images and figures ----

  // One decode per source for the page's life; a failed load resolves to null. The image is decoded before it is
  // handed out, away from the page's thread, so no draw waits for a decode.
  function loadImage(src) {
    if (!src) return Promise.resolve(null);
    let pending = imageCache.get(src);
    if (!pending) {
      const img = new Image();
      img.src = src;
      pending = img.decode().then(() => img, () => null);
      imageCache.set(src, pending);
    }
    return pending;
  }

  // Sizes the canvas for a figure and clears it; a canvas already of that size keeps its size, so drawing into a
  // card's canvas does not make the page lay itself out again.
  function sizeCanvas(canvas, width, height) {
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.imageSmoothingEnabled = false;
    ctx.clearRect(0, 0, width, height);
    return ctx;
  }

  function prepare(canvas, k) {
    return sizeCanvas(canvas, 16 * k, 32 * k);
  }

  // Copies a source rectangle to figure pixels; a mirrored part is flipped left to right inside its place.
  function blit(ctx, img, k, [sx, sy, w, h, dx, dy, mirror]) {
    if (!mirror) {
      ctx.drawImage(img, sx, sy, w, h, dx * k, dy * k, w * k, h * k);
      return;
    }
    ctx.save();
    ctx.translate((dx + w) * k, dy * k);
    ctx.scale(-1, 1);
    ctx.drawImage(img, sx, sy, w, h, 0, 0, w * k, h * k);
    ctx.restore();
  }

  function frontParts(modern, slim) {
    const aw = slim ? 3 : 4;
    const ra = slim ? 1 : 0;
    const parts = [
      [4, 20, 4, 12, 4, 20],
      modern ? [20, 52, 4, 12, 8, 20] : [4, 20, 4, 12, 8, 20, true],
      [20, 20, 8, 12, 4, 8],
      [44, 20, aw, 12, ra, 8],
      modern ? [36, 52, aw, 12, 12, 8] : [44, 20, aw, 12, 12, 8, true],
      [8, 8, 8, 8, 4, 0],
    ];
    if (modern) {
      parts.push([4, 36, 4, 12, 4, 20], [4, 52, 4, 12, 8, 20], [20, 36, 8, 12, 4, 8], [44, 36, aw, 12, ra, 8],
        [52, 52, aw, 12, 12, 8]);
    }
    parts.push([40, 8, 8, 8, 4, 0]);
    return parts;
  }

  function backParts(modern, slim) {
    const aw = slim ? 3 : 4;
    const la = slim ? 1 : 0;
    // An arm's strip runs outside, front, inside, back; a 3-pixel arm's front is a column narrower, so its back
    // starts one column earlier than a 4-pixel arm's (the sleeves' likewise).
    const rb = slim ? 51 : 52;
    const lb = slim ? 43 : 44;
    const parts = [
      [12, 20, 4, 12, 8, 20],
      modern ? [28, 52, 4, 12, 4, 20] : [12, 20, 4, 12, 4, 20, true],
      [32, 20, 8, 12, 4, 8],
      [rb, 20, aw, 12, 12, 8],
      modern ? [lb, 52, aw, 12, la, 8] : [rb, 20, aw, 12, la, 8, true],
      [24, 8, 8, 8, 4, 0],
    ];
    if (modern) {
      parts.push([12, 36, 4, 12, 8, 20], [12, 52, 4, 12, 4, 20], [32, 36, 8, 12, 4, 8], [rb, 36, aw, 12, 12, 8],
        [lb + 16, 52, aw, 12, la, 8]);
    }
    parts.push([56, 8, 8, 8, 4, 0]);
    return parts;
  }

  function drawSkin(canvas, img, slim, k = 6) {
    const ctx = prepare(canvas, k);
    if (!ctx || !img) return;
    for (const part of frontParts(img.height >= 64, slim)) blit(ctx, img, k, part);
  }

  // The outside of a cape, also for textures of a higher resolution than 64x32.
  function capeFace(cape) {
    const s = cape.width / 64;
    return [s, s, 10 * s, 16 * s];
  }

  function drawBackView(canvas, img, slim, cape, k = 6) {
    const ctx = prepare(canvas, k);
    if (!ctx) return;
    if (img) for (const part of backParts(img.height >= 64, slim)) blit(ctx, img, k, part);
    if (cape) {
      const [sx, sy, sw, sh] = capeFace(cape);
      ctx.drawImage(cape, sx, sy, sw, sh, 3 * k, 8 * k, 10 * k, 16 * k);
    }
  }

  function drawCapeFlat(canvas, cape, k = 6) {
    const ctx = sizeCanvas(canvas, 10 * k, 16 * k);
    if (!ctx || !cape) return;
    const [sx, sy, sw, sh] = capeFace(cape);
    ctx.drawImage(cape, sx, sy, sw, sh, 0, 0, 10 * k, 16 * k);
  }

  // The skin the preview shows: the one in use, else the default in use, else Steve.
  function previewSkinSource() {
    const entry = SK.currentId ? SK.entries.find((e) => e.id === SK.currentId) : null;
    if (entry) return { src: entry.image, slim: entry.variant === 'slim' };
    const defaults = SK.defaults || defaultRecords();
    const def = defaults.find((d) => d.id === SK.currentDefault) || defaults[0];
    return { src: def.src, slim: def.variant === 'slim' };
  }

  // ---- Loading ----

  function defaultRecords() {
    return DEFAULT_SKINS.map((d) => ({ ...d, src: `skins/default/${d.id}.png`, hash: null, data: null }));
  }

  async function loadDefaults() {
    const records = defaultRecords();
    await Promise.all(records.map(async (d) => {
      try {
        const res = await fetch(d.src);
        if (!res.ok) return;
        const bytes = new Uint8Array(await res.arrayBuffer());
        d.hash = fnv64Hex(bytes);
        d.data = b64FromBytes(bytes);
      } catch {
        // The card still shows; using it says the file could not be read.
      }
    }));
    return records;
  }

  async function listSkins() {
    return invokeList('skins_list');
  }

  async function loadSkins() {
    const load = ++loads;
    const acc = (ACC.list || []).find((a) => a && a.active) || null;
    SK.acc = acc;
    SK.canApply = !!acc && acc.kind === 'microsoft';
    SK.currentId = null;
    SK.currentDefault = null;
    // The list is asked for while the default skins load the first time; neither waits for the other.
    const listing = listSkins().then((list) => ({ list }), (error) => ({ error }));
    if (!SK.defaults) {
      defaultsLoading = defaultsLoading || loadDefaults();
      SK.defaults = await defaultsLoading;
    }
    const listed = await listing;
    if ('error' in listed) {
      SK.entries = [];
      showError(listed.error);
    } else SK.entries = listed.list;
    if (load !== loads) return;
    renderSkins();
    loadCapes();
    if (!SK.canApply) return;
    let current = null;
    try {
      current = await invoke('get_skin', { uuid: acc.uuid });
    } catch {
      return;
    }
    if (load !== loads || typeof current !== 'string' || !current) return;
    let hash;
    try {
      hash = fnv64Hex(bytesFromDataUrl(current));
    } catch {
      return;
    }
    const def = SK.defaults.find((d) => d.hash === hash);
    if (def) {
      SK.currentDefault = def.id;
    } else {
      if (!SK.entries.some((e) => e.id === hash)) {
        try {
          await invoke('skin_register_current', { dataUrl: current });
        } catch {
          // Not in the library: no card is marked.
        }
        try {
          const list = await listSkins();
          if (load === loads) SK.entries = list;
        } catch {
          // The list stays as it was.
        }
      }
      if (load !== loads) return;
      if (SK.entries.some((e) => e.id === hash)) SK.currentId = hash;
    }
    if (currentTab === 'skins') renderSkins();
  }

  // ---- Settings of the view ----

  function skinsCfg() {
    if (!isPlainObject(S.data.skins)) S.data.skins = {};
    const cfg = S.data.skins;
    if (!isPlainObject(cfg.collapsed)) cfg.collapsed = {};
    return cfg;
  }

  function expandSection(key) {
    skinsCfg().collapsed[key] = false;
    saveSettingsSoon();
  }

  function sortedEntries() {
    const byUse = skinsCfg().sort === 'used';
    const key = (e) => Number(byUse ? e.lastUsed : e.added) || 0;
    return SK.entries
      .map((e, i) => [e, i])
      .sort(([a, i], [b, j]) => key(b) - key(a) || (Number(b.added) || 0) - (Number(a.added) || 0) || i - j)
      .map(([e]) => e);
  }

  // ---- Rendering ----

  // The name Zarvo gives the account's own skin when it puts it into the library is Zarvo's text, shown in the
  // page's language until the user renames the skin; every other name is the user's and stays as given.
  const CURRENT_SKIN = 'Current skin';
  function skinName(entry) {
    const name = String((entry && entry.name) ?? '');
    return entry && entry.source === 'current' && name === CURRENT_SKIN ? tr(CURRENT_SKIN) : name;
  }

  // A name that a user or a service gave: drawn as it is, never looked up in the translations.
  function nameEl(tag, className, text) {
    const node = el(tag, { className });
    node.textContent = String(text ?? '');
    node.title = node.textContent;
    return node;
  }

  // A figure is drawn once for what it shows (its key: kind, model and size; and its image sources) and its canvas
  // moves from one render into the next, so a render draws only the figures the one before did not show. Card
  // figures are drawn when they come near the view: a library of hundreds of skins decodes and draws a card only
  // as the player scrolls to it. The promise of a render settles once every figure near the view is drawn.
  let figures = [];
  let shownFigures = new Map();
  let earlierFigures = new Map();
  let lastRender = Promise.resolve();
  const waiting = new Map();
  let nearView = null;

  function figure({ className, key, width, height, srcs, draw, lazy = false }) {
    const id = [key, ...srcs].join('\n');
    let made = earlierFigures.get(id);
    if (made) earlierFigures.delete(id);
    else {
      const canvas = el('canvas', { className, width, height });
      const paint = () => Promise.all(srcs.map(loadImage)).then((imgs) => draw(canvas, ...imgs));
      made = { canvas, ready: lazy ? drawWhenNear(canvas, paint) : paint() };
    }
    // The same figure twice in one render gets a canvas of its own; the first one is kept.
    if (!shownFigures.has(id)) shownFigures.set(id, made);
    figures.push(made.ready);
    return made.canvas;
  }

  // Resolves once the canvas is drawn, or once it is found far from the view (it is drawn when it comes near).
  function drawWhenNear(canvas, paint) {
    const observer = viewWatch();
    if (!observer) return paint();
    return new Promise((settle) => {
      waiting.set(canvas, { paint, settle });
      observer.observe(canvas);
    });
  }

  function viewWatch() {
    if (!nearView && typeof IntersectionObserver === 'function') {
      nearView = new IntersectionObserver((seen) => {
        for (const { target, isIntersecting } of seen) {
          const job = waiting.get(target);
          if (!job) continue;
          if (!isIntersecting) {
            job.settle();
            continue;
          }
          waiting.delete(target);
          nearView.unobserve(target);
          job.paint().then(job.settle, job.settle);
        }
      }, { root: $('#tab-skins'), rootMargin: '300px 0px' });
    }
    return nearView;
  }

  // Figures the new render did not take again are no longer watched.
  function dropFigures(dropped) {
    for (const { canvas } of dropped.values()) {
      const job = waiting.get(canvas);
      if (!job) continue;
      waiting.delete(canvas);
      nearView.unobserve(canvas);
      job.settle();
    }
  }

  function skinFigure(className, src, slim, k, lazy) {
    return figure({
      className, key: `front ${slim ? 'slim' : 'classic'} ${k}`, width: 16 * k, height: 32 * k, srcs: [src], lazy,
      draw: (c, img) => drawSkin(c, img, slim, k),
    });
  }

  // The promise of the latest render: settled once every figure near the view is drawn.
  function skinsDrawn() {
    return lastRender;
  }

  function renderSkins() {
    figures = [];
    earlierFigures = shownFigures;
    shownFigures = new Map();
    const box = $('#skinsBox');
    const parts = [];
    if (!SK.acc) parts.push(el('p', { className: 'note sk-notice', textContent: 'Add an account first (Account tab).' }));
    else if (!SK.canApply) {
      parts.push(el('p', {
        className: 'note sk-notice',
        textContent: 'Offline accounts have no skin. Sign in with a Microsoft account to use skins. You can still collect skins here.',
      }));
    }
    parts.push(previewPanel(), toolbar(), dropZone({
      text: 'Drop a skin here or click to browse',
      note: 'PNG file, 64×64 pixels',
      onFiles: (files) => addDropped('skin', files),
      onBrowse: () => addPicked('skin'),
    }));
    const entries = sortedEntries();
    parts.push(skinSection('your', 'Your skins', entries.length, entries.length
      ? [el('div', { className: 'sk-grid' }, entries.map((e) => skinCard(e, false)))]
      : [el('p', { className: 'note', textContent: 'No skins yet. Add one above or steal one from a player.' })]));
    const defaults = SK.defaults || [];
    parts.push(skinSection('defaults', 'Default skins', defaults.length, defaults.length
      ? [el('div', { className: 'sk-grid' }, defaults.map((d) => skinCard(d, true)))]
      : [el('p', { className: 'note', textContent: 'The default skins could not be loaded.' })]));
    parts.push(...capeSections());
    box.replaceChildren(...parts);
    dropFigures(earlierFigures);
    earlierFigures = new Map();
    lastRender = Promise.all(figures);
    return lastRender;
  }

  function previewPanel() {
    const skin = previewSkinSource();
    const cape = previewCape();
    const front = skinFigure('sk-big', skin.src, skin.slim, 8, false);
    const back = figure({
      className: 'sk-big', key: `back ${skin.slim ? 'slim' : 'classic'} 8`, width: 128, height: 256,
      srcs: [skin.src, cape.src], draw: (c, img, capeImg) => drawBackView(c, img, skin.slim, capeImg, 8),
    });
    const label = cape.alias !== undefined ? nameEl('div', 'sk-cape-label', cape.alias) : el('div', { className: 'sk-cape-label', textContent: cape.label });
    return el('div', { className: 'sk-preview' },
      el('div', { className: 'sk-figures' }, front, back),
      el('div', { className: 'sk-preview-text' },
        el('h3', { textContent: 'Preview' }),
        label,
        el('p', { className: 'note', textContent: 'Click a cape below to see it on your skin.' })));
  }

  function toolbar() {
    const sort = el('select', { id: 'skSort' },
      el('option', { value: 'added', textContent: 'Date added' }),
      el('option', { value: 'used', textContent: 'Last used' }));
    sort.value = skinsCfg().sort === 'used' ? 'used' : 'added';
    sort.addEventListener('change', () => {
      skinsCfg().sort = sort.value;
      saveSettingsSoon();
      renderSkins();
    });
    return el('div', { className: 'sk-toolbar' },
      el('label', { className: 'sk-sort' }, el('span', { textContent: 'Sort by' }), sort),
      el('div', { className: 'grow' }),
      el('button', { id: 'skSteal', className: 'm-btn', textContent: 'Steal skin', onclick: stealSkin }));
  }

  function dropZone({ text, note, onFiles, onBrowse, compact = false }) {
    const zone = el('div', { className: compact ? 'sk-drop compact' : 'sk-drop', tabIndex: 0, role: 'button' },
      el('div', { className: 'sk-drop-t', textContent: text }),
      el('div', { className: 'note', textContent: note }));
    zone.addEventListener('click', onBrowse);
    zone.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      onBrowse();
    });
    zone.addEventListener('dragover', (e) => {
      e.preventDefault();
      zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      e.stopPropagation();
      zone.classList.remove('over');
      onFiles([...(e.dataTransfer ? e.dataTransfer.files : [])]);
    });
    return zone;
  }

  function skinSection(key, title, count, body) {
    const collapsed = skinsCfg().collapsed[key] === true;
    const content = el('div', { className: 'sk-body', hidden: collapsed }, body);
    const head = el('button', { className: 'sk-head', 'aria-expanded': String(!collapsed) },
      el('span', { className: 'sk-chev', textContent: '▾' }),
      el('span', { textContent: title }),
      el('span', { className: 'count' }, `(${count})`));
    const section = el('section', { className: collapsed ? 'sk-section collapsed' : 'sk-section', dataset: { key } },
      head, content);
    head.addEventListener('click', () => {
      const now = skinsCfg().collapsed[key] !== true;
      skinsCfg().collapsed[key] = now;
      content.hidden = now;
      section.classList.toggle('collapsed', now);
      head.setAttribute('aria-expanded', String(!now));
      saveSettingsSoon();
    });
    return section;
  }

  function skinCard(entry, isDefault) {
    const inUse = isDefault ? SK.currentDefault === entry.id : SK.currentId === entry.id;
    const slim = entry.variant === 'slim';
    const src = isDefault ? entry.src : entry.image;
    const canvas = skinFigure('sk-fig', src, slim, 6, true);
    const fig = el('div', {
      className: 'sk-figure',
      title: inUse ? 'In use' : SK.canApply ? 'Use this skin' : 'Sign in with a Microsoft account to use skins',
    }, canvas);
    // The figure is a second way to the "Use" button below it, for the keyboard as for the mouse.
    if (!inUse && SK.canApply) {
      fig.addEventListener('click', () => useSkin(entry, isDefault));
      keyActivated(fig);
    } else {
      fig.classList.add('idle');
    }
    const actions = [];
    if (inUse) actions.push(el('span', { className: 'sk-badge', textContent: 'In use' }));
    else {
      actions.push(el('button', {
        className: 'primary small sk-use', textContent: 'Use', disabled: !SK.canApply,
        onclick: () => useSkin(entry, isDefault),
      }));
    }
    if (!isDefault) {
      const model = el('select', { className: 'sk-model' },
        el('option', { value: 'classic', textContent: 'Classic' }),
        el('option', { value: 'slim', textContent: 'Slim' }));
      model.value = slim ? 'slim' : 'classic';
      model.addEventListener('change', () => updateSkin(entry, { name: null, variant: model.value }));
      actions.push(model,
        el('button', { className: 'small sk-rename', textContent: '✎', title: 'Rename skin', onclick: () => renameSkin(entry) }),
        el('button', { className: 'small sk-remove', textContent: '✕', title: 'Remove', onclick: () => removeSkin(entry) }));
    }
    return el('div', { className: inUse ? 'sk-card in-use' : 'sk-card', dataset: { id: entry.id } },
      fig,
      nameEl('div', 'sk-name', skinName(entry)),
      el('div', { className: 'note', textContent: slim ? 'Slim' : 'Classic' }),
      el('div', { className: 'sk-actions' }, actions));
  }

  // ---- Actions ----

  // One action at a time; a second one while the first runs is dropped without a word.
  async function skinAction(work) {
    if (SK.busy) return;
    SK.busy = true;
    try {
      await work();
    } catch (e) {
      showError(e);
    } finally {
      SK.busy = false;
    }
  }

  function useSkin(entry, isDefault) {
    return skinAction(async () => {
      if (isDefault && !entry.data) {
        setStatus('This skin file could not be read.', true);
        return;
      }
      setStatus('Uploading the skin…');
      if (isDefault) {
        await invoke('skin_apply_data', { data: entry.data, variant: entry.variant });
        SK.currentDefault = entry.id;
        SK.currentId = null;
      } else {
        await invoke('skin_apply', { id: entry.id });
        SK.currentId = entry.id;
        SK.currentDefault = null;
        entry.lastUsed = Math.floor(Date.now() / 1000);
      }
      setStatus('Skin changed. It can take a minute until it shows everywhere.');
      if (SK.acc) delete ACC.heads[SK.acc.uuid];
      showAccount().catch(() => {});
      renderSkins();
    });
  }

  function updateSkin(entry, change) {
    return skinAction(async () => {
      const answer = await invoke('skin_update', { id: entry.id, ...change });
      if (isPlainObject(answer)) Object.assign(entry, answer);
      renderSkins();
    });
  }

  function renameSkin(entry) {
    return skinAction(async () => {
      const name = await promptDialog('Rename skin', skinName(entry));
      if (!name) return;
      const answer = await invoke('skin_update', { id: entry.id, name, variant: null });
      if (isPlainObject(answer)) Object.assign(entry, answer);
      renderSkins();
    });
  }

  function removeSkin(entry) {
    return skinAction(async () => {
      const yes = await confirmDialog(t('Remove "{0}"?', [skinName(entry)]),
        'The skin is removed from your list. Your account keeps its current skin.', 'Remove', 'delete');
      if (!yes) return;
      await invoke('skin_remove', { id: entry.id });
      SK.entries = SK.entries.filter((e) => e !== entry);
      renderSkins();
    });
  }

  function stealSkin() {
    return skinAction(async () => {
      const name = await promptDialog('Steal skin: enter a player name', '');
      if (!name) return;
      setStatus(t('Looking up {0}…', [name]));
      const entry = await invoke('skin_steal', { name });
      addedToast(entry);
      setStatus('Skin saved to your skins');
      expandSection('your');
      SK.entries = await listSkins();
      renderSkins();
    });
  }

  // ---- Adding files ----

  const KINDS = {
    skin: {
      max: SKIN_FILE_MAX, tooLarge: 'The skin file is too large', section: 'your',
      addData: (data, name) => invoke('skin_add_data', { data, name }),
      addFile: (path) => invoke('skin_add_file', { path }),
      filter: { name: 'Skin (PNG, 64×64)', extensions: ['png'] },
      reload: async () => { SK.entries = await listSkins(); },
    },
    cape: {
      max: CAPE_FILE_MAX, tooLarge: 'The cape file is too large', section: 'customCapes',
      addData: (data, name) => invoke('cape_add_data', { data, name, replace: null }),
      addFile: (path) => invoke('cape_add_file', { path }),
      filter: { name: 'Cape (PNG, 64×32)', extensions: ['png'] },
      reload: async () => { CP.custom = await invoke('capes_list'); if (!Array.isArray(CP.custom)) CP.custom = []; },
    },
  };

  function addedToast(entry) {
    const name = skinName(entry);
    toast(entry && entry.existed ? t('"{0}" is already in your skins', [name]) : t('Added "{0}"', [name]));
  }

  async function afterAdds(kind) {
    const k = KINDS[kind];
    expandSection(k.section);
    try {
      await k.reload();
    } catch (e) {
      showError(e);
    }
    renderSkins();
  }

  async function addDropped(kind, files) {
    const k = KINDS[kind];
    let added = 0;
    for (const file of files) {
      if (!/\.png$/i.test(file.name)) {
        toast(t('{0} is not a PNG file', [file.name]), true);
        continue;
      }
      // The library refuses it anyway; this spares reading and encoding a huge file first.
      if (file.size > k.max) {
        toast(k.tooLarge, true);
        continue;
      }
      try {
        const data = b64FromBytes(new Uint8Array(await file.arrayBuffer()));
        addedToast(await k.addData(data, file.name.slice(0, -4)));
        added++;
      } catch (e) {
        toast(errText(e), true);
      }
    }
    if (added) await afterAdds(kind);
  }

  async function addPicked(kind) {
    const k = KINDS[kind];
    let chosen;
    try {
      chosen = await __BRIDGE__.dialog.open({ multiple: true, filters: [k.filter] });
    } catch (e) {
      showError(e);
      return;
    }
    if (!chosen) return;
    let added = 0;
    for (const path of Array.isArray(chosen) ? chosen : [chosen]) {
      try {
        addedToast(await k.addFile(path));
        added++;
      } catch (e) {
        toast(errText(e), true);
      }
    }
    if (added) await afterAdds(kind);
  }

  // A file dropped next to a drop zone must not make the window navigate away to it.
  for (const type of ['dragover', 'drop']) document.addEventListener(type, (e) => e.preventDefault());

  registerView('skins', { enter: loadSkins, redraw: (shown) => (shown ? loadSkins() : undefined) });

  Object.assign(window, {
    DEFAULT_SKINS, SK, imageCache, fnv64Hex, bytesFromDataUrl, b64FromBytes, loadImage, drawSkin, drawBackView,
    drawCapeFlat, capeFace, previewSkinSource, loadSkins, renderSkins, skinSection, skinCard, skinAction, dropZone,
    nameEl, addDropped, addPicked, addedToast, skinsCfg, expandSection, figure, skinsDrawn,
  });
})();
