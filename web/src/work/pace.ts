// The contest pace of the work facts: how many of the newest contacts began in
// the last 10 and 60 minutes, as hourly rates. Only the newest 60 rows are
// read, so a full hour is "60+" once every one of them is that recent.
import { useEffect, useRef, useState } from "preact/hooks";
import { ipc } from "../ipc";
import { currentQso, type QsoView } from "../types";

export const RECENT_ROWS = 60;

export interface Pace {
  /** Contacts begun in the last 10 minutes, times 6. */
  ten: number;
  /** Contacts begun in the last 60 minutes, or "60+". */
  sixty: string;
}

/** The pace of these start times (newest first or in any order) at `now` (ms); none when the last hour is empty. */
export function paceOf(starts: readonly string[], now: number): Pace | null {
  let ten = 0;
  let sixty = 0;
  for (const start of starts) {
    const at = Date.parse(start);
    if (Number.isNaN(at) || at > now) continue;
    const age = now - at;
    if (age <= 10 * 60_000) ten++;
    if (age <= 60 * 60_000) sixty++;
  }
  if (sixty === 0) return null;
  const all = sixty === starts.length && starts.length >= RECENT_ROWS;
  return { ten: ten * 6, sixty: all ? "60+" : String(sixty) };
}

interface RowsAnswer {
  rows: QsoView[];
}

function startOf(view: QsoView): string | null {
  return currentQso(view)?.start_utc ?? null;
}

/** The pace of the log's newest rows, read again when the data changes and once a minute while shown. */
export function usePace(visible: boolean, version: number): Pace | null {
  const [starts, setStarts] = useState<string[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const ticket = useRef(0);
  useEffect(() => {
    if (!visible) return;
    const mine = ++ticket.current;
    ipc
      .sendRequest<RowsAnswer>({ command: "rows", page: "active", sort: "time", descending: true, offset: 0, limit: RECENT_ROWS })
      .then((answer) => {
        if (mine !== ticket.current) return;
        setStarts(answer.rows.map(startOf).filter((s): s is string => s !== null));
        setNow(Date.now());
      })
      .catch(() => mine === ticket.current && setStarts([]));
  }, [visible, version]);
  useEffect(() => {
    if (!visible) return;
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, [visible]);
  return paceOf(starts, now);
}
