// The parts of the map-data schemes that need no renderer: reading a glyph URL into
// its `basemap` request, and the rule that falls back to the built-in map.
import { ipc } from "../ipc";
import { DETAIL_SOURCE } from "./style";

/** The bytes of a raw answer; the shell's bridge may make its buffer in another script world, so no instanceof. */
export function toBuffer(answer: unknown): ArrayBuffer {
  if (Object.prototype.toString.call(answer) === "[object ArrayBuffer]") return answer as ArrayBuffer;
  if (ArrayBuffer.isView(answer)) return answer.buffer.slice(answer.byteOffset, answer.byteOffset + answer.byteLength) as ArrayBuffer;
  throw new Error("map answer is not bytes");
}

const GLYPHS = /^kelvorn-glyphs:\/\/(.*)\/(\d+-\d+)$/;

/** One glyph file through `basemap`; a URL of another shape fails with "glyphs". */
export async function glyphs(url: string): Promise<ArrayBuffer> {
  const m = GLYPHS.exec(url);
  if (!m) throw new Error("glyphs");
  let font: string;
  try {
    font = decodeURIComponent(m[1]);
  } catch {
    throw new Error("glyphs");
  }
  return toBuffer(await ipc.invoke("basemap", { part: { kind: "glyphs", font, range: m[2] } }));
}

interface MapLike {
  on(type: "error", listener: (e: { sourceId?: string; tile?: unknown }) => void): unknown;
  getStyle(): { layers: Array<{ id: string }> };
  setLayoutProperty(layer: string, name: string, value: unknown): unknown;
  setLayerZoomRange(layer: string, min: number, max: number): unknown;
}

/**
 * Falls back to the built-in map when the detailed one fails: the third tile error of
 * the detail source, or at once any other error of it. Once per map.
 */
export function keepBuiltIn(map: MapLike, onFallback: () => void): void {
  let tileErrors = 0;
  let done = false;
  map.on("error", (e: { sourceId?: string; tile?: unknown }) => {
    if (done || e.sourceId !== DETAIL_SOURCE) return;
    if (e.tile !== undefined && ++tileErrors < 3) return;
    done = true;
    for (const layer of map.getStyle().layers) {
      if (layer.id.startsWith("detail-")) map.setLayoutProperty(layer.id, "visibility", "none");
    }
    for (const id of ["coast", "borders"]) map.setLayerZoomRange(id, 0, 24);
    onFallback();
  });
}
