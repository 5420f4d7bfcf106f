// A small PMTiles v3 writer for the map tests: uncompressed directory and tiles, one
// root directory, tiles laid out in tile-id order.
import { zxyToTileId } from "pmtiles";

function varint(out, n) {
  while (n >= 0x80) {
    out.push((n % 0x80) | 0x80);
    n = Math.floor(n / 0x80);
  }
  out.push(n);
}

/** `tiles`: [{z, x, y, data: Uint8Array}], or [{id, run, data}] for runs of one tile. */
export function writeArchive(tiles, metadata = {}, { minZoom = 0, maxZoom = 0 } = {}) {
  const entries = tiles
    .map((t) => ({ id: t.id ?? zxyToTileId(t.z, t.x, t.y), run: t.run ?? 1, data: Buffer.from(t.data) }))
    .sort((a, b) => a.id - b.id);
  let offset = 0;
  for (const e of entries) {
    e.offset = offset;
    offset += e.data.length;
  }
  const dir = [];
  varint(dir, entries.length);
  let last = 0;
  for (const e of entries) {
    varint(dir, e.id - last);
    last = e.id;
  }
  for (const e of entries) varint(dir, e.run);
  for (const e of entries) varint(dir, e.data.length);
  entries.forEach((e, i) => varint(dir, i > 0 && e.offset === entries[i - 1].offset + entries[i - 1].data.length ? 0 : e.offset + 1));
  const root = Buffer.from(dir);
  const meta = Buffer.from(JSON.stringify(metadata));
  const data = Buffer.concat(entries.map((e) => e.data));
  const header = Buffer.alloc(127);
  header.write("PMTiles", 0, "latin1");
  header[7] = 3;
  const u64 = (at, v) => header.writeBigUInt64LE(BigInt(v), at);
  const rootAt = 127;
  const metaAt = rootAt + root.length;
  const dataAt = metaAt + meta.length;
  u64(8, rootAt);
  u64(16, root.length);
  u64(24, metaAt);
  u64(32, meta.length);
  u64(40, dataAt + data.length);
  u64(48, 0);
  u64(56, dataAt);
  u64(64, data.length);
  u64(72, entries.reduce((a, e) => a + e.run, 0));
  u64(80, entries.length);
  u64(88, entries.length);
  header[96] = 1; // clustered
  header[97] = 1; // internal compression: none
  header[98] = 1; // tile compression: none
  header[99] = 1; // vector tiles
  header[100] = minZoom;
  header[101] = maxZoom;
  header.writeInt32LE(-180e7, 102);
  header.writeInt32LE(-85e7, 106);
  header.writeInt32LE(180e7, 110);
  header.writeInt32LE(85e7, 114);
  header[118] = 0;
  return { bytes: Buffer.concat([header, root, meta, data]), tileDataOffset: dataAt };
}
