// The "Położenie" section of the contact panel: the path map, loaded the first time
// it is shown. Until both ends are known, or where the window cannot draw a map,
// there is no section at all rather than an empty frame.
import { useEffect, useState } from "preact/hooks";
import { translate } from "../i18n";
import { locatorCentre } from "../locator";
import { configuredHosts } from "../app/Updates";
import { detailedMapOn } from "../map/settings";

type PathMapModule = typeof import("../map/PathMap");
let loading: Promise<PathMapModule> | null = null;
function loadPathMap(): Promise<PathMapModule> {
  if (!loading) loading = import("../map/PathMap").catch((e) => ((loading = null), Promise.reject(e)));
  return loading;
}

export function LocationSection(props: { myGrid: string; grid: string; place: { latitude: number; longitude: number } | null }) {
  const [mod, setMod] = useState<{ module: PathMapModule; detailed: boolean } | null>(null);
  const [failed, setFailed] = useState(false);
  const shown = Boolean(locatorCentre(props.myGrid) && (locatorCentre(props.grid) || props.place));
  useEffect(() => {
    if (!shown || mod) return;
    let alive = true;
    Promise.all([loadPathMap(), configuredHosts()])
      .then(([module, hosts]) => alive && setMod({ module, detailed: hosts.map && detailedMapOn() }))
      .catch(() => alive && setFailed(true));
    return () => {
      alive = false;
    };
  }, [shown]);
  if (!shown || failed) return null;
  return (
    <section class="location">
      <h3>{translate("Położenie")}</h3>
      {mod ? (
        <mod.module.default myGrid={props.myGrid} grid={props.grid} place={props.place} detailed={mod.detailed} onUnavailable={() => setFailed(true)} />
      ) : (
        <p class="muted">{translate("Wczytywanie mapy…")}</p>
      )}
    </section>
  );
}
