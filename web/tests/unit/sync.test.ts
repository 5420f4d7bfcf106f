import { describe, expect, it } from "vitest";
import { autoSyncDelay, lastFailedAfter, supersededBy, syncNeeded } from "../../src/app/sync";
import type { DeviceRow, Snapshot } from "../../src/types";

const me = "me";
function dev(id: string, address: string | null, confirmed: string | null, pending = 0, revoked = false): DeviceRow {
  return { device: { id, name: id }, address, revoked, sync: { confirmed_at: confirmed, pending } };
}
function snap(devices: DeviceRow[], prefs?: object): Snapshot {
  return { collection: { collection: "c" }, device: { id: me, name: me }, devices, sync_preferences: prefs } as Snapshot;
}

describe("automatic sync", () => {
  it.each([
    ["every device synchronised", [dev(me, null, null), dev("a", "10.0.0.2", "2026-01-01T00:00:00Z")], false],
    ["a device that never confirmed", [dev(me, null, null), dev("a", "10.0.0.2", null)], true],
    ["a device with pending changes", [dev(me, null, null), dev("a", "10.0.0.2", "2026-01-01T00:00:00Z", 3)], true],
    ["a device without an address", [dev(me, null, null), dev("a", null, null)], false],
    ["a revoked device", [dev(me, null, null), dev("a", "10.0.0.2", null, 0, true)], false],
    ["this device revoked", [dev(me, null, null, 0, true), dev("a", "10.0.0.2", null)], false],
    [
      "an old device superseded at the same address",
      [dev(me, null, null), dev("old", "10.0.0.2", null), dev("new", "10.0.0.2", "2026-01-02T00:00:00Z")],
      false,
    ],
  ])("%s", (_name, devices, need) => expect(syncNeeded(snap(devices as DeviceRow[]))).toBe(need));
  it("switched off or with no route needs nothing", () => {
    const devices = [dev(me, null, null), dev("a", "10.0.0.2", null)];
    expect(syncNeeded(snap(devices, { enabled: false, lan: true, internet: false, retry_seconds: 300 }))).toBe(false);
    expect(syncNeeded(snap(devices, { enabled: true, lan: false, internet: false, retry_seconds: 300 }))).toBe(false);
  });
  it("the newest device at an address supersedes the others", () => {
    const a = dev("a", "x", "2026-01-01T00:00:00Z");
    const b = dev("b", "x", "2026-01-03T00:00:00Z");
    const c = dev("c", "x", "2026-01-02T00:00:00Z");
    expect(supersededBy(a, [a, b, c])).toBe(b);
    expect(supersededBy(b, [a, b, c])).toBeUndefined();
  });
  it("outcomes: none counts as a failure; superseded devices do not count", () => {
    const old = dev("old", "x", null);
    const fresh = dev("new", "x", "2026-01-02T00:00:00Z");
    expect(lastFailedAfter([], [old, fresh], 1000)).toBe(1000);
    expect(lastFailedAfter([{ device: "new", ok: true }, { device: "old", ok: false }], [old, fresh], 1000)).toBe(0);
    expect(lastFailedAfter([{ device: "new", ok: false }], [old, fresh], 1000)).toBe(1000);
    expect(autoSyncDelay(0, 300, 1_767_000_000_000)).toBe(750);
    expect(autoSyncDelay(1000, 300, 2000)).toBe(299000);
  });
});
