import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import { explainError } from "../../src/errors";
import {
  afterImport,
  afterSend,
  afterTrash,
  ambiguousLine,
  bannerRows,
  bannerTime,
  choiceCalls,
  closeKindCounts,
  contactsGet,
  cut,
  longTime,
  lotwSendCount,
  marksText,
  mergeChoices,
  missingKeys,
  nearLine,
  outcomesText,
  ownCalls,
  qrzCount,
  qrzReviewTotal,
  rfc3339,
  sentText,
  shortTimeOf,
  shortfall,
  spareCopies,
  spareGroups,
  startTab,
  statusList,
  statusText,
  tabKeys,
  type Comparison,
  type LotwSending,
  type NearPair,
  type QrzOutcome,
  qrzCloseIntro,
} from "../../src/confirm/services";

afterEach(() => useLanguageForPage("pl"));

const contact = (call: string, start: string) => ({ id: `id-${call}`, call, start_utc: start, band: "20M", mode: "SSB" });

function comparison(over: Partial<Comparison> = {}): Comparison {
  return {
    books: ["SP5ABC"], remote: 0, matched: 0, confirmed: 0, newly_confirmed: 0, not_in_qrz: [], missing_closest: [], close: [],
    close_count: 0, same_day: [], same_day_count: 0, not_in_log: [], not_in_log_count: 0, ambiguous: 0, near_only: 0, near: [],
    ambiguous_list: [], unreadable: 0, unreadable_list: [], other_station: 0, expected: 0, ...over,
  };
}
const near = (over: Partial<NearPair> = {}): NearPair => ({
  id: "n", call: "DL1ABC", band: "20M", here_utc: "2026-02-28T10:00:00Z", here_mode: "SSB", there_call: "DL1ABC",
  there_utc: "2026-02-28T10:04:00Z", there_mode: "USB", there_band: "20m", minutes: 4, differs: ["time", "mode"], ...over,
});

describe("time texts", () => {
  it.each([
    [0, "1970-01-01T00:00:00Z", "1970-01-01 00:00 UTC", "01.01 00:00 UTC"],
    [-5, "1969-12-31T23:59:55Z", "1969-12-31 23:59 UTC", "31.12 23:59 UTC"],
    [1_714_566_896, "2024-05-01T12:34:56Z", "2024-05-01 12:34 UTC", "01.05 12:34 UTC"],
  ])("seconds %d", (s, rfc, short, banner) => {
    expect(rfc3339(s)).toBe(rfc);
    expect(shortTimeOf(s)).toBe(short);
    expect(bannerTime(s)).toBe(banner);
  });
  it("agrees with the built-in date across its range and keeps working beyond it", () => {
    for (const s of [-62_135_596_800, -1, 951_782_400, 4_102_444_799, 2.5e11]) expect(rfc3339(s)).toBe(new Date(s * 1000).toISOString().replace(".000", ""));
    expect(() => new Date(1e16 * 1000).toISOString()).toThrow();
    const far = shortTimeOf(1e16);
    expect(far).toMatch(/^\d+-\d\d-\d\d \d\d:\d\d UTC$/);
    expect(bannerTime(1e16)).toMatch(/^\d\d\.\d\d \d\d:\d\d UTC$/);
  });
  it("long time keeps the seconds", () => expect(longTime("2024-05-01T12:34:56Z")).toBe("2024-05-01 12:34:56 UTC"));
});

describe("list lines", () => {
  it("an ambiguous row names the candidates it lists and how many more there are", () => {
    const candidates = Array.from({ length: 10 }, (_, i) => contact("DL1ABC", `2026-02-28T10:0${i}:00Z`));
    const row = { station: "SP5ABC", call: "DL1ABC", start_utc: "2026-02-28T10:05:30Z", band: "20M", mode: "SSB", candidates, candidates_total: 12 };
    const line = ambiguousLine(row);
    expect(line.startsWith("DL1ABC · 2026-02-28 10:05:30 UTC · 20m SSB → DL1ABC · 2026-02-28 10:00:00 UTC · 20m SSB / ")).toBe(true);
    expect(line.split(" / ")).toHaveLength(10);
    expect(line.endsWith(" · i jeszcze 2")).toBe(true);
    expect(ambiguousLine({ ...row, candidates_total: 10 }).includes("i jeszcze")).toBe(false);
    useLanguageForPage("en");
    expect(ambiguousLine(row).endsWith(" · and 2 more")).toBe(true);
  });
  it.each([
    [near(), "DL1ABC · 20m · 2026-02-28 10:00 SSB → QRZ: DL1ABC 10:04 USB (+4 min)"],
    [near({ minutes: -3, there_utc: "2026-02-28T09:57:00Z" }), "DL1ABC · 20m · 2026-02-28 10:00 SSB → QRZ: DL1ABC 09:57 USB (-3 min)"],
    [near({ differs: ["mode"], minutes: 0, there_utc: "2026-02-28T10:00:00Z" }), "DL1ABC · 20m · 2026-02-28 10:00 SSB → QRZ: DL1ABC 10:00 USB"],
  ])("near line %#", (p, line) => expect(nearLine(p)).toBe(line));
});

describe("the review parts' cut", () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `l${i}`);
  it.each([
    ["250 lines", lines(250), undefined, 100, 150],
    ["200 listed of 1,000", lines(200), 1000, 100, 900],
    ["a few", lines(3), undefined, 3, 0],
  ])("%s", (_w, l, total, shown, more) => {
    const c = cut(l, total)!;
    expect(c.shown).toHaveLength(shown);
    expect(c.more).toBe(more);
  });
  it("a total of 0 hides the part", () => {
    expect(cut([], 0)).toBeNull();
    expect(cut(["stale"], 0)).toBeNull();
  });
});

describe("the dialog's start tab and tabs", () => {
  it.each([
    ["a file", { file: true, listener: true, scope: true, asked: "lotw" }, "file"],
    ["a listener with a scope", { file: false, listener: true, scope: true, asked: "qrz" }, "manual"],
    ["a listener without a scope", { file: false, listener: true, scope: false, asked: "lotw" }, "eqsl"],
    ["asked", { file: false, listener: false, scope: true, asked: "qrz" }, "qrz"],
    ["a scope", { file: false, listener: false, scope: true }, "manual"],
    ["stored", { file: false, listener: false, scope: false }, "eqsl"],
  ] as const)("%s", (_w, input, tab) => expect(startTab({ ...input, stored: "eqsl" })).toBe(tab));
  it("a stored garbage value reads as lotw; only service tabs are stored", async () => {
    const store = new Map<string, string>();
    globalThis.localStorage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as unknown as Storage;
    const { storedTab, storeTab } = await import("../../src/confirm/services");
    store.set("kelvorn.confirmationsTab", "manual");
    expect(storedTab()).toBe("lotw");
    store.set("kelvorn.confirmationsTab", "qrz");
    expect(storedTab()).toBe("qrz");
    storeTab("file");
    storeTab("manual");
    expect(store.get("kelvorn.confirmationsTab")).toBe("qrz");
    storeTab("eqsl");
    expect(store.get("kelvorn.confirmationsTab")).toBe("eqsl");
  });
  it.each([
    [false, true, ["manual", "lotw", "eqsl", "qrz", "file"]],
    [false, false, ["lotw", "eqsl", "qrz", "file"]],
    [true, true, ["manual", "eqsl"]],
    [true, false, ["eqsl"]],
  ])("listener %s, scope %s", (listener, scope, keys) => expect(tabKeys(listener, scope, true, true)).toEqual(keys));
  it("own calls are ASCII upper case, distinct, without empty ones", () => {
    expect(ownCalls(["sp5abc", "SP5ABC", "", undefined, " sp9xyz/p ", "ßp1"])).toEqual(["SP5ABC", "SP9XYZ/P", "ßP1"]);
  });
});

describe("LoTW", () => {
  const sending = (locations: number, calls: { call: string; waiting: number; location: string | null }[], tqsl: string | null = "/usr/bin/tqsl"): LotwSending => ({
    tqsl, chosen: "", locations: Array.from({ length: locations }, (_, i) => ({ name: `Home${i}`, call: "SP5ABC" })), calls,
  });
  it.each([
    ["one location, one call without a proposal", sending(1, [{ call: "SP5ABC", waiting: 4, location: "Home0" }, { call: "SP5ABC/P", waiting: 2, location: null }]), ["SP5ABC/P"]],
    ["two locations: every call", sending(2, [{ call: "SP5ABC", waiting: 4, location: "Home0" }, { call: "SP5ABC/P", waiting: 2, location: null }]), ["SP5ABC", "SP5ABC/P"]],
    ["without TQSL: none", sending(2, [{ call: "SP5ABC", waiting: 4, location: null }], null), []],
  ])("choices: %s", (_w, s, calls) => expect(choiceCalls(s)).toEqual(calls));
  it("the send count leaves out calls without a location, and the operator's choice survives a refresh", () => {
    const s = sending(1, [{ call: "SP5ABC", waiting: 4, location: "Home0" }, { call: "SP5ABC/P", waiting: 2, location: null }]);
    let chosen = mergeChoices({}, new Set(), s);
    expect(lotwSendCount(s, chosen)).toBe(4);
    chosen = { ...chosen, "SP5ABC/P": "Home0" };
    expect(lotwSendCount(s, chosen)).toBe(6);
    // The operator sets SP5ABC to "not now"; the refresh keeps it, a new call starts at its proposal.
    delete chosen.SP5ABC;
    const later = sending(1, [...s.calls, { call: "SP5NEW", waiting: 1, location: "Home0" }]);
    const next = mergeChoices(chosen, new Set(["SP5ABC", "SP5ABC/P"]), later);
    expect(next).toEqual({ "SP5ABC/P": "Home0", SP5NEW: "Home0" });
    expect(lotwSendCount(later, next)).toBe(3);
  });
  it("a row's error is read before skipped", () => {
    expect(sentText([])).toBe("Nic do wysłania.");
    expect(
      sentText([
        { call: "SP5ABC", location: "Home", sent: 0, skipped: true, error: "TQSL signed nothing" },
        { call: "SP5ABC/P", location: "Home", sent: 3, skipped: true, error: null },
        { call: "SP5XYZ", location: "Home", sent: 1234, skipped: false, error: null },
      ]),
    ).toBe("SP5ABC: nie wysłano — TQSL signed nothing · SP5ABC/P: wysłano 3, część LoTW już miał · SP5XYZ: wysłano 1234");
  });
  it("a run that left records out names TQSL's reason and how many it did not send", () => {
    const reason = "x.adi: 2 QSO records were outside the selected date range";
    expect(
      sentText([
        { call: "SP5ABC", location: "Home", sent: 5, skipped: true, error: null, reason, not_sent: 2 },
        { call: "SP5XYZ", location: "Home", sent: 3, skipped: true, error: null, reason: "why", not_sent: null },
      ]),
    ).toBe(`SP5ABC: oznaczono 5 jako wysłane; TQSL nie wysłał 2 — ${reason} · SP5XYZ: oznaczono 3 jako wysłane; TQSL część pominął — why`);
  });
});

describe("QRZ", () => {
  it.each([
    ["chosen ids", 3, comparison({ not_in_qrz: ["a"] }), 10, 3],
    ["after a comparison", 0, comparison({ not_in_qrz: ["a", "b"] }), 10, 2],
    ["the waiting count", 0, null, 10, 10],
    ["nothing read yet", 0, null, null, 0],
    ["three logged while the comparison ran", 0, comparison({ not_in_qrz: ["a"] }), 13, 4, 10],
    ["fewer waiting after it than before", 0, comparison({ not_in_qrz: ["a", "b"] }), 8, 2, 10],
    ["nothing read before it", 0, comparison({ not_in_qrz: [] }), 3, 3, 0],
  ])("count: %s", (_w, ids, c, waiting, count, before?: number | null) => expect(qrzCount(ids, c, waiting, before === undefined ? waiting : before)).toBe(count));
  it("missing keys only with chosen ids", () => {
    expect(missingKeys(true, ["SP5ABC", "SP9XYZ"], ["SP5ABC"])).toEqual(["SP9XYZ"]);
    expect(missingKeys(false, ["SP9XYZ"], [])).toEqual([]);
  });
  it("four errors: the failed part names the first three", () => {
    const o = (call: string, status: QrzOutcome["status"], error: string | null = null): QrzOutcome => ({ id: call, call, status, error });
    const list = [o("A1", "confirmed"), o("A2", "waiting"), o("A3", "waiting"), o("E1", "error", "x1"), o("E2", "error", "x2"), o("E3", "error", "x3"), o("E4", "error", "x4")];
    expect(outcomesText(list)).toBe("potwierdzone: 1 · w QRZ, czeka na potwierdzenie: 2 · nie udało się: 4 — E1: x1; E2: x2; E3: x3");
    expect(outcomesText([])).toBe("Nic do wysłania — QRZ ma wszystkie.");
  });
  it("expected 120 against 100 returned and 5 unreadable names 120 and 105", () => {
    expect(shortfall(comparison({ expected: 120, remote: 100, unreadable: 5 }))).toEqual({ expected: 120, got: 105 });
    expect(shortfall(comparison({ expected: 105, remote: 100, unreadable: 5 }))).toBeNull();
  });
  const doubled = (here: number, there: number, ids: string[]) => ({ call: "DL1ABC", band: "20M", start_utc: "2026-02-28T10:00:00Z", mode: "SSB", here, there, ids });
  it("spare groups: 3/1 and 2/2 give 2 copies in one group, and the trash removes only that entry", () => {
    const c = comparison({ ambiguous_list: [doubled(3, 1, ["a", "b", "c"]), doubled(2, 2, ["d", "e"])] });
    expect(spareCopies(c)).toBe(2);
    expect(spareGroups(c)).toEqual([["a", "b", "c"]]);
    expect(afterTrash(c).ambiguous_list).toEqual([doubled(2, 2, ["d", "e"])]);
  });
  it("imports: the whole list empties not_in_log; a kind leaves the others and lowers the total by what left", () => {
    const absent = { station: "SP5ABC", call: "DL1ABC", start_utc: "2026-02-28T10:00:00Z", band: "20M", mode: "SSB" };
    const c = comparison({
      not_in_log: [absent], not_in_log_count: 7,
      close: [near({ kind: "bare" }), near({ kind: "bare" }), near({ kind: "bare" }), near({ kind: "same_day" })], close_count: 9,
    });
    expect(closeKindCounts(c)).toEqual([{ kind: "bare", count: 3 }, { kind: "same_day", count: 1 }]);
    const whole = afterImport(c);
    expect([whole.not_in_log, whole.not_in_log_count, whole.close.length]).toEqual([[], 0, 4]);
    const bare = afterImport(c, "bare");
    expect(bare.close.map((p) => p.kind)).toEqual(["same_day"]);
    expect(bare.close_count).toBe(6);
    expect(closeKindCounts(bare)).toEqual([{ kind: "same_day", count: 1 }]);
    expect(afterSend(comparison({ not_in_qrz: ["a"] })).not_in_qrz).toEqual([]);
    expect(qrzReviewTotal(c)).toBe(7 + 4);
  });
});

describe("the status button and the banner", () => {
  it("lists services with accounts in fixed order; LoTW waiting is the sum of its calls", () => {
    const list = statusList({
      lotwAccounts: [{ user: "SP5ABC", since: "" }],
      lotwSending: { calls: [{ waiting: 12000 }, { waiting: 345 }] },
      eqslAccounts: [],
      eqslWaiting: { waiting: 9 },
      qrzAccounts: ["SP5ABC"],
      qrzWaiting: undefined,
    });
    expect(list).toEqual([{ name: "LoTW", waiting: 12345 }, { name: "QRZ", waiting: 0 }]);
    expect(statusText(list)).toEqual({ text: "LoTW: 12\u00a0345 do wysłania", waiting: true });
    useLanguageForPage("en");
    expect(statusText(list).text).toBe("LoTW: 12,345 to send");
    expect(statusText([{ name: "LoTW", waiting: 0 }, { name: "QRZ", waiting: 0 }])).toEqual({ text: "LoTW · QRZ in sync", waiting: false });
    expect(statusList({})).toEqual([]);
  });
  it("the banner walks lotw, eqsl, qrz whatever the member order", () => {
    const r = { eqsl: { at: 2, count: 3 }, lotw: { at: 1, count: 4 }, qrz: { at: 3, count: 0 } };
    expect(bannerRows(r).map((x) => x.service)).toEqual(["lotw", "eqsl"]);
    expect(bannerRows(null)).toEqual([]);
  });
});

describe("by hand", () => {
  it("the marks text follows the order ticked, with the card route only with a card", () => {
    expect(marksText(["eqsl", "card_received"], "bureau")).toBe("„eQSL — potwierdzone”, „Karta QSL otrzymana” · przez biuro");
    expect(marksText(["lotw"], "direct")).toBe("„LoTW — potwierdzone”");
    useLanguageForPage("en");
    expect(marksText(["card_sent"], "direct")).toBe("“QSL card sent” · direct");
    expect(marksText(["card_sent"], "bureau")).toBe("“QSL card sent” · via the bureau");
  });
  it.each([
    [1, "1 łączność dostanie", "1 contact will get"],
    [2, "2 łączności dostaną", "2 contacts will get"],
    [5, "5 łączności dostanie", "5 contacts will get"],
    [12, "12 łączności dostanie", "12 contacts will get"],
    [22, "22 łączności dostaną", "22 contacts will get"],
    [112, "112 łączności dostanie", "112 contacts will get"],
  ])("%d", (n, polish, english) => {
    expect(contactsGet(n)).toBe(polish);
    useLanguageForPage("en");
    expect(contactsGet(n)).toBe(english);
  });
});

describe("error wording", () => {
  it("a service password gone from the keyring is shown as written, the device keys' rule still holds", () => {
    const message = "the LoTW (SP1ABC) password is missing from system secure storage; enter it again in Settings";
    expect(explainError(message)).toBe(message);
    expect(explainError("secure storage is locked")).toContain("Nie można użyć kluczy urządzenia.");
  });
});

describe("a damaged kept report", () => {
  it("lists what it can and never throws", async () => {
    const { keptLotw, keptEqsl, contactLine: line, unpairedLotwLine } = await import("../../src/confirm/services");
    const lotw = keptLotw({ unpaired: [{ call: "DL1ABC" }], ambiguous: [{ call: "OK1XYZ", candidates: null }], loose: "x" });
    expect(lotw.loose).toEqual([]);
    expect(lotw.unreadable).toEqual([]);
    expect(unpairedLotwLine(lotw.unpaired[0])).toBe(" ↔ DL1ABC ·   UTC ·  ");
    expect(ambiguousLine(lotw.ambiguous[0])).toBe("OK1XYZ ·   UTC ·   → ");
    expect(keptEqsl(null)).toEqual({ cards: 0, confirmed: 0, already: 0, unpaired: [], loose: [], ambiguous: [] });
    expect(line({ call: "G4ABC", start_utc: "2026-02-26T08:15:00Z", band: "40M", mode: "SSB" })).toBe("G4ABC · 2026-02-26 08:15 UTC · 40m SSB");
  });
});

describe("the QRZ close records' intro", () => {
  it("names the logbook host only once it is known", () => {
    expect(qrzCloseIntro("")).toContain("(usuń go w dzienniku QRZ)");
    expect(qrzCloseIntro("logbook.qrz.test")).toContain("(usuń go na logbook.qrz.test)");
    useLanguageForPage("en");
    expect(qrzCloseIntro("")).toContain("(delete it in the QRZ logbook)");
    expect(qrzCloseIntro("")).not.toContain(" on )");
  });
});
