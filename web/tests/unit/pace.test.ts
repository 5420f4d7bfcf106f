import { describe, expect, it } from "vitest";
import { RECENT_ROWS, paceOf } from "../../src/work/pace";

const NOW = Date.parse("2026-12-16T12:00:00Z");
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

describe("the contest pace of the work facts", () => {
  it.each([
    ["an empty log", [], null],
    ["nothing in the last hour", [ago(61), ago(120)], null],
    ["one in ten minutes, two in the hour", [ago(3), ago(30), ago(90)], { ten: 6, sixty: "2" }],
    ["the bounds are inside", [ago(10), ago(60)], { ten: 6, sixty: "2" }],
    ["a start after now and an unreadable one count for nothing", [ago(-5), "soon", ago(20)], { ten: 0, sixty: "1" }],
  ] as const)("%s", (_, starts, want) => {
    expect(paceOf([...starts], NOW)).toEqual(want);
  });

  it("gives 60+ only when every one of the newest rows began within the hour", () => {
    const full = Array.from({ length: RECENT_ROWS }, (_, i) => ago(i * 0.5));
    expect(paceOf(full, NOW)).toEqual({ ten: 21 * 6, sixty: "60+" });
    expect(paceOf([...full.slice(1), ago(61)], NOW)?.sixty).toBe("59");
    expect(paceOf(full.slice(0, 59), NOW)?.sixty).toBe("59");
  });
});
