// Pieces of the shell's logic that do not need the DOM, kept apart so they can be tested alone.
import { pl } from "../i18n";

export const BUSY = pl("Operacja jest już w toku.");

/** A one-at-a-time gate: the flag is taken before the first await, so two calls in one tick cannot both pass. */
export class Gate {
  private running = false;
  get busy(): boolean {
    return this.running;
  }
  async run<T>(work: () => Promise<T>, onBusy: (busy: boolean) => void, busyError: () => Error): Promise<T> {
    if (this.running) throw busyError();
    this.running = true;
    onBusy(true);
    try {
      return await work();
    } finally {
      this.running = false;
      onBusy(false);
    }
  }
}

/** Keeps only the newest answer of overlapping reads. */
export class Sequence {
  private n = 0;
  next(): number {
    return ++this.n;
  }
  /** Called on unmount, so late answers are dropped. */
  advance(): void {
    this.n++;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.n;
  }
}

/** Coalesces bursts of signals: one call after the burst has been quiet for the delay. */
export function debounce(fn: () => void, ms: number): { signal(): void; cancel(): void } {
  let t: ReturnType<typeof setTimeout> | undefined;
  return {
    signal() {
      if (t !== undefined) clearTimeout(t);
      t = setTimeout(() => {
        t = undefined;
        fn();
      }, ms);
    },
    cancel() {
      if (t !== undefined) clearTimeout(t);
      t = undefined;
    },
  };
}

/** The palette filter: every word of the query occurs in "label hint". */
export function paletteMatches(query: string, label: string, hint?: string): boolean {
  const hay = `${label} ${hint ?? ""}`.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== "")
    .every((w) => hay.includes(w));
}

export function isApple(): boolean {
  const p = `${navigator.platform ?? ""} ${navigator.userAgent ?? ""}`;
  return /Mac|iPhone|iPad/.test(p);
}

export interface Shortcut {
  key: string;
  shift?: boolean;
}

export function matchesShortcut(e: KeyboardEvent, s: Shortcut, apple = isApple()): boolean {
  const primary = apple ? e.metaKey : e.ctrlKey;
  const other = apple ? e.ctrlKey : e.metaKey;
  if (!primary || other || e.altKey) return false;
  if (e.shiftKey !== Boolean(s.shift)) return false;
  if (e.key.toLowerCase() === s.key) return true;
  return /^\d$/.test(s.key) && e.code === `Digit${s.key}`;
}

export function shortcutLabel(s: Shortcut, apple = isApple()): string {
  const key = s.key.length === 1 ? s.key.toUpperCase() : s.key;
  return apple ? `⌘${s.shift ? "⇧" : ""}${key}` : `Ctrl+${s.shift ? "Shift+" : ""}${key}`;
}
