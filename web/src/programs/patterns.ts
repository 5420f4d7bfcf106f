import { translate } from "../i18n";

// The reference formats' and counted fields' patterns, as the entry form runs
// them. The back end admits only a small subset of regular expressions whose
// worst case in a backtracking engine is bounded; this is the same checker, so
// the page never hands the browser's engine a pattern it did not accept, and
// never a text longer than the longest code.

/** The longest code a pattern runs on. */
export const LONGEST_CODE = 128;
/** The most paths a pattern may give a backtracking engine over such a code. */
export const CHOICE_LIMIT = 100_000;

export const NOT_VALID = "reference pattern is not a valid expression";
export const NOT_ANCHORED = "reference pattern must be anchored with ^ and $";
export const CANNOT_RUN = "reference pattern uses syntax the entry form cannot run";
const TOO_LONG = "reference pattern is too long";

type Repeat = "once" | "optional" | "exact" | "range" | "star" | "plus" | "at_least";
interface Quantifier {
  repeat: Repeat;
  min: number;
  max: number;
}
interface Item {
  group: boolean;
  branches: Item[][];
  quantifier: Quantifier;
}

class Refused extends Error {}

const SPECIAL = "\\^$.|?*+()[]{}";
const special = (c: string) => SPECIAL.includes(c);
const digit = (c: string) => c >= "0" && c <= "9";
const upper = (c: string) => c >= "A" && c <= "Z";
const lower = (c: string) => c >= "a" && c <= "z";
function invalid(): never {
  throw new Refused(NOT_VALID);
}
const unbounded = (q: Quantifier) => q.repeat === "star" || q.repeat === "plus" || q.repeat === "at_least";

class Parser {
  private pos = 0;
  constructor(private readonly s: string) {}

  top(): Item[] {
    const seq = this.sequence(true);
    if (this.pos !== this.s.length) invalid();
    return seq;
  }

  private atEnd() {
    return this.pos >= this.s.length;
  }
  private peek() {
    return this.s[this.pos];
  }

  private sequence(topLevel: boolean): Item[] {
    const seq: Item[] = [];
    while (!this.atEnd()) {
      const c = this.peek();
      if (c === ")") break;
      if (c === "|") {
        if (topLevel) throw new Refused(NOT_ANCHORED);
        break;
      }
      seq.push(this.item());
    }
    return seq;
  }

  private item(): Item {
    const it: Item = { group: false, branches: [], quantifier: { repeat: "once", min: 1, max: 1 } };
    const c = this.s[this.pos++];
    if (c === "(") {
      if (!this.atEnd() && this.peek() === "?") {
        if (this.s[this.pos + 1] === ":") this.pos += 2;
        else invalid();
      }
      it.group = true;
      it.branches.push(this.sequence(false));
      while (!this.atEnd() && this.peek() === "|") {
        this.pos++;
        it.branches.push(this.sequence(false));
      }
      if (this.atEnd() || this.peek() !== ")") invalid();
      this.pos++;
    } else if (c === "[") {
      this.charClass();
    } else if (c === "\\") {
      this.escape();
    } else if (c !== "." && special(c)) {
      invalid();
    }
    it.quantifier = this.quantifier();
    return it;
  }

  private escape() {
    if (this.atEnd()) invalid();
    const c = this.s[this.pos++];
    if ("dDwW".includes(c) || special(c) || c === "-" || c === "/") return;
    invalid();
  }

  private charClass() {
    if (!this.atEnd() && this.peek() === "^") this.pos++;
    let empty = true;
    for (;;) {
      if (this.atEnd()) invalid();
      const c = this.s[this.pos++];
      if (c === "]") break;
      empty = false;
      if (c === "\\") {
        this.escape();
        continue;
      }
      if (special(c) || c === "-") invalid();
      if (!this.atEnd() && this.peek() === "-") {
        this.pos++;
        if (this.atEnd()) invalid();
        const hi = this.s[this.pos++];
        const sameKind = (digit(c) && digit(hi)) || (upper(c) && upper(hi)) || (lower(c) && lower(hi));
        if (!sameKind || hi < c) invalid();
      }
    }
    if (empty) invalid();
  }

  private count(): number {
    let n = 0;
    let len = 0;
    while (!this.atEnd() && digit(this.peek())) {
      if (++len > 3) invalid();
      n = n * 10 + Number(this.peek());
      this.pos++;
    }
    if (len === 0 || n > LONGEST_CODE) invalid();
    return n;
  }

  private quantifier(): Quantifier {
    let q: Quantifier = { repeat: "once", min: 1, max: 1 };
    if (this.atEnd()) return q;
    const c = this.peek();
    if (c === "?") q = { repeat: "optional", min: 0, max: 1 };
    else if (c === "*") q = { repeat: "star", min: 0, max: 0 };
    else if (c === "+") q = { repeat: "plus", min: 1, max: 0 };
    else if (c === "{") {
      this.pos++;
      const n = this.count();
      if (this.atEnd()) invalid();
      if (this.peek() === "}") {
        q = { repeat: "exact", min: n, max: n };
      } else if (this.peek() === ",") {
        this.pos++;
        if (!this.atEnd() && this.peek() === "}") {
          q = { repeat: "at_least", min: n, max: 0 };
        } else {
          const m = this.count();
          if (m < n) invalid();
          q = { repeat: "range", min: n, max: m };
        }
        if (this.atEnd() || this.peek() !== "}") invalid();
      } else {
        invalid();
      }
    } else {
      return q;
    }
    this.pos++;
    if (!this.atEnd() && "?*+{".includes(this.peek())) invalid();
    return q;
  }
}

const capped = (v: number) => Math.min(v, CHOICE_LIMIT + 1);

function runnable(seq: Item[]): boolean {
  for (const it of seq) {
    if (!it.group) continue;
    const r = it.quantifier.repeat;
    if (r !== "once" && r !== "optional" && r !== "exact") return false;
    if (!it.branches.every(runnable)) return false;
  }
  return true;
}

/** The bound on the paths a backtracking engine explores (saturating past the limit). */
function choiceBound(seq: Item[]): number {
  let product = 1;
  for (const it of seq) {
    let c = 1;
    const q = it.quantifier;
    if (it.group) {
      let inner = 0;
      for (const b of it.branches) inner = capped(inner + choiceBound(b));
      if (q.repeat === "optional") c = capped(inner + 1);
      else if (q.repeat === "exact") for (let i = 0; i < q.min; i++) c = capped(c * inner);
      else c = inner;
    } else if (unbounded(q)) {
      c = LONGEST_CODE + 1;
    } else {
      c = q.max - q.min + 1;
    }
    product = capped(product * c);
  }
  return product;
}

/** Why the entry form may not run `pattern`, or null when it may. */
export function patternRefusal(pattern: string): string | null {
  try {
    if (new TextEncoder().encode(pattern).length > 256) return TOO_LONG;
    if (!pattern.startsWith("^") || !pattern.endsWith("$")) return NOT_ANCHORED;
    const withoutGroups = pattern.split("(?:").join("");
    if (withoutGroups.includes("(?") || pattern.includes("[[:") || pattern.includes("\\A") || pattern.includes("\\z")) {
      return CANNOT_RUN;
    }
    for (const ch of pattern) {
      const code = ch.codePointAt(0) ?? 0;
      if (code < 0x20 || code > 0x7e) return NOT_VALID;
    }
    if (pattern.length < 2) return NOT_ANCHORED;
    const parsed = new Parser(pattern.slice(1, -1)).top();
    if (!runnable(parsed) || choiceBound(parsed) > CHOICE_LIMIT) return CANNOT_RUN;
    return null;
  } catch (e) {
    if (e instanceof Refused) return e.message;
    throw e;
  }
}

const compiled = new Map<string, RegExp | null>();

/**
 * Whether `text` matches `pattern`; null when the pattern is refused or the text
 * is longer than any code, so that nothing is judged.
 */
export function patternAccepts(pattern: string, text: string): boolean | null {
  if (text.length > LONGEST_CODE) return null;
  let re = compiled.get(pattern);
  if (re === undefined) {
    re = patternRefusal(pattern) === null ? new RegExp(pattern) : null;
    compiled.set(pattern, re);
  }
  return re ? re.test(text) : null;
}

/**
 * The hint beside a finished code that its program's format does not take:
 * only for a pattern the page may run and that matches its own example.
 */
export function unusualCode(format: { pattern: string; example: string } | null | undefined, code: string): string | null {
  if (!format || code === "") return null;
  if (patternAccepts(format.pattern, format.example) !== true) return null;
  return patternAccepts(format.pattern, code) === false ? translate("Nietypowy kod {0} · wzór {1}", { 0: code, 1: format.example }) : null;
}
