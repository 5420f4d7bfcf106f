// The Log screen: the contacts of the log, the trash or the conflicts with
// their filters (Toolbar.tsx) and file work (file-work.ts), the table
// (LogTable.tsx), the statistics and map tabs, the file dialogs, and the side
// panel of the open contact (Panels.tsx).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { pl, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { QsoView, RowsView } from "../types";
import { DEFAULT_VIEW, filterApplied, loadView, saveView, type TableView } from "./view";
import { MapTab } from "./MapTab";
import { ErrorLine, useArmed } from "../app/frames";
import { logFilter } from "./filter";
import { StatisticsView } from "./Statistics";
import { has } from "../capabilities";
import { ImportDialog } from "./ImportDialog";
import { CabrilloDialog } from "./CabrilloDialog";
import { openConfirmations } from "./ConfirmationsDialog";
import { ReviewsBanner } from "../confirm/ReviewsBanner";
import { FillFromCallsign } from "./FillFromCallsign";
import { logTabs, type LogTab } from "./tabs";
import { FacetSelect, FileMenu } from "./Toolbar";
import { LogTable } from "./LogTable";
import { CorrectionPanel, RecordPanel } from "./Panels";
import { useFileWork } from "./file-work";

export interface FromWork {
  call: string;
  search: string;
}
export interface LogFocus {
  ids: string[];
  label: string;
  from?: FromWork;
}
type RowPage = "active" | "trash" | "conflicts";

const LIMIT = 100;

export function LogScreen(props: {
  api: ShellApi;
  rowPage: RowPage;
  collection: string;
  focus: LogFocus | null;
  clearFocus: () => void;
  openRow: { id: string; from: FromWork } | null;
  closeRequest: number;
  onPanelOpen: () => void;
  onPanelClosed: (fromWork: boolean) => void;
  onKeepEditing: () => void;
  trashToast: (ids: string[], label: string) => void;
  openTrash: () => void;
  openExport: () => void;
}) {
  const { api } = props;
  // A contact opened from Work is looked for by its call; that search is not kept as the saved view.
  // The conflicts page lists every conflict whatever the Log's search: it starts
  // from no filter in the Log's order, and what is typed there is its own.
  const ownView = props.rowPage === "conflicts";
  const [view, setView] = useState<TableView>(() => {
    const saved = loadView(props.collection);
    if (ownView) return { ...DEFAULT_VIEW, sort: saved.sort, descending: saved.descending };
    return props.openRow?.from.search ? { ...saved, query: props.openRow.from.search } : saved;
  });
  const keepView = useRef(!props.openRow?.from.search && !ownView);
  const [offset, setOffset] = useState(0);
  const [data, setData] = useState<RowsView | null>(null);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<string | null>(props.openRow?.id ?? null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [armedEmpty, setArmedEmpty] = useArmed();
  const inFlight = useRef(0);
  const fromWork = useRef<FromWork | null>(props.openRow?.from ?? null);
  const [tab, setTab] = useState<LogTab>("list");
  const filter = logFilter(view, props.focus?.ids);
  const shownTab: LogTab = props.rowPage === "active" ? tab : "list";
  const statistics = shownTab === "statistics";

  useEffect(() => {
    if (keepView.current) saveView(props.collection, view);
    keepView.current = !ownView;
  }, [view]);
  const narrowed = ownView && filterApplied(view);

  useEffect(() => {
    const ticket = ++inFlight.current;
    const request = {
      command: "rows",
      page: props.rowPage,
      ...filter,
      sort: view.sort,
      descending: view.descending,
      offset,
      limit: LIMIT,
    };
    ipc
      .sendRequest<RowsView>(request)
      .then((r) => {
        if (ticket === inFlight.current) {
          setData(r);
          setError("");
        }
      })
      .catch((e) => ticket === inFlight.current && setError(explainError(e)));
  }, [view, offset, props.focus, api.version, props.rowPage]);

  const rows = data?.rows ?? [];
  const row = rows.find((r) => r.id === selected) ?? null;
  const [panelRow, setPanelRow] = useState<QsoView | null>(null);
  useEffect(() => {
    if (row) setPanelRow(row);
    else if (!selected) setPanelRow(null);
  }, [row, selected]);

  const panelOpen = panelRow !== null;
  // In a narrow window the panel sits below the list: bring it into view when a contact is opened.
  // Beside the list it is in view already and the page stays where it is.
  const panelRef = useRef<HTMLElement>(null);
  const panelId = panelRow?.id;
  useEffect(() => {
    const panel = panelRef.current;
    const list = panel?.previousElementSibling;
    if (panelId === undefined || !panel || !list) return;
    if (panel.getBoundingClientRect().top >= list.getBoundingClientRect().bottom - 1) panel.scrollIntoView?.({ block: "nearest" });
  }, [panelId]);
  // The shell's gate follows the panel in the same task it appears, as the Work page's unsaved entry does.
  useLayoutEffect(() => {
    if (panelOpen) props.onPanelOpen();
  }, [panelOpen]);

  const closePanel = () => {
    const fw = fromWork.current !== null;
    fromWork.current = null;
    setSelected(null);
    setPanelRow(null);
    props.onPanelClosed(fw);
  };

  const { importPath, setImportPath, cabrillo, setCabrillo, fill, setFill, fillFromCallsign, fileWork } = useFileWork(props, api, view, data, checked, setError);

  const change = (patch: Partial<TableView>) => {
    setOffset(0);
    setView((v) => ({ ...v, ...patch }));
  };

  const trashChecked = async () => {
    const ids = [...checked];
    if (!ids.length) return;
    try {
      const out = await api.quiet<{ ids: string[] }>({ command: "trash_contacts", selection: { ids } });
      setChecked(new Set());
      props.trashToast(out.ids ?? ids, plural((out.ids ?? ids).length, "łączność", "łączności", "łączności"));
    } catch (e) {
      setError(explainError(e));
    }
  };

  const facet = (list: Array<{ name: string; count: number; label?: string }> | undefined, chosen: string[], key: "bands" | "modes" | "activities", label: string) => (
    <FacetSelect label={translate(label)} list={list} chosen={chosen[0] ?? ""} loaded={data !== null} onChoose={(v) => change({ [key]: v ? [v] : [] })} />
  );

  return (
    <div class={`log-screen ${panelOpen ? "with-panel" : ""}`}>
      <div class="log-main" data-tab={shownTab}>
        {fromWork.current && panelOpen && (
          <div class="from-work">
            <button type="button" onClick={closePanel}>
              {translate("← Praca")}
            </button>
            <span>
              {fromWork.current.call
                ? translate("Otwarte z Pracy · po zapisie wrócisz do wpisu {0}", { 0: fromWork.current.call })
                : translate("Otwarte z Pracy · po zapisie wrócisz do Pracy")}
            </span>
            <span class="muted">{translate("Esc wraca bez zmian")}</span>
          </div>
        )}
        {props.focus && (
          <div class="focus-bar">
            <span>{props.focus.label}</span>
            <button type="button" class="small" onClick={props.clearFocus}>
              {translate("Pokaż wszystkie")}
            </button>
          </div>
        )}
        {props.rowPage === "conflicts" && has("reviews_and_confirmations") && (
          <ReviewsBanner version={api.version} open={(service) => openConfirmations({ rows: [], tab: service })} />
        )}
        {props.rowPage === "active" && (
          <div class="log-tabs-row">
            <div class="log-tabs" role="tablist" aria-label={translate("Widok dziennika")}>
              {logTabs().map((t) => (
                <button type="button" role="tab" key={t.id} aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
                  {translate(t.label)}
                </button>
              ))}
            </div>
            {/* The trash is another page of the log, so its way in sits with the views, clear of the file work. */}
            <button type="button" class="link-button" onClick={props.openTrash}>
              {translate("Kosz")} ({api.snapshot.counts?.trash ?? 0})
            </button>
          </div>
        )}
        <div class="toolbar">
          <input
            type="search"
            class="grow"
            placeholder={translate("Szukaj znaku, uwag, lokatora…")}
            aria-label={translate("Szukaj")}
            value={view.query}
            onInput={(e) => change({ query: (e.target as HTMLInputElement).value })}
          />
          {facet(data?.bands, view.bands, "bands", pl("Pasmo"))}
          {facet(data?.modes, view.modes, "modes", pl("Emisja"))}
          {(data?.activities?.length ?? 0) > 0 && facet(data?.activities, view.activities, "activities", pl("Profil pracy"))}
          <label class="switch">
            <input type="checkbox" checked={view.only_new} onChange={(e) => change({ only_new: (e.target as HTMLInputElement).checked })} />
            {translate("Nowe")}
          </label>
          <label class="switch">
            <input type="checkbox" checked={view.confirmed} onChange={(e) => change({ confirmed: (e.target as HTMLInputElement).checked })} />
            {translate("Potwierdzone")}
          </label>
          <label class="switch">
            <input type="checkbox" checked={view.unconfirmed} onChange={(e) => change({ unconfirmed: (e.target as HTMLInputElement).checked })} />
            {translate("Niepotwierdzone")}
          </label>
          {/* The order and its direction wrap together, never apart. */}
          <span class="toolbar-group">
            <label class="facet">
              <span>{translate("Sortuj")}</span>
              <select value={view.sort} onChange={(e) => change({ sort: (e.target as HTMLSelectElement).value as TableView["sort"] })}>
                <option value="time">{translate("czas")}</option>
                <option value="call">{translate("znak")}</option>
                <option value="band">{translate("pasmo")}</option>
                <option value="mode">{translate("emisja")}</option>
              </select>
            </label>
            <button type="button" class="small" aria-label={translate("Odwróć kolejność")} onClick={() => change({ descending: !view.descending })}>
              {view.descending ? "↓" : "↑"}
            </button>
          </span>
        </div>
        <div class="toolbar file-toolbar">
          <input type="text" class="short mono" placeholder={translate("Lokator")} aria-label={translate("Lokator")} value={view.grid} onInput={(e) => change({ grid: (e.target as HTMLInputElement).value })} />
          <input type="date" aria-label={translate("Dzień")} value={view.day} onInput={(e) => change({ day: (e.target as HTMLInputElement).value })} />
          <span class="grow" />
          <span class="toolbar-actions">
            {fileWork.length > 0 && (
              <>
                <span class="toolbar-group file-work">
                  {fileWork.map((w) => (
                    <button type="button" key={w.label} disabled={w.disabled} onClick={w.run}>
                      {w.label}
                    </button>
                  ))}
                </span>
                <FileMenu items={fileWork} />
              </>
            )}
            {props.rowPage === "active" && (
              <>
                <button type="button" disabled={checked.size === 0 || api.busy} onClick={trashChecked}>
                  {translate("Do kosza")}
                  {checked.size > 0 ? ` (${checked.size})` : ""}
                </button>
                {has("qsl_files") && (
                  <button
                    type="button"
                    disabled={checked.size === 0 || api.busy}
                    onClick={() => openConfirmations({ rows: rows.filter((r) => checked.has(r.id)), scope: { ids: [...checked] } })}
                  >
                    {translate("Potwierdź…")}
                  </button>
                )}
              </>
            )}
            {props.rowPage === "trash" && (
              <button
                type="button"
                class={armedEmpty ? "danger" : ""}
                disabled={api.busy || (data?.total ?? 0) === 0}
                onClick={async () => {
                  if (!armedEmpty) return setArmedEmpty(true);
                  setArmedEmpty(false);
                  await api.run({ command: "empty_trash" }).catch(() => undefined);
                }}
              >
                {armedEmpty
                  ? translate("Usunąć na zawsze {0}? Kliknij jeszcze raz", { 0: plural(data?.total ?? 0, "łączność", "łączności", "łączności") })
                  : translate("Opróżnij kosz")}
              </button>
            )}
          </span>
        </div>
        <ErrorLine text={error} />
        {narrowed && (
          <div class="focus-bar search-applied">
            <span>{translate("Lista jest zawężona wyszukiwaniem i filtrami.")}</span>
            <button type="button" class="small" onClick={() => change({ ...DEFAULT_VIEW, sort: view.sort, descending: view.descending })}>
              {translate("Wyczyść wyszukiwanie")}
            </button>
          </div>
        )}
        {importPath !== null && (
          <ImportDialog
            path={importPath}
            presets={api.snapshot.presets ?? []}
            active={api.snapshot.active_activity?.id}
            station={api.snapshot.operating?.station_callsign}
            onImported={() => undefined}
            notice={api.notice}
            onClose={() => setImportPath(null)}
          />
        )}
        {cabrillo && <CabrilloDialog programs={api.snapshot.programs} onClose={() => setCabrillo(false)} />}
        {fill && (
          <FillFromCallsign
            survey={fill.survey}
            onClose={(changed) => {
              fill.done(changed);
              setFill(null);
            }}
          />
        )}
        {statistics && (
          <div class="stats-scroll">
            <StatisticsView filter={filter} version={api.version} fillFromCallsign={fillFromCallsign} />
          </div>
        )}
        {shownTab === "map" && (
          <MapTab
            filter={filter}
            version={api.version}
            myGrid={api.snapshot.operating?.my_gridsquare ?? ""}
            selected={selected}
            onOpen={(v) => {
              setSelected(v.id);
              setPanelRow(v);
            }}
          />
        )}
        <LogTable {...{ rowPage: props.rowPage, shownTab, rows, data, selected, setSelected, panelOpen, checked, setChecked }} />
        {shownTab === "list" && rows.length === 0 && data && <p class="muted center-note">{translate("Nic tu nie ma.")}</p>}
        {shownTab === "list" && data && data.total > LIMIT && (
          <div class="row pager">
            <button type="button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - LIMIT))}>
              ←
            </button>
            <span class="mono">
              {offset + 1}–{Math.min(offset + LIMIT, data.total)} / {data.total}
            </span>
            <button type="button" disabled={offset + LIMIT >= data.total} onClick={() => setOffset(offset + LIMIT)}>
              →
            </button>
          </div>
        )}
        <div class="tab-slots" id="log-tab-slots" />
      </div>
      {panelRow && (
        <aside class="log-panel panel" ref={panelRef}>
          {props.rowPage === "active" && !panelRow.deleted && !panelRow.conflict ? (
            <CorrectionPanel
              key={panelRow.id}
              api={api}
              row={panelRow}
              closeRequest={props.closeRequest}
              onKeepEditing={props.onKeepEditing}
              onClose={closePanel}
              trashToast={props.trashToast}
            />
          ) : (
            <RecordPanel
              key={panelRow.id}
              api={api}
              row={panelRow}
              remembered={data?.remembered?.[panelRow.id]}
              closeRequest={props.closeRequest}
              onKeepEditing={props.onKeepEditing}
              onClose={closePanel}
              trashToast={props.trashToast}
            />
          )}
        </aside>
      )}
    </div>
  );
}
