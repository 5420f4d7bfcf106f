import { createPortal } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import { explainError } from "../errors";
import { RequestError } from "../ipc";
import type { PageId, ShellApi } from "../shell-api";
import type { Entry, Operating, Reference, Snapshot } from "../types";
import { EMPTY_OPERATING, sameJson } from "../types";
import { bandOf, defaultReport, frequencyDisplay, frequencyText, inBand, nextSubmode, parseFrequency } from "../bands";
import { antennaChoices, chooseAntenna, radioList, rememberAntenna, rememberedAntenna } from "../equipment";
import { displayLocator } from "../locator";
import { blankEntry, cleanFields, followMode, heldStart, isBlank, nextEntry, normaliseCall, PROPAGATION, readDraft, readPending, type Pending } from "./entry";
import { useVocabulary } from "./vocab";
import { QsoContextPanel } from "./Context";
import { has } from "../capabilities";
import { entryWith } from "./context";
import { useArmed } from "../app/frames";
import { ProfileMenu, ProfileEditor } from "./Profiles";
import type { LogFocus, FromWork } from "../log/Log";
import { matchesShortcut } from "../app/shell-state";
import { RigDot, RotorDot, RotorTile, ROTOR_LONG, ROTOR_SHORT } from "../station/Belt";
import { longPath, rigView, rotorApplies, rotorView } from "../station/model";
import { SpotsPanel, type SpotScreenProps } from "../spots/SpotsPanel";
import { SpotsScreen } from "../spots/SpotsScreen";
import { SelfSpotButton, SELF_SPOT } from "../spots/SelfSpotButton";
import { SelfSpotDialog } from "../spots/SelfSpotDialog";
import { ownParks, startingForm, type SpotForm } from "../spots/selfspot";
import { spotFields, spotSources } from "../spots/fields";
import { filterMode } from "../spots/filter";
import { radioRole } from "../spots/radio";
import type { Spot } from "../spots/types";
import { ActivationBars, NewTimesMark, ReferenceFields, WorkFacts, useCatalogs, useMarks } from "../programs/EntryMarks";
import { marksRequest } from "../programs/marks";
import { usePace } from "./pace";
import type { Program } from "../programs/page";

/** Raised by the Programs page after a directory install: the entry form asks "catalogs" again. */
export const CATALOGS_CHANGED = "kelvorn-catalogs-changed";

/** The belt's own values, what the operator can change without opening the profile. */
export interface Belt {
  band: string;
  freq: string;
  mode: string;
  submode: string;
  rig: string;
  power: string;
  antenna: string;
  antennaManual: boolean;
}

export function beltOf(op: Operating): Belt {
  return {
    band: op.band,
    freq: op.frequency_hz === null ? "" : frequencyText(op.frequency_hz),
    mode: op.mode,
    submode: op.submode,
    rig: op.my_rig,
    power: op.tx_pwr,
    antenna: op.my_antenna,
    antennaManual: Boolean(op.antenna_manual),
  };
}

const FREQ_HINT = pl("Wpisz częstotliwość w MHz, np. 14.250.");

/** The belt fields the radio poller writes too. */
const RADIO_FIELDS = ["freq", "band", "mode", "submode"] as const;

/** The stored context with the belt's values, as set_operating receives it. */
export function contextFromBelt(stored: Operating, belt: Belt): Operating {
  const band = belt.band.trim();
  const mode = belt.mode.trim().toUpperCase();
  let frequency_hz: number | null = null;
  if (belt.freq.trim() !== "") {
    const hz = parseFrequency(belt.freq);
    if (hz === undefined) throw new Error(translate(FREQ_HINT));
    frequency_hz = stored.frequency_hz !== null && frequencyText(stored.frequency_hz) === frequencyText(hz) ? stored.frequency_hz : hz;
  }
  const same = band === stored.band && mode === stored.mode;
  const radios = radioList(stored);
  const equipment = stored.equipment ?? [];
  const out: Operating = {
    ...stored,
    band,
    mode,
    submode: same ? belt.submode : "",
    frequency_hz,
    tx_pwr: belt.power.trim(),
    my_rig: belt.rig,
    my_antenna: belt.antenna,
    antenna_manual: belt.antennaManual,
  };
  if (!out.antenna_manual) delete out.antenna_manual;
  const rigChoices = radios.map((r) => r.name);
  if (rigChoices.length) out.rig_choices = rigChoices;
  const antennas = equipment.length ? antennaChoices(equipment, belt.rig, band) : stored.antenna_choices ?? [];
  if (antennas.length) out.antenna_choices = antennas;
  else delete out.antenna_choices;
  return out;
}

function sameBelt(a: Belt, b: Belt): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function storage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
// After a reload WebKit still delivers the old document's late answers, and its
// script then reaches the storage the new page reads: an answer that lands
// after its page went away must not clear or overwrite what the new page keeps.
let unloaded = false;
if (typeof window !== "undefined") window.addEventListener("pagehide", () => (unloaded = true));

function store(key: string, value: string | null): boolean {
  if (unloaded) return true;
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

const two = (n: number) => String(n).padStart(2, "0");
function utcParts(d: Date) {
  return {
    date: `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`,
    time: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`,
  };
}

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

  // ---- belt ----
  const [belt, setBelt] = useState<Belt>(() => beltOf(stored.current));
  const beltRef = useRef(belt);
  beltRef.current = belt;
  const sent = useRef<Belt[]>([]);
  const beltTimer = useRef<number | undefined>(undefined);
  const beltWrite = useRef<Promise<Operating | undefined> | null>(null);
  const freqFocus = useRef<{ band: string; freq: string } | null>(null);
  const [beltError, setBeltError] = useState("");
  // Without a connected radio the typed band goes stale: the operator may have retuned.
  const [touched, setTouched] = useState(() => Date.now());
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setClock(Date.now()), 30_000);
    return () => window.clearInterval(t);
  }, []);
  const staleMinutes = Math.floor((clock - touched) / 60_000);
  const stale = staleMinutes >= 30;

  // The belt fields the operator changed since the last write went out.
  const edited = useRef(new Set<keyof Belt>());
  const previous = useRef<Operating>(stored.current);
  useEffect(() => {
    const op = snap.operating ?? EMPTY_OPERATING;
    const before = beltOf(previous.current);
    previous.current = op;
    stored.current = op;
    const b = beltOf(op);
    // The radio poller writes the context too: what it changed is taken even
    // while a write of ours is on its way, so that write carries the newest
    // reading rather than sending an older one back over it.
    const fromRadio: Partial<Belt> = {};
    for (const f of RADIO_FIELDS) {
      if (b[f] === before[f] || edited.current.has(f)) continue;
      if (freqFocus.current && (f === "freq" || f === "band")) continue;
      fromRadio[f] = b[f];
    }
    const keep =
      sent.current.some((s) => sameBelt(s, b)) || // our own write echoed back
      beltTimer.current !== undefined ||
      beltWrite.current !== null || // a change of ours is on its way
      freqFocus.current !== null; // the operator is typing
    if (!keep) return setBelt(b);
    if (Object.keys(fromRadio).length) setBelt((cur) => ({ ...cur, ...fromRadio }));
  }, [snap.operating]);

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

  // ---- belt writes ----
  const writeBelt = useCallback(async (): Promise<Operating | undefined> => {
    const b = beltRef.current;
    let ctx: Operating;
    try {
      ctx = contextFromBelt(stored.current, b);
    } catch (e) {
      setBeltError(explainError(e));
      return undefined;
    }
    setBeltError("");
    // What was typed is in this context now, sent or already stored.
    edited.current = new Set();
    if (sameJson(ctx, stored.current)) return stored.current;
    sent.current = [...sent.current.slice(-15), b];
    const answer = await api.quiet<Snapshot>({ command: "set_operating", operating: ctx });
    const op = answer?.operating ?? ctx;
    stored.current = op;
    const echoed = beltOf(op);
    sent.current = [...sent.current.slice(-15), echoed];
    setBelt((cur) => (sameBelt(cur, b) ? echoed : cur));
    return op;
  }, [api.quiet]);

  const scheduleBelt = () => {
    if (beltTimer.current !== undefined) window.clearTimeout(beltTimer.current);
    beltTimer.current = window.setTimeout(() => {
      beltTimer.current = undefined;
      if (!stored.current.station_callsign || pendingRef.current) return;
      // Another command holds the gate: try again once it is free.
      if (busyRef.current) return scheduleBelt();
      const w = writeBelt()
        .catch((e) => {
          setBeltError(explainError(e));
          return undefined;
        })
        .finally(() => {
          if (beltWrite.current === w) beltWrite.current = null;
        });
      beltWrite.current = w;
    }, 400);
  };

  const changeBelt = (patch: Partial<Belt>) => {
    for (const k of Object.keys(patch) as Array<keyof Belt>) edited.current.add(k);
    if (patch.mode !== undefined || patch.band !== undefined) edited.current.add("submode");
    if (patch.band !== undefined || patch.freq !== undefined) {
      const t = Date.now();
      setTouched(t);
      setClock(t);
    }
    setBelt((b) => {
      let next = { ...b, ...patch };
      if (patch.mode !== undefined || patch.band !== undefined) {
        next.submode = nextSubmode(vocab, b.submode, { mode: b.mode, band: b.band }, { mode: next.mode, band: next.band });
      }
      if (patch.mode !== undefined && patch.mode !== b.mode) setEntry((e) => followMode(e, b.mode, next.mode));
      return next;
    });
    scheduleBelt();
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
  const turnKeys = useRef<{ ready: boolean; bearing: number | null }>({ ready: false, bearing: null });
  turnKeys.current = { ready: rotorReady, bearing };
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
    } else if (role === "none") {
      const patch: Partial<Belt> = { freq: frequencyText(spot.frequency_hz), band: bandOf(vocab, spot.frequency_hz) || beltRef.current.band };
      const m = filterMode(spot.mode);
      if (vocab.modes.includes(m)) patch.mode = m;
      changeBelt(patch);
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
    takeSpot,
  });

  // ---- self-spot ----
  const parks = ownParks(stored.current.references);
  const [selfSpot, setSelfSpot] = useState<SpotForm | null>(null);
  const openSelfSpot = () => {
    if (!has("spots") || ownParks(stored.current.references).length === 0) return;
    setSelfSpot(startingForm(stored.current, { mode: beltRef.current.mode, frequency_hz: parseFrequency(beltRef.current.freq) ?? null }, frequencyText));
  };
  const openSelfSpotRef = useRef(openSelfSpot);
  openSelfSpotRef.current = openSelfSpot;
  const onWorkPage = page === "praca" || page === "spoty";
  useEffect(() => {
    if (!onWorkPage) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !matchesShortcut(e, SELF_SPOT)) return;
      e.preventDefault();
      openSelfSpotRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onWorkPage]);
  useEffect(() => {
    if (!onWorkPage || !has("station_hardware")) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const long = matchesShortcut(e, ROTOR_LONG);
      if (!long && !matchesShortcut(e, ROTOR_SHORT)) return;
      e.preventDefault();
      const { ready, bearing: b } = turnKeys.current;
      if (!ready || b === null) return;
      const sp = Math.round(b) % 360;
      turn(long ? longPath(sp) : sp);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onWorkPage]);

  const missing = !stored.current.station_callsign
    ? translate("Dodaj profil pracy, żeby zacząć logować.")
    : !belt.band && !belt.mode
      ? (() => {
          const hz = parseFrequency(belt.freq);
          return hz !== undefined && vocab.bands.length && !bandOf(vocab, hz)
            ? translate("{0} MHz nie leży w żadnym paśmie — popraw częstotliwość albo wybierz pasmo.", { 0: belt.freq.trim() })
            : translate("Uzupełnij podświetlone pola: pasmo i emisja.");
        })()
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

  const bandList = vocab.bands.map((b) => b.name);
  if (belt.band && !bandList.includes(belt.band)) bandList.unshift(belt.band);
  const modeList = [...vocab.modes];
  if (belt.mode && !modeList.includes(belt.mode)) modeList.unshift(belt.mode);

  // ---- the belt, drawn into the shell's belt host ----
  const [host, setHost] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => setHost(document.getElementById("station-belt")), []);
  const [editor, setEditor] = useState<{ id: string | null } | null>(null);
  useEffect(() => {
    const onEdit = (e: Event) => setEditor({ id: ((e as CustomEvent).detail as string | null) ?? null });
    window.addEventListener("kelvorn-edit-profile", onEdit);
    return () => window.removeEventListener("kelvorn-edit-profile", onEdit);
  }, []);

  const beltHz = parseFrequency(belt.freq);
  const autoAntenna = `${translate("Auto")}${shownAntenna && !belt.antennaManual ? ` · ${shownAntenna}` : ""}`;
  const beltView = (
    <div class="station-belt">
      <ProfileMenu api={api} operating={stored.current} unsaved={dirty} storeBelt={async () => { await writeBelt(); }} onEdit={(id) => setEditor({ id })} />
      {has("spots") && <SelfSpotButton operating={stored.current} onOpen={openSelfSpot} />}
      <label class="belt-field">
        <span>{translate("Pasmo")}</span>
        <select
          class={!belt.band ? "missing" : stale && !radioConnected ? "stale" : ""}
          value={belt.band}
          disabled={locked}
          onFocus={() => {
            const t = Date.now();
            setTouched(t);
            setClock(t);
          }}
          onChange={(e) => {
            const band = (e.target as HTMLSelectElement).value;
            const hz = parseFrequency(belt.freq);
            changeBelt({ band, freq: hz !== undefined && inBand(vocab, hz, band) ? belt.freq : "", antennaManual: false });
          }}
        >
          <option value="">—</option>
          {bandList.map((b) => (
            <option key={b} value={b}>
              {b}
            </option>
          ))}
        </select>
      </label>
      <label class="belt-field">
        <span>MHz</span>
        <input
          class="mono freq"
          inputMode="decimal"
          value={freqFocus.current ? belt.freq : (() => { const hz = parseFrequency(belt.freq); return hz === undefined ? belt.freq : frequencyDisplay(hz); })()}
          disabled={locked}
          onFocus={() => {
            const t = Date.now();
            setTouched(t);
            setClock(t);
            freqFocus.current = { band: belt.band, freq: belt.freq };
            setBelt({ ...belt });
          }}
          onBlur={() => {
            freqFocus.current = null;
            const hz = parseFrequency(belt.freq);
            setBelt((b) => ({ ...b, freq: hz === undefined ? b.freq : frequencyText(hz) }));
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape" && freqFocus.current) {
              changeBelt({ band: freqFocus.current.band, freq: freqFocus.current.freq });
            }
            if (e.key === "Enter" && tuning) {
              e.preventDefault();
              const hz = parseFrequency(beltRef.current.freq);
              if (hz !== undefined) tune({ frequency_hz: hz });
            }
          }}
          onInput={(e) => {
            const freq = (e.target as HTMLInputElement).value;
            const hz = parseFrequency(freq);
            const band = hz !== undefined ? bandOf(vocab, hz) || belt.band : belt.band;
            changeBelt({ freq, band });
          }}
        />
      </label>
      <label class="belt-field">
        <span>{translate("Emisja")}</span>
        <select class={!belt.mode ? "missing" : ""} value={belt.mode} disabled={locked} onChange={(e) => {
            const mode = (e.target as HTMLSelectElement).value;
            changeBelt({ mode });
            if (mode) tune({ mode, submode: nextSubmode(vocab, belt.submode, { mode: belt.mode, band: belt.band }, { mode, band: belt.band }) });
          }}>
          <option value="">—</option>
          {modeList.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      {radios.length > 0 && (
        <label class="belt-field">
          <span>{translate("Radio")}</span>
          <select
            class="named"
            title={belt.rig}
            value={belt.rig}
            disabled={locked}
            onChange={(e) => {
              const rig = (e.target as HTMLSelectElement).value;
              const radio = equipment.find((r) => r.name === rig);
              changeBelt({ rig, power: radio ? radio.power : belt.power, antennaManual: false });
            }}
          >
            {radios.map((r) => (
              <option key={r.name} value={r.name}>
                {r.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <label class="belt-field narrow">
        <span>W</span>
        <input class="mono" maxLength={8} value={belt.power} disabled={locked} onInput={(e) => changeBelt({ power: (e.target as HTMLInputElement).value })} />
      </label>
      {(equipment.length > 0 || fitting.length > 0) && (
        <label class="belt-field">
          <span>{translate("Antena")}</span>
          <select
            class="named"
            title={belt.antennaManual ? belt.antenna : autoAntenna}
            value={belt.antennaManual ? belt.antenna : ""}
            disabled={locked}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              if (v === "" || !fitting.includes(v)) {
                if (fitting.length > 1) rememberAntenna(belt.rig, belt.band, null);
                changeBelt({ antenna: pick.value, antennaManual: false });
              } else {
                if (fitting.length > 1) rememberAntenna(belt.rig, belt.band, v);
                changeBelt({ antenna: v, antennaManual: true });
              }
            }}
          >
            <option value="">{autoAntenna}</option>
            {fitting.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
          {equipment.length > 0 && fitting.length === 0 && <em class="hint">{translate("Brak przypisania")}</em>}
          {equipment.length > 0 && fitting.length > 1 && !shownAntenna && <em class="hint">{translate("Wybierz antenę")}</em>}
        </label>
      )}
      <ActivationBars answer={marks} />
      {has("station_hardware") && (
        <span class="belt-devices">
          {rig.preferences.enabled && <RigDot view={rig} />}
          {rotorOn && <RotorDot view={rotor} />}
        </span>
      )}
      {rotorOn && <RotorTile view={rotor} bearing={bearing} applies={rotorFits} antenna={antennaNow} turn={turn} stop={stopRotor} />}
      {radioConnected && rig.status.frequency_hz !== null && beltHz !== undefined && frequencyText(beltHz) !== frequencyText(rig.status.frequency_hz) && (
        <span class="stale-note differs" role="note">
          {translate("Wpisana częstotliwość różni się od radia ({0} MHz). Łączność zapisze się z wpisaną.", { 0: frequencyDisplay(rig.status.frequency_hz) })}
        </span>
      )}
      {stale && !radioConnected && (
        <span class="stale-note" role="note">
          {translate("Pasmo i częstotliwość wpisane ręcznie {0} temu. Sprawdź, czy radio nadal na nich jest — kliknięcie w pole gasi przypomnienie.", {
            0: staleMinutes < 120 ? translate("{0} min", { 0: staleMinutes }) : translate("{0} h", { 0: Math.floor(staleMinutes / 60) }),
          })}
        </span>
      )}
      {beltError && (
        <span class="error" role="alert">
          {beltError}
        </span>
      )}
    </div>
  );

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
    <div class={page === "spoty" ? "work-spots" : `work ${hasSpots ? "with-spots" : ""}`}>
      {host && createPortal(beltView, host)}
      {page === "spoty" && has("spots") && <SpotsScreen {...spotProps(true)} />}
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
