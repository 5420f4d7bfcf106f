import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc } from "../ipc";
import type { ContactHistory, Entry, LookupAnswer, LookupStatus } from "../types";
import { combinedDistance, displayLocator } from "../locator";
import { CountryLabel } from "../app/Country";
import { countryShown } from "../dxcc";
import { LocationSection } from "./Location";
import { has } from "../capabilities";
import { GainsPanel } from "../programs/GainsPanel";
import type { MarksAnswer } from "../programs/marks";
import {
  FIELD_LABELS,
  allSources,
  brokenCall,
  candidates,
  contestStatus,
  DIRECTORY_NAMES,
  LOCAL_CACHE,
  answerTime,
  directoryValues,
  displayName,
  footFields,
  profileLabels,
  offers,
  portableCall,
  readHistory,
  shownValue,
  sourceLabel,
  tooltip,
  type LookupField,
  type Offer,
  type Shown,
} from "./context";

export const HISTORY_DELAY_MS = 300;
export const LOOKUP_DELAY_MS = 300;

type HistoryState = { call: string; history: ContactHistory | null; failed: boolean };
type DirectoryState = { call: string; answer: LookupAnswer | null; failed: boolean };

/** What the log holds for the call being typed; answers for another call are dropped. */
export function QsoContextPanel(props: {
  call: string;
  band: string;
  mode: string;
  contest: string;
  ownLocator: string;
  entry: Entry;
  locked: boolean;
  visible: boolean;
  version: number;
  fill: (field: LookupField, value: string) => void;
  openContact: (id: string) => void;
  showRows: (ids: string[], label: string) => void;
  onWorkedBefore?: (b4: boolean) => void;
  /** The short-path bearing shown, for the rotator tile; null when there is none. */
  onBearing?: (bearing: number | null) => void;
  /** The first directory account, null when none is connected. */
  lookup?: LookupStatus | null;
  /** The entry form's program marks; undefined when no program is in use. */
  marks?: MarksAnswer | null;
  references?: Entry["remote_references"];
  openProgram?: (key: string) => void;
}) {
  const probe = props.call.trim().toUpperCase();
  const asks = props.visible && probe.length >= 3;
  const [answer, setAnswer] = useState<HistoryState | null>(null);
  const [running, setRunning] = useState(false);
  const latest = useRef(probe);
  latest.current = probe;

  useEffect(() => {
    if (!asks) {
      setRunning(false);
      if (probe.length < 3) setAnswer(null);
      return;
    }
    let alive = true;
    const t = window.setTimeout(() => {
      setRunning(true);
      ipc
        .sendRequest<ContactHistory>({ command: "contact_history", call: probe, band: props.band, mode: props.mode, contest: props.contest })
        .then(
          (h) => alive && latest.current === probe && setAnswer({ call: probe, history: readHistory(h), failed: false }),
          () => alive && latest.current === probe && setAnswer({ call: probe, history: null, failed: true }),
        )
        .finally(() => alive && setRunning(false));
    }, HISTORY_DELAY_MS);
    return () => {
      alive = false;
      window.clearTimeout(t);
    };
  }, [asks, probe, props.band, props.mode, props.contest, props.version]);

  // The directories, on their own timer: only while an account exists, restarted
  // by a change of the call or of the account; an answer for an older request is dropped.
  const account = props.lookup ? `${props.lookup.provider}|${props.lookup.username}` : "";
  const asksDirectory = asks && account !== "";
  const [directory, setDirectory] = useState<DirectoryState | null>(null);
  const [looking, setLooking] = useState(false);
  const lookupSeq = useRef(0);
  useEffect(() => {
    const ticket = ++lookupSeq.current;
    if (!asksDirectory) {
      setLooking(false);
      if (probe.length < 3 || account === "") setDirectory(null);
      return;
    }
    const t = window.setTimeout(() => {
      setLooking(true);
      ipc
        .sendRequest<LookupAnswer>({ command: "lookup", call: probe })
        .then(
          (a) => lookupSeq.current === ticket && setDirectory({ call: probe, answer: a, failed: false }),
          () => lookupSeq.current === ticket && setDirectory({ call: probe, answer: null, failed: true }),
        )
        .finally(() => lookupSeq.current === ticket && setLooking(false));
    }, LOOKUP_DELAY_MS);
    return () => window.clearTimeout(t);
  }, [asksDirectory, probe, account]);
  const dir = directory && directory.call === probe && asksDirectory ? directory : null;
  const found = dir?.answer ?? null;
  const directoryPending = asksDirectory && (looking || dir === null);

  const current = answer && answer.call === probe && probe.length >= 3 ? answer : null;
  const h = current?.history ?? null;
  const b4 = Boolean(h && h.b4 > 0);
  useEffect(() => props.onWorkedBefore?.(b4), [b4]);

  const bearing = combinedDistance(props.ownLocator, props.entry.gridsquare, h?.place ?? null);
  const shownBearing = bearing ? bearing.bearing : null;
  useEffect(() => props.onBearing?.(shownBearing), [shownBearing]);
  let bearingTitle: string;
  if (!props.ownLocator.trim()) bearingTitle = translate("Podaj lokator stacji w profilu pracy, a pojawi się tu azymut do korespondenta.");
  else if (bearing?.rough) bearingTitle = translate("Przybliżony: do środka kraju z prefiksu. Dokładny, gdy znany jest lokator korespondenta.");
  else if (bearing)
    bearingTitle = translate("Od {0} do {1}", { 0: displayLocator(props.ownLocator.trim()), 1: displayLocator(props.entry.gridsquare.trim()) });
  else bearingTitle = translate("Wpisz znak albo lokator korespondenta.");

  const cands = candidates(h, directoryValues(found), directoryPending);
  const shown = (f: LookupField) => shownValue(props.entry, cands, f, probe);
  const name = displayName(found, props.entry.name) ?? shown("NAME");
  const qth = shown("QTH");
  const country = shown("COUNTRY");
  const dxcc = shown("DXCC");
  const grid = shown("GRIDSQUARE");
  const cq = shown("CQZ");
  const itu = shown("ITUZ");
  const status: string[] = [];
  if (running) status.push(translate("Historia…"));
  if (current?.failed) status.push(translate("Nie udało się odczytać historii."));
  if (asksDirectory && looking) status.push(translate("Katalog…"));
  if (dir?.failed) status.push(translate("Katalog niedostępny. Możesz logować ręcznie."));
  const inContest = h ? contestStatus(h, props.contest) : null;
  if (inContest) status.push(inContest);
  const offered = offers(props.entry, cands);
  const foot = footFields(props.entry);
  const sources = allSources(cands);
  const profile = found?.profile ?? null;
  const labels = profile ? profileLabels(profile.provider) : [];

  return (
    <aside
      class="context panel"
      aria-label={translate("Kontekst łączności")}
      // The call whose history is drawn, for whoever waits on it (the screen tests).
      data-answered={current && !running ? current.call : ""}
      data-directory={dir && !looking ? dir.call : ""}
    >
      <div class="bearing" title={bearingTitle}>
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
      {probe === "" ? (
        <p class="muted empty-call">{translate("Wpisz znak — pojawi się, kto to i na jakich pasmach już była łączność.")}</p>
      ) : (
        <div class="who">
          <div class="who-call">
            <span class="mono call">{probe}</span>
            {b4 && (
              <span class="mark b4" title={translate("Ta stacja była już zrobiona na tym paśmie i emisji.")}>
                B4
              </span>
            )}
          </div>
          <div class="who-name">{name ? <Value shown={name} /> : probe}</div>
          <p class="location-line">
            {qth || country || grid ? (
              <>
                {qth && <Value shown={qth} />}
                {country && (
                  <span class="value" title={tooltip(country)}>
                    <CountryLabel dxcc={dxcc?.value} country={country.value} />
                  </span>
                )}
                {grid && <Value shown={grid} text={displayLocator(grid.value)} mono />}
                {cq && <Value shown={cq} text={`CQ ${cq.value}`} />}
                {itu && <Value shown={itu} text={`ITU ${itu.value}`} />}
              </>
            ) : (
              <span class="muted">{translate("QTH nieznane")}</span>
            )}
          </p>
          {portableCall(probe) ? (
            <p class="note">{translate("Stacja pracuje poza domem — jej położenia nie bierzemy z katalogu; wpisz je, jeśli je znasz.")}</p>
          ) : (
            brokenCall(probe) && <p class="note">{translate("Znak łamany — lokalizację wpisz ręcznie, nie z katalogu.")}</p>
          )}
          {status.length > 0 && (
            <p class="context-status" role="status">
              {status.join(" · ")}
            </p>
          )}
          {offered.length > 0 && (
            <ul class="offers">
              {offered.map((o) => (
                <li key={`${o.field}|${o.value}`}>
                  <span class="offer-label">{translate(FIELD_LABELS[o.field])}</span>
                  <span class="offer-value">{offerText(o)}</span>
                  <span class="muted offer-sources">{o.sources.map(sourceLabel).join(" + ")}</span>
                  <button
                    type="button"
                    class="small"
                    disabled={props.locked}
                    aria-label={translate("Użyj {0}: {1}", { 0: translate(FIELD_LABELS[o.field]), 1: offerText(o) })}
                    onClick={() => props.fill(o.field, o.value)}
                  >
                    {o.replaces ? translate("Zmień") : translate("Uzupełnij")}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {(foot.length > 0 || sources.length > 0 || profile) && (
            <footer class="context-foot muted">
              {foot.map((f) => (
                <span key={f.field}>
                  {translate(f.label)} <span class="mono">{f.value}</span>
                </span>
              ))}
              {sources.length > 0 && <span class="sources">{sources.map(sourceLabel).join(" + ")}</span>}
              {profile && found && (
                <span class="directory-time" data-cached={found.cached ? "true" : "false"}>
                  {found.cached ? translate(LOCAL_CACHE) : translate("odczyt katalogu")} {answerTime(profile.observed_at)}
                </span>
              )}
              {found && !found.cached && found.cache_observed_at && (
                <span class="directory-time cache">
                  {translate(LOCAL_CACHE)} {answerTime(found.cache_observed_at)}
                </span>
              )}
              {labels.map((label) => (
                <button
                  type="button"
                  key={label}
                  class="small profile-page"
                  title={translate("Profil {0} na {1}", { 0: probe, 1: DIRECTORY_NAMES[label] })}
                  onClick={() => ipc.openProfilePage(label, probe)}
                >
                  {DIRECTORY_NAMES[label]}
                </button>
              ))}
              {profile?.incomplete && <span class="note">{translate("QRZ: część danych wymaga subskrypcji XML.")}</span>}
            </footer>
          )}
        </div>
      )}
      {props.marks !== undefined && <GainsPanel answer={props.marks} call={props.call} references={props.references ?? []} openProgram={props.openProgram} />}
      {has("maps") && <LocationSection myGrid={props.ownLocator} grid={props.entry.gridsquare} place={h?.place ?? null} />}
      {h && h.slots.length > 0 && (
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
      {h && h.contacts.length > 0 && (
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
    </aside>
  );
}

/** An offered value as the panel writes it: a locator in its display case, an entity by its display name. */
function offerText(o: Offer): string {
  if (o.field === "GRIDSQUARE") return displayLocator(o.value);
  if (o.field === "COUNTRY") return countryShown(undefined, o.value)?.name ?? o.value;
  return o.value;
}

/** One shown value with the tooltip of where it came from. */
function Value(props: { shown: Shown; text?: string; mono?: boolean }) {
  return (
    <span class={`value ${props.mono ? "mono" : ""} ${props.shown.sources === null ? "typed" : "offered"}`} title={tooltip(props.shown)}>
      {props.text ?? props.shown.value}
    </span>
  );
}
