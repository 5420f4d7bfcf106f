// The update check's section of Settings and the page's copy of the update view.
import { useEffect, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";

export interface UpdateView {
  enabled: boolean;
  current: string;
  latest: string | null;
  newer: boolean;
  url: string | null;
}
export interface Hosts {
  update: boolean;
  map: boolean;
  /** The web site's address as the build names it; empty when it names none. */
  site: string;
  /** Whether the build names a support page. */
  support: boolean;
  /** The download host of published programs and directories; null when the build names none. */
  programs: string | null;
  /** The QRZ logbook API's host, which the key's help names; empty when unknown. */
  qrz_logbook: string;
}

let hosts: Promise<Hosts> | null = null;
/** Which outside addresses the back end names; asked once per page. */
export function configuredHosts(): Promise<Hosts> {
  if (!hosts) {
    hosts = ipc
      .invoke("configured_hosts")
      .then((a) => {
        const v = (a ?? {}) as Partial<Hosts>;
        return {
          update: v.update === true,
          map: v.map === true,
          site: typeof v.site === "string" ? v.site : "",
          support: v.support === true,
          programs: typeof v.programs === "string" && v.programs !== "" ? v.programs : null,
          qrz_logbook: typeof v.qrz_logbook === "string" ? v.qrz_logbook : "",
        };
      })
      .catch(() => ({ update: false, map: false, site: "", support: false, programs: null, qrz_logbook: "" }));
  }
  return hosts;
}

export function useHosts(): Hosts | null {
  const [value, setValue] = useState<Hosts | null>(null);
  useEffect(() => {
    let alive = true;
    void configuredHosts().then((h) => alive && setValue(h));
    return () => {
      alive = false;
    };
  }, []);
  return value;
}

// The page's copy of the last update view, shared by the shell's chip and Settings.
let current: UpdateView | null = null;
const listeners = new Set<(v: UpdateView | null) => void>();
export function setUpdateView(v: UpdateView | null): void {
  current = v;
  for (const f of listeners) f(v);
}
export function useUpdateView(): UpdateView | null {
  const [v, setV] = useState(current);
  useEffect(() => {
    listeners.add(setV);
    setV(current);
    return () => void listeners.delete(setV);
  }, []);
  return v;
}

export function UpdateSettings() {
  const h = useHosts();
  const view = useUpdateView();
  const [checking, setChecking] = useState(false);
  const [failed, setFailed] = useState("");
  const [checkedNow, setCheckedNow] = useState(false);
  if (!h) return null;
  if (!h.update) return <p class="muted">{translate("Ta wersja programu nie sprawdza nowych wersji.")}</p>;
  const enabled = view ? view.enabled : true;

  const toggle = async (on: boolean) => {
    try {
      setUpdateView(await ipc.sendRequest<UpdateView>({ command: "set_update_check", enabled: on }));
    } catch (e) {
      setFailed(explainError(e));
    }
  };
  const checkNow = async () => {
    setChecking(true);
    setFailed("");
    try {
      setUpdateView(await ipc.sendRequest<UpdateView>({ command: "check_update", now: true }));
      setCheckedNow(true);
    } catch (e) {
      setFailed(explainError(e));
      setCheckedNow(false);
    } finally {
      setChecking(false);
    }
  };

  let status = "";
  if (failed) status = translate("Nie udało się sprawdzić: {0}", { 0: failed });
  else if (view?.latest && (enabled || checkedNow))
    status = view.newer
      ? translate("Dostępna jest wersja {0}; masz {1}.", { 0: view.latest, 1: view.current })
      : translate("Masz najnowszą wersję ({0}).", { 0: view.current });

  return (
    <div class="update-settings">
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => void toggle(e.currentTarget.checked)} />
        <span>{translate("Sprawdzaj nowe wersje")}</span>
      </label>
      <p class="hint">
        {translate(
          "Raz dziennie program pyta serwer o najnowszą wersję, wysyłając tylko numer swojej wersji i system operacyjny — bez znaku, identyfikatora i danych dziennika. Serwer liczy zapytania według wersji, systemu i kraju; kraj wynika z adresu sieciowego, którego nie zapisuje.",
        )}
      </p>
      <div class="route-actions">
        <p class="update-status" role="status">
          {status}
        </p>
        <button type="button" disabled={checking} onClick={checkNow}>
          {checking ? translate("Sprawdzanie…") : translate("Sprawdź teraz")}
        </button>
      </div>
    </div>
  );
}
