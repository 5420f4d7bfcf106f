import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { ContactHistory } from "../types";
import { combinedDistance, displayLocator } from "../locator";
import { CountryLabel } from "../app/Country";
import { LocationSection } from "./Location";
import { has } from "../capabilities";

export const HISTORY_DELAY_MS = 300;

/** What the log holds for the call being typed; answers for another call are dropped. */
export function ContextPanel(props: {
  call: string;
  band: string;
  mode: string;
  contest: string;
  ownLocator: string;
  locator: string;
  version: number;
  openContact: (id: string) => void;
  showRows: (ids: string[], label: string) => void;
  onWorkedBefore?: (b4: boolean) => void;
}) {
  const probe = props.call.trim().toUpperCase();
  const [answer, setAnswer] = useState<{ call: string; history: ContactHistory } | null>(null);
  const [error, setError] = useState("");
  const latest = useRef(probe);
  latest.current = probe;

  useEffect(() => {
    if (probe.length < 3) {
      setAnswer(null);
      return;
    }
    const t = window.setTimeout(() => {
      ipc
        .sendRequest<ContactHistory>({ command: "contact_history", call: probe, band: props.band, mode: props.mode, contest: props.contest })
        .then((h) => {
          if (latest.current === probe) {
            setAnswer({ call: probe, history: h });
            setError("");
          }
        })
        .catch((e) => latest.current === probe && setError(explainError(e)));
    }, HISTORY_DELAY_MS);
    return () => window.clearTimeout(t);
  }, [probe, props.band, props.mode, props.contest, props.version]);

  const h = answer && answer.call === probe ? answer.history : null;
  const b4 = Boolean(h && h.b4 > 0);
  useEffect(() => props.onWorkedBefore?.(b4), [b4]);
  const bearing = combinedDistance(props.ownLocator, props.locator, h?.place ?? null);
  let title: string;
  if (!props.ownLocator.trim()) title = translate("Podaj lokator stacji w profilu pracy, a pojawi się tu azymut do korespondenta.");
  else if (bearing?.rough) title = translate("Przybliżony: do środka kraju z prefiksu. Dokładny, gdy znany jest lokator korespondenta.");
  else if (bearing) title = translate("Od {0} do {1}", { 0: displayLocator(props.ownLocator.trim()), 1: displayLocator(props.locator.trim()) });
  else title = translate("Wpisz znak albo lokator korespondenta.");

  return (
    <aside class="context panel" aria-label={translate("Kontekst łączności")}>
      <div class="bearing" title={title}>
        <span class="label">{translate("Azymut")}</span>
        {bearing ? (
          <span class="value mono" data-rough={bearing.rough ? "true" : "false"}>
            <span class="arrow" ref={(el) => { if (el) el.style.transform = `rotate(${bearing.bearing}deg)`; }}>
              ↑
            </span>{" "}
            {bearing.rough ? "≈" : ""}
            {bearing.bearing}° · {translate("{0} km", { 0: formatNumber(bearing.km) })}
          </span>
        ) : (
          <span class="value">—</span>
        )}
      </div>
      {error && <p class="error">{error}</p>}
      {h && (
        <>
          {h.dxcc && (
            <div class="country-row">
              <CountryLabel dxcc={h.dxcc} />
            </div>
          )}
          <div class="status-row">
            {h.b4 > 0 && (
              <span class="mark b4" title={translate("Ta stacja była już zrobiona na tym paśmie i emisji.")}>
                B4
              </span>
            )}
            {h.today > 0 && <span class="mark today">{translate("Dziś już było")}</span>}
            <span class="muted">{h.count === 0 ? translate("Nowa stacja w logu") : plural(h.count, "łączność", "łączności", "łączności")}</span>
          </div>
          {h.slots.length > 0 && (
            <div class="slots">
              {h.slots.map((s) => (
                <button
                  type="button"
                  key={`${s.band}|${s.group}`}
                  class={`slot ${s.confirmed > 0 ? "confirmed" : ""}`}
                  onClick={() => props.showRows(s.ids, `${probe} · ${s.band} ${s.group}`)}
                >
                  <span class="mono">{s.band}</span> {s.group}
                </button>
              ))}
            </div>
          )}
          {h.contacts.length > 0 && (
            <ul class="earlier">
              {h.contacts.slice(0, 8).map((q, i) => (
                <li key={h.ids[i]}>
                  <button type="button" class="link-button" onClick={() => props.openContact(h.ids[i])}>
                    <span class="mono">{q.start_utc.slice(0, 16).replace("T", " ")}</span> <span class="mono">{q.call}</span> {q.band} {q.mode}
                  </button>
                  {q.comment && <span class="muted"> {q.comment}</span>}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {has("maps") && <LocationSection myGrid={props.ownLocator} grid={props.locator} place={h?.place ?? null} />}
    </aside>
  );
}
