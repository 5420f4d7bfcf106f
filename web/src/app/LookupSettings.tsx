// The call-sign directory accounts: connect (the log-in is tried before
// anything is stored), change the password, disconnect. The password lives only
// in this component's state while it is typed, and is emptied after every try.
import { useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { LookupStatus } from "../types";

type Provider = LookupStatus["provider"];

const DIRECTORIES: ReadonlyArray<{ provider: Provider; name: string; note: string }> = [
  {
    provider: "qrz",
    name: "QRZ",
    note: pl("Bez płatnej subskrypcji QRZ XML Data odpowiedź jest niepełna — brakuje lokatora, stref CQ/ITU, IOTA i e-maila; imię, QTH i kraj zwykle dochodzą."),
  },
  { provider: "ham_qth", name: "HamQTH", note: pl("Konto darmowe. Dla wielu znaków bywa pełniejsze niż QRZ bez płatnej subskrypcji.") },
];

export const USERNAME_MAX = 128;
export const PASSWORD_MAX = 256;

function nameOf(provider: Provider): string {
  return DIRECTORIES.find((d) => d.provider === provider)?.name ?? provider;
}

export function LookupSettings(props: { api: ShellApi }) {
  const accounts: LookupStatus[] = props.api.snapshot.lookups ?? [];
  const [form, setForm] = useState<{ provider: Provider; changing: boolean } | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);

  const open = (provider: Provider, changing: boolean, user = "") => {
    setForm({ provider, changing });
    setUsername(user);
    setPassword("");
    setMessage(null);
  };
  const close = () => {
    setForm(null);
    setPassword("");
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!form || username.trim() === "" || password === "") return;
    const provider = form.provider;
    const sent = password;
    // Emptied at once: the text lives on only in the request being sent.
    setPassword("");
    setRunning(true);
    try {
      await props.api.quiet({ command: "set_lookup", provider, username: username.trim(), password: sent, verify: true });
      setMessage({ text: translate("Połączono z {0}.", { 0: nameOf(provider) }), failed: false });
      setForm(null);
    } catch (err) {
      setMessage({ text: translate("Nie udało się połączyć z {0}: {1}", { 0: nameOf(provider), 1: explainError(err) }), failed: true });
    } finally {
      setRunning(false);
    }
  };
  const disconnect = async (provider: Provider) => {
    try {
      await props.api.quiet({ command: "clear_lookup", provider });
      setMessage({ text: translate("Odłączono {0}.", { 0: nameOf(provider) }), failed: false });
      if (form?.provider === provider) close();
    } catch (err) {
      setMessage({ text: explainError(err), failed: true });
    }
  };

  const connected = accounts.filter((a, i) => accounts.findIndex((b) => b.provider === a.provider) === i);
  const unconnected = DIRECTORIES.filter((d) => !connected.some((a) => a.provider === d.provider));
  const noteOf = (provider: Provider) => DIRECTORIES.find((d) => d.provider === provider)?.note ?? "";
  const formFor = (provider: Provider) => {
    if (form?.provider !== provider) return null;
    const note = noteOf(provider);
    return (
      <form class="lookup-form" onSubmit={submit}>
        <p class="muted">{translate(note)}</p>
        <label>
          {translate("Nazwa użytkownika")}
          <input
            type="text"
            autocomplete="username"
            maxLength={USERNAME_MAX}
            value={username}
            disabled={form.changing || running}
            onInput={(e) => setUsername((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          {translate("Hasło")}
          <input
            type="password"
            autocomplete="off"
            maxLength={PASSWORD_MAX}
            value={password}
            disabled={running}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
        </label>
        <div class="actions">
          <button type="button" onClick={close} disabled={running}>
            {translate("Anuluj")}
          </button>
          <button type="submit" class="primary" disabled={running || username.trim() === "" || password === ""}>
            {running ? translate("Łączenie…") : form.changing ? translate("Zapisz hasło") : translate("Połącz")}
          </button>
        </div>
      </form>
    );
  };

  return (
    <div class="lookup-settings">
      <p class="muted">
        {translate("Po wpisaniu znaku korespondenta program pyta te usługi o imię, QTH i lokator i uzupełnia")}{" "}
        <strong>{translate("tylko puste")}</strong> {translate("pola. Odpowiedzi zapamiętuje, więc działają też bez internetu.")}
      </p>
      {connected.length === 0 ? (
        <p class="muted">{translate("Nie połączono żadnej usługi — znaki nie są nigdzie wysyłane.")}</p>
      ) : (
        <section aria-label={translate("Połączone usługi")}>
          <h4>{translate("Połączone usługi")}</h4>
          <ul class="lookup-accounts">
            {connected.map((a) => (
              <li key={a.provider} data-provider={a.provider}>
                <strong>{nameOf(a.provider)}</strong> <span>{translate("Połączono jako {0}", { 0: a.username })}</span>
                <button type="button" class="small" onClick={() => open(a.provider, true, a.username)}>
                  {translate("Zmień hasło")}
                </button>
                <button type="button" class="small" onClick={() => void disconnect(a.provider)}>
                  {translate("Odłącz")}
                </button>
                {formFor(a.provider)}
              </li>
            ))}
          </ul>
          {connected.length >= 2 && (
            <p class="muted">{translate("Katalogi są pytane równolegle. Pierwsza odpowiedź ma pierwszeństwo; druga uzupełnia braki.")}</p>
          )}
        </section>
      )}
      {unconnected.length > 0 && (
        <section aria-label={translate("Usługi do połączenia")}>
          <h4>{translate("Usługi do połączenia")}</h4>
          <ul class="lookup-accounts">
            {unconnected.map((d) => (
              <li key={d.provider} data-provider={d.provider}>
                <strong>{d.name}</strong> <span class="muted">{translate("Nie połączono")}</span>
                <button
                  type="button"
                  class="small"
                  aria-label={translate("Połącz {0}", { 0: d.name })}
                  onClick={() => open(d.provider, false)}
                >
                  {translate("Połącz")}
                </button>
                {formFor(d.provider)}
              </li>
            ))}
          </ul>
        </section>
      )}
      {message && (
        <p class={message.failed ? "error" : "saved"} role={message.failed ? "alert" : "status"}>
          {message.text}
        </p>
      )}
    </div>
  );
}
