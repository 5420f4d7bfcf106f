// The question the window's close asks while a long write runs: going on is
// the default (the first button, Escape, the dialog's ×); closing stops the
// write where its last step was saved.
import { useEffect, useState } from "preact/hooks";
import { ipc } from "../ipc";
import { translate } from "../i18n";
import { ModalDialog } from "./frames";
import { closeQuestion, withProgress, type LongWrite } from "./long_writes";

export function CloseQuestion(props: { writes: LongWrite[]; onStay: () => void }) {
  const [writes, setWrites] = useState(props.writes);
  useEffect(() => setWrites(props.writes), [props.writes]);
  // The counts go on while the question waits; a write has one progress at a time.
  useEffect(() => {
    let end: (() => void) | undefined;
    let alive = true;
    ipc
      .listen("kelvorn-progress", (p) => setWrites((ws) => (ws.length === 1 ? [withProgress(ws[0], p)] : ws)))
      .then((stop) => (alive ? (end = stop) : stop()))
      .catch(() => undefined);
    return () => {
      alive = false;
      end?.();
    };
  }, []);
  return (
    <ModalDialog title={translate("Zamknąć program?")} onClose={props.onStay} className="close-question">
      {writes.map((w) => (
        <p key={w.id} class="close-question-text">
          {closeQuestion(w)}
        </p>
      ))}
      <div class="actions">
        <button type="button" class="primary" autoFocus onClick={props.onStay}>
          {translate("Pracuj dalej")}
        </button>
        <button type="button" class="danger" onClick={() => void ipc.invoke("close_window").catch(() => undefined)}>
          {translate("Zamknij i przerwij")}
        </button>
      </div>
    </ModalDialog>
  );
}
