// Writes the test map host's files: a PMTiles v3 archive of vector tiles made from
// the same world-atlas data as the built-in base map (layers "earth", "boundaries"
// and "places", zooms 0 to 5) and minimal glyph files for the style's fonts.
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const web = new URL("../../../web/", import.meta.url);
const require = createRequire(new URL("package.json", web));
const geojsonvt = require("geojson-vt").default ?? require("geojson-vt");
const vtpbf = require("vt-pbf");
const { baseMap } = await import(new URL("scripts/basemap.mjs", web));
const { writeArchive } = await import(new URL("tests/screens/pmtiles.mjs", web));

export const MAX_ZOOM = 5;
export const FONTS = ["Noto Sans Regular", "Noto Sans Medium", "Noto Sans Italic"];
export const BLOCKS = [0, 256, 512, 768, 1024, 1280, 7680, 8192];

const PLACES = [
  ["Warszawa", 21.01, 52.23, 12, true],
  ["Kraków", 19.94, 50.06, 11, false],
  ["Berlin", 13.4, 52.52, 12, true],
  ["Praha", 14.42, 50.08, 11, true],
];

function layers() {
  const m = baseMap();
  const earth = { type: "FeatureCollection", features: m.land.features.map((f) => ({ ...f, properties: { kind: "earth" } })) };
  const boundaries = {
    type: "FeatureCollection",
    features: m.borders.geometry.coordinates.map((line) => ({ type: "Feature", properties: { kind: "country" }, geometry: { type: "LineString", coordinates: line } })),
  };
  const places = {
    type: "FeatureCollection",
    features: PLACES.map(([name, lon, lat, rank, capital]) => ({
      type: "Feature",
      properties: { kind: "locality", name, "name:en": name, population_rank: rank, min_zoom: 3, ...(capital ? { capital: "yes" } : {}) },
      geometry: { type: "Point", coordinates: [lon, lat] },
    })),
  };
  return { earth, boundaries, places };
}

/** The archive's bytes. */
export function archive() {
  const options = { maxZoom: MAX_ZOOM, indexMaxZoom: MAX_ZOOM, indexMaxPoints: 0, tolerance: 3, extent: 4096, buffer: 64 };
  const indexes = Object.fromEntries(Object.entries(layers()).map(([name, data]) => [name, geojsonvt(data, options)]));
  const tiles = [];
  for (let z = 0; z <= MAX_ZOOM; z++) {
    for (let x = 0; x < 2 ** z; x++) {
      for (let y = 0; y < 2 ** z; y++) {
        const parts = {};
        for (const [name, index] of Object.entries(indexes)) {
          const t = index.getTile(z, x, y);
          if (t && t.features.length) parts[name] = t;
        }
        if (Object.keys(parts).length) tiles.push({ z, x, y, data: vtpbf.fromGeojsonVt(parts, { version: 2 }) });
      }
    }
  }
  const metadata = { vector_layers: ["earth", "boundaries", "places"].map((id) => ({ id, fields: {} })) };
  return writeArchive(tiles, metadata, { minZoom: 0, maxZoom: MAX_ZOOM }).bytes;
}

/** A glyph file with the font's name and range and no glyphs: a valid, empty block. */
export function glyphFile(font, start) {
  const str = (field, text) => {
    const b = Buffer.from(text, "utf8");
    return Buffer.concat([Buffer.from([(field << 3) | 2, b.length]), b]);
  };
  const stack = Buffer.concat([str(1, font), str(2, `${start}-${start + 255}`)]);
  return Buffer.concat([Buffer.from([(1 << 3) | 2, stack.length]), stack]);
}

/** Writes the host's folder: ROOT/map/basemap-v4.pmtiles and ROOT/map/fonts/FONT/A-B.pbf. */
export function writeHost(root) {
  mkdirSync(join(root, "map"), { recursive: true });
  writeFileSync(join(root, "map", "basemap-v4.pmtiles"), archive());
  for (const font of FONTS) {
    mkdirSync(join(root, "map", "fonts", font), { recursive: true });
    for (const start of BLOCKS) writeFileSync(join(root, "map", "fonts", font, `${start}-${start + 255}.pbf`), glyphFile(font, start));
  }
}
