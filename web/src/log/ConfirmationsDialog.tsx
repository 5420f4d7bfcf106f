// The confirmations dialog: one tab per way of confirming contacts — by hand,
// the three services and the QSL file (QslFileTab.tsx).
import { useEffect, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { QsoView } from "../types";
import { currentQso } from "../types";
import { ModalDialog } from "../app/frames";
import { has } from "../capabilities";
import { QRZ_SITE_LABEL, ownCalls, selectedLine, startTab, storeTab, storedTab, tabKeys, type TabKey } from "../confirm/services";
import { LotwTab } from "../confirm/LotwTab";
import { EqslTab } from "../confirm/EqslTab";
import { QrzLogbookTab } from "../confirm/QrzLogbookTab";
import { ManualConfirmation } from "../confirm/ManualConfirmation";
import { QslFileTab } from "./QslFileTab";

/** What the log page passes: ticked ids, or its whole filter with the count. */
export type ConfirmationsScope = { ids: string[] } | { filter: unknown; count: number };

export type ConfirmationsTab = TabKey;

export interface ConfirmationsRequest {
  rows: QsoView[];
  scope?: ConfirmationsScope;
  tab?: ConfirmationsTab;
  /** A QSL file to open at once (nothing opens the dialog so yet). */
  file?: string;
}

/** The window event that opens the dialog, its detail a ConfirmationsRequest. */
export const CONFIRMATIONS_EVENT = "kelvorn-confirmations";

export function openConfirmations(request: ConfirmationsRequest): void {
  window.dispatchEvent(new CustomEvent(CONFIRMATIONS_EVENT, { detail: request }));
}

function tabLabel(k: TabKey): string {
  if (k === "manual") return translate("Ręcznie");
  if (k === "file") return translate("Plik QSL");
  return k === "lotw" ? "LoTW" : k === "eqsl" ? "eQSL" : QRZ_SITE_LABEL;
}

/** The Settings section of each service tab. */
const SETTINGS_SECTION: Partial<Record<TabKey, string>> = { lotw: "settings-lotw", eqsl: "settings-eqsl", qrz: "settings-qrz-logbook" };

function contactLine(view: QsoView): string {
  return selectedLine(view.id, currentQso(view));
}

export function ConfirmationsDialog(props: {
  api: ShellApi;
  request: ConfirmationsRequest;
  /** Closed while a service's job runs: kept, out of sight, until it is opened again. */
  hidden?: boolean;
  /** A tab asked for when the kept dialog is shown again. */
  asked?: { tab: TabKey; n: number };
  listener: boolean;
  onClose: () => void;
  openSettingsAt?: (section: string) => void;
}) {
  const { api, request } = props;
  const services = has("reviews_and_confirmations");
  const present = tabKeys(props.listener, request.scope !== undefined, services, has("qsl_files"));
  const [tab, setTab] = useState<TabKey | null>(() => {
    const wanted = startTab({
      file: request.file !== undefined,
      listener: props.listener,
      scope: request.scope !== undefined,
      asked: request.tab,
      stored: storedTab(),
    });
    return present.includes(wanted) || wanted === "file" ? wanted : (present[0] ?? null);
  });
  // Only the by-hand and file tabs hold the dialog while they work: the services'
  // jobs run in lanes of their own beside the page, so their tabs stay mounted
  // once opened (a job's outcome lands in its tab) and the dialog may close.
  const [working, setWorking] = useState(false);
  const [visited, setVisited] = useState<Set<TabKey>>(() => new Set(tab ? [tab] : []));
  const [notice, setNotice] = useState("");
  const title = request.rows.length > 0 || request.scope ? translate("Potwierdź łączności") : translate("Potwierdzenia");
  const close = () => {
    if (api.busy || working) return;
    props.onClose();
    api.bump();
  };
  const choose = (k: TabKey) => {
    setNotice("");
    storeTab(k);
    setTab(k);
    setVisited((v) => (v.has(k) ? v : new Set([...v, k])));
  };
  useEffect(() => {
    if (props.asked && present.includes(props.asked.tab)) choose(props.asked.tab);
  }, [props.asked?.n]);
  const openSettings = (section: string) => {
    if (api.busy || working) return;
    props.onClose();
    api.bump();
    props.openSettingsAt?.(section);
  };
  const filterScope = request.scope && "filter" in request.scope ? request.scope : null;
  const scopeIds = request.scope && "ids" in request.scope ? request.scope.ids : [];
  // Never an empty id list: the back end refuses it; without a scope the selection is left out.
  const selection: Record<string, unknown> | undefined =
    scopeIds.length > 0 ? { ids: scopeIds } : filterScope ? { filter: filterScope.filter } : undefined;
  const scopeCount = request.scope ? ("ids" in request.scope ? request.scope.ids.length : request.scope.count) : null;
  const calls = [...new Set(request.rows.map((r) => currentQso(r)?.call).filter((c): c is string => Boolean(c)))];
  const serviceProps = {
    ids: scopeIds,
    selection,
    scopeCount,
    quiet: api.quiet,
    setWorking: () => undefined,
  };
  const kept = (k: TabKey) => visited.has(k);
  return (
    <ModalDialog title={title} onClose={close} className="confirmations" hidden={props.hidden}>
      {request.file === undefined && present.length > 0 && (
        <div class="tab-bar" role="group" aria-label={translate("Sposób potwierdzania")}>
          {present.map((k) => (
            <button type="button" key={k} aria-pressed={tab === k} disabled={working} onClick={() => choose(k)}>
              {tabLabel(k)}
            </button>
          ))}
        </div>
      )}
      {props.listener && request.file === undefined && (
        <p class="hint">
          {translate("Nasłuch potwierdza karta QSL albo eQSL. LoTW, Logbook QRZ i plik QSL z kelvorna potwierdzają tylko łączności dwustronne.")}
        </p>
      )}
      {filterScope && <p>{translate("Wybrane QSO: {0} — wszystkie w filtrze", { 0: String(filterScope.count) })}</p>}
      {request.rows.length > 0 && (
        <details class="confirmations-selected">
          <summary>
            {translate("Wybrane QSO:")} {request.rows.length} · {calls.join(", ")}
          </summary>
          <ul>
            {request.rows.map((r) => (
              <li key={r.id} class="mono">
                {contactLine(r)}
              </li>
            ))}
          </ul>
        </details>
      )}
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      {tab === "manual" && selection && (
        <ManualConfirmation key="manual" selection={selection} quiet={api.quiet} notice={setNotice} setWorking={setWorking} />
      )}
      {kept("lotw") && (
        <div class="service-tab" hidden={tab !== "lotw"}>
          <LotwTab key="lotw" {...serviceProps} openSettings={() => openSettings(SETTINGS_SECTION.lotw!)} />
        </div>
      )}
      {kept("eqsl") && (
        <div class="service-tab" hidden={tab !== "eqsl"}>
          <EqslTab key="eqsl" {...serviceProps} openSettings={() => openSettings(SETTINGS_SECTION.eqsl!)} />
        </div>
      )}
      {kept("qrz") && (
        <div class="service-tab" hidden={tab !== "qrz"}>
          <QrzLogbookTab
            key="qrz"
            {...serviceProps}
            ownCalls={ownCalls(request.rows.map((r) => currentQso(r)?.station_callsign))}
            openSettings={() => openSettings(SETTINGS_SECTION.qrz!)}
          />
        </div>
      )}
      {tab === "file" && (
        <QslFileTab api={api} rows={request.rows} filterScope={filterScope !== null} working={working} setWorking={setWorking} />
      )}
    </ModalDialog>
  );
}
