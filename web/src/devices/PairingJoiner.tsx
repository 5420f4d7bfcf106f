// The pairing panel on a device that has not joined: the search of the local
// network and the forms that send the code, by address or by invitation.
import { useEffect, useRef, useState } from "preact/hooks";
import { quoted, translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { PairingCandidate } from "../types";
import { codeDigits, pairingFailure } from "./logic";
import { pairingOf } from "./Pairing";

const SEARCH_PAUSE_MS = 4000;
const KEEP_FOUND_MS = 20_000;

type CodeInput = (value: string, set: (v: string) => void, label: string) => preact.JSX.Element;

/** A host's address (typed IP:port, or a pasted invitation) with the code, sent as one request; the code is then cleared. */
function AddressForm(props: { api: ShellApi; kind: string; summary: string; label: string; codeLabel: string; button: string; codeInput: CodeInput; multiline?: boolean }) {
  const { api } = props;
  const [address, setAddress] = useState("");
  const [code, setCode] = useState("");
  const ready = code.length === 8 && address.trim() !== "";
  const onInput = (e: Event) => setAddress((e.target as HTMLInputElement | HTMLTextAreaElement).value);
  return (
    <details class={props.kind}>
      <summary>{props.summary}</summary>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!ready) return;
          const sent = code;
          setCode("");
          void api.run({ command: "request_pairing", address: address.trim(), code: sent }).catch(() => undefined);
        }}
      >
        <label class="field">
          <span>{props.label}</span>
          {props.multiline ? (
            <textarea required value={address} onInput={onInput} />
          ) : (
            <input class="mono" autoComplete="off" placeholder="192.168.1.20:7355" value={address} onInput={onInput} />
          )}
        </label>
        {props.codeInput(code, setCode, props.codeLabel)}
        <button type="submit" disabled={api.busy || !ready}>
          {props.button}
        </button>
      </form>
    </details>
  );
}

/** The last run's failure: a refusal in words, the technical text folded away. */
function PairingFailure(props: { text: string }) {
  const { message, details } = pairingFailure(props.text);
  return (
    <div class="alert pairing-failed" role="alert">
      <p>{message}</p>
      {details && (
        <details>
          <summary>{translate("Szczegóły techniczne")}</summary>
          <p class="mono">{details}</p>
        </details>
      )}
    </div>
  );
}

/** The local network's computers showing a code, searched one request at a time. */
function useSearch(api: ShellApi, active: boolean) {
  const [found, setFound] = useState<PairingCandidate[]>([]);
  const [searching, setSearching] = useState(false);
  const [failed, setFailed] = useState(false);
  const lastFound = useRef(0);
  useEffect(() => {
    if (!active) return;
    let alive = true;
    let running = false;
    let timer: number | undefined;
    const search = async () => {
      window.clearTimeout(timer);
      timer = undefined;
      if (!alive || running || document.visibilityState === "hidden") return;
      running = true;
      setSearching(true);
      try {
        const answer = await api.run<PairingCandidate[]>({ command: "find_pairing" });
        if (!alive) return;
        setFailed(false);
        if (answer.length > 0) {
          lastFound.current = Date.now();
          setFound(answer);
        } else if (Date.now() - lastFound.current >= KEEP_FOUND_MS) {
          setFound([]);
        }
      } catch {
        if (!alive) return;
        setFound([]);
        setFailed(true);
      } finally {
        running = false;
        if (alive) {
          setSearching(false);
          timer = window.setTimeout(() => void search(), SEARCH_PAUSE_MS);
        }
      }
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible" && !running) void search();
    };
    document.addEventListener("visibilitychange", onVisibility);
    void search();
    return () => {
      alive = false;
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [active]);
  return { found, searching, failed };
}

export function PairingJoiner(props: { api: ShellApi }) {
  const { api } = props;
  const s = api.snapshot;
  const p = pairingOf(api);
  const asking = p.asking;
  const { found, searching, failed } = useSearch(api, !s.collection && !asking);
  const [chosen, setChosen] = useState("");
  const [code, setCode] = useState("");
  const address = found.length === 1 ? found[0].address : chosen;
  const stillListed = found.some((c) => c.address === address);

  const codeInput = (value: string, set: (v: string) => void, label: string) => (
    <label class="field">
      <span>{label}</span>
      <input
        inputMode="numeric"
        autoComplete="off"
        class="mono"
        value={value}
        onInput={(e) => {
          const el = e.target as HTMLInputElement;
          const digits = codeDigits(el.value);
          if (digits !== el.value) el.value = digits;
          set(digits);
        }}
      />
    </label>
  );

  return (
    <section class="panel pairing-joiner" aria-label={translate("Dołącz do dziennika")}>
      <h2>{translate("Dołącz do dziennika")}</h2>
      <p>
        {translate("To urządzenie:")} <strong>{s.device?.name ?? ""}</strong>
      </p>
      {asking ? (
        <p class="pairing-asking" role="status">
          {asking === "connecting"
            ? translate("Sprawdzam kod i łączę z drugim urządzeniem…")
            : translate("Kod poprawny. Zatwierdź dodanie tego urządzenia na komputerze z dziennikiem.")}
        </p>
      ) : (
        <>
          <p>
            {translate("Na komputerze z dziennikiem otwórz Urządzenia i wybierz")} {quoted(translate("Pokaż kod parowania"))}.
          </p>
          <p class="muted">{translate("Urządzenia w tej samej sieci pojawią się poniżej.")}</p>
          {failed && (
            <p class="alert" role="alert">
              {translate("Nie udało się wyszukać urządzeń. Sprawdź połączenie z siecią i zaporę.")}
            </p>
          )}
          {!failed && p.failed && <PairingFailure text={p.failed} />}
          {found.length === 0 ? (
            <p class="muted pairing-search">
              {searching
                ? translate("Szukam urządzeń…")
                : translate("Nie znaleziono urządzeń. Sprawdź, czy kod jest widoczny na drugim komputerze i czy oba są w tej samej sieci.")}
            </p>
          ) : (
            <form
              class="pairing-local"
              onSubmit={(e) => {
                e.preventDefault();
                if (code.length !== 8 || !stillListed) return;
                const sent = code;
                setCode("");
                void api.run({ command: "request_pairing", address, code: sent }).catch(() => undefined);
              }}
            >
              <label class="field">
                <span>{translate("Komputer z dziennikiem")}</span>
                <select value={address} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
                  {found.length !== 1 && <option value="">{translate("Wybierz urządzenie")}</option>}
                  {found.map((c) => (
                    <option key={c.address} value={c.address}>
                      {c.name}
                    </option>
                  ))}
                </select>
              </label>
              {codeInput(code, setCode, translate("Kod z drugiego urządzenia"))}
              <button type="submit" class="primary" disabled={api.busy || code.length !== 8 || !stillListed}>
                {translate("Połącz urządzenia")}
              </button>
            </form>
          )}
          {found.length === 0 && !searching && (
            <AddressForm
              api={api}
              kind="pairing-typed"
              summary={translate("Nie widzisz komputera? Wpisz jego adres")}
              label={translate("Adres komputera z dziennikiem (IP:port)")}
              codeLabel={translate("Kod z drugiego urządzenia")}
              button={translate("Połącz pod tym adresem")}
              codeInput={codeInput}
            />
          )}
          <AddressForm
            api={api}
            kind="pairing-remote"
            summary={translate("Przez Internet")}
            label={translate("Zaproszenie")}
            codeLabel={translate("Kod parowania")}
            button={translate("Połącz przez Internet")}
            codeInput={codeInput}
            multiline
          />
        </>
      )}
    </section>
  );
}
