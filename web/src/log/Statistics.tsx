// The statistics tab of the Log page: the record of the contacts the page's filter
// keeps, as tiles, bars, tables and the DXCC list.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { currentLocale, formatNumber, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { displayLocator } from "../locator";
import {
  DXCC_BANDS,
  entityList,
  GRID_SQUARES,
  bandBars,
  bandColumn,
  bandLabel,
  derive,
  dxccRows,
  heat,
  km,
  percentOf,
  topModes,
  type DxccChoice,
  type SlotMark,
  type StatisticsRecord,
  type Survey,
} from "./statistics";
import type { LogFilter } from "./filter";
import "./statistics.css";

export interface StatisticsProps {
  /** The Log page's filter, the same object it sends with `rows`. */
  filter: LogFilter;
  /** Changes whenever the logbook's data change. */
  version: number;
  /**
   * Opens the dialog that fills countries from the calls; resolves to whether it
   * changed contacts. Without it the offer to fill is not shown.
   */
  fillFromCallsign?: (survey: Survey) => Promise<boolean>;
}

const n = formatNumber;

/** One column of a bar chart; heights are fractions of the track. */
function Bar(props: { title: string; height: number; label: string; band?: string; total?: string; inner?: number | null; peak?: boolean }) {
  return (
    <div class="stats-bar-column" data-band={props.band} title={props.title} aria-label={props.title}>
      {props.total !== undefined && <span class="stats-bar-total">{props.total}</span>}
      <div class="stats-bar-track">
        <div class={`stats-bar ${props.peak ? "peak" : ""}`} style={{ height: `${props.height * 100}%` }}>
          {props.inner != null && <div class="stats-bar-today" style={{ height: `${props.inner * 100}%` }} />}
        </div>
      </div>
      <span class="stats-bar-label">{props.label}</span>
    </div>
  );
}

export function StatisticsView(props: StatisticsProps) {
  const [record, setRecord] = useState<StatisticsRecord | null>(null);
  const [error, setError] = useState("");
  const [choice, setChoice] = useState<DxccChoice>("all");
  const [search, setSearch] = useState("");
  const [survey, setSurvey] = useState<Survey | null>(null);
  const [reload, setReload] = useState(0);
  const dxccCard = useRef<HTMLElement>(null);
  // Answers to requests that are no longer the newest, or that arrive after the tab has gone, are dropped.
  const alive = useRef(true);
  const statsTicket = useRef(0);
  const surveyTicket = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  useEffect(() => {
    const ticket = ++surveyTicket.current;
    const current = () => alive.current && ticket === surveyTicket.current;
    ipc
      .sendRequest<Survey>({ command: "callsign_survey" })
      .then((s) => current() && setSurvey(s))
      .catch(() => current() && setSurvey(null));
  }, [props.version, reload]);

  const filterText = JSON.stringify(props.filter);
  useEffect(() => {
    const ticket = ++statsTicket.current;
    const current = () => alive.current && ticket === statsTicket.current;
    setError("");
    ipc
      .sendRequest<StatisticsRecord>({ command: "statistics", filter: JSON.parse(filterText) })
      .then((r) => current() && setRecord(r))
      .catch((e) => current() && setError(explainError(e)));
  }, [filterText, props.version, reload]);

  const derived = useMemo(() => (record ? derive(record) : null), [record]);
  const rows = useMemo(
    () => (record && derived ? dxccRows(record, derived.held, choice, search, currentLocale()) : []),
    [record, derived, choice, search],
  );

  if (error) {
    return (
      <div class="stats">
        <p class="alert" role="alert">
          <span>{error}</span>
        </p>
      </div>
    );
  }
  if (!record || !derived) {
    return <p class="stats muted">{translate("Liczenie…")}</p>;
  }

  const total = entityList().length;
  const c = record.confirmations;
  const bars = bandBars(record);
  const modes = topModes(record);
  const slotText = (m: SlotMark | null) => (m === "confirmed" ? translate("potwierdzone") : m === "worked" ? translate("pracowane") : "—");

  return (
    <div class="stats">
      <div class="stats-tiles">
        <div class="stats-tile">
          <b>{n(record.qsos)}</b>
          <span>QSO</span>
        </div>
        <div class="stats-tile">
          <b>{n(record.calls)}</b>
          <span>{translate("znaków")}</span>
        </div>
        <button
          type="button"
          class="stats-tile"
          onClick={() => dxccCard.current?.scrollIntoView({ behavior: "smooth", block: "start" })}
        >
          <b>
            {n(derived.worked)}
            <small>/{n(total)}</small>
          </b>
          <span>{translate("DXCC · {0} potw.", { 0: n(derived.confirmed) })}</span>
        </button>
        <div class="stats-tile">
          <b>
            {n(record.squares)}
            <small>/{n(GRID_SQUARES)}</small>
          </b>
          <span>{translate("kwadratów")}</span>
        </div>
        <div class="stats-tile">
          <b>{n(record.years_on_air)}</b>
          <span>{translate("lat w eterze")}</span>
        </div>
      </div>

      <div class="stats-columns">
        <div class="stats-column">
          <section class="panel stats-card stats-years">
            <h3>{translate("QSO w latach")}</h3>
            {record.years.length === 0 ? (
              <p class="muted">{translate("Brak łączności w filtrze.")}</p>
            ) : (
              <div class="stats-bars">
                {record.years.map((y) => (
                  <Bar
                    key={y.year}
                    title={`${y.year}: ${n(y.count)} QSO`}
                    height={y.count / derived.yearMax}
                    peak={y.year === derived.peakYear}
                    label={String(y.year)}
                  />
                ))}
              </div>
            )}
          </section>

          <section class="panel stats-card stats-confirmations">
            <h3>{translate("Potwierdzenia")}</h3>
            <div class="stats-big">{n(c.confirmed)}</div>
            <p class="muted">{translate("z {0} · {1}% — dowolnym kanałem", { 0: n(record.qsos), 1: percentOf(c.confirmed, record.qsos) })}</p>
            <div class="stats-share">
              <div style={{ width: `${percentOf(c.confirmed, record.qsos)}%` }} />
            </div>
            <table class="stats-table">
              <tbody>
                {(
                  [
                    [translate("Karta QSL"), c.card],
                    ["LoTW", c.lotw],
                    ["eQSL", c.eqsl],
                    ["QRZ", c.qrz],
                    [translate("Plik QSL"), c.file],
                  ] as Array<[string, number]>
                ).map(([label, value]) => (
                  <tr key={label}>
                    <th scope="row">{label}</th>
                    <td class="num">{n(value)}</td>
                    <td class="stats-share-cell">
                      <div class="stats-share">
                        <div style={{ width: `${c.confirmed > 0 ? (value / c.confirmed) * 100 : 0}%` }} />
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            <p class="hint">{translate("Karty wysłane: {0} · bez odpowiedzi: {1}", { 0: n(c.cards_sent), 1: n(c.cards_awaited) })}</p>
          </section>

          {record.vhf.length > 0 && (
            <section class="panel stats-card stats-vhf">
              <h3>{translate("UKF · kwadraty i ODX")}</h3>
              <table class="stats-table">
                <thead>
                  <tr>
                    <th>{translate("Pasmo")}</th>
                    <th class="num">{translate("Kwadraty")}</th>
                    <th class="num">ODX</th>
                    <th>{translate("Znak")}</th>
                    <th>{translate("Lokator")}</th>
                    <th>{translate("Data")}</th>
                  </tr>
                </thead>
                <tbody>
                  {record.vhf.map((v) => (
                    <tr key={v.band}>
                      <td>{bandLabel(v.band)}</td>
                      <td class="num">{n(v.squares)}</td>
                      <td class="num">{v.odx ? km(v.odx.km) : "—"}</td>
                      <td class="mono">{v.odx?.call ?? ""}</td>
                      <td class="mono">{v.odx ? displayLocator(v.odx.gridsquare) : ""}</td>
                      <td class="mono">{v.odx ? v.odx.start_utc.slice(0, 10) : ""}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
          )}
        </div>

        <div class="stats-column">
          <section class="panel stats-card stats-bands">
            <div class="stats-card-head">
              <h3>{translate("Pasma")}</h3>
              <span class="muted">
                {translate("dziś")} <b>{n(record.today)}</b> {translate("· razem")} <b>{n(record.qsos)}</b>
              </span>
            </div>
            <div class="stats-bars">
              {bars.map((b) => {
                const label = translate("{0}: {1} QSO, dziś {2}", { 0: bandLabel(b.band), 1: n(b.total), 2: n(b.today) });
                return (
                  <Bar
                    key={b.band}
                    band={b.band}
                    title={label}
                    total={b.total > 0 ? n(b.total) : ""}
                    height={b.height}
                    inner={b.todayHeight}
                    label={bandLabel(b.band)}
                  />
                );
              })}
            </div>
            <div class="stats-modes">
              {modes.map((m) => (
                <span key={m.mode} class="stats-mode">
                  <b class="mono">{m.mode}</b> {m.percent}%
                </span>
              ))}
            </div>
          </section>

          <section class="panel stats-card stats-heat">
            <h3>{translate("Pasma i emisje")}</h3>
            <table class="stats-table">
              <thead>
                <tr>
                  <th>{translate("Pasmo")}</th>
                  <th class="num">CW</th>
                  <th class="num">{translate("Fonia")}</th>
                  <th class="num">{translate("Cyfrowe")}</th>
                  <th class="num">{translate("Razem")}</th>
                </tr>
              </thead>
              <tbody>
                {record.bands.map((b) => (
                  <tr key={b.band}>
                    <td>{bandLabel(b.band)}</td>
                    {[b.cw, b.phone, b.data].map((v, i) => {
                      const h = heat(v, derived.heatMax);
                      return h ? (
                        <td
                          key={i}
                          class={`num heat ${h.strong ? "strong" : ""}`}
                          style={{ background: `color-mix(in srgb, var(--heat) ${h.percent}%, transparent)` }}
                        >
                          {n(v)}
                        </td>
                      ) : (
                        <td key={i} class="num heat zero">
                          ·
                        </td>
                      );
                    })}
                    <td class="num">
                      <b>{n(b.total)}</b>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        </div>
      </div>

      <section class="panel stats-card stats-dxcc" ref={dxccCard}>
        <div class="stats-card-head">
          <h3>
            DXCC · {n(derived.worked)}/{n(total)}
          </h3>
          <div class="row tight" role="group">
            {(
              [
                ["all", translate("Wszystkie"), total],
                ["held", translate("Mam"), derived.worked],
                ["missing", translate("Brakuje"), total - derived.worked],
              ] as Array<[DxccChoice, string, number]>
            ).map(([key, label, count]) => (
              <button type="button" key={key} class="small" aria-pressed={choice === key} onClick={() => setChoice(key)}>
                {label} ({n(count)})
              </button>
            ))}
          </div>
          <input
            type="search"
            aria-label={translate("Szukaj podmiotu")}
            placeholder={translate("Podmiot lub numer…")}
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
          <span class="stats-legend">
            <span class="stats-slot confirmed" /> {translate("potwierdzone")} <span class="stats-slot worked" /> {translate("pracowane")}
          </span>
        </div>
        {survey && survey.entities > 0 && (
          <p class="notice">
            <span>
              {translate("{0} nie ma kraju (pola DXCC) i nie liczy się na tej liście ani w programach.", {
                0: plural(survey.without_entity, "łączność", "łączności", "łączności"),
              })}
            </span>
            {props.fillFromCallsign && (
              <button
                type="button"
                class="link-button"
                onClick={() => {
                  void props.fillFromCallsign?.(survey).then((changed) => changed && alive.current && setReload((r) => r + 1));
                }}
              >
                {translate("Uzupełnij ze znaku…")}
              </button>
            )}
          </p>
        )}
        <table class="stats-table stats-dxcc-table">
          <thead>
            <tr>
              <th class="num">#</th>
              <th>{translate("Podmiot")}</th>
              {DXCC_BANDS.map((b) => (
                <th key={b} class="slot-col">
                  {bandColumn(b)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.code} data-code={r.code} class={r.held ? "" : "missing"}>
                <td class="num mono">{r.code}</td>
                <td>{r.name}</td>
                {r.marks.map((m, i) => (
                  <td key={DXCC_BANDS[i]} class="slot-col" title={`${bandLabel(DXCC_BANDS[i])}: ${slotText(m)}`}>
                    {m && <span class={`stats-slot ${m}`} data-mark={m} />}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </section>
    </div>
  );
}
