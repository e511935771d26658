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

function i18nTable(lang) {
  return lang === 'de' ? I18N.de : null;
}

function i18nLookup(table, key) {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// Fills {name} placeholders; a placeholder without a value stays as written.
function fillPlaceholders(text, values) {
  if (values === undefined || values === null) return text;
  const vals = typeof values === 'object' ? values : [values];
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    if (!Object.prototype.hasOwnProperty.call(vals, name)) return whole;
    const v = vals[name];
    return v === undefined ? whole : String(v);
  });
}

function t(key, values) {
  let text = String(key);
  if (I18N.lang !== 'en') {
    const hit = i18nLookup(i18nTable(I18N.lang), text);
    if (hit !== undefined) text = hit;
    else if (/[A-Za-z]{3}/.test(text)) I18N.missing.add(text);
  }
  return fillPlaceholders(text, values);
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

function tr(text) {
  if (I18N.lang === 'en' || typeof text !== 'string') return text;
  const hit = i18nLookup(i18nTable(I18N.lang), text);
  return hit === undefined ? text : hit;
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
  if (lang === 'en') return key;
  const hit = i18nLookup(i18nTable(lang), key);
  return hit === undefined ? key : hit;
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
      if (node[prop] === translateIn(from, text)) node[prop] = tr(text);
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
