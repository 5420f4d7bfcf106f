// The station belt the Work screen draws into the shell's belt host: the
// profile menu, band, frequency, mode, radio, power and antenna, the station
// hardware's dots and rotor tile, and the reminders of a stale or differing
// frequency.
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { Operating, RadioEquipment } from "../types";
import type { MutableRef } from "preact/hooks";
import { bandOf, frequencyDisplay, frequencyText, inBand, nextSubmode, parseFrequency, type Vocabulary } from "../bands";
import { rememberAntenna, type AntennaPick } from "../equipment";
import { ProfileMenu } from "./Profiles";
import { RigDot, RotorDot, RotorTile } from "../station/Belt";
import { wsjtxSkipped, wsjtxView, type rigView, type rotorView } from "../station/model";
import { SelfSpotButton } from "../spots/SelfSpotButton";
import { ActivationBars } from "../programs/EntryMarks";
import type { MarksAnswer } from "../programs/marks";
import { has } from "../capabilities";
import type { BeltState } from "./belt";

export type StationBeltProps = BeltState & {
  api: ShellApi;
  stored: MutableRef<Operating>;
  vocab: Vocabulary;
  dirty: boolean;
  locked: boolean;
  setEditor: (editor: { id: string | null }) => void;
  openSelfSpot: () => void;
  radioConnected: boolean;
  tuning: boolean;
  tune: (request: { frequency_hz?: number; mode?: string; submode?: string }) => void;
  radios: RadioEquipment[];
  equipment: RadioEquipment[];
  fitting: string[];
  pick: AntennaPick;
  shownAntenna: string;
  marks: MarksAnswer | null;
  rig: ReturnType<typeof rigView>;
  rotor: ReturnType<typeof rotorView>;
  rotorOn: boolean;
  rotorFits: boolean;
  bearing: number | null;
  antennaNow: string;
  turn: (to: number) => void;
  stopRotor: () => void;
};

export function StationBelt(props: StationBeltProps) {
  const { api, stored, vocab, dirty, locked, setEditor, openSelfSpot, radioConnected, tuning, tune, radios, equipment, fitting, pick, shownAntenna, marks } = props;
  const { rig, rotor, rotorOn, rotorFits, bearing, antennaNow, turn, stopRotor } = props;
  const { belt, setBelt, beltRef, freqFocus, beltError, setTouched, setClock, staleMinutes, stale, writeBelt, changeBelt } = props;
  const bandList = vocab.bands.map((b) => b.name);
  if (belt.band && !bandList.includes(belt.band)) bandList.unshift(belt.band);
  const modeList = [...vocab.modes];
  if (belt.mode && !modeList.includes(belt.mode)) modeList.unshift(belt.mode);
  const beltHz = parseFrequency(belt.freq);
  // An empty band or mode is marked once a contact is being typed, not on a belt nobody has used yet.
  const markMissing = dirty;
  const wsjtx = wsjtxView(api.snapshot);
  const wsjtxNote = has("station_hardware") && wsjtx.preferences.enabled ? wsjtxSkipped(wsjtx.status) : "";
  const autoAntenna = `${translate("Auto")}${shownAntenna && !belt.antennaManual ? ` · ${shownAntenna}` : ""}`;
  return (
    <div class="station-belt">
      <ProfileMenu api={api} operating={stored.current} unsaved={dirty} storeBelt={async () => { await writeBelt(); }} onEdit={(id) => setEditor({ id })} />
      {has("spots") && <SelfSpotButton operating={stored.current} onOpen={openSelfSpot} />}
      <label class="belt-field">
        <span>{translate("Pasmo")}</span>
        <select
          class={!belt.band && markMissing ? "missing" : stale && !radioConnected ? "stale" : ""}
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
        <select class={!belt.mode && markMissing ? "missing" : ""} value={belt.mode} disabled={locked} onChange={(e) => {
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
      {wsjtxNote && (
        <span class="stale-note wsjtx-skipped" role="note">
          WSJT-X · {wsjtxNote}
        </span>
      )}
      {beltError && (
        <span class="error" role="alert">
          {beltError}
        </span>
      )}
    </div>
  );
}
