// The one spot source of the page: one `heard` answer per source list, shared by
// every view. An answer younger than 30 s is reused, a request in flight is
// joined, and while a view is shown the list is refreshed every minute while the
// page is visible. A source that failed keeps its last spots.
import { useEffect, useState } from "preact/hooks";
import { explainError } from "../errors";
import { ipc } from "../ipc";
import { sourceKey } from "./fields";
import { spotId, type Heard, type HeardAnswer, type HeardReference, type Source } from "./types";

export const REUSE_MS = 30_000;
export const REFRESH_MS = 60_000;
/** A failed feed's spots are carried only this long after they were heard. */
export const CARRY_S = 3_600;
/** A carried spot this close to a new one of the same call is that station, heard again. */
export const SAME_STATION_HZ = 1_000;

export interface FeedState {
  answer: HeardAnswer | null;
  /** The failure of the last request while no answer has arrived; "" otherwise. */
  error: string;
  /** Sources whose feed failed in the last answer (or whose request failed), with the error. */
  failed: Partial<Record<Source, string>>;
}

interface Entry {
  sources: Source[];
  state: FeedState;
  fetchedAt: number;
  inflight: Promise<void> | null;
  views: number;
  timer: number | undefined;
  listeners: Set<() => void>;
}

const entries = new Map<string, Entry>();

function entryOf(sources: Source[]): Entry {
  const key = sourceKey(sources);
  let e = entries.get(key);
  if (!e) {
    e = { sources, state: { answer: null, error: "", failed: {} }, fetchedAt: -Infinity, inflight: null, views: 0, timer: undefined, listeners: new Set() };
    entries.set(key, e);
  }
  return e;
}

function sourceOf(name: string): Source | undefined {
  const s = name.trim().toLowerCase();
  return s === "pota" || s === "wwff" ? s : undefined;
}

function fromSource(h: Heard, s: Source): boolean {
  return h.references.some((r) => (r.program.trim().toUpperCase() === "POTA" ? "pota" : "wwff") === s);
}

function sameCall(a: Heard, b: Heard): boolean {
  return a.call.trim().toUpperCase() === b.call.trim().toUpperCase();
}

function sameReference(a: HeardReference, b: HeardReference): boolean {
  return a.program.trim().toUpperCase() === b.program.trim().toUpperCase() && a.code.trim().toUpperCase() === b.code.trim().toUpperCase();
}

/**
 * The new answer's spots with the previous spots of the feeds that failed
 * now: only those heard within CARRY_S of the new answer's time, and none of a
 * station the new answer has within SAME_STATION_HZ, whose row takes the
 * failed feed's references instead.
 */
export function withCarried(previous: HeardAnswer, answer: HeardAnswer, failed: Source[]): Heard[] {
  const spots = answer.spots.map((h) => ({ ...h, references: [...h.references] }));
  const fresh = spots.length;
  const have = new Set(spots.map(spotId));
  for (const s of failed)
    for (const h of previous.spots) {
      if (!fromSource(h, s) || have.has(spotId(h)) || answer.at - h.at > CARRY_S) continue;
      const mine = h.references.filter((r) => fromSource({ ...h, references: [r] }, s));
      const again = spots.slice(0, fresh).find((n) => sameCall(n, h) && Math.abs(n.frequency_hz - h.frequency_hz) <= SAME_STATION_HZ);
      if (again) {
        for (const r of mine) if (!again.references.some((o) => sameReference(o, r))) again.references.push(r);
        continue;
      }
      spots.push(h);
      have.add(spotId(h));
    }
  return spots;
}

function readAnswer(v: unknown): HeardAnswer {
  const a = (v ?? {}) as Partial<HeardAnswer>;
  return {
    spots: Array.isArray(a.spots) ? a.spots : [],
    failed: Array.isArray(a.failed) ? a.failed : [],
    at: typeof a.at === "number" ? a.at : Math.floor(Date.now() / 1000),
  };
}

function publish(e: Entry, state: FeedState) {
  e.state = state;
  for (const l of [...e.listeners]) l();
}

/** Fetches unless a fresh answer exists; joins a request already under way. */
export function fetchSpots(sources: Source[], force = false): Promise<void> {
  const e = entryOf(sources);
  if (e.inflight) return e.inflight;
  if (!force && e.state.answer && Date.now() - e.fetchedAt < REUSE_MS) return Promise.resolve();
  const run = ipc
    .invoke("heard", { sources })
    .then(
      (v) => {
        const answer = readAnswer(v);
        const failed: Partial<Record<Source, string>> = {};
        for (const f of answer.failed) {
          const s = sourceOf(f.source);
          if (s) failed[s] = f.error;
        }
        // A feed that failed keeps the spots it gave last time, while they are recent.
        const previous = e.state.answer;
        if (previous) answer.spots = withCarried(previous, answer, Object.keys(failed) as Source[]);
        e.fetchedAt = Date.now();
        publish(e, { answer, error: "", failed });
      },
      (err) => {
        const text = explainError(err);
        if (e.state.answer) {
          const failed: Partial<Record<Source, string>> = {};
          for (const s of e.sources) failed[s] = text;
          publish(e, { ...e.state, failed });
        } else publish(e, { answer: null, error: text, failed: {} });
      },
    )
    .finally(() => {
      e.inflight = null;
    });
  e.inflight = run;
  return run;
}

function onVisibility() {
  if (document.visibilityState !== "visible") return;
  for (const e of entries.values()) if (e.views > 0) void fetchSpots(e.sources);
}

function attach(e: Entry): () => void {
  e.views++;
  if (e.views === 1) {
    if (![...entries.values()].some((x) => x !== e && x.views > 0)) document.addEventListener("visibilitychange", onVisibility);
    e.timer = window.setInterval(() => {
      if (document.visibilityState === "visible") void fetchSpots(e.sources);
    }, REFRESH_MS);
  }
  if (document.visibilityState === "visible") void fetchSpots(e.sources);
  return () => {
    e.views--;
    if (e.views === 0) {
      window.clearInterval(e.timer);
      e.timer = undefined;
      if (![...entries.values()].some((x) => x.views > 0)) document.removeEventListener("visibilitychange", onVisibility);
    }
  };
}

/** The feed of these sources; fetched and refreshed only while `shown`. */
export function useSpotFeed(sources: Source[], shown: boolean): FeedState {
  const key = sourceKey(sources);
  const [, setTick] = useState(0);
  useEffect(() => {
    if (key === "") return;
    const e = entryOf(sources);
    const l = () => setTick((n) => n + 1);
    e.listeners.add(l);
    return () => {
      e.listeners.delete(l);
    };
  }, [key]);
  useEffect(() => {
    if (key === "" || !shown) return;
    return attach(entryOf(sources));
  }, [key, shown]);
  return key === "" ? { answer: null, error: "", failed: {} } : entryOf(sources).state;
}

/** For tests: forgets every answer and timer. */
export function resetSpotFeed(): void {
  for (const e of entries.values()) window.clearInterval(e.timer);
  entries.clear();
  document.removeEventListener("visibilitychange", onVisibility);
}
