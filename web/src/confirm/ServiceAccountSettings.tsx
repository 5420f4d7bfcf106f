// The account list and form of one confirmation service in Settings (QRZ
// logbook, eQSL, LoTW), and for LoTW the choice of the TQSL program. A key or
// password lives only in the open form's state and in the one request that
// stores it: the back end puts it straight into the system keyring.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import { ipc, type Request } from "../ipc";
import { useHosts } from "../app/Updates";
import {
  ACCOUNTS_REQUEST,
  QRZ_SITE_LABEL,
  SECTION_TEXTS,
  asciiUpper,
  canSubmit,
  clearRequest,
  prefill,
  qrzKeyHint,
  readAccounts,
  readTqsl,
  savedNotice,
  setRequest,
  stateText,
  submitLabel,
  tqslHint,
  tqslSaveDisabled,
  tqslSaved,
  type Account,
  type Service,
  type Tqsl,
} from "./accounts";

// Not words: a sample call, the key's form and where Debian puts TQSL.
const CALL_SAMPLE = "SP5ABC";
const KEY_SAMPLE = "XXXX-XXXX-XXXX-XXXX";
const TQSL_SAMPLE = "/usr/bin/tqsl";

export interface ServiceAccountProps {
  service: Service;
  /** The operating context's station call, to prefill a new account. */
  stationCall: string;
  /** The page is busy or this device was revoked. */
  busy: boolean;
  /** The page's change runner, without its own error line. */
  quiet: <T = unknown>(request: Request) => Promise<T>;
}

interface Form {
  changing: Account | null;
}

export function ServiceAccountSettings(props: ServiceAccountProps) {
  const { service } = props;
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [form, setForm] = useState<Form | null>(null);
  const [call, setCall] = useState("");
  const [secret, setSecret] = useState("");
  const [nickname, setNickname] = useState("");
  const [working, setWorking] = useState(false);
  const [failure, setFailure] = useState("");
  const [notice, setNotice] = useState("");
  const [tqsl, setTqsl] = useState<Tqsl | null>(null);
  const [path, setPath] = useState("");
  const [focus, setFocus] = useState<{ to: "call" | "secret"; n: number } | null>(null);
  const callField = useRef<HTMLInputElement>(null);
  const secretField = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const hosts = useHosts();

  const readList = async () => {
    const answer = await ipc.sendRequest({ command: ACCOUNTS_REQUEST[service] });
    if (alive.current) setAccounts(readAccounts(service, answer));
  };
  const readSending = async () => {
    try {
      const t = readTqsl(await ipc.sendRequest({ command: "lotw_sending" }));
      if (!alive.current) return null;
      setTqsl(t);
      if (t) setPath(t.chosen);
      return t;
    } catch {
      if (alive.current) setTqsl(null);
      return null;
    }
  };

  useEffect(() => {
    alive.current = true;
    readList().catch((e) => alive.current && setFailure(explainError(e)));
    if (service === "lotw") void readSending();
    return () => {
      alive.current = false;
    };
  }, [service]);

  // Right after the form is drawn, before a key typed next could land elsewhere.
  useLayoutEffect(() => {
    if (!focus) return;
    (focus.to === "secret" ? secretField : callField).current?.focus();
  }, [focus]);

  /** Clears the messages, marks the section as working, runs the step, reads the list again. */
  const act = async (step: () => Promise<void>) => {
    setFailure("");
    setNotice("");
    setWorking(true);
    try {
      await step();
    } catch (e) {
      if (alive.current) setFailure(explainError(e));
    }
    try {
      await readList();
    } catch (e) {
      if (alive.current) setFailure(explainError(e));
    }
    if (alive.current) setWorking(false);
  };

  const open = (changing: Account | null) => {
    const p = prefill(accounts, props.stationCall, changing);
    setFailure("");
    setNotice("");
    setForm({ changing });
    setCall(p.call);
    setNickname(p.nickname);
    setSecret("");
    setFocus({ to: p.focus, n: (focus?.n ?? 0) + 1 });
  };
  const close = () => {
    setForm(null);
    setSecret("");
  };

  const fields = { call, secret, nickname };
  const disabled = working || props.busy;

  const submit = (e: Event) => {
    e.preventDefault();
    if (!form || !canSubmit(service, fields, disabled)) return;
    const typed = { ...fields };
    void act(async () => {
      await props.quiet(setRequest(service, typed));
      if (!alive.current) return;
      setSecret("");
      setForm(null);
      setNotice(savedNotice(service, typed.call));
    });
  };
  const remove = (a: Account) => {
    if (form?.changing?.key === a.key) close();
    void act(async () => {
      await props.quiet(clearRequest(service, a.key));
    });
  };

  const savePath = (chosen: string) => {
    setPath(chosen);
    void act(async () => {
      let failed: unknown = null;
      try {
        await props.quiet({ command: "set_tqsl", path: chosen });
      } catch (e) {
        failed = e;
      }
      const t = await readSending();
      if (failed !== null) throw failed;
      if (t && alive.current) setNotice(tqslSaved(t));
    });
  };
  const pickTqsl = () => {
    setFailure("");
    setNotice("");
    ipc
      .pick("pick_tqsl", "tqsl", { hamlib: false })
      .then((picked) => {
        if (picked !== null && alive.current) savePath(picked);
      })
      .catch((e) => alive.current && setFailure(explainError(e)));
  };

  // ASCII upper case keeps the length, so the cursor goes back where it was.
  const typeCall = (e: Event) => {
    const el = e.target as HTMLInputElement;
    const up = asciiUpper(el.value);
    if (up !== el.value) {
      const start = el.selectionStart;
      const end = el.selectionEnd;
      el.value = up;
      if (start !== null && end !== null) el.setSelectionRange(start, end);
    }
    setCall(up);
  };

  const texts = SECTION_TEXTS[service];
  const hint = translate(texts.hint, { 0: QRZ_SITE_LABEL });
  const listLabel = translate(texts.list);
  const host = hosts?.qrz_logbook ?? "";

  const callLabel = service === "qrz" ? translate("Znak dziennika QRZ") : service === "eqsl" ? translate("Użytkownik eQSL") : translate("Login LoTW");
  const callTip =
    service === "eqsl"
      ? translate("Zwykle Twój znak.")
      : service === "lotw"
        ? translate("Ten, którym logujesz się na stronie LoTW — zwykle Twój znak.")
        : "";

  return (
    <div class={`service-accounts service-${service}`}>
      <p class="muted">{hint}</p>
      <section aria-label={listLabel}>
        <h4>{listLabel}</h4>
        {accounts.length === 0 ? (
          <>
            <p class="muted">{translate("Nie połączono")}</p>
            {!form && (
              <button type="button" onClick={() => open(null)} disabled={disabled}>
                {translate("Połącz")}
              </button>
            )}
          </>
        ) : (
          <ul class="service-account-list">
            {accounts.map((a) => (
              <li key={a.key} data-key={a.key}>
                <span class="mono">{a.key}</span> <span class="muted">{stateText(service, a)}</span>
                <button type="button" class="small" onClick={() => open(a)} disabled={disabled || form?.changing?.key === a.key}>
                  {translate("Zmień")}
                </button>
                <button type="button" class="small danger" aria-label={translate("Odłącz {0}", { 0: a.key })} onClick={() => remove(a)} disabled={disabled}>
                  {translate("Odłącz")}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      {!form && accounts.length > 0 && (
        <button type="button" onClick={() => open(null)} disabled={disabled}>
          {"+ " + translate("Dodaj konto")}
        </button>
      )}
      {form && (
        <form class="service-account-form" onSubmit={submit}>
          <label>
            {callLabel}
            <input
              ref={callField}
              type="text"
              class="mono"
              autocomplete="off"
              spellcheck={false}
              required
              placeholder={CALL_SAMPLE}
              value={call}
              disabled={disabled || form.changing !== null}
              onInput={typeCall}
            />
          </label>
          {callTip !== "" && <small class="muted">{callTip}</small>}
          <label>
            {service === "qrz" ? translate("Klucz Logbook API") : translate("Hasło")}
            <input
              ref={secretField}
              type="password"
              autocomplete={service === "qrz" ? "off" : "new-password"}
              required
              placeholder={service === "qrz" ? KEY_SAMPLE : undefined}
              value={secret}
              disabled={disabled}
              onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
            />
          </label>
          {service === "qrz" && (
            <small class="muted">
              {qrzKeyHint(host)}
            </small>
          )}
          {service === "eqsl" && (
            <label>
              {translate("QTH nickname (opcjonalnie)")}
              <input type="text" autocomplete="off" value={nickname} disabled={disabled} onInput={(e) => setNickname((e.target as HTMLInputElement).value)} />
            </label>
          )}
          {service === "eqsl" && <small class="muted">{translate("Tylko gdy masz w eQSL kilka lokalizacji — inaczej eQSL dobierze ją sam.")}</small>}
          <div class="actions">
            <button type="button" onClick={close} disabled={disabled}>
              {translate("Anuluj")}
            </button>
            <button type="submit" class="primary" disabled={!canSubmit(service, fields, disabled)}>
              {submitLabel(service, accounts, call)}
            </button>
          </div>
        </form>
      )}
      {service === "lotw" && tqsl && (
        <div class="tqsl-block">
          <p class="muted">{tqslHint(tqsl)}</p>
          <form
            class="tqsl-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!tqslSaveDisabled(path, tqsl, disabled)) savePath(path.trim());
            }}
          >
            <label>
              {translate("Program TQSL (puste — szukaj samemu)")}
              <input
                type="text"
                class="mono"
                spellcheck={false}
                placeholder={TQSL_SAMPLE}
                value={path}
                disabled={disabled}
                onInput={(e) => setPath((e.target as HTMLInputElement).value)}
              />
            </label>
            <div class="actions">
              <button type="button" onClick={pickTqsl} disabled={disabled}>
                {translate("Wybierz…")}
              </button>
              <button type="submit" class="primary" disabled={tqslSaveDisabled(path, tqsl, disabled)}>
                {translate("Zapisz")}
              </button>
            </div>
          </form>
        </div>
      )}
      {working && service === "qrz" && (
        <p class="muted" role="status">
          {translate("Łączenie z QRZ…")}
        </p>
      )}
      {failure !== "" && (
        <p class="error" role="alert">
          {failure}
        </p>
      )}
      {notice !== "" && (
        <p class="saved" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
