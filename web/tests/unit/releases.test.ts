import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { RELEASES, UI_VERSION, firstLimit, headingVersions, newer, orderedChanges, releasesToShow, type Release } from "../../src/app/releases";

// A table shaped like a long-lived program's: 12 releases, their change counts as (all, minor).
const SHAPE: Array<[string, number, number]> = [
  ["0.48.1", 11, 2], ["0.48.0", 35, 14], ["0.47.1", 30, 14], ["0.46.0", 17, 0], ["0.45.2", 4, 0], ["0.45.1", 3, 0],
  ["0.45.0", 5, 0], ["0.44.1", 1, 0], ["0.44.0", 10, 0], ["0.43.0", 6, 0], ["0.42.2", 1, 0], ["0.42.1", 3, 0],
];
const TABLE: Release[] = SHAPE.map(([version, all, minor]) => ({
  version,
  date: "2026-11-01",
  changes: Array.from({ length: all }, (_, i) => (i >= all - minor ? { title: `${version} #${i}`, minor: true as const } : { title: `${version} #${i}`, text: "x" })),
}));

describe("release notes", () => {
  it.each([
    ["0.48.1", "0.48.0", true], ["0.48.1", "0.47.9", true], ["0.48", "0.48.0", false], ["0.48.0", "0.48", false],
    ["0.48.1-test", "0.48.0", false], ["0.48.1-test", "0.47.9", true], ["1.0.0", "0.99.99", true], ["0.48.1", "0.48.1", false],
  ])("newer(%s, %s) is %s", (a, b, want) => expect(newer(a, b)).toBe(want));

  it("seen 0.47.1: both 0.48 releases, majors first, five shown of 46", () => {
    const { show, storeSeen } = releasesToShow(TABLE, "0.48.1", "0.47.1", true, false);
    expect(show.map((r) => r.version)).toEqual(["0.48.1", "0.48.0"]);
    expect(storeSeen).toBe(false);
    const changes = orderedChanges(show);
    expect(changes.length).toBe(46);
    expect(changes.slice(0, 30).every((c) => !c.minor)).toBe(true);
    expect(changes[0].version).toBe("0.48.1");
    expect(changes[9].version).toBe("0.48.0");
    expect(changes.slice(30).every((c) => c.minor)).toBe(true);
    expect(firstLimit(changes)).toBe(5);
    expect(changes.length - firstLimit(changes)).toBe(41);
    expect(headingVersions(show)).toEqual({ first: "0.48.1", others: "0.48.0" });
  });

  it("the other cases of the seen version", () => {
    expect(releasesToShow(TABLE, "0.48.1", "0.48.1", true, false)).toEqual({ show: [], storeSeen: false });
    expect(releasesToShow(TABLE, "0.48.1", "0.49.0", true, false)).toEqual({ show: [], storeSeen: false });
    expect(releasesToShow(TABLE, "0.48.1", null, true, false).show.map((r) => r.version)).toEqual(["0.48.1"]);
    expect(releasesToShow(TABLE, "0.48.1", null, false, false)).toEqual({ show: [], storeSeen: true });
    expect(releasesToShow(TABLE, "0.48.1", null, true, true)).toEqual({ show: [], storeSeen: false });
    expect(releasesToShow(TABLE, "0.48.1", "0.42.1", true, true)).toEqual({ show: [], storeSeen: false });
  });

  it("all minor: five shown", () => {
    const minorOnly = [{ version: "1.0.0", date: "", changes: Array.from({ length: 7 }, () => ({ title: "m", minor: true as const })) }];
    expect(firstLimit(orderedChanges(minorOnly))).toBe(5);
  });

  it("ships this project's own notes for its version, which is the build's", () => {
    const cmake = readFileSync(new URL("../../../CMakeLists.txt", import.meta.url), "utf8");
    expect(cmake).toMatch(new RegExp(`project\\(kelvorn VERSION ${UI_VERSION.replace(/\./g, "\\.")} `));
    // Under CTest, the version as CMake itself has it (the back end's).
    if (process.env.KELVORN_PROJECT_VERSION) expect(UI_VERSION).toBe(process.env.KELVORN_PROJECT_VERSION);
    expect(RELEASES[0].version).toBe(UI_VERSION);
  });
});
