// The backup section of Settings: the folder, each logbook's last backup, and
// the check of one backup. The view is the back end's; nothing is kept here.
import { useEffect, useState } from "preact/hooks";
import { currentLocale, formatNumber, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { Request } from "../ipc";
import { localDate } from "./frames";
import type { ShellApi } from "../shell-api";
import { markBackupsTold, recovered } from "./recovered";

interface BackupLogbook {
  collection: string;
  name: string;
  at: number | null;
  contacts: number | null;
  file: string | null;
  error: string | null;
  /** The last backup stands, but its folder could not be flushed to disk. */
  warning?: string | null;
  holds_key: boolean;
  kit: boolean;
}
interface BackupView {
  folder: string | null;
  logbooks: BackupLogbook[];
}
interface Check {
  ok: boolean;
  text: string;
}

function dayNumber(d: Date): number {
  return Math.round(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
}

/** The time of a backup relative to today, by local calendar days. */
export function dayRelative(at: Date, now: Date): string {
  const days = dayNumber(now) - dayNumber(at);
  if (days <= 0) {
    const time = at.toLocaleTimeString(currentLocale(), { hour: "2-digit", minute: "2-digit", hour12: false });
    return translate("dziś {0}", { 0: time });
  }
  if (days === 1) return translate("wczoraj");
  if (days <= 60) return translate("{0} dni temu", { 0: days });
  return localDate(at);
}

/** A check's outcome: a missing ADIF twin (adif null) still counts as intact. */
export function checkText(checked: { adif: boolean | null; contacts: number }): Check {
  if (checked.adif === false) return { ok: false, text: translate("Kopia jest cała, ale plik ADIF obok był zmieniany.") };
  return { ok: true, text: translate("Kopia nienaruszona · {0} QSO", { 0: formatNumber(checked.contacts) }) };
}

/** The folder dialog for backups: the chosen folder, or null when it was cancelled. */
function pickBackupFolder(): Promise<string | null> {
  return ipc.pick("pick_backup_folder", "backup_folder", { restore: false });
}

/**
 * The first start after a recovery, on the Work page, once: a recovered log has
 * no backups on this computer until a folder is chosen, and says so where the
 * work goes on.
 */
export function RecoveredBackupNote(props: { api: ShellApi }) {
  const { api } = props;
  const collection = api.snapshot.collection?.collection ?? null;
  const [shown, setShown] = useState<"off" | "on" | null>(null);
  const [message, setMessage] = useState("");
  useEffect(() => {
    const r = recovered(collection);
    if (!collection || !r || r.backupsTold) return;
    let alive = true;
    api
      .ungated<BackupView>({ command: "backup" })
      .then((view) => {
        if (!alive) return;
        markBackupsTold(collection);
        if (!view.folder) setShown("off");
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [collection]);
  if (!shown) return null;
  const choose = async () => {
    setMessage("");
    try {
      const folder = await pickBackupFolder();
      if (folder === null) return;
      const view = await api.run<BackupView>({ command: "set_backup_folder", folder });
      if (view.folder) setShown("on");
    } catch (e) {
      setMessage(explainError(e));
    }
  };
  return (
    <div class="panel recovered-backups" role="note">
      {shown === "off" ? (
        <>
          <p>
            <strong>{translate("Kopie są wyłączone.")}</strong>{" "}
            {translate("Dziennik odzyskany na tym komputerze nie ma jeszcze kopii zapasowych. Wybierz folder na innym dysku niż ten komputer.")}
          </p>
          <button type="button" class="primary" disabled={api.busy} onClick={() => void choose()}>
            {translate("Wybierz folder…")}
          </button>
        </>
      ) : (
        <p class="backup-ok">{translate("Kopie zapasowe są włączone.")}</p>
      )}
      <button type="button" class="icon-button" aria-label={translate("Zamknij")} onClick={() => setShown(null)}>
        ×
      </button>
      {message && (
        <p class="error" role="alert">
          {message}
        </p>
      )}
    </div>
  );
}

export function BackupSettings(props: {
  busy: boolean;
  run: <T = unknown>(request: Request) => Promise<T>;
  active: string;
  now?: () => Date;
}) {
  const now = props.now ?? (() => new Date());
  const [view, setView] = useState<BackupView | null>(null);
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState("");
  const [checks, setChecks] = useState<Record<string, Check>>({});
  const off = props.busy || working;

  useEffect(() => {
    props
      .run<BackupView>({ command: "backup" })
      .then(setView)
      .catch(() => undefined);
  }, []);

  const action = async (request: Request) => {
    setWorking(true);
    setMessage("");
    setChecks({});
    try {
      setView(await props.run<BackupView>(request));
    } catch (e) {
      setMessage(explainError(e));
    } finally {
      setWorking(false);
    }
  };

  const choose = async () => {
    let folder: string | null;
    try {
      folder = await pickBackupFolder();
    } catch (e) {
      setMessage(explainError(e));
      return;
    }
    if (folder === null) return;
    await action({ command: "set_backup_folder", folder });
  };

  const check = async (collection: string) => {
    let result: Check;
    try {
      result = checkText(await props.run<{ adif: boolean | null; contacts: number }>({ command: "check_backup", collection }));
    } catch (e) {
      result = { ok: false, text: explainError(e) };
    }
    setChecks((c) => ({ ...c, [collection]: result }));
  };

  const show = () => {
    ipc.invokeWithLogbook("show_backup_folder").catch((e) => setMessage(explainError(e)));
  };

  const toRecovery = (e: Event) => {
    e.preventDefault();
    document.getElementById("settings-recovery")?.scrollIntoView({ behavior: "smooth", block: "start" });
  };

  const folder = view?.folder ?? null;
  return (
    <div class="backup-settings">
      <p class="hint">
        {translate(
          "Kopia każdego dziennika na tym komputerze, robiona sama: w ciągu godziny od zmiany i przy zamykaniu kelvorna. Zostają 3 ostatnie, a obok każdej plik ADIF, który otworzy każdy program. Wybierz dysk zewnętrzny albo folder w sieci, nie ten sam dysk.",
        )}
      </p>
      {folder ? (
        <div class="backup-folder">
          <code title={folder}>{folder}</code>
          <button type="button" class="quiet" disabled={off} onClick={choose}>
            {translate("Zmień…")}
          </button>
          <button type="button" class="quiet" onClick={show}>
            {translate("Pokaż")}
          </button>
          <button type="button" class="quiet" disabled={off} onClick={() => action({ command: "set_backup_folder", folder: null })}>
            {translate("Wyłącz")}
          </button>
        </div>
      ) : (
        <div class="route-actions">
          <span class="hint">{translate("Kopie są wyłączone.")}</span>
          <button type="button" class="primary" disabled={off} onClick={choose}>
            {translate("Wybierz folder…")}
          </button>
        </div>
      )}
      {folder && view && (
        <ul class="backup-logbooks">
          {view.logbooks.map((b) => {
            const result = checks[b.collection];
            return (
              <li key={b.collection}>
                <div class="backup-row">
                  <strong>{b.name}</strong>
                  {b.error ? (
                    <span class="warning">{b.error}</span>
                  ) : (
                    <span class="hint">
                      {b.at != null
                        ? translate("{0} · {1} QSO", { 0: dayRelative(new Date(b.at * 1000), now()), 1: formatNumber(b.contacts ?? 0) })
                        : translate("jeszcze bez kopii")}
                    </span>
                  )}
                  {!b.error && b.warning && (
                    <span class="warning">
                      {translate("Kopia jest zapisana, ale dysk nie potwierdził jej utrwalenia: {0}", { 0: b.warning })}
                    </span>
                  )}
                  {b.at != null && (
                    <button type="button" class="quiet" disabled={off} onClick={() => check(b.collection)}>
                      {translate("Sprawdź")}
                    </button>
                  )}
                </div>
                {result && (
                  <p role="status" class={result.ok ? "hint backup-ok" : "warning"}>
                    {result.ok ? `✓ ${result.text}` : result.text}
                  </p>
                )}
                {b.holds_key && !b.kit && (
                  <p class="warning">
                    {translate("Bez pakietu odzyskiwania ta kopia nie odtworzy dziennika.")}{" "}
                    {b.collection === props.active ? (
                      <a href="#settings-recovery" onClick={toRecovery}>
                        {translate("Zrób pakiet")}
                      </a>
                    ) : (
                      translate("Zrób go, otwierając ten dziennik.")
                    )}
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {folder && (
        <div class="route-actions">
          <p class="hint" role="status">
            {working ? translate("Robię kopię…") : ""}
          </p>
          <button type="button" disabled={off} onClick={() => action({ command: "back_up_now" })}>
            {translate("Zrób kopię teraz")}
          </button>
        </div>
      )}
      {message && (
        <p class="error" role="alert">
          {message}
        </p>
      )}
    </div>
  );
}
