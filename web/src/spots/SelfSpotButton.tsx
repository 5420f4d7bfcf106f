// The belt's self-spot button: shown while the station works from a POTA park.
import { useEffect, useState } from "preact/hooks";
import { translate } from "../i18n";
import { shortcutLabel } from "../app/shell-state";
import type { Operating } from "../types";
import { ownParks } from "./selfspot";
import { LAST_SPOT_KEY, newestSpot, readLastSpots, SPOT_EVENT, storedText } from "./storage";
import { ago } from "./text";

export const SELF_SPOT = { key: "p", shift: true } as const;

export function SelfSpotButton(props: { operating: Operating; onOpen: () => void }) {
  const parks = ownParks(props.operating.references);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 30_000);
    const on = () => setNow(Date.now());
    window.addEventListener(SPOT_EVENT, on);
    return () => {
      window.clearInterval(t);
      window.removeEventListener(SPOT_EVENT, on);
    };
  }, []);
  if (parks.length === 0) return null;
  const last = newestSpot(readLastSpots(storedText(LAST_SPOT_KEY)), props.operating.station_callsign, parks);
  return (
    <button
      type="button"
      class="self-spot"
      title={translate("Wyślij self-spot: POTA {0} ({1})", { 0: parks[0], 1: shortcutLabel(SELF_SPOT) })}
      onClick={props.onOpen}
    >
      {translate("Spotuj się")}
      {last !== null && <span class="muted"> · {translate("{0} temu", { 0: ago(now - last) })}</span>}
      <kbd class="shortcut">{shortcutLabel(SELF_SPOT)}</kbd>
    </button>
  );
}
