// The POTA self-spot dialog: a preview while typing, then one send and its outcome.
import { useEffect, useRef, useState } from "preact/hooks";
import { explainError } from "../errors";
import { pl, translate } from "../i18n";
import { ipc } from "../ipc";
import { ModalDialog } from "../app/frames";
import { previewLine, spotOf, type PotaBody, type SpotForm } from "./selfspot";
import { recordSpot } from "./storage";

export const PREVIEW_DELAY_MS = 150;

type Outcome = { status: "accepted" | "rejected" | "not_sent" | "unknown"; message?: string };
interface Answer {
  problems: string[];
  body: PotaBody;
  outcome: Outcome | null;
  server: string;
  test_server: boolean;
}

function readAnswer(v: unknown): Answer {
  const a = (v ?? {}) as Partial<Answer>;
  return {
    problems: Array.isArray(a.problems) ? a.problems.filter((p): p is string => typeof p === "string") : [],
    body: a.body && typeof a.body === "object" ? a.body : {},
    outcome: a.outcome && typeof a.outcome === "object" && typeof a.outcome.status === "string" ? a.outcome : null,
    server: typeof a.server === "string" ? a.server : "",
    test_server: a.test_server === true,
  };
}

function outcomeText(o: Outcome): string {
  const message = o.message ?? "";
  switch (o.status) {
    case "accepted":
      return translate("POTA przyjęło spot.");
    case "rejected":
      return translate("POTA odrzuciło spot: {0}", { 0: message });
    case "unknown":
      return `${message} ${translate("Sprawdź listę spotów POTA, zanim wyślesz ponownie.")}`.trim();
    default:
      return message;
  }
}

const upper = (s: string) => s.toUpperCase();

export function SelfSpotDialog(props: { initial: SpotForm; parks: string[]; onClose: () => void }) {
  const [form, setForm] = useState<SpotForm>(props.initial);
  // A preview counts only for the form it was asked for.
  const [preview, setPreview] = useState<{ form: SpotForm; answer: Answer } | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [sending, setSending] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    const ticket = ++seq.current;
    const t = window.setTimeout(() => {
      ipc.invoke("spot", { spot: spotOf(form), send: false }).then(
        (v) => seq.current === ticket && setPreview({ form, answer: readAnswer(v) }),
        (e) => seq.current === ticket && setPreview({ form, answer: { ...readAnswer(null), problems: [explainError(e)] } }),
      );
    }, PREVIEW_DELAY_MS);
    return () => window.clearTimeout(t);
  }, [form]);

  const change = (patch: Partial<SpotForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    // An unknown outcome stays: the operator must check before sending again.
    setOutcome((o) => (o && o.status === "unknown" ? o : null));
  };

  const accepted = outcome?.status === "accepted";
  const checked = preview !== null && preview.form === form ? preview.answer : null;
  const shownPreview = preview?.answer ?? null;
  const canSend = checked !== null && checked.problems.length === 0 && !sending && !accepted;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    const sent = form;
    try {
      const a = readAnswer(await ipc.invoke("spot", { spot: spotOf(sent), send: true }));
      if (a.outcome?.status === "accepted") recordSpot(sent.activator, sent.park, Date.now());
      setOutcome(a.outcome ?? { status: "not_sent", message: a.problems.join(" ") });
    } catch (e) {
      // The command failed on its way: whether the post went out is not known.
      setOutcome({ status: "unknown", message: explainError(e) });
    } finally {
      setSending(false);
    }
  };

  const close = () => {
    if (!sending) props.onClose();
  };

  const input = (key: keyof SpotForm, label: string, transform?: (s: string) => string, extra: Record<string, unknown> = {}) => (
    <label class="field">
      <span>{translate(label)}</span>
      <input
        class={key === "comment" ? "" : "mono"}
        value={form[key]}
        disabled={sending}
        {...extra}
        onInput={(e) => {
          const el = e.target as HTMLInputElement;
          const v = transform ? transform(el.value) : el.value;
          if (v !== el.value) el.value = v;
          change({ [key]: v } as Partial<SpotForm>);
        }}
      />
    </label>
  );

  const sendLabel = sending
    ? translate("Wysyłanie…")
    : outcome?.status === "unknown"
      ? translate("Wyślij mimo to")
      : outcome
        ? translate("Wyślij ponownie")
        : translate("Wyślij spot");

  return (
    <ModalDialog title={translate("Spot POTA")} onClose={close} className="self-spot-dialog">
      <form
        class="self-spot-form"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <div class="entry-line">
          {props.parks.length > 1 ? (
            <label class="field">
              <span>{translate("Park")}</span>
              <select value={form.park} disabled={sending} onChange={(e) => change({ park: (e.target as HTMLSelectElement).value })}>
                {props.parks.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            input("park", pl("Park"), upper)
          )}
          {input("mhz", "MHz", undefined, { inputMode: "decimal" })}
          {input("mode", pl("Emisja"), upper)}
        </div>
        <div class="entry-line">
          {input("activator", pl("Aktywator"), upper)}
          {input("spotter", pl("Spotuje"), upper)}
        </div>
        <div class="entry-line">{input("comment", pl("Komentarz"), undefined, { placeholder: translate("np. QRV CW, n-fer, QRT") })}</div>
        {shownPreview && <p class="mono spot-preview">{previewLine(shownPreview.body)}</p>}
        {shownPreview && shownPreview.problems.length > 0 && (
          <ul class="problems" role="alert">
            {shownPreview.problems.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        )}
        {shownPreview?.test_server && (
          <p class="note" role="note">
            {translate("Używany jest serwer testowy POTA {0}: spot nie trafi na publiczną listę spotów POTA.", { 0: shownPreview.server })}
          </p>
        )}
        {outcome && (
          <p class={`spot-outcome ${outcome.status}`} role="status" data-status={outcome.status}>
            {outcomeText(outcome)}
          </p>
        )}
        <div class="entry-actions">
          {!accepted && (
            <button type="submit" class={outcome?.status === "unknown" ? "danger" : "primary"} disabled={!canSend}>
              {sendLabel}
            </button>
          )}
          <button type="button" disabled={sending} onClick={close}>
            {accepted ? translate("Gotowe") : translate("Anuluj")}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
