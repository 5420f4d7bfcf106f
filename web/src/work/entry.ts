// The entry form's data rules, apart from the screen.
import { defaultReport } from "../bands";
import type { Entry, Operating } from "../types";

export const PROPAGATION = ["ES", "TR", "MS", "AUR", "AUE", "EME", "F2", "TEP", "FAI", "AS", "RS", "BS", "SAT", "RPT", "LOS"];
const KEPT_FIELDS = ["PROP_MODE", "SAT_NAME", "SAT_MODE"];

export function blankEntry(mode: string): Entry {
  const r = defaultReport(mode);
  return {
    call: "",
    rst_sent: r,
    rst_rcvd: r,
    their_reference: "",
    remote_references: [],
    exchange_received: "",
    mode: null,
    start_utc: null,
    comment: "",
    gridsquare: "",
    name: "",
    qth: "",
    fields: {},
  };
}

/** A blank entry that keeps the propagation fields and a held time of the last one. */
export function nextEntry(last: Entry, mode: string, held: boolean): Entry {
  const e = blankEntry(mode);
  for (const k of KEPT_FIELDS) if (last.fields[k] !== undefined) e.fields[k] = last.fields[k];
  if (held) e.start_utc = last.start_utc;
  return e;
}

export function isBlank(e: Entry, mode: string): boolean {
  const b = blankEntry(mode);
  return (
    e.call === "" &&
    e.rst_sent === b.rst_sent &&
    e.rst_rcvd === b.rst_rcvd &&
    e.comment === "" &&
    e.gridsquare === "" &&
    e.name === "" &&
    e.qth === "" &&
    e.exchange_received === "" &&
    e.their_reference === "" &&
    Object.keys(e.fields).filter((k) => !KEPT_FIELDS.includes(k)).length === 0
  );
}

/** When the belt's mode changes, reports still at the old default take the new one. */
export function followMode(e: Entry, before: string, after: string): Entry {
  const old = defaultReport(before);
  const next = defaultReport(after);
  const fix = (r: string) => (r === "" || r === old ? next : r);
  return { ...e, rst_sent: fix(e.rst_sent), rst_rcvd: fix(e.rst_rcvd) };
}

/** A held date and time, or undefined when the pair is not a valid instant. */
export function heldStart(date: string, time: string): string | undefined {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || !/^\d{2}:\d{2}(:\d{2})?$/.test(time)) return undefined;
  const t = time.length === 5 ? `${time}:00` : time;
  const text = `${date}T${t}Z`;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return undefined;
  // Date rolls 2026-02-30 over to March; a real instant writes back the same text.
  if (d.toISOString().slice(0, 19) !== text.slice(0, 19)) return undefined;
  return text;
}

export function normaliseCall(text: string): string {
  return text.toUpperCase().replace(/[^A-Z0-9/]/g, "").slice(0, 32);
}

/** Drops extra fields that are blank after trimming. */
export function cleanFields(fields: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(fields)) if (v.trim() !== "") out[k] = v;
  return out;
}

export interface Pending {
  id: string;
  entry: Entry;
  expected_operating: Operating;
}

export function readPending(raw: string | null): Pending | null {
  if (raw === null) return null;
  const v = JSON.parse(raw);
  if (!v || typeof v.id !== "string" || !v.entry || typeof v.entry !== "object" || !v.expected_operating) {
    throw new Error("Invalid pending QSO");
  }
  return v as Pending;
}

export interface Draft {
  entry: Entry;
  time: { date: string; time: string } | null;
  details: boolean;
}

export function readDraft(raw: string | null): Draft | null {
  if (raw === null) return null;
  const v = JSON.parse(raw);
  if (!v || !v.entry || typeof v.entry.call !== "string") throw new Error("Invalid QSO draft");
  return { entry: { ...blankEntry(""), ...v.entry }, time: v.time ?? null, details: Boolean(v.details) };
}

const two = (n: number) => String(n).padStart(2, "0");
export function utcParts(d: Date) {
  return {
    date: `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`,
    time: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`,
  };
}
