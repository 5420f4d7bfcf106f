// The small map of the contact panel: the great-circle path from the own station to
// the other one, or to the middle of its country when only that is known.
import { useEffect, useRef, useState } from "preact/hooks";
import type { GeoJSONSource, LayerSpecification, LngLatBoundsLike, Map as RendererMap } from "maplibre-gl";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { useIsDark } from "../app/theme";
import { greatCircle, locatorBounds, locatorCentre, type Point } from "../locator";
import { PALETTES, style } from "./style";
import { createMap, keepBuiltIn, registerSchemes } from "./runtime";
import { cellPolygon } from "./groups";

registerSchemes();

const KEPT = new Set(["water", "land", "graticule", "coast", "borders"]);
const LABELS = new Set(["detail-countries", "detail-regions-names", "detail-places"]);
const PADDING = 10;
const MAX_HEIGHT = 260;

export interface PathInputs {
  myGrid: string;
  grid: string;
  place?: { latitude: number; longitude: number } | null;
}

/** The two ends and whether the far one is only the country's middle; nothing without both. */
export function pathEnds(p: PathInputs): { own: Point; far: Point; rough: boolean } | undefined {
  const own = locatorCentre(p.myGrid);
  if (!own) return undefined;
  const far = locatorCentre(p.grid);
  if (far) return { own, far, rough: false };
  if (p.place) return { own, far: { lat: p.place.latitude, lon: p.place.longitude }, rough: true };
  return undefined;
}

type Box = [[number, number], [number, number]];

/** The box of some points, widened to at least about 700 km each way. */
export function widenedBox(points: Array<[number, number]>): Box {
  const lons = points.map((p) => p[0]);
  const lats = points.map((p) => p[1]);
  let [west, east, south, north] = [Math.min(...lons), Math.max(...lons), Math.min(...lats), Math.max(...lats)];
  const halfLat = 350 / 111.2;
  const halfLon = halfLat / Math.max(0.2, Math.cos((((south + north) / 2) * Math.PI) / 180));
  if (north - south < 2 * halfLat) {
    const mid = (north + south) / 2;
    [south, north] = [mid - halfLat, mid + halfLat];
  }
  if (east - west < 2 * halfLon) {
    const mid = (east + west) / 2;
    [west, east] = [mid - halfLon, mid + halfLon];
  }
  const clamp = (v: number) => Math.max(-80, Math.min(80, v));
  return [
    [west, clamp(south)],
    [east, clamp(north)],
  ];
}

const mercatorY = (lat: number) => {
  const s = Math.sin((lat * Math.PI) / 180);
  return 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI);
};

function pathStyle(dark: boolean, detailed: boolean, ends: NonNullable<ReturnType<typeof pathEnds>>, p: PathInputs) {
  const palette = dark ? PALETTES.dark : PALETTES.light;
  const base = style(palette, detailed);
  base.layers = base.layers.filter((l) => KEPT.has(l.id) || (l.id.startsWith("detail-") && !LABELS.has(l.id)));
  delete base.glyphs;
  for (const id of ["grid", "hover", "squares", "stations", "own"]) delete base.sources[id];
  const square = (grid: string): GeoJSON.FeatureCollection => {
    const c = locatorBounds(grid.trim().slice(0, 4));
    return { type: "FeatureCollection", features: c ? [{ type: "Feature", properties: {}, geometry: cellPolygon(c) }] : [] };
  };
  const line = greatCircle(ends.own, ends.far);
  const farLon = line[line.length - 1][0];
  base.sources.mine = { type: "geojson", data: square(p.myGrid) };
  base.sources.theirs = { type: "geojson", data: ends.rough ? { type: "FeatureCollection", features: [] } : square(p.grid) };
  base.sources.path = { type: "geojson", data: { type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: line } } };
  base.sources.ends = {
    type: "geojson",
    data: {
      type: "FeatureCollection",
      features: [
        { type: "Feature", properties: { end: "own", square: true }, geometry: { type: "Point", coordinates: [ends.own.lon, ends.own.lat] } },
        { type: "Feature", properties: { end: "theirs", square: !ends.rough }, geometry: { type: "Point", coordinates: [farLon, ends.far.lat] } },
      ],
    },
  };
  // Zoom may only drive a top-level curve: the end of a square fades, a country's middle stays.
  const fade: unknown = ["interpolate", ["linear"], ["zoom"], 3, 1, 4, ["case", ["get", "square"], 0, 1]];
  const layers: LayerSpecification[] = [
    { id: "mine", type: "line", source: "mine", paint: { "line-color": palette.own, "line-width": 1.5 } },
    { id: "theirs", type: "line", source: "theirs", paint: { "line-color": palette.theirs, "line-width": 1.5 } },
    {
      id: "path",
      type: "line",
      source: "path",
      layout: { "line-cap": "round", "line-join": "round" },
      paint: { "line-color": palette.edge[1], "line-width": 2, ...(ends.rough ? { "line-dasharray": [1.5, 2] } : {}) },
    },
    {
      id: "ends",
      type: "circle",
      source: "ends",
      paint: {
        "circle-radius": 2.5,
        "circle-color": ["match", ["get", "end"], "own", palette.own, palette.theirs],
        "circle-stroke-color": palette.ring,
        "circle-stroke-width": 1,
        "circle-opacity": fade as never,
        "circle-stroke-opacity": fade as never,
      },
    },
  ];
  base.layers.push(...layers);
  return { style: base, line };
}

/** Fits the frame's view to the path, making the frame taller when the world would show narrower than it. */
function fit(map: RendererMap, frame: HTMLElement, line: Array<[number, number]>): void {
  frame.style.height = "";
  map.resize();
  const width = frame.clientWidth || 300;
  const least = Math.max(0, Math.log2(width / 512));
  const fits = (box: Box) => {
    const camera = map.cameraForBounds(box as LngLatBoundsLike, { padding: PADDING });
    return camera?.zoom !== undefined && camera.zoom >= least;
  };
  let box = widenedBox(line);
  if (!fits(box)) {
    const ends = widenedBox([line[0], line[line.length - 1]]);
    if (fits(ends)) box = ends;
    else {
      box = ends;
      const tall = (mercatorY(box[0][1]) - mercatorY(box[1][1])) * 512 * 2 ** least + 2 * PADDING;
      frame.style.height = `${Math.min(MAX_HEIGHT, Math.ceil(tall))}px`;
      map.resize();
    }
  }
  map.fitBounds(box as LngLatBoundsLike, { padding: PADDING, animate: false });
}

/** `onUnavailable` hears that this window cannot draw a map at all, so its frame can go. */
export default function PathMap(props: PathInputs & { detailed: boolean; onUnavailable?: () => void }) {
  const dark = useIsDark();
  const frame = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const mapRef = useRef<RendererMap | null>(null);
  const [fallen, setFallen] = useState(false);
  const [noWebgl, setNoWebgl] = useState(false);
  // The detailed-map switch counts as it was when the map was first shown.
  const detailed = useRef(props.detailed).current;
  const ends = pathEnds(props);
  const key = ends ? JSON.stringify([props.myGrid, props.grid, props.place ?? null]) : "";

  const latest = useRef({ props, ends });
  latest.current = { props, ends };
  const loaded = useRef(false);

  /** Puts the current path on the live map and fits the view to it. */
  const apply = (map: RendererMap, el: HTMLElement) => {
    const now = latest.current;
    if (!now.ends) return;
    const { style: s, line } = pathStyle(dark, detailed, now.ends, now.props);
    for (const id of ["mine", "theirs", "path", "ends"]) (map.getSource(id) as GeoJSONSource | undefined)?.setData((s.sources[id] as { data: GeoJSON.GeoJSON }).data);
    fit(map, el, line);
  };

  // Made again when the theme changes, when the frame comes back, and between a solid
  // and a dashed path (the renderer does not take a dash pattern away again).
  const shown = Boolean(ends);
  const rough = ends?.rough ?? false;
  useEffect(() => {
    if (!ends || !frame.current || !box.current) return;
    const el = frame.current;
    const { style: s } = pathStyle(dark, detailed, ends, props);
    const map = createMap({ container: box.current, style: s, interactive: false, renderWorldCopies: true, attributionControl: false, fadeDuration: 0 });
    if (!map) {
      setNoWebgl(true);
      props.onUnavailable?.();
      return;
    }
    mapRef.current = map;
    loaded.current = false;
    // The renderer's handle, for inspection from the developer tools and the screen tests.
    Object.defineProperty(box.current, "kelvornMap", { value: map, configurable: true });
    if (detailed) keepBuiltIn(map, () => setFallen(true));
    map.on("load", () => {
      loaded.current = true;
      apply(map, el);
    });
    return () => {
      mapRef.current = null;
      map.remove();
    };
  }, [dark, shown, rough]);

  useEffect(() => {
    const map = mapRef.current;
    if (map && frame.current && loaded.current) apply(map, frame.current);
  }, [key]);

  if (!ends || noWebgl) return null;
  return (
    <div
      class="path-map"
      ref={frame}
      role="img"
      aria-label={ends.rough ? translate("Ścieżka do środka kraju korespondenta") : translate("Ścieżka do korespondenta")}
      data-rough={ends.rough ? "true" : "false"}
    >
      <div class="map-canvas" ref={box} />
      {detailed && !fallen && (
        <button
          type="button"
          class="map-credit"
          aria-label={translate("© współtwórcy OpenStreetMap")}
          onClick={() => void ipc.invoke("open_map_copyright").catch(() => undefined)}
        >
          {translate("© OpenStreetMap")}
        </button>
      )}
    </div>
  );
}
