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
