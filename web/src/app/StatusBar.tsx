// The status bar: the UTC clock, the key hints, the work running beside the
// page, and the chips of the backup, what's new, a newer version and services.
import { useEffect, useState } from "preact/hooks";
import { currentLocale, translate } from "../i18n";
import { LANE_LABEL, shortcutLabel, type Lane } from "./shell-state";
import { statusNotices } from "./status";
import { openConfirmations } from "../log/ConfirmationsDialog";
import { ServiceStatus } from "../confirm/ServiceStatus";
import { useProgress } from "../log/Progress";
import { progressShare } from "../log/files";

export function StatusBar(props: {
  backupWarning?: string;
  openBackup: () => void;
  whatsNew?: () => void;
  newer?: string;
  openUpdates: () => void;
  /** The data version the service button follows; absent when the services are not offered. */
  services?: number;
  /** The lanes whose long work runs now. */
  running: Lane[];
}) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = window.setInterval(() => setNow(new Date()), 1000);
    return () => window.clearInterval(t);
  }, []);
  const clock = new Intl.DateTimeFormat(currentLocale(), {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
    timeZone: "UTC",
  }).format(now);
  const hint = (s: { key: string; shift?: boolean }, text: string) => (
    <span class="key-hint">
      <kbd>{shortcutLabel(s)}</kbd> {text}
    </span>
  );
  return (
    <footer class="status-bar" aria-label={translate("Pasek stanu")}>
      <span class="clock">{clock} UTC</span>
      <span class="hints" aria-hidden="true">
        {hint({ key: "k" }, translate("polecenia"))}
        {hint({ key: "1–4" }, translate("widoki"))}
        {hint({ key: "s", shift: true }, translate("profil"))}
        {hint({ key: "," }, translate("ustawienia"))}
      </span>
      <span class="notices">
        {props.running.length > 0 && <RunningJobs lanes={props.running} />}
        {statusNotices({ backupWarning: Boolean(props.backupWarning), whatsNew: Boolean(props.whatsNew), newer: Boolean(props.newer) }).map((n) =>
          n === "backup" ? (
            <button type="button" key={n} class="chip warning-chip" title={props.backupWarning} onClick={props.openBackup}>
              {translate("Kopia zapasowa")}
            </button>
          ) : n === "whats-new" ? (
            <button type="button" key={n} class="chip" onClick={props.whatsNew}>
              {translate("Co nowego")}
            </button>
          ) : (
            <button type="button" key={n} class="chip update-chip" title={translate("Nowe wersje")} onClick={props.openUpdates}>
              {/* The version comes from the update server: one line, cut, never markup. */}
              <span class="one-line">{translate("Nowa wersja {0}", { 0: props.newer! })}</span>
            </button>
          ),
        )}
        {props.services !== undefined && <ServiceStatus version={props.services} open={() => openConfirmations({ rows: [] })} />}
      </span>
    </footer>
  );
}

/** What runs beside the page, with the latest progress it reported: it stays in sight when its dialog is closed. */
function RunningJobs(props: { lanes: Lane[] }) {
  const event = useProgress(true);
  const share = event ? progressShare(event) : null;
  const names = props.lanes.map((l) => translate(LANE_LABEL[l])).join(", ");
  return (
    <span class="chip running-jobs" role="status">
      {translate("W toku: {0}", { 0: names })}
      {share && props.lanes.includes("files") ? ` · ${translate(share.label)} ${Math.round(share.value * 100)}%` : ""}
    </span>
  );
}
