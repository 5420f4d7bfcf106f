import { describe, expect, it } from "vitest";
import { fieldOf, reduceSpots, sourceKey, spotFields, spotSources } from "../../src/spots/fields";
import { classify, spotMinutes } from "../../src/spots/classify";
import { bandMenu, DEFAULT_FILTER, everyBand, followVfo, modeMenu, shownItems, sourceCounts, toggleBand, type Item, type SpotFilter } from "../../src/spots/filter";
import { bandGroups } from "../../src/spots/groups";
import { bandMap } from "../../src/spots/bandmap";
import { newestSpot, readFilter, readLastSpots } from "../../src/spots/storage";
import { ownParks, previewLine, spotOf, startingForm, startingMode } from "../../src/spots/selfspot";
import { modeForSpot, radioRole } from "../../src/spots/radio";
import { mhz } from "../../src/spots/text";
import type { Heard, Spot } from "../../src/spots/types";
import { EMPTY_OPERATING } from "../../src/types";

const program = (field: string, extra: Record<string, unknown> = {}) => ({
  digest: `d-${field}`,
  rules: { name: field, reference_program: field },
  station_callsign: "",
  signed: { signer: "k" },
  active: true,
  ...extra,
});

const NOW = 1_800_000_000_000;
const heard = (call: string, hz: number, mode: string, refs: [string, string][], ageMin = 0, band = "20m"): Heard => ({
  call,
  frequency_hz: hz,
  band,
  mode,
  at: NOW / 1000 - ageMin * 60,
  references: refs.map(([program, code]) => ({ program, code, name: "" })),
  place: "",
  comment: "",
});

describe("spot fields and sources", () => {
  it.each([
    [[program("pota")], ["pota"], ["pota"]],
    [[program("WWFF")], ["WWFF"], ["wwff"]],
    [[program("SPFF"), program("POTA")], ["SPFF", "POTA"], ["pota", "wwff"]],
    [[program("ABCDEFF")], ["ABCDEFF"], []],
    [[program("POTA", { active: false })], [], []],
    [[program("POTA", { signed: null })], [], []],
    [[program("POTA", { station_callsign: "SP9XYZ" })], [], []],
    [[program("POTA", { station_callsign: " sp9abc/p " })], ["POTA"], ["pota"]],
    [[program("POTA"), program("pota")], ["POTA"], ["pota"]],
  ])("%j gives fields %j and sources %j", (programs, fields, sources) => {
    const f = spotFields(programs, "SP9ABC/P");
    expect(f).toEqual(fields);
    expect(spotSources(f)).toEqual(sources);
  });

  it("keys the sources in order and reads a missing program list as none", () => {
    expect(sourceKey(["pota", "wwff"])).toBe("pota,wwff");
    expect(spotFields(undefined, "X")).toEqual([]);
    expect(spotFields([null, 3, { rules: {} }], "X")).toEqual([]);
  });

  it.each([
    [{ program: "WWFF", code: "SPFF-0001" }, ["SPFF"], "SPFF"],
    [{ program: "WWFF", code: "spff-0001" }, ["SPFF", "WWFF"], "WWFF"],
    [{ program: "WWFF", code: "DLFF-0001" }, ["SPFF"], undefined],
    [{ program: "WWFF", code: "SPFF0001" }, ["SPFF"], undefined],
    [{ program: "POTA", code: "SP-0001" }, ["SPFF", "WWFF"], undefined],
    [{ program: "pota", code: "SP-0001" }, ["Pota"], "Pota"],
  ])("reference %j with fields %j belongs to %s", (ref, fields, field) => {
    expect(fieldOf(ref, fields)).toBe(field);
  });

  it("keeps a spot's references of the fields and drops a spot left with none", () => {
    const spots = reduceSpots(
      [heard("SP1AAA", 14074000, "FT8", [["POTA", "SP-0001"], ["WWFF", "SPFF-0002"]]), heard("DL1AAA", 7150000, "SSB", [["POTA", "DE-0001"]])],
      ["SPFF"],
    );
    expect(spots.map((s) => [s.call, s.references.map((r) => [r.program, r.code, r.source])])).toEqual([["SP1AAA", [["SPFF", "SPFF-0002", "wwff"]]]]);
  });
});

const spot = (call: string, hz: number, mode: string, refs: [string, string][], ageMin = 0, band = "20m"): Spot =>
  reduceSpots([heard(call, hz, mode, refs, ageMin, band)], ["POTA", "WWFF"])[0];

describe("classification", () => {
  const s = spot("SP1AAA", 14074000, "FT8", [["POTA", "SP-0001"], ["WWFF", "SPFF-0001"]], 20);
  it.each([
    ["fresh plus two news", { marks: [{ count: 0 }, { count: 3 }], new_in: ["A", "B"], b4: false }, { hot: true, dupe: false, gain: 4.1 }],
    ["one news", { marks: [{ count: 1 }, { count: 3 }], new_in: ["A"], b4: false }, { hot: true, dupe: false, gain: 3 }],
    ["B4 and new", { marks: [{ count: 1 }, { count: 1 }], new_in: ["A"], b4: true }, { hot: true, dupe: false, gain: 3 }],
    ["B4 alone", { marks: [{ count: 1 }, { count: 1 }], new_in: [], b4: true }, { hot: false, dupe: true, gain: 0 }],
    ["nothing", { marks: [{ count: 1 }, { count: 1 }], new_in: [], b4: false }, { hot: false, dupe: false, gain: 1 }],
    ["no mark", undefined, { hot: false, dupe: false, gain: 1 }],
  ])("%s", (_, mark, want) => {
    const c = classify(s, mark, NOW);
    expect({ hot: c.hot, dupe: c.dupe, gain: c.gain }).toEqual(want);
    expect(c.minutes).toBe(20);
    expect(c.old).toBe(true);
  });
  it("rounds the minutes and never goes below 0", () => {
    expect(spotMinutes(NOW / 1000 - 89, NOW)).toBe(1);
    expect(spotMinutes(NOW / 1000 - 91, NOW)).toBe(2);
    expect(spotMinutes(NOW / 1000 + 600, NOW)).toBe(0);
    expect(classify(s, { marks: [{ count: 0 }, { count: 2 }], new_in: [], b4: false }, NOW).counts).toEqual([0, 2]);
  });
});

const item = (s: Spot, hot = false, gain = 1): Item => ({ spot: s, cls: { ...classify(s, undefined, NOW), hot, gain } });
const items: Item[] = [
  item(spot("A1", 14285000, "USB", [["POTA", "SP-1"]], 1), true, 3),
  item(spot("A2", 14074000, "FT8", [["WWFF", "SPFF-1"]], 2), false, 1),
  item(spot("A3", 7030000, "CW", [["POTA", "SP-2"]], 3, "40m"), true, 2),
  item(spot("A4", 432200000, "SSB", [["WWFF", "SPFF-2"]], 4, "70cm")),
  item(spot("A5", 144300000, "FM", [["POTA", "SP-3"]], 5, "2m")),
  item(spot("A6", 1296200000, "AM", [["POTA", "SP-4"]], 6, "23cm")),
  item(spot("A7", 14062000, "LSB", [["POTA", "SP-5"]], 0), true, 3),
];
const f = (patch: Partial<SpotFilter>): SpotFilter => ({ ...DEFAULT_FILTER, ...patch });
const calls = (list: Item[]) => list.map((i) => i.spot.call);

describe("filters, menus and order", () => {
  it.each([
    ["follows the radio's band", f({}), "20m", ["A7", "A1", "A2"]],
    ["every band without a radio band", f({}), "", ["A7", "A1", "A3", "A2", "A4", "A5", "A6"]],
    ["the pinned band over the radio's", f({ bands: ["40m"] }), "20m", ["A3"]],
    ["every band", f({ allBands: true, bands: ["40m"] }), "20m", ["A7", "A1", "A3", "A2", "A4", "A5", "A6"]],
    ["USB and LSB under SSB", f({ allBands: true, modes: ["SSB"] }), "", ["A7", "A1", "A4"]],
    ["gain", f({ allBands: true, gain: true }), "", ["A7", "A1", "A3"]],
    ["pota off", f({ allBands: true, off: ["pota"] }), "", ["A2", "A4"]],
    ["by frequency", f({ sort: "frequency", bands: ["20m"] }), "", ["A7", "A2", "A1"]],
  ])("%s", (_, filter, radio, want) => {
    expect(calls(shownItems(items, filter, radio))).toEqual(want);
  });

  it("pins, unpins, follows the VFO and shows every band", () => {
    const pinned = toggleBand(f({}), "40m");
    expect(pinned.bands).toEqual(["40m"]);
    expect(toggleBand(pinned, "40m").bands).toEqual([]);
    expect(toggleBand(everyBand(pinned), "2m")).toMatchObject({ allBands: false, bands: ["2m"] });
    expect(followVfo(everyBand(pinned))).toMatchObject({ allBands: false, bands: [] });
  });

  it("orders the band menu by wavelength with counts, the bands in force among them", () => {
    expect(bandMenu(items, f({ bands: ["80m"] }), "20m")).toEqual([
      { name: "80m", count: 0 },
      { name: "40m", count: 1 },
      { name: "20m", count: 3 },
      { name: "2m", count: 1 },
      { name: "70cm", count: 1 },
      { name: "23cm", count: 1 },
    ]);
    expect(bandMenu(items, f({ gain: true }), "").map((b) => b.name)).toEqual(["40m", "20m"]);
  });

  it("orders the mode menu CW, SSB, AM, FM, then the rest, counting within the band filter", () => {
    expect(modeMenu(items, f({ allBands: true, modes: ["RTTY"] }), "")).toEqual([
      { name: "CW", count: 1 },
      { name: "SSB", count: 3 },
      { name: "AM", count: 1 },
      { name: "FM", count: 1 },
      { name: "FT8", count: 1 },
      { name: "RTTY", count: 0 },
    ]);
    expect(modeMenu(items, f({}), "20m").map((m) => m.name)).toEqual(["SSB", "FT8"]);
  });

  it("counts the sources within the band, mode and gain filters", () => {
    expect(sourceCounts(items, f({ off: ["pota"] }), "20m")).toEqual({ pota: 2, wwff: 1 });
  });

  it("groups by band, the radio's first", () => {
    expect(bandGroups(shownItems(items, f({ allBands: true }), ""), "2m").map((g) => [g.band, g.vfo, g.items.length])).toEqual([
      ["2m", true, 1],
      ["40m", false, 1],
      ["20m", false, 3],
      ["70cm", false, 1],
      ["23cm", false, 1],
    ]);
  });
});

describe("the stored filter", () => {
  it.each([
    ["nothing", null, DEFAULT_FILTER],
    ["unreadable text", "{nope", DEFAULT_FILTER],
    ["not an object", "[1,2]", DEFAULT_FILTER],
    ["old members", JSON.stringify({ band: "40m", show: "new" }), f({ bands: ["40m"], gain: true })],
    ["new over old", JSON.stringify({ band: "40m", bands: ["20m"], show: "new", gain: false }), f({ bands: ["20m"] })],
    [
      "one bad member",
      JSON.stringify({ bands: ["20m", 3], allBands: "yes", modes: ["CW"], off: ["dx"], gain: true, view: "map", sort: "size" }),
      f({ modes: ["CW"], gain: true, view: "map" }),
    ],
    ["all good", JSON.stringify(f({ bands: ["2m"], allBands: true, off: ["wwff"], sort: "frequency" })), f({ bands: ["2m"], allBands: true, off: ["wwff"], sort: "frequency" })],
  ])("%s", (_, text, want) => {
    expect(readFilter(text)).toEqual(want);
  });
});

describe("the band map", () => {
  it("spans 20 kHz around one spot with ticks of 2 kHz", () => {
    const m = bandMap([14074000], null, 400);
    expect([m.low, m.high, m.stepHz, m.usable]).toEqual([14064000, 14084000, 2000, 376]);
    expect(m.labels[0]).toEqual({ hz: 14074000, y: 12 + 188, top: 188 });
    expect(m.ticks.map((t) => t.hz)).toEqual([14064000, 14066000, 14068000, 14070000, 14072000, 14074000, 14076000, 14078000, 14080000, 14082000, 14084000]);
  });

  it("widens by 8 % of the span when that is above 2 kHz and takes the radio in", () => {
    const m = bandMap([14000000, 14100000], 14350000, 160);
    expect([m.low, m.high]).toEqual([14000000 - 28000, 14350000 + 28000]);
    expect(m.stepHz).toBe(50000);
    expect(m.usable).toBe(136);
    expect(bandMap([14000000], null, 10).usable).toBe(136);
  });

  it("pushes labels 24 px apart and keeps ticks 16 px off the marker", () => {
    const m = bandMap([14070000, 14070100, 14070200], null, 400);
    const tops = m.labels.map((l) => l.top);
    expect(tops[1] - tops[0]).toBe(24);
    expect(tops[2] - tops[1]).toBe(24);
    const r = bandMap([14060000, 14080000], 14070000, 400);
    for (const t of r.ticks) expect(Math.abs(t.y - r.marker!)).toBeGreaterThanOrEqual(16);
    expect(r.ticks.some((t) => t.hz === 14070000)).toBe(false);
  });

  it("moves a label off the marker: above when not above the radio and there is room, else below", () => {
    const m = bandMap([14069900, 14070100], 14070000, 400);
    const marker = m.marker!;
    const [below, above] = [m.labels[0], m.labels[1]];
    expect(below.top).toBe(marker - 3 - 22);
    expect(above.top).toBe(marker + 3);
    const first = bandMap([14070000], 14070000, 400);
    expect(first.labels[0].top).toBe(first.marker! - 25);
  });
});

describe("self-spot values", () => {
  it("reads the newest time over the parks and drops damaged entries", () => {
    const spots = readLastSpots(JSON.stringify({ "SP9ABC/P:SP-0123": 1000, "SP9ABC/P:SP-0456": 2000, "SP9ABC/P:SP-0789": "x", "OTHER:SP-0123": 5000 }));
    expect(newestSpot(spots, " sp9abc/p ", ["SP-0123", "sp-0456"])).toBe(2000);
    expect(newestSpot(spots, "SP9ABC/P", ["SP-0789"])).toBeNull();
    expect(readLastSpots("][")).toEqual({});
    expect(readLastSpots("7")).toEqual({});
  });

  it.each([
    ["FT4 of MFSK", "MFSK", { mode: "MFSK", submode: "FT4" }, "FT4"],
    ["SSB keeps SSB", "SSB", { mode: "SSB", submode: "USB" }, "SSB"],
    ["another mode", "cw", { mode: "MFSK", submode: "FT4" }, "CW"],
    ["no submode", "MFSK", { mode: "MFSK", submode: "" }, "MFSK"],
  ])("the starting mode: %s", (_, entry, context, want) => {
    expect(startingMode(entry, context)).toBe(want);
  });

  it("starts from the station, the operator and the first own park", () => {
    const op = {
      ...EMPTY_OPERATING,
      station_callsign: "SP9ABC/P",
      operator: "",
      frequency_hz: 7030000,
      references: [
        { program: "WWFF", code: "SPFF-0001", side: "local" as const },
        { program: "pota", code: "sp-0123", side: "local" as const },
        { program: "POTA", code: "SP-0001", side: "remote" as const },
        { program: "POTA", code: "SP-0456", side: "local" as const },
      ],
    };
    expect(ownParks(op.references)).toEqual(["SP-0123", "SP-0456"]);
    const form = startingForm(op, { mode: "cw", frequency_hz: null }, mhz);
    expect(form).toEqual({ park: "SP-0123", mhz: "7.030", mode: "CW", activator: "SP9ABC/P", spotter: "SP9ABC/P", comment: "" });
    expect(startingForm({ ...op, operator: "sp9xyz" }, { mode: "CW", frequency_hz: 14062000 }, mhz)).toMatchObject({ spotter: "SP9XYZ", mhz: "14.062" });
  });

  it("sends whole hertz and 0 for a frequency that does not read; the preview drops absent comments", () => {
    expect(spotOf({ park: "", mhz: "14.2855", mode: "", activator: "", spotter: "", comment: "" }).frequency_hz).toBe(14285500);
    expect(spotOf({ park: "", mhz: "abc", mode: "", activator: "", spotter: "", comment: "" }).frequency_hz).toBe(0);
    expect(previewLine({ activator: "A", reference: "SP-1", frequency: "14285.5", mode: "SSB", comments: "" })).toBe("A · SP-1 · 14285.5 kHz · SSB");
    expect(previewLine({ activator: "A", reference: "SP-1", frequency: "7030", mode: "CW", comments: "qrp" })).toBe("A · SP-1 · 7030 kHz · CW · qrp");
  });
});

describe("the radio role", () => {
  it.each([
    [undefined, "none"],
    [{ status: { connected: false }, preferences: { tune: true } }, "none"],
    [{ status: { connected: true }, preferences: {} }, "read"],
    [{ status: { connected: true }, preferences: { tune: true } }, "tune"],
    [{ status: { connected: "yes" }, preferences: { tune: true } }, "none"],
  ])("%j is %s", (rig, role) => {
    expect(radioRole(rig)).toBe(role);
  });
  // [role, spot's mode, the radio's mode, the entry's mode]
  it.each([
    ["tune", "FT8", "FM", "FT8"], // tuned to PKTUSB, which names no mode
    ["tune", "CW", "FM", "CW"], // tuned to CW, which the radio then reports
    ["tune", "USB", "LSB", "SSB"],
    ["read", "FT8", "PKTUSB", "FT8"],
    ["read", "FT4", "pktlsb", "FT4"],
    ["read", "JS8", "PKTFM", "JS8"],
    ["read", "FT8", "USB", "FT8"], // a digital spot over USB
    ["read", "FT8", null, "FT8"],
    ["read", "CW", "FM", "FM"], // the radio names its mode: it is worked in FM
    ["read", "CW", "CWR", "CW"],
    ["read", "SSB", "USB", "SSB"],
    ["read", "RTTY", "USB", "RTTY"], // RTTY worked as AFSK over USB
    ["read", "RTTY", "RTTY", "RTTY"],
    ["read", "CW", "USB", "SSB"],
    ["read", "", "PKTUSB", ""],
  ] as const)("%s: a %s spot on a radio in %s is logged as %s", (role, spot, radio, mode) => {
    expect(modeForSpot(role, spot, radio)).toBe(mode);
  });
  it("writes MHz with three decimals from whole hertz", () => {
    expect([mhz(14074600), mhz(7000000), mhz(1296200999)]).toEqual(["14.074", "7.000", "1296.200"]);
  });
});
