// What the log map draws from the `map_rows` answer: groups of stations by square
// or by whole locator, their features, and the view that fits them.
import { plural } from "../i18n";
import { displayLocator, locatorBounds, type Cell } from "../locator";

export interface MapRow {
  grid: string;
  count: number;
  call: string;
  row: { id: string };
  channels: string[];
}
export interface MapData {
  stations: MapRow[];
  total: number;
  unlocated: number;
}
export type MapLayer = "grids" | "stations";

export interface Group {
  key: string;
  cell: Cell;
  count: number;
  rows: MapRow[];
  confirmed: boolean;
}

export function groupRows(rows: MapRow[], layer: MapLayer): { groups: Group[]; invalid: number } {
  const byKey = new Map<string, Group>();
  let invalid = 0;
  for (const r of rows) {
    const grid = (r.grid ?? "").trim();
    const cell = locatorBounds(grid);
    if (!cell) {
      invalid += r.count;
      continue;
    }
    const key = layer === "grids" ? grid.slice(0, 4).toUpperCase() : displayLocator(grid);
    let g = byKey.get(key);
    if (!g) {
      g = { key, cell: layer === "grids" ? locatorBounds(key)! : cell, count: 0, rows: [], confirmed: false };
      byKey.set(key, g);
    }
    g.count += r.count;
    g.rows.push(r);
    if (r.channels.length) g.confirmed = true;
  }
  return { groups: [...byKey.values()], invalid };
}

export function groupLabel(g: Group): string {
  if (g.rows.length === 1) return `${g.key} · ${g.rows[0].call}: ${g.count} QSO`;
  return `${g.key}: ${g.count} QSO · ${plural(g.rows.length, "stacja", "stacje", "stacji")}`;
}

const cellRing = (c: Cell): number[][] => [
  [c.lon, c.lat],
  [c.lon + c.width, c.lat],
  [c.lon + c.width, c.lat + c.height],
  [c.lon, c.lat + c.height],
  [c.lon, c.lat],
];
export const cellPolygon = (c: Cell): GeoJSON.Polygon => ({ type: "Polygon", coordinates: [cellRing(c)] });
export const cellCentre = (c: Cell): [number, number] => [c.lon + c.width / 2, c.lat + c.height / 2];

export function groupFeatures(groups: Group[], layer: MapLayer, place: string, confirmations: boolean): GeoJSON.FeatureCollection {
  return {
    type: "FeatureCollection",
    features: groups.map((g) => ({
      type: "Feature",
      properties: { grid: g.key, active: g.key === place, tone: confirmations ? (g.confirmed ? "confirmed" : "worked") : "plain", label: groupLabel(g) },
      geometry: layer === "grids" ? cellPolygon(g.cell) : { type: "Point", coordinates: cellCentre(g.cell) },
    })),
  };
}

/**
 * The bounds [[west, south], [east, north]] that hold every cell, the long way round
 * avoided: the widest empty stretch of longitude (wrapping included) is left out, so
 * groups on both sides of the antimeridian span a few degrees, not the whole world.
 * East may exceed 180.
 */
export function fitBounds(cells: Cell[]): [[number, number], [number, number]] | undefined {
  if (!cells.length) return undefined;
  const clamp = (v: number) => Math.max(-85, Math.min(85, v));
  const south = clamp(Math.min(...cells.map((c) => c.lat)));
  const north = clamp(Math.max(...cells.map((c) => c.lat + c.height)));
  const spans = cells.map((c) => [c.lon, c.lon + c.width] as [number, number]).sort((a, b) => a[0] - b[0]);
  // Merge overlapping intervals so every gap found is really empty.
  const merged: Array<[number, number]> = [];
  for (const s of spans) {
    const last = merged[merged.length - 1];
    if (last && s[0] <= last[1]) last[1] = Math.max(last[1], s[1]);
    else merged.push([...s]);
  }
  let gapStart = merged[merged.length - 1][1];
  let gap = merged[0][0] + 360 - gapStart;
  for (let i = 1; i < merged.length; i++) {
    const g = merged[i][0] - merged[i - 1][1];
    if (g > gap) {
      gap = g;
      gapStart = merged[i - 1][1];
    }
  }
  let west = gapStart + gap;
  if (west >= 180) west -= 360;
  return [
    [west, south],
    [west + 360 - gap, north],
  ];
}
