// The heading's sync chip and its menu: the standing of every peer, the manual
// sync, and the automatic-sync and route switches.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { Request } from "../ipc";
import { supersededBy, syncPreferences } from "../app/sync";
import { chipState, isDetached, lastAttemptFailed, lastSyncText, peers, standing } from "./logic";
import { now } from "./DevicesPage";

/** The two route switches with one changed, as `network` takes them. */
export function networkRequest(api: ShellApi, change: { lan?: boolean; internet?: boolean }): Request {
  const prefs = syncPreferences(api.snapshot);
  return { command: "network", lan: change.lan ?? prefs.lan, internet: change.internet ?? prefs.internet };
}

/** The whole stored record with `enabled` changed. */
export function autoSyncRequest(api: ShellApi, enabled: boolean): Request {
  return { command: "set_sync_preferences", preferences: { ...syncPreferences(api.snapshot), enabled } };
}

export function SyncSwitch(props: { label: string; checked: boolean; disabled: boolean; onChange: (v: boolean) => void; hint?: string }) {
  return (
    <label class="switch-row">
      <input type="checkbox" role="switch" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      <span>{props.label}</span>
      {props.hint && <span class="muted switch-hint">{props.hint}</span>}
    </label>
  );
}

export function SyncChip(props: { api: ShellApi; openDevices: () => void }) {
  const { api } = props;
  const s = api.snapshot;
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const { label, tone } = chipState(s, api.syncing);
  const prefs = syncPreferences(s);
  const detached = isDetached(s);
  const list = peers(s);
  const devices = s.devices ?? [];
  const routeOn = prefs.lan || prefs.internet;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [open]);

  const send = (r: Request) => void api.run(r).catch(() => undefined);
  return (
    <div class="sync-chip-box" ref={box}>
      {/* Below the default window's width the chip shows its icon and dot alone, so the name and tooltip carry the text. */}
      <button type="button" class={`chip sync-chip tone-${tone}`} aria-expanded={open} aria-label={label} title={label} onClick={() => setOpen((v) => !v)}>
        <svg class={`sync-icon${api.syncing ? " spinning" : ""}`} width="14" height="14" viewBox="0 0 24 24" aria-hidden="true">
          <path d="M20 12a8 8 0 0 1-14.9 4M4 12a8 8 0 0 1 14.9-4M19 3v5h-5M5 21v-5h5" fill="none" stroke="currentColor" stroke-width="2" />
        </svg>
        <span class={`dot tone-${tone}`} aria-hidden="true" />
        <span class="sync-label">{label}</span>
      </button>
      {open && (
        <div class="sync-menu panel" role="dialog" aria-label={label}>
          <p class="sync-menu-label">{label}</p>
          <button
            type="button"
            class="primary"
            disabled={!api.canSync || api.syncing || detached || !routeOn || list.length === 0}
            onClick={() => api.sync()}
          >
            {translate("Synchronizuj teraz")}
          </button>
          <ul class="sync-peers">
            {list.map((d) => {
              const replaced = supersededBy(d, devices);
              return (
                <li key={d.device.id} class="sync-peer">
                  <strong>{d.device.name}</strong> <span class="chip">{replaced ? translate("Zastąpione") : standing(d, s).label}</span>{" "}
                  <span class="muted">
                    {replaced ? translate("Stara pozycja — odłącz ją w Urządzeniach") : lastSyncText(d.sync?.confirmed_at, now())}
                    {!replaced && lastAttemptFailed(d) && ` · ${translate("nie odpowiada")}`}
                  </span>
                </li>
              );
            })}
          </ul>
          <SyncSwitch
            label={translate("Synchronizuj automatycznie")}
            checked={prefs.enabled}
            disabled={api.busy || !routeOn}
            onChange={(v) => send(autoSyncRequest(api, v))}
          />
          <SyncSwitch label={translate("Sieć lokalna")} checked={prefs.lan} disabled={api.busy} onChange={(v) => send(networkRequest(api, { lan: v }))} />
          <SyncSwitch label="Internet" checked={prefs.internet} disabled={api.busy} onChange={(v) => send(networkRequest(api, { internet: v }))} />
          <p class="row">
            <button
              type="button"
              class="link-button"
              onClick={() => {
                setOpen(false);
                props.openDevices();
              }}
            >
              {translate("Urządzenia i parowanie")}
            </button>
            <button
              type="button"
              class="link-button"
              onClick={() => {
                setOpen(false);
                api.openNetworkSettings();
              }}
            >
              {translate("Ustawienia sieci")}
            </button>
          </p>
        </div>
      )}
    </div>
  );
}
