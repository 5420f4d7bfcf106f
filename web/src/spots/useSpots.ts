// What the panel and the Spots page share: the logbook's fields, the feed, the
// reduced spots with their marks, the filter and the picking rule.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc";
import { classify, readMark } from "./classify";
import { probeOf, reduceSpots, spotFields, spotSources } from "./fields";
import type { Item, SpotFilter } from "./filter";
import { useSpotFeed, type FeedState } from "./SpotFeed";
import { FILTER_KEY, readFilter, storedText, storeText } from "./storage";
import { spotId, type Source, type Spot, type SpotMark } from "./types";

// ---- the stored filter, one for every view ----
let filter: SpotFilter | null = null;
const filterListeners = new Set<() => void>();

export function currentFilter(): SpotFilter {
  if (!filter) filter = readFilter(storedText(FILTER_KEY));
  return filter;
}

export function setFilter(next: SpotFilter): void {
  filter = next;
  storeText(FILTER_KEY, JSON.stringify(next));
  for (const l of [...filterListeners]) l();
}

export function useSpotFilter(): [SpotFilter, (f: SpotFilter) => void] {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((n) => n + 1);
    filterListeners.add(l);
    return () => {
      filterListeners.delete(l);
    };
  }, []);
  return [currentFilter(), setFilter];
}

/** For tests: the next read comes from storage again. */
export function forgetFilter(): void {
  filter = null;
}

// ---- marks ----
type MarksState = { list: string; marks: Map<string, SpotMark> | null; failed: boolean };

/**
 * Asks `spot_marks` for the spots after each answer of the feed and whenever the
 * list, the log's version or the programs change; an answer for an older list
 * is dropped. After a failure the spots show unmarked.
 */
export function useSpotMarks(spots: Spot[], version: number, programsKey: string, shown: boolean, answer: unknown = null): { marks: Map<string, SpotMark>; pending: boolean } {
  const list = JSON.stringify(spots.map(probeOf));
  const [state, setState] = useState<MarksState>({ list: "", marks: null, failed: false });
  const seq = useRef(0);
  useEffect(() => {
    if (!shown || spots.length === 0) return;
    const ticket = ++seq.current;
    ipc.sendRequest<unknown[]>({ command: "spot_marks", spots: spots.map(probeOf) }).then(
      (answer) => {
        if (seq.current !== ticket) return;
        const marks = new Map<string, SpotMark>();
        const rows = Array.isArray(answer) ? answer : [];
        spots.forEach((s, i) => {
          const m = readMark(rows[i]);
          if (m) marks.set(spotId(s), m);
        });
        setState({ list, marks, failed: false });
      },
      () => seq.current === ticket && setState({ list, marks: new Map(), failed: true }),
    );
  }, [list, version, programsKey, shown, answer]);
  const known = state.marks ?? new Map<string, SpotMark>();
  // Marks of an older list still fit the spots they name; only a list never answered waits.
  return { marks: known, pending: state.marks === null && spots.length > 0 };
}

// ---- the clock ----
export function useNow(shown: boolean, ms = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!shown) return;
    setNow(Date.now());
    const t = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(t);
  }, [shown]);
  return now;
}

export interface SpotView {
  fields: string[];
  sources: Source[];
  feed: FeedState;
  spots: Spot[];
  items: Item[];
  marksPending: boolean;
  now: number;
}

export function useSpotView(props: { programs: unknown; stationCall: string; version: number; shown: boolean }): SpotView {
  const programsKey = JSON.stringify(props.programs ?? []);
  const fields = useMemo(() => spotFields(props.programs, props.stationCall), [programsKey, props.stationCall]);
  const sources = useMemo(() => spotSources(fields), [fields.join("\n")]);
  const feed = useSpotFeed(sources, props.shown);
  const spots = useMemo(() => (feed.answer ? reduceSpots(feed.answer.spots, fields) : []), [feed.answer, fields]);
  const { marks, pending } = useSpotMarks(spots, props.version, programsKey, props.shown, feed.answer);
  useNow(props.shown);
  // Ages from the page's clock at each render: the feed and the 30 s tick render.
  const now = Date.now();
  const items = spots.map((spot) => ({ spot, cls: classify(spot, marks.get(spotId(spot)), now) }));
  return { fields, sources, feed, spots, items, marksPending: pending, now };
}

// ---- picking ----
// Long enough to read the question, look at the entry and decide.
export const CONFIRM_MS = 10_000;

/**
 * A click hands the spot over; when the entry declines, the question stays on that spot
 * until the entry changes or 10 s pass, and a second click on it meanwhile confirms.
 */
export function usePick(take: (spot: Spot, confirmed: boolean) => boolean, entryKey: string): { asked: string | null; pick: (spot: Spot) => void } {
  const [question, setQuestion] = useState<{ id: string; at: number; entry: string } | null>(null);
  useEffect(() => {
    if (!question) return;
    const t = window.setTimeout(() => setQuestion(null), CONFIRM_MS);
    return () => window.clearTimeout(t);
  }, [question]);
  // A question about the entry as it stood: once the entry is another, it is no longer asked.
  const asked = question && question.entry === entryKey ? question : null;
  const pick = (spot: Spot) => {
    const id = spotId(spot);
    const confirmed = asked !== null && asked.id === id && Date.now() - asked.at <= CONFIRM_MS;
    if (take(spot, confirmed)) setQuestion(null);
    else setQuestion({ id, at: Date.now(), entry: entryKey });
  };
  return { asked: asked?.id ?? null, pick };
}
