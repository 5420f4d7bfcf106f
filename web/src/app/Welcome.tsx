// The first-run screen (start a log, prepare to join, recover from a kit); the
// recovery-kit section of Settings is RecoveryKitSettings.tsx. Passphrases live
// only in component state.
import { useMemo, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { fileName, ipc } from "../ipc";
import { CAPABILITIES, shown, type Capabilities, type Capability } from "../capabilities";
import type { Request } from "../ipc";
import { localDateTime } from "./frames";
import { Icon, type IconName } from "./icons";
import { forgetRecovery, rememberRecovery } from "./recovered";

export type Gate = <T = unknown>(request: Request) => Promise<T>;

interface KitHeader {
  collection: string;
  fingerprint: string;
  created_at: string;
}
interface FoundBackup {
  collection: string;
  file: string;
  selection: string;
  created_at: number;
  contacts: number;
  device?: string;
  device_name: string;
}
type Choice = "new" | "join" | "recover";

// Joining needs the pairing screens and recovering the kit: without them a choice would have no way on.
const CHOICES: Array<{ id: Choice; needs?: Capability }> = [{ id: "new" }, { id: "join", needs: "devices_and_sync" }, { id: "recover", needs: "recovery" }];

/** The first-run choices this build offers, in their order. */
export function welcomeChoices(caps: Capabilities = CAPABILITIES): Choice[] {
  return CHOICES.filter((c) => shown(c, caps)).map((c) => c.id);
}

export const PASSPHRASE_MIN = 12;
const EXAMPLE_CLUB = "SP5KAB";
const EXAMPLE_LISTENER = "SP5-1234";

export function defaultComputerName(agent: string): string {
  if (agent.includes("Macintosh") || agent.includes("Mac OS X")) return "Mac";
  if (agent.includes("Windows")) return translate("Komputer z Windows");
  if (agent.includes("Linux")) return translate("Komputer z Linuksem");
  return translate("Mój komputer");
}

/** The 12-character rule counted in code points, as the back end counts it. */
export function passphraseLongEnough(text: string): boolean {
  return Array.from(text).length >= PASSPHRASE_MIN;
}

/** The logbook name `init` gets. */
export function initLogbook(choice: Choice, typed: string, otherExists: boolean): string | null {
  if (choice === "join") return null;
  const name = typed.trim();
  if (name) return name;
  return otherExists ? null : translate("Osobisty");
}

export function WelcomeScreen(props: { busy: boolean; run: Gate; otherExists: boolean; openDevices: () => void; openWork: () => void }) {
  const other = props.otherExists;
  const [choice, setChoice] = useState<Choice>("new");
  const [logName, setLogName] = useState("");
  const [listener, setListener] = useState(false);
  const initialName = useMemo(() => defaultComputerName(navigator.userAgent), []);
  const [computer, setComputer] = useState(initialName);
  const joining = choice === "join";

  const offered: Record<Choice, { icon: IconName; title: string; hint: string }> = {
    new: {
      icon: "book",
      title: translate("Zakładam dziennik"),
      hint: other ? translate("Ten komputer będzie jego pierwszym.") : translate("Pierwszy komputer z kelvornem."),
    },
    join: {
      icon: "devices",
      title: translate("Dołączam ten komputer"),
      hint: other
        ? translate("Dziennik jest już prowadzony na innym komputerze, np. klubowym.")
        : translate("Dziennik mam już na innym komputerze."),
    },
    recover: { icon: "box", title: translate("Odzyskuję dziennik"), hint: translate("Mam pakiet odzyskiwania i jego hasło.") },
  };
  const choices = welcomeChoices().map((id) => ({ id, ...offered[id] }));

  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      await props.run({
        command: "init",
        name: computer.trim(),
        join_device: joining,
        logbook: initLogbook(choice, logName, other),
        listener: !joining && listener,
      });
    } catch {
      return; // the gate has shown the error; the form stays as it is
    }
    if (joining) props.openDevices();
  };

  return (
    <section class="welcome">
      <header class="welcome-hero">
        <Icon name="logo" size={64} class="welcome-logo" />
        <h1>{other ? translate("Kolejny dziennik") : translate("Witaj w kelvornie")}</h1>
        <p>
          {other
            ? translate("Na przykład stacji klubowej albo znaku okolicznościowego.")
            : translate("Twój dziennik łączności — na Twoich komputerach, bez konta w chmurze.")}
        </p>
      </header>
      <div class="welcome-body">
        <div class="welcome-choices" role="radiogroup" aria-label={translate("Od czego zaczynasz")}>
          {choices.map((c) => (
            <label key={c.id} class={`welcome-choice${choice === c.id ? " chosen" : ""}`}>
              <input
                type="radio"
                class="visually-hidden"
                name="welcome-choice"
                value={c.id}
                checked={choice === c.id}
                disabled={props.busy}
                onChange={() => setChoice(c.id)}
              />
              <Icon name={c.icon} size={22} />
              <strong>{c.title}</strong>
              <span class="hint">{c.hint}</span>
            </label>
          ))}
        </div>
        {choice === "recover" ? (
          <RecoverFromKit busy={props.busy} run={props.run} openWork={props.openWork} computerName={computer} />
        ) : (
          <form class="welcome-form" onSubmit={submit}>
            <fieldset disabled={props.busy}>
              <div class="welcome-fields">
                {!joining && (
                  <label>
                    <span>{translate("Nazwa dziennika")}</span>
                    <input
                      value={logName}
                      maxLength={64}
                      required={other}
                      placeholder={other ? translate("np. Klub ") + EXAMPLE_CLUB : translate("Osobisty")}
                      onInput={(e) => setLogName(e.currentTarget.value)}
                    />
                    <span class="hint">
                      {other
                        ? translate("Widoczna na wszystkich urządzeniach tego dziennika.")
                        : translate("Na przykład Twój znak. Widoczna na wszystkich Twoich komputerach.")}
                    </span>
                  </label>
                )}
                <label>
                  <span>{translate("Nazwa tego komputera")}</span>
                  <input
                    value={computer}
                    maxLength={64}
                    required
                    placeholder={translate("np. Laptop terenowy")}
                    onInput={(e) => setComputer(e.currentTarget.value)}
                  />
                  <span class="hint">{translate("Po niej rozpoznasz go na liście urządzeń i przy parowaniu.")}</span>
                </label>
              </div>
              {!joining && (
                <div class="listener-choice">
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={listener}
                      aria-describedby="listener-hint"
                      onChange={(e) => setListener(e.currentTarget.checked)}
                    />
                    <span>{translate("Dziennik nasłuchowca (SWL)")}</span>
                  </label>
                  <p class="hint" id="listener-hint">
                    {translate("Stacje słyszane, nie zrobione — pod numerem nasłuchowca, np. ")}
                    {EXAMPLE_LISTENER}
                    {translate(". Rodzaju dziennika nie zmienisz później.")}
                  </p>
                </div>
              )}
              <ul class="welcome-creates" aria-label={translate("Co powstanie")}>
                {joining ? (
                  <>
                    <li>
                      <strong>{translate("Klucz tego komputera.")}</strong> {translate("Zostaje tylko na nim, w systemowym magazynie kluczy.")}
                    </li>
                    <li>
                      <strong>{translate("Dziennik")}</strong>{" "}
                      {translate("— z nazwą i łącznościami — przyjdzie z komputera, z którym go sparujesz kodem.")}
                    </li>
                  </>
                ) : (
                  <>
                    <li>
                      <strong>{translate("Dziennik z Twoim kluczem.")}</strong>{" "}
                      {translate("Nim potwierdzasz swoje łączności innym krótkofalowcom. Zabezpiecz go pakietem odzyskiwania w Ustawieniach.")}
                    </li>
                    <li>
                      <strong>{translate("Klucz tego komputera.")}</strong> {translate("Zostaje tylko na nim, w systemowym magazynie kluczy.")}
                    </li>
                  </>
                )}
              </ul>
              <button type="submit" class="primary welcome-submit" disabled={!computer.trim()}>
                {props.busy ? translate("Tworzenie kluczy…") : joining ? translate("Przygotuj do parowania") : translate("Załóż dziennik")}
              </button>
            </fieldset>
          </form>
        )}
      </div>
    </section>
  );
}

type BackupChoice = { found: FoundBackup } | { none: true } | null;

export function RecoverFromKit(props: { busy: boolean; run: Gate; openWork: () => void; computerName?: string }) {
  const [kit, setKit] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [computer, setComputer] = useState(props.computerName || translate("Ten komputer"));
  const [header, setHeader] = useState<KitHeader | null>(null);
  const [backup, setBackup] = useState<BackupChoice>(null);

  const chooseKit = async () => {
    let path: string | null;
    try {
      path = await ipc.pick("pick_recovery", "recovery");
    } catch {
      setHeader(null);
      return;
    }
    if (!path) return;
    setKit(path);
    setHeader(null);
    setBackup(null);
    try {
      setHeader(await props.run<KitHeader>({ command: "inspect_recovery", path }));
    } catch {
      setHeader(null);
    }
  };

  const chooseBackup = async () => {
    try {
      const folder = await ipc.pick("pick_backup_folder", "backup_search", { restore: true });
      if (!folder) return;
      const found = await props.run<FoundBackup[]>({ command: "find_backups", folder });
      const match = (Array.isArray(found) ? found : []).find((f) => f.collection === header?.collection);
      setBackup(match ? { found: match } : { none: true });
    } catch {
      setBackup(null);
    }
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    // Kept before the answer: the new snapshot brings the Work page, which reads it, before the request returns.
    const collection = header?.collection ?? null;
    if (collection) rememberRecovery(collection, backup && "found" in backup ? (backup.found.device ?? null) : null);
    try {
      await props.run({
        command: "restore_recovery",
        path: kit,
        passphrase,
        name: computer,
        backup: backup && "found" in backup ? backup.found.file : null,
      });
    } catch {
      if (collection) forgetRecovery(collection);
      return;
    }
    setPassphrase("");
    // The log is back: work goes on where it is done, and the devices page can tell the earlier computer.
    props.openWork();
  };

  return (
    <form class="recovery-restore" onSubmit={submit}>
      <fieldset disabled={props.busy}>
        <div class="recovery-file">
          <button type="button" onClick={chooseKit}>
            {kit ? translate("Wybierz inny plik…") : translate("Wybierz plik pakietu…")}
          </button>
          {kit && <span class="mono">{fileName(kit)}</span>}
        </div>
        {header && (
          <p class="success">
            {translate("Pakiet kolekcji o odcisku")} <code>{header.fingerprint}</code>
            {translate(", zapisany")} {localDateTime(new Date(header.created_at))}.
          </p>
        )}
        <label>
          <span>{translate("Hasło do pakietu")}</span>
          <input type="password" autoComplete="current-password" required value={passphrase} onInput={(e) => setPassphrase(e.currentTarget.value)} />
        </label>
        <label>
          <span>{translate("Nazwa tego komputera")}</span>
          <input required maxLength={64} value={computer} onInput={(e) => setComputer(e.currentTarget.value)} />
        </label>
        {header && (
          <div class="recovery-file">
            <button type="button" onClick={chooseBackup}>
              {backup ? translate("Wybierz inny folder…") : translate("Wybierz folder kopii zapasowej…")}
            </button>
            {backup && "found" in backup && (
              <span>
                {translate("Kopia z {0} · {1} QSO · {2}", {
                  0: localDateTime(new Date(backup.found.created_at * 1000)),
                  1: formatNumber(backup.found.contacts),
                  2: backup.found.device_name,
                })}
              </span>
            )}
            {backup && "none" in backup && <span class="warning">{translate("W tym folderze nie ma kopii tego dziennika.")}</span>}
          </div>
        )}
        <p class="hint">
          {translate("Ten komputer dostanie")} <strong>{translate("własne, nowe klucze")}</strong>
          {backup && "found" in backup
            ? translate(", uprawnione odzyskanym kluczem dziennika. Łączności wrócą z kopii zapasowej.")
            : translate(
                ", uprawnione odzyskanym kluczem dziennika. Łączności nie ma w pakiecie — wrócą z kopii zapasowej, z innego komputera przy synchronizacji albo z importu ADIF.",
              )}
        </p>
        <button type="submit" class="primary" disabled={!kit}>
          {translate("Odzyskaj dziennik")}
        </button>
      </fieldset>
    </form>
  );
}
