// The confirmations dialog's QSL-file tab: a signed file made from the chosen
// contacts, and a received one previewed entry by entry, matched to contacts
// and accepted as they were chosen.
import { useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError, PageRefusal } from "../errors";
import type { ShellApi } from "../shell-api";
import type { QsoView } from "../types";
import { currentQso, heads } from "../types";
import { ErrorLine } from "../app/frames";
import { FileButton } from "../app/FileButton";

/** The most contacts one file carries. */
export const QSL_LIMIT = 250;
/** The largest file the back end reads. */
export const QSL_MAX_BYTES = 2_097_152;

/** A file entry's candidate as its choice lists it. */
function candidateLine(view: QsoView): string {
  const q = currentQso(view);
  if (!q) return view.id;
  return `${q.call} · ${q.start_utc.slice(0, 16).replace("T", " ")} · ${q.band} · ${q.mode}`;
}

interface PreviewEntry {
  digest: string;
  claim: { issuer_callsign: string; counterparty_callsign: string; start_utc: string; band: string; mode: string };
  candidates: QsoView[];
}
interface QslPreview {
  identity: string;
  known: boolean;
  callsigns: string[];
  entries: PreviewEntry[];
}

/** The entries preselected: the only candidate, when no other entry has that same only one. */
export function preselection(entries: PreviewEntry[]): string[] {
  const single = entries.map((e) => (e.candidates.length === 1 ? e.candidates[0].id : ""));
  return single.map((id) => (id && single.filter((x) => x === id).length === 1 ? id : ""));
}

function upperCall(view: QsoView): string {
  return (currentQso(view)?.call ?? "").toUpperCase();
}

export function QslFileTab(props: {
  api: ShellApi;
  rows: QsoView[];
  filterScope: boolean;
  working: boolean;
  setWorking: (on: boolean) => void;
}) {
  const { api, rows, working, setWorking } = props;
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [text, setText] = useState<string | null>(null);
  const [preview, setPreview] = useState<QslPreview | null>(null);
  const [choice, setChoice] = useState<string[]>([]);
  const [recognize, setRecognize] = useState(false);
  const [accepted, setAccepted] = useState<{ count: number; groups: { call: string; ids: string[] }[] } | null>(null);

  if (props.filterScope || rows.length > QSL_LIMIT)
    return <p class="hint">{translate("Plik QSL działa na łącznościach zaznaczonych na stronie, najwyżej 250 naraz — nie na całym filtrze.")}</p>;

  // One file operation at a time.
  const operate = async (work: () => Promise<void>) => {
    if (working) return;
    setWorking(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(explainError(e));
    } finally {
      setWorking(false);
    }
  };

  const live = rows.filter((r) => currentQso(r));
  const calls = [...new Set(live.map(upperCall))].filter(Boolean);
  const saveOne = (ids: string[]) =>
    operate(async () => {
      setSaved("");
      const path = await ipc.invokeWithLogbook("save_qsl", { ids });
      if (typeof path === "string") setSaved(translate("Zapisano {0}. Przekaż plik korespondentowi.", { 0: path }));
    });
  const saveFolder = () =>
    operate(async () => {
      setSaved("");
      const out = (await ipc.invokeWithLogbook("save_qsl_folder", { ids: live.map((r) => r.id) })) as { files?: string[] } | null;
      if (out && Array.isArray(out.files))
        setSaved(translate("Zapisano pliki: {0}. Przekaż każdy plik jego korespondentowi.", { 0: String(out.files.length) }));
    });

  const load = (file: File) =>
    operate(async () => {
      setAccepted(null);
      // The file before it is no longer what "Przyjmij" would accept, whatever this one turns out to be.
      setPreview(null);
      setText(null);
      setChoice([]);
      setRecognize(false);
      if (file.size > QSL_MAX_BYTES) throw new PageRefusal(translate("Plik potwierdzeń przekracza 2 MiB."));
      const content = await file.text();
      const answer = await api.quiet<QslPreview>({ command: "preview_qsl", text: content });
      setText(content);
      setPreview(answer);
      setChoice(preselection(answer.entries));
      setRecognize(false);
    });

  const chosen = preview
    ? preview.entries.flatMap((e, i) => {
        const view = e.candidates.find((c) => c.id === choice[i]);
        return view ? [{ entry: e, view }] : [];
      })
    : [];
  const ids = chosen.map((c) => c.view.id);
  const twice = new Set(ids).size !== ids.length;
  const mayAccept = preview !== null && chosen.length > 0 && !twice && (preview.known || recognize) && !working;
  const accept = () =>
    operate(async () => {
      if (!preview || text === null) return;
      const selected = chosen.map((c) => ({ digest: c.entry.digest, qso: c.view.id, expected_heads: heads(c.view) }));
      const answer = await api.quiet<string[]>({ command: "accept_qsl", text, selected, recognize });
      const byCall = new Map<string, string[]>();
      for (const c of chosen) {
        if (!answer.includes(c.view.id)) continue;
        const call = upperCall(c.view);
        byCall.set(call, [...(byCall.get(call) ?? []), c.view.id]);
      }
      setAccepted({ count: answer.length, groups: [...byCall].map(([call, list]) => ({ call, ids: list })) });
      setPreview(null);
      setText(null);
    });

  return (
    <div class="qsl-file">
      <section class="card">
        <h3>{translate("Wysyłanie")}</h3>
        {calls.length === 0 && <p class="hint">{translate("Zaznacz łączności w dzienniku, aby zapisać dla nich plik QSL.")}</p>}
        {calls.length === 1 && (
          <button type="button" disabled={working || api.busy} onClick={() => saveOne(live.map((r) => r.id))}>
            {translate("Zapisz plik QSL…")}
          </button>
        )}
        {calls.length > 1 && (
          <button type="button" disabled={working || api.busy} onClick={saveFolder}>
            {translate("Zapisz pliki QSL… ({0})", { 0: String(calls.length) })}
          </button>
        )}
        {saved && <p role="status">{saved}</p>}
      </section>
      <section class="card">
        <h3>{translate("Otrzymany plik")}</h3>
        <FileButton accept=".qsl,.json,application/json" disabled={working || api.busy} onFile={(file) => void load(file)}>
          {translate("Wczytaj plik QSL…")}
        </FileButton>
        {working && <p role="status">{translate("Przetwarzanie pliku…")}</p>}
        <ErrorLine text={error} />
        {preview && (
          <div class="qsl-preview">
            <p>
              <strong>{preview.callsigns.join(", ")}</strong> · {preview.known ? translate("rozpoznany podpis") : translate("nowy podpis")}
            </p>
            <p>
              {translate("Podpis nadawcy")}: <span class="mono">{preview.identity}</span>
            </p>
            <p class="hint">{translate("Podpis chroni treść pliku; nie poświadcza prawa do znaku wywoławczego.")}</p>
            <ul class="qsl-entries">
              {preview.entries.map((e, i) => (
                <li key={e.digest}>
                  <span class="mono">
                    {e.claim.issuer_callsign} ↔ {e.claim.counterparty_callsign} · {e.claim.start_utc.slice(0, 19).replace("T", " ")} UTC · {e.claim.band} · {e.claim.mode}
                  </span>
                  {e.candidates.length === 0 ? (
                    <p class="hint">{translate("Brak zgodnego QSO w Twoim dzienniku. Sprawdź znak, czas, pasmo i emisję.")}</p>
                  ) : (
                    <label class="facet">
                      <span>{translate("Twój wpis")}</span>
                      <select
                        value={choice[i] ?? ""}
                        onChange={(ev) => {
                          const next = [...choice];
                          next[i] = (ev.target as HTMLSelectElement).value;
                          setChoice(next);
                        }}
                      >
                        <option value="">{e.candidates.length > 1 ? translate("Wybierz właściwe QSO…") : translate("Pomiń")}</option>
                        {e.candidates.map((c) => (
                          <option key={c.id} value={c.id}>
                            {candidateLine(c)}
                          </option>
                        ))}
                      </select>
                    </label>
                  )}
                </li>
              ))}
            </ul>
            {!preview.known && (
              <label class="switch">
                <input type="checkbox" checked={recognize} onChange={(e) => setRecognize((e.target as HTMLInputElement).checked)} />
                {translate("Rozpoznaję nadawcę tego pliku i chcę przyjąć jego potwierdzenia.")}
              </label>
            )}
            {twice && <p class="error">{translate("Ten sam wpis wybrano kilka razy. Wybierz go tylko raz.")}</p>}
            <button type="button" class="primary" disabled={!mayAccept} onClick={accept}>
              {translate("Przyjmij potwierdzenia ({0})", { 0: String(chosen.length) })}
            </button>
          </div>
        )}
        {accepted && (
          <div class="qsl-accepted">
            <p role="status">
              {translate("Potwierdzono QSO: {0}. Jeśli nie wysłałeś jeszcze własnego pliku, zapisz odpowiedź.", { 0: String(accepted.count) })}
            </p>
            {accepted.groups.map((g) => (
              <button type="button" key={g.call} disabled={working || api.busy} onClick={() => saveOne(g.ids)}>
                {accepted.groups.length === 1 ? translate("Zapisz plik odpowiedzi…") : translate("Zapisz odpowiedź dla {0}…", { 0: g.call })}
              </button>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
