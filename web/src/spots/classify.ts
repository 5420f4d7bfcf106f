// What a spot would bring, from its answer of `spot_marks`.
import type { Spot, SpotMark } from "./types";

export interface SpotClass {
  fresh: string[];
  /** Each reference's count of logged contacts, null without a mark. */
  counts: (number | null)[];
  news: string[];
  hot: boolean;
  dupe: boolean;
  minutes: number;
  old: boolean;
  gain: number;
}

/** Minutes since the spot, rounded, never below 0; `nowMs` is the page's clock. */
export function spotMinutes(at: number, nowMs: number): number {
  return Math.max(0, Math.round((nowMs / 1000 - at) / 60));
}

/** Without a mark (none asked yet, or the ask failed) a spot is neither hot nor a dupe: gain 1. */
export function classify(spot: Spot, mark: SpotMark | undefined, nowMs: number): SpotClass {
  const minutes = spotMinutes(spot.at, nowMs);
  const fresh = mark ? spot.references.filter((_, i) => mark.marks[i]?.count === 0).map((r) => r.code) : [];
  const counts = spot.references.map((_, i) => {
    const c = mark?.marks[i]?.count;
    return c !== undefined && c >= 0 ? c : null;
  });
  const news = mark ? mark.new_in : [];
  const hot = news.length > 0 || fresh.length > 0;
  const dupe = !hot && Boolean(mark?.b4);
  return { fresh, counts, news, hot, dupe, minutes, old: minutes > 15, gain: hot ? 2 + news.length + fresh.length / 10 : dupe ? 0 : 1 };
}

/** A mark read defensively: anything else is no mark. */
export function readMark(v: unknown): SpotMark | undefined {
  if (!v || typeof v !== "object") return undefined;
  const m = v as { marks?: unknown; new_in?: unknown; b4?: unknown };
  const marks = Array.isArray(m.marks) ? m.marks.map((x) => ({ count: typeof x?.count === "number" ? x.count : -1 })) : [];
  const news = Array.isArray(m.new_in) ? m.new_in.filter((x): x is string => typeof x === "string") : [];
  return { marks, new_in: news, b4: m.b4 === true };
}
