import { describe, expect, it } from "vitest";
import { candidates, offers, shownValue, type SourcedValue } from "../../src/work/context";
import { blankEntry } from "../../src/work/entry";
import type { ContactHistory, Entry, Qso } from "../../src/types";

const last: Qso = {
  station_callsign: "SP5ABC",
  call: "DL1ABC",
  operator: "",
  start_utc: "2026-02-28T10:00:00Z",
  band: "20m",
  mode: "SSB",
  frequency_hz: 14205000,
  gridsquare: "JO62qm",
  references: [],
  comment: "",
  fields: { NAME: "JAN ", QTH: "Berlin", DXCC: "230", COUNTRY: "GERMANY" },
};
const history = { count: 1, last, contacts: [last], dxcc: "230" } as unknown as ContactHistory;
const blank: Entry = { ...blankEntry(""), call: "DL1ABC" };
const directory: SourcedValue[] = [
  { field: "NAME", value: "Jan", source: "QRZ" },
  { field: "QTH", value: "Potsdam", source: "QRZ" },
  { field: "COUNTRY", value: "Germany", source: "QRZ" },
];

describe("the contact panel's candidates", () => {
  it("merge equal values, keep the directory's first, and take history only where it agrees", () => {
    const c = candidates(history, directory);
    expect(c.NAME).toEqual([{ value: "Jan", sources: ["QRZ", "Historia"] }]);
    expect(c.QTH).toEqual([{ value: "Potsdam", sources: ["QRZ"] }]);
    expect(c.GRIDSQUARE).toEqual([{ value: "JO62qm", sources: ["Historia"] }]);
    expect(c.DXCC).toEqual([{ value: "230", sources: ["Historia", "Prefiks"] }]);
    // The country is named from the entity numbers, never taken as given.
    expect(c.COUNTRY).toEqual([{ value: "FEDERAL REPUBLIC OF GERMANY", sources: ["Historia", "Prefiks"] }]);
  });

  it("leave history out while the directory's answer is pending", () => {
    const c = candidates(history, [], true);
    expect(c.NAME).toEqual([]);
    expect(c.DXCC).toEqual([{ value: "230", sources: ["Prefiks"] }]);
  });

  it("drop an entity number the page does not know", () => {
    expect(candidates({ ...history, last: null, dxcc: "9999" }).COUNTRY).toEqual([]);
  });

  it("show a broken call's location only from the prefix, and offer what differs", () => {
    const c = candidates(history);
    expect(shownValue(blank, c, "QTH", "DL1ABC/P")).toBeNull();
    expect(shownValue(blank, c, "DXCC", "DL1ABC/P")).toEqual({ value: "230", sources: ["Historia", "Prefiks"] });
    expect(shownValue(blank, c, "NAME", "DL1ABC/P")).toEqual({ value: "JAN", sources: ["Historia"] });
    expect(shownValue({ ...blank, qth: " Bonn " }, c, "QTH", "DL1ABC")).toEqual({ value: "Bonn", sources: null });
    const o = offers({ ...blank, name: "jan", qth: "Bonn" }, c);
    expect(o.map((x) => [x.field, x.value, x.replaces])).toEqual([
      ["QTH", "Berlin", true],
      ["GRIDSQUARE", "JO62qm", false],
      ["COUNTRY", "FEDERAL REPUBLIC OF GERMANY", false],
      ["DXCC", "230", false],
    ]);
  });
});
