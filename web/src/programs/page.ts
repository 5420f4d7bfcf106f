// The Programs page's reading of cards and reports: keys, numbers, the list's
// search and filters, band order, period text and template detection. Nothing
// here renders or talks to the back end.
import { pl, translate } from "../i18n";
import { programKind, type Kind } from "./library";

export interface Rules {
  format?: string;
  id: string;
  name: string;
  version: number;
  role?: string;
  reference_program?: string | null;
  based_on?: string | null;
  presentation?: { unit?: string; icon?: string; description?: string; notes?: string[] } | null;
  logging?: { contest_id: string; exchange_label?: string; sent?: string[]; received?: string[] } | null;
  reference_format?: { example: string; pattern?: string } | null;
  field?: { adif: string; label: string; values?: { range?: [number, number] | null; list?: string[]; pattern?: string | null }; example?: string } | null;
  filter?: { confirmed_only?: boolean; bands?: string[]; modes?: string[]; start_utc?: string | null; end_utc?: string | null; credit?: string[] } | null;
  scoring?: { points?: number; unique_by?: string[]; multiplier?: string | null } | null;
  requirements?: { minimum_score: number; required_calls?: string[]; activation_unique_by?: string[] } | null;
  exports?: { id?: string; name: string; required_fields?: string[] }[];
}

export interface Program {
  digest: string;
  station_callsign: string;
  active: boolean;
  signed: { signer?: string; signature?: string; [k: string]: unknown } | null;
  rules: Rules;
}

export interface CatalogEntry {
  code: string;
  name: string;
  group?: string;
  retired?: boolean;
}
export interface Completion {
  catalog_id: string;
  catalog_name: string;
  source?: string;
  total: number;
  held: CatalogEntry[];
  missing: CatalogEntry[];
  unknown: string[];
  held_total?: number;
  missing_total?: number;
  unknown_total?: number;
  retired?: CatalogEntry[];
  groups: { group: string; total: number; held: number }[];
}
export interface BandResult {
  band: string;
  score: number;
  confirmed_score?: number | null;
  worked_score: number;
  qso_count: number;
}
export interface Grid {
  label: string;
  bands: string[];
  rows: { value: string; confirmed: string[]; other?: string[]; worked: string[] }[];
  dxcc?: boolean;
  contacts?: { value: string; band: string; ids: string[] }[];
}
export interface Report {
  program?: Program;
  evaluation: { score: number; achieved?: boolean; missing_score?: number; complete?: boolean; units?: string; [k: string]: unknown };
  confirmed_score?: number | null;
  worked_score?: number;
  target?: number;
  exclusions?: Record<string, number>;
  entities?: { dxcc?: string; call: string; band: string; mode: string; date?: string }[];
  warnings?: string[];
  calculated_at?: string;
  bands?: BandResult[];
  completion?: Completion | null;
  grid?: Grid | null;
}
export interface Card extends Program {
  last_result: Report | null;
  stale: boolean;
}

export function programKey(p: { digest: string; station_callsign: string }): string {
  return `${p.digest}:${p.station_callsign}`;
}

/** Credited, confirmed, worked, and the other-channel and waiting parts between them. */
export function threeNumbers(r: Report): { credited: number; confirmed: number; worked: number; other: number; waiting: number } {
  const credited = r.evaluation.score;
  const confirmed = Math.max(credited, r.confirmed_score ?? credited);
  const worked = Math.max(confirmed, r.worked_score ?? 0);
  return { credited, confirmed, worked, other: confirmed - credited, waiting: worked - confirmed };
}

export type ListFilter = "all" | "active" | "attention" | Kind;

export function needsAttention(c: Card): boolean {
  return c.stale || !c.last_result || c.last_result.evaluation.complete === false;
}

/** The cards the search and the filter keep, in list order. */
export function keptCards(cards: Card[], search: string, filter: ListFilter): Card[] {
  const wanted = search.toLowerCase();
  return cards.filter((c) => {
    const hay = `${c.rules.name} ${c.rules.reference_program ?? ""}`.toLowerCase();
    if (!hay.includes(wanted)) return false;
    if (filter === "all") return true;
    if (filter === "active") return c.active;
    if (filter === "attention") return needsAttention(c);
    return programKind(c.rules) === filter;
  });
}

export function subtitle(c: Program): string {
  const s = c.rules.logging?.contest_id || c.rules.reference_program || c.rules.field?.label || translate("Dyplom");
  return c.station_callsign ? `${s} · ${c.station_callsign}` : s;
}

/** The row's state text, or null. */
export function rowState(c: Card, evaluating: boolean): string | null {
  if (!c.signed) return translate("Brak podpisu");
  if (evaluating) return translate("Przeliczanie…");
  const r = c.last_result;
  if (!r) return translate("Nie obliczono");
  if (r.evaluation.complete === false) return translate("Wynik niepełny");
  if (r.evaluation.achieved && c.rules.role !== "activator" && (c.rules.requirements?.minimum_score ?? 0) > 0) return translate("✓ Próg osiągnięty");
  return null;
}

/** Bands by frequency: a number with m, cm or mm by the reciprocal of its wavelength; others last; ties by name. */
export function bandOrder(a: string, b: string): number {
  const key = (name: string): number => {
    const m = /^(\d+(?:\.\d+)?)(mm|cm|m)$/i.exec(name.trim());
    if (!m) return Infinity;
    const metres = Number(m[1]) * ({ m: 1, cm: 0.01, mm: 0.001 } as Record<string, number>)[m[2].toLowerCase()];
    return metres === 0 ? Infinity : 1 / metres;
  };
  const x = key(a);
  const y = key(b);
  if (x !== y) return x < y ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function moment(text: string | null | undefined): { day: string; time: string | null } | null {
  if (!text) return null;
  const time = text.slice(11, 16);
  return { day: text.slice(0, 10), time: time && time !== "00:00" ? time : null };
}

export function periodText(start: string | null | undefined, end: string | null | undefined): string {
  const s = moment(start);
  const e = moment(end);
  const written = (m: { day: string; time: string | null }) => (m.time ? `${m.day} ${m.time}` : m.day);
  if (s && e) {
    if (s.day === e.day && s.time && e.time) return `${s.day} ${s.time} – ${e.time} UTC`;
    return `${written(s)} – ${written(e)}${s.time || e.time ? " UTC" : ""}`;
  }
  if (s) return translate("od {0}{1}", { 0: written(s), 1: s.time ? " UTC" : "" });
  if (e) return translate("do {0}{1}", { 0: written(e), 1: e.time ? " UTC" : "" });
  return translate("Bez ograniczeń");
}

const TEMPLATE = /(?:^|[{,])[ \t]*"?format"?[ \t]*:[ \t]*"?vizeroz\//m;
const SIGNATURE = /(?:^|[{,])[ \t]*"?signature"?[ \t]*:/m;

/** A program text that is an unsigned template: format "vizeroz/…" and no signature key. */
export function isTemplate(text: string): boolean {
  return TEMPLATE.test(text) && !SIGNATURE.test(text);
}

/**
 * A newly installed program merged into the list: the card of the same rules id
 * and station is replaced by the new one placed last, keeping its result, stale
 * when that result was stale or came from another digest.
 */
export function mergeInstalled(cards: Card[], p: Program): Card[] {
  const old = cards.find((c) => c.rules.id === p.rules.id && c.station_callsign === p.station_callsign);
  const rest = cards.filter((c) => c !== old);
  const result = old?.last_result ?? null;
  const stale = Boolean(old && old.last_result && (old.stale || old.digest !== p.digest));
  return [...rest, { ...p, last_result: result, stale }];
}

export const REASONS: Record<string, string> = {
  "no recorded confirmation": pl("Brak zapisanego potwierdzenia"),
  "missing or invalid DXCC": pl("Brak lub nieprawidłowy kod DXCC"),
  "duplicate scoring key": pl("Powtórzony podmiot / klucz punktacji"),
  "outside time/band/mode filter": pl("Poza zakresem programu"),
  "unresolved conflict": pl("Nierozstrzygnięty konflikt"),
  "missing scoring field": pl("Brak danych do punktacji"),
  "missing reference for scoring": pl("Brak referencji wymaganej przez program"),
  deleted: pl("Usunięte QSO"),
};

export function reasonText(reason: string): string {
  return REASONS[reason] ? translate(REASONS[reason]) : reason;
}

export const ROLES: Record<string, string> = { hunter: pl("Łowca"), activator: pl("Aktywator"), participant: pl("Uczestnik") };
export function roleText(role: string | undefined): string {
  return translate(ROLES[role ?? "participant"] ?? ROLES.participant);
}
export const EXCHANGE: Record<string, string> = { serial: pl("kolejny numer"), cq_zone: pl("strefa CQ"), itu_zone: pl("strefa ITU"), locator: pl("lokator") };

export function percent(held: number, total: number): number {
  return total === 0 ? 0 : Math.round((held / total) * 100);
}
