import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import { checkText, dayRelative } from "../../src/app/Backup";

afterEach(() => useLanguageForPage("pl"));

describe("backup times and checks", () => {
  const now = new Date(2026, 2, 1, 12, 0);
  it.each([
    [new Date(2026, 2, 1, 8, 5), "dziś 08:05"],
    [new Date(2026, 2, 1, 13, 0), "dziś 13:00"], // a clock running behind
    [new Date(2026, 1, 28, 23, 30), "wczoraj"],
    [new Date(2026, 1, 27, 23, 59), "2 dni temu"],
    [new Date(2025, 11, 31, 12, 0), "60 dni temu"],
    [new Date(2025, 11, 30, 12, 0), "2025-12-30"],
  ])("%s reads %s", (at, text) => expect(dayRelative(at, now)).toBe(text));

  it("reads in English", () => {
    useLanguageForPage("en");
    expect(dayRelative(new Date(2026, 1, 28, 20, 0), now)).toBe("yesterday");
    expect(dayRelative(new Date(2026, 1, 20, 20, 0), now)).toBe("9 days ago");
  });

  it("counts a missing ADIF twin as intact", () => {
    expect(checkText({ adif: null, contacts: 1 })).toEqual({ ok: true, text: "Kopia nienaruszona · 1 QSO" });
    expect(checkText({ adif: true, contacts: 12345 }).ok).toBe(true);
    expect(checkText({ adif: false, contacts: 1 })).toEqual({ ok: false, text: "Kopia jest cała, ale plik ADIF obok był zmieniany." });
  });
});
