// The Work screen: the entry form and its station belt (EntryForm.tsx,
// StationBelt.tsx), the spots beside them and the contact's context column.
// What the page keeps across a reload, the draft and the unconfirmed save,
// lives in local storage (storage.ts); the belt's state is belt.ts and the
// screen's keys keys.ts.
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import { RequestError } from "../ipc";
import type { PageId, ShellApi } from "../shell-api";
import type { Entry, Operating, Reference, Snapshot } from "../types";
import { EMPTY_OPERATING } from "../types";
import { bandOf, defaultReport, frequencyText, parseFrequency } from "../bands";
import { antennaChoices, chooseAntenna, radioList, rememberedAntenna } from "../equipment";
import { displayLocator } from "../locator";
import { blankEntry, cleanFields, heldStart, isBlank, nextEntry, normaliseCall, readDraft, readPending, utcParts, type Pending } from "./entry";
import { useVocabulary } from "./vocab";
import { QsoContextPanel } from "./Context";
import { has } from "../capabilities";
import { entryWith } from "./context";
import { useArmed } from "../app/frames";
import { ProfileEditor } from "./ProfileEditor";
import type { LogFocus, FromWork } from "../log/Log";
import { rigView, rotorApplies, rotorView } from "../station/model";
import { SpotsPanel, type SpotScreenProps } from "../spots/SpotsPanel";
import { SpotsScreen } from "../spots/SpotsScreen";
import { SelfSpotDialog } from "../spots/SelfSpotDialog";
import { ownParks, startingForm, type SpotForm } from "../spots/selfspot";
import { spotFields, spotSources } from "../spots/fields";
import { filterMode } from "../spots/filter";
import { modeForSpot, radioRole } from "../spots/radio";
import type { Spot } from "../spots/types";
import { useCatalogs, useMarks } from "../programs/EntryMarks";
import { marksRequest } from "../programs/marks";
import { usePace } from "./pace";
import type { Program } from "../programs/page";
import { useBelt, type Belt } from "./belt";
import { storage, store } from "./storage";
import { EntryForm } from "./EntryForm";
import { StationBelt } from "./StationBelt";
import { useWorkKeys } from "./keys";

/** Raised by the Programs page after a directory install: the entry form asks "catalogs" again. */
export const CATALOGS_CHANGED = "kelvorn-catalogs-changed";

export function WorkScreen(props: {
  api: ShellApi;
  visible: boolean;
  /** The current page: the Work screen also shows the Spots page, over its hidden entry form. */
  page?: PageId;
  onDirty: (d: boolean) => void;
  openContact: (id: string, from: FromWork) => void;
  showRows: (f: LogFocus) => void;
  openProgram?: (key: string) => void;
}) {
  const { api } = props;
  const snap: Snapshot = api.snapshot;
  const vocab = useVocabulary();
  const suffix = `${snap.collection?.collection}.${snap.device?.id ?? ""}`;
  const pendingKey = `kelvorn.desktop.pending.${suffix}`;
  const draftKey = `kelvorn.desktop.draft.${suffix}`;
  const stored = useRef<Operating>(snap.operating ?? EMPTY_OPERATING);

  // ---- entry ----
  // What the page kept from an earlier life; a damaged record is refused and named.
  const [kept] = useState(() => {
    let pending: Pending | null = null;
    let problem = "";
    try {
      pending = readPending(storage(pendingKey));
    } catch (e) {
      problem = explainError(e);
      store(pendingKey, null);
    }
    return { pending, problem };
  });
  const [pending, setPending] = useState<Pending | null>(kept.pending);
  const busyRef = useRef(api.busy);
  busyRef.current = api.busy;
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const [entry, setEntry] = useState<Entry>(() => {
    if (pending) return pending.entry;
    try {
      return readDraft(storage(draftKey))?.entry ?? blankEntry(stored.current.mode);
    } catch {
      return blankEntry(stored.current.mode);
    }
  });
  const [held, setHeld] = useState<{ date: string; time: string } | null>(() => {
    try {
      return readDraft(storage(draftKey))?.time ?? null;
    } catch {
      return null;
    }
  });
  const beltState = useBelt({ api, snap, stored, vocab, setEntry, pendingRef, busyRef });
  const { belt, setBelt, beltRef, beltTimer, beltWrite, writeBelt, changeBelt } = beltState;
  const [details, setDetails] = useState(false);
  const [now, setNow] = useState(() => new Date());
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState("");
  const [failure, setFailure] = useState(kept.problem);
  const [armed, setArmed] = useArmed();
  const [workedBefore, setWorkedBefore] = useState(false);
  const callInput = useRef<HTMLInputElement>(null);
  const savingRef = useRef(false);
  const entryRef = useRef(entry);
  entryRef.current = entry;

  useEffect(() => {
    if (!props.visible || held) return;
    const t = window.setInterval(() => setNow(new Date()), 1000);
    return () => window.clearInterval(t);
  }, [props.visible, held]);

  const heldText = held ? heldStart(held.date, held.time) : undefined;
  const timeError = held !== null && heldText === undefined;
  const fullEntry: Entry = { ...entry, start_utc: heldText ?? null, fields: cleanFields(entry.fields) };
  const dirty = !isBlank(entry, belt.mode);

  // In the same task as the change: a click on the logbook menu right after typing must already see the entry as unsaved.
  useLayoutEffect(() => props.onDirty(dirty || pending !== null), [dirty, pending]);

  // Draft: kept while no pending contact exists.
  const [draftError, setDraftError] = useState(false);
  useEffect(() => {
    if (pending) return;
    const ok = dirty || held ? store(draftKey, JSON.stringify({ entry, time: held, details })) : store(draftKey, null);
    setDraftError(!ok);
  }, [entry, held, details, pending]);

  const changeEntry = (patch: Partial<Entry>) => {
    setArmed(false);
    setMessage("");
    setEntry((e) => ({ ...e, ...patch }));
  };

  const equipment = stored.current.equipment ?? [];
  const radios = radioList(stored.current);
  const fitting = equipment.length ? antennaChoices(equipment, belt.rig, belt.band) : stored.current.antenna_choices ?? [];
  const pick = chooseAntenna(fitting, belt.antennaManual ? belt.antenna : "", Boolean(stored.current.antenna_custom), rememberedAntenna(belt.rig, belt.band));
  const shownAntenna = equipment.length ? pick.value : belt.antenna;
  useEffect(() => {
    if (equipment.length && shownAntenna !== belt.antenna) setBelt((b) => ({ ...b, antenna: shownAntenna }));
  }, [shownAntenna, belt.rig, belt.band]);

  // ---- saving ----
  const ready = Boolean(stored.current.station_callsign) && belt.band.trim() !== "" && belt.mode.trim() !== "";
  const send = async (request: Pending) => {
    setSaving(true);
    setFailure("");
    try {
      await api.quiet({ command: "log_entry", id: request.id, entry: request.entry, expected_operating: request.expected_operating });
      store(pendingKey, null);
      store(draftKey, null);
      setPending(null);
      const kept = held !== null;
      setEntry(nextEntry(request.entry, beltRef.current.mode, kept));
      setMessage(translate("Zapisano {0}", { 0: request.entry.call.trim().toUpperCase() }));
      callInput.current?.focus();
    } catch (e) {
      if (e instanceof RequestError && e.completed) {
        store(pendingKey, null);
        setPending(null);
      }
      setFailure(explainError(e));
    } finally {
      setSaving(false);
    }
  };

  const save = async () => {
    if (savingRef.current) return;
    if (pending) {
      savingRef.current = true;
      try {
        await send(pending);
      } finally {
        savingRef.current = false;
      }
      return;
    }
    if (!ready || timeError) return;
    savingRef.current = true;
    try {
      // The belt first: a pending belt write would race the entry otherwise.
      if (beltTimer.current !== undefined) {
        window.clearTimeout(beltTimer.current);
        beltTimer.current = undefined;
      }
      if (beltWrite.current) await beltWrite.current.catch(() => undefined);
      let expected: Operating | undefined;
      try {
        expected = await writeBelt();
      } catch (e) {
        setFailure(explainError(e));
        return;
      }
      if (!expected) return;
      const request: Pending = { id: crypto.randomUUID(), entry: fullEntry, expected_operating: expected };
      // Unkept, a reload during the save would lose the id and a second save would log the contact twice.
      if (!store(pendingKey, JSON.stringify(request))) {
        setDraftError(true);
        return;
      }
      setPending(request);
      await send(request);
    } finally {
      savingRef.current = false;
    }
  };

  const clear = () => {
    if (!dirty) return;
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    setEntry(nextEntry(entry, belt.mode, held !== null));
  };

  // ---- spots ----
  const page = props.page ?? (props.visible ? "praca" : undefined);
  const role = radioRole(snap.rig);
  // ---- station hardware ----
  const rig = rigView(snap);
  const rotor = rotorView(snap);
  const radioConnected = rig.status.connected;
  const tuning = has("station_hardware") && rig.preferences.enabled && radioConnected && Boolean(rig.preferences.tune);
  const tune = (request: { frequency_hz?: number; mode?: string; submode?: string }) => {
    if (!tuning) return;
    void api.ungated({ command: "rig_tune", ...request }).catch((e) => setFailure(explainError(e)));
  };
  const [bearing, setBearing] = useState<number | null>(null);
  const antennaNow = belt.antenna.trim();
  const rotorOn = has("station_hardware") && rotor.preferences.enabled;
  const rotorFits = rotorApplies(rotor.preferences, antennaNow, snap);
  const rotorReady = rotorOn && rotor.status.connected && rotorFits;
  const turn = (to: number) => {
    void api.ungated({ command: "rotor_turn", bearing: to }).catch((e) => setFailure(explainError(e)));
  };
  const stopRotor = () => {
    void api.ungated({ command: "rotor_stop" }).catch((e) => setFailure(explainError(e)));
  };
  /**
   * Takes a spot into the entry: false (nothing changed) when the entry holds
   * another station's data and the operator has not confirmed replacing it.
   */
  const takeSpot = (spot: Spot, confirmed: boolean): boolean => {
    const mode = beltRef.current.mode;
    const current = entryRef.current;
    const call = normaliseCall(spot.call);
    if (pendingRef.current) {
      // A contact waits for its save to be checked: the entry stays as it is.
      if (page === "spoty") api.goTo("praca");
      return true;
    }
    const other = current.call.trim() !== "" && current.call.trim().toUpperCase() !== call;
    const report = defaultReport(mode);
    if (other && !confirmed && (current.comment.trim() !== "" || current.rst_sent !== report || current.rst_rcvd !== report)) return false;
    const refs: Reference[] = spot.references.map((r) => ({ program: r.program, code: r.code, side: "remote" }));
    const programs = new Set(refs.map((r) => r.program.toUpperCase()));
    const base = other ? blankEntry(mode) : current;
    setArmed(false);
    setMessage("");
    setEntry({ ...base, call, remote_references: [...base.remote_references.filter((r) => !programs.has(r.program.toUpperCase())), ...refs] });
    if (role === "tune") {
      // The mode goes as text: the back end maps it to its own list of radio modes.
      void api.ungated({ command: "rig_tune", frequency_hz: spot.frequency_hz, mode: spot.mode, submode: "" }).catch((e) => setFailure(explainError(e)));
    }
    if (role === "none") {
      const patch: Partial<Belt> = { freq: frequencyText(spot.frequency_hz), band: bandOf(vocab, spot.frequency_hz) || beltRef.current.band };
      const m = filterMode(spot.mode);
      if (vocab.modes.includes(m)) patch.mode = m;
      changeBelt(patch);
    } else {
      // The radio's mode is the log's only where its name tells it (PKTUSB
      // carries FT8 as well as any other digital mode): else the spot's is
      // taken. A radio being tuned goes to the spot's frequency too, which the
      // belt's write then carries rather than the one it is leaving.
      const m = modeForSpot(role, spot.mode, rig.status.rig_mode);
      const patch: Partial<Belt> = {};
      if (vocab.modes.includes(m) && m !== beltRef.current.mode) patch.mode = m;
      if (role === "tune" && patch.mode !== undefined) {
        patch.freq = frequencyText(spot.frequency_hz);
        patch.band = bandOf(vocab, spot.frequency_hz) || beltRef.current.band;
      }
      if (Object.keys(patch).length > 0) changeBelt(patch);
    }
    if (page === "spoty") api.goTo("praca");
    window.setTimeout(() => callInput.current?.focus(), 0);
    return true;
  };
  const spotFieldsNow = spotFields(snap.programs, stored.current.station_callsign);
  const hasSpots = has("spots") && spotSources(spotFieldsNow).length > 0;
  const radioHz = parseFrequency(belt.freq) ?? null;
  const spotProps = (shown: boolean): SpotScreenProps => ({
    programs: snap.programs,
    stationCall: stored.current.station_callsign,
    version: api.version,
    shown,
    radioBand: belt.band,
    radioHz,
    role,
    entryCall: entry.call.trim().toUpperCase(),
    entryKey: JSON.stringify(entry),
    takeSpot,
  });

  // ---- self-spot ----
  const parks = ownParks(stored.current.references);
  const [selfSpot, setSelfSpot] = useState<SpotForm | null>(null);
  const openSelfSpot = () => {
    if (!has("spots") || ownParks(stored.current.references).length === 0) return;
    setSelfSpot(startingForm(stored.current, { mode: beltRef.current.mode, frequency_hz: parseFrequency(beltRef.current.freq) ?? null }, frequencyText));
  };
  useWorkKeys(page, openSelfSpot, rotorReady, bearing, turn);

  // A frequency outside every band is said at once; an empty band or mode once a contact is being
  // typed, when the belt marks it.
  const beltHz = parseFrequency(belt.freq);
  const missing = !stored.current.station_callsign
    ? translate("Dodaj profil pracy, żeby zacząć logować.")
    : !belt.band && !belt.mode && beltHz !== undefined && vocab.bands.length && !bandOf(vocab, beltHz)
      ? translate("{0} MHz nie leży w żadnym paśmie — popraw częstotliwość albo wybierz pasmo.", { 0: belt.freq.trim() })
      : !dirty
        ? ""
        : !belt.band && !belt.mode
          ? translate("Uzupełnij podświetlone pola: pasmo i emisja.")
          : !belt.band
            ? translate("Uzupełnij podświetlone pole: pasmo.")
            : !belt.mode
              ? translate("Uzupełnij podświetlone pole: emisja.")
              : "";

  const live = utcParts(now);
  const locked = pending !== null;
  // ---- programs: reference fields, marks and gains, from one answer ----
  const programs = has("programs") ? ((snap.programs ?? []) as Program[]) : [];
  const own = stored.current.references.filter((r) => r.side === "local");
  const hunting = own.length > 0;
  const [catalogRevision, setCatalogRevision] = useState(0);
  useEffect(() => {
    const bump = () => setCatalogRevision((r) => r + 1);
    window.addEventListener(CATALOGS_CHANGED, bump);
    return () => window.removeEventListener(CATALOGS_CHANGED, bump);
  }, []);
  const summaries = useCatalogs(programs.length > 0, catalogRevision);
  const draftFields = cleanFields(entry.fields);
  const pace = usePace(props.visible, api.version);
  const marks = useMarks(
    props.visible && !locked,
    programs.length > 0 && stored.current.station_callsign
      ? marksRequest(entry.remote_references, own, { call: entry.call, band: belt.band, mode: belt.mode, gridsquare: entry.gridsquare, fields: draftFields })
      : null,
  );

  // ---- the belt, drawn into the shell's belt host ----
  const [host, setHost] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => setHost(document.getElementById("station-belt")), []);
  const [editor, setEditor] = useState<{ id: string | null } | null>(null);
  useEffect(() => {
    const onEdit = (e: Event) => setEditor({ id: ((e as CustomEvent).detail as string | null) ?? null });
    window.addEventListener("kelvorn-edit-profile", onEdit);
    return () => window.removeEventListener("kelvorn-edit-profile", onEdit);
  }, []);

  const beltView = (
    <StationBelt
      {...beltState}
      {...{ api, stored, vocab, dirty, locked, setEditor, openSelfSpot, radioConnected, tuning, tune, radios, equipment, fitting, pick, shownAntenna, marks }}
      {...{ rig, rotor, rotorOn, rotorFits, bearing, antennaNow, turn, stopRotor }}
    />
  );

  return (
    <div class={page === "spoty" ? "work-spots" : `work ${hasSpots ? "with-spots" : ""}`}>
      {host && createPortal(beltView, host)}
      {page === "spoty" && has("spots") && <SpotsScreen {...spotProps(true)} />}
      <EntryForm
        {...{ snap, stored, entry, setEntry, changeEntry, belt, locked, dirty, ready, saving, save, clear, armed, setArmed, held, setHeld, live, timeError }}
        {...{ details, setDetails, hunting, workedBefore, callInput, programs, summaries, marks, pace, missing, message, failure, draftError }}
      />
      {hasSpots && page !== "spoty" && <SpotsPanel {...spotProps(page === "praca")} />}
      <QsoContextPanel
        call={entry.call}
        band={belt.band}
        mode={belt.mode}
        contest={stored.current.contest_id}
        ownLocator={stored.current.my_gridsquare}
        entry={entry}
        locked={locked}
        visible={props.visible}
        version={api.version}
        fill={(field, value) => changeEntry(entryWith(entry, field, field === "GRIDSQUARE" ? displayLocator(value) : value))}
        openContact={(id) => props.openContact(id, { call: entry.call.trim().toUpperCase(), search: entry.call.trim().toUpperCase() })}
        onWorkedBefore={setWorkedBefore}
        onBearing={setBearing}
        lookup={has("lookup") ? (snap.lookup ?? null) : null}
        showRows={(ids, label) => props.showRows({ ids, label, from: { call: entry.call.trim().toUpperCase(), search: "" } })}
        marks={programs.length > 0 ? marks : undefined}
        references={entry.remote_references}
        openProgram={props.openProgram}
      />
      {selfSpot && parks.length > 0 && <SelfSpotDialog initial={selfSpot} parks={parks} onClose={() => setSelfSpot(null)} />}
      {editor && <ProfileEditor api={api} id={editor.id} onClose={() => setEditor(null)} />}
    </div>
  );
}
