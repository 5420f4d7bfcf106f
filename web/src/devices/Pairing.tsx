// The pairing panel: on the computer with the log the code, its countdown, the
// QR link and the Internet invitation, and the answer to a device that entered
// the code; on a device that has not joined the search of the local network and
// the forms that send the code (PairingJoiner.tsx).
import { useEffect, useState } from "preact/hooks";
import qrcode from "qrcode-generator";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { PairingStatus } from "../types";
import { pairingLink, secondsLeft } from "./logic";

export const QR_PIXELS = 200;
const QR_QUIET_MODULES = 4;

const CLOSED: PairingStatus = { code: null, addresses: [], attempts_remaining: 0, open_seconds: null, pending: null, asking: null, failed: null };

export function pairingOf(api: ShellApi): PairingStatus {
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
