import { UiDictionary } from "./dictionary";
import { shell, type ThemeName } from "./wire";

export type Language = "pl" | "en";
export type LanguageChoice = Language | "auto";
export type Theme = ThemeName | "system";

const LANGUAGE_KEY = "kelvorn.language";
const REOPEN_KEY = "kelvorn.language.reopen";
const THEME_KEY = "kelvorn.theme";

// Storage that is missing or refuses gives the defaults; nothing is reported.
function read(storage: () => Storage, key: string): string | null {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}
function write(storage: () => Storage, key: string, value: string | null): void {
  try {
    if (value === null) storage().removeItem(key);
    else storage().setItem(key, value);
  } catch {
    /* ignored: a preference that cannot be kept is not an error */
  }
}
const local = () => window.localStorage;
const session = () => window.sessionStorage;

export function storedLanguageChoice(): LanguageChoice {
  const v = read(local, LANGUAGE_KEY);
  return v === "pl" || v === "en" ? v : "auto";
}

export function resolveLanguage(choice: LanguageChoice, viewLanguage: string | undefined): Language {
  if (choice !== "auto") return choice;
  const lang = (viewLanguage || "pl").toLowerCase();
  return lang.startsWith("pl") ? "pl" : "en";
}

let current: Language = "pl";

export function currentLanguage(): Language {
  return current;
}
export function currentLocale(): string {
  return current === "en" ? "en-GB" : "pl-PL";
}
/** Fixes the language for this page life; called once by the start-up and by tests. */
export function useLanguageForPage(lang: Language): void {
  current = lang;
}

/** Marks a Polish text that is translated later, so the dictionary check can see it. */
export function pl<T extends string>(text: T): T {
  return text;
}

/** A name or label set in the page language's quotation marks: „…” in Polish, “…” in English. */
export function quoted(text: string): string {
  return current === "en" ? `\u201c${text}\u201d` : `\u201e${text}\u201d`;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export type Values = Record<string | number, unknown>;

/** The interface text for a Polish source text, with its placeholders filled in one pass. */
export function translate(text: string, values?: Values): string {
  const dict = UiDictionary as Record<string, string>;
  const template = current === "en" && Object.prototype.hasOwnProperty.call(dict, text) ? dict[text] : text;
  if (!values) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function formatNumber(n: number): string {
  return new Intl.NumberFormat(currentLocale()).format(n);
}

/** Which of the three Polish forms a count takes. */
export function polishForm(count: number): "one" | "few" | "many" {
  if (count === 1) return "one";
  const m10 = count % 10;
  const m100 = count % 100;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return "few";
  return "many";
}

export function plural(count: number, one: string, few: string, many: string): string {
  const n = formatNumber(count);
  if (current === "en") {
    const row = (UiDictionary as Record<string, string>)[`${one}|${few}|${many}`];
    if (row !== undefined) {
      const [singular, pluralForm] = row.split("|");
      return `${n} ${count === 1 ? singular : pluralForm}`;
    }
    return `${n} ${count === 1 ? one : many}`;
  }
  const form = polishForm(count);
  return `${n} ${form === "one" ? one : form === "few" ? few : many}`;
}

let reopenRead = false;
let reopenValue: string | null = null;

/** The page to open after a language reload; read once per page life. */
export function pageToReopen(): string | null {
  if (!reopenRead) {
    reopenRead = true;
    reopenValue = read(session, REOPEN_KEY);
    write(session, REOPEN_KEY, null);
  }
  return reopenValue;
}

export function setLanguage(choice: LanguageChoice, reopen?: string): void {
  const before = current;
  write(local, LANGUAGE_KEY, choice === "auto" ? null : choice);
  const next = resolveLanguage(choice, typeof navigator === "undefined" ? undefined : navigator.language);
  if (next === before) return;
  if (reopen) write(session, REOPEN_KEY, reopen);
  window.location.reload();
}

export function storedTheme(): Theme {
  const v = read(local, THEME_KEY);
  return v === "light" || v === "dark" ? v : "system";
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  write(local, THEME_KEY, theme === "system" ? null : theme);
  window.dispatchEvent(new CustomEvent("kelvorn-theme"));
  try {
    shell()?.setTheme(theme === "system" ? null : theme);
  } catch {
    /* the native theme is a courtesy; the page's own theme is already applied */
  }
}

export function isDark(): boolean {
  const attr = document.documentElement.getAttribute("data-theme");
  if (attr) return attr === "dark";
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}
