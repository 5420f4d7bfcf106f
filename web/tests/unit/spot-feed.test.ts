import { describe, expect, it } from "vitest";
import { CARRY_S, withCarried } from "../../src/spots/SpotFeed";
import type { Heard, HeardAnswer } from "../../src/spots/types";

const AT = 1_800_000_000;
const heard = (call: string, hz: number, refs: [string, string][], ageS = 0): Heard => ({
  call,
  frequency_hz: hz,
  band: "20m",
  mode: "CW",
  at: AT - ageS,
  references: refs.map(([program, code]) => ({ program, code, name: "" })),
  place: "",
  comment: "",
});
const answer = (spots: Heard[], at = AT): HeardAnswer => ({ spots, failed: [], at });
const calls = (spots: Heard[]) => spots.map((h) => `${h.call} ${h.frequency_hz}`);

describe("the spots of a feed that failed", () => {
  it("are carried only while they are at most an hour old at the new answer", () => {
    const before = answer([heard("SP1AAA", 14_062_000, [["WWFF", "SPFF-0001"]], 600), heard("SP2BBB", 7_030_000, [["WWFF", "SPFF-0002"]], 10)], AT - 60);
    // Three hours of failures later the first answer's spots are not listed any more.
    for (const [later, shown] of [
      [0, ["SP1AAA 14062000", "SP2BBB 7030000"]],
      [CARRY_S - 600, ["SP1AAA 14062000", "SP2BBB 7030000"]],
      [CARRY_S - 599, ["SP2BBB 7030000"]],
      [3 * 3600, []],
    ] as [number, string[]][])
      expect(calls(withCarried(before, answer([], AT + later), ["wwff"])), String(later)).toEqual(shown);
  });

  it("are not carried for a feed that answered", () => {
    const before = answer([heard("SP1AAA", 14_062_000, [["WWFF", "SPFF-0001"]])]);
    expect(withCarried(before, answer([]), ["pota"])).toEqual([]);
  });

  it("give way to the same station on the other feed, keeping their references there", () => {
    const stale = heard("DL1BBB", 14_060_000, [["WWFF", "DLFF-0001"]], 1800);
    const fresh = heard("dl1bbb", 14_060_300, [["POTA", "DE-0001"]]);
    const far = heard("DL1BBB", 14_061_001, [["POTA", "DE-0002"]]);
    const spots = withCarried(answer([stale]), answer([fresh]), ["wwff"]);
    expect(calls(spots)).toEqual(["dl1bbb 14060300"]);
    expect(spots[0].references.map((r) => `${r.program} ${r.code}`)).toEqual(["POTA DE-0001", "WWFF DLFF-0001"]);
    // The new answer itself is left as it came.
    expect(fresh.references).toHaveLength(1);
    // More than 1 kHz away is another activation, listed on its own.
    expect(calls(withCarried(answer([stale]), answer([far]), ["wwff"]))).toEqual(["DL1BBB 14061001", "DL1BBB 14060000"]);
    // A row already merged with both feeds' references adds none twice.
    const merged = heard("DL1BBB", 14_060_000, [["POTA", "DE-0001"], ["WWFF", "DLFF-0001"]], 60);
    const again = withCarried(answer([merged]), answer([fresh]), ["wwff"]);
    expect(again[0].references.map((r) => r.code)).toEqual(["DE-0001", "DLFF-0001"]);
  });
});
