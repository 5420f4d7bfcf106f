// The counted-field check of the entry form: the page's copy of the back end's
// normalisation of one value of a field a program counts (a range of whole
// numbers, a list, or a pattern). Both run tests/rules/counted_fields.json.
import { translate } from "../i18n";
import { patternAccepts } from "./patterns";

export interface FieldValues {
  range?: [number, number] | null;
  list?: string[];
  pattern?: string | null;
}

const UINT32_MAX = 4_294_967_295;

// Unicode White_Space, which the back end trims (not \s: it holds U+FEFF and lacks U+0085).
const WHITE = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const WHITE_EDGES = new RegExp(`^[${WHITE}]+|[${WHITE}]+$`, "g");

/** Trims the Unicode White_Space the back end trims. */
function trimmed(text: string): string {
  return text.replace(WHITE_EDGES, "");
}

function asciiUpper(text: string): string {
  return text.replace(/[a-z]/g, (c) => c.toUpperCase());
}

/**
 * The value in its canonical form (trimmed, ASCII upper-cased, a range's number
 * in plain decimal), or null when it is not one of the values. The back end
 * measures the text in UTF-8 bytes: more than 32 is never a value.
 */
export function normalizeCounted(values: FieldValues, value: string): string | null {
  const text = asciiUpper(trimmed(value));
  const bytes = new TextEncoder().encode(text).length;
  if (bytes === 0 || bytes > 32) return null;
  if (values.range) {
    const digits = text.startsWith("+") ? text.slice(1) : text;
    if (digits === "" || !/^[0-9]+$/.test(digits)) return null;
    let n = 0;
    for (const c of digits) {
      n = n * 10 + Number(c);
      if (n > UINT32_MAX) return null;
    }
    if (n < values.range[0] || n > values.range[1]) return null;
    return String(n);
  }
  if (values.list && values.list.length > 0) return values.list.includes(text) ? text : null;
  return text;
}

/**
 * Whether the value counts: its normalised form, and for a pattern the pattern's
 * verdict on it (a pattern the page may not run judges nothing).
 */
export function countedValue(values: FieldValues, value: string): { counts: boolean; normalized: string | null } {
  const normalized = normalizeCounted(values, value);
  if (normalized === null) return { counts: false, normalized };
  if (!values.range && !(values.list && values.list.length) && values.pattern) {
    const verdict = patternAccepts(values.pattern, normalized);
    return { counts: verdict !== false, normalized };
  }
  return { counts: true, normalized };
}

/** The hint beside a value that none of the program's values takes; null when it counts or is blank. */
export function countedHint(values: FieldValues, value: string): string | null {
  if (value.trim() === "") return null;
  return countedValue(values, value).counts ? null : translate("Nie liczy się: {0}", { 0: value.trim() });
}
