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
