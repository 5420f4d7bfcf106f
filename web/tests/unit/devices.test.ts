import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { plural, useLanguageForPage } from "../../src/i18n";
import {
  chipState,
  codeDigits,
  cutCodePoints,
  lastAttemptFailed,
  lastSyncText,
  localDateTime,
  pairingFailure,
  pairingLink,
  rejectedConnection,
  routeLine,
  secondsLeft,
  standing,
  willRetry,
} from "../../src/devices/logic";
import { syncNeeded } from "../../src/app/sync";
import type { DeviceRow, DeviceSync, Snapshot } from "../../src/types";

// Local times are read in Warsaw's zone: a day there starts at 23:00 or 22:00 UTC.
beforeAll(() => {
  process.env.TZ = "Europe/Warsaw";
});
afterEach(() => useLanguageForPage("pl"));

const T = 1_767_225_600; // 2026-01-01T00:00:00Z, 01:00 in Warsaw
const sync = (s: Partial<DeviceSync>): DeviceSync => ({ ok: true, checked_at: 0, error: null, confirmed_at: null, pending: 0, ...s });
const row = (id: string, s: Partial<DeviceRow> = {}): DeviceRow => ({ device: { id, name: id }, address: null, revoked: false, sync: null, ...s });
const snap = (devices: DeviceRow[], prefs: object = { enabled: true, lan: true, internet: false, retry_seconds: 300 }): Snapshot =>
  ({ collection: { collection: "c" }, device: { id: "me", name: "me" }, devices, sync_preferences: prefs }) as Snapshot;

describe("a device's standing", () => {
  const others = [row("me")];
  it.each([
    ["revoked", row("x", { revoked: true, sync: sync({ confirmed_at: T }) }), "Odłączone", "quiet", "Disconnected"],
    ["this device", row("me"), "To urządzenie", "self", "This device"],
    ["confirmed, nothing pending", row("x", { sync: sync({ confirmed_at: T }) }), "Aktualne", "ok", "Up to date"],
    ["confirmed, one pending", row("x", { sync: sync({ confirmed_at: T, pending: 1 }) }), "1 wpis do przesłania", "amber", "1 entry to send"],
    ["confirmed, 22 pending", row("x", { sync: sync({ confirmed_at: T, pending: 22 }) }), "22 wpisy do przesłania", "amber", "22 entries to send"],
    ["never confirmed", row("x", { sync: sync({ checked_at: T, ok: false }) }), "Czeka", "amber", "Waiting"],
    ["no sync record", row("x"), "Czeka", "amber", "Waiting"],
  ])("%s", (_name, d, polish, tone, english) => {
    const s = snap([...others, d]);
    expect(standing(d, s)).toEqual({ label: polish, tone });
    useLanguageForPage("en");
    expect(standing(d, s).label).toBe(english);
  });
  it("replaced: another live device at the address confirmed later", () => {
    const old = row("old", { address: "10.0.0.2:7355", sync: sync({ confirmed_at: T }) });
    const fresh = row("new", { address: "10.0.0.2:7355", sync: sync({ confirmed_at: T + 60, answered_at: T + 60 }) });
    const s = snap([row("me"), old, fresh]);
    expect(standing(old, s)).toEqual({ label: "Zastąpione", tone: "quiet" });
    expect(standing(fresh, s).label).toBe("Aktualne");
    expect(chipState(s, false).label).toBe("Wszystkie urządzenia aktualne");
  });
});

describe("the last attempt and the retry note", () => {
  it.each([
    ["no record", null, false],
    ["never checked", sync({ ok: false }), false],
    ["failed after the last confirmation", sync({ ok: false, checked_at: T + 10, confirmed_at: T }), true],
    ["failed at the very time of the confirmation", sync({ ok: false, checked_at: T, confirmed_at: T }), true],
    ["checked before the confirmation", sync({ ok: false, checked_at: T - 1, confirmed_at: T }), false],
    ["never confirmed and failed", sync({ ok: false, checked_at: T }), true],
    ["succeeded", sync({ ok: true, checked_at: T, confirmed_at: T }), false],
  ])("%s", (_name, s, failed) => expect(lastAttemptFailed(row("x", { sync: s }))).toBe(failed));

  it.each([
    ["unconfirmed with an address", { address: "10.0.0.2:7355", sync: sync({ ok: false, checked_at: T }) }, true, true],
    // Only what the automatic sync will try again is promised: an Internet
    // route counts while the Internet is on (the next table).
    ["unconfirmed with an Internet route, the Internet off", { internet_route: true, sync: sync({ ok: false, checked_at: T }) }, true, false],
    ["unconfirmed with no way to reach it", { sync: sync({ ok: false, checked_at: T }) }, true, false],
    ["confirmed, nothing pending", { address: "a:1", sync: sync({ ok: false, checked_at: T + 5, confirmed_at: T }) }, true, false],
    ["pending", { address: "a:1", sync: sync({ ok: false, checked_at: T + 5, confirmed_at: T, pending: 2 }) }, true, true],
    ["automatic sync off", { address: "a:1", sync: sync({ ok: false, checked_at: T }) }, false, false],
  ])("%s", (_name, fields, enabled, retry) => {
    const d = row("x", fields as Partial<DeviceRow>);
    expect(willRetry(d, snap([row("me"), d], { enabled, lan: true, internet: false, retry_seconds: 300 }))).toBe(retry);
  });
});

describe("the retry note keeps the automatic sync's promise", () => {
  const internetOnly = row("x", { internet_route: true, sync: sync({ ok: false, checked_at: T }) });
  it.each([
    ["the Internet on", { enabled: true, lan: false, internet: true, retry_seconds: 300 }, true],
    ["the Internet on beside the LAN", { enabled: true, lan: true, internet: true, retry_seconds: 300 }, true],
    ["the Internet off", { enabled: true, lan: true, internet: false, retry_seconds: 300 }, false],
  ])("an Internet-only device, %s", (_name, prefs, retry) => {
    const s = snap([row("me"), internetOnly], prefs);
    expect(willRetry(internetOnly, s)).toBe(retry);
    expect(syncNeeded(s)).toBe(retry);
  });
});

describe("a refused pairing", () => {
  it("reads as the other computer's refusal, the chain kept as details", () => {
    const chain = "pairing failed: peer: request rejected; check peer authorization, protocol and event history";
    useLanguageForPage("en");
    const { message, details } = pairingFailure(chain);
    expect(message).toMatch(/^The other computer refused/);
    expect(details).toBe(chain);
  });
  it("any other failure as it came", () => expect(pairingFailure("connection refused")).toEqual({ message: "connection refused", details: null }));
});

describe("the last-sync text in local time", () => {
  // Now: 2026-03-10 00:30 in Warsaw (23:30 UTC the day before).
  const now = new Date(Date.UTC(2026, 2, 9, 23, 30));
  const at = (y: number, m: number, d: number, h: number, min: number) => Date.UTC(y, m - 1, d, h, min) / 1000;
  it.each([
    ["twenty minutes ago, after local midnight", at(2026, 3, 9, 23, 10), "Ostatnia synchronizacja: dziś 00:10", "Last synchronised: today 00:10"],
    ["forty minutes ago, before local midnight", at(2026, 3, 9, 22, 50), "Ostatnia synchronizacja: wczoraj", "Last synchronised: yesterday"],
    ["two calendar days though under 48 h", at(2026, 3, 8, 0, 10), "Ostatnia synchronizacja: 2 dni temu", "Last synchronised: 2 days ago"],
    ["60 days", at(2026, 1, 9, 12, 0), "Ostatnia synchronizacja: 60 dni temu", "Last synchronised: 60 days ago"],
    ["61 days", at(2026, 1, 8, 12, 0), "Ostatnia synchronizacja: 2026-01-08", "Last synchronised: 2026-01-08"],
    ["never", null, "Jeszcze nie zsynchronizowane", "Not synchronised yet"],
  ])("%s", (_name, confirmed, polish, english) => {
    expect(lastSyncText(confirmed, now)).toBe(polish);
    useLanguageForPage("en");
    expect(lastSyncText(confirmed, now)).toBe(english);
  });
  it("the revocation warning's date and time", () => expect(localDateTime(at(2026, 3, 9, 23, 10))).toBe("2026-03-10 00:10"));
});

describe("the pairing link and the code", () => {
  it("is form-encoded with one address after another", () => {
    expect(pairingLink("01234567", "Stacja & ł", ["192.168.1.20:7355", "[fd00::1]:7355"])).toBe(
      "kelvorn:pair?c=01234567&n=Stacja+%26+%C5%82&a=192.168.1.20%3A7355&a=%5Bfd00%3A%3A1%5D%3A7355",
    );
  });
  it.each([
    ["12a34-56 78", "12345678"],
    ["123456789", "12345678"],
    ["abc", ""],
    ["1234567", "1234567"],
  ])("%s keeps %s", (typed, kept) => expect(codeDigits(typed)).toBe(kept));
  it("names are cut at 64 code points, not UTF-16 units", () => {
    const name = "😀".repeat(70);
    expect(Array.from(cutCodePoints(name, 64)).length).toBe(64);
    expect(cutCodePoints("ł".repeat(64), 64)).toBe("ł".repeat(64));
  });
  it.each([
    [300, 0, 300],
    [300, 400, 300],
    [300, 1000, 299],
    [300, 299_001, 1],
    [300, 300_000, 0],
    [300, 400_000, 0],
  ])("%s s open, %s ms later: %s s left", (open, elapsed, left) => expect(secondsLeft(open, 5000, 5000 + elapsed)).toBe(left));
});

describe("the Polish plural of wpis", () => {
  it.each([
    [1, "1 wpis"],
    [2, "2 wpisy"],
    [5, "5 wpisów"],
    [22, "22 wpisy"],
    [12, "12 wpisów"],
  ])("%s", (n, text) => expect(plural(n, "wpis", "wpisy", "wpisów")).toBe(text));
});

describe("the sync chip", () => {
  const peer = (id: string, s: Partial<DeviceSync> | null, address = "10.0.0.2:7355") => row(id, { address, sync: s ? sync(s) : null });
  it.each([
    ["detached", snap([row("me", { revoked: true }), peer("a", { confirmed_at: T })]), false, "Urządzenie odłączone", "muted"],
    ["syncing", snap([row("me"), peer("a", { confirmed_at: T })]), true, "Synchronizowanie…", "amber"],
    ["no peers", snap([row("me")]), false, "Zapis na tym komputerze", "muted"],
    ["both routes off", snap([row("me"), peer("a", null)], { enabled: true, lan: false, internet: false, retry_seconds: 300 }), false, "Synchronizacja wyłączona", "muted"],
    ["all up to date", snap([row("me"), peer("a", { confirmed_at: T, answered_at: T })]), false, "Wszystkie urządzenia aktualne", "ok"],
    // An answer long ago still holds while nothing here changed since: every such change is pending.
    ["answered an hour ago, nothing pending", snap([row("me"), peer("a", { confirmed_at: T - 3600, answered_at: T - 3600 })]), false, "Wszystkie urządzenia aktualne", "ok"],
    // Confirmed before this start, not heard from since: what it holds now is unknown.
    ["a peer confirmed before the start only", snap([row("me"), peer("A", { confirmed_at: T })]), false, "Czeka na połączenie z: A", "amber"],
    ["a peer never reached since the start", snap([row("me"), peer("A", { confirmed_at: T, checked_at: T + 60, ok: false })]), false, "Czeka na połączenie z: A", "amber"],
    [
      "two peers waiting, one answered",
      snap([row("me"), peer("A", null), peer("B", { ok: false, checked_at: T }, "10.0.0.3:7355"), peer("C", { confirmed_at: T, answered_at: T }, "10.0.0.4:7355")]),
      false,
      "Czeka na połączenie z: A, B",
      "amber",
    ],
    // B's own side is confirmed, but A could not be reached since it last answered.
    ["a peer not reached after its answer", snap([row("me"), peer("A", { confirmed_at: T, answered_at: T, checked_at: T + 60, ok: false })]), false, "Brak połączenia z: A", "amber"],
    [
      "one of two, the replaced entry left out",
      snap([
        row("me"),
        peer("a", { confirmed_at: T, answered_at: T }),
        peer("b", { confirmed_at: T, answered_at: T, pending: 3 }, "10.0.0.3:7355"),
        peer("old", { confirmed_at: T - 100 }),
      ]),
      false,
      "Aktualne: 1 z 2",
      "amber",
    ],
  ])("%s", (_name, s, syncing, label, tone) => expect(chipState(s, syncing)).toEqual({ label, tone }));
  it("waiting to reach, in English", () => {
    useLanguageForPage("en");
    expect(chipState(snap([row("me"), peer("Shack", { confirmed_at: T })]), false).label).toBe("Waiting to reach: Shack");
  });
});

describe("a failed route and a rejected connection", () => {
  it.each([
    [{ route: "lan", address: "10.0.0.2:7355", reason: "no answer in time" }, "Sieć lokalna (10.0.0.2:7355): no answer in time", "Local network (10.0.0.2:7355): no answer in time"],
    [{ route: "lan", address: null, reason: "refused" }, "Sieć lokalna: refused", "Local network: refused"],
    [{ route: "internet", address: null, reason: "nothing answered" }, "Internet: nothing answered", "Internet: nothing answered"],
  ] as const)("%o", (r, polish, english) => {
    expect(routeLine(r)).toBe(polish);
    useLanguageForPage("en");
    expect(routeLine(r)).toBe(english);
  });

  const shack = (answered_at: number | null) => row("s", { device: { id: "s", name: "Shack" }, address: "192.168.1.30:7355", sync: sync({ answered_at }) });
  const rejected = (devices: DeviceRow[], detail: Snapshot["connection_diagnostic_detail"], text: string | null = "Connection reset by peer") =>
    rejectedConnection({ ...snap([row("me"), ...devices]), connection_diagnostic: text, connection_diagnostic_detail: detail });
  it.each([
    ["none", [shack(null)], null, null, null],
    ["from a known device's host", [shack(null)], { at: T, from: "192.168.1.30" }, "Connection reset by peer", "od urządzenia „Shack”"],
    ["that device answered since: gone", [shack(T + 5)], { at: T, from: "192.168.1.30" }, null, null],
    ["that device answered before it: kept", [shack(T - 5)], { at: T, from: "192.168.1.30" }, "Connection reset by peer", "od urządzenia „Shack”"],
    ["from an unknown address", [shack(T + 5)], { at: T, from: "192.168.1.99" }, "Connection reset by peer", "z adresu 192.168.1.99"],
    ["relayed", [shack(null)], { at: T, from: "relayed abc" }, "Connection reset by peer", "przez Internet"],
    [
      "two devices on that host: the address",
      [shack(T + 5), row("t", { device: { id: "t", name: "Second" }, address: "192.168.1.30:7400", sync: sync({}) })],
      { at: T, from: "192.168.1.30" },
      "Connection reset by peer",
      "z adresu 192.168.1.30",
    ],
  ] as const)("%s", (_name, devices, detail, text, from) => {
    const got = rejected([...devices], detail, detail ? "Connection reset by peer" : null);
    if (text === null) return expect(got).toBeNull();
    expect(got).toEqual({ when: localDateTime(T), from, text });
  });
});
