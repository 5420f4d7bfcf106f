// Maidenhead locator arithmetic shared by the entry form and the maps.

export interface Cell {
  lon: number;
  lat: number;
  width: number;
  height: number;
  x: number;
  y: number;
}
export interface Point {
  lat: number;
  lon: number;
}
export interface Bearing {
  km: number;
  bearing: number;
  rough?: boolean;
}

// Each pair is allowed only after the one before it: 2, 4, 6 or 8 characters.
const LOCATOR = /^[A-R]{2}(\d{2}([A-X]{2}(\d{2})?)?)?$/;

export function locatorBounds(text: string): Cell | undefined {
  const s = text.trim().toUpperCase();
  if (!LOCATOR.test(s)) return undefined;
  let lon = (s.charCodeAt(0) - 65) * 20 - 180;
  let lat = (s.charCodeAt(1) - 65) * 10 - 90;
  let width = 20;
  let height = 10;
  for (let i = 2; i < s.length; i += 2) {
    const a = s[i];
    const b = s[i + 1];
    if (a >= "0" && a <= "9") {
      width /= 10;
      height /= 10;
      lon += Number(a) * width;
      lat += Number(b) * height;
    } else {
      width /= 24;
      height /= 24;
      lon += (a.charCodeAt(0) - 65) * width;
      lat += (b.charCodeAt(0) - 65) * height;
    }
  }
  return { lon, lat, width, height, x: lon + 180, y: 90 - lat - height };
}

/** JO91ab: the first pair upper case, the third and fifth lower case, the rest unchanged. */
export function displayLocator(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const pair = Math.floor(i / 2);
    const c = text[i];
    if (pair === 0) out += c.toUpperCase();
    else if (pair === 2 || pair === 4) out += c.toLowerCase();
    else out += c;
  }
  return out;
}

export function locatorCentre(text: string): Point | undefined {
  if (text.trim().length < 4) return undefined;
  const cell = locatorBounds(text);
  if (!cell) return undefined;
  return { lat: cell.lat + cell.height / 2, lon: cell.lon + cell.width / 2 };
}

const RAD = Math.PI / 180;

export function distanceBearing(from: Point, to: Point): Bearing {
  const lat1 = from.lat * RAD;
  const lat2 = to.lat * RAD;
  const dLat = lat2 - lat1;
  const dLon = (to.lon - from.lon) * RAD;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1) * Math.cos(lat2) * Math.sin(dLon / 2) ** 2;
  const km = Math.round(2 * 6371 * Math.asin(Math.min(1, Math.sqrt(a))));
  const theta = Math.atan2(
    Math.sin(dLon) * Math.cos(lat2),
    Math.cos(lat1) * Math.sin(lat2) - Math.sin(lat1) * Math.cos(lat2) * Math.cos(dLon),
  );
  const bearing = Math.round((theta / RAD + 360) % 360) % 360;
  return { km, bearing };
}

export function locatorDistance(a: string, b: string): Bearing | undefined {
  const p = locatorCentre(a);
  const q = locatorCentre(b);
  return p && q ? distanceBearing(p, q) : undefined;
}

export function combinedDistance(
  own: string,
  other: string,
  place?: { latitude: number; longitude: number } | null,
): Bearing | undefined {
  const p = locatorCentre(own);
  if (!p) return undefined;
  const q = locatorCentre(other);
  if (q) return { ...distanceBearing(p, q), rough: false };
  if (place) return { ...distanceBearing(p, { lat: place.latitude, lon: place.longitude }), rough: true };
  return undefined;
}

/** The locator of a point at level 2, 4 or 6 (the sixth pair's letters in upper case). */
export function locatorOfPoint(lon: number, lat: number, level: 2 | 4 | 6): string {
  const x = Math.min(Math.max(lon + 180, 0), 359.999999999);
  const y = Math.min(Math.max(lat + 90, 0), 180 - 1e-9);
  const letter = (n: number) => String.fromCharCode(65 + Math.floor(n));
  let out = letter(x / 20) + letter(y / 10);
  if (level >= 4) out += String(Math.floor((x % 20) / 2)) + String(Math.floor(y % 10));
  if (level >= 6) out += letter(((x % 2) * 12) % 24) + letter(((y % 1) * 24) % 24);
  return out;
}

export interface Bounds {
  west: number;
  east: number;
  south: number;
  north: number;
}
/** A grid line from its first to its second point, each [lon, lat]. */
export type Segment = [[number, number], [number, number]];

const CELL: Record<2 | 4 | 6, [number, number]> = { 2: [20, 10], 4: [2, 1], 6: [2 / 24, 1 / 24] };

/** The meridians and parallels of a level's cells over the visible bounds. */
export function gridLines(level: 2 | 4 | 6, b: Bounds): Segment[] {
  const [w, h] = CELL[level];
  const west = Math.max(-180, Math.floor(b.west / w) * w);
  const east = Math.min(180, Math.ceil(b.east / w) * w);
  const south = Math.max(-85, Math.floor(b.south / h) * h);
  const north = Math.min(85, Math.ceil(b.north / h) * h);
  const out: Segment[] = [];
  // Multiples counted from the edge, so steps of 1/24° do not drift.
  for (let i = 0; west + i * w <= east + 1e-9; i++) out.push([[west + i * w, south], [west + i * w, north]]);
  for (let i = 0; south + i * h <= north + 1e-9; i++) out.push([[west, south + i * h], [east, south + i * h]]);
  return out;
}

/** 65 points along the great circle from one point to another, without jumps at the antimeridian. */
export function greatCircle(from: Point, to: Point, steps = 64): Array<[number, number]> {
  const vec = (p: Point): [number, number, number] => {
    const la = p.lat * RAD;
    const lo = p.lon * RAD;
    return [Math.cos(la) * Math.cos(lo), Math.cos(la) * Math.sin(lo), Math.sin(la)];
  };
  const a = vec(from);
  const b = vec(to);
  const dot = Math.min(1, Math.max(-1, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
  const omega = Math.acos(dot);
  const out: Array<[number, number]> = [];
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    let v: number[];
    if (omega < 1e-9) v = a.map((x, k) => x + (b[k] - x) * t);
    else {
      const s = Math.sin(omega);
      const ka = Math.sin((1 - t) * omega) / s;
      const kb = Math.sin(t * omega) / s;
      v = a.map((x, k) => ka * x + kb * b[k]);
    }
    const lat = Math.atan2(v[2], Math.hypot(v[0], v[1])) / RAD;
    let lon = Math.atan2(v[1], v[0]) / RAD;
    const prev = out[out.length - 1];
    if (prev) while (lon - prev[0] > 180) lon -= 360;
    if (prev) while (prev[0] - lon > 180) lon += 360;
    out.push([lon, lat]);
  }
  return out;
}
