// The spots panel's list: one group a band, the radio's band first, then by wavelength.
import { byWavelength, type Item } from "./filter";

export interface BandGroup {
  band: string;
  vfo: boolean;
  items: Item[];
}

export function bandGroups(items: Item[], radioBand: string): BandGroup[] {
  const groups = new Map<string, Item[]>();
  for (const i of items) {
    const list = groups.get(i.spot.band);
    if (list) list.push(i);
    else groups.set(i.spot.band, [i]);
  }
  const radio = radioBand.toLowerCase();
  return [...groups]
    .map(([band, list]) => ({ band, vfo: radio !== "" && band.toLowerCase() === radio, items: list }))
    .sort((a, b) => Number(b.vfo) - Number(a.vfo) || byWavelength(a.band, b.band));
}
