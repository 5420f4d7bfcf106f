// The confirmations dialogs the frame shows, and the service jobs each one
// started: a dialog closed while its job runs is kept hidden until it ends.
import { useEffect, useRef, useState } from "preact/hooks";
import type { MutableRef } from "preact/hooks";
import { translate } from "../i18n";
import { CONFIRMATIONS_EVENT, type ConfirmationsRequest, type ConfirmationsTab } from "../log/ConfirmationsDialog";
import { LANE_LABEL, SERVICE_LANES, lanes, type Lane } from "./shell-state";

export function useConfirmations(running: Lane[], confirmationsOpen: MutableRef<boolean>, setNotice: (text: string) => void) {
  // The confirmations dialog, opened from the Log's toolbar or the palette.
  // Closed while a service job it started runs, it is only hidden: the job's
  // outcome lands in its tab, and opening the dialog again shows it there. A
  // dialog opened for chosen contacts or a file meanwhile is one of its own, so
  // the hidden one keeps its job's tab until it is shown and closed again.
  type ShownConfirmations = { request: ConfirmationsRequest; key: number; hidden: boolean; asked?: { tab: ConfirmationsTab; n: number }; started: Lane[] };
  const [confirmations, setConfirmations] = useState<ShownConfirmations[]>([]);
  confirmationsOpen.current = confirmations.some((c) => !c.hidden);
  useEffect(() => {
    let opened = 0;
    const open = (e: Event) => {
      const request = (e as CustomEvent<ConfirmationsRequest>).detail;
      const plain = request.rows.length === 0 && !request.scope && request.file === undefined;
      setConfirmations((all) => {
        const kept = all.filter((c) => c.hidden);
        const last = kept[kept.length - 1];
        if (plain && last)
          return [...kept.slice(0, -1), { ...last, hidden: false, asked: request.tab ? { tab: request.tab, n: ++opened } : last.asked }];
        return [...kept, { request, key: ++opened, hidden: false, started: [] }];
      });
    };
    window.addEventListener(CONFIRMATIONS_EVENT, open);
    return () => window.removeEventListener(CONFIRMATIONS_EVENT, open);
  }, []);
  const closeConfirmations = () =>
    setConfirmations((all) =>
      all.flatMap((c) => (c.hidden ? [c] : c.started.some((l) => lanes.busy(l)) ? [{ ...c, hidden: true }] : [])),
    );
  // A job started while a dialog is in sight is that dialog's; one that ends
  // behind a hidden dialog says where its outcome is.
  const servicesRunning = useRef<Lane[]>([]);
  useEffect(() => {
    const now = running.filter((l) => SERVICE_LANES.includes(l));
    const ended = servicesRunning.current.filter((l) => !now.includes(l));
    const started = now.filter((l) => !servicesRunning.current.includes(l));
    servicesRunning.current = now;
    if (started.length > 0)
      setConfirmations((all) => all.map((c) => (c.hidden ? c : { ...c, started: [...new Set([...c.started, ...started])] })));
    const behind = confirmations.filter((c) => c.hidden).flatMap((c) => c.started);
    const theirs = ended.filter((l) => behind.includes(l));
    if (theirs.length > 0)
      setNotice(translate("{0}: zakończone. Wynik jest w oknie Potwierdzenia.", { 0: theirs.map((l) => translate(LANE_LABEL[l])).join(", ") }));
  }, [running]);

  return { confirmations, closeConfirmations };
}
