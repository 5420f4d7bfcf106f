import { describe, expect, it } from "vitest";
import {
  DEFAULT_OPTIONS,
  ENCODINGS,
  importTitle,
  previewLines,
  programExchange,
  progressEvent,
  progressShare,
  readStoredOptions,
  sessionOptions,
  splitOptions,
  stationsText,
  type Session,
} from "../../src/log/files";

const session: Session = {
  contest: "SPDX",
  start: "2026-04-04T12:00:00Z",
  end: "2026-04-05T11:59:00Z",
  count: 120,
  station: "SP5XYZ",
  suggested: { category_operator: "SINGLE-OP", category_band: "ALL", category_mode: "CW", category_power: "LOW", location: "DX" },
};

describe("the import's choices", () => {
  it("names the dialog by the file and offers windows-1250 first", () => {
    expect(importTitle("/logs/SPDX.CBR")).toBe("Import Cabrillo");
    expect(importTitle("C:\\logs\\contest.Log")).toBe("Import Cabrillo");
    expect(importTitle("/logs/all.adi")).toBe("Import ADIF");
    expect(importTitle("/logs/cbr")).toBe("Import ADIF");
    expect(ENCODINGS.map((e) => e.label)).toEqual(["windows-1250", "iso-8859-2", "windows-1252", "windows-1257", "windows-1251"]);
  });
  it("lists own calls with counts only when there are several", () => {
    expect(stationsText([["SP5XYZ", 9]])).toBe("SP5XYZ");
    expect(stationsText([["SP1A", 2], ["SP2B", 2]])).toBe("SP1A (2) · SP2B (2)");
  });
});

describe("the progress bar", () => {
  it("maps each stage onto its share", () => {
    const cases: Array<[unknown, number, string]> = [
      [null, 0, "Przygotowanie…"],
      [{ stage: "other", done: 1, total: 2 }, 0, "Przygotowanie…"],
      [{ stage: "sign", done: 0, total: 10 }, 0, "Podpisywanie łączności"],
      [{ stage: "sign", done: 5, total: 10 }, 0.275, "Podpisywanie łączności"],
      [{ stage: "verify", done: 0, total: 0 }, 0.6, "Sprawdzanie dziennika"],
      [{ stage: "save", done: 1, total: 2 }, 0.8, "Zapisywanie"],
      [{ stage: "save", done: 3, total: 2 }, 1, "Zapisywanie"],
      // A large import in steps: one stage over all its contacts, from the start to the end.
      [{ stage: "write", done: 0, total: 100000 }, 0, "Zapisywanie łączności"],
      [{ stage: "write", done: 25000, total: 100000 }, 0.25, "Zapisywanie łączności"],
      [{ stage: "write", done: 100000, total: 100000 }, 1, "Zapisywanie łączności"],
    ];
    for (const [detail, value, label] of cases) {
      const share = progressShare(progressEvent(detail));
      expect(share.value).toBeCloseTo(value, 9);
      expect(share.label).toBe(label);
    }
    expect(progressEvent({ stage: "sign", done: "1", total: 2 })).toBeNull();
  });
});

describe("the Cabrillo options", () => {
  it("reads stored options defensively", () => {
    expect(readStoredOptions(null)).toEqual({});
    expect(readStoredOptions("not json")).toEqual({});
    expect(readStoredOptions("[1,2]")).toEqual({});
    expect(readStoredOptions(JSON.stringify({ pad: 3, spaced: true, category: "A", gone: 1, number: "yes", name: 7 }))).toEqual({
      pad: 3,
      spaced: true,
      category: "A",
    });
    for (const pad of [256, -1, 1.5, "3"]) expect(readStoredOptions(JSON.stringify({ pad }))).toEqual({});
  });

  it("opens a session with its suggestions, the program's exchange, then what was stored", () => {
    const plain = sessionOptions(session, [], {}, {});
    expect(plain).toEqual({
      ...DEFAULT_OPTIONS,
      category_operator: "SINGLE-OP",
      category_band: "ALL",
      category_mode: "CW",
      category_power: "LOW",
      location: "DX",
    });
    // A contest without a program still sends its exchange's parts apart.
    expect(plain.spaced).toBe(true);
    const programs = [
      { active: false, rules: { logging: { contest_id: "SPDX", sent: ["cq_zone"] } } },
      { active: true, rules: { logging: { contest_id: " spdx ", sent: ["serial", "locator"] } } },
      { active: true, rules: { logging: { contest_id: "SPDX", sent: ["itu_zone"] } } },
    ];
    expect(programExchange(programs, "SPDX")).toEqual(["serial", "locator"]);
    const ruled = sessionOptions(session, programs, {}, {});
    expect([ruled.number, ruled.cq_zone, ruled.itu_zone, ruled.locator, ruled.spaced]).toEqual([true, false, false, true, true]);
    // An empty exchange list changes nothing.
    const empty = sessionOptions(session, [{ active: true, rules: { logging: { contest_id: "SPDX", sent: [] } } }], {}, {});
    expect(empty).toEqual(plain);
    expect(programExchange([{ active: true, rules: { logging: null } }, "odd", null], "SPDX")).toBeNull();

    // The contest's own store never brings entrant fields; the entrant's does.
    const stored = sessionOptions(session, programs, { category_band: "20M", name: "old", spaced: false }, { name: "Jan", club: "SP5KAB" });
    expect([stored.category_band, stored.name, stored.club, stored.spaced]).toEqual(["20M", "Jan", "SP5KAB", false]);
    const parts = splitOptions(stored);
    expect(parts.entrant).toEqual({ name: "Jan", email: "", club: "SP5KAB", location: "DX" });
    expect("name" in parts.contest).toBe(false);
    expect(parts.contest.category_band).toBe("20M");
  });
});

describe("the file preview", () => {
  const head = ["START-OF-LOG: 3.0", "CONTEST: SPDX", "CREATED-BY: kelvorn 0.48.1"];
  it("shows one QSO line whole, and the first and last of several", () => {
    const one = [...head, "QSO: 14025 CW 2026-04-04 1200 SP5XYZ 599 1 DL1ABC 599 2", "END-OF-LOG:"];
    expect(previewLines(one.join("\r\n") + "\r\n")).toEqual(one);
    const three = [...head, "QSO: a", "QSO: b", "QSO: c", "END-OF-LOG:"];
    expect(previewLines(three.join("\r\n") + "\r\n")).toEqual([...head, "QSO: a", "…", "END-OF-LOG:"]);
    expect(previewLines([...head, "END-OF-LOG:"].join("\r\n"))).toEqual([...head, "END-OF-LOG:"]);
    expect(previewLines("")).toEqual([]);
  });
});
