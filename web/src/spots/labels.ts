// The texts a spot shows: its tag, its tooltip, the empty-list line and the legend's click line.
import { pl, translate } from "../i18n";
import type { SpotClass } from "./classify";
import type { RadioRole } from "./radio";
import type { SpotView } from "./useSpots";
import { mhz } from "./text";
import type { Spot } from "./types";

export function tagOf(spot: Spot, cls: SpotClass): string {
  if (cls.hot) return "NEW";
  if (cls.dupe) return "B4";
  return spot.references[0]?.source === "pota" ? "POTA" : "WWFF";
}

export function classNames(cls: SpotClass): string {
  return [cls.hot ? "hot" : "", cls.dupe ? "dupe" : "", cls.old ? "old" : ""].filter(Boolean).join(" ");
}

/** Call, frequency and mode; the references; what it brings; its age; its comment. One line each. */
export function tooltipOf(spot: Spot, cls: SpotClass): string {
  const lines = [`${spot.call} ${mhz(spot.frequency_hz)} ${spot.mode}`.trim()];
  lines.push(spot.references.map((r) => `${r.code} ${r.name}`.trim()).join(" · "));
  if (cls.news.length) lines.push(translate("nowe w: {0}", { 0: cls.news.join(", ") }));
  for (const code of cls.fresh) lines.push(translate("nowa referencja {0}", { 0: code }));
  if (cls.dupe) lines.push(translate("B4 na tym paśmie i emisji"));
  lines.push(translate("{0} min temu", { 0: cls.minutes }));
  if (spot.comment) lines.push(spot.comment);
  return lines.join("\n");
}

export function emptyText(v: SpotView, shown: number, gain: boolean): string {
  if (!v.feed.answer) return v.feed.error || translate("Pobieram spoty…");
  if (v.spots.length === 0) return translate("Brak spotów.");
  if (v.marksPending) return translate("Sprawdzam w dzienniku…");
  if (shown > 0) return "";
  return gain ? translate("Nic nowego w eterze.") : translate("Nic na wybranych pasmach i emisjach.");
}

const CLICK: Record<RadioRole, string> = {
  tune: pl("Klik: stacja do wpisu, radio na jej częstotliwość"),
  read: pl("Klik: stacja i referencje do wpisu"),
  none: pl("Klik: stacja, referencje, częstotliwość i emisja do wpisu"),
};

export function clickLine(role: RadioRole): string {
  return translate(CLICK[role]);
}

export const NO_SOURCE = pl("Spoty POTA i WWFF pojawią się, gdy włączysz program z polem POTA albo WWFF.");
