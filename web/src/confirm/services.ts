// What the confirmation-service screens compute without a DOM: time texts, list
// lines, the review parts' cut, the start tab, the send counts and result texts,
// the QRZ tab's edits of its own comparison, the status list and the marks text.
import { formatNumber, pl, plural, quoted, translate } from "../i18n";

// ---- the answers the screens read -------------------------------------------

export type ServiceKey = "lotw" | "eqsl" | "qrz";
export const SERVICE_ORDER: readonly ServiceKey[] = ["lotw", "eqsl", "qrz"];

/** The QRZ logbook service's label on the page: the site's name. */
export const QRZ_SITE_LABEL = "QRZ.com";

/** The intro of the QRZ records close to a contact: it names the logbook host once the build's hosts are known. */
export function qrzCloseIntro(host: string): string {
  return host
    ? translate("Każdy to albo drugi wpis tej samej łączności w QRZ (usuń go na {0}), albo osobna łączność, której tu brakuje — np. ten sam aktywator z innego parku.", { 0: host })
    : translate("Każdy to albo drugi wpis tej samej łączności w QRZ (usuń go w dzienniku QRZ), albo osobna łączność, której tu brakuje — np. ten sam aktywator z innego parku.");
}

export interface Candidate {
  id: string;
  call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export interface Unpaired {
  station: string;
  call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export interface Ambiguous extends Unpaired {
  candidates: Candidate[];
  candidates_total: number;
}
export interface LotwLoose {
  lotw_call: string;
  logged_call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export interface EqslLoose {
  card_call: string;
  logged_call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export interface LotwAccount {
  user: string;
  since: string;
}
export interface EqslAccount {
  user: string;
  nickname: string;
}
export interface LotwLocation {
  name: string;
  call: string;
}
export interface CallWaiting {
  call: string;
  waiting: number;
  location: string | null;
}
export interface LotwSending {
  tqsl: string | null;
  chosen: string;
  locations: LotwLocation[];
  calls: CallWaiting[];
}
export interface LotwSent {
  call: string;
  location: string;
  sent: number;
  skipped: boolean;
  error: string | null;
  /** Of a run that left records out: TQSL's reason, and how many it did not send when it says. */
  reason?: string | null;
  not_sent?: number | null;
}
export interface LotwReceived {
  confirmations: number;
  confirmed: number;
  already: number;
  unreadable: string[];
  unpaired: Unpaired[];
  loose: LotwLoose[];
  ambiguous: Ambiguous[];
}
export interface EqslOutcome {
  added: number;
  duplicates: number;
  other_station: number;
  rejected: { id: string; call: string; reason: string }[];
}
export interface EqslReceived {
  cards: number;
  confirmed: number;
  already: number;
  unpaired: Unpaired[];
  loose: EqslLoose[];
  ambiguous: Ambiguous[];
}
export interface NearPair {
  id: string;
  call: string;
  band: string;
  here_utc: string;
  here_mode: string;
  there_call: string;
  there_utc: string;
  there_mode: string;
  there_band: string;
  minutes: number;
  differs: string[];
  kind?: CloseKind;
}
export type CloseKind = "near" | "bare" | "same_day";
export const CLOSE_KINDS: readonly CloseKind[] = ["near", "bare", "same_day"];
export interface Absent {
  station: string;
  call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export interface Doubled {
  call: string;
  band: string;
  start_utc: string;
  mode: string;
  here: number;
  there: number;
  ids: string[];
}
export interface QrzUnreadable {
  call: string;
  reason: string;
}
export interface Comparison {
  books: string[];
  remote: number;
  matched: number;
  confirmed: number;
  newly_confirmed: number;
  not_in_qrz: string[];
  missing_closest: NearPair[];
  close: NearPair[];
  close_count: number;
  same_day: NearPair[];
  same_day_count: number;
  not_in_log: Absent[];
  not_in_log_count: number;
  ambiguous: number;
  near_only: number;
  near: NearPair[];
  ambiguous_list: Doubled[];
  unreadable: number;
  unreadable_list: QrzUnreadable[];
  other_station: number;
  expected: number;
}
export interface QrzOutcome {
  id: string;
  call: string;
  status: "confirmed" | "waiting" | "missing" | "error";
  error: string | null;
}
export interface KeptReview<T = unknown> {
  answer: T;
  at: number;
  count: number;
}
export type Reviews = Partial<Record<string, { at: number; count: number }>>;

// ---- time texts ---------------------------------------------------------------

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** Days since 1970 to a proleptic Gregorian date, by integer arithmetic only. */
function civil(days: number): { y: number; m: number; d: number } {
  const z = days + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const m = mp < 10 ? mp + 3 : mp - 9;
  return { y: era * 400 + yoe + (m <= 2 ? 1 : 0), m, d };
}

function parts(seconds: number) {
  const s = Number.isFinite(seconds) ? Math.trunc(seconds) : 0;
  const days = Math.floor(s / 86400);
  const rest = s - days * 86400;
  const { y, m, d } = civil(days);
  return { y, m, d, hh: Math.floor(rest / 3600), mm: Math.floor((rest % 3600) / 60), ss: rest % 60 };
}

/**
 * Seconds since 1970 as an RFC 3339 UTC text, written by hand: the built-in date
 * throws beyond its range, and one damaged time must not break the page.
 */
export function rfc3339(seconds: number): string {
  const p = parts(seconds);
  const year = p.y < 0 ? `-${pad(-p.y, 4)}` : pad(p.y, 4);
  return `${year}-${pad(p.m)}-${pad(p.d)}T${pad(p.hh)}:${pad(p.mm)}:${pad(p.ss)}Z`;
}

// Positions are taken from the date's end, so a year of more than four digits keeps its time.
function split(text: string): { date: string; time: string } {
  const t = str(text);
  const at = t.indexOf("T");
  if (at < 0) return { date: t.slice(0, 10), time: t.slice(11) };
  return { date: t.slice(0, at), time: t.slice(at + 1) };
}

export function shortTime(t: string): string {
  const { date, time } = split(t);
  return `${date} ${time.slice(0, 5)} UTC`;
}
export function longTime(t: string): string {
  const { date, time } = split(t);
  return `${date} ${time.slice(0, 8)} UTC`;
}
export const shortTimeOf = (seconds: number) => shortTime(rfc3339(seconds));

/** DD.MM HH:MM UTC of seconds since 1970. */
export function bannerTime(seconds: number): string {
  const p = parts(seconds);
  return `${pad(p.d)}.${pad(p.m)} ${pad(p.hh)}:${pad(p.mm)} UTC`;
}

// ---- list lines --------------------------------------------------------------------

// The lines come from kept reports too: a damaged member shows as empty, never throws.
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const lower = (v: unknown) => str(v).toLowerCase();

interface Contactish {
  call: string;
  start_utc: string;
  band: string;
  mode: string;
}
export const contactLine = (c: Contactish) => `${str(c.call)} · ${shortTime(c.start_utc)} · ${lower(c.band)} ${str(c.mode)}`;
const longLine = (c: Contactish) => `${str(c.call)} · ${longTime(c.start_utc)} · ${lower(c.band)} ${str(c.mode)}`;

export function ambiguousLine(a: Ambiguous): string {
  const candidates = Array.isArray(a.candidates) ? a.candidates : [];
  let line = `${longLine(a)} → ${candidates.map(longLine).join(" / ")}`;
  const more = (typeof a.candidates_total === "number" ? a.candidates_total : 0) - candidates.length;
  if (more > 0) line += ` · ${translate("i jeszcze {0}", { 0: formatNumber(more) })}`;
  return line;
}

export function nearLine(p: NearPair): string {
  let line = `${p.call} · ${p.band.toLowerCase()} · ${p.here_utc.slice(0, 10)} ${p.here_utc.slice(11, 16)} ${p.here_mode} → QRZ: ${p.there_call} ${p.there_utc.slice(11, 16)} ${p.there_mode}`;
  if (p.differs.includes("time")) line += ` (${p.minutes > 0 ? "+" : ""}${p.minutes} min)`;
  return line;
}

export const unpairedLotwLine = (u: Unpaired) => `${str(u.station)} ↔ ${contactLine(u)}`;
export const looseLine = (loggedCall: string, serviceCall: string, c: Omit<Contactish, "call">) =>
  `${str(loggedCall)} ← ${str(serviceCall)} · ${shortTime(c.start_utc)} · ${lower(c.band)} ${str(c.mode)}`;

export function doubledLine(d: Doubled): string {
  return `${d.call} · ${d.band.toLowerCase()} · ${shortTime(d.start_utc)} ${d.mode} — ${translate("tutaj")}: ${d.here}, ${translate("w QRZ")}: ${d.there}`;
}
export const unreadableLine = (u: QrzUnreadable) => `${u.call || "?"} — ${u.reason}`;

/** The selected-contact line of the dialog; the band keeps its case there. */
export function selectedLine(id: string, c: Contactish | undefined): string {
  return c ? `${c.call} · ${longTime(c.start_utc)} · ${c.band} ${c.mode}` : id;
}

// ---- review parts ----------------------------------------------------------------------

export const PART_LINES = 100;

/** The lines a part shows and the "and N more" count; null when the part is hidden. */
export function cut(lines: string[], total = lines.length): { shown: string[]; more: number } | null {
  if (total <= 0) return null;
  const shown = lines.slice(0, PART_LINES);
  return { shown, more: Math.max(0, total - shown.length) };
}

// ---- the dialog's tabs and the two view preferences --------------------------------

export type TabKey = "manual" | "lotw" | "eqsl" | "qrz" | "file";
export const TAB_KEY = "kelvorn.confirmationsTab";
export const VIA_KEY = "kelvorn.cardVia";

function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A refused write only loses the preference.
  }
}

export function storedTab(): ServiceKey {
  const v = readKey(TAB_KEY);
  return v === "lotw" || v === "eqsl" || v === "qrz" ? v : "lotw";
}
export function storeTab(tab: TabKey): void {
  if (tab === "lotw" || tab === "eqsl" || tab === "qrz") writeKey(TAB_KEY, tab);
}
export type Via = "bureau" | "direct";
export function storedVia(): Via {
  return readKey(VIA_KEY) === "direct" ? "direct" : "bureau";
}
export function storeVia(via: Via): void {
  writeKey(VIA_KEY, via);
}

export interface StartInput {
  file: boolean;
  listener: boolean;
  scope: boolean;
  asked?: TabKey;
  stored: ServiceKey;
}
export function startTab(i: StartInput): TabKey {
  if (i.file) return "file";
  if (i.listener) return i.scope ? "manual" : "eqsl";
  if (i.asked) return i.asked;
  return i.scope ? "manual" : i.stored;
}

/** The tab bar's keys, in order. */
export function tabKeys(listener: boolean, scope: boolean, services: boolean, files: boolean): TabKey[] {
  const out: TabKey[] = [];
  if (services && scope) out.push("manual");
  if (services && !listener) out.push("lotw");
  if (services) out.push("eqsl");
  if (services && !listener) out.push("qrz");
  if (files && !listener) out.push("file");
  return out;
}

/** The own calls the QRZ tab checks keys for: ASCII upper case, distinct, no empty one. */
export function ownCalls(calls: (string | undefined)[]): string[] {
  const out: string[] = [];
  for (const c of calls) {
    const up = (c ?? "").trim().replace(/[a-z]/g, (x) => x.toUpperCase());
    if (up && !out.includes(up)) out.push(up);
  }
  return out;
}

// ---- LoTW ----------------------------------------------------------------------------------

/** The calls that get a location choice: without TQSL none; else those without a proposal, or all with several locations. */
export function choiceCalls(s: LotwSending): string[] {
  if (!s.tqsl) return [];
  return s.calls.filter((c) => s.locations.length > 1 || !c.location).map((c) => c.call);
}

/** Keeps what the operator chose for calls still listed; calls seen first start at their proposal. */
export function mergeChoices(previous: Record<string, string>, seen: Set<string>, s: LotwSending): Record<string, string> {
  const out: Record<string, string> = {};
  for (const c of s.calls) {
    if (seen.has(c.call)) {
      if (previous[c.call]) out[c.call] = previous[c.call];
    } else if (c.location) out[c.call] = c.location;
  }
  return out;
}

export function lotwSendCount(s: LotwSending | null, chosen: Record<string, string>): number {
  if (!s) return 0;
  return s.calls.reduce((sum, c) => sum + (chosen[c.call] ? c.waiting : 0), 0);
}

export function sentText(rows: LotwSent[]): string {
  if (rows.length === 0) return translate("Nic do wysłania.");
  return rows
    .map((r) =>
      r.error
        ? translate("{0}: nie wysłano — {1}", { 0: r.call, 1: r.error })
        : r.reason && typeof r.not_sent === "number"
          ? translate("{0}: oznaczono {1} jako wysłane; TQSL nie wysłał {2} — {3}", {
              0: r.call, 1: formatNumber(r.sent), 2: formatNumber(r.not_sent), 3: r.reason,
            })
        : r.reason
          ? translate("{0}: oznaczono {1} jako wysłane; TQSL część pominął — {2}", { 0: r.call, 1: formatNumber(r.sent), 2: r.reason })
        : r.skipped
          ? translate("{0}: wysłano {1}, część LoTW już miał", { 0: r.call, 1: formatNumber(r.sent) })
          : translate("{0}: wysłano {1}", { 0: r.call, 1: formatNumber(r.sent) }),
    )
    .join(" · ");
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** A kept LoTW report as the tab lists it; a damaged one lists what it can. */
export function keptLotw(v: unknown): LotwReceived {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    confirmations: count(o.confirmations), confirmed: count(o.confirmed), already: count(o.already),
    unreadable: list<string>(o.unreadable), unpaired: list(o.unpaired), loose: list(o.loose), ambiguous: list(o.ambiguous),
  };
}
export function keptEqsl(v: unknown): EqslReceived {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return { cards: count(o.cards), confirmed: count(o.confirmed), already: count(o.already), unpaired: list(o.unpaired), loose: list(o.loose), ambiguous: list(o.ambiguous) };
}

export function lotwReviewTotal(r: LotwReceived): number {
  return r.ambiguous.length + r.unpaired.length + r.loose.length + r.unreadable.length;
}
export function eqslReviewTotal(r: EqslReceived, refused: number): number {
  return refused + r.ambiguous.length + r.unpaired.length + r.loose.length;
}

// ---- eQSL -------------------------------------------------------------------------------------

export function eqslSendCount(scopeCount: number | null, waiting: number | null): number {
  return scopeCount ?? waiting ?? 0;
}
export function eqslAccountText(accounts: EqslAccount[]): string {
  return accounts.map((a) => (a.nickname ? `${a.user} · QTH ${a.nickname}` : a.user)).join(", ");
}

// ---- QRZ --------------------------------------------------------------------------------------

export function missingKeys(chosen: boolean, own: string[], accounts: string[]): string[] {
  if (!chosen) return [];
  return own.filter((c) => !accounts.includes(c));
}

/**
 * What "send" would send. After a comparison its list counts, and the contacts logged while it ran
 * are added: more waiting now than when it began (`waitingBefore`). The waiting count alone may hold
 * contacts QRZ already has.
 */
export function qrzCount(chosenIds: number, comparison: Comparison | null, waiting: number | null, waitingBefore: number | null = waiting): number {
  if (chosenIds > 0) return chosenIds;
  if (comparison) return comparison.not_in_qrz.length + Math.max(0, (waiting ?? 0) - (waitingBefore ?? waiting ?? 0));
  return waiting ?? 0;
}

export function outcomesText(list: QrzOutcome[]): string {
  if (list.length === 0) return translate("Nic do wysłania — QRZ ma wszystkie.");
  const n = (s: QrzOutcome["status"]) => list.filter((o) => o.status === s).length;
  const out: string[] = [];
  const add = (label: string, count: number) => {
    if (count > 0) out.push(`${label}: ${formatNumber(count)}`);
  };
  add(translate("potwierdzone"), n("confirmed"));
  add(translate("w QRZ, czeka na potwierdzenie"), n("waiting"));
  add(translate("brak w QRZ"), n("missing"));
  const failed = list.filter((o) => o.status === "error");
  if (failed.length > 0)
    out.push(`${translate("nie udało się")}: ${formatNumber(failed.length)} — ${failed.slice(0, 3).map((o) => `${o.call}: ${o.error ?? ""}`).join("; ")}`);
  return out.join(" · ");
}

/** The expected and delivered counts when QRZ delivered fewer than it reported, else null. */
export function shortfall(c: Comparison): { expected: number; got: number } | null {
  const got = c.remote + c.unreadable;
  return c.expected > got ? { expected: c.expected, got } : null;
}

const spare = (d: Doubled) => d.there === 1 && d.here >= 2;
export function spareGroups(c: Comparison): string[][] {
  return c.ambiguous_list.filter(spare).map((d) => d.ids);
}
export function spareCopies(c: Comparison): number {
  return c.ambiguous_list.filter(spare).reduce((sum, d) => sum + d.here - 1, 0);
}
export function closeKindCounts(c: Comparison): { kind: CloseKind; count: number }[] {
  return CLOSE_KINDS.map((kind) => ({ kind, count: c.close.filter((p) => p.kind === kind).length })).filter((k) => k.count > 0);
}
export function qrzReviewTotal(c: Comparison): number {
  return c.not_in_log_count + c.near.length + c.close.length + c.ambiguous_list.length + c.same_day.length + c.missing_closest.length + c.unreadable_list.length;
}

// The tab's own comparison after each follow-up, so its lists shrink by what was done.
export const afterSend = (c: Comparison): Comparison => ({ ...c, not_in_qrz: [] });
export function afterImport(c: Comparison, kind?: CloseKind): Comparison {
  if (!kind) return { ...c, not_in_log: [], not_in_log_count: 0 };
  const close = c.close.filter((p) => p.kind !== kind);
  // The part's total falls by the entries imported, so it never announces records now in the log.
  return { ...c, close, close_count: Math.max(0, c.close_count - (c.close.length - close.length)) };
}
export const afterTrash = (c: Comparison): Comparison => ({ ...c, ambiguous_list: c.ambiguous_list.filter((d) => !spare(d)) });

export const CLOSE_KIND_TEXT: Record<CloseKind, string> = {
  near: pl("do 5 minut różnicy albo inny zapis emisji"),
  bare: pl("ten sam znak z /P lub bez, do 15 minut"),
  same_day: pl("ta sama stacja tego dnia, o innej godzinie"),
};

// ---- the status button -----------------------------------------------------------------------

export interface StatusReads {
  lotwAccounts?: unknown;
  lotwSending?: unknown;
  eqslAccounts?: unknown;
  eqslWaiting?: unknown;
  qrzAccounts?: unknown;
  qrzWaiting?: unknown;
}
export interface ServiceWaiting {
  name: "LoTW" | "eQSL" | "QRZ";
  waiting: number;
}
const listed = (v: unknown) => Array.isArray(v) && v.length > 0;
const waitingOf = (v: unknown) => {
  const w = v && typeof v === "object" ? (v as { waiting?: unknown }).waiting : undefined;
  return typeof w === "number" && Number.isFinite(w) ? w : 0;
};
export function statusList(r: StatusReads): ServiceWaiting[] {
  const out: ServiceWaiting[] = [];
  if (listed(r.lotwAccounts)) {
    const calls = r.lotwSending && typeof r.lotwSending === "object" ? (r.lotwSending as { calls?: unknown }).calls : undefined;
    out.push({ name: "LoTW", waiting: Array.isArray(calls) ? calls.reduce((s: number, c) => s + waitingOf(c), 0) : 0 });
  }
  if (listed(r.eqslAccounts)) out.push({ name: "eQSL", waiting: waitingOf(r.eqslWaiting) });
  if (listed(r.qrzAccounts)) out.push({ name: "QRZ", waiting: waitingOf(r.qrzWaiting) });
  return out;
}
export function statusText(list: ServiceWaiting[]): { text: string; waiting: boolean } {
  const waiting = list.filter((s) => s.waiting > 0);
  if (waiting.length > 0)
    return { text: waiting.map((s) => translate("{0}: {1} do wysłania", { 0: s.name, 1: formatNumber(s.waiting) })).join(" · "), waiting: true };
  return { text: translate("{0} zsynchronizowane", { 0: list.map((s) => s.name).join(" · ") }), waiting: false };
}

// ---- the banner ---------------------------------------------------------------------------------

/** The services to list, in the fixed order; the answer's member order carries no meaning. */
export function bannerRows(r: Reviews | null): { service: ServiceKey; count: number; at: number }[] {
  if (!r || typeof r !== "object") return [];
  const out: { service: ServiceKey; count: number; at: number }[] = [];
  for (const service of SERVICE_ORDER) {
    const v = r[service];
    if (v && typeof v.count === "number" && v.count > 0) out.push({ service, count: v.count, at: typeof v.at === "number" ? v.at : 0 });
  }
  return out;
}
export function serviceLabel(s: ServiceKey): string {
  return s === "lotw" ? "LoTW" : s === "eqsl" ? "eQSL" : QRZ_SITE_LABEL;
}

// ---- by hand -------------------------------------------------------------------------------------

export type Channel = "card_received" | "card_sent" | "lotw" | "eqsl";
export const CHANNELS: readonly Channel[] = ["card_received", "card_sent", "lotw", "eqsl"];
export const CHANNEL_LABEL: Record<Channel, string> = {
  card_received: pl("Karta QSL otrzymana"),
  card_sent: pl("Karta QSL wysłana"),
  lotw: pl("LoTW — potwierdzone"),
  eqsl: pl("eQSL — potwierdzone"),
};
export const hasCard = (channels: Channel[]) => channels.includes("card_received") || channels.includes("card_sent");

/** The ticked labels in the order ticked, each in the page's quotation marks, and the card route with a card. */
export function marksText(channels: Channel[], via: Via): string {
  let text = channels.map((c) => quoted(translate(CHANNEL_LABEL[c]))).join(", ");
  if (hasCard(channels)) text += ` · ${via === "direct" ? "direct" : translate("przez biuro")}`;
  return text;
}

export const contacts = (n: number) => plural(n, "łączność", "łączności", "łączności");
export const contactsGet = (n: number) => plural(n, "łączność dostanie", "łączności dostaną", "łączności dostanie");
