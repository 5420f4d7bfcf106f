// What the statistics tab derives from the back end's statistics record: the
// tiles, the bars, the heat of the band-and-mode table and the DXCC list. No
// rendering here, so every rule can be checked on its own.
import { ENTITIES, displayName } from "../dxcc";
import { formatNumber } from "../i18n";

export type SlotMark = "worked" | "confirmed";

export interface YearCount {
  year: number;
  count: number;
}
export interface BandRow {
  band: string;
  cw: number;
  phone: number;
  data: number;
  total: number;
  today: number;
}
export interface ModeRow {
  mode: string;
  total: number;
  today: number;
}
export interface Odx {
  km: number;
  call: string;
  gridsquare: string;
  start_utc: string;
}
export interface VhfRow {
  band: string;
  squares: number;
  odx?: Odx;
}
export interface Confirmations {
  confirmed: number;
  card: number;
  lotw: number;
  eqsl: number;
  qrz: number;
  file: number;
  cards_sent: number;
  cards_awaited: number;
}
/** The answer of `statistics`. */
export interface StatisticsRecord {
  qsos: number;
  calls: number;
  squares: number;
  years_on_air: number;
  years: YearCount[];
  bands: BandRow[];
  today: number;
  modes: ModeRow[];
  /** Entity number → band → slot. */
  dxcc: Record<string, Record<string, SlotMark>>;
  vhf: VhfRow[];
  confirmations: Confirmations;
}
/** The answer of `callsign_survey`: what filling countries from the calls would do. */
export interface Survey {
  version: string;
  without_entity: number;
  completed: number;
  entities: number;
  unplaced: number;
  fields: Record<string, number>;
}

export const GRID_SQUARES = 32400;
export const BAR_BANDS = ["160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "2m", "70cm"];
export const DXCC_BANDS = ["160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m"];

/** An entity name as the list shows it: lower case, with a capital at the start of every word. */
export function entityName(name: string): string {
  let out = "";
  let start = true;
  for (const c of name.toLowerCase()) {
    out += start ? c.toUpperCase() : c;
    start = /\s/.test(c) || c === "(" || c === "/" || c === "&" || c === "-";
  }
  return out;
}

export interface ListedEntity {
  code: string;
  name: string;
  /** The ADIF name, where the shown one is another: a search finds either. */
  english?: string;
}
/**
 * The entities that count: neither deleted nor the "none" entry; named as every list names them
 * (the Polish name in the Polish page where one is known, else the display name), and found by
 * their ADIF name too.
 */
export function entityList(): ListedEntity[] {
  return ENTITIES.filter((e) => !e.deleted && e.code !== "0").map((e) => {
    const name = displayName(e);
    const adif = entityName(e.name);
    return adif !== name ? { code: e.code, name, english: adif } : { code: e.code, name };
  });
}


/** "20m" → "20 m", "70cm" → "70 cm"; anything else as it is. */
export function bandLabel(band: string): string {
  const m = /^(\d+(?:\.\d+)?)(cm|m)$/i.exec(band.trim());
  return m ? `${m[1]} ${m[2]}` : band;
}

/** The DXCC table's column head: the band without its trailing "m". */
export function bandColumn(band: string): string {
  return band.endsWith("m") ? band.slice(0, -1) : band;
}

export function km(n: number): string {
  return `${formatNumber(n)} km`;
}

export interface Derived {
  held: Set<string>;
  /** Entities of the list held (C) and confirmed on some band (A). */
  worked: number;
  confirmed: number;
  yearMax: number;
  peakYear: number | null;
  heatMax: number;
}

export function derive(record: StatisticsRecord, list: ListedEntity[] = entityList()): Derived {
  const held = new Set<string>();
  for (const [code, bands] of Object.entries(record.dxcc)) if (Object.keys(bands).length > 0) held.add(code);
  let worked = 0;
  let confirmed = 0;
  for (const e of list) {
    if (held.has(e.code)) worked++;
    if (Object.values(record.dxcc[e.code] ?? {}).includes("confirmed")) confirmed++;
  }
  const yearMax = Math.max(1, ...record.years.map((y) => y.count));
  const peak = record.years.find((y) => y.count === yearMax);
  const heatMax = Math.max(1, ...record.bands.flatMap((b) => [b.cw, b.phone, b.data]));
  return { held, worked, confirmed, yearMax, peakYear: peak ? peak.year : null, heatMax };
}

export interface Heat {
  /** Percent of the heat colour over transparency. */
  percent: number;
  /** Whether the text takes the on-heat colour. */
  strong: boolean;
}
/** The heat of a band-and-mode cell; none for zero. */
export function heat(value: number, max: number): Heat | null {
  if (value <= 0) return null;
  const h = 0.07 + 0.6 * Math.pow(value / Math.max(1, max), 0.6);
  return { percent: Math.round(h * 100), strong: h > 0.6 };
}

export interface BandBar {
  band: string;
  total: number;
  today: number;
  /** Bar height as a fraction of the tallest band. */
  height: number;
  /** The height of today's part as a fraction of the bar, or none. */
  todayHeight: number | null;
}
/** The fixed HF and VHF bands first, then the record's other bands in its order. */
export function bandBars(record: StatisticsRecord): BandBar[] {
  const rows = new Map(record.bands.map((b) => [b.band, b]));
  const names = [...BAR_BANDS, ...record.bands.map((b) => b.band).filter((b) => !BAR_BANDS.includes(b))];
  const max = Math.max(1, ...names.map((n) => rows.get(n)?.total ?? 0));
  return names.map((band) => {
    const total = rows.get(band)?.total ?? 0;
    const today = rows.get(band)?.today ?? 0;
    return {
      band,
      total,
      today,
      height: total / max,
      todayHeight: today > 0 && total > 0 ? Math.max(0.08, today / total) : null,
    };
  });
}

/** The five modes with the most contacts, each with its share of all contacts in percent. */
export function topModes(record: StatisticsRecord): Array<{ mode: string; percent: number }> {
  const sorted = record.modes.map((m, i) => ({ m, i })).sort((a, b) => b.m.total - a.m.total || a.i - b.i);
  return sorted.slice(0, 5).map(({ m }) => ({ mode: m.mode, percent: Math.round((m.total / Math.max(1, record.qsos)) * 100) }));
}

/** A part of a whole in whole percent, 0 for an empty whole. */
export function percentOf(part: number, whole: number): number {
  return whole > 0 ? Math.round((part / whole) * 100) : 0;
}

export type DxccChoice = "all" | "held" | "missing";

export interface DxccRow {
  code: string;
  name: string;
  held: boolean;
  /** One mark per band of the DXCC columns. */
  marks: Array<SlotMark | null>;
}
/** The rows of the DXCC table for a list choice and a search text, sorted by name for the locale. */
export function dxccRows(
  record: StatisticsRecord,
  held: Set<string>,
  choice: DxccChoice,
  search: string,
  locale: string,
  list: ListedEntity[] = entityList(),
): DxccRow[] {
  const needle = search.trim().toLowerCase();
  const collator = new Intl.Collator(locale);
  return list
    .filter((e) => (choice === "all" ? true : choice === "held" ? held.has(e.code) : !held.has(e.code)))
    .filter((e) => needle === "" || e.name.toLowerCase().includes(needle) || !!e.english?.toLowerCase().includes(needle) || e.code === needle)
    .sort((a, b) => collator.compare(a.name, b.name))
    .map((e) => ({
      code: e.code,
      name: e.name,
      held: held.has(e.code),
      marks: DXCC_BANDS.map((b) => record.dxcc[e.code]?.[b] ?? null),
    }));
}
