// The Work screen's keys, while the Work or Spots page shows: the self-spot
// dialog, and the rotor turned to the bearing shown, short or long path.
import { useEffect, useRef } from "preact/hooks";
import type { PageId } from "../shell-api";
import { has } from "../capabilities";
import { matchesShortcut } from "../app/shell-state";
import { ROTOR_LONG, ROTOR_SHORT } from "../station/Belt";
import { longPath } from "../station/model";
import { SELF_SPOT } from "../spots/SelfSpotButton";

export function useWorkKeys(page: PageId | undefined, openSelfSpot: () => void, rotorReady: boolean, bearing: number | null, turn: (to: number) => void) {
  const turnKeys = useRef<{ ready: boolean; bearing: number | null }>({ ready: false, bearing: null });
  turnKeys.current = { ready: rotorReady, bearing };
  const openSelfSpotRef = useRef(openSelfSpot);
  openSelfSpotRef.current = openSelfSpot;
  const onWorkPage = page === "praca" || page === "spoty";
  useEffect(() => {
    if (!onWorkPage) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !matchesShortcut(e, SELF_SPOT)) return;
      e.preventDefault();
      openSelfSpotRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onWorkPage]);
  useEffect(() => {
    if (!onWorkPage || !has("station_hardware")) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const long = matchesShortcut(e, ROTOR_LONG);
      if (!long && !matchesShortcut(e, ROTOR_SHORT)) return;
      e.preventDefault();
      const { ready, bearing: b } = turnKeys.current;
      if (!ready || b === null) return;
      const sp = Math.round(b) % 360;
      turn(long ? longPath(sp) : sp);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onWorkPage]);
}
