// The page's settings document (load, delayed and chained saves) and the appearance engine.

// State that others assign, or read while this script assigns it: it stays in the shared scope itself, where a
// copy handed to window could not follow it.
let customThemes = [];
let shownBackground = null;
let zoomChain = Promise.resolve();

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

function uiDefaults() {
  const visible = (ids) => ids.map((id) => ({ id, visible: true }));
  return {
    appearance: {
      accent: null,
      animations: true,
      background: {
        blur: 12,
        gradient: { angle: 135, from: '#2a1458', to: '#0d0b14' },
        instanceBanner: true,
        panelOpacity: 0.85,
        type: 'none',
        value: '',
      },
      buttonStyle: '3d',
      customFont: '',
      density: 'comfortable',
      followSystem: false,
      fontFamily: 'system',
      fontSize: 14,
      radius: 12,
      theme: 'zarvo-violet',
      uiScale: 1.0,
    },
    behavior: {
      autoShowLogs: false,
      confirmDialogs: { delete: true, update: true },
      notifyOnCrash: true,
      notifyOnExit: true,
      onLaunch: 'keep',
      updates: { autoUpdateMods: false, checkOnStart: false, intervalHours: 0, lastCheck: 0 },
    },
    favorites: { items: [], onCreate: 'ask' },
    home: { recentCount: 5, sections: visible(['recent', 'updates', 'packs']), startTab: 'home' },
    inGame: { colors: { accent: '#8b5cf6', bg: '#0d0b14' }, menuTheme: true },
    instancePage: {
      contentColumns: ['version'],
      defaultTab: 'content',
      layout: 'modern',
      visibleTabs: ['content', 'worlds', 'screenshots', 'files', 'logs', 'options'],
    },
    instanceSync: { beforeLaunch: false, categories: ['options', 'servers'], onCreate: 'ask', source: '' },
    instances: {},
    language: 'en',
    library: {
      cardFields: ['playtime', 'loader', 'version'],
      cardSize: 220,
      favoritesFirst: true,
      groups: [],
      order: [],
      showToolbar: false,
      sortBy: 'lastPlayed',
      tagFilter: '',
      view: 'cards',
    },
    schemaVersion: 1,
    search: { mode: 'infinite' },
    shortcuts: {
      checkUpdates: '',
      goDiscover: '',
      goHome: '',
      goLibrary: '',
      goSettings: '',
      newInstance: '',
      quickSearch: 'Ctrl+K',
    },
    sidebar: {
      iconsOnly: true,
      items: visible(['home', 'instances', 'discover', 'skins', 'stats', 'servers', 'settings']),
      pinnedInstances: [],
    },
    skins: { collapsed: { capes: false, customCapes: false, defaults: false, your: false }, sort: 'added' },
  };
}

const S = {
  data: uiDefaults(),
  readOnly: false,
  notice: null,
  firstRun: false,
  timer: null,
  chain: Promise.resolve(),
};

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

async function loadSettings() {
  try {
    const answer = await invoke('load_ui_settings');
    if (!answer || !isPlainObject(answer.settings)) throw new Error('The settings could not be read');
    S.data = answer.settings;
    S.readOnly = !!answer.readOnly;
    S.notice = typeof answer.notice === 'string' && answer.notice ? answer.notice : null;
    S.firstRun = answer.existed === false;
  } catch (e) {
    S.data = uiDefaults();
    S.readOnly = true;
    S.notice = errText(e);
    S.firstRun = false;
  }
  migrateLocalPrefs();
}

// Before the document existed, the accent and the instance-page layout lived in local storage.
function migrateLocalPrefs() {
  if (S.readOnly) return;
  let store;
  try { store = window.localStorage; } catch { return; }
  if (!store) return;
  if (S.firstRun) {
    const accent = store.getItem('accent');
    if (accent && /^#[0-9a-fA-F]{6}$/.test(accent)) S.data.appearance.accent = accent.toLowerCase();
    const layout = store.getItem('layout');
    if (layout === 'classic' || layout === 'modern') S.data.instancePage.layout = layout;
    flushSettings();
  }
  store.removeItem('accent');
  store.removeItem('layout');
}

function saveNow() {
  if (S.readOnly) return S.chain;
  const snapshot = JSON.parse(JSON.stringify(S.data));
  S.chain = S.chain
    .then(() => invoke('save_ui_settings', { settings: snapshot }))
    .catch((e) => showError(e));
  return S.chain;
}

function saveSettingsSoon() {
  if (S.readOnly) return;
  clearTimeout(S.timer);
  S.timer = setTimeout(() => { S.timer = null; saveNow(); }, 250);
}

function flushSettings() {
  if (S.readOnly) return S.chain;
  clearTimeout(S.timer);
  S.timer = null;
  return saveNow();
}

// Before the window closes: a waiting save goes out at once, and the saves already sent are waited for.
function flushPendingSave() {
  return S.timer ? flushSettings() : S.chain;
}

function getCfg(path) {
  let node = S.data;
  for (const key of path.split('.')) {
    if (!isPlainObject(node)) return undefined;
    node = node[key];
  }
  return node;
}

// Sets a key path in the page's copy, creating the objects on the way, without scheduling a save.
function putCfg(path, value) {
  const keys = path.split('.');
  let node = S.data;
  for (const key of keys.slice(0, -1)) {
    if (!isPlainObject(node[key])) node[key] = {};
    node = node[key];
  }
  node[keys[keys.length - 1]] = value;
}

function setCfg(path, value) {
  putCfg(path, value);
  saveSettingsSoon();
}

function peekMeta(id) {
  const all = S.data.instances;
  return isPlainObject(all) && isPlainObject(all[id]) ? all[id] : {};
}

function instMeta(id) {
  if (!isPlainObject(S.data.instances)) S.data.instances = {};
  if (!isPlainObject(S.data.instances[id])) S.data.instances[id] = {};
  return S.data.instances[id];
}

// ---- Themes ----

// The table stands in index.html, where the program's build reads the grounds of its window from.
const BUILTIN_THEMES = JSON.parse(document.getElementById('builtinThemes').textContent)
  .map((theme) => ({ radius: 12, density: 'comfortable', font: 'system', ...theme }));

async function loadThemes() {
  try {
    customThemes = (await invokeList('list_themes')).filter(isPlainObject);
  } catch {
    customThemes = [];
  }
  return customThemes;
}

function prefersDark() {
  return !window.matchMedia || window.matchMedia('(prefers-color-scheme: dark)').matches;
}

function findTheme(id) {
  return BUILTIN_THEMES.find((th) => th.id === id) || customThemes.find((th) => th.id === id);
}

function activeTheme() {
  const a = S.data.appearance || {};
  if (a.followSystem === true || a.theme === 'system') return findTheme(prefersDark() ? 'zarvo-violet' : 'light');
  return findTheme(a.theme) || findTheme('zarvo-violet');
}

function expandHex(color) {
  if (typeof color !== 'string') return null;
  if (/^#[0-9a-fA-F]{6}$/.test(color)) return color.toLowerCase();
  if (/^#[0-9a-fA-F]{3}$/.test(color)) return ('#' + color.slice(1).split('').map((c) => c + c).join('')).toLowerCase();
  return null;
}

function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function rgbToHsl([r, g, b]) {
  r /= 255; g /= 255; b /= 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l * 100];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h;
  if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return [h * 60, s * 100, l * 100];
}

function hsl(h, s, l) {
  return `hsl(${h.toFixed(1)}, ${s.toFixed(1)}%, ${l.toFixed(1)}%)`;
}

function hslToRgb(h, s, l) {
  s /= 100; l /= 100;
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  return [0, 8, 4].map((n) => Math.round(255 * (l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1)))));
}

const rgbToHex = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// WCAG relative luminance and contrast ratio of sRGB colours given as [r, g, b].
function relLuminance(rgb) {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrastRatio(a, b) {
  const [hi, lo] = [relLuminance(a), relLuminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// `share` of colour a over colour b, as a translucent tint of a painted on b.
const mixRgb = (a, b, share) => a.map((v, i) => v * share + b[i] * (1 - share));

// The first of `texts` that reads at 4.5:1 on the colour that `share` of `tint` gives over `ground` (all
// "#rrggbb"); failing all, the last. White or black always reads on some ground between them.
function textOnMix(tint, ground, share, texts) {
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const under = mixRgb(rgb(tint), rgb(ground), share);
  return texts.find((text) => contrastRatio(rgb(text), under) >= READABLE) ?? texts[texts.length - 1];
}

// Readable text: 4.5:1, aimed a little higher so that the browser's rounding of a tinted ground cannot take it below.
const READABLE = 4.55;
const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];

// The shade of hue h and saturation s nearest to lightness l that reads at 4.5:1 (or `least`) against every
// colour of `others`: the lightness moves away from them (up from dark ones, down from light ones) until it does.
function readableShade(h, s, l, others, least = READABLE) {
  const worst = (rgb) => Math.min(...others.map((o) => contrastRatio(rgb, o)));
  const up = worst(WHITE) >= worst(BLACK);
  for (let step = 0; step <= 200; step++) {
    const light = up ? Math.min(100, l + step / 2) : Math.max(0, l - step / 2);
    const rgb = hslToRgb(h, s, light);
    if (worst(rgb) >= least) return rgb;
    if (light === 0 || light === 100) break;
  }
  return up ? WHITE : BLACK;
}

// Whether rgb reads at 4.5:1 on every colour of `grounds`.
const readsOn = (rgb, grounds) => grounds.every((g) => contrastRatio(rgb, g) >= READABLE);

// The accent as a text on `ground` (both "#rrggbb"): as it is where it reads, else the shade of its hue nearest to
// it that does, so that a very light accent on a light ground still reads.
function accentOn(accent, ground) {
  const rgb = hexToRgb(accent);
  const under = [hexToRgb(ground)];
  if (readsOn(rgb, under)) return accent;
  const [h, s, l] = rgbToHsl(rgb);
  return rgbToHex(readableShade(h, s, l, under));
}

// Shades of hue h and saturation s, starting from lightness l, for text on the page's grounds and on its
// card-coloured surfaces: one shade for both where one reads on all of them, otherwise one measured against
// each (a theme may set light cards on a dark ground, where no colour reads on both).
function readableShades(h, s, l, page, cards) {
  const both = readableShade(h, s, l, [...page, ...cards]);
  if (readsOn(both, [...page, ...cards])) return [both, both];
  return [readableShade(h, s, l, page), readableShade(h, s, l, cards)];
}

// The same for a colour given as [r, g, b], kept as it is wherever it already reads.
function readableColors(rgb, page, cards) {
  if (readsOn(rgb, [...page, ...cards])) return [rgb, rgb];
  const [h, s, l] = rgbToHsl(rgb);
  const [onPage, onCards] = readableShades(h, s, l, page, cards);
  return [readsOn(rgb, page) ? rgb : onPage, readsOn(rgb, cards) ? rgb : onCards];
}

// A focus ring reads at 3:1 against the ground around it, aimed a little higher as for text.
const FOCUS_VISIBLE = 3.05;

// The focus ring of a theme with the accent `color`: the lighter accent, moved until it reads at 3:1 on the
// page's grounds (background and panels) and on card-coloured surfaces; one shade where one reads on both,
// otherwise one for each. Cards with an accent of their own keep the theme's ring, measured for its grounds.
function focusVars(color, colors) {
  const [h, s, l] = rgbToHsl(hexToRgb(expandHex(color) || '#8b5cf6'));
  const ground = (k, fallback) => hexToRgb(expandHex(colors?.[k]) || fallback);
  const page = [ground('bg', '#0d0b14'), ground('panel', '#15121f')];
  const cards = [ground('card', '#1b1729')];
  const light = Math.min(85, l + 12);
  let shades = [readableShade(h, s, light, [...page, ...cards], FOCUS_VISIBLE)];
  if (![...page, ...cards].every((g) => contrastRatio(shades[0], g) >= FOCUS_VISIBLE)) {
    shades = [readableShade(h, s, light, page, FOCUS_VISIBLE), readableShade(h, s, light, cards, FOCUS_VISIBLE)];
  }
  return { '--focus-page': rgbToHex(shades[0]), '--focus-card': rgbToHex(shades[shades.length - 1]) };
}

// Grounds as they may show over a background image or gradient: a surface painted with `veil` of its own colour
// let through, over anything from white to black. With no veil, the grounds themselves.
function veiled(grounds, veil) {
  if (!(veil > 0)) return grounds;
  return grounds.flatMap((g) => [g, mixRgb(WHITE, g, veil), mixRgb(BLACK, g, veil)]);
}

// The server console keeps its dark ground in every theme; its lines are measured against it.
const CONSOLE_GROUND = '#0b0912';

// The accent variables of one accent colour, against the theme colours `colors` (the theme shown when not given).
// Besides the accent's own shades, some are derived that are measured rather than assumed readable:
// --accent-text is the lighter accent, moved until it reads on the theme's grounds (the background, panels and
// an accent-tinted row), --accent-text-card the same on card-coloured surfaces (the same shade wherever one reads
// on both); --accent-console reads on the server console; --accent-deep is the dark shade with
// --on-accent-deep, white or black, whichever reads better on it, the shade darkened or lightened further until
// that reaches 4.5:1.
function accentVars(color, colors = activeTheme().colors, veil = 0) {
  const hex = expandHex(color) || '#8b5cf6';
  const rgb = hexToRgb(hex);
  const [h, s, l] = rgbToHsl(rgb);
  const luminance = (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 255;
  const ground = (k) => expandHex(colors?.[k]);
  const page = veiled(['bg', 'panel'].map(ground).filter(Boolean).map(hexToRgb), veil);
  const cards = veiled(['card'].map(ground).filter(Boolean).map(hexToRgb), veil);
  // An accent-tinted row lies on the background, or over a picture on every ground the veil lets through.
  const tintedOn = veil > 0 ? page : page.length ? page.slice(0, 1) : cards.slice(0, 1);
  const tinted = tintedOn.map((g) => mixRgb(rgb, g, 0.18));
  const light = Math.min(85, l + 12);
  const dark = Math.max(8, l - 18);
  const darkRgb = hslToRgb(h, s, dark);
  const onDeep = contrastRatio(WHITE, darkRgb) >= contrastRatio(BLACK, darkRgb) ? WHITE : BLACK;
  const [text, textCard] = page.length + cards.length
    ? readableShades(h, s, light, [...page, ...tinted], cards)
    : [hslToRgb(h, s, light), hslToRgb(h, s, light)];
  return {
    '--accent': hex,
    '--accent2': hsl(h, s, light),
    '--accent-dark': hsl(h, s, dark),
    '--on-accent': luminance > 0.6 ? '#000' : '#fff',
    '--accent-text': rgbToHex(text),
    '--accent-deep': rgbToHex(readableShade(h, s, dark, [onDeep])),
    '--on-accent-deep': rgbToHex(onDeep),
    '--accent-text-card': rgbToHex(textCard),
    '--accent-console': rgbToHex(readableShade(h, s, light, [hexToRgb(CONSOLE_GROUND)])),
  };
}

// The text colours of a theme, measured against the grounds they stand on, as a theme made by a user may set
// them too faint: text and dim text on the page and on card-coloured surfaces, the danger colour as text and as
// the fill of a button with its own text, the state badges on their tints, and the server console's lines on its
// ground. With a veil, the grounds are taken as they show over a background (see `veiled`).
function themeTextVars(colors, veil = 0) {
  const rgbOf = (k, fallback) => hexToRgb(expandHex(colors?.[k]) || fallback);
  const [bg, panel, card, line] = [rgbOf('bg', '#0d0b14'), rgbOf('panel', '#15121f'), rgbOf('card', '#1b1729'), rgbOf('line', '#2a2540')];
  const page = veiled([bg, panel], veil);
  const cardGrounds = veiled([card], veil);
  const [text, textCard] = readableColors(rgbOf('text', '#e8e6f2'), page, cardGrounds);
  // Card-coloured surfaces (buttons, the import choices) take the hover colour under the pointer, and the dim
  // and danger texts on them must read on it as well.
  const hovered = mixRgb(text, card, 0.09);
  const [dim, dimCard] = readableColors(rgbOf('dim', '#8c88a6'), page, [...cardGrounds, hovered]);
  const [danger, dangerCard] = readableColors(rgbOf('danger', '#ef4444'), page, [...cardGrounds, hovered]);
  const [star, starCard] = readableColors(hexToRgb('#ffd54a'), page, cardGrounds);
  // The danger fill is its dark shade, as the accent's deep one is, with the text that reads better on it.
  const [dh, ds, dl] = rgbToHsl(rgbOf('danger', '#ef4444'));
  const dangerDark = Math.max(8, dl - 18);
  const dangerFill = hslToRgb(dh, ds, dangerDark);
  const onDanger = contrastRatio(WHITE, dangerFill) >= contrastRatio(BLACK, dangerFill) ? WHITE : BLACK;
  // A badge is its colour's tint over the page, with a lighter shade of that colour as its text.
  const badge = (fill, share, color) => readableColors(hexToRgb(color), page.map((g) => mixRgb(hexToRgb(fill), g, share)), [])[0];
  const consoleGround = [hexToRgb(CONSOLE_GROUND)];
  const onConsole = (rgb) => readableColors(rgb, consoleGround, [])[0];
  return {
    '--text': rgbToHex(text.map(Math.round)),
    '--dim': rgbToHex(dim.map(Math.round)),
    '--text-card': rgbToHex(textCard.map(Math.round)),
    '--dim-card': rgbToHex(dimCard.map(Math.round)),
    '--danger-text': rgbToHex(danger.map(Math.round)),
    '--danger-text-card': rgbToHex(dangerCard.map(Math.round)),
    '--danger-deep': rgbToHex(readableShade(dh, ds, dangerDark, [onDanger])),
    '--on-danger-deep': rgbToHex(onDanger),
    '--star': rgbToHex(star.map(Math.round)),
    '--star-card': rgbToHex(starCard.map(Math.round)),
    '--badge-on': rgbToHex(badge('#22c55e', 0.25, '#4ade80').map(Math.round)),
    '--badge-busy': rgbToHex(badge('#f59e0b', 0.25, '#fbbf24').map(Math.round)),
    '--badge-off': rgbToHex(readableColors(dim, [line], [])[0].map(Math.round)),
    '--console-bg': CONSOLE_GROUND,
    // Light text stays the console's own where the theme's text is dark.
    '--console-text': rgbToHex(onConsole(readsOn(text, consoleGround) ? text : hexToRgb('#e8e6f2')).map(Math.round)),
    '--console-dim': rgbToHex(onConsole(dim).map(Math.round)),
    '--console-danger': rgbToHex(onConsole(danger).map(Math.round)),
  };
}

// Every colour variable of a theme, with `accent` in place of the theme's own accent when given; `veil` as for
// `veiled`, while a background shows through the surfaces.
function themeVars(colors, accent, veil = 0) {
  return {
    '--bg': colors.bg, '--panel': colors.panel, '--card': colors.card, '--line': colors.line, '--danger': colors.danger,
    ...themeTextVars(colors, veil),
    ...accentVars(accent || colors.accent, colors, veil),
    ...focusVars(accent || colors.accent, colors),
  };
}

// How much of a background shows through the page's surfaces under `appearance`: none without a background.
function backgroundVeil(a) {
  const bg = isPlainObject(a.background) ? a.background : {};
  const shown = bg.type === 'gradient' || (bg.type === 'image' && typeof bg.value === 'string' && bg.value !== '');
  return shown ? 1 - clampNum(bg.panelOpacity, 0.2, 1, 1) : 0;
}

function accentStyle(color) {
  return Object.entries(accentVars(color)).map(([k, v]) => `${k}: ${v}`).join('; ');
}

function setVars(vars, target = document.documentElement) {
  for (const [k, v] of Object.entries(vars)) target.style.setProperty(k, v);
}

const FONT_STACKS = {
  system: '"Segoe UI", system-ui, sans-serif',
  sans: 'Inter, "Helvetica Neue", Arial, sans-serif',
  serif: 'Georgia, "Times New Roman", serif',
  mono: 'Consolas, "SF Mono", "DejaVu Sans Mono", monospace',
  rounded: 'Nunito, "Varela Round", "SF Pro Rounded", system-ui, sans-serif',
};

function fontStack(family, custom) {
  if (family === 'custom') {
    const name = String(custom || '').replace(/[^\p{L}\p{N} _-]/gu, '').trim();
    return name ? `"${name}", ${FONT_STACKS.system}` : FONT_STACKS.system;
  }
  return FONT_STACKS[family] || FONT_STACKS.system;
}

const clampNum = (v, lo, hi, fallback) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback);

// The theme's colours and the sizes and font of the appearance settings, on the root; the colours in effect.
function applyLook() {
  const a = isPlainObject(S.data.appearance) ? S.data.appearance : {};
  const theme = activeTheme();
  const c = theme.colors;
  const accent = expandHex(/^#[0-9a-fA-F]{6}$/.test(a.accent || '') ? a.accent : c.accent) || '#8b5cf6';
  const root = document.documentElement;
  setVars(themeVars(c, accent, backgroundVeil(a)));
  root.style.colorScheme = theme.base === 'light' ? 'light' : 'dark';

  const radius = clampNum(a.radius, 0, 28, 12);
  const density = { compact: 0.78, comfortable: 1, spacious: 1.25 }[a.density] || 1;
  const size = clampNum(a.fontSize, 11, 22, 14);
  setVars({
    '--rs': String(radius / 12),
    '--d': String(density),
    '--fs': size + 'px',
    '--fz': String(size / 14),
    '--font': fontStack(a.fontFamily, a.customFont),
  });
  document.body.classList.toggle('flat', a.buttonStyle === 'flat');
  document.body.classList.toggle('no-anim', a.animations === false);
  return { bg: expandHex(c.bg) || '#0d0b14', accent };
}

function applyAppearance() {
  const a = isPlainObject(S.data.appearance) ? S.data.appearance : {};
  const { bg, accent } = applyLook();
  applyBackground(isPlainObject(a.background) ? a.background : {});
  applyZoom(clampNum(a.uiScale, 0.8, 1.5, 1));
  syncMenuColors(bg, accent);
  fitNavLabels();
}

// The page is shown only once it has its theme (index.html keeps it hidden until then). Before its settings
// load, the look is the one the native side read from the same settings at the page's start: its appearance
// settings and, for a custom theme, that theme. The settings and the themes loaded later replace both.
function applyStartLook() {
  const look = window.__BRIDGE__ && window.__BRIDGE__.startLook;
  if (isPlainObject(look)) {
    if (isPlainObject(look.appearance)) S.data.appearance = { ...S.data.appearance, ...look.appearance };
    if (isPlainObject(look.theme) && isPlainObject(look.theme.colors)) customThemes = [look.theme];
  }
  try {
    applyLook();
    // Drawn in the theme before being shown, so nothing fades over from the style sheet's own colours.
    void document.body.offsetWidth;
  } finally {
    document.documentElement.classList.add('themed');
  }
}

function applyBackground(bg) {
  const layer = $('#bgfx');
  const setShown = (on) => {
    document.body.classList.toggle('has-bg', on);
    setVars({
      '--surface-a': on ? Math.round(clampNum(bg.panelOpacity, 0.2, 1, 1) * 100) + '%' : '100%',
      '--glass': on ? '10px' : '0px',
    });
  };
  if (bg.type === 'gradient') {
    const g = isPlainObject(bg.gradient) ? bg.gradient : {};
    const angle = clampNum(g.angle, 0, 360, 0);
    layer.style.backgroundImage = `linear-gradient(${angle}deg, ${expandHex(g.from) || '#000000'}, ${expandHex(g.to) || '#000000'})`;
    layer.style.filter = '';
    layer.style.transform = '';
    shownBackground = null;
    setShown(true);
  } else if (bg.type === 'image' && typeof bg.value === 'string' && bg.value) {
    const blur = clampNum(bg.blur, 0, Infinity, 0);
    layer.style.filter = blur > 0 ? `blur(${blur}px)` : '';
    // A blurred image would show its soft edges; a slight zoom keeps them outside the window.
    layer.style.transform = blur > 0 ? 'scale(1.08)' : '';
    setShown(true);
    if (shownBackground === bg.value) return;
    const name = bg.value;
    shownBackground = name;
    invoke('get_background', { name })
      .then((url) => { if (shownBackground === name) layer.style.backgroundImage = `url("${String(url).replace(/["\\\n]/g, '')}")`; })
      .catch((e) => {
        if (shownBackground !== name) return;
        shownBackground = null;
        layer.style.backgroundImage = '';
        setShown(false);
        showError(e);
      });
  } else {
    layer.style.backgroundImage = '';
    layer.style.filter = '';
    layer.style.transform = '';
    shownBackground = null;
    setShown(false);
  }
}

let appliedZoom = 1;

// Zoom changes are sent one after another, so the last one asked for is the one that stays.
function applyZoom(factor) {
  const views = __BRIDGE__.webview;
  if (!views || factor === appliedZoom) return;
  appliedZoom = factor;
  zoomChain = zoomChain
    .then(() => views.getCurrentWebview().setZoom(factor))
    .catch((e) => showError(e));
}

// The generated in-game menu follows the theme, so the document keeps its colours current.
function syncMenuColors(bg, accent) {
  if (!isPlainObject(S.data.inGame)) S.data.inGame = {};
  const game = S.data.inGame;
  if (!isPlainObject(game.colors)) game.colors = {};
  if (game.colors.bg === bg && game.colors.accent === accent) return;
  game.colors.bg = bg;
  game.colors.accent = accent;
  saveSettingsSoon();
}

applyStartLook();

  Object.assign(window, {
    uiDefaults, S, isPlainObject, loadSettings, saveSettingsSoon, flushSettings, flushPendingSave, getCfg, putCfg,
    setCfg, peekMeta, instMeta, BUILTIN_THEMES, loadThemes, prefersDark, findTheme, activeTheme, expandHex,
    accentVars, themeVars, accentStyle, setVars, applyLook, applyAppearance, textOnMix, accentOn,
  });
})();
