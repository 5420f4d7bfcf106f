import { describe, expect, it } from "vitest";
import { logFilter } from "../../src/log/filter";
import { DEFAULT_VIEW } from "../../src/log/view";
import { useLanguageForPage } from "../../src/i18n";
import {
  entityList,
  bandBars,
  bandColumn,
  bandLabel,
  derive,
  dxccRows,
  entityName,
  heat,
  percentOf,
  topModes,
  type BandRow,
  type StatisticsRecord,
} from "../../src/log/statistics";

function record(over: Partial<StatisticsRecord> = {}): StatisticsRecord {
  return {
    qsos: 0,
    calls: 0,
    squares: 0,
    years_on_air: 0,
    years: [],
    bands: [],
    today: 0,
    modes: [],
    dxcc: {},
    vhf: [],
    confirmations: { confirmed: 0, card: 0, lotw: 0, eqsl: 0, qrz: 0, file: 0, cards_sent: 0, cards_awaited: 0 },
    ...over,
  };
}
const band = (name: string, total: number, today = 0, cw = 0, phone = 0, data = 0): BandRow => ({ band: name, cw, phone, data, total, today });

describe("display rules", () => {
  it.each([
    ["FEDERAL REPUBLIC OF GERMANY", "Federal Republic Of Germany"],
    ["ST. KITTS & NEVIS", "St. Kitts & Nevis"],
    ["C. KIRIBATI (BRITISH PHOENIX IS.)", "C. Kiribati (British Phoenix Is.)"],
    ["KUWAIT/SAUDI ARABIA NEUTRAL ZONE", "Kuwait/Saudi Arabia Neutral Zone"],
    ["GUINEA-BISSAU", "Guinea-Bissau"],
    ["A&B\tC", "A&B\tC"],
    ["ST.BARTHELEMY", "St.barthelemy"],
    ["PETER 1 I.", "Peter 1 I."],
  ])("entity name %s", (name, shown) => expect(entityName(name)).toBe(shown));

  it("the entity list leaves out deleted entities and the none entry", () => {
    for (const lang of ["en", "pl"] as const) {
      useLanguageForPage(lang);
      const list = entityList();
      expect(list.length).toBe(340);
      expect(list.some((e) => e.code === "0" || e.code === "2")).toBe(false);
      // A whole country has its Polish name in the Polish page; a part of one keeps the English name;
      // both as every list names them, found by the ADIF name too.
      expect(list.find((e) => e.code === "230")?.name).toBe(lang === "pl" ? "Niemcy" : "Germany");
      expect(list.find((e) => e.code === "230")?.english).toBe("Federal Republic Of Germany");
      expect(list.find((e) => e.code === "269")?.name).toBe(lang === "pl" ? "Polska" : "Poland");
      expect(list.find((e) => e.code === "40")?.name).toBe("Crete");
    }
    useLanguageForPage("pl");
  });

  it.each([
    ["20m", "20 m", "20"],
    ["70cm", "70 cm", "70c"],
    ["1.25m", "1.25 m", "1.25"],
    ["6mm", "6mm", "6m"],
    ["submm", "submm", "subm"],
    ["", "", ""],
  ])("band %s", (b, label, column) => {
    expect(bandLabel(b)).toBe(label);
    expect(bandColumn(b)).toBe(column);
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 0, 0],
  ])("%i of %i is %i%%", (part, whole, out) => expect(percentOf(part, whole)).toBe(out));
});

describe("derived values", () => {
  it("an entity held only outside the DXCC columns counts as held but shows no marks", () => {
    const r = record({ dxcc: { "269": { "2m": "worked" }, "230": { "20m": "confirmed", "40m": "worked" }, "999": { "20m": "confirmed" }, "5": {} } });
    const d = derive(r);
    expect([...d.held].sort()).toEqual(["230", "269", "999"]);
    // 999 is no entity of the list: it is held but not counted.
    expect(d.worked).toBe(2);
    expect(d.confirmed).toBe(1);
    const held = dxccRows(r, d.held, "held", "", "pl-PL");
    expect(held.map((x) => x.code)).toEqual(["230", "269"]);
    expect(held[1].marks.every((m) => m === null)).toBe(true);
    expect(held[0].marks).toEqual([null, null, "worked", null, "confirmed", null, null, null, null, null]);
  });

  it("years: the maximum is at least 1 and the peak is the first year at it", () => {
    expect(derive(record()).yearMax).toBe(1);
    expect(derive(record()).peakYear).toBeNull();
    const d = derive(record({ years: [{ year: 2020, count: 5 }, { year: 2021, count: 9 }, { year: 2022, count: 9 }] }));
    expect([d.yearMax, d.peakYear]).toEqual([9, 2021]);
  });

  it("heat: none for zero, strength from the largest cell, strong text above 0.6", () => {
    const d = derive(record({ bands: [band("20m", 130, 0, 100, 20, 10), band("40m", 5, 0, 0, 0, 5)] }));
    expect(d.heatMax).toBe(100);
    expect(heat(0, 100)).toBeNull();
    expect(heat(100, 100)).toEqual({ percent: 67, strong: true });
    expect(heat(1, 100)).toEqual({ percent: 11, strong: false });
    // 0.07 + 0.6 × 0.8^0.6 = 0.5928; 0.82 gives 0.6027.
    expect(heat(80, 100)?.strong).toBe(false);
    expect(heat(82, 100)?.strong).toBe(true);
    expect(derive(record()).heatMax).toBe(1);
  });
});

describe("band bars and modes", () => {
  it("the fixed bands come first, a band such as 5m after 70cm, today's part at least 8%", () => {
    const bars = bandBars(record({ bands: [band("20m", 200, 4), band("6m", 50), band("5m", 10, 10), band("2m", 100, 1), band("70cm", 1)] }));
    expect(bars.map((b) => b.band)).toEqual(["160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "2m", "70cm", "5m"]);
    const by = Object.fromEntries(bars.map((b) => [b.band, b]));
    expect(by["160m"]).toEqual({ band: "160m", total: 0, today: 0, height: 0, todayHeight: null });
    expect(by["20m"].height).toBe(1);
    expect(by["20m"].todayHeight).toBe(0.08);
    expect(by["2m"].height).toBe(0.5);
    expect(by["5m"].todayHeight).toBe(1);
    expect(by["6m"].todayHeight).toBeNull();
  });

  it("five modes by total, ties in record order, share of all contacts", () => {
    const modes = ["A", "B", "C", "D", "E", "F"].map((mode, i) => ({ mode, total: [10, 30, 10, 30, 5, 10][i], today: 0 }));
    expect(topModes(record({ qsos: 95, modes }))).toEqual([
      { mode: "B", percent: 32 },
      { mode: "D", percent: 32 },
      { mode: "A", percent: 11 },
      { mode: "C", percent: 11 },
      { mode: "F", percent: 11 },
    ]);
    expect(topModes(record({ qsos: 0, modes: [{ mode: "CW", total: 0, today: 0 }] }))).toEqual([{ mode: "CW", percent: 0 }]);
  });
});

describe("the DXCC list", () => {
  const r = record({ dxcc: { "1": { "80m": "confirmed" }, "230": { "20m": "worked" } } });
  const d = derive(r);
  it.each([
    ["all", "", 340],
    ["held", "", 2],
    ["missing", "", 338],
  ] as const)("%s", (choice, search, count) => expect(dxccRows(r, d.held, choice, search, "pl-PL").length).toBe(count));

  it("search: a part of the name in any case, or the whole code", () => {
    const codes = (s: string) => dxccRows(r, d.held, "all", s, "pl-PL").map((x) => x.code);
    expect(codes("  GERMANY ")).toEqual(["230"]);
    expect(codes("niemcy")).toEqual(["230"]);
    expect(codes("1")).toEqual(["1", "199"]);
    expect(codes("23")).toEqual([]);
    expect(codes("230")).toEqual(["230"]);
  });

  it("sorted by name for the locale, missing rows marked", () => {
    const rows = dxccRows(r, d.held, "all", "", "en-GB");
    const names = rows.map((x) => x.name);
    expect(names).toEqual([...names].sort(new Intl.Collator("en-GB").compare));
    expect(rows.filter((x) => !x.held).length).toBe(338);
    expect(dxccRows(record(), new Set(), "all", "", "pl-PL").every((x) => !x.held)).toBe(true);
  });
});

describe("the Log page's filter", () => {
  it("holds the view's filter fields and the focus, nothing of the sort", () => {
    const f = logFilter({ ...DEFAULT_VIEW, query: "sp5", sort: "call", bands: ["20m"] }, ["11111111-1111-4111-8111-111111111111"]);
    expect(Object.keys(f).sort()).toEqual(["activities", "bands", "confirmed", "day", "grid", "ids", "modes", "only_new", "query", "unconfirmed"]);
    expect(f.query).toBe("sp5");
    expect(f.ids).toEqual(["11111111-1111-4111-8111-111111111111"]);
    expect(JSON.stringify(logFilter({ ...DEFAULT_VIEW, sort: "band", descending: false }))).toBe(JSON.stringify(logFilter(DEFAULT_VIEW)));
  });
});
