// Capes in the Skins view (the account's own capes and the custom ones) and the cape editor.

(() => {
  'use strict';

  const CP = { owned: [], ownedError: null, ownedLoaded: false, custom: [], preview: null };

  // ---- Loading ----

  async function loadCapes() {
    if (SK.canApply) {
      CP.ownedLoaded = false;
      CP.ownedError = null;
    } else {
      CP.owned = [];
      CP.ownedLoaded = false;
      CP.ownedError = null;
    }
    try {
      CP.custom = await invokeList('capes_list');
    } catch {
      CP.custom = [];
    }
    if (SK.canApply) {
      try {
        const answer = await invoke('capes_owned');
        CP.owned = answer && Array.isArray(answer.capes) ? answer.capes : [];
        CP.ownedLoaded = true;
      } catch (e) {
        CP.owned = [];
        CP.ownedError = errText(e);
      }
    }
    if (currentTab === 'skins') await renderSkins();
  }

  // The cape on the preview: a chosen one, else the account's active cape, else none.
  function previewCape() {
    const active = CP.owned.find((c) => c.active);
    if (!CP.preview) return active ? { src: active.image, alias: active.alias } : { src: null, label: 'No cape' };
    if (CP.preview.key === 'none') return { src: null, label: 'No cape' };
    return { src: CP.preview.src, label: 'Selected cape' };
  }

  // ---- The two cape sections ----

  function capeSections() {
    return [ownedSection(), customSection()];
  }

  function ownedHint() {
    if (!SK.canApply) return el('p', { className: 'note', textContent: 'Sign in with a Microsoft account to choose between the capes you own.' });
    if (CP.ownedError !== null) {
      const text = el('p', { className: 'note error' });
      text.textContent = tr(CP.ownedError);
      return el('div', { className: 'sk-hint' }, text, el('button', {
        className: 'm-btn', textContent: 'Try again',
        onclick: () => { CP.ownedError = null; renderSkins(); loadCapes(); },
      }));
    }
    if (!CP.ownedLoaded) return el('p', { className: 'note', textContent: 'Loading your capes…' });
    if (!CP.owned.length) return el('p', { className: 'note', textContent: 'This account does not own any capes yet.' });
    return null;
  }

  function ownedSection() {
    const body = [ownedHint()];
    if (SK.canApply && CP.ownedLoaded) {
      const anyActive = CP.owned.some((c) => c.active);
      const cards = [capeCard({
        key: 'none', inUse: !anyActive && CP.owned.length > 0, selected: !!CP.preview && CP.preview.key === 'none',
        actions: anyActive ? [useButton(null)] : [],
      })];
      for (const cape of CP.owned) {
        cards.push(capeCard({
          src: cape.image, name: cape.alias, inUse: !!cape.active, selected: isPreview(cape.image),
          actions: [
            cape.active ? null : useButton(cape.id),
            el('button', {
              className: 'small', textContent: 'Edit a copy',
              onclick: () => openCapeEditor({ name: cape.alias, src: cape.image }),
            }),
          ],
        }));
      }
      body.push(el('div', { className: 'sk-grid' }, cards));
    }
    return skinSection('capes', 'Your capes', CP.owned.length, body);
  }

  function customSection() {
    const addRow = el('div', { className: 'sk-add-row' },
      el('p', {
        className: 'note',
        textContent: 'Minecraft only lets you wear capes your account owns. Custom capes are kept here to preview, edit and export as PNG for mods that load their own capes.',
      }),
      el('div', { className: 'sk-add-tools' },
        dropZone({
          text: 'Drop a cape here or click to browse', note: 'PNG file, 64×32 pixels', compact: true,
          onFiles: (files) => addDropped('cape', files), onBrowse: () => addPicked('cape'),
        }),
        el('button', { id: 'ceCreate', className: 'm-btn', textContent: 'Create cape', onclick: () => openCapeEditor() })));
    const body = [addRow];
    if (!CP.custom.length) body.push(el('p', { className: 'note', textContent: 'No custom capes yet. Create one or add a PNG file.' }));
    else {
      body.push(el('div', { className: 'sk-grid' }, CP.custom.map((cape) => capeCard({
        src: cape.image, name: cape.name, inUse: false, selected: isPreview(cape.image), id: cape.id,
        actions: [
          el('button', {
            className: 'small', textContent: 'Edit',
            onclick: () => openCapeEditor({ name: cape.name, src: cape.image, replaceId: cape.id }),
          }),
          el('button', { className: 'small', textContent: 'Export', title: 'Save as PNG file', onclick: () => exportCape(cape) }),
          el('button', { className: 'small', textContent: '✎', title: 'Rename cape', onclick: () => renameCape(cape) }),
          el('button', { className: 'small', textContent: '✕', title: 'Remove', onclick: () => removeCape(cape) }),
        ],
      }))));
    }
    return skinSection('customCapes', 'Custom capes', CP.custom.length, body);
  }

  function isPreview(src) {
    return !!CP.preview && CP.preview.key !== 'none' && CP.preview.src === src;
  }

  function useButton(id) {
    return el('button', {
      className: 'primary small sk-use', textContent: 'Use', onclick: () => setActiveCape(id),
    });
  }

  function capeCard({ key, src, name, inUse, selected, actions, id }) {
    const none = key === 'none';
    const shown = none
      ? el('div', { className: 'sk-nocape', textContent: '✕' })
      : figure({
        className: 'sk-cape', key: 'cape 6', width: 60, height: 96, srcs: [src], lazy: true,
        draw: (c, img) => drawCapeFlat(c, img),
      });
    const fig = el('div', { className: 'sk-figure', title: none ? 'No cape' : 'Preview' }, shown);
    fig.addEventListener('click', () => {
      CP.preview = none ? { src: null, key: 'none' } : { src };
      renderSkins();
    });
    keyActivated(fig);
    const classes = ['sk-card', 'cape'];
    if (inUse) classes.push('in-use');
    if (selected) classes.push('selected');
    return el('div', { className: classes.join(' '), dataset: id ? { id } : {} },
      fig,
      none ? el('div', { className: 'sk-name', textContent: 'No cape' }) : nameEl('div', 'sk-name', name),
      el('div', { className: 'sk-actions' }, inUse ? el('span', { className: 'sk-badge', textContent: 'In use' }) : null, actions));
  }

  // ---- Cape actions ----

  function setActiveCape(id) {
    return skinAction(async () => {
      setStatus('Changing the cape…');
      await invoke('cape_set_active', { id });
      for (const cape of CP.owned) cape.active = cape.id === id;
      CP.preview = null;
      setStatus('Cape changed. It can take a minute until it shows everywhere.');
      renderSkins();
    });
  }

  function renameCape(cape) {
    return skinAction(async () => {
      const name = await promptDialog('Rename cape', cape.name);
      if (!name) return;
      const answer = await invoke('cape_rename', { id: cape.id, name });
      if (isPlainObject(answer)) Object.assign(cape, answer);
      renderSkins();
    });
  }

  function removeCape(cape) {
    return skinAction(async () => {
      const yes = await confirmDialog(t('Remove "{0}"?', [cape.name]), 'The cape is removed from your library.', 'Remove', 'delete');
      if (!yes) return;
      await invoke('cape_remove', { id: cape.id });
      CP.custom = CP.custom.filter((c) => c !== cape);
      renderSkins();
    });
  }

  async function exportCape(cape) {
    let path;
    try {
      path = await __BRIDGE__.dialog.save({ defaultPath: `${cape.name}.png`, filters: [{ name: 'PNG', extensions: ['png'] }] });
    } catch (e) {
      showError(e);
      return;
    }
    if (!path) return;
    try {
      await invoke('cape_export', { id: cape.id, path });
      setStatus('Cape exported');
    } catch (e) {
      showError(e);
    }
  }

  // ---- The cape editor ----

  const CAPE_RECTS = [
    { x: 1, y: 1, w: 10, h: 16, label: 'Outside (seen from behind)', color: '#8b5cf6' },
    { x: 12, y: 1, w: 10, h: 16, label: 'Inside', color: '#06b6d4' },
    { x: 0, y: 1, w: 1, h: 16 },
    { x: 11, y: 1, w: 1, h: 16 },
    { x: 1, y: 0, w: 10, h: 1 },
    { x: 11, y: 0, w: 10, h: 1 },
  ];

  function inCapeMask(x, y) {
    return CAPE_RECTS.some((r) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
  }

  const PALETTE = ['#000000', '#3f3f3f', '#7f7f7f', '#bfbfbf', '#ffffff', '#8b5cf6', '#3b82f6', '#06b6d4', '#22c55e',
    '#84cc16', '#eab308', '#f97316', '#ef4444', '#ec4899', '#a855f7', '#1e3a8a', '#14532d', '#7c2d12', '#581c87',
    '#831843', '#fbbf24', '#fde68a', '#fca5a5', '#a7f3d0'];
  // The palettes' width in swatches, as the stylesheet draws them.
  const PALETTE_COLUMNS = 6;

  const TOOLS = [['pencil', 'Pencil', 'B'], ['eraser', 'Eraser', 'E'], ['fill', 'Fill', 'G'], ['picker', 'Pick color', 'I']];
  const UNDO_MAX = 60;
  const RECENT_MAX = 12;

  const CE = {
    tool: 'pencil', size: 1, color: '#8b5cf6', undo: [], redo: [], last: null, drawing: false, replaceId: null,
    dirty: false, skinImg: null, slim: false, raf: 0, recent: [], canvas: null, ctx: null, cursor: { x: 1, y: 1 },
  };

  const dialog = () => $('#capeEditor');

  function rgbOf(color) {
    const hex = expandHex(String(color));
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
    return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : [0, 0, 0];
  }

  function pixels() {
    return CE.ctx.getImageData(0, 0, 64, 32);
  }

  // The pixel value a paint or fill writes: the colour, or transparent black for the eraser.
  function paintValue() {
    return CE.tool === 'eraser' ? [0, 0, 0, 0] : [...rgbOf(CE.color), 255];
  }

  function setPixel(data, x, y, value) {
    if (x < 0 || y < 0 || x >= 64 || y >= 32 || !inCapeMask(x, y)) return;
    data.set(value, (y * 64 + x) * 4);
  }

  function paintAt(data, x, y, value) {
    const from = Math.floor(CE.size / 2);
    for (let dy = 0; dy < CE.size; dy++) {
      for (let dx = 0; dx < CE.size; dx++) setPixel(data, x - from + dx, y - from + dy, value);
    }
  }

  function cePaint(x, y) {
    const img = pixels();
    paintAt(img.data, x, y, paintValue());
    CE.ctx.putImageData(img, 0, 0);
  }

  function ceLine(x0, y0, x1, y1) {
    const img = pixels();
    const value = paintValue();
    const dx = Math.abs(x1 - x0);
    const dy = -Math.abs(y1 - y0);
    const sx = x0 < x1 ? 1 : -1;
    const sy = y0 < y1 ? 1 : -1;
    let err = dx + dy;
    let x = x0;
    let y = y0;
    for (;;) {
      paintAt(img.data, x, y, value);
      if (x === x1 && y === y1) break;
      const e2 = 2 * err;
      if (e2 >= dy) { err += dy; x += sx; }
      if (e2 <= dx) { err += dx; y += sy; }
    }
    CE.ctx.putImageData(img, 0, 0);
  }

  function ceFill(x, y) {
    if (!inCapeMask(x, y)) return;
    const img = pixels();
    const data = img.data;
    const at = (px, py) => (py * 64 + px) * 4;
    const target = Array.from(data.slice(at(x, y), at(x, y) + 4));
    const value = paintValue();
    if (target.every((v, i) => v === value[i])) return;
    const same = (px, py) => { const i = at(px, py); return target.every((v, j) => data[i + j] === v); };
    const stack = [[x, y]];
    while (stack.length) {
      const [px, py] = stack.pop();
      if (px < 0 || py < 0 || px >= 64 || py >= 32 || !inCapeMask(px, py) || !same(px, py)) continue;
      data.set(value, at(px, py));
      stack.push([px + 1, py], [px - 1, py], [px, py + 1], [px, py - 1]);
    }
    CE.ctx.putImageData(img, 0, 0);
  }

  function ceRemember(color) {
    CE.recent = [color, ...CE.recent.filter((c) => c !== color)].slice(0, RECENT_MAX);
    const box = $('#ceRecent');
    if (!box) return;
    const had = box.contains(document.activeElement);
    box.replaceChildren(...CE.recent.map(swatch));
    markChosen();
    rovePalette(had ? box.firstChild : null);
  }

  function swatch(color) {
    const button = el('button', { type: 'button', className: 'ce-sw', title: color, tabIndex: -1, role: 'radio', onclick: () => setColor(color) });
    button.setAttribute('aria-checked', 'false');
    button.style.background = color;
    return button;
  }

  // The swatch of the colour in use reads as chosen, as in a group of radio buttons: the first of that colour,
  // when a colour used lately is in the palette too.
  function markChosen() {
    const chosen = paletteSwatches().find((b) => b.title === CE.color);
    for (const b of paletteSwatches()) b.setAttribute('aria-checked', b === chosen ? 'true' : 'false');
  }

  // The swatches are one stop in Tab order: the one last used takes the focus, the arrows move among them.
  function paletteSwatches() {
    return [...document.querySelectorAll('#cePalettes .ce-sw')];
  }

  function rovePalette(to) {
    const all = paletteSwatches();
    const stop = all.includes(to) ? to : all.find((b) => b.tabIndex === 0) || all[0];
    for (const b of all) b.tabIndex = b === stop ? 0 : -1;
    if (to && stop === to && to.isConnected) to.focus();
  }

  function paletteKeys(e) {
    const all = paletteSwatches();
    const at = all.indexOf(e.target);
    if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    // The palettes are drawn PALETTE_COLUMNS wide, and the built-in one fills whole rows, so the swatch below is
    // PALETTE_COLUMNS further on, in a shorter last row the last one.
    const row = (i) => Math.floor(i / PALETTE_COLUMNS);
    const down = at + PALETTE_COLUMNS < all.length ? at + PALETTE_COLUMNS : row(at) < row(all.length - 1) ? all.length - 1 : at;
    const up = at >= PALETTE_COLUMNS ? at - PALETTE_COLUMNS : at;
    const moves = { ArrowLeft: at - 1, ArrowUp: up, ArrowRight: at + 1, ArrowDown: down, Home: 0, End: all.length - 1 };
    if (!Object.hasOwn(moves, e.key)) return;
    e.preventDefault();
    rovePalette(all[Math.max(0, Math.min(all.length - 1, moves[e.key]))]);
  }

  function setColor(color) {
    CE.color = expandHex(String(color)).toLowerCase();
    const input = $('#ceColor');
    if (input) input.value = CE.color;
    markChosen();
    if (CE.tool === 'eraser') selectTool('pencil');
  }

  function selectTool(tool) {
    CE.tool = tool;
    for (const b of document.querySelectorAll('#ceTools [data-tool]')) b.classList.toggle('active', b.dataset.tool === tool);
    showCursor();
  }

  // The keyboard's pixel cursor covers what Space would change: the brush's square for the pencil and the
  // eraser, the one pixel a fill starts from or the picker reads.
  function showCursor() {
    const box = $('#ceCursor');
    if (!box) return;
    const brush = CE.tool === 'pencil' || CE.tool === 'eraser' ? CE.size : 1;
    const from = Math.floor(brush / 2);
    Object.assign(box.style, {
      left: `${((CE.cursor.x - from) / 64) * 100}%`,
      top: `${((CE.cursor.y - from) / 32) * 100}%`,
      width: `${(brush / 64) * 100}%`,
      height: `${(brush / 32) * 100}%`,
    });
  }

  function snapshot() {
    CE.undo.push(pixels());
    if (CE.undo.length > UNDO_MAX) CE.undo.shift();
    CE.redo = [];
    CE.dirty = true;
    updateUndo();
  }

  function step(from, to) {
    if (!from.length) return;
    to.push(pixels());
    CE.ctx.putImageData(from.pop(), 0, 0);
    CE.dirty = true;
    updateUndo();
    cePreviewSoon();
  }

  const ceUndo = () => step(CE.undo, CE.redo);
  const ceRedo = () => step(CE.redo, CE.undo);

  function updateUndo() {
    const undo = $('#ceUndo');
    const redo = $('#ceRedo');
    if (undo) undo.disabled = CE.undo.length === 0;
    if (redo) redo.disabled = CE.redo.length === 0;
  }

  function ceClear() {
    snapshot();
    CE.ctx.clearRect(0, 0, 64, 32);
    cePreviewSoon();
  }

  function cePreviewSoon() {
    if (CE.raf) return;
    CE.raf = requestAnimationFrame(() => {
      CE.raf = 0;
      const back = $('#cePrevBack');
      const flat = $('#cePrevFlat');
      if (back) drawBackView(back, CE.skinImg, CE.slim, CE.canvas, 6);
      if (flat) drawCapeFlat(flat, CE.canvas, 8);
    });
  }

  function cePointer(e) {
    const box = CE.canvas.getBoundingClientRect();
    const x = Math.min(63, Math.max(0, Math.floor(((e.clientX - box.left) / box.width) * 64)));
    const y = Math.min(31, Math.max(0, Math.floor(((e.clientY - box.top) / box.height) * 32)));
    return { x, y };
  }

  // One use of the tool at texture pixel x, y, by a click or by Space; true when it starts a stroke that a drag
  // goes on with.
  function useTool(x, y) {
    if (CE.tool === 'picker') {
      const [r, g, b, a] = CE.ctx.getImageData(x, y, 1, 1).data;
      if (a !== 0) setColor('#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join(''));
      return false;
    }
    snapshot();
    if (CE.tool === 'fill') {
      ceFill(x, y);
      ceRemember(CE.color);
    } else cePaint(x, y);
    cePreviewSoon();
    return CE.tool !== 'fill';
  }

  function onDown(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    const { x, y } = cePointer(e);
    CE.cursor = { x, y };
    showCursor();
    if (!useTool(x, y)) return;
    CE.drawing = true;
    CE.canvas.setPointerCapture?.(e.pointerId);
    CE.last = { x, y };
  }

  const CURSOR_STEPS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

  // The canvas by keyboard: the arrows move the cursor over the texture, Space or Enter uses the tool there.
  function onCanvasKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.isComposing) return;
    const steps = CURSOR_STEPS[e.key];
    if (steps) {
      e.preventDefault();
      CE.cursor = {
        x: Math.min(63, Math.max(0, CE.cursor.x + steps[0])),
        y: Math.min(31, Math.max(0, CE.cursor.y + steps[1])),
      };
      showCursor();
    } else if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      if (useTool(CE.cursor.x, CE.cursor.y) && CE.tool === 'pencil') ceRemember(CE.color);
    }
  }

  function onMove(e) {
    if (!CE.drawing) return;
    const { x, y } = cePointer(e);
    ceLine(CE.last.x, CE.last.y, x, y);
    CE.last = { x, y };
    cePreviewSoon();
  }

  function onUp() {
    if (!CE.drawing) return;
    CE.drawing = false;
    if (CE.tool === 'pencil') ceRemember(CE.color);
  }

  function ceGuideSvg() {
    const ns = 'http://www.w3.org/2000/svg';
    const make = (tag, attrs) => {
      const node = document.createElementNS(ns, tag);
      for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
      return node;
    };
    const root = make('svg', { id: 'ceGuide', viewBox: '0 0 64 32', preserveAspectRatio: 'none', class: 'ce-guide' });
    const guide = make('g', { class: 'ce-marks' });
    const holes = CAPE_RECTS.map((r) => `M${r.x} ${r.y}h${r.w}v${r.h}h${-r.w}z`).join('');
    guide.appendChild(make('path', { d: `M0 0h64v32h-64z${holes}`, 'fill-rule': 'evenodd', fill: '#000', 'fill-opacity': 0.45 }));
    for (const r of CAPE_RECTS) {
      guide.appendChild(make('rect', {
        x: r.x, y: r.y, width: r.w, height: r.h, fill: 'none',
        stroke: r.color || '#fff', 'stroke-opacity': r.color ? 1 : 0.55, 'stroke-width': 0.18,
      }));
    }
    const grid = make('g', { class: 'ce-grid', stroke: '#000', 'stroke-opacity': 0.28, 'stroke-width': 0.04 });
    for (let x = 1; x < 64; x++) grid.appendChild(make('line', { x1: x, y1: 0, x2: x, y2: 32 }));
    for (let y = 1; y < 32; y++) grid.appendChild(make('line', { x1: 0, y1: y, x2: 64, y2: y }));
    grid.style.display = 'none';
    root.append(guide, grid);
    return root;
  }

  // The labels of the two faces stand in page text over the board, below their rectangles: a text wider than
  // its face wraps onto more lines instead of being squeezed into the width.
  function ceLabels() {
    return el('div', { className: 'ce-labels' }, CAPE_RECTS.filter((r) => r.label).map((r) => {
      const label = el('div', { className: 'ce-label', textContent: r.label });
      Object.assign(label.style, {
        left: `${((r.x + 0.5) / 64) * 100}%`,
        top: `${((r.y + r.h + 0.3) / 32) * 100}%`,
        width: `${((r.w + 0.5) / 64) * 100}%`,
      });
      label.style.setProperty('--face', r.color);
      return label;
    }));
  }

  function toggle(label, checked, onChange) {
    const box = el('input', { type: 'checkbox', className: 'switch', checked });
    box.addEventListener('change', () => onChange(box.checked));
    return el('label', { className: 'ce-switch' }, box, el('span', { textContent: label }));
  }

  function toolColumn() {
    const size = el('select', { id: 'ceSize' }, [1, 2, 3, 4].map((n) => el('option', { value: String(n), textContent: `${n} px` })));
    size.value = String(CE.size);
    size.addEventListener('change', () => {
      CE.size = Number(size.value) || 1;
      showCursor();
    });
    const color = el('input', { type: 'color', id: 'ceColor', value: CE.color });
    color.addEventListener('input', () => setColor(color.value));
    const swatches = PALETTE.map(swatch);
    swatches[0].tabIndex = 0;
    const palettes = el('div', { id: 'cePalettes', role: 'radiogroup', 'aria-label': tr('Colors'), onkeydown: paletteKeys },
      el('div', { className: 'ce-palette' }, swatches),
      el('div', { id: 'ceRecent', className: 'ce-palette' }));
    palettes.addEventListener('focusin', (e) => { if (e.target.matches('.ce-sw')) rovePalette(e.target); });
    return el('div', { id: 'ceTools', className: 'ce-tools' },
      el('div', { className: 'ce-toolrow' }, TOOLS.map(([tool, label, key]) => el('button', {
        type: 'button', className: 'ce-tool', dataset: { tool }, textContent: label, title: `${tr(label)} (${key})`,
        onclick: () => selectTool(tool),
      }))),
      el('div', { className: 'ce-pair' },
        el('label', { className: 'ce-field' }, el('span', { textContent: 'Brush' }), size),
        el('label', { className: 'ce-field' }, el('span', { textContent: 'Color' }), color)),
      palettes,
      el('div', { className: 'ce-toolrow' },
        el('button', { type: 'button', id: 'ceUndo', textContent: 'Undo', title: 'Ctrl+Z', onclick: ceUndo }),
        el('button', { type: 'button', id: 'ceRedo', textContent: 'Redo', title: 'Ctrl+Y', onclick: ceRedo })),
      el('button', { type: 'button', id: 'ceClear', textContent: 'Clear', onclick: ceClear }),
      toggle('Show guide', true, (on) => { $('#ceBoard').classList.toggle('ce-guide-off', !on); }),
      toggle('Pixel grid', false, (on) => { $('#ceGuide .ce-grid').style.display = on ? '' : 'none'; }));
  }

  function sideColumn() {
    return el('div', { className: 'ce-side' },
      el('div', { className: 'ce-cap', textContent: 'Preview' }),
      el('canvas', { id: 'cePrevBack', className: 'ce-prev' }),
      el('div', { className: 'ce-cap', textContent: 'Outside' }),
      el('canvas', { id: 'cePrevFlat', className: 'ce-prev' }),
      el('p', { className: 'note', textContent: 'Only the colored areas are used by the game.' }));
  }

  function buildEditor(name) {
    const canvas = CE.canvas;
    canvas.id = 'ceCanvas';
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerup', onUp);
    canvas.addEventListener('pointercancel', onUp);
    canvas.addEventListener('keydown', onCanvasKey);
    canvas.tabIndex = 0;
    canvas.setAttribute('role', 'application');
    canvas.setAttribute('aria-label', tr('Cape canvas'));
    canvas.setAttribute('aria-describedby', 'ceKeys');
    const nameInput = el('input', { id: 'ceName', maxLength: 32, autocomplete: 'off' });
    nameInput.value = name;
    $('#ceBody').replaceChildren(
      el('div', { className: 'ce-head' },
        el('h3', { textContent: CE.replaceId ? 'Edit cape' : 'Cape editor' }),
        el('label', { className: 'ce-field ce-name' }, el('span', { textContent: 'Name' }), nameInput)),
      el('div', { className: 'ce-main' },
        toolColumn(),
        el('div', { className: 'ce-board', id: 'ceBoard' }, canvas, ceGuideSvg(), ceLabels(),
          el('div', { id: 'ceCursor', className: 'ce-cursor' })),
        sideColumn()),
      el('div', { className: 'row' },
        el('p', {
          id: 'ceKeys', className: 'note ce-keys',
          textContent: 'On the canvas: arrow keys move the cursor, Space or Enter uses the tool, B E G I choose it.',
        }),
        el('button', { type: 'button', id: 'ceCancel', textContent: 'Cancel', onclick: closeCapeEditor }),
        el('button', { type: 'button', id: 'ceSave', className: 'primary', textContent: 'Save cape', onclick: saveCape })));
    markChosen();
  }

  function onKey(e) {
    const d = dialog();
    // Keys typed in a question asked over the editor are that question's.
    if (!d.open || (e.target !== document.body && !d.contains(e.target))) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeCapeEditor();
      return;
    }
    const target = e.target;
    if (target instanceof HTMLInputElement && target.type !== 'checkbox' && target.type !== 'color') return;
    const key = e.key.toLowerCase();
    if (e.ctrlKey || e.metaKey) {
      if (key === 'z' && e.shiftKey) ceRedo();
      else if (key === 'z') ceUndo();
      else if (key === 'y') ceRedo();
      else return;
      e.preventDefault();
      return;
    }
    if (e.altKey || e.shiftKey) return;
    const tool = TOOLS.find(([, , k]) => k.toLowerCase() === key);
    if (!tool) return;
    e.preventDefault();
    selectTool(tool[0]);
  }

  let wired = false;
  function wireDialog() {
    if (wired) return;
    wired = true;
    const d = dialog();
    d.replaceChildren(el('div', { id: 'ceBody' }));
    document.addEventListener('keydown', onKey);
    // Escape would close the dialog on its own and lose a drawing without asking.
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      closeCapeEditor();
    });
  }

  async function openCapeEditor({ name, src, replaceId } = {}) {
    CE.undo = [];
    CE.redo = [];
    CE.dirty = false;
    CE.replaceId = replaceId || null;
    CE.tool = 'pencil';
    CE.last = null;
    CE.drawing = false;
    CE.size = 1;
    CE.cursor = { x: 1, y: 1 };
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 32;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) {
      setStatus('This view cannot draw.', true);
      return;
    }
    CE.canvas = canvas;
    CE.ctx = ctx;
    wireDialog();
    buildEditor(name ? String(name) : tr('My cape'));
    selectTool('pencil');
    updateUndo();
    ceRemember(CE.color);
    const start = src ? await loadImage(src) : null;
    if (start) {
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(start, 0, 0, 64, 32);
    }
    const skin = previewSkinSource();
    CE.skinImg = await loadImage(skin.src);
    CE.slim = skin.slim;
    cePreviewSoon();
    if (!dialog().open) dialog().showModal();
  }

  async function closeCapeEditor() {
    if (CE.dirty) {
      const yes = await confirmDialog('Discard your drawing?', 'The changes to this cape are not saved.', 'Discard');
      if (!yes) return false;
    }
    CE.dirty = false;
    dialog().close();
    return true;
  }

  function outsideDrawn() {
    const data = CE.ctx.getImageData(1, 1, 10, 16).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
    return false;
  }

  async function saveCape() {
    if (!outsideDrawn()) {
      toast('Draw something on the outside first', true);
      return;
    }
    const name = $('#ceName').value.trim() || tr('My cape');
    const url = CE.canvas.toDataURL('image/png');
    let saved;
    try {
      saved = await invoke('cape_add_data', { data: url.slice(url.indexOf(',') + 1), name, replace: CE.replaceId });
    } catch (e) {
      toast(errText(e), true);
      return;
    }
    try {
      CP.custom = await invokeList('capes_list');
    } catch {
      // The previous list stays; the next load brings the new cape.
    }
    const entry = CP.custom.find((c) => saved && c.id === saved.id);
    if (entry) CP.preview = { src: entry.image };
    expandSection('customCapes');
    toast(t('Cape "{0}" saved', [saved && saved.name]));
    CE.dirty = false;
    dialog().close();
    renderSkins();
  }

  Object.assign(window, {
    CP, CE, CAPE_RECTS, PALETTE, inCapeMask, loadCapes, previewCape, capeSections, openCapeEditor, closeCapeEditor,
    saveCape, cePaint, ceLine, ceFill, ceRemember, ceUndo, ceRedo, cePointer, cePreviewSoon, ceGuideSvg,
  });
})();
