// The station belt's values: what the operator changes without opening the
// profile, how they become the stored context, and the state that follows the
// radio poller's writes and sends the operator's own.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { MutableRef, StateUpdater } from "preact/hooks";
import { translate, pl } from "../i18n";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { Entry, Operating, Snapshot } from "../types";
import { EMPTY_OPERATING, sameJson } from "../types";
import { frequencyText, nextSubmode, parseFrequency, type Vocabulary } from "../bands";
import { antennaChoices, radioList } from "../equipment";
import { followMode, type Pending } from "./entry";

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

/** What the belt's state needs from the Work screen around it. */
export interface BeltDeps {
  api: ShellApi;
  snap: Snapshot;
  stored: MutableRef<Operating>;
  vocab: Vocabulary;
  setEntry: (f: StateUpdater<Entry>) => void;
  pendingRef: MutableRef<Pending | null>;
  busyRef: MutableRef<boolean>;
}

/** The belt as the Work screen holds it: the values shown, the stale reminder and the writes. */
export function useBelt(deps: BeltDeps) {
  const { api, snap, stored, vocab, setEntry, pendingRef, busyRef } = deps;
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
    // Reports still at the old mode's default take the new one's, whoever changed the mode.
    const shown = beltRef.current.mode;
    const mode = !keep ? b.mode : (fromRadio.mode ?? shown);
    if (mode !== shown) setEntry((e) => followMode(e, shown, mode));
    if (!keep) return setBelt(b);
    if (Object.keys(fromRadio).length) setBelt((cur) => ({ ...cur, ...fromRadio }));
  }, [snap.operating]);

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

  return { belt, setBelt, beltRef, beltTimer, beltWrite, freqFocus, beltError, setTouched, setClock, staleMinutes, stale, writeBelt, changeBelt };
}

export type BeltState = ReturnType<typeof useBelt>;
