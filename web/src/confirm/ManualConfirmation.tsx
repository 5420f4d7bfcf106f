// The by-hand tab: tick what came, and the chosen contacts get it as an ordinary
// correction. The count comes from a dry run, sent as a plain read: it writes and
// signals nothing, so it must not hold the one-at-a-time gate.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc, type Request } from "../ipc";
import { localDate } from "../app/frames";
import { Sequence } from "../app/shell-state";
import { tabError } from "./ServiceResultParts";
import { CHANNELS, CHANNEL_LABEL, contacts, contactsGet, hasCard, marksText, storeVia, storedVia, type Channel, type Via } from "./services";

interface Counted {
  changed: number;
  unchanged: number;
}

export function ManualConfirmation(props: {
  selection: Record<string, unknown>;
  quiet: <T>(request: Request) => Promise<T>;
  notice: (text: string) => void;
  setWorking: (on: boolean) => void;
}) {
  const [channels, setChannels] = useState<Channel[]>([]);
  const [date, setDate] = useState(() => localDate(new Date()));
  const [via, setVia] = useState<Via>(() => storedVia());
  const [counted, setCounted] = useState<Counted | null>(null);
  const [error, setError] = useState("");
  const [refresh, setRefresh] = useState(0);
  const [marking, setMarking] = useState(false);
  const seq = useRef(new Sequence());
  useEffect(() => () => seq.current.advance(), []);
  const card = hasCard(channels);
  const selectionKey = JSON.stringify(props.selection);

  const request = (dry: boolean): Request => {
    const r: Request = { command: "mark_confirmation", selection: props.selection, channels, date, dry_run: dry };
    if (card) r.via = via;
    return r;
  };

  useEffect(() => {
    const t = seq.current.next();
    setCounted(null);
    setError("");
    if (channels.length === 0 || date === "") return;
    ipc
      .sendRequest<Partial<Counted>>(request(true))
      .then((a) => {
        if (seq.current.isCurrent(t)) setCounted({ changed: a?.changed ?? 0, unchanged: a?.unchanged ?? 0 });
      })
      .catch((e) => {
        if (seq.current.isCurrent(t)) setError(tabError(e));
      });
  }, [selectionKey, channels.join(","), date, card ? via : "", refresh]);

  const marks = marksText(channels, via);
  const toggle = (c: Channel, on: boolean) => setChannels((list) => (on ? [...list.filter((x) => x !== c), c] : list.filter((x) => x !== c)));
  const mark = async () => {
    if (marking) return;
    setMarking(true);
    props.setWorking(true);
    const withCard = card;
    const text = marks;
    try {
      const answer = await props.quiet<Partial<Counted>>(request(false));
      if (withCard) storeVia(via);
      props.notice(translate("Oznaczono {0}: {1}.", { 0: text, 1: contacts(answer?.changed ?? 0) }));
      setRefresh((n) => n + 1);
    } catch (e) {
      setError(tabError(e));
    } finally {
      setMarking(false);
      props.setWorking(false);
    }
  };

  let status;
  if (error) status = <p class="error" role="alert">{error}</p>;
  else if (channels.length === 0) status = <p role="status">{translate("Zaznacz, co przyszło — można kilka naraz.")}</p>;
  else if (!counted) status = <p role="status">{date === "" ? "" : translate("Liczenie…")}</p>;
  else if (counted.changed === 0) status = <p role="status">{translate("Zaznaczone łączności już mają {0}.", { 0: marks })}</p>;
  else
    status = (
      <p role="status">
        {[
          translate("{0} {1} z tą datą.", { 0: contactsGet(counted.changed), 1: marks }),
          counted.unchanged > 0 ? translate("Bez zmian: {0} — już mają wszystko, co zaznaczone.", { 0: formatNumber(counted.unchanged) }) : "",
          translate("Każda dostaje zwykłą poprawkę, widoczną w jej historii i na innych urządzeniach."),
        ]
          .filter(Boolean)
          .join(" ")}
      </p>
    );

  return (
    <section class="card manual-confirmation">
      <fieldset>
        <legend>{translate("Co oznaczyć")}</legend>
        {CHANNELS.map((c) => (
          <label class="switch" key={c}>
            <input type="checkbox" checked={channels.includes(c)} onChange={(e) => toggle(c, (e.target as HTMLInputElement).checked)} />
            {translate(CHANNEL_LABEL[c])}
          </label>
        ))}
      </fieldset>
      {card && (
        <fieldset>
          <legend>{translate("Karta przez")}</legend>
          <label class="switch">
            <input type="radio" name="card-via" checked={via === "bureau"} onChange={() => setVia("bureau")} />
            {translate("Biuro")}
          </label>
          <label class="switch">
            <input type="radio" name="card-via" checked={via === "direct"} onChange={() => setVia("direct")} />
            Direct
          </label>
        </fieldset>
      )}
      <label class="facet">
        <span>{translate("Data")}</span>
        <input
          class="mono"
          inputMode="numeric"
          maxLength={10}
          pattern="\d{4}-\d{2}-\d{2}"
          placeholder={"2026-10-04"}
          required
          value={date}
          onInput={(e) => setDate((e.target as HTMLInputElement).value)}
        />
      </label>
      {status}
      <button type="button" class="primary" disabled={marking || channels.length === 0 || !counted || counted.changed === 0} onClick={mark}>
        {translate("Oznacz {0}", { 0: contacts(counted?.changed ?? 0) })}
      </button>
    </section>
  );
}
