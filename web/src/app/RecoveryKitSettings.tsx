// The recovery-kit section of Settings: the one key that cannot be made again,
// saved under a passphrase. The passphrase lives only in component state.
import { useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import { fileName, ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine } from "./frames";
import { PASSPHRASE_MIN, passphraseLongEnough } from "./Welcome";

interface SavedKit {
  path: string;
  header: { fingerprint: string };
}

export function RecoveryKitSettings(props: { busy: boolean }) {
  const [passphrase, setPassphrase] = useState("");
  const [repeat, setRepeat] = useState("");
  const [result, setResult] = useState<SavedKit | null>(null);
  const [error, setError] = useState("");
  const differ = repeat !== "" && repeat !== passphrase;

  const submit = async (e: Event) => {
    e.preventDefault();
    setResult(null);
    setError("");
    try {
      const answer = (await ipc.invokeWithLogbook("save_recovery", { passphrase })) as SavedKit | null;
      if (!answer) return;
      setResult(answer);
      setPassphrase("");
      setRepeat("");
    } catch (err) {
      setError(explainError(err));
    }
  };

  return (
    <form class="recovery-export" onSubmit={submit}>
      <p class="hint">
        {translate(
          "Jedyny klucz, którego nie da się wytworzyć ponownie. Bez niego dziennik działa dalej na wszystkich komputerach, ale nikt już nie doda kolejnego ani nie odłączy skradzionego. Pakiet",
        )}{" "}
        <strong>{translate("nie zawiera łączności")}</strong>{" "}
        {translate("— te chroni drugi komputer, kopia zapasowa albo eksport ADIF.")}
      </p>
      <fieldset disabled={props.busy} class="recovery-fields">
        <label>
          <span>{translate("Hasło · co najmniej 12 znaków")}</span>
          <input type="password" autoComplete="new-password" required minLength={PASSPHRASE_MIN} value={passphrase} onInput={(e) => setPassphrase(e.currentTarget.value)} />
        </label>
        <label>
          <span>{translate("Powtórz hasło")}</span>
          <input type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
        </label>
      </fieldset>
      <div class="recovery-actions">
        <span class="hint">
          {differ
            ? translate("Hasła się różnią.")
            : translate("Zapomnianego hasła nie da się obejść. Plik trzymaj poza tym komputerem, osobno od hasła.")}
        </span>
        <button type="submit" class="primary" disabled={props.busy || differ || !passphraseLongEnough(passphrase) || repeat !== passphrase}>
          {translate("Zapisz pakiet…")}
        </button>
      </div>
      <ErrorLine text={error} />
      {result && (
        <p class="success" role="status">
          {translate("Zapisano")} {fileName(result.path)}
          {translate(". Odcisk dziennika:")} <code class="fingerprint">{result.header.fingerprint}</code>.
        </p>
      )}
    </form>
  );
}

export const RECOVERY_PENDING_NOTE = pl("Pakiet tworzy komputer, który założył dziennik — tylko on ma klucz do zabezpieczenia.");
