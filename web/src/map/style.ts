// The maps' style: the built-in base map below, the contacts above, and optionally the
// detailed map read piece by piece from the download host. Palette-dependent paints
// are listed once (`allPaints`), so a theme change re-colours a live map in place.
import type { ExpressionSpecification, LayerSpecification, StyleSpecification } from "maplibre-gl";
import { BaseMapBorders, BaseMapCoast, BaseMapLand } from "virtual:basemap";
import { currentLanguage } from "../i18n";

export interface Palette {
  water: string;
  land: string;
  grid: string;
  coast: string;
  borders: string;
  square: [string, string];
  edge: [string, string];
  hover: string;
  station: [string, string];
  own: string;
  theirs: string;
  ring: string;
  confirmed: string;
  confirmedEdge: string;
  worked: string;
  workedEdge: string;
  detail: DetailPalette;
}
export interface DetailPalette {
  water: string;
  land: string;
  river: string;
  forest: string;
  grass: string;
  ice: string;
  sand: string;
  borders: string;
  region: string;
  label: string;
  labelMinor: string;
  halo: string;
}

export const PALETTES: { light: Palette; dark: Palette } = {
  light: {
    water: "#e4eff0",
    land: "#f3f4e9",
    grid: "#b8ced0",
    coast: "#b8cbbb",
    borders: "#9fb2a3",
    square: ["#1d4ed8", "#387961"],
    edge: ["#1e40af", "#285d4c"],
    hover: "#285d4c",
    station: ["#1d4ed8", "#387961"],
    own: "#1f2328",
    theirs: "#1d4ed8",
    ring: "#ffffff",
    confirmed: "#a88a00",
    confirmedEdge: "#76650a",
    worked: "#ecdc94",
    workedEdge: "#a88a00",
    detail: {
      water: "#e4eff0",
      land: "#f3f4e9",
      river: "#c4dadd",
      forest: "#e5ecd9",
      grass: "#eef1e1",
      ice: "#f7fafa",
      sand: "#f4f1e2",
      borders: "#9fb2a3",
      region: "#b9c7bc",
      label: "#4c5d58",
      labelMinor: "#71817c",
      halo: "#f3f4e9",
    },
  },
  dark: {
    water: "#0f2329",
    land: "#1b2a2b",
    grid: "#35505a",
    coast: "#3b5654",
    borders: "#4a6661",
    square: ["#3fd8f5", "#3fa58a"],
    edge: ["#8be9fb", "#7dd3bd"],
    hover: "#8ad9c7",
    station: ["#3fd8f5", "#5cc8a8"],
    own: "#f2f2f0",
    theirs: "#f2c12e",
    ring: "#0f2329",
    confirmed: "#f2c12e",
    confirmedEdge: "#ffd866",
    worked: "#5a4b17",
    workedEdge: "#c9a227",
    detail: {
      water: "#0f2329",
      land: "#1b2a2b",
      river: "#1d3a42",
      forest: "#1c2d2a",
      grass: "#1e2c2b",
      ice: "#243336",
      sand: "#242d29",
      borders: "#4a6661",
      region: "#36504c",
      label: "#a9bdb6",
      labelMinor: "#80958f",
      halo: "#1b2a2b",
    },
  },
};

/** South-west and north-east corners of the first view and of the "World" button. */
export const WORLD_BOUNDS: [[number, number], [number, number]] = [
  [-180, -60],
  [180, 78],
];

export const DETAIL_SOURCE = "detail";
export const DETAIL_URL = "pmtiles://kelvorn-basemap";
export const GLYPHS_URL = "kelvorn-glyphs://{fontstack}/{range}";

/** Locator level of the grid drawn at a zoom: subsquares from 9, squares from 4, none below. */
export function gridLevel(zoom: number): 4 | 6 | undefined {
  if (zoom >= 9) return 6;
  if (zoom >= 4) return 4;
  return undefined;
}

type Feature = GeoJSON.Feature;
const empty = (): GeoJSON.FeatureCollection => ({ type: "FeatureCollection", features: [] });

function graticule(): GeoJSON.FeatureCollection {
  const features: Feature[] = [];
  for (let lon = -160; lon <= 160; lon += 20) {
    features.push({ type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: [[lon, -85], [lon, 85]] } });
  }
  for (let lat = -80; lat <= 80; lat += 10) {
    features.push({ type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: [[-180, lat], [180, lat]] } });
  }
  return { type: "FeatureCollection", features };
}

/** Active colour first; then the confirmation tone; then the plain colour. */
function byTone(active: string, confirmed: string, worked: string, plain: string): ExpressionSpecification {
  return ["case", ["==", ["get", "active"], true], active, ["==", ["get", "tone"], "confirmed"], confirmed, ["==", ["get", "tone"], "worked"], worked, plain];
}

export type PaintTriple = [layer: string, property: string, value: unknown];

/** Every palette-dependent paint, in the order the layers are drawn. */
export function allPaints(p: Palette, detailed: boolean): PaintTriple[] {
  const d = p.detail;
  const out: PaintTriple[] = [
    ["water", "background-color", p.water],
    ["land", "fill-color", p.land],
    ["graticule", "line-color", p.grid],
    ["grid", "line-color", p.grid],
    ["coast", "line-color", p.coast],
    ["borders", "line-color", p.borders],
    ["squares", "fill-color", byTone(p.square[0], p.confirmed, p.worked, p.square[1])],
    ["square-edges", "line-color", byTone(p.edge[0], p.confirmedEdge, p.workedEdge, p.edge[1])],
    ["hover", "line-color", p.hover],
    ["stations", "circle-color", byTone(p.station[0], p.confirmed, p.worked, p.station[1])],
    ["stations", "circle-stroke-color", p.ring],
    ["own", "circle-color", p.own],
    ["own", "circle-stroke-color", p.ring],
  ];
  if (detailed) {
    out.push(
      ["detail-cover", "fill-color", coverColour(d)],
      ["detail-earth", "fill-color", d.land],
      ["detail-water", "fill-color", d.water],
      ["detail-rivers", "line-color", d.river],
      ["detail-regions", "line-color", d.region],
      ["detail-borders", "line-color", d.borders],
      ["detail-countries", "text-color", d.labelMinor],
      ["detail-countries", "text-halo-color", d.halo],
      ["detail-regions-names", "text-color", d.labelMinor],
      ["detail-regions-names", "text-halo-color", d.halo],
      ["detail-places", "text-color", d.label],
      ["detail-places", "text-halo-color", d.halo],
    );
  }
  return out;
}

function coverColour(d: DetailPalette): ExpressionSpecification {
  return ["match", ["get", "kind"], "forest", d.forest, ["grassland", "scrub", "farmland"], d.grass, "glacier", d.ice, "barren", d.sand, "rgba(0,0,0,0)"];
}

/** The name in the page's language, else the English one, else the local one; small places local first. */
function labelName(): ExpressionSpecification {
  const lang = `name:${currentLanguage()}`;
  const own: ExpressionSpecification = ["coalesce", ["get", lang], ["get", "name:en"], ["get", "name"]];
  const local: ExpressionSpecification = ["coalesce", ["get", "name"], ["get", lang], ["get", "name:en"]];
  return ["case", ["<", ["coalesce", ["get", "population_rank"], 0], 10], local, own];
}

const linear = (z1: number, v1: number, z2: number, v2: number): ExpressionSpecification => ["interpolate", ["linear"], ["zoom"], z1, v1, z2, v2];

function detailLayers(d: DetailPalette): { under: LayerSpecification[]; labels: LayerSpecification[] } {
  const src = { source: DETAIL_SOURCE, minzoom: 4 };
  const under: LayerSpecification[] = [
    { id: "detail-earth", type: "fill", ...src, "source-layer": "earth", paint: { "fill-color": d.land } },
    { id: "detail-cover", type: "fill", ...src, "source-layer": "landcover", paint: { "fill-color": coverColour(d) } },
    { id: "detail-water", type: "fill", ...src, "source-layer": "water", filter: ["==", ["geometry-type"], "Polygon"], paint: { "fill-color": d.water } },
    {
      id: "detail-rivers",
      type: "line",
      ...src,
      "source-layer": "water",
      filter: ["==", ["geometry-type"], "LineString"],
      paint: { "line-color": d.river, "line-width": linear(5, 0.5, 10, 1.6) },
    },
    {
      id: "detail-regions",
      type: "line",
      ...src,
      "source-layer": "boundaries",
      filter: ["==", ["get", "kind"], "region"],
      paint: { "line-color": d.region, "line-width": linear(4, 0.4, 10, 1), "line-dasharray": [3, 2] },
    },
    {
      id: "detail-borders",
      type: "line",
      ...src,
      "source-layer": "boundaries",
      filter: ["==", ["get", "kind"], "country"],
      paint: { "line-color": d.borders, "line-width": linear(4, 1, 10, 1.8) },
    },
  ];
  const halo = { "text-halo-color": d.halo, "text-halo-width": 1.4 };
  const labels: LayerSpecification[] = [
    {
      id: "detail-countries",
      type: "symbol",
      source: DETAIL_SOURCE,
      "source-layer": "places",
      minzoom: 2,
      maxzoom: 7,
      filter: ["==", ["get", "kind"], "country"],
      layout: {
        "text-field": labelName(),
        "text-font": ["Noto Sans Medium"],
        "text-size": linear(2, 10, 6, 13),
        "text-transform": "uppercase",
        "text-letter-spacing": 0.08,
        "text-max-width": 8,
      },
      paint: { "text-color": d.labelMinor, ...halo },
    },
    {
      id: "detail-regions-names",
      type: "symbol",
      source: DETAIL_SOURCE,
      "source-layer": "places",
      minzoom: 5,
      maxzoom: 9,
      filter: ["==", ["get", "kind"], "region"],
      layout: { "text-field": labelName(), "text-font": ["Noto Sans Italic"], "text-size": 11, "text-max-width": 8 },
      paint: { "text-color": d.labelMinor, ...halo },
    },
    {
      id: "detail-places",
      type: "symbol",
      source: DETAIL_SOURCE,
      "source-layer": "places",
      minzoom: 4,
      filter: ["all", ["==", ["get", "kind"], "locality"], ["<=", ["coalesce", ["get", "min_zoom"], 0], ["zoom"]]],
      layout: {
        "text-field": labelName(),
        "text-font": ["case", ["to-boolean", ["get", "capital"]], ["literal", ["Noto Sans Medium"]], ["literal", ["Noto Sans Regular"]]],
        "text-size": ["interpolate", ["linear"], ["coalesce", ["get", "population_rank"], 5], 4, 10.5, 13, 14],
        "text-max-width": 8,
        "symbol-sort-key": ["-", 0, ["coalesce", ["get", "population_rank"], 5]],
      },
      paint: { "text-color": d.label, ...halo },
    },
  ];
  return { under, labels };
}

/** A complete style for a palette, with or without the detailed map. */
export function style(p: Palette, detailed: boolean): StyleSpecification {
  const geo = (data: GeoJSON.GeoJSON) => ({ type: "geojson" as const, data });
  const sources: StyleSpecification["sources"] = {
    land: geo(BaseMapLand),
    coast: geo(BaseMapCoast),
    borders: geo(BaseMapBorders),
    graticule: geo(graticule()),
    grid: geo(empty()),
    hover: geo(empty()),
    squares: geo(empty()),
    stations: geo(empty()),
    own: geo(empty()),
  };
  const paints = new Map<string, Record<string, unknown>>();
  for (const [layer, prop, value] of allPaints(p, false)) paints.set(layer, { ...(paints.get(layer) ?? {}), [prop]: value });
  const paint = (id: string, extra: Record<string, unknown> = {}) => ({ ...paints.get(id), ...extra }) as never;
  const coastBorders = detailed ? { maxzoom: 4 } : {};
  const layers: LayerSpecification[] = [
    { id: "water", type: "background", paint: paint("water") },
    { id: "land", type: "fill", source: "land", paint: paint("land") },
    { id: "graticule", type: "line", source: "graticule", paint: paint("graticule", { "line-width": 0.6, "line-opacity": 0.6 }) },
    { id: "grid", type: "line", source: "grid", paint: paint("grid", { "line-width": 0.5, "line-opacity": 0.45 }) },
    { id: "coast", type: "line", source: "coast", ...coastBorders, paint: paint("coast", { "line-width": 0.8 }) },
    { id: "borders", type: "line", source: "borders", ...coastBorders, paint: paint("borders", { "line-width": linear(1, 0.5, 6, 1.3) }) },
    {
      id: "squares",
      type: "fill",
      source: "squares",
      paint: paint("squares", { "fill-opacity": ["case", ["==", ["get", "tone"], "confirmed"], 0.8, ["==", ["get", "tone"], "worked"], 0.45, 0.6] }),
    },
    { id: "square-edges", type: "line", source: "squares", paint: paint("square-edges", { "line-width": 1 }) },
    { id: "hover", type: "line", source: "hover", paint: paint("hover", { "line-width": 1.2, "line-opacity": 0.8 }) },
    { id: "stations", type: "circle", source: "stations", paint: paint("stations", { "circle-radius": 5, "circle-stroke-width": 1.5 }) },
    { id: "own", type: "circle", source: "own", paint: paint("own", { "circle-radius": 6.5, "circle-stroke-width": 2 }) },
  ];
  const out: StyleSpecification = { version: 8, sources, layers };
  if (detailed) {
    const { under, labels } = detailLayers(p.detail);
    sources[DETAIL_SOURCE] = { type: "vector", url: DETAIL_URL };
    out.glyphs = GLYPHS_URL;
    layers.splice(layers.findIndex((l) => l.id === "land") + 1, 0, ...under);
    layers.splice(layers.findIndex((l) => l.id === "square-edges") + 1, 0, ...labels);
  }
  return out;
}
