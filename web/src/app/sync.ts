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

/** Whether a sync run can reach `d`: a remembered address, or its Internet route while the Internet is on. */
export function hasSyncRoute(d: DeviceRow, prefs: SyncPreferences): boolean {
  return Boolean(d.address) || (prefs.internet && Boolean(d.internet_route));
}

/** The other live, not superseded devices a sync run can reach; none while no route is on or this device is revoked. */
export function syncTargets(snapshot: Snapshot): DeviceRow[] {
  if (!snapshot.collection) return [];
  const prefs = syncPreferences(snapshot);
  if (!(prefs.lan || prefs.internet)) return [];
  const me = snapshot.device?.id;
  const devices = snapshot.devices ?? [];
  if (devices.some((d) => d.device.id === me && d.revoked)) return [];
  return devices.filter((d) => !d.revoked && d.device.id !== me && hasSyncRoute(d, prefs) && !supersededBy(d, devices));
}

/** Unconfirmed, or with entries waiting to be sent. */
export const waitsForSync = (d: DeviceRow): boolean => !d.sync?.confirmed_at || (d.sync?.pending ?? 0) > 0;

export function syncNeeded(snapshot: Snapshot): boolean {
  return syncPreferences(snapshot).enabled && syncTargets(snapshot).some(waitsForSync);
}

/**
 * What the outcome of a sync depends on: this device's switches and own
 * routes, and for every device a run reaches, its routes and how much waits
 * for it. After a failed run the page waits the retry interval only while
 * this stays the same: a local change raises a count, a learnt address or
 * route adds one, and then a sync starts soon.
 */
export function syncInputs(snapshot: Snapshot): string {
  const prefs = syncPreferences(snapshot);
  const parts: (string | number | boolean)[] = [prefs.lan, prefs.internet, snapshot.lan_address ?? "", snapshot.relayed_address ?? ""];
  for (const d of syncTargets(snapshot)) parts.push(d.device.id, d.address ?? "", Boolean(d.internet_route), d.sync?.pending ?? 0);
  return JSON.stringify(parts);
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

/** How soon a sync follows a change after a failed run: a burst of entries goes in one run. */
export const SOON_AFTER_CHANGE_MS = 2000;

/**
 * The wait before the automatic sync: 750 ms, or after a failed run the rest
 * of the retry interval; when the inputs changed since that run, at most
 * SOON_AFTER_CHANGE_MS.
 */
export function autoSyncDelay(lastFailed: number, retrySeconds: number, now: number, changedSinceFailure = false): number {
  const wait = Math.max(750, lastFailed + retrySeconds * 1000 - now);
  return changedSinceFailure ? Math.min(wait, SOON_AFTER_CHANGE_MS) : wait;
}
