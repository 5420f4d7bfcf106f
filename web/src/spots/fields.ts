// Which logbook programs give spot fields, which feeds follow from them, and
// which field a spot's reference belongs to.
import type { Heard, Source, Spot, SpotProbe, SpotReference } from "./types";

const NATIONAL = /^[A-Z0-9]{1,4}FF$/i;

function upper(s: unknown): string {
  return typeof s === "string" ? s.trim().replace(/[a-z]/g, (c) => c.toUpperCase()) : "";
}

/**
 * The reference fields of the active, signed programs that are the station's:
 * with no station call or the operating one. Each name once, in program order.
 */
export function spotFields(programs: unknown, stationCall: string): string[] {
  if (!Array.isArray(programs)) return [];
  const station = upper(stationCall);
  const out: string[] = [];
  for (const p of programs) {
    if (!p || typeof p !== "object") continue;
    const r = p as { active?: unknown; signed?: unknown; station_callsign?: unknown; rules?: { reference_program?: unknown } };
    if (r.active !== true || r.signed === null || r.signed === undefined || r.signed === false) continue;
    const own = upper(r.station_callsign);
    if (own !== "" && own !== station) continue;
    const field = typeof r.rules?.reference_program === "string" ? r.rules.reference_program.trim() : "";
    if (field !== "" && !out.some((f) => f.toUpperCase() === field.toUpperCase())) out.push(field);
  }
  return out;
}

export function isWwffField(field: string): boolean {
  return field.toUpperCase() === "WWFF" || NATIONAL.test(field);
}

/** The feeds to read, in the order pota, wwff. */
export function spotSources(fields: string[]): Source[] {
  const out: Source[] = [];
  if (fields.some((f) => f.toUpperCase() === "POTA")) out.push("pota");
  if (fields.some(isWwffField)) out.push("wwff");
  return out;
}

export function sourceKey(sources: Source[]): string {
  return sources.join(",");
}

/** The field a spot reference belongs to, or undefined for none. */
export function fieldOf(ref: { program: string; code: string }, fields: string[]): string | undefined {
  if (ref.program.trim().toUpperCase() === "POTA") return fields.find((f) => f.toUpperCase() === "POTA");
  const wwff = fields.find((f) => f.toUpperCase() === "WWFF");
  if (wwff) return wwff;
  const code = ref.code.trim().toUpperCase();
  return fields.find((f) => NATIONAL.test(f) && code.startsWith(`${f.toUpperCase()}-`));
}

/** The spots with references of the logbook's fields, each reference under its field. */
export function reduceSpots(spots: Heard[], fields: string[]): Spot[] {
  const out: Spot[] = [];
  for (const s of spots) {
    const references: SpotReference[] = [];
    for (const r of s.references) {
      const field = fieldOf(r, fields);
      if (field === undefined) continue;
      references.push({ ...r, program: field, source: r.program.trim().toUpperCase() === "POTA" ? "pota" : "wwff" });
    }
    if (references.length) out.push({ ...s, references });
  }
  return out;
}

export function probeOf(s: Spot): SpotProbe {
  return {
    call: s.call,
    band: s.band,
    mode: s.mode,
    frequency_hz: s.frequency_hz,
    references: s.references.map((r) => ({ program: r.program, code: r.code })),
  };
}
