// The renderer and its map-data schemes, set up once per page load. Every byte of the
// detailed map comes through the `basemap` command on the page's main thread: the
// renderer's worker forwards requests of custom schemes to the main thread, where
// these handlers run.
import maplibregl from "maplibre-gl/dist/maplibre-gl-csp.js";
import workerUrl from "maplibre-gl/dist/maplibre-gl-csp-worker.js?url";
import "maplibre-gl/dist/maplibre-gl.css";
import { PMTiles, Protocol } from "pmtiles";
import { ipc } from "../ipc";
import type { Map as RendererMap } from "maplibre-gl";
import { glyphs, toBuffer } from "./schemes";
import { PALETTES, allPaints } from "./style";

export { maplibregl };
export { keepBuiltIn } from "./schemes";

export const ARCHIVE_KEY = "kelvorn-basemap";

const archive = new PMTiles({
  getKey: () => ARCHIVE_KEY,
  async getBytes(offset: number, length: number) {
    const data = toBuffer(await ipc.invoke("basemap", { part: { kind: "range", offset, length } }));
    return { data };
  },
});

let registered = false;
/** Installs the worker script and the two schemes; later calls do nothing. */
export function registerSchemes(): void {
  if (registered) return;
  registered = true;
  maplibregl.setWorkerUrl(workerUrl);
  const protocol = new Protocol();
  protocol.add(archive);
  // Only the one archive: any other pmtiles:// name would make the reader fetch a URL.
  maplibregl.addProtocol("pmtiles", (params, abort) => {
    if (!params.url.startsWith(`pmtiles://${ARCHIVE_KEY}`)) return Promise.reject(new Error("pmtiles"));
    return protocol.tile(params, abort) as Promise<{ data: unknown }>;
  });
  maplibregl.addProtocol("kelvorn-glyphs", async (params) => ({ data: await glyphs(params.url) }));
}

let webgl: boolean | undefined;
/** Whether this window can draw WebGL at all; asked once, and the probe's context let go at once. */
export function webglAvailable(): boolean {
  if (webgl === undefined) {
    try {
      const c = document.createElement("canvas");
      const gl = c.getContext("webgl2") ?? c.getContext("webgl");
      webgl = Boolean(gl);
      gl?.getExtension("WEBGL_lose_context")?.loseContext();
    } catch {
      webgl = false;
    }
  }
  return webgl;
}

/** A renderer map, or nothing when the window has no WebGL. */
export function createMap(options: ConstructorParameters<typeof maplibregl.Map>[0]): RendererMap | null {
  if (!webglAvailable()) return null;
  try {
    return new maplibregl.Map(options);
  } catch {
    return null;
  }
}

/** Re-colours a live map for a palette, layer by layer, keeping its style. */
export function recolour(map: RendererMap, dark: boolean, detailed: boolean): void {
  for (const [layer, prop, value] of allPaints(dark ? PALETTES.dark : PALETTES.light, detailed)) {
    if (map.getLayer(layer)) map.setPaintProperty(layer, prop, value);
  }
}

