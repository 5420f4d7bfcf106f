// The spots panel beside the entry form: the spots as a list grouped by band or as a band map.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { plural, translate } from "../i18n";
import { bandMap, LABEL_HEIGHT } from "./bandmap";
import { shownItems, type Item } from "./filter";
import { bandGroups } from "./groups";
import { classNames, clickLine, emptyText, tagOf, tooltipOf } from "./labels";
import type { RadioRole } from "./radio";
import { SpotFilters } from "./SpotFilters";
import { mhz } from "./text";
import { spotId, type Spot } from "./types";
import { usePick, useSpotFilter, useSpotView } from "./useSpots";

export interface SpotScreenProps {
  programs: unknown;
  stationCall: string;
  version: number;
  shown: boolean;
  radioBand: string;
  radioHz: number | null;
  role: RadioRole;
  entryCall: string;
  /** The entry as it stands: a question about replacing it ends when it changes. */
  entryKey: string;
  takeSpot: (spot: Spot, confirmed: boolean) => boolean;
}

const askText = (call: string) => translate("{0}: zastąpić wpis? Kliknij jeszcze raz", { 0: call });

function Legend(props: { role: RadioRole }) {
  return (
    <div class="spot-legend" role="note">
      <div>
        <span class="spot-tag hot">{"NEW"}</span> {translate("daje postęp albo nową referencję")}
      </div>
      <div>
        <span class="spot-tag dupe">B4</span> {translate("już na tym paśmie i emisji")}
      </div>
      <div>
        <span class="spot-tag old">{"POTA"}</span> {translate("starszy niż 15 minut")}
      </div>
      <div class="muted">{clickLine(props.role)}</div>
    </div>
  );
}

export function SpotsPanel(props: SpotScreenProps) {
  const view = useSpotView(props);
  const [filter, setFilter] = useSpotFilter();
  const [legend, setLegend] = useState(false);
  const [mapBand, setMapBand] = useState("");
  const { asked, pick } = usePick(props.takeSpot, props.entryKey);
  const shown = shownItems(view.items, filter, props.radioBand);
  const empty = emptyText(view, shown.length, filter.gain);
  const box = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(360);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const o = new ResizeObserver(() => setHeight(el.clientHeight));
    o.observe(el);
    return () => o.disconnect();
  }, [filter.view]);

  const line = (i: Item) => {
    const s = i.spot;
    const id = spotId(s);
    return (
      <li key={id} class={`spot-line ${classNames(i.cls)} ${props.entryCall === s.call ? "picked" : ""}`} data-spot={id}>
        <button
          type="button"
          class={`spot-pick ${asked === id ? "asking" : ""}`}
          title={asked === id ? askText(s.call) : tooltipOf(s, i.cls)}
          aria-describedby={asked === id ? `ask-${id}` : undefined}
          onClick={() => pick(s)}
        >
          <span class="call mono">{s.call}</span>
          <span class={`spot-tag ${classNames(i.cls)}`}>{tagOf(s, i.cls)}</span>
          <span class="mono freq">{mhz(s.frequency_hz)}</span>
          <span class="ref mono">{s.references[0]?.code}</span>
          <span class="age">{`${i.cls.minutes}′`}</span>
        </button>
        {asked === id && (
          <span class="spot-ask" role="status" id={`ask-${id}`}>
            {askText(s.call)}
          </span>
        )}
      </li>
    );
  };

  let body;
  if (empty) body = <p class="muted spot-empty">{empty}</p>;
  else if (filter.view === "list") {
    body = (
      <div class="spot-groups">
        {bandGroups(shown, props.radioBand).map((g) => (
          <section key={g.band} class="spot-group" data-band={g.band}>
            <h3>
              {g.band} · {plural(g.items.length, "spot", "spoty", "spotów")}
              {g.vfo ? " · VFO" : ""}
            </h3>
            <ul>{g.items.map(line)}</ul>
          </section>
        ))}
      </div>
    );
  } else {
    const groups = bandGroups(shown, "");
    const bands = groups.map((g) => g.band);
    const radio = bands.find((b) => b.toLowerCase() === props.radioBand.toLowerCase());
    const band = bands.includes(mapBand) ? mapBand : radio ?? bands[0];
    const items = (groups.find((g) => g.band === band)?.items ?? []).slice().sort((a, b) => a.spot.frequency_hz - b.spot.frequency_hz);
    const radioHz = props.radioHz !== null && radio === band ? props.radioHz : null;
    const layout = bandMap(items.map((i) => i.spot.frequency_hz), radioHz, height);
    body = (
      <>
        {bands.length > 1 && (
          <div class="chips" role="group" aria-label={translate("Pasmo mapy")}>
            {bands.map((b) => (
              <button type="button" key={b} class="chip" aria-pressed={b === band} onClick={() => setMapBand(b)}>
                {b}
              </button>
            ))}
          </div>
        )}
        <div class="band-map" data-band={band}>
          {layout.ticks.map((t) => (
            <span key={t.hz} class="band-tick mono" style={{ top: `${t.y}px` }}>
              {mhz(t.hz)}
            </span>
          ))}
          {layout.marker !== null && <span class="band-marker" style={{ top: `${layout.marker}px` }} aria-label={translate("Częstotliwość radia")} />}
          {items.map((i, n) => {
            const s = i.spot;
            const id = spotId(s);
            return (
              <button
                type="button"
                key={id}
                class={`band-spot ${classNames(i.cls)} ${props.entryCall === s.call ? "picked" : ""} ${asked === id ? "asking" : ""}`}
                data-spot={id}
                style={{ top: `${layout.labels[n].top}px`, height: `${LABEL_HEIGHT}px` }}
                title={asked === id ? askText(s.call) : tooltipOf(s, i.cls)}
                onClick={() => pick(s)}
              >
                <span class="call mono">{s.call}</span> <span class={`spot-tag ${classNames(i.cls)}`}>{asked === id ? "?" : tagOf(s, i.cls)}</span>
              </button>
            );
          })}
        </div>
        {asked && (
          <p class="spot-ask" role="status">
            {askText(asked.split(" ")[0])}
          </p>
        )}
      </>
    );
  }

  return (
    <aside class="spots-panel panel" aria-label={translate("Spoty")}>
      <div class="spots-head">
        <div class="chips" role="group">
          <button type="button" class="chip" aria-pressed={filter.view === "map"} onClick={() => setFilter({ ...filter, view: "map" })}>
            {translate("Mapa")}
          </button>
          <button type="button" class="chip" aria-pressed={filter.view === "list"} onClick={() => setFilter({ ...filter, view: "list" })}>
            {translate("Lista")}
          </button>
        </div>
        {filter.view === "list" && (
          <button type="button" class="small spot-sort" onClick={() => setFilter({ ...filter, sort: filter.sort === "gain" ? "frequency" : "gain" })}>
            {filter.sort === "gain" ? translate("Korzyść ↓") : "QRG ↑"}
          </button>
        )}
        <button type="button" class="icon-button" aria-expanded={legend} aria-label={translate("Legenda")} title={translate("Legenda")} onClick={() => setLegend(!legend)}>
          ?
        </button>
      </div>
      {legend && <Legend role={props.role} />}
      <SpotFilters items={view.items} filter={filter} setFilter={setFilter} radioBand={props.radioBand} sources={view.sources} feed={view.feed} />
      <div class="spots-body" ref={box}>
        {body}
      </div>
    </aside>
  );
}
