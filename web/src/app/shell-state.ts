// Pieces of the shell's logic that do not need the DOM, kept apart so they can be tested alone.
import { pl, translate } from "../i18n";

export const BUSY = pl("Operacja jest już w toku.");

/** A one-at-a-time gate: the flag is taken before the first await, so two calls in one tick cannot both pass. */
export class Gate {
  private running = false;
  private waiting: (() => void)[] = [];
  get busy(): boolean {
    return this.running;
  }
  /** With `wait`, work that meets the gate held runs after the holder instead of being refused. */
  async run<T>(work: () => Promise<T>, onBusy: (busy: boolean) => void, busyError: () => Error, wait = false): Promise<T> {
    // Checked and taken in one continuation, so two woken waiters cannot both pass.
    if (wait) while (this.running) await new Promise<void>((resolve) => this.waiting.push(resolve));
    if (this.running) throw busyError();
    this.running = true;
    onBusy(true);
    try {
      return await work();
    } finally {
      this.running = false;
      onBusy(false);
      // Every waiter looks again; the first to start takes the gate, the rest wait for its end.
      for (const wake of this.waiting.splice(0)) wake();
    }
  }
}

/**
 * Long work runs beside the page in lanes of its own: one job of each service
 * and one file job at a time, none of them holding the page's gate, so a
 * contact can be logged while a comparison, an upload or an import runs.
 */
export type Lane = "qrz" | "lotw" | "eqsl" | "files";
const LANE_OF: Record<string, Lane> = {
  qrz_compare: "qrz",
  qrz_send_missing: "qrz",
  qrz_import_missing: "qrz",
  qrz_confirm: "qrz",
  lotw_send: "lotw",
  lotw_receive: "lotw",
  eqsl_send: "eqsl",
  eqsl_receive: "eqsl",
  fill_from_callsigns: "files",
  prepare_export: "files",
  publish_export: "files",
  back_up_now: "files",
  check_backup: "files",
};
/** The lane of a request, or undefined for short work that goes through the gate; an import's dry run is short. */
export function laneOf(request: { command: string; dry_run?: unknown }): Lane | undefined {
  if (request.command === "import_adif") return request.dry_run === true ? undefined : "files";
  return LANE_OF[request.command];
}
/** The confirmation services' lanes, whose jobs start in the confirmations dialog. */
export const SERVICE_LANES: Lane[] = ["qrz", "lotw", "eqsl"];
export const LANE_LABEL: Record<Lane, string> = { qrz: "QRZ", lotw: "LoTW", eqsl: "eQSL", files: pl("Pliki") };

/** The entry's and the contact editor's requests: one that meets a short request holding the gate waits for it. */
export const WAITS_FOR_GATE = new Set(["log_entry", "save", "delete", "trash_contacts", "restore_contacts"]);

/** The gates of the lanes, with the set of lanes that run now for whoever shows it. */
export class Lanes {
  private gates = new Map<Lane, Gate>();
  private listeners = new Set<(running: Lane[]) => void>();
  running(): Lane[] {
    return [...this.gates].filter(([, g]) => g.busy).map(([lane]) => lane);
  }
  busy(lane: Lane): boolean {
    return this.gates.get(lane)?.busy ?? false;
  }
  /** A second job of a lane that runs is refused with the gate's text; other lanes are not held. */
  run<T>(lane: Lane, work: () => Promise<T>, busyError: () => Error = () => new Error(translate(BUSY))): Promise<T> {
    let gate = this.gates.get(lane);
    if (!gate) this.gates.set(lane, (gate = new Gate()));
    return gate.run(work, () => this.tell(), busyError);
  }
  subscribe(listener: (running: Lane[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private tell(): void {
    const now = this.running();
    for (const l of this.listeners) l(now);
  }
}

/** The page's one set of lanes: the frame sends its long requests through it, and so do the file dialogs. */
export const lanes = new Lanes();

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
