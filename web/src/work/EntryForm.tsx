// The Work screen's entry form: the call and the contact's fields, the
// programs' reference fields and facts, the contest exchange, the time held or
// live, more fields, the unconfirmed save and the form's actions.
import type { RefObject } from "preact";
import type { MutableRef } from "preact/hooks";
import { pl, translate } from "../i18n";
import type { Entry, Operating, Snapshot } from "../types";
import { displayLocator } from "../locator";
import { nextEntry, normaliseCall, PROPAGATION } from "./entry";
import { NewTimesMark, ReferenceFields, WorkFacts, type useCatalogs } from "../programs/EntryMarks";
import type { MarksAnswer } from "../programs/marks";
import type { Program } from "../programs/page";
import type { Pace } from "./pace";
import type { Belt } from "./belt";

type Time = { date: string; time: string };

export interface EntryFormProps {
  snap: Snapshot;
  stored: MutableRef<Operating>;
  entry: Entry;
  setEntry: (entry: Entry) => void;
  changeEntry: (patch: Partial<Entry>) => void;
  belt: Belt;
  locked: boolean;
  dirty: boolean;
  ready: boolean;
  saving: boolean;
  save: () => Promise<void>;
  clear: () => void;
  armed: boolean;
  setArmed: (on: boolean) => void;
  held: Time | null;
  setHeld: (held: Time | null) => void;
  live: Time;
  timeError: boolean;
  details: boolean;
  setDetails: (open: boolean) => void;
  hunting: boolean;
  workedBefore: boolean;
  callInput: RefObject<HTMLInputElement>;
  programs: Program[];
  summaries: ReturnType<typeof useCatalogs>;
  marks: MarksAnswer | null;
  pace: Pace | null;
  missing: string;
  message: string;
  failure: string;
  draftError: boolean;
}

export function EntryForm(props: EntryFormProps) {
  const { snap, stored, entry, setEntry, changeEntry, belt, locked, dirty, ready, saving, save, clear, armed, setArmed, held, setHeld, live, timeError } = props;
  const { details, setDetails, hunting, workedBefore, callInput, programs, summaries, marks, pace, missing, message, failure, draftError } = props;
  const field = (key: "rst_sent" | "rst_rcvd" | "name" | "qth" | "comment", label: string, max: number, cls = "") => (
    <label class={`field ${cls}`}>
      <span>{translate(label)}</span>
      <input
        value={entry[key]}
        maxLength={max}
        disabled={locked}
        onInput={(e) => changeEntry({ [key]: (e.target as HTMLInputElement).value } as Partial<Entry>)}
      />
    </label>
  );

  return (
    <form
      class="entry panel"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !locked) {
          if (!dirty) setEntry(nextEntry(entry, belt.mode, held !== null));
          else setArmed(!armed);
        }
      }}
    >
      <div class="entry-line">
        <label class="field call">
          <span>
            {snap.listener ? translate("Stacja słyszana") : hunting ? translate("Znak łowcy") : translate("Znak")}
            <NewTimesMark answer={marks} call={entry.call} />
            {workedBefore && (
              <span id="b4-mark" class="mark b4" title={translate("Ta stacja była już zrobiona na tym paśmie i emisji.")}>
                B4
              </span>
            )}
          </span>
          <input
            ref={callInput}
            class="mono"
            value={entry.call}
            disabled={locked}
            autoFocus
            aria-describedby={workedBefore ? "b4-mark" : undefined}
            onInput={(e) => changeEntry({ call: normaliseCall((e.target as HTMLInputElement).value) })}
          />
        </label>
        {snap.listener && (
          <label class="field">
            <span>{translate("Pracował z")}</span>
            <input
              class="mono"
              value={entry.fields.APP_KELVORN_SWL_WITH ?? ""}
              disabled={locked}
              onInput={(e) => changeEntry({ fields: { ...entry.fields, APP_KELVORN_SWL_WITH: normaliseCall((e.target as HTMLInputElement).value) } })}
            />
          </label>
        )}
        {field("rst_sent", pl("RST nad."), 32, "short")}
        {field("rst_rcvd", pl("RST odb."), 32, "short")}
        {field("name", pl("Imię"), 128)}
        {field("qth", pl("QTH"), 128)}
        <label class="field short">
          <span>{translate("Lokator")}</span>
          <input
            class="mono"
            value={displayLocator(entry.gridsquare)}
            maxLength={8}
            disabled={locked}
            onInput={(e) => changeEntry({ gridsquare: displayLocator((e.target as HTMLInputElement).value.replace(/\s/g, "")) })}
          />
        </label>
      </div>
      <ReferenceFields
        programs={programs}
        station={stored.current.station_callsign}
        references={entry.remote_references}
        fields={entry.fields}
        summaries={summaries}
        answer={marks}
        locked={locked}
        onReferences={(remote_references) => changeEntry({ remote_references })}
        onField={(adif, value) => {
          const fields = { ...entry.fields };
          if (value === "") delete fields[adif];
          else fields[adif] = value;
          changeEntry({ fields });
        }}
      />
      {(programs.length > 0 || pace) && (
        <WorkFacts answer={programs.length > 0 ? marks : null} serial={programs.length > 0 && stored.current.contest_id ? stored.current.serial : null} pace={pace} />
      )}
      {stored.current.contest_id && (
        <div class="entry-line contest">
          <div class="field">
            <span>{translate("Nadajesz")}</span>
            <span class="mono sent-exchange">
              {[String(stored.current.serial), displayLocator(stored.current.my_gridsquare)].filter((x) => x.trim() !== "").join(" ")}
            </span>
          </div>
          <label class="field grow">
            <span>{translate("Odebrana wymiana")}</span>
            <input
              class="mono"
              maxLength={128}
              value={entry.exchange_received}
              disabled={locked}
              onInput={(e) => changeEntry({ exchange_received: (e.target as HTMLInputElement).value })}
            />
          </label>
        </div>
      )}
      <div class="entry-line">
        {field("comment", pl("Uwagi"), 4096, "grow")}
        <div class="field time">
          <span>{held ? translate("ręcznie") : translate("na żywo")}</span>
          <div class="row tight">
            <input
              class={`mono ${timeError ? "invalid" : ""}`}
              value={held ? held.date : live.date}
              disabled={locked}
              aria-label={translate("Data UTC")}
              onInput={(e) => setHeld({ date: (e.target as HTMLInputElement).value, time: held?.time ?? live.time })}
            />
            <input
              class={`mono ${timeError ? "invalid" : ""}`}
              value={held ? held.time : live.time}
              disabled={locked}
              aria-label={translate("Czas UTC")}
              onInput={(e) => setHeld({ date: held?.date ?? live.date, time: (e.target as HTMLInputElement).value })}
            />
            {held && (
              <button type="button" class="small" disabled={locked} onClick={() => setHeld(null)}>
                {translate("Zegar")}
              </button>
            )}
          </div>
        </div>
      </div>
      {timeError && <p class="error">{translate("Wpisz datę jako 2026-09-11 i czas jako 14:09:58.")}</p>}
      <details open={details} onToggle={(e) => setDetails((e.target as HTMLDetailsElement).open)}>
        <summary>{translate("Więcej pól")}</summary>
        <div class="entry-line">
          <label class="field">
            <span>{translate("Propagacja")}</span>
            <select
              value={entry.fields.PROP_MODE ?? ""}
              disabled={locked}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                const fields = { ...entry.fields };
                if (v) fields.PROP_MODE = v;
                else delete fields.PROP_MODE;
                if (v !== "SAT") {
                  delete fields.SAT_NAME;
                  delete fields.SAT_MODE;
                }
                changeEntry({ fields });
              }}
            >
              <option value="">—</option>
              {PROPAGATION.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
          {entry.fields.PROP_MODE === "SAT" && (
            <>
              <label class="field short">
                <span>{translate("Satelita")}</span>
                <input maxLength={8} value={entry.fields.SAT_NAME ?? ""} disabled={locked} onInput={(e) => changeEntry({ fields: { ...entry.fields, SAT_NAME: (e.target as HTMLInputElement).value } })} />
              </label>
              <label class="field short">
                <span>{translate("Tryb satelity")}</span>
                <input maxLength={8} value={entry.fields.SAT_MODE ?? ""} disabled={locked} onInput={(e) => changeEntry({ fields: { ...entry.fields, SAT_MODE: (e.target as HTMLInputElement).value } })} />
              </label>
            </>
          )}
        </div>
      </details>
      {locked && (
        <div class="pending" role="alert">
          <span>{translate("Brak potwierdzenia zapisu. Sprawdź zapis przed kolejną łącznością.")}</span>
          <button type="button" class="primary" disabled={saving} onClick={() => void save()}>
            {translate("Sprawdź zapis QSO")}
          </button>
        </div>
      )}
      <div class="entry-actions">
        <button type="submit" class="primary" disabled={saving || locked || !ready || timeError}>
          {translate("Zapisz QSO")}
        </button>
        <button type="button" class={armed ? "danger" : ""} disabled={locked || !dirty} onClick={clear}>
          {armed ? translate("Wyczyścić? Kliknij jeszcze raz") : translate("Wyczyść")}
        </button>
        {!ready && !locked && <span class="hint">{missing}</span>}
        {message && (
          <span class="saved" role="status">
            {message}
          </span>
        )}
        {failure && (
          <span class="error" role="alert">
            {failure}
          </span>
        )}
        {draftError && <span class="error">{translate("Nie udało się zachować szkicu. Pozostaw okno otwarte do zapisania QSO.")}</span>}
      </div>
    </form>
  );
}
