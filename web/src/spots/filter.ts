// The spot filter: bands, modes, sources and gain, the menus it offers and the order of what passes.
import type { SpotClass } from "./classify";
import type { Source, Spot } from "./types";

export interface SpotFilter {
  bands: string[];
  allBands: boolean;
  modes: string[];
  off: Source[];
  gain: boolean;
  view: "list" | "map";
  sort: "gain" | "frequency";
}

export const DEFAULT_FILTER: SpotFilter = { bands: [], allBands: false, modes: [], off: [], gain: false, view: "list", sort: "gain" };

export interface Item {
  spot: Spot;
  cls: SpotClass;
}

/** The mode a spot is filtered under: USB and LSB count as SSB. */
export function filterMode(mode: string): string {
  const m = mode.trim().toUpperCase();
  return m === "USB" || m === "LSB" ? "SSB" : m;
}

/** A band name's wavelength in metres ("70cm" is 0.7, "1.25m" 1.25); unknown names last. */
export function wavelength(band: string): number {
  const m = /^(\d+(?:\.\d+)?)\s*(mm|cm|m)$/i.exec(band.trim());
  if (!m) return -1;
  const n = Number(m[1]);
  const unit = m[2].toLowerCase();
  return unit === "mm" ? n / 1000 : unit === "cm" ? n / 100 : n;
}

export function byWavelength(a: string, b: string): number {
  return wavelength(b) - wavelength(a) || a.localeCompare(b);
}

/** The bands in force: none with every band, else the pinned ones, else the radio's. */
export function bandsInForce(f: SpotFilter, radioBand: string): string[] {
  if (f.allBands) return [];
  if (f.bands.length) return f.bands;
  return radioBand ? [radioBand] : [];
}

export function spotSourcesOf(s: Spot): Source[] {
  const out: Source[] = [];
  if (s.references.some((r) => r.source === "pota")) out.push("pota");
  if (s.references.some((r) => r.source === "wwff")) out.push("wwff");
  return out;
}

const sameBand = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

function passes(item: Item, f: SpotFilter, radioBand: string, skip: "band" | "mode" | "source" | "gain" | null): boolean {
  const s = item.spot;
  if (skip !== "band") {
    const bands = bandsInForce(f, radioBand);
    if (bands.length && !bands.some((b) => sameBand(b, s.band))) return false;
  }
  if (skip !== "mode" && f.modes.length && !f.modes.includes(filterMode(s.mode))) return false;
  if (skip !== "source" && !spotSourcesOf(s).some((x) => !f.off.includes(x))) return false;
  if (skip !== "gain" && f.gain && !item.cls.hot) return false;
  return true;
}

/** What the filter shows, in its order: by frequency, or by gain with the newest first among equals. */
export function shownItems(items: Item[], f: SpotFilter, radioBand: string): Item[] {
  const out = items.filter((i) => passes(i, f, radioBand, null));
  if (f.sort === "frequency") return out.sort((a, b) => a.spot.frequency_hz - b.spot.frequency_hz);
  return out.sort((a, b) => b.cls.gain - a.cls.gain || b.spot.at - a.spot.at);
}

export interface Choice {
  name: string;
  count: number;
}

/** The band menu: bands of spots passing gain, source and mode, with the bands in force, longest first. */
export function bandMenu(items: Item[], f: SpotFilter, radioBand: string): Choice[] {
  const counts = new Map<string, number>();
  for (const b of bandsInForce(f, radioBand)) counts.set(b, 0);
  for (const i of items) {
    if (!passes(i, f, radioBand, "band")) continue;
    const known = [...counts.keys()].find((b) => sameBand(b, i.spot.band)) ?? i.spot.band;
    counts.set(known, (counts.get(known) ?? 0) + 1);
  }
  return [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => byWavelength(a.name, b.name));
}

const MODE_ORDER = ["CW", "SSB", "AM", "FM"];

export function byModeOrder(a: string, b: string): number {
  const x = MODE_ORDER.indexOf(a);
  const y = MODE_ORDER.indexOf(b);
  if (x >= 0 || y >= 0) return (x < 0 ? 99 : x) - (y < 0 ? 99 : y);
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The mode menu: modes of spots passing band, gain and source, with the chosen ones. */
export function modeMenu(items: Item[], f: SpotFilter, radioBand: string): Choice[] {
  const counts = new Map<string, number>();
  for (const m of f.modes) counts.set(m, 0);
  for (const i of items) {
    if (!passes(i, f, radioBand, "mode")) continue;
    const m = filterMode(i.spot.mode);
    if (m === "") continue;
    counts.set(m, (counts.get(m) ?? 0) + 1);
  }
  return [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => byModeOrder(a.name, b.name));
}

/** Spots of each source passing band, mode and gain. */
export function sourceCounts(items: Item[], f: SpotFilter, radioBand: string): Record<Source, number> {
  const out: Record<Source, number> = { pota: 0, wwff: 0 };
  for (const i of items) {
    if (!passes(i, f, radioBand, "source")) continue;
    for (const s of spotSourcesOf(i.spot)) out[s]++;
  }
  return out;
}

/** "Za VFO": back to the radio's band. */
export function followVfo(f: SpotFilter): SpotFilter {
  return { ...f, bands: [], allBands: false };
}
export function everyBand(f: SpotFilter): SpotFilter {
  return { ...f, bands: [], allBands: true };
}
/** Pins a band (the only one after "Wszystkie"), or unpins it when pinned. */
export function toggleBand(f: SpotFilter, band: string): SpotFilter {
  if (f.allBands) return { ...f, allBands: false, bands: [band] };
  return f.bands.includes(band) ? { ...f, bands: f.bands.filter((b) => b !== band) } : { ...f, bands: [...f.bands, band] };
}
export function toggleMode(f: SpotFilter, mode: string): SpotFilter {
  return f.modes.includes(mode) ? { ...f, modes: f.modes.filter((m) => m !== mode) } : { ...f, modes: [...f.modes, mode] };
}
export function toggleSource(f: SpotFilter, s: Source): SpotFilter {
  return f.off.includes(s) ? { ...f, off: f.off.filter((x) => x !== s) } : { ...f, off: [...f.off, s] };
}
