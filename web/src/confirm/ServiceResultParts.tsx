// What every service tab of the confirmations dialog is built from: the card
// frame, the review parts with their cut, the receive line and the three parts
// LoTW and eQSL share. Outside texts (calls, reasons) are only ever text nodes.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc, type Request } from "../ipc";
import { errorMessage, explainError } from "../errors";
import { ErrorLine } from "../app/frames";
import { Sequence } from "../app/shell-state";
import { ambiguousLine, cut, type Ambiguous } from "./services";

/** What the dialog hands each service tab. */
export interface ServiceTabProps {
  /** The scope's ids (empty without a scope or for a filter). */
  ids: string[];
  /** The selection the reads and sends name; absent without a scope. */
  selection?: Record<string, unknown>;
  /** The scope's count, when the dialog has one. */
  scopeCount: number | null;
  quiet: <T>(request: Request) => Promise<T>;
  /** Closes the dialog and opens the service's Settings section; nothing while a change runs. */
  openSettings: () => void;
  /** Tells the dialog whether this tab's action runs (no closing meanwhile). */
  setWorking: (on: boolean) => void;
}

/** A tab's failure text: a tab's batch keeps no form, so a change meanwhile says plainly that nothing was saved. */
export const tabError = (error: unknown): string =>
  errorMessage(error).includes("stale or incomplete heads")
    ? translate("Łączności zmieniły się w trakcie — nic nie zapisano. Spróbuj ponownie.")
    : explainError(error);

/**
 * One action at a time in a tab: the failure text stays until the next action,
 * and the refresh counter rises after every action, failed or not.
 */
export function useTabActions<K extends string>(setWorking: (on: boolean) => void) {
  const [action, setAction] = useState<K | null>(null);
  const [failure, setFailure] = useState("");
  const [refresh, setRefresh] = useState(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
      setWorking(false);
    },
    [],
  );
  const act = async (kind: K, work: () => Promise<void>) => {
    if (action) return;
    setAction(kind);
    setWorking(true);
    setFailure("");
    try {
      await work();
    } catch (e) {
      if (alive.current) setFailure(tabError(e));
    } finally {
      if (alive.current) {
        setAction(null);
        setRefresh((n) => n + 1);
      }
      setWorking(false);
    }
  };
  return { action, failure, setFailure, refresh, act };
}

/**
 * Reads through the request function, keeping only the newest answer; a tab
 * that goes away drops every late one.
 */
export function useReads() {
  const seq = useRef(new Sequence());
  useEffect(() => () => seq.current.advance(), []);
  return {
    ticket: () => seq.current.next(),
    current: (t: number) => seq.current.isCurrent(t),
    read: <T,>(request: Request) => ipc.sendRequest<T>(request),
  };
}

/** The kept review of a service, read again on every refresh; a failed read shows nothing. */
export function useKeptReview<T>(service: string, refresh: number) {
  const [kept, setKept] = useState<{ answer: T; at: number; count: number } | null>(null);
  const seq = useRef(new Sequence());
  useEffect(() => () => seq.current.advance(), []);
  useEffect(() => {
    const t = seq.current.next();
    ipc
      .sendRequest<{ answer: T; at: number; count: number } | null>({ command: "review", service })
      .then((v) => {
        if (seq.current.isCurrent(t)) setKept(v && typeof v === "object" && typeof v.count === "number" ? v : null);
      })
      .catch(() => undefined);
  }, [service, refresh]);
  return kept;
}

export function ServiceCard(props: {
  accountText: ComponentChildren;
  openSettings: () => void;
  note?: ComponentChildren;
  actions: ComponentChildren;
  working: string;
  failure: string;
  results: ComponentChildren;
  reviewTotal: number;
  parts: ComponentChildren;
}) {
  return (
    <section class="card service-card">
      <p class="service-account">
        <span>{props.accountText}</span>{" "}
        <button type="button" class="link-button" onClick={props.openSettings}>
          {translate("Ustawienia")}
        </button>
      </p>
      {props.note}
      <div class="service-actions">
        {props.actions}
        {props.working && <span role="status">{props.working}</span>}
      </div>
      <ErrorLine text={props.failure} />
      <div class="service-results">{props.results}</div>
      {props.reviewTotal > 0 && (
        <details class="review-parts">
          <summary>{translate("Do sprawdzenia ({0})", { 0: formatNumber(props.reviewTotal) })}</summary>
          {props.parts}
        </details>
      )}
    </section>
  );
}

export function ReviewPart(props: { title: string; intro?: string; lines: string[]; total?: number; buttons?: ComponentChildren }) {
  const c = cut(props.lines, props.total);
  if (!c) return null;
  return (
    <div class="review-part">
      <h4>
        {props.title} ({formatNumber(props.total ?? props.lines.length)})
      </h4>
      {props.intro && <p class="hint">{props.intro}</p>}
      {props.buttons && <div class="review-buttons">{props.buttons}</div>}
      <ul class="mono review-lines">
        {c.shown.map((l, i) => (
          <li key={i}>{l}</li>
        ))}
        {c.more > 0 && <li class="muted">{translate("i jeszcze {0}", { 0: formatNumber(c.more) })}</li>}
      </ul>
    </div>
  );
}

/** "Nothing new", or the new confirmations with what was already there. */
export function ReceiveLine(props: { nothing: boolean; confirmed: number; already: number }) {
  if (props.nothing) return <p>{translate("Nic nowego.")}</p>;
  return (
    <p>
      {translate("Nowe potwierdzenia")}: <strong>{formatNumber(props.confirmed)}</strong>
      {props.already > 0 && (
        <>
          {" · "}
          {translate("już były")}: {formatNumber(props.already)}
        </>
      )}
    </p>
  );
}

/** The three parts LoTW and eQSL share, in their order. */
export function SharedParts(props: { service: "LoTW" | "eQSL"; ambiguous: Ambiguous[]; unpaired: string[]; loose: string[] }) {
  return (
    <>
      <ReviewPart
        title={translate("Niejednoznaczne dopasowania")}
        intro={translate(
          "Kilka wpisów lub potwierdzeń konkuruje o tę samą łączność. Niczego nie dopasowano automatycznie. Sprawdź czasy i znaki; po poprawce pobierz ponownie albo oznacz właściwe QSO ręcznie.",
        )}
        lines={props.ambiguous.map(ambiguousLine)}
      />
      <ReviewPart
        title={translate("Bez pary w logu")}
        intro={translate(
          "Zwykle różni się pasmo, emisja albo godzina — albo tej łączności nie ma w tym dzienniku. Jeśli to ta łączność, popraw ją i pobierz jeszcze raz, albo oznacz ją ręcznie (zaznacz w Dzienniku → Potwierdzenia → Ręcznie).",
        )}
        lines={props.unpaired}
      />
      <ReviewPart
        title={translate("Sparowane bez /P")}
        intro={translate("Znak w {0} różni się od zapisanego w logu tylko dodatkiem, np. /P. W Twoim logu te łączności są już potwierdzone.", {
          0: props.service,
        })}
        lines={props.loose}
      />
    </>
  );
}

export function NoAccount(props: { name: string }) {
  return <>{translate("Nie ma jeszcze konta {0} na tym komputerze.", { 0: props.name })}</>;
}
