import { describe, expect, it } from "vitest";
import { autoSyncDelay, countedOutcomes, lastFailedAfter, supersededBy, syncInputs, syncNeeded } from "../../src/app/sync";
import type { DeviceRow, Snapshot } from "../../src/types";

// Times as the back end sends them: whole Unix seconds.
const DAY1 = 1_767_225_600; // 2026-01-01T00:00:00Z
const DAY2 = DAY1 + 86_400;
const DAY3 = DAY2 + 86_400;

const me = "me";
function dev(id: string, address: string | null, confirmed: number | null, pending = 0, revoked = false): DeviceRow {
  return { device: { id, name: id }, address, revoked, sync: { ok: true, checked_at: confirmed ?? 0, error: null, confirmed_at: confirmed, pending } };
}
function snap(devices: DeviceRow[], prefs?: object): Snapshot {
  return { collection: { collection: "c" }, device: { id: me, name: me }, devices, sync_preferences: prefs } as Snapshot;
}

describe("automatic sync", () => {
  it.each([
    ["every device synchronised", [dev(me, null, null), dev("a", "10.0.0.2", DAY1)], false],
    ["a device that never confirmed", [dev(me, null, null), dev("a", "10.0.0.2", null)], true],
    ["a device without a sync record", [dev(me, null, null), { device: { id: "a", name: "a" }, address: "10.0.0.2", revoked: false, sync: null }], true],
    ["a device with pending changes", [dev(me, null, null), dev("a", "10.0.0.2", DAY1, 3)], true],
    ["a device without an address", [dev(me, null, null), dev("a", null, null)], false],
    ["a revoked device", [dev(me, null, null), dev("a", "10.0.0.2", null, 0, true)], false],
    ["this device revoked", [dev(me, null, null, 0, true), dev("a", "10.0.0.2", null)], false],
    ["an old device superseded at the same address", [dev(me, null, null), dev("old", "10.0.0.2", null), dev("new", "10.0.0.2", DAY2)], false],
    ["an old confirmed device superseded by a later confirmation", [dev(me, null, null), dev("old", "10.0.0.2", DAY1, 4), dev("new", "10.0.0.2", DAY2)], false],
    ["two at one address, the later with pending changes", [dev(me, null, null), dev("old", "10.0.0.2", DAY1), dev("new", "10.0.0.2", DAY2, 1)], true],
  ])("%s", (_name, devices, need) => expect(syncNeeded(snap(devices as DeviceRow[]))).toBe(need));

  it.each([
    ["switched off", { enabled: false, lan: true, internet: false, retry_seconds: 300 }, false],
    ["no route", { enabled: true, lan: false, internet: false, retry_seconds: 300 }, false],
    ["the Internet route alone", { enabled: true, lan: false, internet: true, retry_seconds: 300 }, true],
  ])("%s", (_name, prefs, need) => {
    expect(syncNeeded(snap([dev(me, null, null), dev("a", "10.0.0.2", null)], prefs))).toBe(need);
  });

  it("the latest device at an address supersedes the others, compared as numbers", () => {
    const a = dev("a", "x", DAY1);
    const b = dev("b", "x", DAY3);
    const c = dev("c", "x", DAY2);
    const never = dev("n", "x", null);
    const revokedLater = dev("r", "x", DAY3 + 1, 0, true);
    const all = [a, b, c, never, revokedLater];
    expect(supersededBy(a, all)).toBe(b);
    expect(supersededBy(c, all)).toBe(b);
    expect(supersededBy(never, all)).toBe(b);
    expect(supersededBy(b, all)).toBeUndefined();
    expect(supersededBy(dev("z", null, null), all)).toBeUndefined();
  });

  it.each([
    ["no outcomes count as failed", [], 1000],
    ["a superseded device's failure is not counted", [{ device: "new", ok: true }, { device: "old", ok: false }], 0],
    ["a counted failure", [{ device: "new", ok: false, error: "refused" }], 1000],
    ["only a superseded device's outcome left counts as none", [{ device: "old", ok: true }], 1000],
    ["an unknown device's outcome counts", [{ device: "gone", ok: true }], 0],
  ])("%s", (_name, outcomes, last) => {
    const devices = [dev("old", "x", null), dev("new", "x", DAY2)];
    expect(lastFailedAfter(outcomes, devices, 1000)).toBe(last);
    expect(countedOutcomes(outcomes, devices).some((o) => o.device === "old")).toBe(false);
  });

  it.each([
    ["never failed: the floor", 0, 300, 1_767_000_000_000, 750],
    ["failed just now: the retry interval", 1000, 300, 1000, 300_000],
    ["failed a while ago", 1000, 300, 2000, 299_000],
    ["the interval has passed: the floor again", 1000, 60, 100_000, 750],
  ])("%s", (_name, lastFailed, retry, now, delay) => expect(autoSyncDelay(lastFailed, retry, now)).toBe(delay));

  it.each([
    ["failed just now, nothing changed: the retry interval", 1000, 1000, false, 300_000],
    ["failed just now, something changed: soon", 1000, 1000, true, 2000],
    ["a change never waits longer than the interval's rest", 1000, 299_900, true, 1100],
    ["never failed: a change keeps the floor", 0, 1_767_000_000_000, true, 750],
  ])("%s", (_name, lastFailed, now, changed, delay) => expect(autoSyncDelay(lastFailed, 300, now, changed)).toBe(delay));
});

describe("what a failed run waited on", () => {
  const prefs = { enabled: true, lan: true, internet: true, retry_seconds: 300 };
  const base = (a: Partial<DeviceRow> = {}, own: Partial<Snapshot> = {}) =>
    ({ ...snap([dev(me, null, null), { ...dev("a", "10.0.0.2:7355", DAY1, 1), ...a }], prefs), ...own }) as Snapshot;
  const failed = syncInputs(base());
  it.each([
    ["the same picture", base(), false],
    ["a contact logged here meanwhile", base({ sync: { ok: false, checked_at: DAY2, error: "refused", confirmed_at: DAY1, pending: 2 } }), true],
    ["the peer's Internet route learnt", base({ internet_route: true }), true],
    ["a new address for the peer", base({ address: "10.0.0.9:7355" }), true],
    ["this device's relayed route now up", base({}, { relayed_address: "kelvorn-route:x" }), true],
    ["only the outcome's time and text differ", base({ sync: { ok: false, checked_at: DAY3, error: "timed out", confirmed_at: DAY1, pending: 1 } }), false],
  ])("%s", (_name, now, changed) => expect(syncInputs(now) !== failed).toBe(changed));
});
