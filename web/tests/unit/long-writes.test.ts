import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import { closeQuestion, longWrites, stoppedNotice, withProgress } from "../../src/app/long_writes";

const importing = { id: "a", kind: "import", name: "contest.adi", done: 2048, total: 60000 };

describe("long writes as the close and the Log page tell them", () => {
  afterEach(() => useLanguageForPage("pl"));
  it.each([
    ["pl", closeQuestion(importing), "Import pliku contest.adi trwa: zapisano 2048 z 60 000. Zamknąć program i przerwać import?"],
    ["pl", stoppedNotice(importing), "Import pliku contest.adi przerwano po 2048 z 60 000 łączności. Zaimportuj ten plik ponownie, aby dodać resztę (nic się nie powtórzy)."],
  ])("%s: %s", (_lang, text, expected) => expect(text.replace(/\s/g, " ")).toBe(expected.replace(/\s/g, " ")));
  it("reads in English, each kind in its own words", () => {
    useLanguageForPage("en");
    expect(closeQuestion(importing)).toBe("The import of contest.adi is running: 2,048 of 60,000 saved. Close the program and stop the import?");
    expect(stoppedNotice(importing)).toBe("The import of contest.adi stopped after 2,048 of 60,000 contacts. Import the same file again to add the rest (nothing is doubled).");
    expect(closeQuestion({ ...importing, kind: "comparison", name: "QRZ" })).toMatch(/^The comparison with QRZ is running: /);
    expect(stoppedNotice({ ...importing, kind: "fill", name: "" })).toMatch(/^Filling in from call signs stopped after 2,048 of 60,000 contacts/);
    expect(closeQuestion({ ...importing, kind: "send", name: "LoTW" })).toBe("Sending to LoTW is running: 2,048 of 60,000 saved. Close the program and stop sending?");
    expect(closeQuestion({ ...importing, kind: "restore", name: "" })).toBe("The restore is running: 2,048 of 60,000 saved. Close the program and stop the restore?");
    expect(closeQuestion({ ...importing, kind: "edit", name: "" })).toBe("The change of the chosen contacts is running: 2,048 of 60,000 saved. Close the program and stop the change?");
    expect(stoppedNotice({ ...importing, kind: "edit", name: "" })).toMatch(/^The change of the chosen contacts stopped after 2,048 of 60,000\. /);
    // A kind this page does not know yet is told as an import is.
    expect(closeQuestion({ ...importing, kind: "later" })).toMatch(/^The import of contest.adi is running/);
  });
  it("keeps only well-formed records, and takes the counts of its write's progress", () => {
    expect(longWrites([importing, { id: 1 }, null, "x"])).toEqual([importing]);
    expect(longWrites(null)).toEqual([]);
    expect(withProgress(importing, { stage: "write", done: 4096, total: 60000 })).toEqual({ ...importing, done: 4096 });
    expect(withProgress(importing, { stage: "sign", done: 1, total: 2 })).toEqual(importing);
    expect(withProgress(importing, { stage: "write", done: 9, total: 0 })).toEqual(importing);
  });
});
