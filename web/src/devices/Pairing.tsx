// The pairing panel: on the computer with the log the code, its countdown, the
// QR link and the Internet invitation, and the answer to a device that entered
// the code; on a device that has not joined the search of the local network and
// the forms that send the code.
import { useEffect, useRef, useState } from "preact/hooks";
import qrcode from "qrcode-generator";
import { quoted, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { PairingCandidate, PairingStatus } from "../types";
import { codeDigits, pairingFailure, pairingLink, secondsLeft } from "./logic";

const SEARCH_PAUSE_MS = 4000;
const KEEP_FOUND_MS = 20_000;
export const QR_PIXELS = 200;
const QR_QUIET_MODULES = 4;

const CLOSED: PairingStatus = { code: null, addresses: [], attempts_remaining: 0, open_seconds: null, pending: null, asking: null, failed: null };

function pairingOf(api: ShellApi): PairingStatus {
  return api.snapshot.pairing ?? CLOSED;
}

/** Copies a text; outside a secure context a field to copy from by hand appears instead. */
async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function CopyButton(props: { text: string; label: string; done: string }) {
  // The text last copied: the confirmation holds only while the same text shows.
  const [copied, setCopied] = useState<string | null>(null);
  const [fallback, setFallback] = useState(false);
  return (
    <>
      <button
        type="button"
        class="small"
        onClick={() => {
          const text = props.text;
          void copyText(text).then((ok) => {
            setCopied(ok ? text : null);
            setFallback(!ok);
          });
        }}
      >
        {copied === props.text ? props.done : props.label}
      </button>
      {fallback && <input class="copy-fallback" readOnly value={props.text} onFocus={(e) => e.currentTarget.select()} />}
    </>
  );
}

/** The pairing link as a QR code: 200 pixels, a quiet zone of four modules. */
export function PairingQr(props: { link: string }) {
  const qr = qrcode(0, "M");
  qr.addData(props.link, "Byte");
  qr.make();
  const n = qr.getModuleCount();
  const side = n + 2 * QR_QUIET_MODULES;
  let d = "";
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + QR_QUIET_MODULES} ${r + QR_QUIET_MODULES}h1v1h-1z`;
  return (
    <svg class="pairing-qr" width={QR_PIXELS} height={QR_PIXELS} viewBox={`0 0 ${side} ${side}`} shape-rendering="crispEdges" role="img" aria-label={translate("Kod QR dla telefonu")}>
      <rect width={side} height={side} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}

/** Whole seconds left of the open window, counted locally from the last status. */
function useCountdown(p: PairingStatus): number | null {
  const [base, setBase] = useState<{ seconds: number; at: number } | null>(null);
  const [nowMs, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (p.pending) return;
    if (p.open_seconds === null) {
      setBase(null);
      return;
    }
    const at = Date.now();
    setBase({ seconds: p.open_seconds, at });
    setNow(at);
  }, [p]);
  useEffect(() => {
    if (!base) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [base]);
  return base ? secondsLeft(base.seconds, base.at, nowMs) : null;
}

export function PairingHost(props: { api: ShellApi }) {
  const { api } = props;
  const s = api.snapshot;
  const p = pairingOf(api);
  const left = useCountdown(p);
  const name = s.device?.name ?? "";
  const send = (request: Parameters<ShellApi["run"]>[0]) => void api.run(request).catch(() => undefined);
  let body;
  if (!s.can_invite) {
    body = <p class="muted">{translate("Dodawanie urządzeń rozpocznij na komputerze, na którym utworzono dziennik.")}</p>;
  } else if (p.pending) {
    body = (
      <div class="pairing-pending">
        <p>
          <strong>{p.pending.device.name}</strong> {translate("podało poprawny kod i prosi o dostęp do dziennika.")}
        </p>
        <p class="muted">{translate("Dodanie da mu dostęp do dziennika i możliwość edycji wpisów.")}</p>
        <div class="row">
          <button type="button" disabled={api.busy} onClick={() => send({ command: "answer_pairing", accept: false })}>
            {translate("Odrzuć")}
          </button>
          <button type="button" class="primary" disabled={api.busy} onClick={() => send({ command: "answer_pairing", accept: true })}>
            {translate("Dodaj to urządzenie")}
          </button>
        </div>
      </div>
    );
  } else if (p.open_seconds !== null && (p.attempts_remaining === 0 || left === 0)) {
    body = (
      <div class="pairing-expired">
        <p>{left === 0 ? translate("Kod wygasł. Pokaż nowy, aby dokończyć parowanie.") : translate("Wykorzystano limit prób. Pokaż nowy kod.")}</p>
        <div class="row">
          <button type="button" class="primary" disabled={api.busy} onClick={() => send({ command: "open_pairing" })}>
            {translate("Pokaż nowy kod")}
          </button>
          <button type="button" disabled={api.busy} onClick={() => send({ command: "close_pairing" })}>
            {translate("Anuluj parowanie")}
          </button>
        </div>
      </div>
    );
  } else if (p.open_seconds !== null) {
    const minutes = Math.floor((left ?? 0) / 60);
    const seconds = (left ?? 0) % 60;
    body = (
      <div class="pairing-open">
        <p>
          {translate("Na drugim urządzeniu wybierz")} <strong>{name}</strong> {translate("i wpisz ten kod:")}
        </p>
        <ol class="pairing-steps">
          <li class="current">{translate("Wpisz kod")}</li>
          <li>{translate("Zatwierdź tutaj")}</li>
        </ol>
        <p class="pairing-code mono" aria-label={translate("Kod parowania")}>
          {p.code ?? ""}
        </p>
        {p.code && p.addresses.length > 0 && (
          <details open class="pairing-qr-section">
            <summary>{translate("Kod QR dla telefonu")}</summary>
            <PairingQr link={pairingLink(p.code, name, p.addresses)} />
            <p class="muted">Scan it in kelvorn on the phone: this computer's code and address at once.</p>
          </details>
        )}
        <p class="pairing-countdown muted">
          {left === 0 ? translate("Kod wygasł.") : translate("Ważny jeszcze {0} min {1} s. Potem zatwierdzisz urządzenie tutaj.", { 0: minutes, 1: seconds })}
        </p>
        <section class="pairing-internet">
          <h3>{translate("Przez Internet")}</h3>
          {s.relayed_address ? (
            <>
              <p>{translate("Wyślij zaproszenie e-mailem, a kod podaj inną drogą — np. przez telefon.")}</p>
              <div class="row">
                <CopyButton text={s.relayed_address} label={translate("Kopiuj zaproszenie")} done={translate("Skopiowano")} />
                <button
                  type="button"
                  class="small"
                  onClick={() => void ipc.openInviteMail(s.relayed_address!, s.logbook ?? "").catch((e) => api.notice(explainError(e)))}
                >
                  E-mail
                </button>
              </div>
            </>
          ) : (
            <p class="muted">{translate("Żeby zaprosić komputer spoza tej sieci, włącz Internet w synchronizacji.")}</p>
          )}
        </section>
        <button type="button" disabled={api.busy} onClick={() => send({ command: "close_pairing" })}>
          {translate("Anuluj parowanie")}
        </button>
      </div>
    );
  } else {
    body = (
      <div class="pairing-closed">
        <p>{translate("Otwórz kelvorn na drugim urządzeniu — w tej samej sieci albo przez Internet.")}</p>
        <button type="button" class="primary" disabled={api.busy} onClick={() => send({ command: "open_pairing" })}>
          {translate("Pokaż kod parowania")}
        </button>
      </div>
    );
  }
  return (
    <section class="panel pairing-host" aria-label={translate("Dodaj urządzenie")}>
      <h2>{translate("Dodaj urządzenie")}</h2>
      {body}
    </section>
  );
}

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
