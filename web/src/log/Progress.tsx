// The one progress bar of the long log commands (the import, the country fill),
// fed by the shell's "kelvorn-progress" events while the owner is mounted.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc } from "../ipc";
import { progressEvent, progressShare, type ProgressEvent } from "./files";

/**
 * The latest progress event while `active`; null before the first one.
 *
 * The listener is attached once, when the owner mounts, and not when `active`
 * turns on: the command that reports progress is sent in the same moment, and a
 * listener attached only after that render could miss its first events.
 */
export function useProgress(active: boolean): ProgressEvent | null {
  const [event, setEvent] = useState<ProgressEvent | null>(null);
  const on = useRef(active);
  on.current = active;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void ipc
      .listen("kelvorn-progress", (detail) => {
        const e = progressEvent(detail);
        if (e && !gone && on.current) setEvent(e);
      })
      .then((s) => (gone ? s() : (stop = s)));
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  useEffect(() => {
    if (!active) setEvent(null);
  }, [active]);
  return active ? event : null;
}

export function ProgressBar(props: { event: ProgressEvent | null; counts?: boolean }) {
  const { value, label } = progressShare(props.event);
  const e = props.event;
  return (
    <div class="progress-line">
      <progress max={1} value={value} aria-label={translate(label)} />
      <span>{translate(label)}</span>
      {props.counts && e && e.total > 0 && <span class="mono">{`${formatNumber(e.done)} / ${formatNumber(e.total)}`}</span>}
    </div>
  );
}
