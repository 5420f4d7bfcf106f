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

import { beltBars, gainRows, markKind, markLong, markShort, markSummary, marksRequest, MarksFollower, newTimes, type MarksAnswer, type ReferenceMark } from "../../src/programs/marks";
import { countedHint } from "../../src/programs/counted";
import { unusualCode } from "../../src/programs/patterns";
import { vi } from "vitest";

const mark = (over: Partial<ReferenceMark>): ReferenceMark => ({ catalog: null, code: "SP-0001", count: 0, new: true, p2p: false, program: "PGA", ...over });
const answer = (over: Partial<MarksAnswer> = {}): MarksAnswer => ({ activation: [], gains: [], in_activation: 0, marks: [], new_ones: [], programs: [], ...over });

describe("reference marks", () => {
  it("take one kind each, the directory first", () => {
    const cases: [Partial<ReferenceMark>, string, string][] = [
      [{ catalog: { listed: false, retired: false, source: "src" } }, "unlisted", "spoza katalogu"],
      [{ catalog: { listed: true, retired: true, source: "src" }, new: false, count: 3 }, "retired", "wycofana"],
      [{ catalog: { listed: true, retired: false, source: "src" } }, "new", "★ NEW"],
      [{ new: false, count: 2 }, "repeat", "#3"],
    ];
    for (const [over, kind, short] of cases) {
      expect(markKind(mark(over))).toBe(kind);
      expect(markShort(mark(over))).toBe(short);
    }
    expect(markLong(mark({ new: false, count: 2 }))).toBe("SP-0001: 3. łączność z tą referencją");
    expect(markLong(mark({ catalog: { listed: false, retired: false, source: "PGA list" } }))).toContain("(PGA list)");
    expect(markSummary("new", 2)).toBe("★ 2 nowe");
    expect(markSummary("unlisted", 1)).toBeNull();
  });
  it("count NEW × only from a call of three characters", () => {
    const a = answer({ gains: [{ digest: "a", gain: "new", station: "" }, { digest: "b", gain: "new", station: "" }, { digest: "c", gain: "wait", station: "" }] });
    expect(newTimes(a, " SP1 ")?.text).toBe("NEW × 2");
    expect(newTimes(a, "SP")).toBeNull();
    expect(newTimes(answer(), "SP1ABC")).toBeNull();
  });
  it("ask with the remote references and the own local ones only", () => {
    const r = marksRequest(
      [{ program: "PGA", code: "A", side: "remote" }, { program: "PGA", code: "B", side: "local" }],
      [{ program: "PGA", code: "C", side: "local" }, { program: "PGA", code: "D", side: "remote" }],
      { call: "X", band: "", mode: "" },
    );
    expect(r.references.map((x) => x.code)).toEqual(["A"]);
    expect(r.own.map((x) => x.code)).toEqual(["C"]);
  });
  it("show an answer only beside the input it was computed for", async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    let fail = false;
    const follower = new MarksFollower(async (r) => {
      sent.push(r.draft.call);
      if (fail) throw new Error("down");
      return answer({ in_activation: r.draft.call.length });
    }, () => undefined);
    const req = (call: string) => marksRequest([], [], { call, band: "", mode: "" });
    follower.follow(req("SP1"));
    follower.follow(req("SP1A"));
    await vi.advanceTimersByTimeAsync(249);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(["SP1A"]);
    expect(follower.current()?.in_activation).toBe(4);
    fail = true;
    follower.follow(req("SP1AB"));
    expect(follower.current()).toBeNull();
    await vi.advanceTimersByTimeAsync(300);
    expect(follower.current()).toBeNull();
    follower.follow(req("SP1A"));
    expect(follower.current()?.in_activation).toBe(4);
    follower.stop();
    vi.useRealTimers();
  });
  it("keep the answer when the same references come back with their members in another order", async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const follower = new MarksFollower(async (r) => {
      sent.push(r.draft.call);
      return answer({ in_activation: 1 });
    }, () => undefined);
    const draft = { call: "SP1ABC", band: "20m", mode: "FT8", gridsquare: "", fields: { SIG: "X", NAME: "Ann" } };
    follower.follow(marksRequest([{ program: "POTA", code: "SP-0123", side: "remote" }], [{ program: "POTA", code: "SP-0777", side: "local" }], draft));
    await vi.advanceTimersByTimeAsync(250);
    expect(follower.current()?.in_activation).toBe(1);
    // As a later snapshot writes them: the same content, members in another order.
    const own = JSON.parse('[{"side":"local","code":"SP-0777","program":"POTA"}]');
    const remote = JSON.parse('[{"code":"SP-0123","side":"remote","program":"POTA"}]');
    follower.follow(marksRequest(remote, own, { ...draft, fields: { NAME: "Ann", SIG: "X" } }));
    expect(follower.current()?.in_activation).toBe(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(sent).toEqual(["SP1ABC"]);
    // A changed value is still a new request.
    follower.follow(marksRequest(remote, JSON.parse('[{"side":"local","code":"SP-0778","program":"POTA"}]'), draft));
    expect(follower.current()).toBeNull();
    follower.stop();
    vi.useRealTimers();
  });
  it("bar today's count per own reference against its target", () => {
    expect(beltBars([{ program: "PGA", code: "pga-0100", count: 10, target: 10 }, { program: "POTA", code: "SP-0200", count: 3, target: null }])).toEqual([
      { label: "pga-0100", count: 10, target: 10, done: true },
      { label: "POTA SP-0200", count: 3, target: null, done: false },
    ]);
  });
  it("hint at a code outside the format and a value that does not count", () => {
    const format = { pattern: "^SP-[0-9]{4}$", example: "SP-0001" };
    expect(unusualCode(format, "SP-12")).toBe("Nietypowy kod SP-12 · wzór SP-0001");
    expect(unusualCode(format, "SP-1234")).toBeNull();
    expect(unusualCode({ pattern: "^SP-[0-9]{4}$", example: "X" }, "SP-12")).toBeNull();
    expect(unusualCode({ pattern: "^(a+)+$", example: "a" }, "b")).toBeNull();
    expect(countedHint({ list: ["MA"] }, " xx ")).toBe("Nie liczy się: xx");
    expect(countedHint({ list: ["MA"] }, "ma")).toBeNull();
  });
});

describe("gains rows", () => {
  const card = (digest: string, over: Record<string, unknown> = {}, result: Record<string, unknown> | null = null) => ({
    digest, station_callsign: "", rules: { name: `Award ${digest}`, role: "hunter", reference_program: digest.toUpperCase(), ...over }, last_result: result,
  });
  it("follow the answer's verdicts, fold the programs it does not concern and leave out activators", () => {
    const a = answer({
      programs: [card("pga", {}, { evaluation: { score: 5, target: 10 } }), card("iota"), card("act", { role: "activator" }), card("dx", {}, { evaluation: { score: 2 } })],
      gains: [{ digest: "pga", gain: "new", station: "" }, { digest: "iota", gain: "none", station: "" }, { digest: "dx", gain: "done", station: "" }],
    });
    const { rows, folded, heading } = gainRows(a, "SP1ABC", [{ program: "pga", code: "SP-1", side: "remote" }]);
    expect(rows.map((r) => [r.name, r.verdict, r.standing, r.plus, r.codes])).toEqual([
      ["PGA", "new", "5/10", true, "SP-1"],
      ["DX", "done", "2", false, ""],
    ]);
    expect(folded).toBe("IOTA — nie dotyczy tej łączności");
    expect(heading).toBe("Ta łączność daje 1 nowe");
    expect(rows[0].segments).toEqual({ counted: 0.5, other: 0, waiting: 0, own: 0.1 });
  });
  it("show no verdict for a short call, and a whole own segment without a report", () => {
    const a = answer({ programs: [card("pga")], gains: [{ digest: "pga", gain: "new", station: "" }] });
    expect(gainRows(a, "SP", []).rows[0]).toMatchObject({ verdict: null, plus: false, standing: "—" });
    expect(gainRows(a, "SP1", []).rows[0].segments).toEqual({ counted: 0, other: 0, waiting: 0, own: 1 });
  });
  it("split other channels and waiting only for a confirmed-only program", () => {
    const result = { evaluation: { score: 2, target: 10 }, confirmed_score: 4, worked_score: 7 };
    const only = gainRows(answer({ programs: [card("a", { filter: { confirmed_only: true, credit: ["lotw", "card"] } }, result)] }), "", []).rows[0];
    expect(only.segments).toEqual({ counted: 0.2, other: 0.2, waiting: 0.3, own: 0 });
    expect(only.title[1]).toBe("Program zalicza tylko potwierdzenia: LoTW, karta QSL.");
    const plain = gainRows(answer({ programs: [card("b", {}, result)] }), "", []).rows[0];
    expect(plain.segments).toEqual({ counted: 0.2, other: 0, waiting: 0, own: 0 });
    // The back end's report carries its target beside the evaluation.
    const real = gainRows(answer({ programs: [card("d", {}, { evaluation: { score: 1 }, target: 4, worked_score: 1 })] }), "", []).rows[0];
    expect(real.standing).toBe("1/4");
    expect(real.segments.counted).toBe(0.25);
    const noConfirmed = gainRows(answer({ programs: [card("c", { filter: { confirmed_only: true } }, { evaluation: { score: 3 } })] }), "", []).rows[0];
    expect(noConfirmed.segments.other).toBe(0);
  });
});

import { directoryProgram, downloadable, downloadLabel, entriesText, loadedText, programKind, publishedKind, readDirectoryFile, sizeText, summaryFor, updateAvailable } from "../../src/programs/library";

describe("the programs library", () => {
  it("derives kinds, updates and directory programs", () => {
    expect(programKind({ name: "a", logging: {} })).toBe("contest");
    expect(programKind({ name: "a", role: "activator" })).toBe("activation");
    expect(programKind({ name: "a", role: "hunter" })).toBe("award");
    expect(publishedKind({ contest: false, role: "activator" })).toBe("activation");
    expect(updateAvailable({ installed: 2, version: 3 })).toBe(true);
    expect(updateAvailable({ installed: null, version: 3 })).toBe(false);
    expect(directoryProgram({ name: "a", reference_program: "PGA" })).toBe("PGA");
    expect(directoryProgram({ name: "a", scoring: { unique_by: ["dxcc", "band"] } })).toBe("DXCC");
    expect(directoryProgram({ name: "a", scoring: { unique_by: ["band", "dxcc"] } })).toBeNull();
  });
  it("writes sizes in kilobytes and megabytes", () => {
    const cases: [number, string][] = [[0, "1 kB"], [300, "1 kB"], [1536, "2 kB"], [1_048_575, "1024 kB"], [1_048_576, "1 MB"], [1_572_864, "1.5 MB"], [16_777_216, "16 MB"]];
    for (const [bytes, text] of cases) expect(sizeText(bytes), String(bytes)).toBe(text);
  });
  it("offers a published directory not installed or newer, matched in any case", () => {
    const entry = { file: "pga.yaml", id: "pga", name: "P", program: "pga", version: 2, size: 1200, installed: null as number | null };
    const published = { programs: [], catalogs: [entry] };
    expect(downloadable(published, "PGA")).toBe(entry);
    expect(downloadLabel(entry)).toBe("Pobierz katalog · 1 kB");
    expect(downloadable({ programs: [], catalogs: [{ ...entry, installed: 2 }] }, "PGA")).toBeNull();
    expect(downloadLabel({ ...entry, installed: 1 })).toBe("Zaktualizuj katalog · 1 kB");
    expect(downloadable(null, "PGA")).toBeNull();
  });
  it("shows the facts of the program's directory", () => {
    const s = { digest: "d", id: "i", name: "PGA", program: "pga", version: 1, source: "", entries: 5, retired: 2, longest: 7, sample: "SP-1" };
    expect(summaryFor([s], "PGA")).toBe(s);
    expect(entriesText(s)).toBe("3 pozycje · wycofane: 2");
    expect(entriesText({ ...s, retired: 0 })).toBe("5 pozycji");
    expect(loadedText({ name: "PGA", entries: 1 })).toBe("Wgrano „PGA”: 1 pozycja.");
  });
  it("reads a directory file as strict UTF-8, refusing a large one before reading it", async () => {
    expect(await readDirectoryFile(new Blob(["format: hamcatalog/1\nname: Łąka\n"]))).toContain("Łąka");
    await expect(readDirectoryFile(new Blob([new Uint8Array([0x6e, 0x61, 0x6d, 0x65, 0xff])]))).rejects.toThrow("Plik katalogu nie jest tekstem UTF-8.");
    let read = false;
    const huge = { size: 17 * 1024 * 1024, arrayBuffer: () => { read = true; return Promise.resolve(new ArrayBuffer(0)); } } as unknown as Blob;
    await expect(readDirectoryFile(huge)).rejects.toThrow("Plik katalogu jest za duży. Maksymalny rozmiar to 16 MiB.");
    expect(read).toBe(false);
  });
});
