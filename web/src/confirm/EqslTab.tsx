// The eQSL tab: send what waits (or the scope) and fetch the inbox, with the
// refused records of this tab's last send and the parts of the fetch or kept report.
import { useEffect, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { NoAccount, ReceiveLine, ReviewPart, ServiceCard, SharedParts, tabError, useKeptReview, useReads, useTabActions, type ServiceTabProps } from "./ServiceResultParts";
import {
  contactLine,
  eqslAccountText,
  eqslReviewTotal,
  eqslSendCount,
  keptEqsl,
  looseLine,
  shortTimeOf,
  type EqslAccount,
  type EqslOutcome,
  type EqslReceived,
} from "./services";

const NO_CARDS: EqslReceived = { cards: 0, confirmed: 0, already: 0, unpaired: [], loose: [], ambiguous: [] };

export function EqslTab(props: ServiceTabProps) {
  const { action, failure, setFailure, refresh, act } = useTabActions<"send" | "receive">(props.setWorking);
  const reads = useReads();
  const [accounts, setAccounts] = useState<EqslAccount[] | null>(null);
  const [waiting, setWaiting] = useState<number | null>(null);
  const [sent, setSent] = useState<EqslOutcome | null>(null);
  const [received, setReceived] = useState<EqslReceived | null>(null);
  const kept = useKeptReview<EqslReceived>("eqsl", refresh);

  useEffect(() => {
    const t = reads.ticket();
    Promise.all([reads.read<EqslAccount[]>({ command: "eqsl_accounts" }), reads.read<{ waiting: number }>({ command: "eqsl_waiting" })])
      .then(([a, w]) => {
        if (!reads.current(t)) return;
        setAccounts(Array.isArray(a) ? a : []);
        setWaiting(typeof w?.waiting === "number" ? w.waiting : 0);
      })
      .catch((e) => {
        if (reads.current(t)) {
          setAccounts((a) => a ?? []);
          setFailure(tabError(e));
        }
      });
  }, [refresh]);

  const working = action !== null;
  const hasAccounts = (accounts?.length ?? 0) > 0;
  const count = eqslSendCount(props.scopeCount, waiting);
  const send = () =>
    act("send", async () => {
      setSent(null);
      const request = props.selection ? { command: "eqsl_send", selection: props.selection } : { command: "eqsl_send" };
      setSent(await props.quiet<EqslOutcome>(request));
    });
  const receive = () =>
    act("receive", async () => {
      setReceived(await props.quiet<EqslReceived>({ command: "eqsl_receive" }));
    });

  const shown = received ?? (kept && kept.count > 0 ? keptEqsl(kept.answer) : null);
  const refused = sent?.rejected ?? [];
  const total = eqslReviewTotal(shown ?? NO_CARDS, refused.length);
  const accountText =
    accounts === null ? "…" : hasAccounts ? translate("Konto eQSL: {0}", { 0: eqslAccountText(accounts) }) : <NoAccount name="eQSL" />;

  return (
    <ServiceCard
      accountText={accountText}
      openSettings={props.openSettings}
      actions={
        <>
          <button type="button" class="primary" disabled={working || !hasAccounts || count === 0} onClick={send}>
            {props.scopeCount !== null ? translate("Wyślij zaznaczone ({0})", { 0: String(count) }) : translate("Wyślij nowe ({0})", { 0: String(count) })}
          </button>
          <button type="button" disabled={working || !hasAccounts} onClick={receive}>
            {translate("Pobierz potwierdzenia")}
          </button>
        </>
      }
      working={
        action === "send" ? translate("Wysyłanie do eQSL…") : action === "receive" ? translate("Pobieranie skrzynki eQSL… Przy wielu kartach to chwila.") : ""
      }
      failure={failure}
      results={
        <>
          {sent && (
            <p>
              {translate("Wysłano")}: <strong>{formatNumber(sent.added)}</strong>
              {sent.duplicates > 0 && ` · ${translate("eQSL już miał")}: ${formatNumber(sent.duplicates)}`}
              {sent.other_station > 0 && ` · ${translate("inny znak, bez konta eQSL")}: ${formatNumber(sent.other_station)}`}
            </p>
          )}
          {received && <ReceiveLine nothing={received.cards === 0} confirmed={received.confirmed} already={received.already} />}
          {!received && kept && kept.count > 0 && <p>{translate("Z ostatniego pobrania, {0}.", { 0: shortTimeOf(kept.at) })}</p>}
        </>
      }
      reviewTotal={total}
      parts={
        <>
          <ReviewPart title={translate("Odrzucone przez eQSL")} lines={refused.map((r) => `${r.call} — ${r.reason}`)} />
          {shown && (
            <SharedParts
              service="eQSL"
              ambiguous={shown.ambiguous}
              unpaired={shown.unpaired.map(contactLine)}
              loose={shown.loose.map((l) => looseLine(l.logged_call, l.card_call, l))}
            />
          )}
        </>
      }
    />
  );
}
