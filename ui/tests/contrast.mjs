// Measuring the page's texts against what they are seen on, for the contrast sweeps of the views.

// Custom themes made by the user: a warm light one with tinted surfaces, a grey dark one, a dark one whose cards
// are light and a light one whose cards are dark, so that one colour cannot read on both grounds.
export const CUSTOM_THEMES = [
  { id: 'paper-sand', name: 'Paper sand', base: 'light',
    colors: { bg: '#fdf6e3', panel: '#eee8d5', card: '#e6dcc0', line: '#d3c9a8', text: '#073642', dim: '#586e75', accent: '#b58900', danger: '#dc322f' } },
  { id: 'slate-grey', name: 'Slate grey', base: 'dark',
    colors: { bg: '#2e3440', panel: '#3b4252', card: '#434c5e', line: '#4c566a', text: '#eceff4', dim: '#aab1c0', accent: '#88c0d0', danger: '#bf616a' } },
  { id: 'night-paper', name: 'Night paper', base: 'dark',
    colors: { bg: '#101216', panel: '#191c22', card: '#e8e4d8', line: '#3a3f4a', text: '#eceff4', dim: '#9aa0ab', accent: '#7aa2f7', danger: '#f7768e' } },
  { id: 'day-slate', name: 'Day slate', base: 'light',
    colors: { bg: '#f4f4f0', panel: '#ffffff', card: '#2b2f38', line: '#c9c9c0', text: '#1d1f24', dim: '#5c6068', accent: '#2f7d5b', danger: '#c0392b' } },
];

export const BUILTIN_THEME_IDS = ['zarvo-violet', 'midnight', 'amoled', 'light'];

// Accents a user can pick: hues × saturations × lightness, the greys, the swatches offered beside the picker
// and colours testers found unreadable.
export const SWEEP_ACCENTS = (() => {
  const hex = (h, s, l) => {
    const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
    const f = (n) => {
      const k = (n + h / 30) % 12;
      return Math.round(255 * (l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)))).toString(16).padStart(2, '0');
    };
    return `#${f(0)}${f(8)}${f(4)}`;
  };
  const accents = [];
  for (let h = 0; h < 360; h += 30) for (const s of [100, 50]) for (const l of [15, 35, 55, 70, 85, 95]) accents.push(hex(h, s, l));
  for (let l = 0; l <= 100; l += 10) accents.push(hex(0, 0, l));
  accents.push('#8b5cf6', '#3b82f6', '#06b6d4', '#22c55e', '#eab308', '#f97316', '#ef4444', '#ec4899', '#a78bfa', '#94a3b8');
  return accents;
})();

// Runs in the page: reads every text below `root` that is shown, for each accent in turn, and returns those that
// read below 4.5:1 (3:1 for large text: 24 px, or 18.66 px bold): the text's computed colour (a field's
// placeholder when it is empty) against the colour it is seen on, the backgrounds of the element and its
// ancestors laid over each other from the first opaque one up, every colour of a gradient among them counted on
// its own. With `picture` (an [r, g, b] colour), a background picture of that colour lies under the page's
// content, as the background layer does. Disabled controls are left out, as inactive controls may be dim on
// purpose, and so are the logo and what is not shown until the pointer is over it (opacity 0). With `self`, the
// texts of the `root` element itself are read too. With `accents` null, the texts are read once in the colours
// they have now.
export function unreadableTexts([accents, root, picture = null, self = false]) {
  const rgba = (text) => {
    if (!/^(rgba?\(|color\(srgb )/.test(text)) throw new Error(`unexpected colour ${text}`);
    const v = text.replace(/^color\(srgb/, '').match(/[\d.e-]+/g).map(Number);
    const scale = text.startsWith('color(') ? 255 : 1;
    return [v[0] * scale, v[1] * scale, v[2] * scale, v[3] ?? 1];
  };
  const over = ([r, g, b, a], ground) => [r, g, b].map((v, i) => v * a + ground[i] * (1 - a));
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The colours of a gradient background, each a possible ground of the text over it.
  const gradientStops = (image) => (image.includes('gradient(') ? image.match(/rgba?\([^)]*\)|color\(srgb [^)]*\)/g) || [] : []);
  const picturedBody = picture && document.body.classList.contains('has-bg');
  // Every ground the text of `node` may be seen on.
  const groundsOf = (node) => {
    const layers = [];
    let base = [[255, 255, 255]];
    for (let n = node; n; n = n.parentElement) {
      if (picturedBody && n === document.body) {
        base = [picture];
        break;
      }
      const style = getComputedStyle(n);
      const stops = gradientStops(style.backgroundImage).map(rgba);
      if (stops.length) {
        layers.push(stops);
        if (stops.every((stop) => stop[3] === 1)) break;
      }
      const layer = rgba(style.backgroundColor);
      layers.push([layer]);
      if (layer[3] === 1) break;
    }
    return layers.reverse().reduce((grounds, options) => grounds.flatMap((g) => options.map((o) => over(o, g))), base);
  };
  const opacityOf = (node) => {
    let o = 1;
    for (let n = node; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const large = (node) => {
    const style = getComputedStyle(node);
    const size = parseFloat(style.fontSize);
    return size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
  };
  const texts = [];
  for (const node of document.querySelectorAll(self ? `${root}, ${root} *` : `${root} *`)) {
    if (!node.checkVisibility({ visibilityProperty: true, opacityProperty: true }) || node.closest(':disabled, .brand, .mp-logo')) continue;
    if (node.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]):not([type=file]), textarea')) {
      if (node.value) texts.push([node, null, node.value]);
      else if (node.placeholder) texts.push([node, '::placeholder', node.placeholder]);
    } else if (node.matches('select') || [...node.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim())) {
      texts.push([node, null, node.matches('select') ? node.selectedOptions[0]?.textContent ?? '' : node.textContent]);
    }
  }
  // Every text is measured with a black and a white accent, which differ in every shade taken from the accent;
  // only the texts whose colours differ between those two depend on the accent and are measured with the rest.
  const probes = ['#000000', '#ffffff'];
  const failures = [];
  const seen = texts.map(() => new Set());
  const measure = (accent, list) => {
    if (accent !== null) {
      S.data.appearance.accent = accent;
      // The colours alone: the rest of the appearance (the background, the zoom) does not change with the accent.
      applyLook();
    }
    // The colours as they end, not half-way through their transition.
    for (const animation of document.getAnimations()) animation.finish();
    for (const i of list) {
      const [node, pseudo, text] = texts[i];
      const need = large(node) ? 3 : 4.5;
      const color = getComputedStyle(node, pseudo).color;
      const [r, g, b, a] = rgba(color);
      const alpha = a * opacityOf(node);
      const grounds = groundsOf(node);
      seen[i].add(color + grounds.map((ground) => ground.map(Math.round).join()).join('|'));
      for (const ground of grounds) {
        const fg = over([r, g, b, alpha], ground);
        const k = ratio(fg, ground);
        if (k < need) {
          const what = `${node.tagName.toLowerCase()}${node.id ? '#' + node.id : ''}${[...node.classList].map((c) => '.' + c).join('')}${pseudo || ''}`;
          failures.push(`${accent} ${what} "${text.trim().slice(0, 32)}": ${fg.map(Math.round)} on ${ground.map(Math.round)} reads at ${k.toFixed(2)}:1`);
          break;
        }
      }
    }
  };
  const all = texts.map((_, i) => i);
  if (accents === null) {
    measure(null, all);
    return { failures, texts: texts.length, dependent: 0 };
  }
  for (const accent of probes) measure(accent, all);
  const dependent = all.filter((i) => seen[i].size > 1);
  for (const accent of accents) if (!probes.includes(accent)) measure(accent, dependent);
  return { failures, texts: texts.length, dependent: dependent.length };
}

// Runs in the page: marks one shown, enabled element under `root` of each kind that a :hover rule of the page's
// style sheets restyles (the part of the rule's selector before ":hover" names what the pointer is over) with
// data-hover-probe="0", "1", …, and returns how many it marked. Elements of one kind have the same tag, classes
// and hover rules, so a hundred list rows cost one probe.
export function markHoverTargets(root) {
  for (const old of document.querySelectorAll('[data-hover-probe]')) old.removeAttribute('data-hover-probe');
  // The selectors of a list, split at the commas outside parentheses.
  const split = (list) => {
    const out = [];
    let depth = 0;
    let from = 0;
    for (let i = 0; i < list.length; i++) {
      if (list[i] === '(') depth++;
      else if (list[i] === ')') depth--;
      else if (list[i] === ',' && depth === 0) {
        out.push(list.slice(from, i));
        from = i + 1;
      }
    }
    return [...out, list.slice(from)].map((part) => part.trim());
  };
  const hovered = new Set();
  const walk = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules) walk(rule.cssRules);
      if (!rule.selectorText) continue;
      for (const selector of split(rule.selectorText)) {
        const at = selector.indexOf(':hover');
        const before = at > 0 ? selector.slice(0, at).trim() : '';
        if (before && !/[>+~]$/.test(before)) hovered.add(before);
      }
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  const selectors = [...hovered].filter((sel) => {
    try {
      document.querySelector(sel);
      return true;
    } catch {
      return false;
    }
  });
  const kinds = new Set();
  let marked = 0;
  for (const node of document.querySelectorAll(`${root} *`)) {
    const rules = selectors.filter((sel) => node.matches(sel));
    if (!rules.length || node.matches(':disabled') || !node.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
    const kind = [node.tagName, ...[...node.classList].sort(), '|', ...rules].join(' ');
    if (kinds.has(kind)) continue;
    kinds.add(kind);
    node.dataset.hoverProbe = String(marked++);
  }
  return marked;
}

// With each of `accents`, puts the pointer over each element markHoverTargets marks under `root` and reads the
// texts of that element and below it as unreadableTexts does; the failures, each named by `label`. The pointer
// goes back to where it was (as far as the page saw it move, see trackPointer).
export async function hoverFailures(page, root, accents, picture, label) {
  const failures = [];
  const [x, y] = await page.evaluate(() => window.__pointerAt || [0, 0]);
  const before = await page.evaluate(() => S.data.appearance.accent);
  for (const accent of accents) {
    await page.evaluate((a) => { S.data.appearance.accent = a; applyLook(); }, accent);
    failures.push(...(await hoverFailuresNow(page, root, picture, `${label} ${accent}`)));
  }
  // The accent as it was, so that what the sweep reads next is drawn as it would have been without this.
  await page.evaluate((a) => { S.data.appearance.accent = a; applyLook(); }, before);
  await page.mouse.move(x, y);
  return failures;
}

// Makes the page remember where the pointer last was, for hoverFailures to put it back.
export async function trackPointer(page) {
  await page.evaluate(() => addEventListener('mousemove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; }, true));
}

async function hoverFailuresNow(page, root, picture, label) {
  const failures = [];
  const count = await page.evaluate(markHoverTargets, root);
  for (let i = 0; i < count; i++) {
    const probe = `[data-hover-probe="${i}"]`;
    const handle = await page.$(probe);
    if (!handle) continue;
    try {
      await handle.hover({ timeout: 1000 });
    } catch {
      // Covered by another element or gone: the pointer cannot be over it.
      continue;
    }
    const what = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      if (!node || !node.matches(':hover')) return null;
      return `${node.tagName.toLowerCase()}${node.id ? '#' + node.id : ''}${[...node.classList].map((c) => '.' + c).join('')}`;
    }, probe);
    if (!what) continue;
    const seen = await page.evaluate(unreadableTexts, [null, probe, picture, true]);
    failures.push(...seen.failures.map((f) => `${label}, pointer over ${what}: ${f.replace(/^null /, '')}`));
  }
  return failures;
}

// Saves the custom themes through the page, runs `body`, and puts the appearance and the themes back.
export async function withCustomThemes(page, body) {
  const saved = await page.evaluate(() => structuredClone(S.data.appearance));
  try {
    for (const theme of CUSTOM_THEMES) await page.evaluate((th) => invoke('save_theme', { theme: { format: 'zarvo-theme', version: 1, ...th } }), theme);
    await page.evaluate(() => loadThemes());
    return await body();
  } finally {
    await page.evaluate(async ([a, ids]) => {
      S.data.appearance = a;
      for (const id of ids) await invoke('delete_theme', { id });
      await loadThemes();
      applyAppearance();
    }, [saved, CUSTOM_THEMES.map((c) => c.id)]);
  }
}

// Shows the theme `id` with the appearance settings `extra` laid over the current ones.
export async function showTheme(page, id, extra = {}) {
  await page.evaluate(([theme, more]) => {
    S.data.appearance = { ...S.data.appearance, theme, followSystem: false, ...more };
    applyAppearance();
  }, [id, extra]);
}

// A summary of failures short enough to read: their count and an even sample of them.
export function failureReport(failures, limit = 60) {
  const step = Math.max(1, Math.ceil(failures.length / limit));
  return `${failures.length} texts read below their contrast, among them:\n${failures.filter((_, i) => i % step === 0).join('\n')}`;
}
