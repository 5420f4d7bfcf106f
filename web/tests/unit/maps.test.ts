import { describe, expect, it, vi } from "vitest";
import { gridLines, greatCircle, locatorBounds, locatorCentre, locatorOfPoint } from "../../src/locator";
import { PALETTES, allPaints, gridLevel, style } from "../../src/map/style";
import { fitBounds, groupFeatures, groupRows, type MapRow } from "../../src/map/groups";
import { glyphs, keepBuiltIn } from "../../src/map/schemes";
import { ipc } from "../../src/ipc";

const row = (id: string, call: string, grid: string, count = 1, channels: string[] = []): MapRow => ({ grid, count, call, channels, row: { id } });

describe("locator of a point and grid lines", () => {
  it.each([
    [21.0, 52.2, 2, "KO"],
    [21.0, 52.2, 4, "KO02"],
    [21.0, 52.2, 6, "KO02ME"],
    [-180, -90, 6, "AA00AA"],
    // The edges are clamped inside the last cell.
    [180, 90, 6, "RR99XX"],
    [179.99, -16.5, 4, "RH93"],
  ] as const)("(%f, %f) at level %i is %s", (lon, lat, level, expected) => {
    expect(locatorOfPoint(lon, lat, level)).toBe(expected);
  });

  it("the point's locator cell holds the point at every level", () => {
    for (const [lon, lat] of [[21.03, 52.23], [-73.99, 40.71], [151.2, -33.87], [-0.01, -0.01]]) {
      for (const level of [2, 4, 6] as const) {
        const c = locatorBounds(locatorOfPoint(lon, lat, level))!;
        expect(lon).toBeGreaterThanOrEqual(c.lon);
        expect(lon).toBeLessThan(c.lon + c.width);
        expect(lat).toBeGreaterThanOrEqual(c.lat);
        expect(lat).toBeLessThan(c.lat + c.height);
      }
    }
  });

  it("grid lines cover the bounds at the level's spacing, clamped to the world", () => {
    const lines = gridLines(4, { west: 19.5, east: 24.2, south: 50.3, north: 52.7 });
    const meridians = lines.filter(([a, b]) => a[0] === b[0]).map(([a]) => a[0]);
    const parallels = lines.filter(([a, b]) => a[1] === b[1]).map(([a]) => a[1]);
    expect(meridians).toEqual([18, 20, 22, 24, 26]);
    expect(parallels).toEqual([50, 51, 52, 53]);
    expect(lines[0]).toEqual([[18, 50], [18, 53]]);
    const world = gridLines(2, { west: -400, east: 400, south: -90, north: 90 });
    expect(world.filter(([a, b]) => a[0] === b[0]).length).toBe(19);
    expect(Math.min(...world.map(([a]) => a[1]))).toBe(-85);
    // 1/24° steps counted from the edge reach the east edge exactly.
    const fine = gridLines(6, { west: 20, east: 22, south: 52, north: 52.5 });
    expect(fine.filter(([a, b]) => a[0] === b[0]).length).toBe(25);
  });
});

describe("path along the great circle", () => {
  it("has 65 points from end to end and never steps more than 180° in longitude", () => {
    const path = greatCircle(locatorCentre("KO02")!, locatorCentre("BL11")!);
    expect(path.length).toBe(65);
    expect(path[0][0]).toBeCloseTo(21, 6);
    for (let i = 1; i < path.length; i++) expect(Math.abs(path[i][0] - path[i - 1][0])).toBeLessThan(180);
    const pacific = greatCircle({ lat: 35.7, lon: 139.7 }, { lat: 21.3, lon: -157.9 });
    for (let i = 1; i < pacific.length; i++) expect(Math.abs(pacific[i][0] - pacific[i - 1][0])).toBeLessThan(10);
    expect(pacific[64][0]).toBeCloseTo(360 - 157.9, 6);
  });
  it("two equal points give a line of one point repeated", () => {
    const p = greatCircle({ lat: 52, lon: 21 }, { lat: 52, lon: 21 });
    expect(p.every(([lon, lat]) => Math.abs(lon - 21) < 1e-9 && Math.abs(lat - 52) < 1e-9)).toBe(true);
  });
});

describe("log map groups", () => {
  const rows = [row("a", "DL1ABC", "jo91ab", 2, ["lotw"]), row("b", "DL2XYZ", "JO91AB", 1), row("c", "SP5XX", "KO02md"), row("d", "N0CALL", "XX99", 4), row("e", "G4X", "JO9")];

  it("jo91ab and JO91AB are one group with either layer; a group with one confirmed row is confirmed", () => {
    for (const layer of ["grids", "stations"] as const) {
      const { groups, invalid } = groupRows(rows, layer);
      expect(invalid).toBe(5);
      const g = groups[0];
      expect(g.key).toBe(layer === "grids" ? "JO91" : "JO91ab");
      expect([g.count, g.rows.length, g.confirmed]).toEqual([3, 2, true]);
      const f = groupFeatures(groups, layer, g.key, true).features;
      expect(f.map((x) => x.properties)).toEqual([
        { grid: g.key, active: true, tone: "confirmed", label: `${g.key}: 3 QSO · 2 stacje` },
        { grid: layer === "grids" ? "KO02" : "KO02md", active: false, tone: "worked", label: `${layer === "grids" ? "KO02" : "KO02md"} · SP5XX: 1 QSO` },
      ]);
      expect(f[0].geometry.type).toBe(layer === "grids" ? "Polygon" : "Point");
      expect(groupFeatures(groups, layer, "", false).features.every((x) => x.properties!.tone === "plain")).toBe(true);
    }
  });

  it("fits across the antimeridian the short way, and nothing for no groups", () => {
    expect(fitBounds([])).toBeUndefined();
    const b = fitBounds(["RH93", "AH03"].map((g) => locatorBounds(g)!))!;
    expect(b).toEqual([[178, -17], [182, -16]]);
    const europe = fitBounds(["JO91", "KO02"].map((g) => locatorBounds(g)!))!;
    expect(europe).toEqual([[18, 51], [22, 53]]);
    // Latitudes are clamped.
    expect(fitBounds([locatorBounds("AR")!])![1][1]).toBe(85);
  });
});

describe("style", () => {
  it("gridLevel: none below 4, squares from 4, subsquares from 9", () => {
    expect([3.9, 4, 8.99, 9, 12].map(gridLevel)).toEqual([undefined, 4, 4, 6, 6]);
  });

  it("the built-in layers in order, the detailed ones after land and square edges", () => {
    const plain = style(PALETTES.light, false);
    expect(plain.layers.map((l) => l.id)).toEqual(["water", "land", "graticule", "grid", "coast", "borders", "squares", "square-edges", "hover", "stations", "own"]);
    expect(plain.glyphs).toBeUndefined();
    expect(plain.sources.detail).toBeUndefined();
    const land = plain.sources.land as { data: GeoJSON.FeatureCollection<GeoJSON.Polygon> };
    expect(land.data.features.length).toBeGreaterThan(1000);
    const f = land.data.features[0];
    expect(f.properties).toEqual({});
    const hundredths = (v: number) => Math.abs(Math.round(v * 100) - v * 100) < 1e-6;
    expect(land.data.features.every((x) => x.geometry.coordinates.flat().every(([lon, lat]) => hundredths(lon) && hundredths(lat)))).toBe(true);
    const detailed = style(PALETTES.dark, true);
    expect(detailed.layers.map((l) => l.id)).toEqual([
      "water", "land", "detail-earth", "detail-cover", "detail-water", "detail-rivers", "detail-regions", "detail-borders",
      "graticule", "grid", "coast", "borders", "squares", "square-edges", "detail-countries", "detail-regions-names", "detail-places",
      "hover", "stations", "own",
    ]);
    expect(detailed.glyphs).toBe("kelvorn-glyphs://{fontstack}/{range}");
    expect(detailed.sources.detail).toEqual({ type: "vector", url: "pmtiles://kelvorn-basemap" });
    expect(detailed.layers.find((l) => l.id === "coast")!.maxzoom).toBe(4);
  });

  it("allPaints names every palette colour the style uses, and the style agrees with it", () => {
    for (const detailed of [false, true]) {
      const s = style(PALETTES.dark, detailed);
      const paints = allPaints(PALETTES.dark, detailed);
      for (const [layer, prop, value] of paints) {
        const l = s.layers.find((x) => x.id === layer) as { paint?: Record<string, unknown> } | undefined;
        expect(l, layer).toBeDefined();
        expect(l!.paint![prop], `${layer} ${prop}`).toEqual(value);
      }
      const colourProps = s.layers.flatMap((l) => Object.keys((l as { paint?: object }).paint ?? {}).filter((k) => k.endsWith("color")).map((k) => `${l.id} ${k}`));
      expect(new Set(paints.map(([l, p]) => `${l} ${p}`))).toEqual(new Set(colourProps));
    }
  });
});

describe("map-data schemes", () => {
  it("a glyph URL is read into its request; another shape fails with \"glyphs\"", async () => {
    const invoke = vi.spyOn(ipc, "invoke").mockResolvedValue(new ArrayBuffer(3));
    expect((await glyphs("kelvorn-glyphs://Noto%20Sans%20Regular/0-255")).byteLength).toBe(3);
    expect(invoke).toHaveBeenCalledWith("basemap", { part: { kind: "glyphs", font: "Noto Sans Regular", range: "0-255" } });
    for (const bad of ["kelvorn-glyphs://Noto%20Sans%20Regular", "kelvorn-glyphs://Noto/0-x", "kelvorn-glyphs://%E0%A4%A/0-255"]) {
      await expect(glyphs(bad)).rejects.toThrow(/^glyphs$/);
    }
    expect(invoke).toHaveBeenCalledTimes(1);
    invoke.mockRestore();
  });

  it("keepBuiltIn: two tile errors are borne, the third falls back once; another error of the source at once", () => {
    const make = () => {
      const calls: string[] = [];
      let listener: (e: { sourceId?: string; tile?: unknown }) => void = () => undefined;
      const map = {
        on: (_: "error", l: typeof listener) => (listener = l),
        getStyle: () => ({ layers: [{ id: "land" }, { id: "detail-earth" }, { id: "detail-places" }, { id: "coast" }] }),
        setLayoutProperty: (id: string, k: string, v: unknown) => calls.push(`${id} ${k} ${v}`),
        setLayerZoomRange: (id: string, a: number, b: number) => calls.push(`${id} ${a}-${b}`),
      };
      const fallbacks: number[] = [];
      keepBuiltIn(map, () => fallbacks.push(1));
      return { fire: (e: { sourceId?: string; tile?: unknown }) => listener(e), calls, fallbacks };
    };
    const a = make();
    a.fire({ sourceId: "squares" });
    a.fire({ sourceId: "detail", tile: {} });
    a.fire({ sourceId: "detail", tile: {} });
    expect(a.fallbacks).toEqual([]);
    a.fire({ sourceId: "detail", tile: {} });
    a.fire({ sourceId: "detail", tile: {} });
    a.fire({ sourceId: "detail" });
    expect(a.fallbacks).toEqual([1]);
    expect(a.calls).toEqual(["detail-earth visibility none", "detail-places visibility none", "coast 0-24", "borders 0-24"]);
    const b = make();
    b.fire({ sourceId: "detail" });
    expect(b.fallbacks).toEqual([1]);
  });
});
