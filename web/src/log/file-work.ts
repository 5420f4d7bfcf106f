// The log's file work: the import after the native open dialog, the ADIF
// export of the checked contacts or the whole filter, the export packages, the
// Cabrillo log, and the country fill the statistics tab offers.
import { useState } from "preact/hooks";
import { formatNumber, plural, translate } from "../i18n";
import { fileName, ipc } from "../ipc";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { RowsView } from "../types";
import { has } from "../capabilities";
import { filterParts, logFilter } from "./filter";
import type { Survey } from "./statistics";
import type { TableView } from "./view";
import type { FileWork } from "./Toolbar";

/** What the file work reads of the Log screen's props. */
export interface FileWorkProps {
  rowPage: string;
  focus: { ids: string[]; label?: string } | null;
  openExport: () => void;
}

export function useFileWork(props: FileWorkProps, api: ShellApi, view: TableView, data: RowsView | null, checked: Set<string>, setError: (text: string) => void) {
  // The file dialogs of the log: the import (after the native open dialog),
  // the Cabrillo log, and the country fill the statistics tab offers.
  const [importPath, setImportPath] = useState<string | null>(null);
  const [cabrillo, setCabrillo] = useState(false);
  const [fill, setFill] = useState<{ survey: Survey; done: (changed: boolean) => void } | null>(null);
  const pickImport = async () => {
    try {
      const path = await ipc.pick("pick_adif", "adif");
      if (path !== null) setImportPath(path);
    } catch (e) {
      setError(explainError(e));
    }
  };
  // The export takes the Log's filter, which outlives restarts: while one is
  // in force the button counts what it writes of the whole log, and the save
  // dialog names the filter.
  const parts = filterParts(view, props.focus?.label, data?.activities);
  const shown = data?.total ?? 0;
  const all = api.snapshot.counts?.active ?? shown;
  const filtered = checked.size === 0 && parts.length > 0;
  const exportAdif = async () => {
    const ids = [...checked];
    try {
      const out = (await ipc.invokeWithLogbook("save_adif", {
        ids,
        filter: logFilter(view, props.focus?.ids),
        count: ids.length > 0 ? ids.length : shown,
        title: filtered
          ? translate("Eksport {0} z {1} łączności do ADIF · filtr: {2}", { 0: formatNumber(shown), 1: formatNumber(all), 2: parts.join(", ") })
          : null,
      })) as { added?: number; path?: string; warning?: unknown } | null;
      if (out && typeof out.path === "string") {
        const saved = { 0: plural(out.added ?? 0, "łączność", "łączności", "łączności"), 1: fileName(out.path) };
        // The file holds the contacts, but its folder was not flushed: the
        // success line says so rather than hide it.
        api.notice(
          typeof out.warning === "string" && out.warning
            ? translate("Zapisano {0} w pliku {1}, ale dysk nie potwierdził jego utrwalenia: {2}", { ...saved, 2: out.warning })
            : translate("Zapisano {0} w pliku {1}.", saved),
        );
      }
    } catch (e) {
      setError(explainError(e));
    }
  };
  const fillFromCallsign = (survey: Survey) => new Promise<boolean>((done) => setFill({ survey, done }));
  // The file work: buttons of their own where the toolbar has room, one "Files" menu where it has not.
  const fileWork: FileWork[] = [];
  if (props.rowPage === "active" && has("adif")) {
    fileWork.push({ label: translate("Importuj plik…"), disabled: api.busy, run: pickImport });
    fileWork.push({
      label:
        checked.size > 0
          ? translate("Eksportuj zaznaczone do ADIF…")
          : filtered
            ? translate("Eksportuj {0} z {1} do ADIF…", { 0: formatNumber(shown), 1: formatNumber(all) })
            : translate("Eksportuj do ADIF…"),
      disabled: api.busy || (data?.total ?? 0) === 0,
      run: exportAdif,
    });
  }
  if (props.rowPage === "active" && has("export_packages")) fileWork.push({ label: translate("Paczki eksportowe"), disabled: api.busy, run: props.openExport });
  if (props.rowPage === "active" && has("cabrillo")) fileWork.push({ label: translate("Cabrillo…"), disabled: api.busy, run: () => setCabrillo(true) });

  return { importPath, setImportPath, cabrillo, setCabrillo, fill, setFill, fillFromCallsign, fileWork };
}
