// The two web-storage values of the spot screens, read defensively: a damaged
// value reads as the defaults and never throws during render.
import { DEFAULT_FILTER, type SpotFilter } from "./filter";
import type { Source } from "./types";

export const FILTER_KEY = "kelvorn.spots.filter";
export const LAST_SPOT_KEY = "kelvorn.lastSpot";
export const SPOT_EVENT = "kelvorn-spot";

const strings = (v: unknown): string[] | undefined => (Array.isArray(v) && v.every((x) => typeof x === "string") ? v : undefined);

function parsed(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The stored filter; each member of the wrong type falls back on its own, and the older "band" and "show" are read. */
export function readFilter(text: string | null): SpotFilter {
  const o = parsed(text);
  const f: SpotFilter = { ...DEFAULT_FILTER, bands: [], modes: [], off: [] };
  const bands = strings(o.bands);
  if (bands) f.bands = bands;
  else if (typeof o.band === "string" && o.band !== "") f.bands = [o.band];
  if (typeof o.allBands === "boolean") f.allBands = o.allBands;
  const modes = strings(o.modes);
  if (modes) f.modes = modes;
  const off = strings(o.off);
  if (off && off.every((s) => s === "pota" || s === "wwff")) f.off = off as Source[];
  if (typeof o.gain === "boolean") f.gain = o.gain;
  else if (o.show === "new") f.gain = true;
  if (o.view === "list" || o.view === "map") f.view = o.view;
  if (o.sort === "gain" || o.sort === "frequency") f.sort = o.sort;
  return f;
}

/** "kelvorn.lastSpot": ACTIVATOR:PARK to milliseconds; entries that are no time are left out. */
export function readLastSpots(text: string | null): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(parsed(text))) if (typeof v === "number" && Number.isFinite(v) && v > 0) out[k] = v;
  return out;
}

export function lastSpotKey(activator: string, park: string): string {
  return `${activator.trim().toUpperCase()}:${park.trim().toUpperCase()}`;
}

/** The newest self-spot of the activator from any of the parks, or null. */
export function newestSpot(spots: Record<string, number>, activator: string, parks: string[]): number | null {
  let best: number | null = null;
  for (const p of parks) {
    const t = spots[lastSpotKey(activator, p)];
    if (t !== undefined && (best === null || t > best)) best = t;
  }
  return best;
}

export function storedText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeText(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or refused storage only loses the remembered value.
  }
}

/** Records an accepted self-spot and tells the other screens. */
export function recordSpot(activator: string, park: string, ms: number): void {
  const all = readLastSpots(storedText(LAST_SPOT_KEY));
  all[lastSpotKey(activator, park)] = ms;
  storeText(LAST_SPOT_KEY, JSON.stringify(all));
  window.dispatchEvent(new Event(SPOT_EVENT));
}
