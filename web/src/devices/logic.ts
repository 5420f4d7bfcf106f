// What the devices screens derive from the snapshot: standings, the last-sync
// text, the pairing link and the chip's label. Pure, with the clock passed in,
// so the rules are checked without a page.
import { plural, quoted, translate } from "../i18n";
import type { DeviceRow, RouteFailure, Snapshot } from "../types";
import { supersededBy, syncPreferences, syncTargets, waitsForSync } from "../app/sync";

export type Tone = "ok" | "amber" | "quiet" | "self" | "muted";

export function ownDeviceId(s: Snapshot): string | null {
  return s.device?.id ?? null;
}

/** This device's own entry is revoked. */
export function isDetached(s: Snapshot): boolean {
  const me = ownDeviceId(s);
  return Boolean(s.devices?.some((d) => d.device.id === me && d.revoked));
}

export function isReceiving(s: Snapshot): boolean {
  return Boolean(s.relayed_address || s.lan_address);
}

/** The other devices of the collection that are not revoked: the peers a sync reaches. */
export function peers(s: Snapshot): DeviceRow[] {
  const me = ownDeviceId(s);
  return (s.devices ?? []).filter((d) => d.device.id !== me && !d.revoked);
}

export function lastAttemptFailed(d: DeviceRow): boolean {
  const sync = d.sync;
  if (!sync) return false;
  return sync.checked_at > 0 && sync.checked_at >= (sync.confirmed_at ?? 0) && !sync.ok;
}

/** Whether automatic sync will try the device again by itself. */
export function willRetry(d: DeviceRow, s: Snapshot): boolean {
  // The same rule as the automatic sync's, so the card promises only what comes.
  return syncPreferences(s).enabled && waitsForSync(d) && syncTargets(s).includes(d);
}

/** Confirmed with nothing left to send. */
export function upToDate(d: DeviceRow): boolean {
  return Boolean(d.sync?.confirmed_at) && (d.sync?.pending ?? 0) === 0;
}

/**
 * The device exchanged with this one since the program started, whichever
 * side dialled. Only then is its stored confirmation news of today: a device
 * not heard from since may hold changes this one has not seen.
 */
export function answered(d: DeviceRow): boolean {
  return Boolean(d.sync?.answered_at);
}

/**
 * Up to date as far as this device can tell: it answered since the start and
 * holds all there is here. Every change this device knows of since that answer,
 * its own or one a third device brought, is counted in `pending`, so an answer
 * with nothing pending holds until a change, however long ago it came.
 */
export function knownUpToDate(d: DeviceRow): boolean {
  return answered(d) && upToDate(d);
}

export function standing(d: DeviceRow, s: Snapshot): { label: string; tone: Tone } {
  if (d.revoked) return { label: translate("Odłączone"), tone: "quiet" };
  if (d.device.id === ownDeviceId(s)) return { label: translate("To urządzenie"), tone: "self" };
  if (supersededBy(d, s.devices ?? [])) return { label: translate("Zastąpione"), tone: "quiet" };
  if (d.sync?.confirmed_at) {
    const pending = d.sync.pending ?? 0;
    if (pending > 0) return { label: translate("{0} do przesłania", { 0: plural(pending, "wpis", "wpisy", "wpisów") }), tone: "amber" };
    return { label: translate("Aktualne"), tone: "ok" };
  }
  return { label: translate("Czeka"), tone: "amber" };
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local "YYYY-MM-DD". */
export function localDate(t: Date): string {
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;
}
/** Local "HH:MM". */
export function localTime(t: Date): string {
  return `${two(t.getHours())}:${two(t.getMinutes())}`;
}
/** Local "YYYY-MM-DD HH:MM" of Unix seconds. */
export function localDateTime(seconds: number): string {
  const t = new Date(seconds * 1000);
  return `${localDate(t)} ${localTime(t)}`;
}

/** Calendar days between two local dates, not spans of 24 hours. */
function dayNumber(t: Date): number {
  return Math.round(Date.UTC(t.getFullYear(), t.getMonth(), t.getDate()) / 86_400_000);
}

/** The last-sync line of a card, from Unix seconds (null: never) and the local clock. */
export function lastSyncText(confirmed: number | null | undefined, now: Date): string {
  if (!confirmed) return translate("Jeszcze nie zsynchronizowane");
  const t = new Date(confirmed * 1000);
  const days = dayNumber(now) - dayNumber(t);
  let when: string;
  if (days <= 0) when = translate("dziś {0}", { 0: localTime(t) });
  else if (days === 1) when = translate("wczoraj");
  else if (days <= 60) when = translate("{0} dni temu", { 0: days });
  else when = localDate(t);
  return translate("Ostatnia synchronizacja: {0}", { 0: when });
}

/** The link the QR code carries: the query in form encoding, one "a" per address in order. */
export function pairingLink(code: string, name: string, addresses: string[]): string {
  const q = new URLSearchParams();
  q.append("c", code);
  q.append("n", name);
  for (const a of addresses) q.append("a", a);
  return `kelvorn:pair?${q.toString()}`;
}

/** What the code field keeps of a typed text: digits, at most 8. */
export function codeDigits(text: string): string {
  return text.replace(/\D+/g, "").slice(0, 8);
}

/** At most `limit` characters, counted as code points. */
export function cutCodePoints(text: string, limit: number): string {
  const points = Array.from(text);
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

/** The remaining seconds of a countdown, rounded up to whole seconds. */
export function secondsLeft(openSeconds: number, startedMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil(openSeconds - (nowMs - startedMs) / 1000));
}

/** The sync chip's label and tone. */
export function chipState(s: Snapshot, syncing: boolean): { label: string; tone: Tone } {
  if (isDetached(s)) return { label: translate("Urządzenie odłączone"), tone: "muted" };
  if (syncing) return { label: translate("Synchronizowanie…"), tone: "amber" };
  const list = peers(s);
  if (list.length === 0) return { label: translate("Zapis na tym komputerze"), tone: "muted" };
  const prefs = syncPreferences(s);
  if (!prefs.lan && !prefs.internet) return { label: translate("Synchronizacja wyłączona"), tone: "muted" };
  const devices = s.devices ?? [];
  const counted = list.filter((d) => !supersededBy(d, devices));
  const names = (l: DeviceRow[]) => l.map((d) => d.device.name).join(", ");
  // This device cannot see what waits on the other side: a peer not heard
  // from since the start, or one it could not reach since, may hold changes
  // for it, so "up to date" is not claimed then.
  const waiting = counted.filter((d) => !answered(d));
  if (waiting.length > 0) return { label: translate("Czeka na połączenie z: {0}", { 0: names(waiting) }), tone: "amber" };
  const unreached = counted.filter(lastAttemptFailed);
  if (unreached.length > 0) return { label: translate("Brak połączenia z: {0}", { 0: names(unreached) }), tone: "amber" };
  const fresh = counted.filter(knownUpToDate).length;
  if (fresh === counted.length) return { label: translate("Wszystkie urządzenia aktualne"), tone: "ok" };
  return { label: translate("Aktualne: {0} z {1}", { 0: fresh, 1: counted.length }), tone: "amber" };
}

/**
 * No way to the device is known: no address and no Internet route. What the
 * last attempt could tell is only that; the card says what is missing.
 */
export function noAddressKnown(d: DeviceRow): boolean {
  return !d.address && !d.internet_route;
}

/** One route of a failed attempt as the card lists it: which way, then why. */
export function routeLine(r: RouteFailure): string {
  return r.route === "lan" && r.address
    ? translate("Sieć lokalna ({0}): {1}", { 0: r.address, 1: r.reason })
    : r.route === "lan"
      ? translate("Sieć lokalna: {0}", { 0: r.reason })
      : translate("Internet: {0}", { 0: r.reason });
}

/** The host of an "address:port" or "[v6]:port" text. */
function hostOf(address: string): string {
  const colon = address.lastIndexOf(":");
  const host = colon > 0 ? address.slice(0, colon) : address;
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

/**
 * The rejected incoming connection as the diagnostics show it: when, from
 * which device (the one whose address has the connection's host) or address,
 * and the text; none when there is none, or when that device has answered
 * since, which leaves the rejection nothing to say.
 */
export function rejectedConnection(s: Snapshot): { when: string | null; from: string | null; text: string } | null {
  const text = s.connection_diagnostic;
  if (!text) return null;
  const at = s.connection_diagnostic_detail?.at ?? null;
  const source = s.connection_diagnostic_detail?.from ?? null;
  const me = ownDeviceId(s);
  // Two devices on one computer share its host: then the address, not a guess at which one.
  const matching =
    source && !source.startsWith("relayed ")
      ? (s.devices ?? []).filter((d) => d.device.id !== me && !d.revoked && d.address && hostOf(d.address) === source)
      : [];
  const device = matching.length === 1 ? matching[0] : undefined;
  if (device && at !== null && (device.sync?.answered_at ?? 0) >= at) return null;
  const from = device
    ? translate("od urządzenia {0}", { 0: quoted(device.device.name) })
    : source === null
      ? null
      : source.startsWith("relayed ")
        ? translate("przez Internet")
        : translate("z adresu {0}", { 0: source });
  return { when: at === null ? null : localDateTime(at), from, text };
}

/** The text the joining device's peer sends for every refusal, whatever its reason. */
const PEER_REFUSAL = "request rejected; check peer authorization, protocol and event history";

/**
 * A failed pairing run as a person reads it: a refusal by the other computer
 * in words, with the technical chain kept as the details; any other failure
 * as it came.
 */
export function pairingFailure(text: string): { message: string; details: string | null } {
  if (text.includes(PEER_REFUSAL))
    return {
      message: translate("Drugi komputer odmówił dołączenia: kod był błędny lub wygasł, albo prośbę odrzucono na tamtym komputerze. Pokaż tam nowy kod i spróbuj ponownie."),
      details: text,
    };
  return { message: text, details: null };
}
