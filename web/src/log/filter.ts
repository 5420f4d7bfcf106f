import { translate } from "../i18n";
import type { Count } from "../types";
import type { TableView } from "./view";

/** The contact filter of the Log page as the back end reads it (rows, map, statistics). */
export interface LogFilter {
  query: string;
  only_new: boolean;
  unconfirmed: boolean;
  confirmed: boolean;
  bands: string[];
  modes: string[];
  activities: string[];
  grid: string;
  ids: string[];
  day: string;
}

/** The filter of a table view, limited to the contacts of a focus when there is one. */
export function logFilter(view: TableView, ids: readonly string[] = []): LogFilter {
  return {
    query: view.query,
    only_new: view.only_new,
    unconfirmed: view.unconfirmed,
    confirmed: view.confirmed,
    bands: view.bands,
    modes: view.modes,
    activities: view.activities,
    grid: view.grid,
    ids: [...ids],
    day: view.day,
  };
}

/**
 * The parts of the Log's filter in force, in the user's words: none when the
 * Log shows every contact. `focus` is the label of a focus, `activities` the
 * work profiles the rows list, for their names.
 */
export function filterParts(view: TableView, focus?: string, activities: readonly Count[] = []): string[] {
  const out: string[] = [];
  if (focus) out.push(focus);
  const query = view.query.trim();
  if (query) out.push(translate("szukane „{0}”", { 0: query }));
  for (const band of view.bands) out.push(translate("pasmo {0}", { 0: band }));
  for (const mode of view.modes) out.push(translate("emisja {0}", { 0: mode }));
  for (const id of view.activities) out.push(translate("profil pracy {0}", { 0: activities.find((a) => a.name === id)?.label ?? id }));
  if (view.only_new) out.push(translate("nowe"));
  if (view.confirmed) out.push(translate("potwierdzone"));
  if (view.unconfirmed) out.push(translate("niepotwierdzone"));
  const grid = view.grid.trim();
  if (grid) out.push(translate("lokator {0}", { 0: grid }));
  if (view.day) out.push(translate("dzień {0}", { 0: view.day }));
  return out;
}
