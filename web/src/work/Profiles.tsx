// The work profiles on the belt: each profile's mark and line, and the menu
// that switches between them (asking first when the entry is not saved). The
// editor of a profile is ProfileEditor.tsx.
import { useEffect, useRef, useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import { ModalDialog } from "../app/frames";
import type { Operating, Preset } from "../types";
import { displayLocator } from "../locator";
import { orderPresets, storedOrder } from "./presets";

export const MARKS: Array<[string, string]> = [
  ["station", pl("Stacja")],
  ["home", pl("Dom")],
  ["club", pl("Klub")],
  ["park", pl("Park")],
  ["summit", pl("Szczyt")],
  ["island", pl("Wyspa")],
  ["portable", pl("Przenośna")],
  ["contest", pl("Zawody")],
];
const MARK_NAMES = MARKS.map(([m]) => m);

export function markOf(op: Operating): string {
  if (op.icon && MARK_NAMES.includes(op.icon)) return op.icon;
  if (op.contest_id) return "contest";
  if (op.references.length > 0) return "summit";
  return "station";
}
function markColour(mark: string): string {
  if (mark === "park" || mark === "summit") return "green";
  if (mark === "island" || mark === "contest") return "blue";
  if (mark === "portable") return "amber";
  return "teal";
}
export function StationMark(props: { mark: string }) {
  const letter = props.mark.slice(0, 1).toUpperCase();
  return (
    <span class={`station-mark ${markColour(props.mark)}`} aria-hidden="true">
      {letter}
    </span>
  );
}

export function presetLine(op: Operating): string {
  let s = op.station_callsign;
  if (op.my_gridsquare) s += ` · ${displayLocator(op.my_gridsquare)}`;
  if (op.references.length) s += ` · ${op.references.map((r) => `${r.program}:${r.code}`).join(", ")}`;
  return s;
}

export function ProfileMenu(props: {
  api: ShellApi;
  operating: Operating;
  unsaved: boolean;
  storeBelt: () => Promise<void>;
  onEdit: (id: string | null) => void;
}) {
  const { api } = props;
  const [open, setOpen] = useState(false);
  const [order, setOrder] = useState(storedOrder());
  const [confirm, setConfirm] = useState<Preset | null>(null);
  const active = api.snapshot.active_activity ?? null;
  const activePreset = api.snapshot.presets?.find((p) => p.id === active?.id);
  const places = api.snapshot.preset_places ?? {};
  const me = api.snapshot.device?.id;
  const all = orderPresets(api.snapshot.presets ?? [], order);
  const mine = all.filter((p) => !places[p.id] || places[p.id] === "everywhere" || places[p.id] === me);
  const elsewhere = all.filter((p) => !mine.includes(p));
  const box = useRef<HTMLDivElement>(null);

  const activate = async (p: Preset) => {
    setConfirm(null);
    setOpen(false);
    if (p.id === active?.id) return;
    try {
      await props.storeBelt();
      await api.run({ command: "activate_preset", id: p.id });
    } catch {
      /* shown by the gate */
    }
  };
  const pick = (p: Preset) => {
    if (p.id === active?.id) {
      setOpen(false);
      return;
    }
    if (props.unsaved) setConfirm(p);
    else void activate(p);
  };

  useEffect(() => {
    const onOrder = () => setOrder(storedOrder());
    const onChoose = (e: Event) => {
      const p = api.snapshot.presets?.find((x) => x.id === (e as CustomEvent).detail);
      if (p) pick(p);
    };
    const onKey = (e: KeyboardEvent) => {
      const primary = /Mac|iPhone|iPad/.test(navigator.platform) ? e.metaKey : e.ctrlKey;
      if (primary && e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") {
        e.preventDefault();
        setOpen((o) => !o);
      }
      if (e.key === "Escape") setOpen(false);
    };
    window.addEventListener("kelvorn-preset-order", onOrder);
    window.addEventListener("kelvorn-choose-profile", onChoose);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("kelvorn-preset-order", onOrder);
      window.removeEventListener("kelvorn-choose-profile", onChoose);
      window.removeEventListener("keydown", onKey);
    };
  });

  const item = (p: Preset) => (
    <li key={p.id}>
      <button type="button" class={`preset ${p.id === active?.id ? "current" : ""}`} onClick={() => pick(p)}>
        <StationMark mark={markOf(p.operating)} />
        <span class="preset-text">
          <b>{p.name}</b>
          <span class="mono muted">{presetLine(p.operating)}</span>
        </span>
      </button>
    </li>
  );

  const op = props.operating;
  return (
    <div class="profile-menu" ref={box}>
      <button type="button" class="profile-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        <StationMark mark={markOf(op)} />
        <span class="preset-text">
          <b>{activePreset?.name ?? active?.name ?? translate("Wybierz profil")}</b>
          <span class="mono">
            {op.station_callsign}
            {op.my_gridsquare ? ` · ${displayLocator(op.my_gridsquare)}` : ""}
          </span>
          {op.contest_id && (
            <span class="mono muted">
              {translate("Zawody")} {op.contest_id} · {op.serial}
            </span>
          )}
        </span>
      </button>
      {open && (
        <div class="menu">
          <ul>{mine.map(item)}</ul>
          {elsewhere.length > 0 && (
            <>
              <h4>{translate("Z innych komputerów")}</h4>
              {[...new Set(elsewhere.map((p) => places[p.id]))].map((device) => (
                <div key={device}>
                  <h5 class="muted">{api.snapshot.devices?.find((d) => d.device.id === device)?.device.name ?? device}</h5>
                  <ul>{elsewhere.filter((p) => places[p.id] === device).map(item)}</ul>
                </div>
              ))}
            </>
          )}
          <button
            type="button"
            class="link-button"
            onClick={() => {
              setOpen(false);
              props.onEdit(null);
            }}
          >
            {translate("+ Dodaj profil")}
          </button>
          {activePreset && (
            <button
              type="button"
              class="link-button"
              onClick={() => {
                setOpen(false);
                props.onEdit(activePreset.id);
              }}
            >
              {translate("Edytuj profil")}
            </button>
          )}
        </div>
      )}
      {confirm && (
        <ModalDialog title={translate("W polu wpisu jest niezapisana łączność.")} onClose={() => setConfirm(null)}>
          <p>
            {translate("Przełączyć na")} <b>{confirm.name}</b>?
          </p>
          <p class="muted">{translate("Wpis zostanie, z danymi stacji z nowego profilu.")}</p>
          <div class="row">
            <button type="button" onClick={() => setConfirm(null)}>
              {translate("Anuluj")}
            </button>
            <button type="button" class="primary" onClick={() => void activate(confirm)}>
              {translate("Przełącz")}
            </button>
          </div>
        </ModalDialog>
      )}
    </div>
  );
}
