// The Cabrillo dialog: the contest sessions of the log, the entrant's
// categories and exchange, a preview of the file on every change, and the save.
import { useEffect, useRef, useState } from "preact/hooks";
import { currentLocale, formatNumber, pl, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine, ModalDialog } from "../app/frames";
import {
  CATEGORIES,
  ENTRANT_STORE,
  contestStore,
  previewLines,
  readStoredOptions,
  sessionOptions,
  splitOptions,
  type CabrilloOptions,
  type Session,
} from "./files";

interface Preview {
  text: string;
  unanswered: number;
  /** Lines whose letters the writer folded to ASCII, as given and as written. */
  folded?: Array<{ line: number; given: string; written: string }>;
}

const SHOWN_FOLDED = 10;

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A page that cannot store keeps working with what it has.
  }
}

function sessionLabel(s: Session): string {
  const start = new Date(s.start);
  const when = Number.isNaN(start.getTime())
    ? s.start
    : new Intl.DateTimeFormat(currentLocale(), { dateStyle: "medium", timeStyle: "short", timeZone: "UTC" }).format(start);
  return `${s.contest} · ${when} · ${formatNumber(s.count)} QSO`;
}

type Choice = keyof typeof CATEGORIES;
const CHOICE_LABELS: Record<Choice, string> = {
  category_operator: pl("Operatorzy"),
  category_assisted: pl("Asysta"),
  category_band: pl("Pasmo"),
  category_mode: pl("Emisja"),
  category_power: pl("Moc"),
  category_transmitter: pl("Nadajniki"),
};

export function CabrilloDialog(props: { programs?: unknown[]; onClose: () => void }) {
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [index, setIndex] = useState(0);
  const [options, setOptions] = useState<CabrilloOptions | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [saved, setSaved] = useState("");
  const [savedWarning, setSavedWarning] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const version = useRef(0);
  const session = sessions?.[index] ?? null;

  // A session opens with its suggestions, the program's exchange and what was
  // stored, in the same render as the choice, so no preview goes out with the
  // options of the session before.
  const choose = (list: Session[], i: number) => {
    const s = list[i];
    setIndex(i);
    setSaved("");
    setOptions(
      s ? sessionOptions(s, props.programs, readStoredOptions(stored(contestStore(s.contest))), readStoredOptions(stored(ENTRANT_STORE))) : null,
    );
  };

  useEffect(() => {
    setBusy(true);
    ipc
      .sendRequest<Session[]>({ command: "contest_sessions" })
      .then((list) => {
        const sessions = Array.isArray(list) ? list : [];
        setSessions(sessions);
        choose(sessions, 0);
      })
      .catch((e) => setError(explainError(e)))
      .finally(() => setBusy(false));
  }, []);

  // Every change previews again; only the newest answer is shown.
  useEffect(() => {
    if (!session || !options) return;
    const mine = ++version.current;
    ipc
      .sendRequest<Preview>({ command: "cabrillo", contest: session.contest, start: session.start, options })
      .then((p) => {
        if (mine !== version.current) return;
        setPreview(p);
        setError("");
      })
      .catch((e) => mine === version.current && setError(explainError(e)));
  }, [options]);

  const change = (patch: Partial<CabrilloOptions>) => {
    if (!options || !session) return;
    const next = { ...options, ...patch };
    setOptions(next);
    setSaved("");
    const parts = splitOptions(next);
    store(contestStore(session.contest), parts.contest);
    store(ENTRANT_STORE, parts.entrant);
  };

  const save = async () => {
    if (!session || !options) return;
    setBusy(true);
    setError("");
    try {
      const answer = (await ipc.invokeWithLogbook("save_cabrillo", { contest: session.contest, start: session.start, options })) as {
        path?: unknown;
        warning?: unknown;
      } | null;
      if (answer && typeof answer.path === "string") setSaved(answer.path);
      setSavedWarning(answer && typeof answer.warning === "string" ? answer.warning : "");
    } catch (e) {
      setError(explainError(e));
    } finally {
      setBusy(false);
    }
  };

  const choice = (key: Choice) =>
    options && (
      <label class="field" key={key}>
        <span>{translate(CHOICE_LABELS[key])}</span>
        <select value={options[key]} disabled={busy} onChange={(e) => change({ [key]: (e.target as HTMLSelectElement).value })}>
          <option value="">—</option>
          {CATEGORIES[key].map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
      </label>
    );
  const text = (key: "category" | "name" | "email" | "club" | "location", label: string, placeholder?: string, upper?: boolean) =>
    options && (
      <label class="field">
        <span>{translate(label)}</span>
        <input
          type="text"
          value={options[key]}
          disabled={busy}
          placeholder={placeholder ? translate(placeholder) : undefined}
          onInput={(e) => {
            const value = (e.target as HTMLInputElement).value;
            change({ [key]: upper ? value.toUpperCase() : value });
          }}
        />
      </label>
    );
  const flag = (key: "number" | "cq_zone" | "itu_zone" | "locator", label: string) =>
    options && (
      <label class="switch">
        <input type="checkbox" checked={options[key]} disabled={busy} onChange={(e) => change({ [key]: (e.target as HTMLInputElement).checked })} />
        {translate(label)}
      </label>
    );

  return (
    <ModalDialog title={translate("Zawody · Cabrillo")} onClose={() => !busy && props.onClose()} className="cabrillo-dialog">
      {sessions === null && !error && <p class="muted">{translate("Wczytuję…")}</p>}
      {sessions !== null && sessions.length === 0 && (
        <>
          <p class="muted">{translate("W dzienniku nie ma łączności z zawodów.")}</p>
          <p class="hint cabrillo-none">
            {translate(
              "Łączność jest z zawodów, gdy ma nazwę zawodów (pole CONTEST_ID). Takie łączności powstają, gdy logujesz w profilu pracy z zawodami (program zawodów z Programów), albo gdy importujesz plik ADIF, którego łączności mają CONTEST_ID.",
            )}
          </p>
        </>
      )}
      {sessions !== null && sessions.length > 0 && options && (
        <>
          <label class="field">
            <span>{translate("Zawody")}</span>
            <select value={String(index)} disabled={busy} onChange={(e) => sessions && choose(sessions, Number((e.target as HTMLSelectElement).value))}>
              {sessions.map((s, i) => (
                <option key={`${s.contest}|${s.start}`} value={String(i)}>
                  {sessionLabel(s)}
                </option>
              ))}
            </select>
          </label>
          <fieldset class="cabrillo-group">
            <legend>{translate("Kategoria")}</legend>
            <div class="cabrillo-grid">
              {choice("category_operator")}
              {choice("category_assisted")}
              {choice("category_band")}
              {choice("category_mode")}
              {choice("category_power")}
              {options.category_operator === "MULTI-OP" && choice("category_transmitter")}
              {text("category", pl("Inna"), pl("wg regulaminu, np. A"))}
            </div>
            <p class="muted small">{translate("Podpowiedź z łączności — sprawdź z regulaminem zawodów.")}</p>
          </fieldset>
          <fieldset class="cabrillo-group">
            <legend>{translate("Wymiana nadana")}</legend>
            <div class="row wrap">
              {flag("number", pl("numer"))}
              {flag("cq_zone", pl("strefa CQ"))}
              {flag("itu_zone", pl("strefa ITU"))}
              {flag("locator", pl("lokator"))}
            </div>
            <div class="row wrap">
              <label class="field">
                <span>{translate("Cyfry numeru")}</span>
                <select value={String(options.pad)} disabled={busy || !options.number} onChange={(e) => change({ pad: Number((e.target as HTMLSelectElement).value) })}>
                  <option value="0">1, 2…</option>
                  <option value="2">01, 02…</option>
                  <option value="3">001, 002…</option>
                </select>
              </label>
              <label class="field">
                <span>{translate("Odstęp")}</span>
                <select value={options.spaced ? "1" : "0"} disabled={busy} onChange={(e) => change({ spaced: (e.target as HTMLSelectElement).value === "1" })}>
                  <option value="0">{translate("razem")}</option>
                  <option value="1">{translate("ze spacją")}</option>
                </select>
              </label>
            </div>
          </fieldset>
          <fieldset class="cabrillo-group">
            <legend>{translate("Zgłaszający")}</legend>
            <div class="cabrillo-grid">
              {text("name", pl("Imię i nazwisko"))}
              {text("email", pl("E-mail"))}
              {text("club", pl("Klub"))}
              {text("location", pl("Lokalizacja"), pl("DX albo sekcja ARRL"), true)}
            </div>
          </fieldset>
          <section class="cabrillo-preview">
            <h3>{translate("Podgląd pliku")}</h3>
            <pre class="mono">{preview ? previewLines(preview.text).join("\n") : ""}</pre>
            {preview && preview.unanswered > 0 && (
              <p class="notice">{translate("Bez odebranej wymiany: {0}", { 0: formatNumber(preview.unanswered) })}</p>
            )}
            {preview && preview.folded && preview.folded.length > 0 && (
              <div class="cabrillo-folded notice">
                <p>
                  {translate("Cabrillo przyjmuje tylko ASCII, więc litery spoza niego zapisujemy bez znaków diakrytycznych: {0}", {
                    0: plural(preview.folded.length, "linia", "linie", "linii"),
                  })}
                </p>
                <ul class="mono">
                  {preview.folded.slice(0, SHOWN_FOLDED).map((f) => (
                    <li key={f.line}>
                      {f.given} → {f.written}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </section>
          {saved && (
            <p class="cabrillo-saved">
              {translate("Zapisano")}
              {": "}
              <span class="mono">{saved}</span>
            </p>
          )}
          {saved && savedWarning && (
            <p class="notice">{translate("Plik jest zapisany, ale dysk nie potwierdził jego utrwalenia: {0}", { 0: savedWarning })}</p>
          )}
        </>
      )}
      <ErrorLine text={error} />
      <div class="row end">
        <button type="button" disabled={busy} onClick={props.onClose}>
          {translate("Anuluj")}
        </button>
        {session && (
          <button type="button" class="primary" disabled={busy || !options} onClick={save}>
            {translate("Zapisz plik .cbr…")}
          </button>
        )}
      </div>
    </ModalDialog>
  );
}
