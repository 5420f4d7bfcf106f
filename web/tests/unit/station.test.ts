import { describe, expect, it } from "vitest";
import { bandOf, defaultSideband, frequencyDisplay, frequencyText, nextSubmode, parseFrequency, type Vocabulary } from "../../src/bands";
import { antennaChoices, applyEquipment, chooseAntenna, splitChoices } from "../../src/equipment";
import { combinedDistance, displayLocator, distanceBearing, locatorBounds, locatorCentre, locatorDistance } from "../../src/locator";
import { heldStart, nextEntry, blankEntry, followMode, readDraft, readPending } from "../../src/work/entry";
import { contextFromBelt, beltOf } from "../../src/work/belt";
import { parseView, DEFAULT_VIEW } from "../../src/log/view";
import { editedQso, formOf } from "../../src/log/form";
import { EMPTY_OPERATING, sameJson, type Qso } from "../../src/types";
import { UiDictionary } from "../../src/dictionary";

const vocab: Vocabulary = {
  bands: [
    { name: "80m", low_hz: 3500000, high_hz: 4000000 },
    { name: "40m", low_hz: 7000000, high_hz: 7300000 },
    { name: "20m", low_hz: 14000000, high_hz: 14350000 },
  ],
  modes: ["SSB", "CW", "FT8", "RTTY"],
  submodes: { SSB: ["USB", "LSB"], RTTY: ["ASCI"] },
  lower_sideband_bands: ["80m", "40m"],
};

describe("frequency text", () => {
  it.each([
    ["14.074", 14074000],
    ["14,074", 14074000],
    ["14.074.00", 14074000],
    ["14.074.5", 14074500],
    ["7", 7000000],
    ["14.0740001", 14074000],
    ["14.1234567", 14123456],
    ["abc", undefined],
    ["14.07.4.0", undefined],
    ["", undefined],
  ])("%s → %s", (text, hz) => expect(parseFrequency(text)).toBe(hz));
  it("writes the normal and display forms", () => {
    expect(frequencyText(14074000)).toBe("14.074");
    expect(frequencyText(14074500)).toBe("14.0745");
    expect(frequencyText(144300123)).toBe("144.300123");
    expect(frequencyDisplay(14074000)).toBe("14.074.00");
    expect(bandOf(vocab, 14205000)).toBe("20m");
    expect(bandOf(vocab, 10000000)).toBe("");
  });
  it("default sideband and a chosen submode that is kept", () => {
    expect(defaultSideband(vocab, "ssb", "40m")).toBe("LSB");
    expect(defaultSideband(vocab, "SSB", "20m")).toBe("USB");
    expect(defaultSideband(vocab, "SSB", "2m")).toBe("");
    expect(nextSubmode(vocab, "LSB", { mode: "SSB", band: "40m" }, { mode: "SSB", band: "20m" })).toBe("USB");
    expect(nextSubmode(vocab, "LSB", { mode: "SSB", band: "20m" }, { mode: "SSB", band: "40m" })).toBe("LSB");
    expect(nextSubmode(vocab, "LSB", { mode: "SSB", band: "20m" }, { mode: "CW", band: "20m" })).toBe("");
  });
});

describe("equipment", () => {
  const equipment = [
    { name: "IC-7300", power: "100", antennas: [{ name: "Dipol", bands: ["20m"] }, { name: "Yagi", bands: ["20m", "15m"] }, { name: "Long", bands: [] }] },
    { name: "FT-817", power: "5", antennas: [{ name: "Whip", bands: ["2m"] }] },
  ];
  it("chooses with one, several and no fitting antennas", () => {
    expect(antennaChoices(equipment, "ic-7300", "40m")).toEqual(["Long"]);
    expect(chooseAntenna(["Long"], "", false, undefined)).toEqual({ value: "Long", manual: false });
    const several = antennaChoices(equipment, "IC-7300", "20M");
    expect(several).toEqual(["Dipol", "Yagi", "Long"]);
    expect(chooseAntenna(several, "", false, undefined).value).toBe("");
    expect(chooseAntenna(several, "", false, "Yagi").value).toBe("Yagi");
    expect(chooseAntenna(several, "Dipol", false, "Yagi")).toEqual({ value: "Dipol", manual: true });
    expect(antennaChoices(equipment, "FT-817", "20m")).toEqual([]);
    expect(chooseAntenna([], "", false, "Whip").value).toBe("");
  });
  it("splits stored choices and applies an equipment list", () => {
    expect(splitChoices(" A, B;C ,")).toEqual(["A", "B", "C"]);
    const op = applyEquipment({ ...EMPTY_OPERATING, my_antenna: "X, Y", tx_pwr: "50" }, equipment);
    expect(op.rig_choices).toEqual(["IC-7300", "FT-817"]);
    expect(op.my_rig).toBe("IC-7300");
    expect(op.tx_pwr).toBe("100");
    expect(op.my_antenna).toBe("");
    const plain = applyEquipment({ ...EMPTY_OPERATING, my_antenna: "X, Y", tx_pwr: "50" }, []);
    expect(plain.antenna_choices).toEqual(["X", "Y"]);
    expect(plain.tx_pwr).toBe("50");
  });
  it("the belt context normalises band and mode and keeps the stored frequency", () => {
    const stored = { ...EMPTY_OPERATING, station_callsign: "SP5ABC", band: "20m", mode: "SSB", frequency_hz: 14205000 };
    const ctx = contextFromBelt(stored, { ...beltOf(stored), mode: " ft8 ", band: "40m ", freq: "7.074" });
    expect(ctx.mode).toBe("FT8");
    expect(ctx.band).toBe("40m");
    expect(ctx.frequency_hz).toBe(7074000);
    expect(() => contextFromBelt(stored, { ...beltOf(stored), freq: "abc" })).toThrow("Wpisz częstotliwość w MHz, np. 14.250.");
    const ssb = { ...stored, submode: "USB" };
    expect(contextFromBelt(ssb, { ...beltOf(ssb), power: " 50 " })).toMatchObject({ submode: "USB", tx_pwr: "50" });
    expect(contextFromBelt(ssb, { ...beltOf(ssb), band: "40m", freq: "" }).submode).toBe("");
    expect(sameJson(contextFromBelt(ssb, beltOf(ssb)), ssb)).toBe(true);
  });
});

describe("locators", () => {
  it.each([
    ["JO", { lon: 0, lat: 50, width: 20, height: 10 }],
    ["JO91", { lon: 18, lat: 51, width: 2, height: 1 }],
    ["jo91ab", { lon: 18, lat: 51 + 1 / 24, width: 2 / 24, height: 1 / 24 }],
    ["KO02md", { lon: 20 + 12 * (2 / 24), lat: 52 + 3 * (1 / 24), width: 2 / 24, height: 1 / 24 }],
  ])("%s", (text, cell) => {
    const c = locatorBounds(text)!;
    expect(c.lon).toBeCloseTo(cell.lon, 9);
    expect(c.lat).toBeCloseTo(cell.lat, 9);
    expect(c.width).toBeCloseTo(cell.width, 9);
    expect(c.height).toBeCloseTo(cell.height, 9);
  });
  it.each(["JOAB", "JO1234", "JO91A", "SZ12", "J", ""])("refuses %s", (text) => expect(locatorBounds(text)).toBeUndefined());
  it("centres use every character; the display form alternates", () => {
    expect(locatorCentre("JO91")).toEqual({ lat: 51.5, lon: 19 });
    expect(locatorCentre("JO")).toBeUndefined();
    expect(displayLocator("jo91AB12xy")).toBe("JO91ab12xy");
  });
  it("distance and bearing", () => {
    expect(distanceBearing({ lat: 52, lon: 21 }, { lat: 52, lon: 21 })).toEqual({ km: 0, bearing: 0 });
    expect(distanceBearing({ lat: 0, lon: 0 }, { lat: 0, lon: 10 }).bearing).toBe(90);
    expect(distanceBearing({ lat: 0, lon: 0 }, { lat: 0, lon: 10 }).km).toBe(1112);
    expect(locatorDistance("JO91", "JO91")).toEqual({ km: 0, bearing: 0 });
    expect(combinedDistance("KO02md", "JO91", null)?.rough).toBe(false);
    expect(combinedDistance("KO02md", "", { latitude: 51, longitude: 10 })?.rough).toBe(true);
    expect(combinedDistance("", "JO91", null)).toBeUndefined();
  });
});

describe("entry form", () => {
  it.each([
    ["2026-02-30", "10:00", undefined],
    ["2026-02-28", "10:00", "2026-02-28T10:00:00Z"],
    ["2026-02-28", "10:00:59", "2026-02-28T10:00:59Z"],
    ["2026-2-28", "10:00", undefined],
    ["2026-02-28", "25:00", undefined],
  ])("held time %s %s", (d, t, want) => expect(heldStart(d, t)).toBe(want));
  it("a new entry keeps propagation fields and a held time", () => {
    const last = { ...blankEntry("SSB"), call: "DL1ABC", start_utc: "2026-01-01T10:00:00Z", fields: { PROP_MODE: "SAT", SAT_NAME: "QO-100", NOTE: "x" } };
    const next = nextEntry(last, "CW", true);
    expect(next.fields).toEqual({ PROP_MODE: "SAT", SAT_NAME: "QO-100" });
    expect(next.start_utc).toBe(last.start_utc);
    expect(next.rst_sent).toBe("599");
    expect(nextEntry(last, "SSB", false).start_utc).toBeNull();
    expect(followMode({ ...blankEntry("SSB"), rst_rcvd: "57" }, "SSB", "CW")).toMatchObject({ rst_sent: "599", rst_rcvd: "57" });
  });
});

describe("kept entries", () => {
  it("refuses damaged pending and draft records", () => {
    expect(readPending(null)).toBeNull();
    expect(() => readPending(JSON.stringify({ id: 5, entry: {}, expected_operating: {} }))).toThrow("Invalid pending QSO");
    expect(() => readPending(JSON.stringify({ id: "x", entry: {} }))).toThrow("Invalid pending QSO");
    expect(readPending(JSON.stringify({ id: "x", entry: { call: "A" }, expected_operating: {} }))?.id).toBe("x");
    expect(() => readDraft(JSON.stringify({ entry: { call: 1 } }))).toThrow("Invalid QSO draft");
    expect(readDraft(JSON.stringify({ entry: { call: "DL1ABC" }, time: null }))?.entry.rst_sent).toBe("");
  });
});

describe("log view", () => {
  it("reads a damaged saved view defensively", () => {
    expect(parseView("{")).toEqual(DEFAULT_VIEW);
    expect(parseView("[1]")).toEqual(DEFAULT_VIEW);
    expect(parseView(JSON.stringify({ sort: "nope", bands: ["20m", 3], query: 5, descending: false }))).toEqual({ ...DEFAULT_VIEW, bands: ["20m"], descending: false });
  });
  it("the editor changes only what it shows", () => {
    const base: Qso = {
      station_callsign: "SP5ABC", call: "DL1ABC", operator: "", start_utc: "2026-01-01T10:00:00Z", band: "20m", mode: "SSB",
      frequency_hz: 14205000, references: [], comment: "", fields: { NAME: "Hans", QSL_RCVD: "Y", APP_X_Y: "z" },
    };
    const q = editedQso(base, { call: "DL1ABC", date: "2026-01-01", time: "10:00:00", band: "20m", mode: "SSB", submode: "", freq: "14.205", rst_sent: "", rst_rcvd: "", gridsquare: "", name: "Heinz", qth: "", country: "", dxcc: "", comment: "" });
    expect(q.fields).toEqual({ NAME: "Heinz", QSL_RCVD: "Y", APP_X_Y: "z" });
    expect(base.fields!.NAME).toBe("Hans");
    expect(q.frequency_hz).toBe(14205000);
    expect(q.start_utc).toBe(base.start_utc);
  });
  it("the editor shows the start as the entry form does and keeps an untouched one as written", () => {
    const base: Qso = {
      station_callsign: "SP5ABC", call: "DL1ABC", operator: "", start_utc: "2020-03-15T12:06:30.250Z", band: "20m", mode: "MFSK", submode: "FT4",
      frequency_hz: 14080000, references: [], comment: "",
    };
    const form = formOf(base);
    expect([form.date, form.time, form.submode]).toEqual(["2020-03-15", "12:06:30", "FT4"]);
    expect(editedQso(base, form)).toEqual(base);
    expect(editedQso(base, { ...form, time: "12:07" }).start_utc).toBe("2020-03-15T12:07:00Z");
    expect(editedQso(base, { ...form, date: " 2020-03-16 " }).start_utc).toBe("2020-03-16T12:06:30Z");
    const plain = editedQso(base, { ...form, mode: "CW", submode: "" });
    expect([plain.mode, "submode" in plain]).toEqual(["CW", false]);
  });
});

describe("dictionary", () => {
  it("holds the plural rows as singular|plural", () => {
    for (const [k, v] of Object.entries(UiDictionary)) {
      if (k.split("|").length === 3) expect(v.split("|").length).toBe(2);
    }
  });
});
