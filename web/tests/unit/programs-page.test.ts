import { describe, expect, it } from "vitest";
import { bandOrder, isTemplate, keptCards, mergeInstalled, periodText, rowState, threeNumbers, type Card, type Report } from "../../src/programs/page";
import { codesOf, countedFields, referencePrograms } from "../../src/programs/EntryMarks";

function report(over: Partial<Report> & { score?: number; complete?: boolean; achieved?: boolean } = {}): Report {
  const { score = 0, complete = true, achieved = false, ...rest } = over;
  return { evaluation: { score, complete, achieved }, target: 10, worked_score: score, ...rest };
}
function card(name: string, over: Partial<Card> = {}, rules: Partial<Card["rules"]> = {}): Card {
  return {
    digest: `d-${name}`,
    station_callsign: "",
    active: false,
    signed: { signer: "ab" },
    rules: { id: `id-${name}`, name, version: 1, role: "hunter", ...rules },
    last_result: null,
    stale: false,
    ...over,
  };
}

describe("the Programs page's derived values", () => {
  it("take confirmed and worked as at least the score below them", () => {
    expect(threeNumbers(report({ score: 3, confirmed_score: 5, worked_score: 9 }))).toEqual({ credited: 3, confirmed: 5, worked: 9, other: 2, waiting: 4 });
    // Without a confirmed score, confirmed is the credited score; a smaller worked score is raised.
    expect(threeNumbers(report({ score: 4, worked_score: 1 }))).toEqual({ credited: 4, confirmed: 4, worked: 4, other: 0, waiting: 0 });
  });

  it("order bands by frequency, unreadable names last, ties by name", () => {
    const names = ["2m", "70cm", "160m", "x", "6mm", "0m", "20M", "13cm", "abc"];
    expect([...names].sort(bandOrder)).toEqual(["160m", "20M", "2m", "70cm", "13cm", "6mm", "0m", "abc", "x"]);
  });

  it.each([
    ["2026-06-01T00:00:00Z", "2026-06-30T00:00:00Z", "2026-06-01 – 2026-06-30"],
    ["2026-06-01T12:00:00Z", "2026-06-01T18:30:00Z", "2026-06-01 12:00 – 18:30 UTC"],
    ["2026-06-01T12:00:00Z", "2026-06-02T00:00:00Z", "2026-06-01 12:00 – 2026-06-02 UTC"],
    ["2026-06-01T00:00:00Z", null, "od 2026-06-01"],
    [null, "2026-06-01T06:00:00Z", "do 2026-06-01 06:00 UTC"],
    [null, null, "Bez ograniczeń"],
  ])("write the period %s – %s", (start, end, text) => {
    expect(periodText(start, end)).toBe(text);
  });

  it.each([
    ['format: vizeroz/2\nid: x\n', true],
    ['format: "vizeroz/2"\n', true],
    ['{"format":"vizeroz/2","id":"x"}', true],
    ['{"id":"x", "format" : "vizeroz/2"}', true],
    ['format: vizeroz/2\nsignature: abc\n', false],
    ['{"format":"vizeroz/2","signature":"ab"}', false],
    ["format: other/1\n", false],
    ["  # format: vizeroz/2\n", false],
  ])("tell a template from %j", (text, template) => {
    expect(isTemplate(text)).toBe(template);
  });

  it("keep cards by search and filter, attention holding the stale, the unevaluated and the incomplete", () => {
    const cards = [
      card("Parks", { active: true, last_result: report() }, { reference_program: "PGA" }),
      card("Stale", { last_result: report(), stale: true }),
      card("Never"),
      card("Half", { last_result: report({ complete: false }) }),
      card("Field Day", { last_result: report() }, { logging: { contest_id: "FD" } }),
    ];
    const names = (list: Card[]) => list.map((c) => c.rules.name);
    expect(names(keptCards(cards, "pga", "all"))).toEqual(["Parks"]);
    expect(names(keptCards(cards, "", "active"))).toEqual(["Parks"]);
    expect(names(keptCards(cards, "", "attention"))).toEqual(["Stale", "Never", "Half"]);
    expect(names(keptCards(cards, "", "contest"))).toEqual(["Field Day"]);
    expect(names(keptCards(cards, "FIELD", "award"))).toEqual([]);
  });

  it("state a row: unsigned, evaluating, not calculated, incomplete, threshold reached", () => {
    expect(rowState(card("a", { signed: null }), true)).toBe("Brak podpisu");
    expect(rowState(card("a"), true)).toBe("Przeliczanie…");
    expect(rowState(card("a"), false)).toBe("Nie obliczono");
    expect(rowState(card("a", { last_result: report({ complete: false }) }), false)).toBe("Wynik niepełny");
    const reached = report({ achieved: true });
    expect(rowState(card("a", { last_result: reached }, { requirements: { minimum_score: 5 } }), false)).toBe("✓ Próg osiągnięty");
    expect(rowState(card("a", { last_result: reached }, { requirements: { minimum_score: 0 } }), false)).toBeNull();
    expect(rowState(card("a", { last_result: reached }, { role: "activator", requirements: { minimum_score: 5 } }), false)).toBeNull();
  });

  it("merge a new version in last, keeping the old result marked stale", () => {
    const old = card("Parks", { last_result: report({ score: 7 }) });
    const other = card("Other");
    const merged = mergeInstalled([old, other], { ...old, digest: "d-new", last_result: undefined } as unknown as Card);
    expect(merged.map((c) => c.digest)).toEqual(["d-Other", "d-new"]);
    expect(merged[1].last_result?.evaluation.score).toBe(7);
    expect(merged[1].stale).toBe(true);
    // The same digest again with a fresh result stays fresh; a program new to the list has none.
    expect(mergeInstalled([old], old)[0].stale).toBe(false);
    expect(mergeInstalled([], other)[0]).toMatchObject({ last_result: null, stale: false });
  });
});

describe("the entry form's program fields", () => {
  it("split codes at commas, upper-cased, each once", () => {
    expect(codesOf(" sp-0001, sp-0002 ,SP-0001,, ")).toEqual(["SP-0001", "SP-0002"]);
    expect(codesOf("")).toEqual([]);
  });

  it("show a field per active, signed program of this station, and keep one for held references", () => {
    const programs = [
      card("a", { active: true }, { reference_program: "PGA", reference_format: { example: "PGA-0001", pattern: "^PGA-[0-9]{4}$" } }),
      card("b", { active: true, station_callsign: "SP9XYZ" }, { reference_program: "SOTA" }),
      card("c", { active: true, signed: null }, { reference_program: "IOTA" }),
      card("d", { active: false }, { reference_program: "WWFF" }),
      card("e", { active: true, station_callsign: "sp1abc" }, { reference_program: "pga" }),
    ];
    expect(referencePrograms(programs, "SP1ABC", [{ program: "WWFF", code: "SPFF-0001", side: "remote" }])).toEqual([
      { program: "PGA", active: true, format: { pattern: "^PGA-[0-9]{4}$", example: "PGA-0001" } },
      { program: "WWFF", active: false, format: null },
    ]);
  });

  it("merge the counted fields of several programs per ADIF field", () => {
    const programs = [
      card("a", { active: true }, { field: { adif: "dok", label: "DOK", values: { list: ["A01"] } } }),
      card("b", { active: true }, { field: { adif: "DOK", label: "DOK", values: { pattern: "^Z[0-9]+$" } } }),
      card("c", { active: false }, { field: { adif: "CNTY", label: "County", values: {} } }),
    ];
    expect(countedFields(programs, "SP1ABC")).toEqual([{ adif: "DOK", label: "DOK", values: [{ list: ["A01"] }, { pattern: "^Z[0-9]+$" }] }]);
  });
});
