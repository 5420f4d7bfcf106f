#!/usr/bin/env node
// Checks that every Polish text the page passes to translate/plural has its English
// row, that rows agree on placeholders, and that no row is left unused. Faults are
// printed as file:line: message; the exit status is 1 when there is any.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { pathToFileURL } from "node:url";

const STRING = String.raw`"(?:[^"\\\n]|\\.)*"`;
// Texts that read the same in both languages and stay as written.
export const UNTRANSLATED = new Set(["Polski", "English", "Your log is yours.", "WWW", "E-mail", "kelvorn", "73!", "MHz", "W", "QTH", "RST", "B4", "eQSL", "LoTW", "WSJT-X", "QSO", "CW", "ODX", "P2P", "SP", "LP", "Hamlib", "rigctld", "rotctld", "Radio · CAT", "WSJT-X · JTDX · MSHV", "Direct", "Internet", "Scan it in kelvorn on the phone: this computer's code and address at once."]);

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p));
    else if (/\.(ts|tsx)$/.test(name) && !/\.d\.ts$/.test(name)) out.push(p);
  }
  return out;
}

function lineOf(text, index) {
  let n = 1;
  for (let i = 0; i < index; i++) if (text.charCodeAt(i) === 10) n++;
  return n;
}

export function readDictionary(file) {
  const text = readFileSync(file, "utf8");
  const rows = new Map();
  const faults = [];
  const re = new RegExp(`(${STRING})\\s*:\\s*(${STRING})`, "g");
  for (const m of text.matchAll(re)) {
    const key = JSON.parse(m[1]);
    const value = JSON.parse(m[2]);
    const line = lineOf(text, m.index);
    if (rows.has(key)) faults.push({ file, line, message: `repeated row "${key}"` });
    rows.set(key, { value, line });
  }
  return { rows, faults };
}

function placeholders(s) {
  return [...s.matchAll(/\{(\d+)\}/g)].map((m) => m[1]);
}

export function check(srcDir, dictionaryFile) {
  const { rows, faults } = readDictionary(dictionaryFile);
  const used = new Set();
  const need = (key, file, line) => {
    used.add(key);
    if (!rows.has(key)) faults.push({ file, line, message: `no dictionary row for "${key}"` });
  };
  for (const file of walk(srcDir)) {
    if (file === dictionaryFile) continue;
    const text = readFileSync(file, "utf8");
    const rel = relative(process.cwd(), file);
    for (const m of text.matchAll(new RegExp(`\\b(?:translate|pl)\\(\\s*(${STRING})`, "g"))) {
      need(JSON.parse(m[1]), rel, lineOf(text, m.index));
    }
    for (const m of text.matchAll(new RegExp(`\\bplural\\(\\s*[^,()]+(?:\\([^()]*\\))?[^,()]*,\\s*(${STRING})\\s*,\\s*(${STRING})\\s*,\\s*(${STRING})`, "g"))) {
      need([m[1], m[2], m[3]].map((s) => JSON.parse(s)).join("|"), rel, lineOf(text, m.index));
    }
    // A text made at run time cannot be looked up: only literals, pl() tables and plain names.
    for (const m of text.matchAll(/\btranslate\(\s*(`|'|[^\s"`'][^,)]*?\+|[A-Za-z_$][\w$.]*\()/g)) {
      if (m[1].startsWith("pl(")) continue;
      faults.push({ file: rel, line: lineOf(text, m.index), message: "translate() needs a literal or a text marked with pl()" });
    }
    for (const m of text.matchAll(/\bplural\(\s*[^,]+,\s*(?![\s"])([^,)]+)/g)) {
      if (/export function plural/.test(text.slice(Math.max(0, m.index - 16), m.index + 7))) continue;
      faults.push({ file: rel, line: lineOf(text, m.index), message: `plural() needs three literal forms, not ${m[1].trim()}` });
    }
    if (file.endsWith(".tsx")) {
      for (const m of text.matchAll(/\b(title|aria-label|placeholder)="([^"]*)"/g)) {
        if (/\p{L}/u.test(m[2]) && !UNTRANSLATED.has(m[2])) {
          faults.push({ file: rel, line: lineOf(text, m.index), message: `${m[1]} "${m[2]}" is not passed through translate()` });
        }
      }
      for (const m of text.matchAll(/>([^<>{}`;=()]*)</g)) {
        const t = m[1].trim();
        const before = text[m.index - 1];
        const after = text[m.index + m[0].length];
        if (before === "=" || /&&|\|\||\?/.test(t) || (/^[\w$]+$/.test(t) && /[A-Z]/.test(after ?? ""))) continue;
        if (t === "" || !/\p{L}/u.test(t) || UNTRANSLATED.has(t)) continue;
        faults.push({ file: rel, line: lineOf(text, m.index), message: `JSX text "${t}" is not passed through translate()` });
      }
    }
  }
  for (const [key, { value, line }] of rows) {
    const rel = relative(process.cwd(), dictionaryFile);
    const keyPh = placeholders(key);
    const first = [...new Set(keyPh)];
    if (first.some((p, i) => p !== String(i))) faults.push({ file: rel, line, message: `placeholders of "${key}" are not numbered from {0} in order` });
    const a = [...new Set(keyPh)].sort().join(",");
    const b = [...new Set(placeholders(value))].sort().join(",");
    if (a !== b) faults.push({ file: rel, line, message: `row "${key}" has placeholders {${a}} but its English has {${b}}` });
    if (key.split("|").length === 3 && value.split("|").length !== 2) faults.push({ file: rel, line, message: `plural row "${key}" needs singular|plural` });
    if (!used.has(key)) faults.push({ file: rel, line, message: `row "${key}" is used by no code` });
  }
  return faults;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const src = process.argv[2] ?? "src";
  const dict = process.argv[3] ?? join(src, "dictionary.ts");
  const faults = check(src, dict);
  for (const f of faults) console.log(`${f.file}:${f.line}: ${f.message}`);
  if (faults.length) {
    console.log(`${faults.length} dictionary fault(s)`);
    process.exit(1);
  }
  console.log("dictionary: every text has its row");
}
