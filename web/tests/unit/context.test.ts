import { describe, expect, it } from "vitest";
import { answerTime, brokenCall, candidates, directoryValues, displayName, offers, portableCall, profileLabels, shownValue, type SourcedValue } from "../../src/work/context";
import { blankEntry } from "../../src/work/entry";
import type { ContactHistory, Entry, LookupAnswer, Qso } from "../../src/types";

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

describe("the directory half of the panel", () => {
  const profile = {
    call: "DL1ABC",
    name: "Jan",
    display_name: "Jan Kowalski",
    qth: "Potsdam",
    gridsquare: "JO62qm",
    country: "Germany",
    dxcc: "230",
    email: "jan@example.org",
    cq_zone: "14",
    itu_zone: "28",
    state: "",
    county: "",
    iota: "",
    incomplete: false,
    provider: "qrz.com + hamqth.com",
    observed_at: "2026-01-02T03:04:05Z",
  };
  const answer = (over: Partial<LookupAnswer> = {}): LookupAnswer => ({
    profile,
    cached: false,
    sources: { NAME: "qrz.com", EMAIL: "hamqth.com" },
    cached_fields: [],
    cache_observed_at: null,
    ...over,
  });

  it("takes each value's source from the answer, marking what came from the cache", () => {
    const fresh = directoryValues(answer());
    expect(fresh.find((v) => v.field === "NAME")?.source).toBe("qrz.com");
    expect(fresh.find((v) => v.field === "QTH")?.source).toBe("qrz.com + hamqth.com");
    expect(fresh.some((v) => v.field === "COUNTRY")).toBe(false);
    const email = directoryValues(answer({ cached_fields: ["EMAIL"], cache_observed_at: "2026-01-01T00:00:00Z" }));
    expect(email.find((v) => v.field === "EMAIL")?.source).toBe("hamqth.com · pamięć lokalna");
    expect(email.find((v) => v.field === "NAME")?.source).toBe("qrz.com");
    for (const v of directoryValues(answer({ cached: true }))) expect(v.source.endsWith(" · pamięć lokalna")).toBe(true);
    expect(directoryValues(answer({ profile: null }))).toEqual([]);
  });

  it("shows the fuller name only over an empty or plain entry name", () => {
    expect(displayName(answer(), "")?.value).toBe("Jan Kowalski");
    expect(displayName(answer(), " jan ")?.value).toBe("Jan Kowalski");
    expect(displayName(answer(), "Piotr")).toBeNull();
    expect(displayName(answer({ profile: { ...profile, display_name: "  " } }), "")).toBeNull();
    expect(displayName(answer({ cached: true }), "")?.sources).toEqual(["qrz.com + hamqth.com · pamięć lokalna"]);
  });

  it("gives one profile button per known label", () => {
    expect(profileLabels("qrz.com + hamqth.com")).toEqual(["qrz.com", "hamqth.com"]);
    expect(profileLabels("example.org")).toEqual([]);
    expect(profileLabels("hamqth.com + other")).toEqual(["hamqth.com"]);
    expect(answerTime("2026-01-02T03:04:05Z")).toBe("2026-01-02 03:04 UTC");
  });

  it("puts the directory's values first and drops a broken call's location", () => {
    const c = candidates(history, directoryValues(answer()));
    expect(c.QTH[0]).toEqual({ value: "Potsdam", sources: ["qrz.com + hamqth.com"] });
    expect(shownValue(blank, c, "QTH", "DL1ABC/P")).toBeNull();
  });
});

describe("calls with a stroke", () => {
  it.each([
    ["SP1ABC/P", true, true],
    ["sp1abc/m", true, true],
    ["G4ABC/MM", true, true],
    ["DL1ABC/AM", true, true],
    ["DL/SP1ABC", false, true],
    ["SP1ABC/3", false, true],
    ["SP1ABC/P/QRP", false, true],
    ["/P", false, true],
    ["SP1ABC", false, false],
  ])("%s: portable %s, broken %s", (call, portable, broken) => {
    expect(portableCall(call)).toBe(portable);
    expect(brokenCall(call)).toBe(broken);
  });
});
