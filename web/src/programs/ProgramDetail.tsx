// The detail view of the selected program: its head with the actions, the
// removal question, and the tabs of result, fields and directory, and rules.
import { useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import { explainError } from "../errors";
import { FileButton } from "../app/FileButton";
import { Icon } from "../app/icons";
import type { ShellApi } from "../shell-api";
import {
  directoryProgram,
  downloadable,
  downloadLabel,
  loadedText,
  readDirectoryFile,
  summaryFor,
  type CatalogSummary,
  type Published,
  type PublishedProgram,
} from "./library";
import { roleText, type Card } from "./page";
import { CompletionSection } from "./CompletionSection";
import { GridView } from "./GridView";
import { FieldsTab, RulesTab } from "./ProgramTabs";
import { ResultView } from "./ResultView";
import { ProgramIcon } from "./Widgets";

type Tab = "result" | "fields" | "rules";

export function ProgramDetail(props: {
  api: ShellApi;
  card: Card;
  published: Published | null;
  summaries: CatalogSummary[] | null;
  evaluating: boolean;
  failure: string | null;
  busy: string | null;
  anyBusy: boolean;
  onToggle: () => void;
  onRemove: () => void;
  onNewVersion: () => void;
  onUpdate: (entry: PublishedProgram) => void;
  onCatalog: (text: string, isError: boolean) => void;
  onCatalogInstalled: () => void;
  setPublished: (f: (p: Published | null) => Published | null) => void;
  setBusy: (b: string | null) => void;
  openExport?: () => void;
  showRows: (ids: string[], label: string) => void;
}) {
  const { card: c, api } = props;
  const [tab, setTab] = useState<Tab>("result");
  const [asking, setAsking] = useState(false);
  const r = c.last_result;
  const dirProgram = directoryProgram(c.rules);
  const newer = props.published?.programs.find((p) => p.id === c.rules.id && p.version > c.rules.version) ?? null;
  const state = props.evaluating
    ? translate("przeliczanie…")
    : r?.calculated_at
      ? `${translate("Przeliczono:")} ${r.calculated_at.slice(0, 16).replace("T", " ")} UTC`
      : translate("jeszcze nie przeliczono");
  const download = downloadable(props.published, dirProgram);

  const fetchCatalog = async () => {
    if (!download) return;
    props.setBusy("catalog");
    try {
      await api.run({ command: "add_published_catalog", file: download.file }, false);
      props.setPublished((p) => p && { ...p, catalogs: p.catalogs.map((x) => (x.file === download.file ? { ...x, installed: x.version } : x)) });
      props.onCatalogInstalled();
    } catch (e) {
      props.onCatalog(explainError(e), true);
    } finally {
      props.setBusy(null);
    }
  };

  const directoryNote = download ? (
    <div class="note directory-download">
      {!r?.completion && <p>{translate("Bez katalogu nie widać, czego jeszcze brakuje.")}</p>}
      <button type="button" disabled={props.anyBusy} onClick={() => void fetchCatalog()}>
        {props.busy === "catalog" ? translate("Pobieranie katalogu…") : downloadLabel(download)}
      </button>
    </div>
  ) : r?.completion ? null : (
    <p class="note">{translate("Bez katalogu widać wynik, ale nie to, czego jeszcze brakuje. Wgraj go ikoną katalogu w prawym górnym rogu.")}</p>
  );

  return (
    <div class="program-detail panel">
      <header class="program-detail-head">
        <ProgramIcon rules={c.rules} />
        <div>
          <h2>{c.rules.name}</h2>
          <p class="muted">
            {roleText(c.rules.role)} {translate("· wersja")} {c.rules.version} · {c.station_callsign || translate("cały dziennik")} · {state}
          </p>
        </div>
        <div class="program-actions">
          {dirProgram && (
            <DirectoryPicker api={api} again={Boolean(r?.completion)} disabled={props.anyBusy} setBusy={props.setBusy} busy={props.busy === "directory"} onDone={props.onCatalog} onInstalled={props.onCatalogInstalled} />
          )}
          <button type="button" disabled={props.anyBusy} onClick={props.onNewVersion}>
            {translate("Wgraj nową wersję programu")}
          </button>
          <button type="button" disabled={props.anyBusy} onClick={() => setAsking(true)}>
            {translate("Usuń program")}
          </button>
          <label class="switch">
            <input type="checkbox" role="switch" checked={c.active} disabled={props.anyBusy || !c.signed} onChange={props.onToggle} />
            <span>{translate("W Dzienniku")}</span>
          </label>
        </div>
      </header>
      {newer && (
        <p class="note">
          {translate("Dostępna wersja {0}.", { 0: newer.version })}{" "}
          <button type="button" class="link-button" disabled={props.anyBusy} onClick={() => props.onUpdate(newer)}>
            {translate("Zaktualizuj")}
          </button>
        </p>
      )}
      {asking && (
        <div class="confirm-inline" role="alertdialog">
          <p>
            <strong>{translate("Usunąć program i wynik?")}</strong> {translate("Łączności oraz referencje zostaną zachowane.")}
          </p>
          <button type="button" onClick={() => setAsking(false)}>
            {translate("Zachowaj program")}
          </button>
          <button
            type="button"
            class="danger"
            disabled={props.anyBusy}
            onClick={() => {
              setAsking(false);
              props.onRemove();
            }}
          >
            {translate("Usuń program i wynik")}
          </button>
        </div>
      )}
      <div class="tabs" role="tablist">
        {(
          [
            ["result", pl("Wynik")],
            ["fields", pl("Pola i katalog")],
            ["rules", pl("Zasady i autor")],
          ] as [Tab, string][]
        ).map(([id, label]) => (
          <button type="button" role="tab" key={id} aria-selected={tab === id} class={tab === id ? "selected" : ""} onClick={() => setTab(id)}>
            {translate(label)}
          </button>
        ))}
      </div>
      {tab === "result" && (
        <div class="program-result">
          {r ? (
            <ResultView rules={c.rules} report={r} />
          ) : (
            <p class="muted">{props.evaluating ? translate("Przeliczanie wyniku…") : translate("Wynik pojawi się po przeliczeniu.")}</p>
          )}
          {c.stale && !props.evaluating && <p class="note">{translate("Log lub definicja zmieniły się od przeliczenia.")}</p>}
          {c.stale && !props.evaluating && props.failure && (
            <p class="error" role="alert">
              {translate("Nie udało się przeliczyć —")} {props.failure}
            </p>
          )}
          {r?.completion ? (
            <>
              {download && directoryNote}
              <CompletionSection api={api} card={c} completion={r.completion} />
            </>
          ) : (
            dirProgram && directoryNote
          )}
          {r?.grid && <GridView report={r} rules={c.rules} showRows={props.showRows} />}
        </div>
      )}
      {tab === "fields" && <FieldsTab card={c} summary={summaryFor(props.summaries ?? [], dirProgram)} dirProgram={dirProgram} openExport={props.openExport} />}
      {tab === "rules" && <RulesTab card={c} />}
    </div>
  );
}

/** The directory picker: a hidden file input behind an icon button. */
function DirectoryPicker(props: {
  api: ShellApi;
  again: boolean;
  disabled: boolean;
  busy: boolean;
  setBusy: (b: string | null) => void;
  onDone: (text: string, isError: boolean) => void;
  onInstalled: () => void;
}) {
  const label = props.again ? translate("Wgraj katalog ponownie") : translate("Wgraj katalog");
  const chosen = async (file: File) => {
    props.setBusy("directory");
    try {
      const text = await readDirectoryFile(file);
      const answer = await props.api.run<{ name: string; entries: number }>({ command: "install_catalog", text }, false);
      props.onDone(loadedText(answer), false);
      props.onInstalled();
    } catch (e) {
      props.onDone(explainError(e), true);
    } finally {
      props.setBusy(null);
    }
  };
  return (
    <>
      <FileButton
        class="directory-picker"
        label={label}
        title={props.busy ? translate("Wgrywanie katalogu…") : label}
        disabled={props.disabled}
        accept=".yaml,.yml,.json"
        onFile={(file) => void chosen(file)}
      >
        <Icon name="book" />
      </FileButton>
    </>
  );
}
