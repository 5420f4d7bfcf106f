import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CANNOT_RUN, LONGEST_CODE, patternAccepts, patternRefusal } from "../../src/programs/patterns";
import { countedValue, normalizeCounted, type FieldValues } from "../../src/programs/counted";

const shared = (name: string) => JSON.parse(readFileSync(new URL(`../../../tests/rules/${name}`, import.meta.url), "utf8"));

interface PatternCase {
  pattern: string;
  message?: string;
  inputs?: [string, boolean][];
}

describe("reference patterns", () => {
  const cases = shared("reference_patterns.json") as PatternCase[];
  it("judge every case of the shared file as the back end does", () => {
    expect(cases.length).toBeGreaterThan(40);
    for (const c of cases) {
      expect(patternRefusal(c.pattern), c.pattern).toBe(c.message ?? null);
      for (const [input, matches] of c.inputs ?? []) expect(patternAccepts(c.pattern, input), `${c.pattern} ${input}`).toBe(matches);
    }
  });
  it("never run a refused pattern, nor on a text longer than a code", () => {
    expect(patternRefusal("^(a+)+$")).toBe(CANNOT_RUN);
    expect(patternAccepts("^(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")).toBeNull();
    expect(patternAccepts("^a*$", "a".repeat(LONGEST_CODE))).toBe(true);
    expect(patternAccepts("^a*$", "a".repeat(LONGEST_CODE + 1))).toBeNull();
    expect(patternRefusal("^" + "é".repeat(128) + "$")).toBe("reference pattern is too long");
  });
});

describe("counted fields", () => {
  const groups = shared("counted_fields.json") as { values: FieldValues; cases: [string, string | null][] }[];
  it("normalise every case of the shared file as the back end does", () => {
    for (const g of groups) for (const [value, expected] of g.cases) expect(normalizeCounted(g.values, value), value).toBe(expected);
  });
  it("let a pattern judge a normalised value", () => {
    const values = { pattern: "^[A-Z]{2}$" };
    expect(countedValue(values, " ab ")).toEqual({ counts: true, normalized: "AB" });
    expect(countedValue(values, "abc")).toEqual({ counts: false, normalized: "ABC" });
    expect(countedValue({ range: [1, 5] }, "6")).toEqual({ counts: false, normalized: null });
  });
});
