import { afterEach, describe, expect, it } from "vitest";
import { plural, polishForm, translate, useLanguageForPage, resolveLanguage } from "../../src/i18n";
import { EXPLANATIONS, PageRefusal, explainError } from "../../src/errors";
import { UiDictionary } from "../../src/dictionary";
import { NOT_UTF8, PickerRefusal, readDirectoryFile } from "../../src/programs/library";

afterEach(() => useLanguageForPage("pl"));

describe("plural", () => {
  it.each([
    [0, "many"], [1, "one"], [2, "few"], [4, "few"], [5, "many"], [12, "many"], [13, "many"],
    [14, "many"], [21, "many"], [22, "few"], [25, "many"], [112, "many"],
  ])("Polish form of %i is %s", (n, form) => {
    expect(polishForm(n)).toBe(form);
    const text = plural(n, "wpis", "wpisy", "wpisów");
    const word = { one: "wpis", few: "wpisy", many: "wpisów" }[form as "one"];
    expect(text).toBe(`${new Intl.NumberFormat("pl-PL").format(n)} ${word}`);
  });
  it("English singular and plural with the locale's grouping", () => {
    useLanguageForPage("en");
    expect(plural(1, "łączność", "łączności", "łączności")).toBe("1 contact");
    expect(plural(12345, "łączność", "łączności", "łączności")).toBe("12,345 contacts");
  });
  it("a triple without a row shows the Polish one and many forms", () => {
    useLanguageForPage("en");
    expect(plural(1, "kot", "koty", "kotów")).toBe("1 kot");
    expect(plural(3, "kot", "koty", "kotów")).toBe("3 kotów");
  });
});

describe("translate", () => {
  it("looks rows up exactly and fills placeholders", () => {
    useLanguageForPage("en");
    expect(translate("Operacja jest już w toku.")).toBe("The operation is already in progress.");
    expect(translate("Operacja jest już w toku. ")).toBe("Operacja jest już w toku. ");
    expect(translate("Przeniesiono do kosza: {0}.", { 0: 12 })).toBe("Moved to the trash: 12.");
    useLanguageForPage("pl");
    expect(translate("Przeniesiono do kosza: {0}.", { 0: 12 })).toBe("Przeniesiono do kosza: 12.");
  });
  it("keeps unknown placeholders and never expands a value again", () => {
    expect(translate("a {x} b {0}", { 0: "y" })).toBe("a {x} b y");
    expect(translate("Od {0} do {1}", { 0: "{1}", 1: "JO91" })).toBe("Od {1} do JO91");
  });
  it("resolves the language", () => {
    expect(resolveLanguage("auto", "pl-PL")).toBe("pl");
    expect(resolveLanguage("auto", "de-DE")).toBe("en");
    expect(resolveLanguage("auto", undefined)).toBe("pl");
    expect(resolveLanguage("en", "pl")).toBe("en");
  });
});

describe("explainError", () => {
  it.each([
    ["device revoked and not UTF-8", "Ten komputer został odłączony"],
    ["urządzenie zostało odłączone", "Ten komputer został odłączony"],
    ["the file is not UTF-8", "Ten plik nie jest tekstem UTF-8"],
    ["passphrase must have at least 12 characters", "Hasło musi mieć co najmniej 12 znaków"],
    ["urządzenie nie ma klucza administratora", "To urządzenie nie ma klucza administratora"],
    ["stale or incomplete heads for 1234", "Wpis zmienił się na innym urządzeniu"],
  ])("%s", (message, start) => {
    expect(explainError(message).startsWith(start)).toBe(true);
  });
  it("shows the message itself when no rule matches", () => {
    expect(explainError("at least one band")).toBe("at least one band");
    expect(explainError(new Error("boom"))).toBe("boom");
    expect(explainError({ message: "kept", completed: false })).toBe("kept");
  });
  it("explains the export plan's refusals in both languages", () => {
    const refusals: Array<[string, string, string]> = [
      ["export input exceeds 10000 records", "Paczka objęłaby ponad 10 000 łączności", "The package would take more than 10,000 contacts"],
      ["export exceeds 256 files", "Paczka miałaby ponad 256 plików", "The package would have more than 256 files"],
      ["export expansion exceeds 64 MiB", "Paczka przekroczyłaby 64 MiB", "The package would exceed 64 MiB"],
      ["export exceeds 64 MiB", "Paczka przekroczyłaby 64 MiB", "The package would exceed 64 MiB"],
      ["invalid export scope", "Znak stacji ma ponad 32 znaki", "The station call sign is longer"],
      ["invalid QSO selection", "Wybrano ponad 10 000 łączności", "More than 10,000 contacts"],
      ["export recipe not found", "Reguły nie mają przepisu", "The rules have no recipe"],
      ["export has blocking issues or no contacts", "Paczki nie da się zapisać", "The package cannot be saved"],
    ];
    for (const [message, polish, english] of refusals) {
      useLanguageForPage("pl");
      expect(explainError(message).startsWith(polish)).toBe(true);
      useLanguageForPage("en");
      expect(explainError(message).startsWith(english)).toBe(true);
    }
  });
  it("shows the page's own refusals as they stand, in either language", async () => {
    for (const english of [false, true]) {
      useLanguageForPage(english ? "en" : "pl");
      const refusal = await readDirectoryFile(new Blob([new Uint8Array([0x66, 0xff])])).catch((e) => e);
      expect(refusal).toBeInstanceOf(PickerRefusal);
      expect(explainError(refusal)).toBe(translate(NOT_UTF8));
      expect(explainError(new PageRefusal(translate("Plik potwierdzeń przekracza 2 MiB.")))).toBe(translate("Plik potwierdzeń przekracza 2 MiB."));
    }
  });
  it("leaves every text of the page that is not an explanation as it is", () => {
    // A page text that reaches an error line unwrapped (a back end passing it on,
    // or a refusal made before PageRefusal) must not be taken for another message.
    useLanguageForPage("en");
    for (const [polish, english] of Object.entries(UiDictionary)) {
      if (EXPLANATIONS.includes(polish)) continue;
      for (const text of [polish, english]) expect(explainError(text), text).toBe(text);
    }
  });
  it.each([
    ["the program author key is missing from system secure storage"],
    ["brak klucza autora programów w systemowym magazynie kluczy"],
    ["the QRZ password is missing from system secure storage; enter it again in Settings"],
  ])("a program or lookup message keeps its own words: %s", (message) => {
    useLanguageForPage("en");
    expect(explainError(message)).toBe(message);
  });
  it("passes the message into the secure-storage explanation", () => {
    expect(explainError("secure storage is locked")).toBe("Nie można użyć kluczy urządzenia. Sprawdź systemowy magazyn sekretów. secure storage is locked");
  });
});

describe("date formats", async () => {
  const { localDate, localDateTime } = await import("../../src/app/frames");
  it("writes two-digit months, days, hours and minutes", () => {
    const d = new Date(2026, 0, 5, 7, 3, 9);
    expect(localDate(d)).toBe("2026-01-05");
    expect(localDateTime(d)).toBe("2026-01-05 07:03");
  });
});
