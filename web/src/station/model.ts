// The station hardware screens' rules that need no DOM: the views with their
// defaults, radio names, row states, the rotator's limits and configuration,
// and the texts built from statuses. Kept pure so they are tested as tables.
import { frequencyDisplay } from "../bands";
import { pl, translate } from "../i18n";
import { splitChoices } from "../equipment";
import { canonicalJson } from "../types";
import type {
  DaemonStatus,
  HamlibLaunch,
  HamlibModel,
  NamedRadio,
  Operating,
  RigPreferences,
  RigStatus,
  RigView,
  RotorPreferences,
  RotorStatus,
  RotorView,
  SerialPort,
  Snapshot,
  WsjtxStatus,
  WsjtxView,
} from "../types";

const IDLE_DAEMON: DaemonStatus = { state: "off", message: null, program: null, pid: null };
const IDLE_RIG: RigStatus = { polling: false, connected: false, frequency_hz: null, rig_mode: null, read_at: null, error: null, address: null };
const IDLE_ROTOR: RotorStatus = {
  polling: false, connected: false, azimuth: null, target: null, model: null, error: null, address: null, min_az: null, max_az: null,
};

/** What a section shows when the snapshot carries no view of its device. */
export const STATION_DEFAULTS = {
  wsjtx: { preferences: { enabled: false, port: 2237, multicast: "" }, status: { listening: false, client: null, version: null, heard_at: null, logged: 0, duplicates: 0, last: null, error: null, skipped: 0, skipped_reason: null, only_qso_logged: false, skipped_call: null, replaced: 0 } } as WsjtxView,
  rig: { preferences: { enabled: false, host: "127.0.0.1", port: 4532 }, status: IDLE_RIG, launches: [], daemon: IDLE_DAEMON } as RigView,
  rotor: {
    preferences: { enabled: false, host: "127.0.0.1", port: 4533, min_az: null, max_az: null, park_azimuth: null, park_on_exit: false },
    status: IDLE_ROTOR,
    launch: null,
    daemon: IDLE_DAEMON,
  } as RotorView,
};

function viewOf<T extends object>(v: unknown, d: T): T {
  if (!v || typeof v !== "object") return d;
  const o = v as Record<string, unknown>;
  const out: Record<string, unknown> = { ...(d as Record<string, unknown>) };
  for (const k of Object.keys(d)) {
    const dv = (d as Record<string, unknown>)[k];
    const ov = o[k];
    if (ov === undefined) continue;
    out[k] = dv && typeof dv === "object" && !Array.isArray(dv) && ov && typeof ov === "object" ? { ...dv, ...(ov as object) } : ov;
  }
  return out as T;
}
export const rigView = (s: Snapshot): RigView => viewOf(s.rig, STATION_DEFAULTS.rig);
export const rotorView = (s: Snapshot): RotorView => viewOf(s.rotor, STATION_DEFAULTS.rotor);
export const wsjtxView = (s: Snapshot): WsjtxView => viewOf(s.wsjtx, STATION_DEFAULTS.wsjtx);

export function isLocalHost(host: string): boolean {
  return ["", "127.0.0.1", "localhost", "::1", "[::1]"].includes(host.trim().toLowerCase());
}

export const sameName = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/** 14,074,000 Hz → "14.074.00 MHz". */
export function mhz(hz: number): string {
  return `${frequencyDisplay(hz)} MHz`;
}

export function readingText(status: { frequency_hz: number | null; rig_mode: string | null }): string {
  return [status.frequency_hz === null ? "" : mhz(status.frequency_hz), status.rig_mode ?? ""].filter((x) => x !== "").join(" · ");
}

/** The logbook's radio names: operating context, presets, then the named endpoints; once each, ignoring case. */
export function radioNames(snap: Snapshot, rig: RigPreferences): string[] {
  const out: string[] = [];
  const add = (name: string) => {
    const t = name.trim();
    if (t !== "" && !out.some((n) => sameName(n, t))) out.push(t);
  };
  const fromContext = (op: Operating | undefined) => {
    if (!op) return;
    for (const c of op.rig_choices ?? []) add(c);
    for (const e of op.equipment ?? []) add(e.name);
    for (const c of splitChoices(op.my_rig ?? "")) add(c);
  };
  fromContext(snap.operating);
  for (const p of snap.presets ?? []) fromContext(p.operating);
  for (const r of rig.radios ?? []) add(r.name);
  return out;
}

export function currentRadio(op: Operating | undefined): string {
  return splitChoices(op?.my_rig ?? "")[0] ?? "";
}

export function setupKey(l: Pick<HamlibLaunch, "model" | "device" | "speed">): string {
  return `${l.model}|${l.device}|${l.speed}`;
}

export const SPEEDS = [0, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200];

/** The first eight models whose maker, name and number hold every word of the search. */
export function matchModels(models: HamlibModel[], search: string, limit = 8): HamlibModel[] {
  const words = search.toLowerCase().split(/\s+/).filter((w) => w !== "");
  const out: HamlibModel[] = [];
  for (const m of models) {
    const hay = `${m.maker} ${m.name} ${m.id}`.toLowerCase();
    if (words.every((w) => hay.includes(w))) out.push(m);
    if (out.length >= limit) break;
  }
  return out;
}

export function modelName(models: HamlibModel[] | undefined, id: number): string {
  const m = models?.find((x) => x.id === id);
  return m ? `${m.maker} ${m.name}` : `#${id}`;
}

/** A device path without "/dev/" and a "cu." or "tty." right after it. */
export function shortDevice(device: string): string {
  return device.trim().replace(/^\/dev\//, "").replace(/^(cu\.|tty\.)/, "");
}

export function parseWhole(text: string): number | undefined {
  const t = text.trim();
  return /^-?\d+$/.test(t) ? Number(t) : undefined;
}

export function validPort(text: string, low = 1): number | undefined {
  const n = parseWhole(text);
  return n !== undefined && n >= low && n <= 65535 ? n : undefined;
}

/** The rotator limits as the back end checks them: both blank, or min ≥ -360, max ≤ 720, min < max, span ≤ 720. */
export function limitsValid(min: string, max: string): boolean {
  if (min.trim() === "" && max.trim() === "") return true;
  const a = parseWhole(min);
  const b = parseWhole(max);
  if (a === undefined || b === undefined) return false;
  return a >= -360 && b <= 720 && a < b && b - a <= 720;
}

// ---- radio rows ----

export type Tone = "ok" | "warn" | "muted" | "";
export interface RowState {
  text: string;
  tone: Tone;
  detail: string;
}
export interface TestResult {
  key: string;
  ok: boolean;
  text: string;
}
export interface RowFacts {
  /** null for the unnamed row. */
  name: string | null;
  current: boolean;
  only: boolean;
  on: boolean;
  shared: boolean;
  endpoint: NamedRadio | undefined;
  launch: HamlibLaunch | undefined;
}
export interface RowSnapshot {
  status: RigStatus;
  daemon: DaemonStatus;
  /** null while the port list is not known. */
  ports: SerialPort[] | null;
}
export interface RowForm {
  testing: boolean;
  test: TestResult | undefined;
}

export const ROW_TEXT = {
  checking: pl("sprawdzanie…"),
  works: pl("działa"),
  silent: pl("nie odpowiada"),
  manual: pl("ręcznie"),
  choose: pl("wybierz model i port"),
  noPort: pl("port niepodłączony"),
  noPortDetail: pl("Brak portu {0} w komputerze."),
  connecting: pl("łączenie…"),
  network: pl("przez sieć"),
  plugged: pl("podłączone"),
};

/** The state a radio row shows, by the fixed order of precedence. */
export function rowState(row: RowFacts, snap: RowSnapshot, form: RowForm): RowState {
  if (form.testing) return { text: translate(ROW_TEXT.checking), tone: "muted", detail: "" };
  if (form.test && row.launch && form.test.key === setupKey(row.launch)) {
    return form.test.ok
      ? { text: `${translate(ROW_TEXT.works)} · ${form.test.text}`, tone: "ok", detail: "" }
      : { text: translate(ROW_TEXT.silent), tone: "warn", detail: form.test.text };
  }
  if (!row.on) return { text: translate(ROW_TEXT.manual), tone: "muted", detail: "" };
  // A rigctld started elsewhere answers on the general address: the row says it works, not what to choose.
  const general = (row.current || row.only) && snap.status.connected && !snap.status.error;
  if (!row.endpoint && !row.launch?.enabled && !row.shared && !general) return { text: translate(ROW_TEXT.choose), tone: "warn", detail: "" };
  const device = row.launch?.device.trim() ?? "";
  const portMissing = !row.endpoint && row.launch !== undefined && device !== "" && snap.ports !== null && !snap.ports.some((p) => p.device === device);
  const missing: RowState = { text: translate(ROW_TEXT.noPort), tone: "warn", detail: translate(ROW_TEXT.noPortDetail, { 0: device }) };
  if (row.current || row.only) {
    const s = snap.status;
    if (s.connected && !s.error) return { text: [translate(ROW_TEXT.works), readingText(s)].filter((x) => x).join(" · "), tone: "ok", detail: "" };
    if (portMissing) return missing;
    const message = !s.connected && snap.daemon.state !== "missing" ? snap.daemon.message : null;
    const problem = message ?? s.error;
    if (problem) return { text: translate(ROW_TEXT.silent), tone: "warn", detail: problem };
    return { text: translate(ROW_TEXT.connecting), tone: "muted", detail: "" };
  }
  if (row.endpoint) return { text: translate(ROW_TEXT.network), tone: "muted", detail: "" };
  if (portMissing) return missing;
  if (snap.ports !== null) return { text: translate(ROW_TEXT.plugged), tone: "ok", detail: "" };
  return { text: "", tone: "", detail: "" };
}

// ---- indicators ----

export type DotTone = "ok" | "error" | "lost";
export function dotTone(s: { connected: boolean; error: string | null }): DotTone {
  if (s.error) return "error";
  return s.connected ? "ok" : "lost";
}
function addressOf(status: { address: string | null }, p: { host: string; port: number }): string {
  return status.address ?? `${p.host}:${p.port}`;
}
export function rigTooltip(v: RigView): string {
  const s = v.status;
  const at = addressOf(s, v.preferences);
  if (s.connected) return translate("Radio przez rigctld ({0}): {1}. Pasmo, częstotliwość i emisja idą z radia.", { 0: at, 1: [s.frequency_hz === null ? "" : mhz(s.frequency_hz), s.rig_mode ?? ""].filter((x) => x).join(" ") });
  return v.daemon.message ?? s.error ?? translate("Łączenie z rigctld ({0})…", { 0: at });
}
export function azimuthShown(az: number): number {
  return ((Math.round(az) % 360) + 360) % 360;
}
export function rotorReading(s: RotorStatus): string {
  return [s.model ?? "", s.azimuth === null ? "" : translate("antena {0}°", { 0: azimuthShown(s.azimuth) })].filter((x) => x).join(" · ");
}
export function rotorTooltip(v: RotorView): string {
  const s = v.status;
  const at = addressOf(s, v.preferences);
  if (s.connected && !s.error) return translate("Rotor przez rotctld ({0}): {1}", { 0: at, 1: rotorReading(s) });
  return (!s.connected ? v.daemon.message : null) ?? s.error ?? translate("Łączenie z rotctld ({0})…", { 0: at });
}

// ---- rotator ----

/** Every antenna named by the operating context or a preset, trimmed. */
export function antennaNames(snap: Snapshot): string[] {
  const out: string[] = [];
  const from = (op: Operating | undefined) => {
    for (const e of op?.equipment ?? []) for (const a of e.antennas) if (a.name.trim()) out.push(a.name.trim());
  };
  from(snap.operating);
  for (const p of snap.presets ?? []) from(p.operating);
  return out;
}

/** Whether the rotator turns the given antenna. */
export function rotorApplies(p: RotorPreferences, antenna: string, snap: Snapshot): boolean {
  if (!p.enabled) return false;
  const list = p.antennas ?? [];
  if (list.length) return list.some((a) => sameName(a, antenna));
  return antennaNames(snap).length === 0;
}

export function angularDistance(a: number, b: number): number {
  const d = (((a - b) % 360) + 360) % 360;
  return Math.min(d, 360 - d);
}

export const longPath = (bearing: number) => (bearing + 180) % 360;

export interface RotorDraft {
  connection: "local" | "external";
  launch: HamlibLaunch;
  min: string;
  max: string;
  localPort: string;
  host: string;
  port: string;
}
export interface RotorConfiguration {
  connection: "local" | "external";
  host: string;
  port: number;
  min_az: number | null;
  max_az: number | null;
  launch: HamlibLaunch | null;
}

export function rotorExternal(v: RotorView): boolean {
  const p = v.preferences;
  if (p.connection) return p.connection === "external";
  return !isLocalHost(p.host) || v.daemon.state === "external" || (!v.launch?.enabled && v.status.connected);
}

export function draftOf(v: RotorView): RotorDraft {
  const p = v.preferences;
  const local = isLocalHost(p.host);
  return {
    connection: rotorExternal(v) ? "external" : "local",
    launch: v.launch ? { ...v.launch } : { enabled: true, model: 0, device: "", speed: 0 },
    min: p.min_az == null ? "" : String(p.min_az),
    max: p.max_az == null ? "" : String(p.max_az),
    localPort: String(local ? p.port : 4533),
    host: p.host,
    port: String(p.port),
  };
}

/**
 * The stored values a draft is built from: it is rebuilt only when these change. The launch
 * comes from the back end's answers, whose member order varies: compared as plain text, any new
 * snapshot would throw away what the operator is typing.
 */
export function draftBasis(v: RotorView): string {
  const p = v.preferences;
  return canonicalJson([p.connection ?? null, p.host, p.port, p.min_az ?? null, p.max_az ?? null, v.launch]);
}

export function hostSound(host: string): boolean {
  const h = host.trim();
  return h !== "" && h.length <= 253 && !/[\u0000-\u001f\u007f]/.test(h);
}

export function draftApplicable(d: RotorDraft, hamlib: boolean): boolean {
  if (d.connection === "local")
    // No port: a model that takes none (the dummy); the back end refuses it for one that needs a port.
    return hamlib && d.launch.model > 0 && limitsValid(d.min, d.max) && validPort(d.localPort) !== undefined;
  return hostSound(d.host) && validPort(d.port) !== undefined;
}

export function configurationOf(d: RotorDraft, stored: RotorPreferences): RotorConfiguration {
  if (d.connection === "local") {
    const blankNull = (t: string) => (t.trim() === "" ? null : Number(t.trim()));
    return {
      connection: "local",
      host: "127.0.0.1",
      port: validPort(d.localPort) ?? 0,
      min_az: blankNull(d.min),
      max_az: blankNull(d.max),
      launch: { ...d.launch, device: d.launch.device.trim(), enabled: true },
    };
  }
  return { connection: "external", host: d.host.trim(), port: validPort(d.port) ?? 0, min_az: stored.min_az ?? null, max_az: stored.max_az ?? null, launch: null };
}

export function draftChanged(d: RotorDraft, start: RotorDraft, v: RotorView): boolean {
  const a = configurationOf(d, v.preferences);
  const b = configurationOf(start, v.preferences);
  if (JSON.stringify(a) !== JSON.stringify(b)) return true;
  return d.connection === "local" && d.launch.model > 0 && !v.launch?.enabled;
}

// ---- WSJT-X ----

export function wsjtxLine(s: WsjtxStatus, localTime: (d: Date) => string): { text: string; warn: boolean } {
  if (s.error) return { text: s.error, warn: true };
  const parts: string[] = [];
  if (s.heard_at !== null) {
    const client = [s.client ?? "", s.version ?? ""].filter((x) => x !== "").join(" ");
    parts.push(translate("Połączono: {0} · ostatni sygnał {1}", { 0: client, 1: localTime(new Date(s.heard_at * 1000)) }));
  } else {
    parts.push(translate("Nasłuch włączony. Czekam na sygnał z programu cyfrowego."));
  }
  if (s.logged > 0) parts.push(translate("Odebrano: {0}, ostatnia {1}", { 0: s.logged, 1: s.last ?? "" }));
  if (s.duplicates > 0) parts.push(translate("pominięte duplikaty: {0}", { 0: s.duplicates }));
  if ((s.replaced ?? 0) > 0) parts.push(translate("Zapisano ze zmienionymi znakami: {0}", { 0: s.replaced }));
  const skipped = wsjtxSkipped(s);
  if (skipped) parts.push(skipped);
  if (s.only_qso_logged)
    parts.push(translate("Program wysyła tylko komunikaty „QSO logged”, bez rekordu ADIF. Włącz w jego ustawieniach wysyłanie zalogowanego ADIF (komunikat „Logged ADIF”)."));
  return { text: parts.join(" · "), warn: skipped !== "" || Boolean(s.only_qso_logged) };
}

// The ADIF reader's and the contact check's reasons, which the back end gives
// in English: each with the Polish text the page shows, its captured part as {0}.
const ADIF_REASONS: [RegExp, string][] = [
  [/^input is out of range$/, pl("taka data albo godzina nie istnieje")],
  [/^(premature end of input|input contains invalid characters|trailing input)$/, pl("nieczytelna data albo godzina")],
  [/^QSO_DATE must be YYYYMMDD, got (.*)$/s, pl("QSO_DATE musi mieć postać RRRRMMDD, jest {0}")],
  [/^callsigns must be uppercase ASCII, digits or \/ \(1\.\.32 characters\)$/, pl("brak znaku albo znak nie z wielkich liter ASCII, cyfr i / (1–32 znaki)")],
  [/^missing explicit STATION_CALLSIGN$/, pl("brak STATION_CALLSIGN")],
  [/^invalid band$/, pl("nieprawidłowe pasmo")],
  [/^invalid mode$/, pl("nieprawidłowa emisja")],
  [/^invalid submode$/, pl("nieprawidłowa podemisja")],
  [/^invalid frequency$/, pl("nieprawidłowa częstotliwość")],
  [/^invalid signal report$/, pl("nieprawidłowy raport")],
  [/^invalid grid locator$/, pl("nieprawidłowy lokator")],
  [/^QSO cannot end before it starts$/, pl("łączność kończy się przed początkiem")],
  [/^invalid value for extra field (.*)$/s, pl("nieprawidłowa wartość pola {0}")],
  [/^invalid reference$/, pl("nieprawidłowa referencja")],
  [/^duplicate reference$/, pl("powtórzona referencja")],
];

/** A record's reason in the page's language; a text the table does not know is shown as given. */
export function adifReasonText(reason: string): string {
  // The reason may carry its causes after ": "; the first part is the one worded here.
  const [head, ...causes] = reason.split(": ");
  for (const [pattern, text] of ADIF_REASONS) {
    const whole = pattern.exec(reason);
    if (whole) return translate(text, { 0: whole[1] ?? "" });
    const first = pattern.exec(head);
    if (first && causes.length > 0) return `${translate(text, { 0: first[1] ?? "" })}: ${causes.join(": ")}`;
  }
  return reason;
}

/** The WSJT-X records not imported, with the last one's call and reason; "" when none was skipped. */
export function wsjtxSkipped(s: WsjtxStatus): string {
  const skipped = s.skipped ?? 0;
  if (skipped === 0) return "";
  const reason = s.skipped_reason ? adifReasonText(s.skipped_reason) : "";
  const last = s.skipped_call && reason ? `${s.skipped_call}: ${reason}` : (s.skipped_call ?? reason);
  return translate("Pominięto: {0} · ostatni: {1}", { 0: skipped, 1: last });
}
