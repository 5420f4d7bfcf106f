import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { countryShown, countryText, displayTable, ENTITIES, fromCodeText, fromCountryText, shownSuggestion, suggestion } from "../../src/dxcc";
import { useLanguageForPage } from "../../src/i18n";
import polishNames from "../../../data/dxcc_names_pl.json";

describe("country fields", () => {
  it("the enumeration is the back end's 403 entries", () => {
    expect(ENTITIES.length).toBe(403);
    expect(ENTITIES[0]).toEqual({ code: "0", name: "NONE", deleted: false });
  });
  it.each([
    ["Polska", { country: "POLAND", dxcc: "269" }],
    ["  poland ", { country: "POLAND", dxcc: "269" }],
    ["Abu Ail Is. (historyczny)", { country: "ABU AIL IS.", dxcc: "2" }],
    ["Narnia", { country: "Narnia", dxcc: "" }],
    // The names the field itself offers, in either language, give the entity back.
    ["Niemcy", { country: "FEDERAL REPUBLIC OF GERMANY", dxcc: "230" }],
    // A historic entity's ADIF name that no list of this language offers otherwise keeps naming it.
    ["germany", { country: "GERMANY", dxcc: "81" }],
    ["Finlandia", { country: "FINLAND", dxcc: "224" }],
    ["Alaska", { country: "ALASKA", dxcc: "6" }],
  ])("country text %s", (text, pair) => expect(fromCountryText(text)).toEqual(pair));
  it("the field shows an entity by its display name, in the page's language, and keeps any other text", () => {
    const cases: Array<[string, string, "pl" | "en", string]> = [
      ["FEDERAL REPUBLIC OF GERMANY", "230", "pl", "Niemcy"],
      ["FEDERAL REPUBLIC OF GERMANY", "230", "en", "Germany"],
      ["FINLAND", " 224 ", "pl", "Finlandia"],
      ["ABU AIL IS.", "2", "pl", "Abu Ail Islands (historyczny)"],
      // A text that is not the code's entity is the operator's: it stays as written.
      ["Deutschland", "230", "pl", "Deutschland"],
      ["FEDERAL REPUBLIC OF GERMANY", "", "pl", "FEDERAL REPUBLIC OF GERMANY"],
    ];
    for (const [country, dxcc, lang, shown] of cases) {
      useLanguageForPage(lang);
      expect(countryText({ country, dxcc }), `${country} ${dxcc} ${lang}`).toBe(shown);
      // What the field shows reads back as the same entity.
      if (shown !== country && dxcc.trim() !== "") expect(fromCountryText(shown).dxcc).toBe(String(Number(dxcc)));
    }
    useLanguageForPage("pl");
  });
  it("every suggestion the field offers names its own entity", () => {
    for (const lang of ["pl", "en"] as const) {
      useLanguageForPage(lang);
      for (const e of ENTITIES) expect(fromCountryText(shownSuggestion(e)), `${e.code} ${lang}`).toEqual({ country: e.name, dxcc: e.code });
    }
    useLanguageForPage("pl");
  });
  it("a deleted entity's suggestion is marked", () => {
    expect(suggestion(ENTITIES.find((e) => e.code === "2")!)).toBe("ABU AIL IS. (historyczny)");
  });
  it.each([
    ["001", "x", { country: "CANADA", dxcc: "001" }],
    ["269", "x", { country: "POLAND", dxcc: "269" }],
    ["999", "kept", { country: "kept", dxcc: "999" }],
    ["", "kept", { country: "kept", dxcc: "" }],
    ["1a", "kept", { country: "kept", dxcc: "1a" }],
  ])("code text %s", (code, country, pair) => expect(fromCodeText(code, country)).toEqual(pair));
});

describe("display table", () => {
  const table = displayTable();
  it("covers every code but 0", () => {
    expect(Object.keys(table).length).toBe(402);
    for (const e of ENTITIES) if (e.code !== "0") expect(table[e.code]).toBeDefined();
  });
  it.each([
    ["1", "CA", "Canada"], ["6", "US", "Alaska"], ["15", "RU", "Asiatic Russia"], ["5", "AX", "Åland Islands"],
    ["522", "XK", "Kosovo"], ["223", "GB-ENG", "England"], ["279", "GB-SCT", "Scotland"], ["294", "GB-WLS", "Wales"],
  ])("%s → %s %s", (code, iso, name) => expect(table[code]).toEqual([iso, name]));
  it("deleted entities and the five without a country have no code", () => {
    const none = Object.entries(table).filter(([, [iso]]) => iso === null).map(([c]) => c);
    const deleted = ENTITIES.filter((e) => e.deleted).map((e) => e.code);
    expect(deleted.length).toBe(62);
    expect(none.sort()).toEqual([...deleted, "117", "167", "246", "247", "289"].sort());
  });
  it("has a flag file for every code it names", () => {
    const dir = new URL("../../node_modules/flag-icons/flags/4x3/", import.meta.url).pathname;
    for (const [iso] of Object.values(table)) if (iso) expect(existsSync(`${dir}${iso.toLowerCase()}.svg`), iso).toBe(true);
  });
  it("shows the table's name, else the COUNTRY text, else nothing", () => {
    const cases: Array<[string | undefined, string, "pl" | "en", { name: string; iso: string | null } | null]> = [
      [" 269 ", "x", "en", { name: "Poland", iso: "PL" }],
      [" 269 ", "x", "pl", { name: "Polska", iso: "PL" }],
      // A part of a country has no Polish name of its own: its English one stands.
      ["6", "", "pl", { name: "Alaska", iso: "US" }],
      ["291", "", "pl", { name: "Stany Zjednoczone", iso: "US" }],
      ["", " Atlantis ", "pl", { name: "Atlantis", iso: null }],
      // An entity's ADIF name without its code still gets the display name.
      ["", "FEDERAL REPUBLIC OF GERMANY", "pl", { name: "Niemcy", iso: "DE" }],
      ["001", "", "en", { name: "Canada", iso: "CA" }],
      [undefined, " ", "en", null],
    ];
    for (const [dxcc, country, lang, shown] of cases) {
      useLanguageForPage(lang);
      expect(countryShown(dxcc, country), `${dxcc} ${lang}`).toEqual(shown);
    }
    useLanguageForPage("pl");
  });
  it("gives Polish names only to codes of the display table, each a name with its own letters", () => {
    const table = displayTable();
    for (const [code, name] of Object.entries(polishNames as Record<string, string>)) {
      expect(table[code], code).toBeDefined();
      expect(name.trim(), code).toBe(name);
      expect(name.length, code).toBeGreaterThan(0);
    }
    expect(Object.keys(polishNames).length).toBe(208);
  });
});
