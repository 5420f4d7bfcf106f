import { describe, expect, it } from "vitest";
import { hasUnsafeInteger, programRecipes, utcInstant } from "../../src/export/package";

describe("the export page's inputs", () => {
  it.each([
    ["", ""],
    ["2026-09-01", "2026-09-01T00:00:00.000Z"],
    [" 2026-09-01T12:00 ", "2026-09-01T12:00:00.000Z"],
    ["2026-09-01 12:00", "2026-09-01T12:00:00.000Z"],
    ["0099-01-01", "0099-01-01T00:00:00.000Z"],
    ["2024-02-29", "2024-02-29T00:00:00.000Z"],
    ["2026-02-30", null],
    ["2026-13-01", null],
    ["2026-9-1", null],
    ["2026-09-01 24:00", null],
    ["2026-09-01T12:00:00", null],
  ])("reads %j as %j", (text, instant) => {
    expect(utcInstant(text)).toBe(instant);
  });

  it.each([
    ['{"minimum_score": 9007199254740991}', false],
    ['{"minimum_score": 9007199254740992}', true],
    ['{"minimum_score": -9007199254740993}', true],
    ['{"note": "12345678901234567890"}', false],
    ['{"note": "a\\"12345678901234567890"}', false],
    ['{"x": 1.2345678901234567890}', false],
    ['{"x": 12345678901234567890e0}', false],
    ['[1, 18446744073709551615]', true],
  ])("finds an integer JSON.parse would round in %s: %s", (text, unsafe) => {
    expect(hasUnsafeInteger(text)).toBe(unsafe);
  });

  it("offers one option per recipe of every signed program, nothing for unsigned ones", () => {
    const signed = { body: { name: "P", exports: [{ id: "a", name: "A", required_fields: ["CALL"] }, { id: "b" }] }, signer: "k", signature: "s" };
    const options = programRecipes([{ digest: "d", station_callsign: "S", signed }, { digest: "e", signed: null }, null, 7]);
    expect(options.map((o) => [o.label, o.recipe, o.required, o.signer])).toEqual([
      ["P · A", "a", ["CALL"], "k"],
      ["P · b", "b", [], "k"],
    ]);
  });
});
