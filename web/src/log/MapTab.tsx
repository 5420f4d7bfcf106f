// The map tab of the Log page: the map code is loaded the first time the tab opens,
// and the rows are asked again when the filter's text or the log's version changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine } from "../app/frames";
import { configuredHosts } from "../app/Updates";
import { detailedMapOn } from "../map/settings";
import { currentQso, type QsoView } from "../types";
import type { MapData, MapLayer, MapRow } from "../map/groups";
import { displayLocator } from "../locator";

type LogMapModule = typeof import("../map/LogMap");
let loading: Promise<LogMapModule> | null = null;
/** The map code, fetched once per page. */
export function loadLogMap(): Promise<LogMapModule> {
  if (!loading) loading = import("../map/LogMap").catch((e) => ((loading = null), Promise.reject(e)));
  return loading;
}

export function MapTab(props: { filter: object; version: number; myGrid: string; selected: string | null; onOpen: (view: QsoView) => void }) {
  const [mod, setMod] = useState<{ module: LogMapModule; detailed: boolean } | null>(null);
  const [error, setError] = useState("");
  const [data, setData] = useState<MapData | null>(null);
  const [layer, setLayer] = useState<MapLayer>("grids");
  const [place, setPlace] = useState("");
  const ticket = useRef(0);
  const filterText = JSON.stringify(props.filter);

  useEffect(() => {
    let alive = true;
    Promise.all([loadLogMap(), configuredHosts()])
      .then(([module, hosts]) => alive && setMod({ module, detailed: hosts.map && detailedMapOn() }))
      .catch((e) => alive && setError(explainError(e)));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const t = ++ticket.current;
    ipc
      .sendRequest<MapData & { stations?: MapRow[] }>({ command: "map_rows", filter: JSON.parse(filterText) })
      .then((answer) => {
        if (t !== ticket.current) return;
        setData({ stations: answer.stations ?? [], total: answer.total ?? 0, unlocated: answer.unlocated ?? 0 });
        setError("");
      })
      .catch((e) => t === ticket.current && setError(explainError(e)));
  }, [filterText, props.version]);

  const chosen = place && data ? data.stations.filter((r) => (layer === "grids" ? r.grid.trim().slice(0, 4).toUpperCase() : displayLocator(r.grid.trim())) === place) : [];

  return (
    <div class="map-tab">
      <div class="toolbar">
        <div class="segmented" role="group" aria-label={translate("Warstwa mapy")}>
          <button type="button" class="small" aria-pressed={layer === "grids"} onClick={() => (setLayer("grids"), setPlace(""))}>
            {translate("Kwadraty")}
          </button>
          <button type="button" class="small" aria-pressed={layer === "stations"} onClick={() => (setLayer("stations"), setPlace(""))}>
            {translate("Stacje")}
          </button>
        </div>
      </div>
      <ErrorLine text={error} />
      {!mod || !data ? (
        !error && <p class="muted map-loading">{translate("Wczytywanie mapy…")}</p>
      ) : (
        <mod.module.default
          data={data}
          selected={props.selected}
          myGrid={props.myGrid}
          layer={layer}
          place={place}
          onPlace={setPlace}
          detailed={mod.detailed}
        >
          {chosen.length > 0 && (
            <ul class="map-place-rows">
              {chosen.map((r) => {
                const q = currentQso(r.row as unknown as QsoView);
                return (
                  <li key={r.row.id}>
                    <button type="button" class="link-button" onClick={() => props.onOpen(r.row as unknown as QsoView)}>
                      <span class="mono">{r.call}</span> <span class="mono">{displayLocator(r.grid)}</span> · {r.count} QSO
                      {q ? ` · ${q.start_utc.slice(0, 10)}` : ""}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </mod.module.default>
      )}
    </div>
  );
}
