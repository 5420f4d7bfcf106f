// The Log table's saved view, one per collection. Anything damaged reads as the default.
export interface TableView {
  query: string;
  only_new: boolean;
  confirmed: boolean;
  unconfirmed: boolean;
  bands: string[];
  modes: string[];
  activities: string[];
  grid: string;
  day: string;
  sort: "time" | "call" | "band" | "mode";
  descending: boolean;
}

export const DEFAULT_VIEW: TableView = {
  query: "",
  only_new: false,
  confirmed: false,
  unconfirmed: false,
  bands: [],
  modes: [],
  activities: [],
  grid: "",
  day: "",
  sort: "time",
  descending: true,
};

/** Whether the view narrows the list: a search, a mark, a facet, a locator or a day; the order does not. */
export function filterApplied(v: TableView): boolean {
  return Boolean(v.query.trim() || v.only_new || v.confirmed || v.unconfirmed || v.bands.length || v.modes.length || v.activities.length || v.grid.trim() || v.day);
}

const key = (collection: string) => `kelvorn.table.v2:${collection}`;
const SORTS = ["time", "call", "band", "mode"];

export function parseView(raw: string | null): TableView {
  let v: unknown;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    return { ...DEFAULT_VIEW };
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return { ...DEFAULT_VIEW };
  const o = v as Record<string, unknown>;
  const text = (k: keyof TableView) => (typeof o[k] === "string" ? (o[k] as string) : (DEFAULT_VIEW[k] as string));
  const flag = (k: keyof TableView) => (typeof o[k] === "boolean" ? (o[k] as boolean) : (DEFAULT_VIEW[k] as boolean));
  const list = (k: keyof TableView) => (Array.isArray(o[k]) ? (o[k] as unknown[]).filter((x): x is string => typeof x === "string") : []);
  return {
    query: text("query"),
    only_new: flag("only_new"),
    confirmed: flag("confirmed"),
    unconfirmed: flag("unconfirmed"),
    bands: list("bands"),
    modes: list("modes"),
    activities: list("activities"),
    grid: text("grid"),
    day: text("day"),
    sort: SORTS.includes(o.sort as string) ? (o.sort as TableView["sort"]) : "time",
    descending: flag("descending"),
  };
}

export function loadView(collection: string): TableView {
  try {
    return parseView(window.localStorage.getItem(key(collection)));
  } catch {
    return { ...DEFAULT_VIEW };
  }
}
export function saveView(collection: string, view: TableView): void {
  try {
    window.localStorage.setItem(key(collection), JSON.stringify(view));
  } catch {
    /* a view preference */
  }
}

