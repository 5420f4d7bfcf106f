// What the contact panel knows about the station being typed: candidate values
// for the entry's fields with where each came from, and the values it shows.
// The log's history and the call's prefix give them here; a call-sign directory
// adds its own in front of them.
import { pl, translate } from "../i18n";
import { ENTITIES } from "../dxcc";
import type { ContactHistory, Entry, LookupAnswer, LookupProfile, Qso } from "../types";

export const LOOKUP_FIELDS = ["NAME", "QTH", "GRIDSQUARE", "COUNTRY", "DXCC", "CQZ", "ITUZ", "EMAIL", "STATE", "CNTY", "IOTA"] as const;
export type LookupField = (typeof LOOKUP_FIELDS)[number];

export const FIELD_LABELS: Record<LookupField, string> = {
  NAME: pl("Imię"),
  QTH: "QTH",
  GRIDSQUARE: pl("Lokator"),
  COUNTRY: pl("Kraj"),
  DXCC: "DXCC",
  CQZ: pl("Strefa CQ"),
  ITUZ: pl("Strefa ITU"),
  EMAIL: "E-mail",
  STATE: pl("Stan / prowincja"),
  CNTY: pl("Powiat / hrabstwo"),
  IOTA: "IOTA",
};

/** The fields a broken call (one with "/") takes only from its prefix. */
const LOCATION_FIELDS: ReadonlySet<LookupField> = new Set(["QTH", "GRIDSQUARE", "COUNTRY", "DXCC", "CQZ", "ITUZ", "STATE", "CNTY", "IOTA"]);
/** The entry's fields the foot lists; the others have their own lines. */
const FOOT_FIELDS: LookupField[] = ["DXCC", "CQZ", "ITUZ", "EMAIL", "STATE", "CNTY", "IOTA"];
const SHORT_LABELS: Partial<Record<LookupField, string>> = { CQZ: "CQ", ITUZ: "ITU" };

export const HISTORY_SOURCE = pl("Historia");
export const PREFIX_SOURCE = pl("Prefiks");
export const OPERATOR_ENTRY = pl("wpis operatora");
export const LOCAL_CACHE = pl("pamięć lokalna");
/** The mark a source gets when its value came from the logbook's cache. */
export const CACHE_MARK = " · ";

/** The directories' labels, as their profiles carry them, and how they are shown. */
export const DIRECTORY_NAMES: Readonly<Record<string, string>> = { "qrz.com": "QRZ", "hamqth.com": "HamQTH" };
export const PROVIDER_LABELS: Readonly<Record<"qrz" | "ham_qth", string>> = { qrz: "qrz.com", ham_qth: "hamqth.com" };

/** The profile field behind each field key the panel offers. */
const PROFILE_FIELDS: Record<LookupField, keyof LookupProfile> = {
  NAME: "name",
  QTH: "qth",
  GRIDSQUARE: "gridsquare",
  COUNTRY: "country",
  DXCC: "dxcc",
  CQZ: "cq_zone",
  ITUZ: "itu_zone",
  EMAIL: "email",
  STATE: "state",
  CNTY: "county",
  IOTA: "iota",
};

/** Whether the answer's value of a field key came from the logbook's cache. */
export function fromCache(answer: LookupAnswer, key: string): boolean {
  return answer.cached || answer.cached_fields.includes(key);
}

/** The source of one field of an answer: its entry in `sources`, else the profile's provider, marked when cached. */
export function directorySource(answer: LookupAnswer, key: string): string {
  const label = answer.sources[key] ?? answer.profile?.provider ?? "";
  return fromCache(answer, key) ? label + CACHE_MARK + LOCAL_CACHE : label;
}

/** The directory's values as candidates (COUNTRY comes from the DXCC candidates). */
export function directoryValues(answer: LookupAnswer | null): SourcedValue[] {
  const p = answer?.profile;
  if (!answer || !p) return [];
  const out: SourcedValue[] = [];
  for (const field of LOOKUP_FIELDS) {
    if (field === "COUNTRY") continue;
    const value = String(p[PROFILE_FIELDS[field]] ?? "");
    if (value.trim() !== "") out.push({ field, value, source: directorySource(answer, field) });
  }
  return out;
}

/** The directory's fuller name, shown instead of the entry's when that is empty or the directory's plain name. */
export function displayName(answer: LookupAnswer | null, entryName: string): Shown | null {
  const p = answer?.profile;
  if (!answer || !p) return null;
  const full = (p.display_name ?? "").trim();
  if (full === "") return null;
  const own = entryName.trim();
  if (own !== "" && own.toLocaleLowerCase() !== p.name.trim().toLocaleLowerCase()) return null;
  return { value: full, sources: [directorySource(answer, "DISPLAY_NAME")] };
}

/** The known directories among a provider text's labels (split at " + "), in order. */
export function profileLabels(provider: string): string[] {
  return provider.split(" + ").filter((l, i, all) => l in DIRECTORY_NAMES && all.indexOf(l) === i);
}

/** An answer's time as the foot shows it: "2026-01-02 03:04 UTC". */
export function answerTime(observedAt: string): string {
  return observedAt.slice(0, 16).replace("T", " ") + " UTC";
}

export interface Candidate {
  value: string;
  sources: string[];
}
export type Candidates = Record<LookupField, Candidate[]>;

/** A value with its source, as a call-sign directory gives them. */
export interface SourcedValue {
  field: LookupField;
  value: string;
  source: string;
}

/** Equal after trimming and upper-casing in the page's locale. */
export function sameValue(a: string, b: string): boolean {
  return a.trim().toLocaleUpperCase() === b.trim().toLocaleUpperCase();
}

function add(list: Candidate[], value: string, source: string): void {
  if (value.trim() === "") return;
  const known = list.find((c) => sameValue(c.value, value));
  if (known) {
    if (!known.sources.includes(source)) known.sources.push(source);
  } else {
    list.push({ value: value.trim(), sources: [source] });
  }
}

/** A history answer as the panel reads it: one without a numeric count has nothing in it. */
export function readHistory(h: ContactHistory | null | undefined): ContactHistory | null {
  if (!h) return null;
  if (typeof h.count === "number") return h;
  return { ...h, count: 0, last: null, contacts: [], slots: [], ids: [], channels: [] };
}

function lastValue(q: Qso, field: LookupField): string {
  if (field === "GRIDSQUARE") return q.gridsquare ?? "";
  return q.fields?.[field] ?? "";
}

/** The entity's name in the page's entity table, or nothing for a number it does not know. */
export function entityName(code: string): string | undefined {
  const t = code.trim();
  if (!/^\d+$/.test(t)) return undefined;
  return ENTITIES.find((e) => e.code === String(Number(t)))?.name;
}

/**
 * The candidates, in their order: the directory's values, then the last contact's
 * (not while the directory's answer is pending, and for a field only where they
 * agree with what is there), then the prefix's entity; the countries are then the
 * names of the entity candidates.
 */
export function candidates(history: ContactHistory | null, directory: SourcedValue[] = [], directoryPending = false): Candidates {
  const out = Object.fromEntries(LOOKUP_FIELDS.map((f) => [f, [] as Candidate[]])) as Candidates;
  for (const d of directory) if (d.field !== "COUNTRY") add(out[d.field], d.value, d.source);
  const last = history?.last;
  if (last && !directoryPending) {
    for (const f of LOOKUP_FIELDS) {
      if (f === "COUNTRY") continue;
      const v = lastValue(last, f);
      if (out[f].length === 0 || out[f].some((c) => sameValue(c.value, v))) add(out[f], v, HISTORY_SOURCE);
    }
  }
  if (history?.dxcc) add(out.DXCC, history.dxcc, PREFIX_SOURCE);
  out.COUNTRY = [];
  for (const c of out.DXCC) {
    const name = entityName(c.value);
    if (name) for (const s of c.sources) add(out.COUNTRY, name, s);
  }
  return out;
}

export function entryValue(entry: Entry, field: LookupField): string {
  if (field === "NAME") return entry.name;
  if (field === "QTH") return entry.qth;
  if (field === "GRIDSQUARE") return entry.gridsquare;
  return entry.fields[field] ?? "";
}

/** The change of the entry that writes a value into one of its fields. */
export function entryWith(entry: Entry, field: LookupField, value: string): Partial<Entry> {
  if (field === "NAME") return { name: value };
  if (field === "QTH") return { qth: value };
  if (field === "GRIDSQUARE") return { gridsquare: value };
  return { fields: { ...entry.fields, [field]: value } };
}

/** A call the station gives with a prefix or suffix after "/": its location is not the directory's. */
export function brokenCall(call: string): boolean {
  return call.includes("/");
}

// The suffixes of a station away from its home address: portable, mobile, maritime and aeronautical mobile.
const AWAY_SUFFIXES = new Set(["P", "M", "MM", "AM"]);

/** A home call with only a portable or mobile suffix: a normal call whose station is elsewhere. */
export function portableCall(call: string): boolean {
  const parts = call.trim().toUpperCase().split("/");
  return parts.length === 2 && parts[0] !== "" && AWAY_SUFFIXES.has(parts[1]);
}

export interface Shown {
  value: string;
  /** The sources behind the value; null when the operator typed it. */
  sources: string[] | null;
}

/** What the panel shows for a field: the entry's value, else its first candidate that may be used. */
export function shownValue(entry: Entry, cands: Candidates, field: LookupField, call: string): Shown | null {
  const own = entryValue(entry, field);
  if (own.trim() !== "") return { value: own.trim(), sources: null };
  const usable = brokenCall(call) && LOCATION_FIELDS.has(field) ? cands[field].filter((c) => c.sources.includes(PREFIX_SOURCE)) : cands[field];
  const first = usable[0];
  return first ? { value: first.value, sources: first.sources } : null;
}

export function sourceLabel(source: string): string {
  if (source === HISTORY_SOURCE || source === PREFIX_SOURCE) return translate(source);
  if (source.endsWith(CACHE_MARK + LOCAL_CACHE)) return source.slice(0, -LOCAL_CACHE.length) + translate(LOCAL_CACHE);
  return source;
}

/** A shown value's tooltip: its sources joined, or that the operator typed it. */
export function tooltip(shown: Shown): string {
  return shown.sources === null ? translate(OPERATOR_ENTRY) : shown.sources.map(sourceLabel).join(" + ");
}

export interface Offer {
  field: LookupField;
  value: string;
  sources: string[];
  /** Whether the entry already holds another value there ("Zmień") or none ("Uzupełnij"). */
  replaces: boolean;
}

/** Every candidate that differs from what the entry holds, in field order. */
export function offers(entry: Entry, cands: Candidates): Offer[] {
  const out: Offer[] = [];
  for (const field of LOOKUP_FIELDS) {
    const own = entryValue(entry, field);
    for (const c of cands[field]) {
      if (sameValue(c.value, own)) continue;
      out.push({ field, value: c.value, sources: c.sources, replaces: own.trim() !== "" });
    }
  }
  return out;
}

/** Every source of every candidate, once each, in the order first met. */
export function allSources(cands: Candidates): string[] {
  const out: string[] = [];
  for (const f of LOOKUP_FIELDS) for (const c of cands[f]) for (const s of c.sources) if (!out.includes(s)) out.push(s);
  return out;
}

/** The entry's other filled fields for the foot, with their labels (the zones short). */
export function footFields(entry: Entry): Array<{ field: LookupField; label: string; value: string }> {
  return FOOT_FIELDS.map((field) => ({ field, label: SHORT_LABELS[field] ?? FIELD_LABELS[field], value: entryValue(entry, field).trim() })).filter(
    (f) => f.value !== "",
  );
}

/** During a contest: how often and on which bands the station is already in it. */
export function contestStatus(history: ContactHistory, contest: string): string | null {
  const id = contest.trim();
  if (id === "") return null;
  const inside = history.contacts.filter((q) => (q.fields?.CONTEST_ID ?? "").trim().toUpperCase() === id.toUpperCase());
  if (inside.length === 0) return translate("Nowa w tych zawodach");
  const bands: string[] = [];
  for (const q of inside) if (!bands.includes(q.band)) bands.push(q.band);
  return translate("Już w zawodach: {0}× · {1}", { 0: inside.length, 1: bands.join(", ") });
}
