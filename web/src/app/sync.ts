// When the page syncs by itself, and which device entry another one replaced:
// one rule for the devices' cards, the sync chip's count and automatic sync.
import type { DeviceRow, Snapshot, SyncPreferencesRecord } from "../types";

export type SyncPreferences = SyncPreferencesRecord;
export const DEFAULT_SYNC: SyncPreferences = { enabled: true, start_on_launch: false, lan: true, internet: false, retry_seconds: 300, version: 1 };

/** The last confirmed sync in Unix seconds; a missing time counts as 0. */
export const confirmedAt = (d: DeviceRow): number => d.sync?.confirmed_at ?? 0;

/** The stored preferences, or the defaults when the snapshot carries none. */
export function syncPreferences(snapshot: Snapshot): SyncPreferences {
  return snapshot.sync_preferences ?? DEFAULT_SYNC;
}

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
  const prefs = syncPreferences(snapshot);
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
