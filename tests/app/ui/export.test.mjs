// Export packages in the real window: contacts imported into a new logbook,
// then Log, Export packages, by station, the check and the save into a scripted
// path; adif-parser-ts reads the files written; a second save to that path is
// refused with the page's own text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Dialogs, Session, folders, startKeyring } from "./harness.mjs";
import { Page, eventually } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const web = join(dirname(fileURLToPath(import.meta.url)), "../../../web");
const { AdifParser } = createRequire(join(web, "package.json"))("adif-parser-ts");

function adi(records) {
  const field = (name, value) => `<${name}:${Buffer.byteLength(value)}>${value}`;
  return (
    "test log\n<EOH>\n" +
    records
      .map(([station, call, time]) =>
        [field("CALL", call), field("STATION_CALLSIGN", station), field("QSO_DATE", "20240501"), field("TIME_ON", time),
          field("BAND", "20m"), field("MODE", "CW")].join("") + "<EOR>\n")
      .join("")
  );
}

test("an export package from the Log, saved into a new folder, read by another ADIF reader", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("export");
  const keyring = await startKeyring(f);
  const dialogs = new Dialogs(f.root);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_DIALOGS: dialogs.folder }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".welcome");
    await p.clickOn(".welcome-submit", "Załóż dziennik");
    await p.find(".logbook-button", "Osobisty", { timeout: 30000 });

    const file = join(f.root, "log.adi");
    writeFileSync(file, adi([["SP5ABC", "DL1AB", "1200"], ["SP5ABC", "OK1XY", "1201"], ["SP5ABC/P", "G4ABC", "1202"]]));
    await p.clickOn(".nav-item", "Dziennik");
    await p.clickOn(".toolbar button", "Importuj plik…");
    await dialogs.answer("open_file", file);
    await p.find("dialog.import-dialog button", "Importuj 3 łączności", { timeout: 20000 });
    await p.clickOn("dialog.import-dialog button", "Importuj 3 łączności");
    await p.find("dialog.import-dialog", "Zaimportowano 3 łączności.", { timeout: 30000 });
    await p.clickOn("dialog.import-dialog button", "Gotowe");
    await p.find("tr[data-id] td", "DL1AB");

    await p.clickOn(".toolbar button", "Paczki eksportowe");
    await p.find("section.export-packages");
    await p.clickOn("section.export-packages button", "Sprawdź zawartość paczki");
    await p.find(".export-preview", "Gotowe do zapisania.", { timeout: 20000 });
    await p.find(".export-preview h2", "3 QSO · 2 pliki ADIF");
    await p.shot("export-preview");
    const folder = join(f.root, "paczka");
    await p.clickOn("section.export-packages button", "Zapisz paczkę…");
    const asked = await dialogs.answer("save_file", folder);
    assert.match(asked.suggested_name, /^Osobisty_\d{4}-\d\d-\d\d_paczka$/);
    await p.find("section.export-packages .notice", folder, { timeout: 20000 });
    await eventually(() => existsSync(join(folder, "manifest.json")), "the package is written");
    assert.deepEqual(readdirSync(folder).sort(), ["SP5ABC-P.adi", "SP5ABC.adi", "manifest.json", "rules.json"]);

    const manifest = JSON.parse(readFileSync(join(folder, "manifest.json"), "utf8"));
    for (const entry of manifest.files) {
      const parsed = AdifParser.parseAdi(readFileSync(join(folder, entry.name)).toString("latin1"));
      assert.equal(parsed.records.length, entry.records, entry.name);
      for (const r of parsed.records) {
        assert.equal(r.station_callsign, entry.group[0]);
        assert.ok(!Object.keys(r).some((k) => k.startsWith("app_kelvorn_")), JSON.stringify(r));
      }
    }

    // The same path again: the page's own text for an existing folder.
    await p.clickOn("section.export-packages button", "Sprawdź zawartość paczki");
    await p.find(".export-preview", "Gotowe do zapisania.", { timeout: 20000 });
    // The earlier preview stays on screen while the new one is made.
    await p.clickOn("section.export-packages button", "Zapisz paczkę…", { timeout: 20000 });
    await dialogs.answer("save_file", folder);
    await p.find("section.export-packages .error", "Wybierz nowy katalog paczki", { timeout: 20000 });
    await p.shot("export-existing-folder");
  } finally {
    await s.end();
    await keyring.stop();
  }
});
