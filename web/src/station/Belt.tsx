// The station belt's radio and rotator dots and the rotator tile.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { shortcutLabel, type Shortcut } from "../app/shell-state";
import type { RigView, RotorView } from "../types";
import { angularDistance, azimuthShown, dotTone, longPath, rigTooltip, rotorTooltip } from "./model";

export const ROTOR_SHORT: Shortcut = { key: "t" };
export const ROTOR_LONG: Shortcut = { key: "t", shift: true };

export function RigDot(props: { view: RigView }) {
  const tone = dotTone(props.view.status);
  const connected = props.view.status.connected;
  return (
    <span
      class={`device-dot ${tone}`}
      data-device="rig"
      data-tone={tone}
      role="img"
      title={rigTooltip(props.view)}
      aria-label={connected ? translate("Radio połączone") : translate("Radio niepołączone")}
    />
  );
}

export function RotorDot(props: { view: RotorView }) {
  const tone = dotTone(props.view.status);
  const connected = props.view.status.connected;
  return (
    <span
      class={`device-dot ${tone}`}
      data-device="rotor"
      data-tone={tone}
      role="img"
      title={rotorTooltip(props.view)}
      aria-label={connected ? translate("Rotor połączony") : translate("Rotor niepołączony")}
    />
  );
}

export function RotorTile(props: {
  view: RotorView;
  /** The short-path bearing to the worked station, when known. */
  bearing: number | null;
  /** Whether the rotator turns the current antenna; with its name for the hint when not. */
  applies: boolean;
  antenna: string;
  turn: (bearing: number) => void;
  stop: () => void;
}) {
  const s = props.view.status;
  const enabled = s.connected && props.applies;
  const azimuth = s.azimuth === null ? null : azimuthShown(s.azimuth);
  const [typed, setTyped] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const shown = typed ?? (azimuth === null ? "" : String(azimuth));
  useEffect(() => {
    if (!enabled) setTyped(null);
  }, [enabled]);
  const b = props.bearing;
  const paths = b === null ? null : { sp: Math.round(b) % 360, lp: longPath(Math.round(b) % 360) };
  const near = (target: number) => azimuth !== null && angularDistance(azimuth, target) <= 3;
  const pathButton = (label: string, title: string, target: number | undefined, key: Shortcut) => (
    <button
      type="button"
      class={`small path ${target !== undefined && near(target) ? "here" : ""}`}
      disabled={!enabled || target === undefined}
      title={target === undefined ? translate("Azymut po lokatorze lub znaku") : `${title} · ${shortcutLabel(key)}`}
      onClick={() => target !== undefined && props.turn(target)}
    >
      {label} <span class="mono">{target === undefined ? "—" : `${target}°`}</span>
      {target !== undefined && near(target) && <span class="arrived"> ✓</span>}
    </button>
  );
  return (
    <div
      class={`rotor-tile ${enabled ? "" : "disabled"}`}
      data-enabled={enabled ? "true" : "false"}
      title={!props.applies && props.antenna ? translate("{0} nie jest na rotorze · Ustawienia → Rotor anteny", { 0: props.antenna }) : undefined}
    >
      <span class="rotor-dial mono" aria-hidden="true">
        <span class="needle" ref={(el) => { if (el) el.style.transform = `rotate(${azimuth ?? 0}deg)`; }}>
          ↑
        </span>
      </span>
      <label class="belt-field narrow">
        <span>{translate("Kierunek anteny")}</span>
        <input
          ref={field}
          class="mono"
          inputMode="numeric"
          maxLength={3}
          value={shown}
          disabled={!enabled}
          title={translate("Wpisz azymut i naciśnij Enter, a antena się obróci.")}
          onInput={(e) => {
            const el = e.target as HTMLInputElement;
            const digits = el.value.replace(/\D/g, "").slice(0, 3);
            if (digits !== el.value) el.value = digits;
            setTyped(digits);
          }}
          onBlur={() => setTyped(null)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setTyped(null);
              return;
            }
            if (e.key !== "Enter") return;
            e.preventDefault();
            const t = typed;
            if (t === null || t === "") return;
            const n = Number(t);
            if (!Number.isInteger(n) || n < 0 || n > 360) return;
            if (azimuth !== null && n % 360 === azimuth) return setTyped(null);
            setTyped(null);
            props.turn(n % 360);
          }}
        />
      </label>
      {s.target !== null ? (
        <span class="turning">
          <span class="mono">→ {azimuthShown(s.target)}°</span>
          <button type="button" class="small" disabled={!enabled} onClick={props.stop}>
            {translate("Stop")}
          </button>
        </span>
      ) : (
        <span class="paths">
          {pathButton("SP", translate("Krótką drogą"), paths?.sp, ROTOR_SHORT)}
          {pathButton("LP", translate("Długą drogą"), paths?.lp, ROTOR_LONG)}
        </span>
      )}
    </div>
  );
}
