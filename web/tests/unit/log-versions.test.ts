import { describe, expect, it } from "vitest";
import { versionDifferences } from "../../src/log/differences";
import type { Qso } from "../../src/types";

const qso = (extra: Partial<Qso> = {}): Qso => ({
  station_callsign: "SP5ABC",
  call: "DL7RLY",
  operator: "",
  start_utc: "2026-12-28T11:39:00Z",
  band: "20m",
  mode: "SSB",
  submode: "USB",
  frequency_hz: 14205000,
  rst_sent: "59",
  rst_rcvd: "59",
  references: [],
  comment: "",
  ...extra,
});

describe("what the versions of a contact differ in", () => {
  it.each([
    ["the same contact twice", [qso(), qso()], []],
    ["one version alone", [qso()], []],
    ["a contact beside a deletion", [qso(), undefined], []],
    ["the report and the comment", [qso({ rst_rcvd: "57", comment: "shack" }), qso({ comment: "field" })], [
      { label: "RST odb.", values: ["57", "59"] },
      { label: "Uwagi", values: ["shack", "field"] },
    ]],
    ["the time, to the second", [qso(), qso({ start_utc: "2026-12-28T11:39:30Z" })], [{ label: "Czas UTC", values: ["2026-12-28 11:39:00", "2026-12-28 11:39:30"] }]],
    ["the frequency as the page shows it", [qso(), qso({ frequency_hz: 14210000 })], [{ label: "MHz", values: ["14.205", "14.210"] }]],
    ["an extra field one version has, by its label or its name", [qso({ fields: { NAME: "Jan", STATE: "MA" } }), qso({ fields: { NAME: "Jan" } })], [{ label: "STATE", values: ["MA", ""] }]],
    ["a named extra field", [qso({ fields: { NAME: "Jan" } }), qso({ fields: { NAME: "Hans" } })], [{ label: "Imię", values: ["Jan", "Hans"] }]],
    ["a deletion takes no part, and has no value", [qso({ band: "40m" }), undefined, qso()], [{ label: "Pasmo", values: ["40m", null, "20m"] }]],
    ["references", [qso({ references: [{ program: "POTA", code: "SP-0001", side: "local" }] }), qso()], [{ label: "Odniesienia", values: ["POTA:SP-0001", ""] }]],
  ] as const)("%s", (_name, versions, expected) => {
    const got = versionDifferences([...versions] as Array<Qso | undefined>);
    expect(got).toEqual(expected);
  });
});
