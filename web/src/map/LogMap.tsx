// The map view of the Log page: located contacts as squares or station dots,
// coloured by confirmation, with the locator grid and the cell under the pointer.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { GeoJSONSource, Map as RendererMap, Popup } from "maplibre-gl";
import { pl, translate } from "../i18n";
import { ipc } from "../ipc";
import { useIsDark } from "../app/theme";
import { displayLocator, gridLines, locatorBounds, locatorOfPoint } from "../locator";
import { PALETTES, WORLD_BOUNDS, allPaints, gridLevel, style } from "./style";
import { createMap, keepBuiltIn, maplibregl, recolour, registerSchemes } from "./runtime";
import { cellPolygon, fitBounds, groupFeatures, groupRows, type MapData, type MapLayer } from "./groups";

export { PALETTES, allPaints, gridLevel, style, keepBuiltIn, locatorBounds };

registerSchemes();

const EMPTY: GeoJSON.FeatureCollection = { type: "FeatureCollection", features: [] };

export const NO_WEBGL = pl(
  "To okno nie udostępnia grafiki WebGL, więc mapy nie da się narysować. Kwadraty i stacje są dostępne na liście poniżej.",
);

function setData(map: RendererMap, id: string, data: GeoJSON.GeoJSON): void {
  (map.getSource(id) as GeoJSONSource | undefined)?.setData(data);
}

function inFormField(): boolean {
  const el = document.activeElement;
  if (!el) return false;
  return Boolean(el.closest("input, textarea, select, dialog")) || document.querySelector("dialog[open]") !== null;
}

export interface LogMapProps {
  data: MapData;
  selected?: string | null;
  myGrid?: string;
  layer: MapLayer;
  confirmations?: boolean;
  place?: string;
  onPlace: (key: string) => void;
  /** The detailed map may be used: switched on and a download host configured. */
  detailed: boolean;
  children?: ComponentChildren;
}

export default function LogMap(props: LogMapProps) {
  const confirmations = props.confirmations ?? true;
  const place = props.place ?? "";
  const myGrid = props.myGrid ?? "";
  const dark = useIsDark();
  const box = useRef<HTMLDivElement>(null);
  const mapRef = useRef<RendererMap | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [noWebgl, setNoWebgl] = useState(false);
  const [detail, setDetail] = useState(props.detailed);
  const [hover, setHover] = useState<{ text: string; x: number; y: number } | null>(null);
  const onPlace = useRef(props.onPlace);
  onPlace.current = props.onPlace;

  const { groups, invalid } = useMemo(() => groupRows(props.data.stations ?? [], props.layer), [props.data, props.layer]);

  useEffect(() => {
    const container = box.current!;
    const map = createMap({
      container,
      style: style(dark ? PALETTES.dark : PALETTES.light, props.detailed),
      bounds: WORLD_BOUNDS,
      renderWorldCopies: true,
      attributionControl: false,
      dragRotate: false,
      pitchWithRotate: false,
      touchPitch: false,
      maxPitch: 0,
      minZoom: 0,
      maxZoom: 12,
    });
    if (!map) {
      setNoWebgl(true);
      return;
    }
    mapRef.current = map;
    // The renderer's handle, for inspection from the developer tools and the screen tests.
    Object.defineProperty(container, "kelvornMap", { value: map, configurable: true });
    map.touchZoomRotate.disableRotation();
    map.keyboard.disableRotation();
    if (props.detailed) keepBuiltIn(map, () => setDetail(false));

    let popup: Popup | null = null;
    let hoverCell: ReturnType<typeof locatorBounds> = undefined;
    let hoverText = "";
    const placeLabel = () => {
      if (!hoverCell) return setHover(null);
      const p = map.project([hoverCell.lon + hoverCell.width, hoverCell.lat]);
      setHover({ text: hoverText, x: p.x, y: p.y });
    };
    const clearHover = () => {
      hoverCell = undefined;
      setData(map, "hover", EMPTY);
      setHover(null);
    };
    const drawGrid = () => {
      const level = gridLevel(map.getZoom());
      if (!level) {
        setData(map, "grid", EMPTY);
        clearHover();
        return;
      }
      const b = map.getBounds();
      const lines = gridLines(level, { west: b.getWest(), east: b.getEast(), south: b.getSouth(), north: b.getNorth() });
      setData(map, "grid", { type: "Feature", properties: {}, geometry: { type: "MultiLineString", coordinates: lines } });
    };
    map.on("load", () => {
      setLoaded(true);
      drawGrid();
    });
    map.on("moveend", drawGrid);
    map.on("move", placeLabel);
    map.on("mousemove", (e) => {
      const level = gridLevel(map.getZoom());
      if (!level) return clearHover();
      const lon = ((((e.lngLat.lng + 180) % 360) + 360) % 360) - 180;
      hoverText = locatorOfPoint(lon, e.lngLat.lat, level);
      hoverCell = locatorBounds(hoverText);
      hoverText = displayLocator(hoverText);
      if (!hoverCell) return clearHover();
      // The outline is drawn in the world copy under the pointer.
      const shift = e.lngLat.lng - lon;
      setData(map, "hover", { type: "Feature", properties: {}, geometry: cellPolygon({ ...hoverCell, lon: hoverCell.lon + shift }) });
      hoverCell = { ...hoverCell, lon: hoverCell.lon + shift };
      placeLabel();
    });
    map.getCanvas().addEventListener("mouseleave", clearHover);
    for (const layer of ["squares", "stations"]) {
      map.on("click", layer, (e) => {
        const key = e.features?.[0]?.properties?.grid;
        if (typeof key === "string") onPlace.current(key);
      });
      map.on("mousemove", layer, (e) => {
        map.getCanvas().style.cursor = "pointer";
        const label = e.features?.[0]?.properties?.label;
        if (typeof label !== "string") return;
        if (!popup) popup = new maplibregl.Popup({ closeButton: false, closeOnClick: false, offset: 8, className: "map-popup" });
        popup.setLngLat(e.lngLat).setText(label).addTo(map);
      });
      map.on("mouseleave", layer, () => {
        map.getCanvas().style.cursor = "";
        popup?.remove();
      });
    }
    return () => {
      mapRef.current = null;
      map.remove();
    };
  }, []);

  // Contacts and the own station.
  useEffect(() => {
    const map = mapRef.current;
    if (!map || !loaded) return;
    const features = groupFeatures(groups, props.layer, place, confirmations);
    setData(map, "squares", props.layer === "grids" ? features : EMPTY);
    setData(map, "stations", props.layer === "stations" ? features : EMPTY);
    const own = locatorBounds(myGrid);
    setData(map, "own", own ? { type: "Feature", properties: {}, geometry: { type: "Point", coordinates: [own.lon + own.width / 2, own.lat + own.height / 2] } } : EMPTY);
  }, [loaded, groups, props.layer, place, confirmations, myGrid]);

  useEffect(() => {
    const map = mapRef.current;
    if (map) recolour(map, dark, detail);
  }, [dark]);

  // A row chosen in the table chooses its place when none is chosen.
  useEffect(() => {
    if (!props.selected || place) return;
    const g = groups.find((x) => x.rows.some((r) => r.row.id === props.selected));
    if (g) onPlace.current(g.key);
  }, [props.selected]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && place && !inFormField()) onPlace.current("");
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [place]);

  const fitGroups = () => {
    const map = mapRef.current;
    if (!map) return;
    const b = fitBounds(groups.map((g) => g.cell));
    if (b) map.fitBounds(b, { padding: 40, maxZoom: 7, duration: 300 });
    else map.fitBounds(WORLD_BOUNDS, { duration: 300 });
  };

  const located = props.data.total - props.data.unlocated - invalid;
  const confirmedGroups = groups.filter((g) => g.confirmed).length;
  const tips = [
    props.layer === "grids"
      ? translate("Kwadrat to pole lokatora 2° × 1° (w Polsce ok. 137 × 111 km), nie pozycja stacji.")
      : translate("Punkt to środek zapisanego lokatora: przy 6 znakach ok. 5 × 5 km, przy 4 znakach nawet 90 km od stacji."),
    translate("Lokator z QRZ lub HamQTH to zwykle adres domowy, nie miejsce pracy /P."),
  ];
  if (locatorBounds(myGrid))
    tips.push(
      dark
        ? translate("Biały punkt: bieżąca stacja {0}.", { 0: displayLocator(myGrid.trim()) })
        : translate("Czarny punkt: bieżąca stacja {0}.", { 0: displayLocator(myGrid.trim()) }),
    );
  tips.push(
    detail
      ? translate("Podkład: Natural Earth, szczegóły z internetu: © współtwórcy OpenStreetMap.")
      : translate("Podkład: Natural Earth."),
  );

  return (
    <div class={`log-map ${place ? "with-place" : ""}`}>
      <div class="map-area">
        <div
          class="map-canvas"
          ref={box}
          role="region"
          aria-label={translate("Mapa QSO; przeciągnij, aby przesunąć; kółko, gest lub plus i minus zmieniają skalę")}
          hidden={noWebgl}
        />
        {noWebgl && <p class="map-no-webgl">{translate(NO_WEBGL)}</p>}
        {!noWebgl && (
          <div class="map-controls">
            <button type="button" class="small" onClick={fitGroups}>
              {translate("Dopasuj do QSO")}
            </button>
            <button type="button" class="small" onClick={() => mapRef.current?.fitBounds(WORLD_BOUNDS, { duration: 300 })}>
              {translate("Świat")}
            </button>
            <button type="button" class="small" aria-label={translate("Powiększ mapę")} onClick={() => mapRef.current?.zoomIn()}>
              +
            </button>
            <button type="button" class="small" aria-label={translate("Pomniejsz mapę")} onClick={() => mapRef.current?.zoomOut()}>
              −
            </button>
          </div>
        )}
        {hover && (
          <span class="map-cell-label mono" ref={(el) => {
              if (el) el.style.transform = `translate(${hover.x}px, ${hover.y}px) translate(-100%, -100%)`;
            }}>
            {hover.text}
          </span>
        )}
        {detail && !noWebgl && (
          <button type="button" class="map-credit" onClick={() => void ipc.invoke("open_map_copyright").catch(() => undefined)}>
            {translate("© współtwórcy OpenStreetMap")}
          </button>
        )}
      </div>
      <div class="map-legend">
        <span>{translate("{0} z pozycją · {1} bez poprawnego lokatora", { 0: located, 1: props.data.unlocated + invalid })}</span>
        {confirmations && groups.length > 0 && (
          <span class="map-key">
            <span class="swatch confirmed" /> {translate("potwierdzone: {0} z {1}", { 0: confirmedGroups, 1: groups.length })}{" "}
            <span class="swatch worked" /> {translate("tylko pracowane")}
          </span>
        )}
        <span>
          {translate("Wybierz kwadrat lub stację, aby zobaczyć łączności.")}{" "}
          <span class="info-mark" title={tips.join(" ")} aria-label={tips.join(" ")}>
            {"i"}
          </span>
        </span>
      </div>
      <div class={noWebgl ? "map-places" : "map-places visually-hidden"} role="group" aria-label={translate("Miejsca na mapie")}>
        {groups.map((g) => (
          <button type="button" class="small" key={g.key} aria-pressed={g.key === place} onClick={() => props.onPlace(g.key)}>
            {translate("{0}: {1} QSO, stacje: {2}", { 0: g.key, 1: g.count, 2: g.rows.length })}
          </button>
        ))}
      </div>
      {props.children && <div class="map-place-list">{props.children}</div>}
    </div>
  );
}

