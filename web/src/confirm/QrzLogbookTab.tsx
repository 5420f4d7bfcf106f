// The QRZ tab: check, send and fetch for the chosen contacts, or compare the
// whole log and work through the comparison's lists. The tab edits its own copy
// of the comparison after each follow-up, so the lists shrink by what was done.
import { useEffect, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { useHosts } from "../app/Updates";
import { ReviewPart, ServiceCard, tabError, useKeptReview, useReads, useTabActions, type ServiceTabProps } from "./ServiceResultParts";
import {
  CLOSE_KIND_TEXT,
  QRZ_SITE_LABEL,
  afterImport,
  afterSend,
  afterTrash,
  closeKindCounts,
  contactLine,
  contacts,
  doubledLine,
  missingKeys,
  nearLine,
  qrzCloseIntro,
  outcomesText,
  qrzCount,
  qrzReviewTotal,
  shortTimeOf,
  shortfall,
  spareCopies,
  spareGroups,
  unreadableLine,
  type CloseKind,
  type Comparison,
  type QrzOutcome,
} from "./services";

type Action = "send" | "receive" | "import" | "trash";

export function QrzLogbookTab(props: ServiceTabProps & { ownCalls: string[] }) {
  const { action, failure, setFailure, refresh, act } = useTabActions<Action>(props.setWorking);
  const reads = useReads();
  const hosts = useHosts();
  const ids = props.ids;
  const chosen = ids.length > 0;
  const [accounts, setAccounts] = useState<string[] | null>(null);
  const [waiting, setWaiting] = useState<number | null>(null);
  const [comparison, setComparison] = useState<Comparison | null>(null);
  // The waiting count when the shown comparison began: contacts logged while it ran are not in it.
  const [waitingBefore, setWaitingBefore] = useState<number | null>(null);
  const [outcomes, setOutcomes] = useState<QrzOutcome[] | null>(null);
  const [added, setAdded] = useState<number | null>(null);
  const [trashed, setTrashed] = useState<number | null>(null);
  const kept = useKeptReview<Comparison>("qrz", refresh);
  const idsKey = ids.join(",");

  useEffect(() => {
    const t = reads.ticket();
    Promise.all([
      reads.read<string[]>({ command: "qrz_accounts" }),
      reads.read<{ waiting: number }>(chosen ? { command: "qrz_waiting", selection: { ids } } : { command: "qrz_waiting" }),
    ])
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
  }, [refresh, idsKey]);

  const missing = accounts ? missingKeys(chosen, props.ownCalls, accounts) : [];
  const ready = (accounts?.length ?? 0) > 0 && missing.length === 0;
  const working = action !== null;
  const count = qrzCount(ids.length, comparison, waiting, waitingBefore);
  const clearResults = () => {
    setOutcomes(null);
    setAdded(null);
    setTrashed(null);
  };

  const send = () =>
    act("send", async () => {
      clearResults();
      if (chosen) {
        setOutcomes(await props.quiet<QrzOutcome[]>({ command: "qrz_send_missing", ids }));
        return;
      }
      const before = waiting;
      const c = await props.quiet<Comparison>({ command: "qrz_compare" });
      setWaitingBefore(before);
      setComparison(c);
      const sent = c.not_in_qrz.length > 0 ? await props.quiet<QrzOutcome[]>({ command: "qrz_send_missing", ids: c.not_in_qrz }) : [];
      setOutcomes(sent);
      setComparison(afterSend(c));
    });
  const fetch = () =>
    act("receive", async () => {
      clearResults();
      if (chosen) setOutcomes(await props.quiet<QrzOutcome[]>({ command: "qrz_confirm", ids, upload: false }));
      else {
        const before = waiting;
        const c = await props.quiet<Comparison>({ command: "qrz_compare" });
        setWaitingBefore(before);
        setComparison(c);
      }
    });
  const importMissing = (kind?: CloseKind) =>
    act("import", async () => {
      clearResults();
      const request = kind ? { command: "qrz_import_missing", activity: null, close_kinds: [kind] } : { command: "qrz_import_missing", activity: null };
      const answer = await props.quiet<{ added: number }>(request);
      setAdded(answer.added);
      setComparison((c) => (c ? afterImport(c, kind) : c));
    });
  const trash = (groups: string[][]) =>
    act("trash", async () => {
      clearResults();
      const answer = await props.quiet<{ trashed: number }>({ command: "qrz_trash_spares", groups });
      setTrashed(answer.trashed);
      setComparison((c) => (c ? afterTrash(c) : c));
    });

  const accountText =
    accounts === null ? (
      "…"
    ) : missing.length > 0 ? (
      <>
        {translate("Brak klucza QRZ Logbook dla")} <strong>{missing.join(", ")}</strong>.
      </>
    ) : accounts.length > 0 ? (
      translate("Dziennik QRZ: {0}", { 0: accounts.join(", ") })
    ) : (
      translate("Nie ma jeszcze konta {0} na tym komputerze.", { 0: "QRZ Logbook" })
    );
  const note =
    props.scopeCount !== null && !chosen ? (
      <p class="hint">
        {translate("{0} sprawdza zaznaczone łączności ze strony, najwyżej 250 naraz — dla całego filtru działa na całym dzienniku.", { 0: QRZ_SITE_LABEL })}
      </p>
    ) : undefined;
  const whole = comparison !== null && !chosen ? comparison : null;
  const lacking = comparison ? shortfall(comparison) : null;
  const host = hosts?.qrz_logbook ?? "";
  const c = comparison;

  return (
    <ServiceCard
      accountText={accountText}
      openSettings={props.openSettings}
      note={note}
      actions={
        <>
          <button
            type="button"
            class="primary"
            disabled={working || !ready || count === 0}
            title={!chosen && count > 0 ? translate("Najpierw czyta dziennik w QRZ, żeby nie wysłać niczego drugi raz.") : undefined}
            onClick={send}
          >
            {chosen ? translate("Wyślij zaznaczone ({0})", { 0: String(count) }) : translate("Wyślij nowe ({0})", { 0: String(count) })}
          </button>
          <button type="button" disabled={working || !ready} onClick={fetch}>
            {translate("Pobierz potwierdzenia")}
          </button>
        </>
      }
      working={
        action === "send"
          ? translate("Wysyłanie do QRZ… QRZ przyjmuje łączności po jednej, to chwilę potrwa.")
          : action === "receive"
            ? translate("Pobieranie z QRZ… Kilka tysięcy łączności to około minuty.")
            : ""
      }
      failure={failure}
      results={
        <>
          {whole && (
            <p>
              {translate("W QRZ")}: {formatNumber(whole.remote)} · {translate("Potwierdzone")}: <strong>{formatNumber(whole.confirmed)}</strong>
              {whole.newly_confirmed > 0 && ` (${translate("nowych: {0}", { 0: formatNumber(whole.newly_confirmed) })})`}
            </p>
          )}
          {outcomes && <p>{outcomesText(outcomes)}</p>}
          {added !== null && <p>{translate("Dodano do dziennika: {0}.", { 0: contacts(added) })}</p>}
          {trashed !== null && <p>{translate("Przeniesiono do kosza: {0}.", { 0: contacts(trashed) })}</p>}
          {comparison === null && !chosen && kept && kept.count > 0 && (
            <p>
              {translate("Ostatnie porównanie, {0}: {1} do sprawdzenia. „Pobierz potwierdzenia” porówna ponownie i pokaże listy.", {
                0: shortTimeOf(kept.at),
                1: formatNumber(kept.count),
              })}
            </p>
          )}
          {lacking && (
            <p class="warning">
              {translate("QRZ podaje {0} łączności, a oddał {1}. Liczby w QRZ bywają opóźnione; przy dużej różnicy pobierz jeszcze raz za jakiś czas.", {
                0: formatNumber(lacking.expected),
                1: formatNumber(lacking.got),
              })}
            </p>
          )}
        </>
      }
      reviewTotal={c ? qrzReviewTotal(c) : 0}
      parts={
        c && (
          <>
            <ReviewPart
              title={translate("Tylko w QRZ")}
              intro={translate("Tych łączności QRZ ma, a tego dziennika nie.")}
              lines={c.not_in_log.map(contactLine)}
              total={c.not_in_log_count}
              buttons={
                c.not_in_log_count > 0 && (
                  <button type="button" disabled={working} onClick={() => importMissing()}>
                    {translate("Dodaj do dziennika ({0})", { 0: formatNumber(c.not_in_log_count) })}
                  </button>
                )
              }
            />
            <ReviewPart
              title={translate("Prawie zgodne")}
              intro={translate(
                "Są w QRZ, ale zapisane trochę inaczej — inna minuta, inny zapis emisji albo znaku. Nie pójdą drugi raz; potwierdzenie z QRZ dostaną po wyrównaniu zapisu.",
              )}
              lines={c.near.map(nearLine)}
              total={c.near_only}
            />
            <ReviewPart
              title={translate("W QRZ bez pary tutaj, blisko Twojej łączności")}
              intro={qrzCloseIntro(host)}
              lines={c.close.map(nearLine)}
              total={c.close_count}
              buttons={closeKindCounts(c).map((k) => (
                <button type="button" key={k.kind} disabled={working} onClick={() => importMissing(k.kind)}>
                  {translate("Dodaj jako osobne: {0} ({1})", { 0: translate(CLOSE_KIND_TEXT[k.kind]), 1: formatNumber(k.count) })}
                </button>
              ))}
            />
            <ReviewPart
              title={translate("Duplikaty")}
              intro={translate(
                "Ta sama łączność zapisana więcej niż raz — tutaj albo w QRZ. Potwierdzenia nie dostanie, dopóki po każdej stronie nie zostanie jeden wpis.",
              )}
              lines={c.ambiguous_list.map(doubledLine)}
              buttons={
                spareCopies(c) > 0 && (
                  <button
                    type="button"
                    disabled={working}
                    title={translate(
                      "Tam, gdzie QRZ ma jeden wpis, a tutaj jest kilka: zostaje najstarszy, nowsze idą do kosza, skąd można je przywrócić.",
                    )}
                    onClick={() => trash(spareGroups(c))}
                  >
                    {translate("Przenieś nowsze kopie do kosza ({0})", { 0: formatNumber(spareCopies(c)) })}
                  </button>
                )
              }
            />
            <ReviewPart
              title={translate("W QRZ tego dnia, o innej godzinie")}
              intro={translate(
                "QRZ ma tę stację tego dnia na tym samym paśmie i emisji, tylko o innej godzinie, i drugiej takiej nie przyjmie. Jeśli to ta sama łączność, popraw godzinę tam, gdzie jest błędna.",
              )}
              lines={c.same_day.map(nearLine)}
              total={c.same_day_count}
            />
            <ReviewPart
              title={translate("Brak w QRZ — najbliższy wpis tej stacji w QRZ")}
              intro={translate("Jeśli QRZ odrzuci je jako duplikat, różnica jest tutaj.")}
              lines={c.missing_closest.map(nearLine)}
            />
            <ReviewPart
              title={translate("Nieczytelne wpisy w QRZ")}
              intro={translate("Tych wpisów QRZ program nie umiał przeczytać, więc nie wie, że te łączności są w QRZ.")}
              lines={c.unreadable_list.map(unreadableLine)}
              total={Math.max(c.unreadable, c.unreadable_list.length)}
            />
          </>
        )
      }
    />
  );
}
