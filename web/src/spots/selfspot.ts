// The self-spot form: its starting values, the parks it offers and the preview line.
import { parseFrequency } from "../bands";
import type { Operating, Reference } from "../types";

export interface SpotForm {
  park: string;
  mhz: string;
  mode: string;
  activator: string;
  spotter: string;
  comment: string;
}

/** The operating context's own POTA references. */
export function ownParks(references: Reference[]): string[] {
  return references.filter((r) => r.side === "local" && r.program.trim().toUpperCase() === "POTA" && r.code.trim() !== "").map((r) => r.code.trim().toUpperCase());
}

/** The mode the form starts with: the entry's, or the context's submode of that same mode (not SSB). */
export function startingMode(entryMode: string, context: { mode: string; submode: string }): string {
  const mode = entryMode.trim().toUpperCase();
  const submode = context.submode.trim().toUpperCase();
  if (mode !== "" && mode === context.mode.trim().toUpperCase() && mode !== "SSB" && submode !== "") return submode;
  return mode;
}

export function startingForm(op: Operating, entry: { mode: string; frequency_hz: number | null }, mhzText: (hz: number) => string): SpotForm {
  const hz = entry.frequency_hz ?? op.frequency_hz;
  return {
    park: ownParks(op.references)[0] ?? "",
    mhz: hz === null ? "" : mhzText(hz),
    mode: startingMode(entry.mode, op),
    activator: op.station_callsign.trim().toUpperCase(),
    spotter: (op.operator.trim() || op.station_callsign.trim()).toUpperCase(),
    comment: "",
  };
}

/** The `spotting::Spot` the form sends; a frequency that does not read is 0. */
export function spotOf(f: SpotForm) {
  return {
    activator: f.activator,
    spotter: f.spotter,
    frequency_hz: parseFrequency(f.mhz) ?? 0,
    mode: f.mode,
    reference: f.park,
    comment: f.comment,
  };
}

export interface PotaBody {
  activator?: string;
  reference?: string;
  frequency?: string;
  mode?: string;
  comments?: string;
}

/** The body as one line; the comments only when present. */
export function previewLine(b: PotaBody): string {
  const parts = [b.activator ?? "", b.reference ?? "", `${b.frequency ?? ""} kHz`, b.mode ?? ""];
  if (b.comments) parts.push(b.comments);
  return parts.join(" · ");
}
