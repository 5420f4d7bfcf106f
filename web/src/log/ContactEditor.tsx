// The contact editor the log's panels open: the form of one contact, the
// question before changes are dropped, and the save.
import { useEffect, useRef, useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import { explainError } from "../errors";
import type { Qso } from "../types";
import { displayLocator } from "../locator";
import { CountryFields } from "../app/Country";
import { ErrorLine } from "../app/frames";
import { heldStart } from "../work/entry";
import { useVocabulary } from "../work/vocab";
import { editedQso, formOf, type QsoForm } from "./form";

export function ContactEditor(props: {
  base: Qso;
  busy: boolean;
  title: string;
  closeRequest: number;
  onKeepEditing: () => void;
  onSave: (q: Qso) => Promise<void>;
  onCancel: () => void;
  extra?: preact.ComponentChildren;
  /** Leaving asks even with the form untouched: saving is what the editor is for (a restore). */
  unsaved?: boolean;
}) {
  const [form, setForm] = useState<QsoForm>(() => formOf(props.base));
  const [error, setError] = useState("");
  const [asking, setAsking] = useState(false);
  const start = useRef(JSON.stringify(formOf(props.base)));
  const changed = props.unsaved === true || JSON.stringify(form) !== start.current;
  const timeError = heldStart(form.date.trim(), form.time.trim()) === undefined && (form.date !== formOf(props.base).date || form.time !== formOf(props.base).time);
  const vocab = useVocabulary();
  const submodes = vocab.submodes[form.mode.trim().toUpperCase()] ?? [];
  const submodeChoices = form.submode && !submodes.includes(form.submode) ? [form.submode, ...submodes] : submodes;
  const first = useRef(props.closeRequest);
  useEffect(() => {
    if (props.closeRequest === first.current) return;
    if (changed) setAsking(true);
    else props.onCancel();
  }, [props.closeRequest]);
  const input = (k: keyof QsoForm, label: string, cls = "") => (
    <label class={`field ${cls}`}>
      <span>{translate(label)}</span>
      <input name={k} value={k === "gridsquare" ? displayLocator(form[k]) : form[k]} onInput={(e) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  return (
    <form
      class="contact-editor"
      onSubmit={async (e) => {
        e.preventDefault();
        setError("");
        if (timeError) {
          setError(translate("Wpisz datę jako 2026-09-11 i czas jako 14:09:58."));
          return;
        }
        try {
          await props.onSave(editedQso(props.base, form));
        } catch (err) {
          setError(explainError(err));
        }
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          props.onCancel();
        }
      }}
    >
      <h2>{props.title}</h2>
      <div class="grid2">
        {/* The date and the time take a row of their own: in half the panel's width neither is shown whole. */}
        <div class="field time">
          <span>{translate("Czas UTC")}</span>
          <div class="row tight">
            <input name="date" class={`mono ${timeError ? "invalid" : ""}`} aria-label={translate("Data UTC")} value={form.date} onInput={(e) => setForm({ ...form, date: (e.target as HTMLInputElement).value })} />
            <input name="time" class={`mono ${timeError ? "invalid" : ""}`} aria-label={translate("Czas UTC")} value={form.time} onInput={(e) => setForm({ ...form, time: (e.target as HTMLInputElement).value })} />
          </div>
        </div>
        {input("call", pl("Znak"), "mono")}
        {input("band", pl("Pasmo"))}
        {input("mode", pl("Emisja"))}
        <label class="field">
          <span>{translate("Podemisja")}</span>
          <select name="submode" value={form.submode} onChange={(e) => setForm({ ...form, submode: (e.target as HTMLSelectElement).value })}>
            <option value="">—</option>
            {submodeChoices.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
        {input("freq", pl("MHz"), "mono")}
        {input("gridsquare", pl("Lokator"), "mono")}
        {input("rst_sent", pl("RST nad."))}
        {input("rst_rcvd", pl("RST odb."))}
        {input("name", pl("Imię"))}
        {input("qth", pl("QTH"))}
        <CountryFields value={{ country: form.country, dxcc: form.dxcc }} onChange={(v) => setForm({ ...form, ...v })} />
      </div>
      {input("comment", pl("Uwagi"))}
      {timeError && <p class="error">{translate("Wpisz datę jako 2026-09-11 i czas jako 14:09:58.")}</p>}
      <ErrorLine text={error} class="pre-line" />
      {asking && (
        <div class="ask">
          <span>{props.unsaved ? translate("Przywrócenie nie jest zapisane: łączność zostanie w koszu.") : translate("Odrzucić zmiany?")}</span>
          <button
            type="button"
            onClick={() => {
              setAsking(false);
              props.onKeepEditing();
            }}
          >
            {translate("Edytuj dalej")}
          </button>
          <button type="button" class="danger" onClick={props.onCancel}>
            {props.unsaved ? translate("Zostaw w koszu") : translate("Odrzuć")}
          </button>
        </div>
      )}
      <div class="row">
        {props.extra}
        <span class="grow" />
        <button type="button" onClick={props.onCancel}>
          {translate("Anuluj")}
        </button>
        <button type="submit" class="primary" disabled={props.busy}>
          {translate("Zapisz")}
        </button>
      </div>
    </form>
  );
}
