import { filterMode } from "./filter";

// What a taken spot does with the radio, decided in one place from the snapshot's `rig`.
export type RadioRole = "tune" | "read" | "none";

export function radioRole(rig: unknown): RadioRole {
  if (!rig || typeof rig !== "object") return "none";
  const r = rig as { status?: { connected?: unknown }; preferences?: { tune?: unknown } };
  if (r.status?.connected !== true) return "none";
  return r.preferences?.tune === true ? "tune" : "read";
}

// The log's mode for a mode rigctld reports, where the name tells it: PKTUSB,
// PKTLSB, PKTFM and the like carry a digital mode the radio cannot name.
const NAMED_BY_RADIO: Record<string, string> = {
  USB: "SSB", LSB: "SSB", CW: "CW", CWR: "CW", AM: "AM", SAM: "AM", AMS: "AM", FM: "FM", FMN: "FM", WFM: "FM", RTTY: "RTTY", RTTYR: "RTTY",
};
// The modes that are no digital mode worked through the radio's USB or LSB.
const VOICE_AND_CW = new Set(["SSB", "CW", "AM", "FM"]);

export function radioNamedMode(rigMode: string | null | undefined): string | null {
  return NAMED_BY_RADIO[(rigMode ?? "").trim().toUpperCase()] ?? null;
}

/**
 * The entry's mode once a spot is taken: the spot's (as filtered, USB and LSB
 * as SSB) when the radio is tuned to it, when it reports a mode that names
 * none, and when it sits in USB or LSB for a digital spot (RTTY among them, as
 * AFSK); the radio's when it names its mode exactly (a CW spot taken on a
 * radio left in FM is worked in FM).
 */
export function modeForSpot(role: RadioRole, spotMode: string, rigMode: string | null | undefined): string {
  const spot = filterMode(spotMode);
  if (role !== "read") return spot;
  const named = radioNamedMode(rigMode);
  if (named === null || (named === "SSB" && spot !== "" && !VOICE_AND_CW.has(spot))) return spot;
  return named;
}
