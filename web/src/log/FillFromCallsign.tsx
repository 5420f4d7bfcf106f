// The country fill of the whole log: what the survey found, then one batch of
// corrections with a progress bar.
import { useState } from "preact/hooks";
import { formatNumber, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine, ModalDialog } from "../app/frames";
import { lanes } from "../app/shell-state";
import type { Survey } from "./statistics";
import { ProgressBar, useProgress } from "./Progress";

/** `onClose(changed)`: whether a fill ran, so that the opener reads its figures again. */
export function FillFromCallsign(props: { survey: Survey; onClose: (changed: boolean) => void }) {
  const s = props.survey;
  const [running, setRunning] = useState(false);
  const [corrected, setCorrected] = useState<number | null>(null);
  const [error, setError] = useState("");
  const progress = useProgress(running);
  const zones = Math.max(s.fields?.CQZ ?? 0, s.fields?.ITUZ ?? 0);

  const fill = async () => {
    setRunning(true);
    setError("");
    try {
      const answer = await lanes.run("files", () => ipc.sendRequest<{ corrected: number }>({ command: "fill_from_callsigns" }));
      setCorrected(answer.corrected);
    } catch (e) {
      setError(explainError(e));
    } finally {
      setRunning(false);
    }
  };
  const close = () => {
    if (!running) props.onClose(corrected !== null);
  };

  return (
    <ModalDialog title={translate("Uzupełnij kraj i strefy ze znaku")} onClose={close} className="fill-dialog">
      <p>
        {translate("{0} nie ma kraju. Kraj, kontynent i strefy wynikają ze znaku; stacje takie jak /MM zostają bez kraju.", {
          0: plural(s.without_entity, "łączność", "łączności", "łączności"),
        })}
      </p>
      <div class="import-summary">
        <div>
          <span>{translate("Dostanie kraj")}</span>
          <strong>{formatNumber(s.entities)}</strong>
        </div>
        <div>
          <span>{translate("Dostanie strefy CQ i ITU")}</span>
          <strong>{formatNumber(zones)}</strong>
        </div>
        <div>
          <span>{translate("Zostaje bez kraju")}</span>
          <strong>{formatNumber(s.unplaced)}</strong>
        </div>
      </div>
      <p class="muted small">
        {translate(
          "Uzupełniamy tylko puste pola: kraje i strefy z plików, z katalogu i wpisane ręcznie zostają. Każda łączność dostaje zwykłą poprawkę, widoczną w jej historii i na innych urządzeniach. Strefy wynikające ze znaku są przybliżeniem. Tabela prefiksów: {0}.",
          { 0: s.version },
        )}
      </p>
      {corrected !== null ? (
        <>
          <p class="import-done">{translate("Uzupełniono {0}.", { 0: plural(corrected, "łączność", "łączności", "łączności") })}</p>
          <div class="row end">
            <button type="button" class="primary" onClick={() => props.onClose(true)}>
              {translate("Gotowe")}
            </button>
          </div>
        </>
      ) : running ? (
        <ProgressBar event={progress} counts />
      ) : (
        <div class="row end">
          <button type="button" onClick={() => props.onClose(false)}>
            {translate("Anuluj")}
          </button>
          <button type="button" class="primary" disabled={s.completed === 0} onClick={fill}>
            {translate("Uzupełnij {0}", { 0: plural(s.completed, "łączność", "łączności", "łączności") })}
          </button>
        </div>
      )}
      <ErrorLine text={error} />
    </ModalDialog>
  );
}
