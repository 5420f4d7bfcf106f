// The import dialog: a dry run of an ADIF or Cabrillo file first (new contacts,
// duplicates, records that cannot be read or name no owner, the character set
// with samples of its letters), then the import itself with a progress bar.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, plural, translate } from "../i18n";
import { fileName, ipc } from "../ipc";
import { explainError } from "../errors";
import type { Preset } from "../types";
import { ErrorLine, ModalDialog } from "../app/frames";
import { lanes } from "../app/shell-state";
import { ENCODINGS, importTitle, stationsText, type ImportOutcome, type Skipped } from "./files";
import { ProgressBar, useProgress } from "./Progress";

const SHOWN_SKIPPED = 5;

/** The import button says what stands in the way: the check, the own call, or that nothing is new. */
export function importLabel(c: ImportOutcome | null, busy: boolean): string {
  if (!c || (busy && c.added === 0)) return translate("Importuj");
  if (c.added === 0 && c.unowned > 0) return translate("Podaj swój znak");
  if (c.added === 0) return translate("Nic nowego do importu");
  return translate("Importuj {0}", { 0: plural(c.added, "łączność", "łączności", "łączności") });
}

function doneText(done: ImportOutcome): string {
  const completed = done.completed > 0 ? ` ${translate("Uzupełnione z profilu: {0}.", { 0: formatNumber(done.completed) })}` : "";
  return `${translate("Zaimportowano")} ${plural(done.added, "łączność", "łączności", "łączności")}.${completed}`;
}

/** The first records of a list with their count, each by its number, call and reason. */
function RecordList(props: { className: string; title: string; count: number; records: Skipped[]; reason: (s: Skipped) => string }) {
  return (
    <details class={props.className}>
      <summary>
        {props.title} {formatNumber(props.count)}
      </summary>
      <ul>
        {props.records.slice(0, SHOWN_SKIPPED).map((s) => (
          <li key={s.record}>
            {translate("Rekord")} {formatNumber(s.record)}
            {s.call && s.call.trim() ? ` (${s.call.trim()})` : ""}
            {": "}
            {props.reason(s)}
          </li>
        ))}
      </ul>
    </details>
  );
}

export function ImportDialog(props: {
  path: string;
  presets: Array<Pick<Preset, "id" | "name"> & { operating?: Pick<Preset["operating"], "station_callsign"> }>;
  /** The work profile chosen on the Work page, which the dialog starts with. */
  active?: string;
  /** The station call of the operating context: the owner field's first value without a profile. */
  station?: string;
  onImported: (count: number) => void;
  /** Where the outcome of an import goes once its dialog was closed while it ran. */
  notice: (text: string) => void;
  onClose: () => void;
}) {
  const startProfile = props.presets.some((p) => p.id === props.active) ? (props.active ?? "") : "";
  // The own call a profile gives, else the station's: what the owner field starts with.
  const callOf = (id: string) =>
    (props.presets.find((p) => p.id === id)?.operating?.station_callsign ?? "").trim().toUpperCase() ||
    (props.station ?? "").trim().toUpperCase();
  const [station, setStation] = useState("");
  const [typed, setTyped] = useState(() => callOf(startProfile));
  const [encoding, setEncoding] = useState("");
  const [profile, setProfile] = useState(startProfile);
  const [check, setCheck] = useState<ImportOutcome | null>(null);
  const [done, setDone] = useState<ImportOutcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [importing, setImporting] = useState(false);
  const [error, setError] = useState("");
  const progress = useProgress(importing);
  const ticket = useRef(0);
  // The import goes on in its lane when the dialog is closed; its outcome then goes to the page.
  const shown = useRef(true);
  useEffect(
    () => () => {
      shown.current = false;
    },
    [],
  );

  const request = (dryRun: boolean, chosen: { station: string; encoding: string; profile: string }) => ({
    command: "import_adif",
    path: props.path,
    station_callsign: chosen.station,
    dry_run: dryRun,
    encoding: chosen.encoding,
    ...(chosen.profile ? { activity: chosen.profile } : {}),
  });

  const runCheck = async (chosen: { station: string; encoding: string; profile: string }) => {
    const mine = ++ticket.current;
    setBusy(true);
    setError("");
    try {
      let answer = await ipc.sendRequest<ImportOutcome>(request(true, chosen));
      if (answer.needs_encoding && !chosen.encoding) {
        const first = ENCODINGS[0].label;
        if (mine === ticket.current) setEncoding(first);
        answer = await ipc.sendRequest<ImportOutcome>(request(true, { ...chosen, encoding: first }));
      }
      if (mine === ticket.current) setCheck(answer);
    } catch (e) {
      if (mine === ticket.current) setError(explainError(e));
    } finally {
      if (mine === ticket.current) setBusy(false);
    }
  };

  useEffect(() => {
    setCheck(null);
    setDone(null);
    setEncoding("");
    setStation("");
    setTyped(callOf(profile));
    void runCheck({ station: "", encoding: "", profile });
  }, [props.path]);

  const chosen = { station, encoding, profile };
  const runImport = async () => {
    setBusy(true);
    setImporting(true);
    setError("");
    try {
      const answer = await lanes.run("files", () => ipc.sendRequest<ImportOutcome>(request(false, chosen)));
      setDone(answer);
      props.onImported(answer.added);
      if (!shown.current) props.notice(doneText(answer));
    } catch (e) {
      setError(explainError(e));
      if (!shown.current) props.notice(explainError(e));
    } finally {
      setImporting(false);
      setBusy(false);
    }
  };

  // The check is short and holds the dialog; the import itself may be left to run.
  const close = () => {
    if (busy && !importing) return;
    shown.current = false;
    props.onClose();
  };
  const c = check;
  const noRoom = c !== null && c.room !== undefined && c.added > c.room;
  const withReason = c?.skipped.filter((s) => s.reason) ?? [];
  const preset = props.presets.find((p) => p.id === profile);
  const title = importTitle(props.path);

  return (
    <ModalDialog title={translate(title)} onClose={close} className="import-dialog">
      <p class="import-file mono">{fileName(props.path)}</p>
      {done ? (
        <>
          <p class="import-done">{doneText(done)}</p>
          <div class="row end">
            <button type="button" class="primary" onClick={props.onClose}>
              {translate("Gotowe")}
            </button>
          </div>
        </>
      ) : (
        <>
          {busy && !importing && <p class="muted">{translate("Sprawdzanie pliku…")}</p>}
          {encoding && (
            <div class="import-encoding">
              <p>
                {translate(
                  "Plik nie jest zapisany w UTF-8. Programy pod Windows, np. MixW, zapisują go w kodowaniu narodowym — sprawdź, czy litery poniżej wyglądają dobrze.",
                )}
              </p>
              <label class="field">
                <span>{translate("Kodowanie pliku")}</span>
                <select
                  value={encoding}
                  disabled={busy}
                  onChange={(e) => {
                    const next = (e.target as HTMLSelectElement).value;
                    setEncoding(next);
                    void runCheck({ ...chosen, encoding: next });
                  }}
                >
                  {ENCODINGS.map((o) => (
                    <option key={o.label} value={o.label}>
                      {translate(o.text)}
                    </option>
                  ))}
                </select>
              </label>
              {c &&
                (c.samples.length > 0 ? (
                  <div class="import-samples">
                    <span>{translate("Przykłady z pliku")}</span>
                    <ul>
                      {c.samples.map((s) => (
                        <li key={s}>{s}</li>
                      ))}
                    </ul>
                  </div>
                ) : c.non_ascii === false ? (
                  <p class="muted">{translate("W rekordach nie ma liter spoza ASCII, więc kodowanie niczego nie zmieni.")}</p>
                ) : null)}
            </div>
          )}
          {c && (
            <>
              <div class="import-summary">
                <div>
                  <span>{translate("Nowe")}</span>
                  <strong>{formatNumber(c.added)}</strong>
                </div>
                <div>
                  <span>{translate("Już w dzienniku")}</span>
                  <strong>{formatNumber(c.duplicates)}</strong>
                </div>
                <div class={c.skipped_count > 0 ? "marked" : ""}>
                  <span>{translate("Do sprawdzenia")}</span>
                  <strong>{formatNumber(c.skipped_count)}</strong>
                </div>
              </div>
              {c.added > 0 && c.stations.length > 0 && (
                <p class="import-stations">
                  <span>{translate("Własny znak")}</span> <span class="mono">{stationsText(c.stations)}</span>
                </p>
              )}
              {c.unowned > 0 && (
                <div class="import-owner">
                  <p>
                    {plural(c.unowned, "rekord nie mówi", "rekordy nie mówią", "rekordów nie mówi")}
                    {translate(", czyj to log. Podaj znak, pod którym pracowałeś.")}
                  </p>
                  <div class="row">
                    <label class="field grow">
                      <span>{translate("Znak stacji dla rekordów bez znaku")}</span>
                      <input
                        type="text"
                        class="mono"
                        maxLength={32}
                        value={typed}
                        onInput={(e) => setTyped((e.target as HTMLInputElement).value.toUpperCase())}
                      />
                    </label>
                    <button
                      type="button"
                      disabled={busy}
                      onClick={() => {
                        const call = typed.trim();
                        setStation(call);
                        void runCheck({ ...chosen, station: call });
                      }}
                    >
                      {translate("Uwzględnij")}
                    </button>
                  </div>
                </div>
              )}
              {c.unowned === 0 && withReason.length > 0 && (
                <RecordList
                  className="import-skipped"
                  title={translate("Nie da się odczytać:")}
                  count={c.skipped_count}
                  records={c.skipped}
                  reason={(s) => s.reason}
                />
              )}
              {c.uncompleted_count > 0 && (
                <RecordList
                  className="import-uncompleted"
                  title={translate("Bez uzupełnienia z profilu i tabeli krajów:")}
                  count={c.uncompleted_count}
                  records={c.uncompleted}
                  reason={(s) =>
                    `${translate("trafi do dziennika tak, jak jest w pliku, bo po uzupełnieniu przekroczyłby limit")} (${s.reason})`
                  }
                />
              )}
              {noRoom && (
                <p class="notice">
                  {translate("Dziennik pomieści jeszcze {0}, a plik ma {1} nowych, więc tego pliku nie da się zaimportować w całości.", {
                    0: plural(c.room ?? 0, "łączność", "łączności", "łączności"),
                    1: formatNumber(c.added),
                  })}
                </p>
              )}
            </>
          )}
          {props.presets.length > 0 && (
            <div class="import-profile">
              <label class="field">
                <span>{translate("Profil pracy")}</span>
                <select
                  value={profile}
                  disabled={busy}
                  onChange={(e) => {
                    const next = (e.target as HTMLSelectElement).value;
                    setProfile(next);
                    // The profile's own call is whose log it is, unless one was typed.
                    const call = callOf(next);
                    if (call && (typed === "" || typed === callOf(profile))) setTyped(call);
                    void runCheck({ ...chosen, profile: next });
                  }}
                >
                  <option value="">{translate("— bez profilu —")}</option>
                  {props.presets.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.name}
                    </option>
                  ))}
                </select>
              </label>
              {preset && (
                <p class="muted">
                  {c && c.completed > 0
                    ? translate(
                        "Łączności z pliku dostaną ten profil jako etykietę, a {0} — to, czego plik nie mówi o Twojej stacji: lokator, referencje, moc, sprzęt. To, co jest w pliku, zostaje.",
                        { 0: plural(c.completed, "łączność", "łączności", "łączności") },
                      )
                    : translate(
                        "Łączności z pliku dostaną ten profil jako etykietę i to, czego plik nie mówi o Twojej stacji: lokator, referencje, moc, sprzęt. To, co jest w pliku, zostaje.",
                      )}
                </p>
              )}
            </div>
          )}
          <p class="muted small">
            {translate("Łączność już zapisaną w dzienniku (ten sam znak, własny znak, pasmo, emisja i chwila rozpoczęcia) pomijamy.")}
          </p>
          {importing && <ProgressBar event={progress} />}
          {importing && <p class="muted">{translate("Okno można zamknąć: import trwa dalej, a jego postęp widać na pasku stanu.")}</p>}
          <ErrorLine text={error} />
          <div class="row end">
            <button type="button" disabled={busy && !importing} onClick={close}>
              {importing ? translate("Zamknij") : translate("Anuluj")}
            </button>
            <button type="button" class="primary" disabled={busy || !c || c.added === 0 || noRoom} onClick={runImport}>
              {importLabel(c, busy)}
            </button>
          </div>
        </>
      )}
    </ModalDialog>
  );
}
