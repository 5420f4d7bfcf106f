// The LoTW tab: send through TQSL with a station location per call, and fetch
// what LoTW confirmed, with the review parts of the fetch or of the kept report.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ReceiveLine, ReviewPart, ServiceCard, SharedParts, NoAccount, useKeptReview, useReads, useTabActions, tabError, type ServiceTabProps } from "./ServiceResultParts";
import {
  choiceCalls,
  looseLine,
  keptLotw,
  lotwReviewTotal,
  lotwSendCount,
  mergeChoices,
  sentText,
  shortTimeOf,
  unpairedLotwLine,
  type LotwAccount,
  type LotwReceived,
  type LotwSending,
  type LotwSent,
} from "./services";

export function LotwTab(props: ServiceTabProps) {
  const { action, failure, setFailure, refresh, act } = useTabActions<"send" | "receive">(props.setWorking);
  const reads = useReads();
  const [accounts, setAccounts] = useState<LotwAccount[] | null>(null);
  const [sending, setSending] = useState<LotwSending | null>(null);
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const seen = useRef(new Set<string>());
  const [sent, setSent] = useState<LotwSent[] | null>(null);
  const [received, setReceived] = useState<LotwReceived | null>(null);
  const kept = useKeptReview<LotwReceived>("lotw", refresh);
  const selection = props.selection;

  useEffect(() => {
    const t = reads.ticket();
    Promise.all([
      reads.read<LotwAccount[]>({ command: "lotw_accounts" }),
      reads.read<LotwSending>(selection ? { command: "lotw_sending", selection } : { command: "lotw_sending" }),
    ])
      .then(([a, s]) => {
        if (!reads.current(t)) return;
        setAccounts(Array.isArray(a) ? a : []);
        setSending(s);
        setChosen((prev) => {
          const next = mergeChoices(prev, seen.current, s);
          for (const c of s.calls) seen.current.add(c.call);
          return next;
        });
      })
      .catch((e) => {
        if (reads.current(t)) {
          setAccounts((a) => a ?? []);
          setFailure(tabError(e));
        }
      });
  }, [refresh]);

  const count = lotwSendCount(sending, chosen);
  const working = action !== null;
  const hasAccounts = (accounts?.length ?? 0) > 0;
  const send = () =>
    act("send", async () => {
      setSent(null);
      const locations: Record<string, string> = {};
      for (const c of sending?.calls ?? []) if (chosen[c.call]) locations[c.call] = chosen[c.call];
      const request = selection ? { command: "lotw_send", locations, selection } : { command: "lotw_send", locations };
      setSent(await props.quiet<LotwSent[]>(request));
    });
  const receive = (everything: boolean) =>
    act("receive", async () => {
      setReceived(await props.quiet<LotwReceived>({ command: "lotw_receive", everything }));
    });

  const shown = received ?? (kept && kept.count > 0 ? keptLotw(kept.answer) : null);
  const choices = sending ? choiceCalls(sending) : [];
  const accountText =
    accounts === null ? "…" : hasAccounts ? translate("Konto LoTW: {0}", { 0: accounts.map((a) => a.user).join(", ") }) : <NoAccount name="LoTW" />;
  const note =
    sending && !sending.tqsl ? (
      <p class="hint">
        {translate(
          "Do LoTW łączności wysyła program TQSL od ARRL, podpisując je Twoim certyfikatem. Nie znaleziono go na tym komputerze — zainstaluj go albo wskaż w Ustawieniach.",
        )}
      </p>
    ) : choices.length > 0 ? (
      <div class="lotw-locations">
        {choices.map((call) => (
          <label class="facet" key={call}>
            <span class="mono">{call}</span>
            <span>{translate("Lokalizacja w TQSL")}</span>
            <select
              value={chosen[call] ?? ""}
              disabled={working}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                setChosen((prev) => {
                  const next = { ...prev };
                  if (v) next[call] = v;
                  else delete next[call];
                  return next;
                });
              }}
            >
              <option value="">{translate("— nie wysyłaj teraz —")}</option>
              {sending!.locations.map((l) => (
                <option key={l.name} value={l.name}>
                  {l.name} · {l.call}
                </option>
              ))}
            </select>
          </label>
        ))}
      </div>
    ) : null;

  return (
    <ServiceCard
      accountText={accountText}
      openSettings={props.openSettings}
      note={note}
      actions={
        <>
          <button type="button" class="primary" disabled={working || !sending?.tqsl || count === 0} onClick={send}>
            {props.scopeCount !== null ? translate("Wyślij zaznaczone ({0})", { 0: String(count) }) : translate("Wyślij nowe ({0})", { 0: String(count) })}
          </button>
          <button type="button" disabled={working || !hasAccounts} onClick={() => receive(false)}>
            {translate("Pobierz potwierdzenia")}
          </button>
          {accounts?.some((a) => a.since) && (
            <button
              type="button"
              class="quiet"
              disabled={working || !hasAccounts}
              title={translate("Jeszcze raz wszystkie potwierdzenia z LoTW — gdy coś mogło umknąć, np. po pobraniu w innym programie.")}
              onClick={() => receive(true)}
            >
              {translate("od początku")}
            </button>
          )}
        </>
      }
      working={action === "send" ? translate("TQSL podpisuje i wysyła…") : action === "receive" ? translate("Pobieranie z LoTW…") : ""}
      failure={failure}
      results={
        <>
          {sent && <p>{sentText(sent)}</p>}
          {received && <ReceiveLine nothing={received.confirmations === 0} confirmed={received.confirmed} already={received.already} />}
          {!received && kept && kept.count > 0 && <p>{translate("Z ostatniego pobrania, {0}.", { 0: shortTimeOf(kept.at) })}</p>}
        </>
      }
      reviewTotal={shown ? lotwReviewTotal(shown) : 0}
      parts={
        shown && (
          <>
            <SharedParts
              service="LoTW"
              ambiguous={shown.ambiguous}
              unpaired={shown.unpaired.map(unpairedLotwLine)}
              loose={shown.loose.map((l) => looseLine(l.logged_call, l.lotw_call, l))}
            />
            <ReviewPart
              title={translate("Nieczytelne rekordy z LoTW")}
              intro={translate(
                "Tych rekordów z odpowiedzi LoTW nie dało się odczytać jako łączności, więc niczego nie potwierdziły. Prześlij autorowi kelvorna ich listę.",
              )}
              lines={shown.unreadable}
            />
          </>
        )
      }
    />
  );
}

