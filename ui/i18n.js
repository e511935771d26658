// Translation: the English text is the key; other languages map it to their text.

const I18N = {
  lang: 'en',
  de: {},
  missing: new Set(),
  staticNodes: [],
  staticAttrs: [],
};

const LANGS = [
  ['en', 'English'],
  ['de', 'Deutsch'],
];

// The rest is this script's own; what other scripts use is handed to window at its end.
(() => {
  'use strict';

function i18nTable(lang) {
  return lang === 'de' ? I18N.de : null;
}

// A key may say which of two things it stands for after a U+0004 ("View\u0004open a page"), so that one English
// word used for two things (the Library's "View", a button that opens a page) can read differently in another
// language. The text is shown without that part.
const I18N_CONTEXT = '\u0004';

function shownKey(key) {
  const at = key.indexOf(I18N_CONTEXT);
  return at < 0 ? key : key.slice(0, at);
}

function i18nLookup(table, key) {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// Fills {name} placeholders; a placeholder without a value stays as written.
// Letters written right to left and the characters that steer the writing direction: a value holding any of
// them could reorder the text around it, so it is set apart between a first-strong isolate and its end.
const BIDI_SENSITIVE = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]|[\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

function isolateBidi(value) {
  const text = String(value);
  return BIDI_SENSITIVE.test(text) ? `\u2068${text}\u2069` : text;
}

// Values are names from users and services as often as numbers: each is isolated from the text around it.
function fillPlaceholders(text, values) {
  if (values === undefined || values === null) return text;
  const vals = typeof values === 'object' ? values : [values];
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    if (!Object.prototype.hasOwnProperty.call(vals, name)) return whole;
    const v = vals[name];
    return v === undefined ? whole : isolateBidi(v);
  });
}

// The texts `t` made lately, each with the key and values it came from, so that a line showing one (the status
// line) can be drawn again in another language. Bounded: a text shown long after it was made is simply kept.
const I18N_MADE = new Map();
const I18N_MADE_CAP = 2000;

function t(key, values) {
  let text = String(key);
  if (I18N.lang !== 'en') {
    const hit = i18nLookup(i18nTable(I18N.lang), text);
    if (hit !== undefined) text = hit;
    else if (/[A-Za-z]{3}/.test(text)) I18N.missing.add(text);
  }
  if (text === String(key)) text = shownKey(text);
  const made = fillPlaceholders(text, values);
  const source = { key: String(key) };
  if (values !== undefined && values !== null) {
    source.values = Array.isArray(values) ? [...values] : typeof values === 'object' ? { ...values } : [values];
  }
  I18N_MADE.delete(made);
  I18N_MADE.set(made, source);
  if (I18N_MADE.size > I18N_MADE_CAP) I18N_MADE.delete(I18N_MADE.keys().next().value);
  return made;
}

// A text the native side built from one of `keys` (English templates with {0} to {3}) is translated as its
// template, the values it filled in kept as they came; a text that fits none stays as it is.
const I18N_TEMPLATES = new Map();

function templatePattern(key) {
  let pattern = I18N_TEMPLATES.get(key);
  if (!pattern) {
    const names = [];
    const source = key.split(/(\{[0-3]\})/).map((part, i) => {
      if (i % 2 === 0) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(part.slice(1, -1));
      return '(.*?)';
    }).join('');
    pattern = { re: new RegExp(`^${source}$`, 's'), names };
    I18N_TEMPLATES.set(key, pattern);
  }
  return pattern;
}

function tFilled(text, keys) {
  const value = String(text);
  for (const key of keys) {
    const { re, names } = templatePattern(key);
    const m = re.exec(value);
    if (!m) continue;
    const values = {};
    names.forEach((name, i) => { values[name] = m[i + 1]; });
    return t(key, values);
  }
  return value;
}

// Texts the native side builds and the page shows as they come (mostly errors). An error carries its context in
// front of its cause, joined with ": " ("downloading {url}: another program is downloading …"), so each link is
// translated on its own: as an entry of the table or as one of its templates, the values filled in kept.
// Every template of the table is compiled once and filed under the text it begins with (or, when it begins with a
// value, the text it ends with), so a link is tried against the few templates that can fit it.
const NATIVE_ANCHOR = 3;
const NATIVE_INDEX = new WeakMap();

function nativeIndex(table) {
  let index = NATIVE_INDEX.get(table);
  if (index) return index;
  index = { heads: new Map(), tails: new Map(), loose: [], joined: new Set() };
  const file = (map, anchor, key) => { if (!map.has(anchor)) map.set(anchor, []); map.get(anchor).push(key); };
  // The template with the most fixed text wins where two fit.
  const fixed = (key) => key.replace(/\{[0-3]\}/g, '').length;
  const keys = Object.keys(table).filter((key) => /\{[0-3]\}/.test(key) && !/\{(?![0-3]\})/.test(key)
    && /[A-Za-z]{3}/.test(key.replace(/\{[0-3]\}/g, ''))).sort((x, y) => fixed(y) - fixed(x));
  for (const key of keys) {
    const parts = key.split(/\{[0-3]\}/);
    const head = parts[0];
    const tail = parts[parts.length - 1];
    if (head.length >= NATIVE_ANCHOR) file(index.heads, head.slice(0, NATIVE_ANCHOR), key);
    else if (tail.length >= NATIVE_ANCHOR) file(index.tails, tail.slice(-NATIVE_ANCHOR), key);
    else index.loose.push(key);
    // A template that holds ": " in its own text reads as a whole, before the text is taken apart at it.
    if (parts.some((part) => part.includes(': '))) index.joined.add(key);
    templatePattern(key);
  }
  NATIVE_INDEX.set(table, index);
  return index;
}

// The table's template `link` is filled from, or null; with `joined`, only one that holds ": " itself.
function nativeTemplate(link, joined = false) {
  const index = nativeIndex(I18N.de);
  const fits = (key) => (!joined || index.joined.has(key)) && templatePattern(key).re.test(link);
  return (index.heads.get(link.slice(0, NATIVE_ANCHOR)) || []).find(fits)
    || (index.tails.get(link.slice(-NATIVE_ANCHOR)) || []).find(fits) || index.loose.find(fits) || null;
}

// One link of a native text, translated; null when it is neither an entry of the table nor one of its templates.
function nativeLink(link) {
  if (i18nLookup(I18N.de, link) !== undefined) return t(link);
  const key = nativeTemplate(link);
  return key === null ? null : tFilled(link, [key]);
}

// The links of a native text in the active language, or null when the page knows none of them. A known context
// is taken from the front; failing that, the cause behind the first context is looked at. Only the first
// NATIVE_LINKS links are looked at, so a long text from outside costs little.
const NATIVE_LINKS = 16;

function nativeChain(value, depth = 0) {
  if (depth >= NATIVE_LINKS) return null;
  // A whole text of the table may hold ": " itself.
  if (i18nLookup(I18N.de, value) !== undefined) return t(value);
  const joined = nativeTemplate(value, true);
  if (joined !== null) return tFilled(value, [joined]);
  let at = value.indexOf(': ');
  for (let tried = 0; at >= 0 && tried < NATIVE_LINKS; at = value.indexOf(': ', at + 1), tried++) {
    const head = nativeLink(value.slice(0, at));
    if (head === null) continue;
    const rest = value.slice(at + 2);
    return t('{0}: {1}', [head, nativeChain(rest, depth + 1) ?? rest]);
  }
  const whole = nativeLink(value);
  if (whole !== null) return whole;
  at = value.indexOf(': ');
  const cause = at < 0 ? null : nativeChain(value.slice(at + 2), depth + 1);
  return cause === null ? null : t('{0}: {1}', [value.slice(0, at), cause]);
}

// A native text in the active language, link by link; links that are known nowhere stay as they came. `wholes`
// are templates of a caller's own that are tried on the whole text first.
function tNative(text, wholes = []) {
  const value = String(text);
  if (wholes.some((key) => templatePattern(key).re.test(value))) return tFilled(value, wholes);
  return nativeChain(value) ?? value;
}

function tr(text) {
  if (typeof text !== 'string') return text;
  const hit = I18N.lang === 'en' ? undefined : i18nLookup(i18nTable(I18N.lang), text);
  return hit === undefined ? shownKey(text) : hit;
}

function locale() {
  return I18N.lang === 'de' ? 'de-DE' : 'en-US';
}

// Records the English texts of the static markup once, before anything is translated.
function indexStatic(root = document.body) {
  const skip = new Set(['SCRIPT', 'STYLE', 'TEXTAREA']);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentNode && skip.has(node.parentNode.nodeName)) continue;
    const text = node.nodeValue.trim();
    if (text) I18N.staticNodes.push({ node, text });
  }
  for (const elem of root.querySelectorAll('[title], [placeholder]')) {
    for (const attr of ['title', 'placeholder']) {
      const value = elem.getAttribute(attr);
      if (value !== null && value.trim()) I18N.staticAttrs.push({ el: elem, attr, value });
    }
  }
}

function retranslateStatic() {
  for (const { node, text } of I18N.staticNodes) {
    const cur = node.nodeValue;
    const lead = cur.match(/^\s*/)[0];
    const trail = cur.length > lead.length ? cur.match(/\s*$/)[0] : '';
    node.nodeValue = lead + tr(text) + trail;
  }
  for (const { el, attr, value } of I18N.staticAttrs) el.setAttribute(attr, tr(value));
}

// Texts the page built from table keys carry their key under this mark (see `el`), so that a language switch
// translates them where they stand: panels built once and open dialogs change language without losing what the
// user typed. A text changed since it was built no longer reads as its key's old translation and is left alone.
const I18N_KEY = Symbol('i18n key');

function translateIn(lang, key) {
  const hit = lang === 'en' ? undefined : i18nLookup(i18nTable(lang), key);
  return hit === undefined ? shownKey(key) : hit;
}

// Where a shown text came from, for drawing it again in another language. A text `t` filled from a template gives
// its key with its values, each value traced the same way, so a text made from made texts follows too. Any other
// text is, when `plain`, a key of its own (the status line translates what it is given: table keys and native
// messages), else a text from outside (a name, a title) kept exactly: a player called "Stop" stays "Stop", even
// though `t` may have made that very text from the key "Stop" a moment ago.
function textSource(text, plain) {
  const made = typeof text === 'string' ? I18N_MADE.get(text) : undefined;
  if (!made || (!made.values && !plain)) return plain ? { key: String(text) } : { raw: String(text) };
  if (!made.values) return { key: made.key };
  const values = Array.isArray(made.values) ? [] : {};
  for (const [name, value] of Object.entries(made.values)) values[name] = textSource(value, false);
  return { key: made.key, values };
}

function renderSource(lang, source) {
  if (Object.hasOwn(source, 'raw')) return source.raw;
  const text = translateIn(lang, source.key);
  if (!source.values) return text;
  const values = Array.isArray(source.values) ? [] : {};
  for (const [name, value] of Object.entries(source.values)) values[name] = renderSource(lang, value);
  return fillPlaceholders(text, values);
}

// Marks `node`'s `prop` as showing `source` (see `textSource`), so that a language switch draws it again.
function markSource(node, prop, source) {
  node[I18N_KEY] = { [prop]: source };
}

function retranslateBuilt(from) {
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.currentNode; node; node = walker.nextNode()) {
    const key = node[I18N_KEY];
    if (key === undefined) continue;
    if (node.nodeType === Node.TEXT_NODE) {
      if (node.nodeValue === translateIn(from, key)) node.nodeValue = tr(key);
      continue;
    }
    for (const [prop, text] of Object.entries(key)) {
      if (typeof text === 'string') {
        if (node[prop] === translateIn(from, text)) node[prop] = tr(text);
      } else if (node[prop] === renderSource(from, text)) {
        node[prop] = renderSource(I18N.lang, text);
      }
    }
  }
}

function setLanguage(code) {
  const from = I18N.lang;
  I18N.lang = LANGS.some(([c]) => c === code) ? code : 'en';
  document.documentElement.lang = I18N.lang;
  retranslateStatic();
  if (from !== I18N.lang) retranslateBuilt(from);
}

  Object.assign(window, {
    isolateBidi, t, tFilled, tNative, tr, locale, indexStatic, I18N_KEY, textSource, markSource, setLanguage,
  });
})();
