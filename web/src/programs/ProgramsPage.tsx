// The Programs page: every program of the logbook with its last result, the
// add dialog (published list, a file, signing a template), switching and
// removing, and the detail view of the selected program with its result, its
// fields and directory, and its rules. Names, codes, sources, descriptions and
// reasons from programs and directories are always set as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { pl, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine, ModalDialog } from "../app/frames";
import { FileButton } from "../app/FileButton";
import { Icon } from "../app/icons";
import { CountryLabel } from "../app/Country";
import type { ShellApi } from "../shell-api";
import {
  KIND_ORDER,
  directoryProgram,
  downloadable,
  downloadLabel,
  entriesText,
  loadedText,
  programKind,
  publishedKind,
  readDirectoryFile,
  summaryFor,
  updateAvailable,
  type CatalogSummary,
  type Kind,
  type Published,
  type PublishedProgram,
} from "./library";
import {
  EXCHANGE,
  bandOrder,
  isTemplate,
  keptCards,
  mergeInstalled,
  percent,
  periodText,
  programKey,
  reasonText,
  roleText,
  rowState,
  subtitle,
  threeNumbers,
  type Card,
  type CatalogEntry,
  type Completion,
  type ListFilter,
  type Program,
  type Report,
} from "./page";

const KIND_LABELS: Record<Kind, string> = { award: pl("Dyplomy"), activation: pl("Aktywacje"), contest: pl("Zawody") };
const CHANNELS: Record<string, string> = { card: pl("karta QSL"), lotw: "LoTW", eqsl: "eQSL", qrz: "QRZ", qsl_file: pl("plik QSL") };
const channelName = (c: string) => (CHANNELS[c] ? translate(CHANNELS[c]) : c);
const PROGRAM_FILE_MAX = 65_536;
const PAGE_FIRST = 200;
const PAGE_MORE = 500;
// The most entries one completion request asks for.
const PAGE_LIMIT = 1000;

function ProgramIcon(props: { rules: Program["rules"] }) {
  const icon = props.rules.presentation?.icon;
  return (
    <span class="program-icon">
      <Icon name={icon === "globe" ? "globe" : icon === "map" ? "map" : "award"} />
    </span>
  );
}

function Bar(props: { value: number; max: number; label?: string }) {
  const max = Math.max(1, props.max);
  return <progress class="bar" value={Math.min(Math.max(props.value, 0), max)} max={max} aria-label={props.label} />;
}

function unitOf(rules: Program["rules"]): string {
  return rules.presentation?.unit || translate("punktów");
}

export interface ProgramsProps {
  api: ShellApi;
  selectKey: string | null;
  openExport?: () => void;
  showRows: (ids: string[], label: string) => void;
}

export function ProgramsPage(props: ProgramsProps) {
  const { api } = props;
  const [cards, setCards] = useState<Card[] | null>(null);
  const [error, setError] = useState("");
  const [message, setMessage] = useState("");
  const [published, setPublished] = useState<Published | null>(null);
  const [host, setHost] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<ListFilter>("all");
  const [selected, setSelected] = useState<string | null>(props.selectKey);
  const [adding, setAdding] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [evaluating, setEvaluating] = useState<string | null>(null);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [summaries, setSummaries] = useState<CatalogSummary[] | null>(null);
  const [catalogRevision, setCatalogRevision] = useState(0);
  const tried = useRef(new Set<string>());
  // Programs whose directory changed here: stale until evaluated again, whatever a reload says.
  const forced = useRef(new Set<string>());
  const cardSeq = useRef(0);
  const versionAt = useRef(api.version);
  versionAt.current = api.version;
  const anyBusy = api.busy || busy !== null;

  useEffect(() => {
    if (props.selectKey) setSelected(props.selectKey);
  }, [props.selectKey]);

  // The cards, on show and after every change; a late answer of an older request is dropped.
  useEffect(() => {
    const mine = ++cardSeq.current;
    tried.current = new Set();
    api
      .run<Card[]>({ command: "programs" }, false)
      .then((list) => {
        if (mine === cardSeq.current) setCards(list.map((c) => (forced.current.has(programKey(c)) ? { ...c, stale: true } : c)));
      })
      .catch((e) => {
        if (mine === cardSeq.current) setError(explainError(e));
      });
  }, [api.version]);

  useEffect(() => {
    ipc
      .invoke("configured_hosts")
      .then((h) => setHost(((h as { programs?: string | null } | null)?.programs as string | null) ?? null))
      .catch(() => setHost(null));
    api
      .run<Published>({ command: "published_programs", background: true }, false)
      .then((p) => {
        if (p.programs.length > 0 || p.catalogs.length > 0) setPublished(p);
      })
      .catch(() => undefined);
  }, []);

  // The directory summaries: once per page and again after an install, never on change events.
  useEffect(() => {
    api
      .run<CatalogSummary[]>({ command: "catalogs" }, false)
      .then(setSummaries)
      .catch(() => setSummaries([]));
  }, [catalogRevision]);

  const kept = cards ? keptCards(cards, search, filter) : [];
  const current = (cards ?? []).find((c) => programKey(c) === selected) ?? kept[0] ?? null;

  // One automatic evaluation at a time: the selected program first, then list order.
  useEffect(() => {
    if (!cards || evaluating) return;
    const candidates = cards.filter((c) => c.signed && (!c.last_result || c.stale) && !tried.current.has(programKey(c)));
    if (!candidates.length) return;
    const next = current && candidates.includes(current) ? current : candidates[0];
    const key = programKey(next);
    tried.current.add(key);
    setEvaluating(key);
    const startedAt = versionAt.current;
    api
      .run<Report>({ command: "evaluate_program", digest: next.digest, station_callsign: next.station_callsign }, false)
      .then((report) => {
        forced.current.delete(key);
        setCards((list) => (list ?? []).map((c) => (programKey(c) === key ? { ...c, last_result: report, stale: versionAt.current !== startedAt } : c)));
        setFailures((f) => {
          const { [key]: _gone, ...rest } = f;
          return rest;
        });
      })
      .catch((e) => setFailures((f) => ({ ...f, [key]: `${next.rules.name}: ${explainError(e)}` })))
      .finally(() => setEvaluating(null));
  }, [cards, evaluating, selected]);

  const act = async <T,>(what: string, request: { command: string } & Record<string, unknown>): Promise<T> => {
    setBusy(what);
    setError("");
    try {
      return await api.run<T>(request, false);
    } catch (e) {
      setError(explainError(e));
      throw e;
    } finally {
      setBusy(null);
    }
  };

  const choose = (c: Card) => {
    setSelected(programKey(c));
    setMessage("");
    setError("");
  };

  const toggle = async (c: Card) => {
    try {
      const p = await act<Program>("switch", { command: "set_program_active", digest: c.digest, station_callsign: c.station_callsign, active: !c.active });
      setCards((list) => (list ?? []).map((x) => (programKey(x) === programKey(c) ? { ...x, ...p } : x)));
      setMessage(
        p.active
          ? translate("Program włączony. Jego pola są dostępne w Dzienniku.")
          : translate("Program wyłączony. Zapisane referencje i rozpoczęty szkic pozostają."),
      );
    } catch {
      /* shown */
    }
  };

  const remove = async (c: Card) => {
    try {
      await act("remove", { command: "remove_program", digest: c.digest, station_callsign: c.station_callsign });
      setCards((list) => (list ?? []).filter((x) => programKey(x) !== programKey(c)));
      setMessage(translate("Usunięto program i zapisany wynik. Łączności oraz ich referencje pozostały."));
    } catch {
      /* shown */
    }
  };

  const installed = (p: Program, text: string) => {
    setCards((list) => mergeInstalled(list ?? [], p));
    setSelected(programKey(p));
    setMessage(text);
  };

  const addPublished = async (entry: PublishedProgram): Promise<boolean> => {
    try {
      const p = await act<Program>(`add:${entry.file}`, { command: "add_published_program", file: entry.file });
      const update = entry.installed !== null;
      installed(
        p,
        update
          ? translate("„{0}” zaktualizowany do wersji {1}.", { 0: entry.name, 1: entry.version })
          : translate("Dodano „{0}”. Włącz go, aby pokazać jego pola w Dzienniku.", { 0: entry.name }),
      );
      setPublished((pub) => pub && { ...pub, programs: pub.programs.map((x) => (x.file === entry.file ? { ...x, installed: x.version } : x)) });
      return true;
    } catch {
      return false;
    }
  };

  const restale = (c: Card) => {
    tried.current.delete(programKey(c));
    forced.current.add(programKey(c));
    setCards((list) => (list ?? []).map((x) => (programKey(x) === programKey(c) ? { ...x, stale: true } : x)));
  };

  const updates = published ? published.programs.filter(updateAvailable).length : 0;
  const addTip = host ? translate("Gotowe programy z {0} · aktualizacje: {1}", { 0: host, 1: updates }) : undefined;
  const total = cards?.length ?? 0;

  return (
    <section class="programs-page">
      <div class="programs-head">
        <h2>{plural(total, "program", "programy", "programów")}</h2>
        <button type="button" class="primary" disabled={anyBusy} title={addTip} onClick={() => setAdding(true)}>
          {translate("+ Dodaj")}
          {host && updates > 0 && <span class="badge">{updates}</span>}
        </button>
      </div>
      {error && <ErrorLine text={error} />}
      {message && (
        <p class="saved" role="status">
          {message}
        </p>
      )}
      <div class="programs-body">
        <div class="programs-list panel">
          <input
            type="search"
            aria-label={translate("Szukaj programu")}
            placeholder={translate("Szukaj programu")}
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
          <select aria-label={translate("Pokaż")} value={filter} onChange={(e) => setFilter((e.target as HTMLSelectElement).value as ListFilter)}>
            <option value="all">{translate("Wszystkie")}</option>
            <option value="active">{translate("Włączone w Dzienniku")}</option>
            <option value="attention">{translate("Wymagają uwagi")}</option>
            {KIND_ORDER.map((k) => (
              <option key={k} value={k}>
                {translate(KIND_LABELS[k])}
              </option>
            ))}
          </select>
          <p class="muted list-count">
            {kept.length} {translate("z")} {total}
          </p>
          {cards === null && !error && <p class="muted">{translate("Wczytywanie…")}</p>}
          {cards !== null && total === 0 && (
            <p class="muted empty-programs">{translate("Programy to zasady dyplomów i zawodów, wczytywane z podpisanego pliku. Dodaj pierwszy przyciskiem „+ Dodaj”: z listy gotowych programów albo z pliku.")}</p>
          )}
          {KIND_ORDER.map((kind) => {
            const group = kept.filter((c) => programKind(c.rules) === kind);
            if (!group.length) return null;
            return (
              <div class="program-group" key={kind}>
                <h3>
                  {translate(KIND_LABELS[kind])} <span class="muted">{group.length}</span>
                </h3>
                <ul>
                  {group.map((c) => (
                    <ProgramRow key={programKey(c)} card={c} selected={current === c} evaluating={evaluating === programKey(c)} disabled={anyBusy} onChoose={() => choose(c)} onToggle={() => void toggle(c)} />
                  ))}
                </ul>
              </div>
            );
          })}
        </div>
        {current && (
          <ProgramDetail
            key={programKey(current)}
            api={api}
            card={current}
            published={published}
            summaries={summaries}
            evaluating={evaluating === programKey(current)}
            failure={failures[programKey(current)] ?? null}
            busy={busy}
            anyBusy={anyBusy}
            onToggle={() => void toggle(current)}
            onRemove={() => void remove(current)}
            onNewVersion={() => setAdding(true)}
            onUpdate={(entry) => void addPublished(entry)}
            onCatalog={(text, isError) => {
              if (isError) setError(text);
              else setMessage(text);
            }}
            onCatalogInstalled={() => {
              setCatalogRevision((r) => r + 1);
              window.dispatchEvent(new Event("kelvorn-catalogs-changed"));
              restale(current);
            }}
            setPublished={setPublished}
            setBusy={setBusy}
            openExport={props.openExport}
            showRows={props.showRows}
          />
        )}
      </div>
      {adding && (
        <AddDialog
          api={api}
          host={host}
          published={published}
          setPublished={setPublished}
          busy={busy}
          setBusy={setBusy}
          onAddPublished={addPublished}
          onInstalled={(p) => {
            installed(p, translate("Program dodany do tego logbooka. Włącz go, aby pokazać jego pola w Dzienniku."));
            setAdding(false);
          }}
          onClose={() => {
            if (busy === null) setAdding(false);
          }}
        />
      )}
    </section>
  );
}

function ProgramRow(props: { card: Card; selected: boolean; evaluating: boolean; disabled: boolean; onChoose: () => void; onToggle: () => void }) {
  const c = props.card;
  const r = c.last_result;
  const state = rowState(c, props.evaluating);
  const n = r ? threeNumbers(r) : null;
  const confirmedOnly = c.rules.filter?.confirmed_only === true;
  return (
    <li class={`program-row ${props.selected ? "selected" : ""}`} data-key={programKey(c)}>
      <button type="button" class="program-choose" onClick={props.onChoose}>
        <ProgramIcon rules={c.rules} />
        <span class="program-name">{c.rules.name}</span>
        <span class="muted program-sub">{subtitle(c)}</span>
        {state && <span class="program-state">{state}</span>}
        <span class="program-score">
          {r && n ? (
            <>
              <span class="mono">
                {n.credited} / {r.target ?? 0}
              </span>
              <Bar value={n.credited} max={r.target ?? 0} />
              {confirmedOnly && n.other > 0 && <span class="muted">{translate("+{0} innym kanałem", { 0: n.other })}</span>}
              {confirmedOnly && n.waiting > 0 && <span class="muted">{translate("+{0} czeka", { 0: n.waiting })}</span>}
            </>
          ) : (
            "—"
          )}
        </span>
      </button>
      <label class="switch">
        <input type="checkbox" role="switch" aria-label={translate("W Dzienniku")} checked={c.active} disabled={props.disabled || !c.signed} onChange={props.onToggle} />
      </label>
    </li>
  );
}

// ---- the detail view --------------------------------------------------------------------

type Tab = "result" | "fields" | "rules";

function ProgramDetail(props: {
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

/** The result view of a report: the score, the bands and the details. */
export function ResultView(props: { rules: Program["rules"]; report: Report }) {
  const { rules, report: r } = props;
  const n = threeNumbers(r);
  const unit = unitOf(rules);
  const target = r.target ?? 0;
  const activator = rules.role === "activator";
  const confirmedOnly = rules.filter?.confirmed_only === true;
  const credit = rules.filter?.credit ?? [];
  const bands = [...(r.bands ?? [])].sort((a, b) => bandOrder(a.band, b.band));
  const exclusions = Object.entries(r.exclusions ?? {});
  return (
    <div class="result-view">
      {activator || target === 0 ? (
        <p class="score">
          <strong>{n.credited}</strong> {unit}
        </p>
      ) : (
        <>
          <p class="score">
            <strong>{n.credited}</strong> / {target} {unit}
          </p>
          <Bar value={n.credited} max={target} />
          <p>{r.evaluation.achieved ? translate("Próg osiągnięty") : translate("Do progu brakuje: {0}.", { 0: r.evaluation.missing_score ?? 0 })}</p>
        </>
      )}
      {confirmedOnly && (
        <dl class="three-numbers">
          <dt>{translate("Zaliczalne")}</dt>
          <dd>
            {n.credited} · {credit.length ? credit.map(channelName).join(", ") : translate("każdy kanał")}
          </dd>
          <dt>{translate("Potwierdzone")}</dt>
          <dd>
            {n.confirmed} · {translate("dowolnym kanałem")}
          </dd>
          <dt>{translate("Pracowane")}</dt>
          <dd>
            {n.worked} · {unit}
          </dd>
        </dl>
      )}
      {r.evaluation.complete === false && <p class="note">{translate("Wynik niepełny: rozstrzygnij konflikty w dzienniku.")}</p>}
      {bands.length > 0 && (
        <section>
          <h4>{translate("Według pasm")}</h4>
          <ul class="band-results">
            {bands.map((b) => (
              <li key={b.band}>
                <span class="mono">{b.band}</span>
                <Bar value={b.score} max={target} />
                <span>
                  {b.score} {unit} · {b.qso_count} QSO
                  {confirmedOnly &&
                    (credit.length
                      ? translate(" · potwierdzone: {0} · pracowane: {1}", { 0: b.confirmed_score ?? b.score, 1: b.worked_score })
                      : translate(" · pracowane: {0}", { 0: b.worked_score }))}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <details>
        <summary>{translate("Szczegóły wyniku")}</summary>
        {exclusions.length > 0 && (
          <>
            <h4>{translate("Poza wynikiem")}</h4>
            <ul>
              {exclusions.map(([reason, count]) => (
                <li key={reason}>
                  {reasonText(reason)}: {count}
                </li>
              ))}
            </ul>
          </>
        )}
        {(r.entities ?? []).length > 0 && (
          <table class="entities">
            <thead>
              <tr>
                <th>{translate("Podmiot / klucz")}</th>
                <th>{translate("Znak")}</th>
                <th>{translate("Pasmo / emisja")}</th>
              </tr>
            </thead>
            <tbody>
              {(r.entities ?? []).map((e, i) => (
                <tr key={i}>
                  <td>{e.dxcc ?? ""}</td>
                  <td class="mono">{e.call}</td>
                  <td>
                    {e.band} {e.mode}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <p class="muted">{translate("Lokalne obliczenie, nie decyzja organizatora o przyznaniu dyplomu.")}</p>
      </details>
    </div>
  );
}

const entryText = (e: CatalogEntry) => `${e.code} · ${e.name}`;

function CompletionSection(props: { api: ShellApi; card: Card; completion: Completion }) {
  const c = props.completion;
  const [search, setSearch] = useState("");
  const [size, setSize] = useState(PAGE_FIRST);
  const [lists, setLists] = useState<{ missing: { total: number; entries: CatalogEntry[] }; held: { total: number; entries: CatalogEntry[] } } | null>(null);
  const seq = useRef(0);
  const held = c.held_total ?? c.held.length;
  const missing = c.missing_total ?? c.missing.length;

  useEffect(() => {
    setSearch("");
    setSize(PAGE_FIRST);
    setLists(null);
  }, [c]);

  useEffect(() => {
    const mine = ++seq.current;
    if (search.trim() === "" && size <= PAGE_FIRST) {
      setLists(null);
      return;
    }
    const t = window.setTimeout(() => {
      const ask = (missingOnes: boolean) =>
        props.api.run<{ total: number; entries: CatalogEntry[] }>(
          {
            command: "completion_entries",
            digest: props.card.digest,
            station_callsign: props.card.station_callsign,
            missing: missingOnes,
            query: search,
            offset: 0,
            limit: Math.min(size, PAGE_LIMIT),
          },
          false,
        );
      const m = ask(true);
      const h = ask(false);
      m.then((answer) => {
        if (mine === seq.current) setLists((l) => ({ held: l?.held ?? { total: held, entries: c.held }, missing: answer }));
      }).catch(() => undefined);
      h.then((answer) => {
        if (mine === seq.current) setLists((l) => ({ missing: l?.missing ?? { total: missing, entries: c.missing }, held: answer }));
      }).catch(() => undefined);
    }, 200);
    return () => window.clearTimeout(t);
  }, [search, size]);

  const shownMissing = lists?.missing ?? { total: missing, entries: c.missing };
  const shownHeld = lists?.held ?? { total: held, entries: c.held };
  const filtering = search.trim() !== "";
  const unknownTotal = c.unknown_total ?? c.unknown.length;
  const retired = c.retired ?? [];
  const more = Math.max(shownMissing.total, shownHeld.total) > Math.max(shownMissing.entries.length, shownHeld.entries.length);
  return (
    <section class="completion">
      <h4>
        {translate("Zdobyte")} {held} {translate("z")} {c.total} ({percent(held, c.total)}
        {translate("%) · brakuje")} {missing}
      </h4>
      <Bar value={held} max={c.total} label={translate("Kompletność katalogu")} />
      <p class="muted">
        {translate("Katalog:")} {c.catalog_name}
        {c.source ? ` · ${c.source}` : ""}
      </p>
      {unknownTotal > 0 && (
        <p class="note">
          {translate("Zalogowane, ale nieobecne w katalogu:")} {c.unknown.join(", ")}
          {unknownTotal > c.unknown.length ? translate(" i {0} innych", { 0: unknownTotal - c.unknown.length }) : ""}
          {translate(". To zwykle literówka albo kod z innego programu — nie liczy się do kompletności.")}
        </p>
      )}
      {retired.length > 0 && (
        <p class="note">
          {translate("Zaliczone, lecz wycofane z listy:")} {retired.map((e) => e.code).join(", ")}
          {translate(". Łączności są prawdziwe, ale tych kodów nie da się już zaliczyć, więc nie wchodzą do kompletu.")}
        </p>
      )}
      <input
        type="search"
        aria-label={translate("Szukaj w katalogu")}
        placeholder={translate("kod lub nazwa")}
        value={search}
        onInput={(e) => {
          setSearch((e.target as HTMLInputElement).value);
          setSize(PAGE_FIRST);
        }}
      />
      <div class="completion-columns">
        <div class="completion-missing">
          <h5>
            {translate("Brakuje")} ({shownMissing.total})
          </h5>
          {shownMissing.entries.length ? (
            <ul>
              {shownMissing.entries.map((e) => (
                <li key={e.code}>{entryText(e)}</li>
              ))}
            </ul>
          ) : (
            <p class="muted">{filtering ? translate("Nic nie brakuje wśród pasujących.") : translate("Nic nie brakuje.")}</p>
          )}
        </div>
        <div class="completion-held">
          <h5>
            {translate("Zdobyte")} ({shownHeld.total})
          </h5>
          {shownHeld.entries.length ? (
            <ul>
              {shownHeld.entries.map((e) => (
                <li key={e.code}>{entryText(e)}</li>
              ))}
            </ul>
          ) : (
            <p class="muted">{filtering ? translate("Nic zdobytego wśród pasujących.") : translate("Jeszcze nic.")}</p>
          )}
        </div>
      </div>
      {more && size < PAGE_LIMIT && (
        <button type="button" class="small" onClick={() => setSize((s) => s + PAGE_MORE)}>
          {translate("Pokaż więcej ·")} {Math.max(shownMissing.entries.length, shownHeld.entries.length)} {translate("z")} {Math.max(shownMissing.total, shownHeld.total)}
        </button>
      )}
      {c.groups.length > 0 && (
        <details>
          <summary>
            {translate("Według grup (")}
            {c.groups.length})
          </summary>
          <ul>
            {c.groups.map((g) => (
              <li key={g.group}>
                {g.group} {g.held}/{g.total}
              </li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}

function GridView(props: { report: Report; rules: Program["rules"]; showRows: (ids: string[], label: string) => void }) {
  const g = props.report.grid!;
  const credit = props.rules.filter?.credit ?? [];
  const name = props.rules.reference_program || props.rules.name.split(" · ")[0];
  if (!g.bands.length) return <p class="muted">{translate("Jeszcze żadnej łączności, która by się liczyła.")}</p>;
  const count = { confirmed: 0, other: 0, worked: 0, missing: 0 };
  for (const row of g.rows) {
    if (row.confirmed.length) count.confirmed++;
    else if (row.other?.length) count.other++;
    else if (row.worked.length) count.worked++;
    else count.missing++;
  }
  const contacts = (value: string, band: string) => g.contacts?.find((x) => x.value === value && x.band === band)?.ids ?? [];
  return (
    <section class="grid">
      <h4>{translate("{0} na pasmach", { 0: g.label })}</h4>
      <p class="muted">
        {credit.length
          ? translate("Zaliczalne: {0} · potwierdzone innym kanałem: {1} · czeka na potwierdzenie: {2} · brak: {3}", { 0: count.confirmed, 1: count.other, 2: count.worked, 3: count.missing })
          : translate("Potwierdzone: {0} · czeka na potwierdzenie: {1} · brak: {2}", { 0: count.confirmed, 1: count.worked, 2: count.missing })}
      </p>
      <table>
        <thead>
          <tr>
            <th />
            {g.bands.map((b) => (
              <th key={b}>{b.replace(/m$/, "")}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {g.rows.map((row) => (
            <tr key={row.value}>
              <th>{g.dxcc ? <CountryLabel dxcc={row.value} country={row.value} /> : row.value}</th>
              {g.bands.map((b) => {
                const mark = row.confirmed.includes(b) ? "confirmed" : row.other?.includes(b) ? "other" : row.worked.includes(b) ? "worked" : "";
                const stateText =
                  mark === "confirmed"
                    ? credit.length
                      ? translate("zaliczalne")
                      : translate("potwierdzone")
                    : mark === "other"
                      ? translate("potwierdzone innym kanałem")
                      : mark === "worked"
                        ? translate("pracowane, czeka na potwierdzenie")
                        : "—";
                const ids = contacts(row.value, b);
                const title = `${row.value} · ${b}: ${stateText}${ids.length ? ` · ${translate("{0} QSO", { 0: ids.length })}` : ""}`;
                return (
                  <td key={b} class={`cell ${mark}`} title={title}>
                    {ids.length ? (
                      <button type="button" class="cell-button" aria-label={title} onClick={() => props.showRows(ids, `${name} · ${row.value} · ${b}`)}>
                        {mark ? "●" : "·"}
                      </button>
                    ) : mark ? (
                      "●"
                    ) : (
                      ""
                    )}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function FieldsTab(props: { card: Card; summary: CatalogSummary | null; dirProgram: string | null; openExport?: () => void }) {
  const rules = props.card.rules;
  const rows: [string, string][] = [];
  if (rules.field) rows.push([translate("Przy łączności"), `${rules.field.label} · ADIF ${rules.field.adif}`]);
  if (rules.reference_program) {
    rows.push([translate("Przy łączności"), `${rules.reference_program} ${translate("korespondenta")}`]);
    rows.push([translate("W ustawieniach stacji"), `${translate("Moja referencja")} ${rules.reference_program}`]);
  }
  if (rules.logging?.sent?.length) rows.push([translate("Wymiana nadana"), rules.logging.sent.map((s) => (EXCHANGE[s] ? translate(EXCHANGE[s]) : s)).join(", ")]);
  if (rules.logging) rows.push([translate("Wymiana zawodów"), `${rules.logging.exchange_label || translate("Odebrana wymiana")} · ${rules.logging.contest_id}`]);
  const exports = rules.exports ?? [];
  return (
    <div class="program-fields">
      <h4>{translate("Pola w Dzienniku")}</h4>
      {rows.length ? (
        <dl>{rows.flatMap(([k, v], i) => [<dt key={`k${i}`}>{k}</dt>, <dd key={`v${i}`}>{v}</dd>])}</dl>
      ) : (
        <p class="muted">{translate("Program liczy się ze wspólnych danych łączności i nie dodaje własnych pól.")}</p>
      )}
      {rules.reference_program && <p class="muted">{translate("Kilka kodów w jednym polu oddziel przecinkami.")}</p>}
      {!props.card.active && (rules.reference_program || rules.logging) && <p class="note">{translate("Pola pojawią się w Dzienniku po włączeniu programu na liście.")}</p>}
      {props.dirProgram && (
        <section class="directory-facts">
          <h4>{translate("Katalog referencji")}</h4>
          {props.summary ? (
            <dl>
              <dt>{translate("Katalog")}</dt>
              <dd>{props.summary.name}</dd>
              <dt>{translate("Pozycje")}</dt>
              <dd class="directory-entries">{entriesText(props.summary)}</dd>
              {props.summary.source && (
                <>
                  <dt>{translate("Źródło")}</dt>
                  <dd>{props.summary.source}</dd>
                </>
              )}
            </dl>
          ) : (
            <p class="muted">{translate("Nie wgrano katalogu — bez niego nie widać, czego brakuje. Wgrasz go ikoną katalogu w prawym górnym rogu.")}</p>
          )}
        </section>
      )}
      <section>
        <h4>{translate("Eksport")}</h4>
        {props.openExport && (
          <button type="button" class="small" onClick={props.openExport}>
            {translate("Przejdź do eksportu")}
          </button>
        )}
        {exports.length ? (
          <ul>
            {exports.map((e, i) => (
              <li key={i}>
                {e.name} · {e.required_fields?.length ? translate("Wymagane: {0}", { 0: e.required_fields.join(", ") }) : translate("Bez dodatkowych wymagań")}
              </li>
            ))}
          </ul>
        ) : (
          <p class="muted">{translate("Brak osobnego profilu — ogólny eksport ADIF zawiera wszystkie dane łączności.")}</p>
        )}
      </section>
    </div>
  );
}

function AuthorBlock(props: { program: Program }) {
  const p = props.program;
  if (!p.signed) return <p class="note">{translate("Definicja bez podpisu — pola można włączyć dopiero po wgraniu podpisanej wersji autora.")}</p>;
  return (
    <dl class="author">
      <dt>{translate("Podpis")}</dt>
      <dd>{translate("✓ Poprawny")}</dd>
      <dt>{translate("Identyfikator")}</dt>
      <dd class="mono">{p.rules.id}</dd>
      <dt>{translate("Klucz autora")}</dt>
      <dd class="mono">{String(p.signed.signer ?? "")}</dd>
      <dd class="muted">{translate("Podpis potwierdza autora i nienaruszoną treść — nie jest zaliczeniem dyplomu.")}</dd>
    </dl>
  );
}

function RulesTab(props: { card: Card }) {
  const rules = props.card.rules;
  const activator = rules.role === "activator";
  const min = rules.requirements?.minimum_score ?? 0;
  const unique = rules.requirements?.activation_unique_by ?? [];
  const threshold = activator
    ? unique.length === 1 && unique[0] === "remote_call"
      ? translate("{0} różnych stacji jednego dnia (UTC)", { 0: min })
      : translate("{0} QSO jednego dnia (UTC)", { 0: min })
    : `${min} ${unitOf(rules)}`;
  const notes = rules.presentation?.notes ?? [];
  return (
    <div class="program-rules">
      {rules.presentation?.description && <p>{rules.presentation.description}</p>}
      <h4>{translate("Co się liczy")}</h4>
      <dl>
        <dt>{translate("Rola")}</dt>
        <dd>{roleText(rules.role)}</dd>
        <dt>{activator ? translate("Próg aktywacji") : translate("Próg")}</dt>
        <dd>{threshold}</dd>
        <dt>{translate("Pasma")}</dt>
        <dd>{rules.filter?.bands?.length ? rules.filter.bands.join(", ") : translate("Wszystkie")}</dd>
        <dt>{translate("Emisje")}</dt>
        <dd>{rules.filter?.modes?.length ? rules.filter.modes.join(", ") : translate("Wszystkie")}</dd>
        <dt>{translate("Okres")}</dt>
        <dd>{periodText(rules.filter?.start_utc, rules.filter?.end_utc)}</dd>
        <dt>{translate("Potwierdzenie")}</dt>
        <dd>{rules.filter?.confirmed_only ? translate("Wymagane") : translate("Niewymagane")}</dd>
      </dl>
      <h4>{translate("Autor definicji")}</h4>
      <AuthorBlock program={props.card} />
      {notes.length > 0 && (
        <>
          <h4>{translate("Uwagi autora")}</h4>
          <ul>
            {notes.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

// ---- the add dialog ------------------------------------------------------------------

function AddDialog(props: {
  api: ShellApi;
  host: string | null;
  published: Published | null;
  setPublished: (p: Published | null) => void;
  busy: string | null;
  setBusy: (b: string | null) => void;
  onAddPublished: (entry: PublishedProgram) => Promise<boolean>;
  onInstalled: (p: Program) => void;
  onClose: () => void;
}) {
  const { api } = props;
  const [error, setError] = useState("");
  const [fileName, setFileName] = useState("");
  const [text, setText] = useState("");
  const [signedHere, setSignedHere] = useState(false);
  const [preview, setPreview] = useState<Report | null>(null);
  const [saved, setSaved] = useState("");
  const choice = useRef(0);
  const busy = props.busy !== null || api.busy;

  useEffect(() => {
    if (!props.host) return;
    api
      .run<Published>({ command: "published_programs", background: false }, false)
      .then((p) => props.setPublished(p))
      .catch(() => undefined);
    return () => {
      choice.current++;
    };
  }, []);

  const pick = async (file: File) => {
    const mine = ++choice.current;
    setText("");
    setPreview(null);
    setSaved("");
    setError("");
    setSignedHere(false);
    setFileName("");
    if (file.size > PROGRAM_FILE_MAX) {
      setError(translate("Plik jest za duży. Maksymalny rozmiar to 64 KiB."));
      return;
    }
    try {
      const t = await file.text();
      if (mine !== choice.current) return;
      setText(t);
      setFileName(file.name);
    } catch {
      if (mine === choice.current) setError(translate("Nie udało się odczytać pliku."));
    }
  };

  const step = async <T,>(what: string, request: { command: string } & Record<string, unknown>): Promise<T | undefined> => {
    const mine = choice.current;
    props.setBusy(what);
    setError("");
    try {
      const answer = await api.run<T>(request, false);
      return mine === choice.current ? answer : undefined;
    } catch (e) {
      if (mine === choice.current) setError(explainError(e));
      return undefined;
    } finally {
      props.setBusy(null);
    }
  };

  const check = async (t: string) => {
    const report = await step<Report>("check", { command: "preview_program", text: t, station_callsign: "" });
    if (report) setPreview(report);
  };
  const sign = async () => {
    const answer = await step<{ text: string }>("sign", { command: "sign_program", text });
    if (!answer) return;
    setText(answer.text);
    setSignedHere(true);
    await check(answer.text);
  };
  const install = async () => {
    const p = await step<Program>("install", { command: "install_program", text, station_callsign: "" });
    if (p) props.onInstalled(p);
  };
  const save = async () => {
    setError("");
    try {
      const path = (await ipc.invoke("save_program", { text })) as string | null;
      if (path) setSaved(translate("Zapisano: {0}", { 0: path }));
    } catch (e) {
      setError(explainError(e));
    }
  };

  const template = text !== "" && !signedHere && isTemplate(text);
  const list = props.published?.programs ?? [];
  const previewProgram = preview?.program;
  return (
    <ModalDialog title={translate("Dodaj program")} onClose={props.onClose} className="add-program">
      {error && <ErrorLine text={error} />}
      <section class="published">
        {!props.host ? (
          <p class="muted">{translate("Gotowe programy nie są dostępne w tej wersji.")}</p>
        ) : (
          KIND_ORDER.map((kind) => {
            const group = list.filter((e) => publishedKind(e) === kind);
            if (!group.length) return null;
            const open = group.filter((e) => e.installed === null || updateAvailable(e));
            const done = group.filter((e) => e.installed !== null && !updateAvailable(e));
            return (
              <div key={kind} class="published-group">
                <h4>
                  {translate(KIND_LABELS[kind])} · {open.length ? translate("do dodania: {0}", { 0: open.length }) : translate("wszystkie dodane")}
                </h4>
                <ul>
                  {open.map((e) => (
                    <li key={e.file}>
                      {e.name}{" "}
                      <button type="button" class="small" disabled={busy} onClick={() => void props.onAddPublished(e)}>
                        {props.busy === `add:${e.file}` ? translate("Dodawanie…") : e.installed === null ? translate("+ Dodaj") : translate("Zaktualizuj do wersji {0}", { 0: e.version })}
                      </button>
                    </li>
                  ))}
                </ul>
                {done.length > 0 && (
                  <p class="muted">
                    {translate("Dodane:")} {done.map((e) => e.name).join(", ")}
                  </p>
                )}
              </div>
            );
          })
        )}
      </section>
      <section class="from-file">
        <div class="field">
          <span>{translate("Z pliku")}</span>
          <div class="row tight">
            <FileButton accept=".yaml,.yml,.json" disabled={busy} onFile={(f) => void pick(f)}>
              {translate("Wybierz plik programu…")}
            </FileButton>
            {fileName ? (
              <span>
                {translate("Wybrano:")} <span class="mono">{fileName}</span>
              </span>
            ) : (
              <span class="muted">{translate("Nie wybrano pliku.")}</span>
            )}
          </div>
        </div>
        {template ? (
          <>
            <p class="note">
              {translate(
                "Ten plik nie ma podpisu — to szablon. Podpisz go kluczem autora tego komputera: program zadziała u Ciebie i u każdego, komu przekażesz podpisany plik.",
              )}
            </p>
            <button type="button" class="primary" disabled={busy} onClick={() => void sign()}>
              {props.busy === "sign" ? translate("Podpisywanie…") : translate("Podpisz moim kluczem i sprawdź")}
            </button>
          </>
        ) : (
          !preview && (
            <button type="button" disabled={busy || text.trim() === ""} onClick={() => void check(text)}>
              {translate("Sprawdź program")}
            </button>
          )
        )}
      </section>
      {preview && (
        <section class="preview">
          <h3>{previewProgram?.rules.name ?? ""}</h3>
          {previewProgram && <AuthorBlock program={previewProgram} />}
          <ResultView rules={previewProgram?.rules ?? { id: "", name: "", version: 0 }} report={preview} />
          {(previewProgram?.rules.presentation?.notes ?? []).length > 0 && (
            <ul>
              {previewProgram!.rules.presentation!.notes!.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          {signedHere && !saved && <p class="note">{translate("Podpisano kluczem autora tego komputera. Nowe wersje programu podpisuj na tym samym komputerze — wtedy zastąpią poprzednią.")}</p>}
          {saved && (
            <p class="saved" role="status">
              {saved}
            </p>
          )}
          <div class="row">
            <button type="button" class="primary" disabled={busy} onClick={() => void install()}>
              {translate("Dodaj do logbooka")}
            </button>
            {signedHere && (
              <button type="button" disabled={busy} onClick={() => void save()}>
                {translate("Zapisz podpisany plik…")}
              </button>
            )}
          </div>
        </section>
      )}
    </ModalDialog>
  );
}
