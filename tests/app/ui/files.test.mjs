// ADIF and Cabrillo files in the real window, end to end: a Windows-1250 file
// asks for its character set and shows its letters, imports under a work
// profile, the whole log saved as ADIF imports as nothing new, a contest
// session saves as Cabrillo, and the country fill corrects what a peer's older
// contacts lack. The native dialogs are answered through the scripted dialogs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, Session, folders, startKeyring } from "./harness.mjs";
import { Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const TOOL = process.env.KELVORN_ADIF_TOOL;

// Two contacts of one contest; the first one's QTH is "Łódź" in Windows-1250.
function polishFile() {
  const field = (name, value) => Buffer.concat([Buffer.from(`<${name}:${value.length}>`), value]);
  const ascii = (name, text) => field(name, Buffer.from(text, "latin1"));
  const record = (call, time, qth) =>
    Buffer.concat([
      ascii("CALL", call), ascii("QSO_DATE", "20240501"), ascii("TIME_ON", time), ascii("BAND", "20m"), ascii("MODE", "CW"),
      ascii("STATION_CALLSIGN", "SP5ABC"), ascii("CONTEST_ID", "SP-TEST"), ascii("SRX_STRING", "599 7"),
      ...(qth ? [field("QTH", qth)] : []), Buffer.from("<EOR>\n"),
    ]);
  return Buffer.concat([Buffer.from("MixW\n<EOH>\n"), record("SP2XX", "1200", Buffer.from([0xa3, 0xf3, 0x64, 0x9f])), record("SP3YY", "1201")]);
}

test("import in a national character set, export, Cabrillo and the country fill", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  assert.ok(TOOL, "KELVORN_ADIF_TOOL names the test tool");
  const f = folders("files");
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

    // A work profile to import under.
    await p.clickOn(".profile-button");
    await p.clickOn(".profile-menu button", "Dodaj profil");
    await p.find(".profile-editor");
    await p.type(await p.field("Nazwa profilu", ".profile-editor"), "Dom");
    await p.type(await p.field("Znak stacji", ".profile-editor"), "SP5ABC");
    await p.type(await p.field("Lokator", ".profile-editor"), "KO02MD");
    await p.clickOn(".profile-editor button", "Zapisz profil");
    await p.gone(".profile-editor", null);

    // The Windows-1250 file: the first check answers needs_encoding, the
    // second, with windows-1250, shows "Łódź".
    const polish = join(f.root, "mixw.adi");
    writeFileSync(polish, polishFile());
    await p.clickOn(".nav-item", "Dziennik");
    await p.clickOn(".toolbar button", "Importuj plik…");
    await dialogs.answer("open_file", polish);
    await p.find("dialog.import-dialog .import-samples li", "Łódź", { timeout: 20000 });
    await p.find("dialog.import-dialog select option", "Windows-1250 — Europa Środkowa, polski", { visible: false });
    await p.choose(await p.field("Profil pracy", "dialog.import-dialog"), "Dom");
    await p.find("dialog.import-dialog", "dostaną ten profil jako etykietę");
    await p.clickOn("dialog.import-dialog button", "Importuj 2 łączności");
    await p.find("dialog.import-dialog", "Zaimportowano 2 łączności.", { timeout: 30000 });
    await p.shot("import-done");
    await p.clickOn("dialog.import-dialog button", "Gotowe");
    await p.find("tr[data-id] td", "SP2XX");
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.equal(rows.value.total, 2, JSON.stringify(rows.value));
    const sp2xx = rows.value.rows.map((r) => r.variants[0].change.qso).find((q) => q.call === "SP2XX");
    assert.equal(sp2xx.fields.QTH, "Łódź");
    assert.equal(sp2xx.fields.APP_KELVORN_ACTIVITY_NAME, "Dom");
    assert.equal(sp2xx.my_gridsquare, "KO02md");

    // The whole log as ADIF; importing it again adds nothing.
    const all = join(f.root, "all.adi");
    await p.clickOn(".toolbar button", "Eksportuj do ADIF…");
    const asked = await dialogs.answer("save_file", all);
    assert.match(asked.suggested_name, /^Osobisty_\d{4}-\d\d-\d\d_2-QSO\.adi$/);
    await eventually(() => existsSync(all), "the export is written");
    await p.clickOn(".toolbar button", "Importuj plik…");
    await dialogs.answer("open_file", all);
    await p.find("dialog.import-dialog button", "Nic nowego do importu", { timeout: 20000 });
    await p.find("dialog.import-dialog .import-summary", "Już w dzienniku2");
    await p.clickOn("dialog.import-dialog button", "Anuluj");
    await p.gone("dialog.import-dialog", null);

    // The contest session as Cabrillo.
    const cbr = join(f.root, "sp-test.cbr");
    await p.clickOn(".toolbar button", "Cabrillo…");
    await p.find("dialog.cabrillo-dialog .cabrillo-preview pre", "QSO:", { timeout: 20000 });
    await p.clickOn("dialog.cabrillo-dialog button", "Zapisz plik .cbr…");
    await dialogs.answer("save_file", cbr);
    await p.find("dialog.cabrillo-dialog .cabrillo-saved", cbr, { timeout: 20000 });
    const text = readFileSync(cbr, "latin1");
    assert.ok(text.startsWith("START-OF-LOG: 3.0\r\nCONTEST: SP-TEST\r\n"), text);
    assert.ok(text.endsWith("END-OF-LOG:\r\n"), text);
    await p.shot("cabrillo-saved");
    await p.clickOn("dialog.cabrillo-dialog button", "Anuluj");

    // A peer's older contacts without country fields, then the fill.
    execFileSync(TOOL, ["seed", f.kelvorn, "OK1AB", "DL2XYZ"], { env: { ...process.env, HOME: keyring.home, XDG_DATA_HOME: f.data, XDG_RUNTIME_DIR: f.runtime } });
    await p.clickOn(".log-tabs button", "Statystyki");
    await p.clickOn(".stats-dxcc .notice button", "Uzupełnij ze znaku…");
    await p.find("dialog.fill-dialog", "2 łączności nie ma kraju.");
    await p.clickOn("dialog.fill-dialog button", "Uzupełnij 2 łączności");
    await p.find("dialog.fill-dialog", "Uzupełniono 2 łączności.", { timeout: 30000 });
    await p.clickOn("dialog.fill-dialog button", "Gotowe");
    const survey = await request(s, "callsign_survey");
    assert.equal(survey.value.completed, 0, JSON.stringify(survey.value));
    await p.gone(".stats-dxcc .notice", null);

    // A file without STATION_CALLSIGN, as most loggers write it: the button
    // says what is missing, and the chosen profile gives the own call.
    const bare = join(f.root, "n1mm.adi");
    writeFileSync(bare, "<CALL:5>OK2AB<QSO_DATE:8>20240502<TIME_ON:4>0900<BAND:3>40m<MODE:2>CW<EOR>\n");
    await p.clickOn(".log-tabs button", "Lista");
    await p.clickOn(".toolbar button", "Importuj plik…");
    await dialogs.answer("open_file", bare);
    await p.find("dialog.import-dialog button", "Podaj swój znak", { timeout: 20000 });
    await p.find("dialog.import-dialog", "1 rekord nie mówi, czyj to log.");
    await p.choose(await p.field("Profil pracy", "dialog.import-dialog"), "Dom");
    const owner = await p.field("Znak stacji dla rekordów bez znaku", "dialog.import-dialog");
    await eventually(async () => (await p.value(owner)) === "SP5ABC", "the profile's call fills the own call");
    assert.equal(await s.script("return arguments[0].getAttribute('placeholder')", [owner]), null);
    await p.shot("import-own-call");
    await p.clickOn("dialog.import-dialog button", "Uwzględnij");
    await p.clickOn("dialog.import-dialog button", "Importuj 1 łączność", { timeout: 20000 });
    await p.find("dialog.import-dialog", "Zaimportowano 1 łączność.", { timeout: 30000 });
    await p.clickOn("dialog.import-dialog button", "Gotowe");
    const after = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    const ok2ab = after.value.rows.map((r) => r.variants[0].change.qso).find((q) => q.call === "OK2AB");
    assert.equal(ok2ab.station_callsign, "SP5ABC", JSON.stringify(ok2ab));
    assert.equal(ok2ab.fields.APP_KELVORN_ACTIVITY_NAME, "Dom");
  } finally {
    await s.end();
    await keyring.stop();
  }
});
