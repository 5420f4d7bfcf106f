// The built-in world base map, made at build time from world-atlas (Natural Earth
// 1:50m): land polygons, the coastline as the mesh of the land, and the borders as
// the mesh of arcs shared by two different countries. Coordinates are rounded to
// 0.01° and nothing but geometry is kept, so the chunk stays small and says nothing
// the map does not draw.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { feature, mesh } from "topojson-client";

const require = createRequire(import.meta.url);
const atlas = (name) => JSON.parse(readFileSync(require.resolve(`world-atlas/${name}`), "utf8"));

const round = (v) => Math.round(v * 100) / 100;

/** Rounds a line and drops the points that rounding made equal to the one before. */
function roundLine(line) {
  const out = [];
  for (const [x, y] of line) {
    const p = [round(x), round(y)];
    const last = out[out.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) out.push(p);
  }
  return out;
}

function polygons(geometry) {
  const list = geometry.type === "Polygon" ? [geometry.coordinates] : geometry.type === "MultiPolygon" ? geometry.coordinates : [];
  const out = [];
  for (const rings of list) {
    const outer = roundLine(rings[0]);
    // A polygon whose outer ring vanished under rounding is an islet below the resolution.
    if (outer.length < 4) continue;
    out.push([outer, ...rings.slice(1).map(roundLine).filter((r) => r.length >= 4)]);
  }
  return out;
}

function lines(geometry) {
  const list = geometry.type === "LineString" ? [geometry.coordinates] : geometry.type === "MultiLineString" ? geometry.coordinates : [];
  return list.map(roundLine).filter((l) => l.length >= 2);
}

export function baseMap() {
  const land = atlas("land-50m.json");
  const countries = atlas("countries-50m.json");
  const landFeatures = feature(land, land.objects.land);
  const all = landFeatures.type === "FeatureCollection" ? landFeatures.features : [landFeatures];
  const landOut = {
    type: "FeatureCollection",
    features: all.flatMap((f) => polygons(f.geometry)).map((coordinates) => ({ type: "Feature", properties: {}, geometry: { type: "Polygon", coordinates } })),
  };
  const coast = { type: "Feature", properties: {}, geometry: { type: "MultiLineString", coordinates: lines(mesh(land, land.objects.land)) } };
  const borders = {
    type: "Feature",
    properties: {},
    geometry: { type: "MultiLineString", coordinates: lines(mesh(countries, countries.objects.countries, (a, b) => a !== b)) },
  };
  return { land: landOut, coast, borders };
}

/** The Vite plugin: `virtual:basemap` exports the three GeoJSON objects. */
export function baseMapPlugin() {
  const id = "virtual:basemap";
  return {
    name: "kelvorn-basemap",
    resolveId(source) {
      return source === id ? "\0" + id : undefined;
    },
    load(resolved) {
      if (resolved !== "\0" + id) return undefined;
      const m = baseMap();
      return [
        `export const BaseMapLand = JSON.parse(${JSON.stringify(JSON.stringify(m.land))});`,
        `export const BaseMapCoast = JSON.parse(${JSON.stringify(JSON.stringify(m.coast))});`,
        `export const BaseMapBorders = JSON.parse(${JSON.stringify(JSON.stringify(m.borders))});`,
      ].join("\n");
    },
  };
}
