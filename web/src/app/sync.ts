// When the page syncs by itself. The sync widget and its commands come with the
// device-sync screens; the rules live here so they are settled once.
import type { DeviceRow, Snapshot } from "../types";

export interface SyncPreferences {
  enabled: boolean;
  start_on_launch: boolean;
  lan: boolean;
  internet: boolean;
  retry_seconds: number;
  version: number;
}
export const DEFAULT_SYNC: SyncPreferences = { enabled: true, start_on_launch: false, lan: true, internet: false, retry_seconds: 300, version: 1 };

const confirmedAt = (d: DeviceRow) => (d.sync?.confirmed_at ? Date.parse(d.sync.confirmed_at) || 0 : 0);

/** The device of the list that supersedes `d`: the newest other live device at the same address. */
export function supersededBy(d: DeviceRow, devices: DeviceRow[]): DeviceRow | undefined {
  if (!d.address) return undefined;
  let best: DeviceRow | undefined;
  for (const o of devices) {
    if (o === d || o.revoked || o.address !== d.address) continue;
    if (confirmedAt(o) > confirmedAt(d) && (!best || confirmedAt(o) > confirmedAt(best))) best = o;
  }
  return best;
}

export function syncNeeded(snapshot: Snapshot): boolean {
  if (!snapshot.collection) return false;
  const prefs = (snapshot.sync_preferences as SyncPreferences | undefined) ?? DEFAULT_SYNC;
  if (!prefs.enabled || !(prefs.lan || prefs.internet)) return false;
  const me = snapshot.device?.id;
  const devices = snapshot.devices ?? [];
  if (devices.some((d) => d.device.id === me && d.revoked)) return false;
  return devices.some(
    (d) =>
      !d.revoked &&
      d.device.id !== me &&
      Boolean(d.address) &&
      !supersededBy(d, devices) &&
      (!d.sync?.confirmed_at || (d.sync?.pending ?? 0) > 0),
  );
}

export interface Outcome {
  device: string;
  ok: boolean;
  error?: string | null;
}

/** The outcomes that count: those of superseded devices are dropped. */
export function countedOutcomes(outcomes: Outcome[], devices: DeviceRow[]): Outcome[] {
  return outcomes.filter((o) => {
    const d = devices.find((x) => x.device.id === o.device);
    return !d || !supersededBy(d, devices);
  });
}

/** The last failed sync after a run: now when any counted outcome failed or none is left, else 0. */
export function lastFailedAfter(outcomes: Outcome[], devices: DeviceRow[], now: number): number {
  const counted = countedOutcomes(outcomes, devices);
  return counted.length === 0 || counted.some((o) => !o.ok) ? now : 0;
}

export function autoSyncDelay(lastFailed: number, retrySeconds: number, now: number): number {
  return Math.max(750, lastFailed + retrySeconds * 1000 - now);
}
