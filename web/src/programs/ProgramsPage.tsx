// The Programs page: every program of the logbook with its last result, the
// add dialog (published list, a file, signing a template: AddDialog.tsx),
// switching and removing, and the detail view of the selected program with its
// result, its fields and directory, and its rules (ProgramDetail.tsx and the
// parts beside it). Names, codes, sources, descriptions and reasons from
// programs and directories are always set as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine } from "../app/frames";
import type { ShellApi } from "../shell-api";
import { KIND_ORDER, programKind, updateAvailable, type CatalogSummary, type Published, type PublishedProgram } from "./library";
import { keptCards, mergeInstalled, programKey, rowState, subtitle, threeNumbers, type Card, type ListFilter, type Program, type Report } from "./page";
import { AddDialog } from "./AddDialog";
import { ProgramDetail } from "./ProgramDetail";
import { Bar, KIND_LABELS, ProgramIcon } from "./Widgets";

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
