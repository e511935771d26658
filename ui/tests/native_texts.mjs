// The texts the native side builds for the page to show, read from its sources: what command bodies and the
// subsystems they call throw or fail with, the recovery's texts, and the fixed texts of the modpack jobs.
// A text built with fmt reads as a page template, each {} as {0}, {1}, … in its order.

import fs from 'node:fs';
import path from 'node:path';
import { REPO_ROOT } from './harness.mjs';

// Folders whose every throw or failure text is meant for the page.
const PAGE_FOLDERS = ['app/src/commands', 'app/src/servers', 'app/src/ui_settings', 'app/src/bedrock', 'app/src/services'];
// Files of the core whose texts reach the page as they are: the staged change's (every file of it) and a few more.
const STAGED_CHANGE = (root) => fs.readdirSync(path.join(root, 'core/src/base')).filter((f) => f.startsWith('staged_'))
  .map((f) => `core/src/base/${f}`);
const CORE_FILES = (root) => [...STAGED_CHANGE(root), 'core/src/modpacks/modpack_parts.hpp', 'core/src/modpacks/legacy_update.cpp',
  'core/include/zarvo_core/instances/instance.hpp'];

const LITERAL = String.raw`"((?:[^"\\\n]|\\.)*)"`;
// A throw of an error type, a fail(…), a named text constant, or what a recovery's report says, each with its
// (possibly split) literal.
const TEXT_AT = new RegExp(String.raw`(?:throw\s+[A-Za-z_:]*(?:Error|Damage)\(|\bfail\(|constexpr std::string_view \w+\s*=|\breport\.what\s*=)`
  + String.raw`\s*(?:fmt::format\(\s*)?((?:${LITERAL}\s*)+)`, 'g');

const ESCAPES = { n: '\n', t: '\t', r: '\r', f: '\f', v: '\v' };
const unescape = (literal) => literal.replace(/\\(.)/g, (whole, c) => ESCAPES[c] ?? c);

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? sources(path.join(dir, d.name))
    : /\.(cpp|hpp)$/.test(d.name) ? [path.join(dir, d.name)] : []));
}

// Constants that are read, never shown: the agent name sent to services, lines of a server's log, a journal's mark.
const NOT_SHOWN = new Set(['Zarvo-Launcher/0.1.0 (Minecraft launcher, local server hosting; ', ' joined the game', ' left the game',
  'zarvo staged change ']);

// Each text once, with the first file it stands in.
export function nativeTexts(root = REPO_ROOT) {
  const files = [...PAGE_FOLDERS.flatMap((d) => sources(path.join(root, d))), ...CORE_FILES(root).map((f) => path.join(root, f))];
  const texts = new Map();
  for (const file of files) {
    for (const m of fs.readFileSync(file, 'utf8').matchAll(TEXT_AT)) {
      const joined = [...m[1].matchAll(new RegExp(LITERAL, 'g'))].map((x) => unescape(x[1])).join('');
      let i = 0;
      const key = joined.replace(/\{\}/g, () => `{${i++}}`);
      // Names of files and folders the code uses are no texts.
      if (!/[A-Za-z]{3}/.test(key) || !key.includes(' ')) continue;
      if (!NOT_SHOWN.has(key) && !texts.has(key)) texts.set(key, path.relative(root, file));
    }
  }
  return texts;
}

const FORMATTED = new RegExp(String.raw`fmt::format\(\s*((?:${LITERAL}\s*)+)`, 'g');

// Every text any native source builds with fmt, as a template, each once: those the German table holds are texts the
// page shows too, wherever in the native code they are built (a helper returning a failure's wording, not only a
// throw).
export function formattedTexts(root = REPO_ROOT) {
  const texts = new Map();
  for (const file of ['app/src', 'core/src'].flatMap((d) => sources(path.join(root, d)))) {
    for (const m of fs.readFileSync(file, 'utf8').matchAll(FORMATTED)) {
      let i = 0;
      const key = [...m[1].matchAll(new RegExp(LITERAL, 'g'))].map((x) => unescape(x[1])).join('').replace(/\{\}/g, () => `{${i++}}`);
      if (!texts.has(key)) texts.set(key, path.relative(root, file));
    }
  }
  return texts;
}
