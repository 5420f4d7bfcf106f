// What the import, Cabrillo and country-fill dialogs compute on the page side:
// their choices, the progress bar's share, the Cabrillo options a session
// opens with, and the lines of the file preview. No screen code here.
import { pl } from "../i18n";

// ---- the import ------------------------------------------------------------------

export interface Skipped {
  record: number;
  call: string | null;
  reason: string;
}

/** The answer of import_adif. */
export interface ImportOutcome {
  path: string;
  unowned: number;
  added: number;
  duplicates: number;
  completed: number;
  stations: Array<[string, number]>;
  /** The first thousand skipped records; skipped_count counts all of them. */
  skipped: Skipped[];
  skipped_count: number;
  /** New contacts that completion would take over a limit: imported as read, each with the reason. */
  uncompleted: Skipped[];
  uncompleted_count: number;
  dry_run: boolean;
  needs_encoding: boolean;
  /** With an encoding named: the text read holds something beyond ASCII. */
  non_ascii?: boolean;
  samples: string[];
  room?: number;
}

/** The national code pages the dialog offers, the first the default. */
export const ENCODINGS: ReadonlyArray<{ label: string; text: string }> = [
  { label: "windows-1250", text: pl("Windows-1250 — Europa Środkowa, polski") },
  { label: "iso-8859-2", text: pl("ISO-8859-2 — Latin-2") },
  { label: "windows-1252", text: pl("Windows-1252 — Europa Zachodnia") },
  { label: "windows-1257", text: pl("Windows-1257 — kraje bałtyckie") },
  { label: "windows-1251", text: pl("Windows-1251 — cyrylica") },
];

/** A Cabrillo log by its name (.cbr, .log in any case), else ADIF. */
export function importTitle(path: string): string {
  return /\.(cbr|log)$/i.test(path) ? pl("Import Cabrillo") : pl("Import ADIF");
}

/** The own calls of the new contacts, with counts when there are several. */
export function stationsText(stations: Array<[string, number]>): string {
  if (stations.length === 1) return stations[0][0];
  return stations.map(([call, count]) => `${call} (${count})`).join(" · ");
}

// ---- progress -----------------------------------------------------------------------

/** The payload of a "kelvorn-progress" event. */
export interface ProgressEvent {
  stage: string;
  done: number;
  total: number;
}

const STAGES: Record<string, { from: number; span: number; label: string }> = {
  sign: { from: 0, span: 0.55, label: pl("Podpisywanie łączności") },
  verify: { from: 0.55, span: 0.05, label: pl("Sprawdzanie dziennika") },
  save: { from: 0.6, span: 0.4, label: pl("Zapisywanie") },
  // A large import written in steps, each signing and saving its part: counted in contacts over the whole file.
  write: { from: 0, span: 1, label: pl("Zapisywanie łączności") },
};
export const PREPARING = pl("Przygotowanie…");

/** A progress payload as the shell sends it, or null for anything else. */
export function progressEvent(detail: unknown): ProgressEvent | null {
  if (detail === null || typeof detail !== "object") return null;
  const d = detail as Record<string, unknown>;
  if (typeof d.stage !== "string" || typeof d.done !== "number" || typeof d.total !== "number") return null;
  return { stage: d.stage, done: d.done, total: d.total };
}

/** The bar's value (0 to 1) and the stage's label; before the first event or for an unknown stage, 0 and "Preparing…". */
export function progressShare(event: ProgressEvent | null): { value: number; label: string } {
  const stage = event ? STAGES[event.stage] : undefined;
  if (!event || !stage) return { value: 0, label: PREPARING };
  const part = event.total > 0 ? Math.min(1, Math.max(0, event.done / event.total)) : 1;
  return { value: Math.min(1, Math.max(0, stage.from + stage.span * part)), label: stage.label };
}

// ---- Cabrillo -------------------------------------------------------------------------

export interface Suggested {
  category_operator: string;
  category_band: string;
  category_mode: string;
  category_power: string;
  location: string;
}

/** One session of contest_sessions. */
export interface Session {
  contest: string;
  start: string;
  end: string;
  count: number;
  station: string;
  suggested: Suggested;
}

export interface CabrilloOptions {
  category: string;
  category_operator: string;
  category_assisted: string;
  category_band: string;
  category_mode: string;
  category_power: string;
  category_transmitter: string;
  name: string;
  email: string;
  club: string;
  location: string;
  number: boolean;
  cq_zone: boolean;
  itu_zone: boolean;
  locator: boolean;
  pad: number;
  spaced: boolean;
}

export const DEFAULT_OPTIONS: Readonly<CabrilloOptions> = {
  category: "",
  category_operator: "",
  category_assisted: "",
  category_band: "",
  category_mode: "",
  category_power: "",
  category_transmitter: "",
  name: "",
  email: "",
  club: "",
  location: "",
  number: true,
  cq_zone: false,
  itu_zone: false,
  locator: true,
  pad: 0,
  // A serial and a locator glued into one word read as neither in any
  // contest: parts are spaced unless the user asks for them together.
  spaced: true,
};

export const ENTRANT_KEYS = ["name", "email", "club", "location"] as const;
export const ENTRANT_STORE = "kelvorn.cabrillo.entrant";
export function contestStore(contest: string): string {
  return `kelvorn.cabrillo:${contest}`;
}

/**
 * The options a stored text holds: only the 17 keys, each with its JSON type
 * (the pad a whole number of 0 to 255). Anything else is dropped, so that a
 * key an older page stored can never make every preview fail.
 */
export function readStoredOptions(text: string | null): Partial<CabrilloOptions> {
  let value: unknown;
  try {
    value = text === null ? {} : JSON.parse(text);
  } catch {
    return {};
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    if (!Object.prototype.hasOwnProperty.call(DEFAULT_OPTIONS, key)) continue;
    const want = typeof (DEFAULT_OPTIONS as Record<string, unknown>)[key];
    if (typeof v !== want) continue;
    if (key === "pad" && !(Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 255)) continue;
    out[key] = v;
  }
  return out as Partial<CabrilloOptions>;
}

/** The parts of the store a session's options come from: this contest's options and the entrant. */
export function splitOptions(options: CabrilloOptions): { contest: Partial<CabrilloOptions>; entrant: Partial<CabrilloOptions> } {
  const contest: Record<string, unknown> = { ...options };
  const entrant: Record<string, unknown> = {};
  for (const key of ENTRANT_KEYS) {
    entrant[key] = options[key];
    delete contest[key];
  }
  return { contest: contest as Partial<CabrilloOptions>, entrant: entrant as Partial<CabrilloOptions> };
}

function asciiUpper(text: string): string {
  return text.replace(/[a-z]/g, (c) => c.toUpperCase());
}

/**
 * The sent exchange a program asks for in this contest: the first active
 * program whose logging rules name the contest (trimmed, ASCII case ignored),
 * or null when none does.
 */
export function programExchange(programs: unknown[] | undefined, contest: string): string[] | null {
  const wanted = asciiUpper(contest.trim());
  for (const p of programs ?? []) {
    if (p === null || typeof p !== "object") continue;
    const program = p as { active?: unknown; rules?: { logging?: { contest_id?: unknown; sent?: unknown } | null } };
    if (program.active !== true) continue;
    const logging = program.rules?.logging;
    if (!logging || typeof logging.contest_id !== "string") continue;
    if (asciiUpper(logging.contest_id.trim()) !== wanted) continue;
    return Array.isArray(logging.sent) ? logging.sent.filter((s): s is string => typeof s === "string") : [];
  }
  return null;
}

/** The options a session opens with: defaults, suggestions, the program's exchange, then what was stored. */
export function sessionOptions(
  session: Session,
  programs: unknown[] | undefined,
  storedContest: Partial<CabrilloOptions>,
  storedEntrant: Partial<CabrilloOptions>,
): CabrilloOptions {
  const out: CabrilloOptions = { ...DEFAULT_OPTIONS };
  const s = session.suggested;
  out.category_operator = s.category_operator;
  out.category_band = s.category_band;
  out.category_mode = s.category_mode;
  out.category_power = s.category_power;
  out.location = s.location;
  const exchange = programExchange(programs, session.contest);
  if (exchange && exchange.length > 0) {
    out.number = exchange.includes("serial");
    out.cq_zone = exchange.includes("cq_zone");
    out.itu_zone = exchange.includes("itu_zone");
    out.locator = exchange.includes("locator");
    out.spaced = true;
  }
  const contest: Record<string, unknown> = { ...storedContest };
  for (const key of ENTRANT_KEYS) delete contest[key];
  const entrant: Record<string, unknown> = {};
  for (const key of ENTRANT_KEYS) if (storedEntrant[key] !== undefined) entrant[key] = storedEntrant[key];
  return { ...out, ...contest, ...entrant };
}

/** The preview of a Cabrillo text: the header, the first QSO line, "…" when lines are left out, the last line. */
export function previewLines(text: string): string[] {
  const lines = text.split("\r\n").filter((l) => l !== "");
  const first = lines.findIndex((l) => l.startsWith("QSO:"));
  if (first < 0) return lines;
  const head = lines.slice(0, first + 1);
  const last = lines.length - 1;
  if (last <= first) return head;
  return last > first + 1 ? [...head, "…", lines[last]] : [...head, lines[last]];
}

/** The categories the dialog offers ("" is none, shown as "—"). */
export const CATEGORIES = {
  category_operator: ["SINGLE-OP", "MULTI-OP", "CHECKLOG"],
  category_assisted: ["NON-ASSISTED", "ASSISTED"],
  category_band: ["ALL", "160M", "80M", "40M", "20M", "15M", "10M", "6M", "4M", "2M", "222", "432", "902", "1.2G", "2.3G", "3.4G", "5.7G", "10G", "24G", "47G", "75G", "122G", "134G", "241G", "LIGHT", "VHF-3-BAND", "VHF-FM-ONLY"],
  category_mode: ["CW", "SSB", "FM", "RTTY", "DIGI", "MIXED"],
  category_power: ["HIGH", "LOW", "QRP"],
  category_transmitter: ["ONE", "TWO", "LIMITED", "UNLIMITED", "SWL"],
} as const;
