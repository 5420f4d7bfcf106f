declare const __UI_VERSION__: string;
declare module "virtual:flags" {
  export const FLAGS: Record<string, string>;
}
declare module "virtual:basemap" {
  export const BaseMapLand: GeoJSON.FeatureCollection<GeoJSON.Polygon>;
  export const BaseMapCoast: GeoJSON.Feature<GeoJSON.MultiLineString>;
  export const BaseMapBorders: GeoJSON.Feature<GeoJSON.MultiLineString>;
}
declare module "maplibre-gl/dist/maplibre-gl-csp.js" {
  import maplibregl from "maplibre-gl";
  export default maplibregl;
}
declare module "maplibre-gl/dist/maplibre-gl-csp-worker.js?url" {
  const url: string;
  export default url;
}
