import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { pl, plural, translate } from "../i18n";
import { fileName, ipc } from "../ipc";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { Qso, QsoView, RowsView } from "../types";
import { anyQso, currentQso, heads } from "../types";
import { frequencyText, parseFrequency } from "../bands";
import { displayLocator } from "../locator";
import { loadView, saveView, type TableView } from "./view";
import { MapTab } from "./MapTab";
import { CountryFields, CountryLabel } from "../app/Country";
import { ErrorLine, useArmed } from "../app/frames";
import { logFilter } from "./filter";
import { StatisticsView } from "./Statistics";
import { has } from "../capabilities";
import type { Survey } from "./statistics";
import { ImportDialog } from "./ImportDialog";
import { CabrilloDialog } from "./CabrilloDialog";
import { openConfirmations } from "./ConfirmationsDialog";
import { ReviewsBanner } from "../confirm/ReviewsBanner";
import { FillFromCallsign } from "./FillFromCallsign";
import { logTabs, type LogTab } from "./tabs";
import { heldStart } from "../work/entry";
import { useVocabulary } from "../work/vocab";
import { channelLetter, channelName, confirmedBy, confirmedTitle, type Channel } from "./confirmed";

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
  const [view, setView] = useState<TableView>(() => {
    const saved = loadView(props.collection);
    return props.openRow?.from.search ? { ...saved, query: props.openRow.from.search } : saved;
  });
  const keepView = useRef(!props.openRow?.from.search);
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
    keepView.current = true;
  }, [view]);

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

  // The file dialogs of the log: the import (after the native open dialog),
  // the Cabrillo log, and the country fill the statistics tab offers.
  const [importPath, setImportPath] = useState<string | null>(null);
  const [cabrillo, setCabrillo] = useState(false);
  const [fill, setFill] = useState<{ survey: Survey; done: (changed: boolean) => void } | null>(null);
  const pickImport = async () => {
    try {
      const path = await ipc.pick("pick_adif", "adif");
      if (path !== null) setImportPath(path);
    } catch (e) {
      setError(explainError(e));
    }
  };
  const exportAdif = async () => {
    const ids = [...checked];
    try {
      const out = (await ipc.invokeWithLogbook("save_adif", {
        ids,
        filter: logFilter(view, props.focus?.ids),
        count: ids.length > 0 ? ids.length : (data?.total ?? 0),
      })) as { added?: number; path?: string; warning?: unknown } | null;
      if (out && typeof out.path === "string") {
        const saved = { 0: plural(out.added ?? 0, "łączność", "łączności", "łączności"), 1: fileName(out.path) };
        // The file holds the contacts, but its folder was not flushed: the
        // success line says so rather than hide it.
        api.notice(
          typeof out.warning === "string" && out.warning
            ? translate("Zapisano {0} w pliku {1}, ale dysk nie potwierdził jego utrwalenia: {2}", { ...saved, 2: out.warning })
            : translate("Zapisano {0} w pliku {1}.", saved),
        );
      }
    } catch (e) {
      setError(explainError(e));
    }
  };
  const fillFromCallsign = (survey: Survey) => new Promise<boolean>((done) => setFill({ survey, done }));
  // The file work: buttons of their own where the toolbar has room, one "Files" menu where it has not.
  const fileWork: FileWork[] = [];
  if (props.rowPage === "active" && has("adif")) {
    fileWork.push({ label: translate("Importuj plik…"), disabled: api.busy, run: pickImport });
    fileWork.push({
      label: checked.size > 0 ? translate("Eksportuj zaznaczone do ADIF…") : translate("Eksportuj do ADIF…"),
      disabled: api.busy || (data?.total ?? 0) === 0,
      run: exportAdif,
    });
  }
  if (props.rowPage === "active" && has("export_packages")) fileWork.push({ label: translate("Paczki eksportowe"), disabled: api.busy, run: props.openExport });
  if (props.rowPage === "active" && has("cabrillo")) fileWork.push({ label: translate("Cabrillo…"), disabled: api.busy, run: () => setCabrillo(true) });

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
        <table class="log-table" hidden={shownTab !== "list"}>
          <thead>
            <tr>
              {props.rowPage === "active" && <th aria-label={translate("Zaznacz")} />}
              <th>{translate("Czas UTC")}</th>
              <th>{translate("Znak")}</th>
              <th>{translate("Pasmo")}</th>
              <th>{translate("Emisja")}</th>
              <th>MHz</th>
              <th>RST</th>
              <th>{translate("Imię")}</th>
              <th>{translate("Kraj")}</th>
              <th title={translate("Potwierdzenia")}>{translate("Potw.")}</th>
              <th>{translate("Uwagi")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const q = anyQso(r, data?.remembered);
              return (
                <tr
                  key={r.id}
                  data-id={r.id}
                  class={`${r.id === selected ? "selected" : ""} ${r.conflict ? "conflict" : ""}`}
                  onClick={() => {
                    if (panelOpen && selected !== r.id) return;
                    setSelected(r.id);
                  }}
                >
                  {props.rowPage === "active" && (
                    <td onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={translate("Zaznacz")}
                        checked={checked.has(r.id)}
                        onChange={(e) => {
                          const s = new Set(checked);
                          if ((e.target as HTMLInputElement).checked) s.add(r.id);
                          else s.delete(r.id);
                          setChecked(s);
                        }}
                      />
                    </td>
                  )}
                  <td class="mono start">{q ? q.start_utc.slice(0, 16).replace("T", " ") : ""}</td>
                  <td class="mono call">
                    {q?.call ?? ""}
                    {data?.news?.[r.id]?.length ? <span class="mark new">{translate("nowe")}</span> : null}
                  </td>
                  <td>{q?.band ?? ""}</td>
                  <td class="mode">{q ? modeText(q) : ""}</td>
                  <td class="mono">{q?.frequency_hz ? frequencyText(q.frequency_hz) : ""}</td>
                  <td class="mono">{q ? `${q.rst_sent ?? ""} ${q.rst_rcvd ?? ""}` : ""}</td>
                  <td>{q?.fields?.NAME ?? ""}</td>
                  <td>{q && <CountryLabel dxcc={q.fields?.DXCC} country={q.fields?.COUNTRY} />}</td>
                  <td class="confirmed">
                    <ConfirmedMarks channels={confirmedBy(q, data?.confirmations?.[r.id])} />
                  </td>
                  <td class="comment">{q?.comment ?? ""}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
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

/**
 * One facet's select. It always reads the choice in force: a choice the counts
 * do not list (nothing of it under the other choices, or the rows not read yet)
 * keeps an option of its own, and the value is set again after every change of
 * the options, whatever the engine did with the selection meanwhile.
 */
interface FileWork {
  label: string;
  disabled: boolean;
  run: () => void;
}

/** The file work in one menu, for a toolbar too narrow for its buttons (the stylesheet shows one or the other). */
function FileMenu(props: { items: FileWork[] }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setOpen(false);
      }
    };
    window.addEventListener("mousedown", away);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", away);
      window.removeEventListener("keydown", key, true);
    };
  }, [open]);
  return (
    <span class="file-menu" ref={box}>
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {translate("Pliki")} ▾
      </button>
      {open && (
        <span class="menu" role="menu">
          {props.items.map((w) => (
            <button
              type="button"
              role="menuitem"
              key={w.label}
              disabled={w.disabled}
              onClick={() => {
                setOpen(false);
                w.run();
              }}
            >
              {w.label}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}

function FacetSelect(props: {
  label: string;
  list: Array<{ name: string; count: number; label?: string }> | undefined;
  chosen: string;
  loaded: boolean;
  onChoose: (value: string) => void;
}) {
  const ref = useRef<HTMLSelectElement>(null);
  const list = props.list ?? [];
  const options = props.chosen && !list.some((c) => c.name === props.chosen) ? [...list, { name: props.chosen, count: props.loaded ? 0 : -1 }] : list;
  useLayoutEffect(() => {
    if (ref.current && ref.current.value !== props.chosen) ref.current.value = props.chosen;
  });
  return (
    <label class="facet">
      <span>{props.label}</span>
      <select ref={ref} value={props.chosen} onChange={(e) => props.onChoose((e.target as HTMLSelectElement).value)}>
        <option value="">{translate("Wszystkie")}</option>
        {options.map((c) => (
          <option key={c.name} value={c.name}>
            {c.count < 0 ? (c.label ?? c.name) : `${c.label ?? (c.name || "—")} (${c.count})`}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The mode with the submode where one is stored: "MFSK · FT4". */
export function modeText(q: Qso): string {
  return q.submode ? `${q.mode} · ${q.submode}` : q.mode;
}

/** A row's confirming channels, one letter each, named by their tooltips. */
function ConfirmedMarks(props: { channels: Channel[] }) {
  if (props.channels.length === 0) return null;
  return (
    <span class="confirmed-marks" title={confirmedTitle(props.channels)}>
      {props.channels.map((c) => (
        <span key={c} class={`qsl-mark ${c}`} title={channelName(c)} aria-label={channelName(c)}>
          {channelLetter(c)}
        </span>
      ))}
    </span>
  );
}

/** The fields the editor shows; everything else in the contact goes back as it came. */
export function editedQso(base: Qso, form: QsoForm): Qso {
  const q: Qso = JSON.parse(JSON.stringify(base));
  q.call = form.call;
  // Untouched, the stored time stays exactly as it was written.
  const shown = formOf(base);
  if (form.date !== shown.date || form.time !== shown.time) q.start_utc = heldStart(form.date.trim(), form.time.trim()) ?? q.start_utc;
  q.band = form.band;
  q.mode = form.mode;
  if (form.submode.trim()) q.submode = form.submode.trim();
  else delete q.submode;
  const hz = parseFrequency(form.freq);
  q.frequency_hz = form.freq.trim() === "" ? null : hz ?? q.frequency_hz;
  const opt = (k: "rst_sent" | "rst_rcvd" | "gridsquare", v: string) => {
    if (v) q[k] = v;
    else delete q[k];
  };
  opt("rst_sent", form.rst_sent);
  opt("rst_rcvd", form.rst_rcvd);
  opt("gridsquare", form.gridsquare);
  q.comment = form.comment;
  const fields = { ...(q.fields ?? {}) };
  const setField = (k: string, v: string) => {
    if (v.trim()) fields[k] = v;
    else delete fields[k];
  };
  setField("NAME", form.name);
  setField("QTH", form.qth);
  setField("COUNTRY", form.country);
  setField("DXCC", form.dxcc);
  if (Object.keys(fields).length) q.fields = fields;
  else delete q.fields;
  return q;
}

export interface QsoForm {
  call: string;
  /** The start as the entry form shows it: 2026-09-11 and 14:09:58, in UTC. */
  date: string;
  time: string;
  band: string;
  mode: string;
  submode: string;
  freq: string;
  rst_sent: string;
  rst_rcvd: string;
  gridsquare: string;
  name: string;
  qth: string;
  country: string;
  dxcc: string;
  comment: string;
}
export function formOf(q: Qso): QsoForm {
  return {
    call: q.call,
    date: q.start_utc.slice(0, 10),
    time: q.start_utc.slice(11, 19),
    band: q.band,
    mode: q.mode,
    submode: q.submode ?? "",
    freq: q.frequency_hz ? frequencyText(q.frequency_hz) : "",
    rst_sent: q.rst_sent ?? "",
    rst_rcvd: q.rst_rcvd ?? "",
    gridsquare: q.gridsquare ?? "",
    name: q.fields?.NAME ?? "",
    qth: q.fields?.QTH ?? "",
    country: q.fields?.COUNTRY ?? "",
    dxcc: q.fields?.DXCC ?? "",
    comment: q.comment,
  };
}

function ContactEditor(props: {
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

function CorrectionPanel(props: {
  api: ShellApi;
  row: QsoView;
  closeRequest: number;
  onKeepEditing: () => void;
  onClose: () => void;
  trashToast: (ids: string[], label: string) => void;
}) {
  const { api, row } = props;
  const q = currentQso(row)!;
  return (
    <ContactEditor
      base={q}
      busy={api.busy}
      title={translate("Edytuj łączność")}
      closeRequest={props.closeRequest}
      onKeepEditing={props.onKeepEditing}
      onCancel={props.onClose}
      onSave={async (edited) => {
        await api.quiet({ command: "save", id: row.id, qso: edited, expected_heads: heads(row), restore: false });
        props.onClose();
      }}
      extra={
        <button
          type="button"
          class="danger"
          disabled={api.busy}
          onClick={async () => {
            try {
              await api.quiet({ command: "delete", id: row.id, expected_heads: heads(row) });
              props.trashToast([row.id], q.call || "1");
              props.onClose();
            } catch {
              /* the gate's refusal leaves the panel as it is */
            }
          }}
        >
          {translate("Do kosza")}
        </button>
      }
    />
  );
}

function RecordPanel(props: {
  api: ShellApi;
  row: QsoView;
  remembered?: Qso;
  closeRequest: number;
  onKeepEditing: () => void;
  onClose: () => void;
  trashToast: (ids: string[], label: string) => void;
}) {
  const { api, row } = props;
  const [editing, setEditing] = useState<Qso | null>(null);
  const [armed, setArmed] = useArmed();
  const first = useRef(props.closeRequest);
  useEffect(() => {
    if (!editing && props.closeRequest !== first.current) props.onClose();
  }, [props.closeRequest]);
  const title = row.conflict ? translate("Rozwiąż konflikt QSO") : row.deleted ? translate("Przywróć łączność") : translate("Edytuj łączność");
  const variants = row.variants.map((v) => ({ v, q: v.change.kind === "put" || v.change.kind === "restore" ? v.change.qso : undefined }));
  if (editing) {
    return (
      <ContactEditor
        base={editing}
        busy={api.busy}
        title={title}
        unsaved={row.deleted}
        closeRequest={props.closeRequest}
        onKeepEditing={props.onKeepEditing}
        onCancel={() => {
          setEditing(null);
          props.onClose();
        }}
        onSave={async (edited) => {
          await api.quiet({ command: "save", id: row.id, qso: edited, expected_heads: heads(row), restore: row.deleted });
          setEditing(null);
          props.onClose();
        }}
      />
    );
  }
  const shown = props.remembered ?? variants.find((x) => x.q)?.q;
  return (
    <div class="record-panel">
      <h2>{title}</h2>
      {row.conflict ? (
        <ul class="variants">
          {variants.map(({ v, q }, i) => (
            <li key={v.head}>
              <div>
                <b class="mono">{q?.call ?? translate("(usunięcie)")}</b> {q ? `${q.start_utc.replace("T", " ").slice(0, 16)} ${q.band} ${q.mode}` : ""}
              </div>
              <div class="muted mono">
                {translate("Urządzenie")}: {api.snapshot.devices?.find((d) => d.device.id === v.author)?.device.name ?? v.author.slice(0, 8)} ·{" "}
                {translate("Wersja {0}", { 0: i + 1 })}
              </div>
              {q && (
                <button type="button" class="small" onClick={() => setEditing(q)}>
                  {translate("Zacznij od tej wersji")}
                </button>
              )}
            </li>
          ))}
        </ul>
      ) : (
        shown && (
          <dl class="record">
            <dt>{translate("Znak")}</dt>
            <dd class="mono">{shown.call}</dd>
            <dt>{translate("Czas UTC")}</dt>
            <dd class="mono">{shown.start_utc}</dd>
            <dt>{translate("Pasmo")}</dt>
            <dd>
              {shown.band} {shown.mode}
            </dd>
            <dt>{translate("Uwagi")}</dt>
            <dd>{shown.comment}</dd>
          </dl>
        )
      )}
      <div class="row">
        {row.deleted && shown && (
          <button type="button" class="primary" disabled={api.busy} onClick={() => setEditing(shown)}>
            {translate("Przywróć")}
          </button>
        )}
        {!row.deleted && !row.conflict && (
          <button
            type="button"
            disabled={api.busy}
            onClick={async () => {
              try {
                await api.run({ command: "delete", id: row.id, expected_heads: heads(row) });
                props.onClose();
                props.trashToast([row.id], shown?.call || "1");
              } catch {
                /* shown by the gate */
              }
            }}
          >
            {translate("Do kosza")}
          </button>
        )}
        <button
          type="button"
          class={armed ? "danger" : ""}
          disabled={api.busy}
          onClick={async () => {
            if (!armed) return setArmed(true);
            setArmed(false);
            try {
              await api.run({ command: "purge", id: row.id, expected_heads: heads(row) });
              props.onClose();
              api.notice(translate("Usunięto na zawsze, także z pozostałych urządzeń."));
            } catch {
              /* shown by the gate */
            }
          }}
        >
          {armed ? translate("Usunąć na zawsze? Kliknij jeszcze raz") : translate("Usuń na zawsze")}
        </button>
        <span class="grow" />
        <button type="button" onClick={props.onClose}>
          {translate("Zamknij")}
        </button>
      </div>
    </div>
  );
}
