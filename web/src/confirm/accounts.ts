// What the three confirmation-service account sections of Settings decide
// without a page: reading the account lists, the form's prefill and buttons,
// the requests sent, the notices, and the TQSL block. The secrets pass
// through here only into the one request that stores them.
import { pl, translate } from "../i18n";
import type { Request } from "../ipc";

/** How the page names the QRZ logbook service: the same text the back end ends its hints with. */
export const QRZ_SITE_LABEL = "QRZ.com";

export type Service = "qrz" | "eqsl" | "lotw";

/** One account as the list shows it: its key (QRZ: the station call; eQSL, LoTW: the user). */
export interface Account {
  key: string;
  /** eQSL's QTH nickname; empty elsewhere. */
  nickname: string;
  /** LoTW's since date; empty elsewhere. */
  since: string;
}

export const ACCOUNTS_REQUEST: Record<Service, string> = { qrz: "qrz_accounts", eqsl: "eqsl_accounts", lotw: "lotw_accounts" };

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** The accounts of an answer; entries of another shape are left out. */
export function readAccounts(service: Service, answer: unknown): Account[] {
  if (!Array.isArray(answer)) return [];
  const out: Account[] = [];
  for (const a of answer as unknown[]) {
    if (service === "qrz") {
      if (typeof a === "string" && a !== "") out.push({ key: a, nickname: "", since: "" });
      continue;
    }
    if (a === null || typeof a !== "object") continue;
    const o = a as Record<string, unknown>;
    if (typeof o.user !== "string" || o.user === "") continue;
    out.push({ key: o.user, nickname: service === "eqsl" ? text(o.nickname) : "", since: service === "lotw" ? text(o.since) : "" });
  }
  return out;
}

/** The state text of an account line. */
export function stateText(service: Service, a: Account): string {
  if (service === "qrz") return translate("Połączony");
  if (service === "eqsl") return a.nickname !== "" ? `QTH: ${a.nickname}` : translate("Zapisane");
  return a.since !== "" ? translate("potwierdzenia do {0}", { 0: [...a.since].slice(0, 10).join("") }) : translate("Zapisane");
}

/** A key as accounts are compared: trimmed, ASCII upper case. */
export function keyOf(value: string): string {
  return asciiUpper(value.trim());
}

export function hasAccount(accounts: readonly Account[], value: string): boolean {
  const k = keyOf(value);
  return k !== "" && accounts.some((a) => keyOf(a.key) === k);
}

/** Upper case in ASCII only: the length stays, so the cursor can go back where it was. */
export function asciiUpper(value: string): string {
  return value.replace(/[a-z]+/g, (s) => s.toUpperCase());
}

export interface Prefill {
  call: string;
  nickname: string;
  /** Where the focus goes: the secret field when the call is filled. */
  focus: "call" | "secret";
}

/**
 * The form's first values: the account's own key when changing it; for a new
 * account the station call, unless that call already has an account.
 */
export function prefill(accounts: readonly Account[], stationCall: string, changing: Account | null): Prefill {
  if (changing) return { call: changing.key, nickname: changing.nickname, focus: "secret" };
  const station = keyOf(stationCall);
  const call = station !== "" && !hasAccount(accounts, station) ? station : "";
  return { call, nickname: "", focus: call !== "" ? "secret" : "call" };
}

export interface FormFields {
  call: string;
  secret: string;
  nickname: string;
}

export function canSubmit(service: Service, f: FormFields, working: boolean): boolean {
  if (working || f.call.trim() === "") return false;
  return service === "qrz" ? f.secret.trim() !== "" : f.secret !== "";
}

export function submitLabel(service: Service, accounts: readonly Account[], call: string): string {
  const known = hasAccount(accounts, call);
  if (service === "qrz") return known ? translate("Zapisz nowy klucz") : translate("Połącz z {0}", { 0: QRZ_SITE_LABEL });
  if (known) return translate("Zapisz zmiany");
  return service === "eqsl" ? translate("Dodaj konto eQSL") : translate("Dodaj konto LoTW");
}

/** The request that stores the account; the fields go as typed. */
export function setRequest(service: Service, f: FormFields): Request {
  if (service === "qrz") return { command: "set_qrz", call: f.call, key: f.secret };
  if (service === "eqsl") return { command: "set_eqsl", user: f.call, password: f.secret, nickname: f.nickname };
  return { command: "set_lotw", user: f.call, password: f.secret };
}

export function clearRequest(service: Service, key: string): Request {
  if (service === "qrz") return { command: "clear_qrz", call: key };
  if (service === "eqsl") return { command: "clear_eqsl", user: key };
  return { command: "clear_lotw", user: key };
}

/** The notice after a stored account. */
export function savedNotice(service: Service, call: string): string {
  if (service === "qrz") return translate("Połączono dziennik QRZ {0}.", { 0: call });
  if (service === "eqsl") return translate("Zapisano konto eQSL {0}. Hasło sprawdzi pierwsze wysłanie albo pobranie.", { 0: keyOf(call) });
  return translate("Zapisano konto LoTW {0}. Hasło sprawdzi pierwsze pobranie.", { 0: keyOf(call) });
}

export const SECTION_TEXTS: Record<Service, { hint: string; list: string }> = {
  qrz: { hint: pl("Wysyłanie łączności i pobieranie potwierdzeń: Dziennik → Potwierdzenia → {0}."), list: pl("Połączone dzienniki QRZ") },
  eqsl: { hint: pl("Wysyłanie łączności i pobieranie potwierdzeń: Dziennik → Potwierdzenia → eQSL."), list: pl("Konta eQSL") },
  lotw: {
    hint: pl("Pobieranie potwierdzeń i wysyłanie łączności: Dziennik → Potwierdzenia → LoTW. Wysyła je program TQSL od ARRL."),
    list: pl("Konta LoTW"),
  },
};

/** What the TQSL block holds: the program found (or none) and the path chosen ("" for a search). */
export interface Tqsl {
  found: string | null;
  chosen: string;
}

/** The block is shown only when the answer carries the chosen path as text. */
export function readTqsl(answer: unknown): Tqsl | null {
  if (answer === null || typeof answer !== "object") return null;
  const o = answer as Record<string, unknown>;
  if (typeof o.chosen !== "string") return null;
  return { found: typeof o.tqsl === "string" ? o.tqsl : null, chosen: o.chosen };
}

/** Where the QRZ logbook key is found: on the logbook host once the build's hosts are known, else without a host. */
export function qrzKeyHint(host: string): string {
  return host
    ? translate("Na {0}, w ustawieniach dziennika. Wymaga abonamentu QRZ XML lub wyższego. Znak z /P ma osobny dziennik i osobny klucz.", { 0: host })
    : translate("W ustawieniach dziennika QRZ. Wymaga abonamentu QRZ XML lub wyższego. Znak z /P ma osobny dziennik i osobny klucz.");
}

export function tqslHint(t: Tqsl): string {
  return t.found !== null
    ? translate("Do wysyłania łączności do LoTW kelvorn używa TQSL: {0}", { 0: t.found })
    : translate("Nie znaleziono TQSL — programu ARRL, który podpisuje i wysyła łączności do LoTW. Zainstaluj go ze strony ARRL albo wskaż, gdzie jest.");
}

export function tqslSaved(t: Tqsl): string {
  return t.found !== null ? translate("TQSL: {0}", { 0: t.found }) : translate("Nie ma TQSL pod tą ścieżką.");
}

export function tqslSaveDisabled(field: string, t: Tqsl, working: boolean): boolean {
  return working || field.trim() === t.chosen;
}
