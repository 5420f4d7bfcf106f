// The first screens in the real window, end to end: a log started with its
// default name, its backup folder chosen and checked, a recovery kit saved, a
// program template signed and saved, and the log recovered on a new data
// folder from the kit and the backup.
// The native dialogs are answered through the shell's scripted dialogs; the
// identities live in a private keyring in this session bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, Session, folders, sleep, startKeyring } from "./harness.mjs";
import { ENTER, Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const PASSPHRASE = "zielony mostek nad Wisłą";

// Every file under a folder, as paths relative to it.
function files(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name).slice(folder.length + 1))
    .sort();
}

async function startOn(f, keyring, dialogs, language = "pl") {
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_DIALOGS: dialogs.folder }, PRODUCT);
  await s.waitReady();
  // The language and a light window, and this version's release notes read:
  // their panel would lie over the pages.
  await s.script(`localStorage.setItem('kelvorn.language', '${language}'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()`);
  await s.waitReady();
  return s;
}

test("first run, backup, recovery kit and recovery on a new data folder", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("first-screens");
  const keyring = await startKeyring(f);
  const backups = join(f.root, "backups");
  const kits = join(f.root, "kits");
  mkdirSync(backups);
  mkdirSync(kits);
  const dialogs = new Dialogs(f.root);
  let s = await startOn(f, keyring, dialogs);
  const p = new Page(s);
  try {
    // First run with the log's name left empty: the default name.
    await p.find(".welcome");
    await p.clickOn(".welcome-submit", "Załóż dziennik");
    await p.find(".logbook-button", "Osobisty", { timeout: 30000 });

    // A profile and one contact.
    await p.clickOn(".profile-button");
    await p.clickOn(".profile-menu button", "Dodaj profil");
    const editor = ".profile-editor";
    await p.find(editor);
    await p.type(await p.field("Nazwa profilu", editor), "Dom");
    await p.type(await p.field("Znak stacji", editor), "SP5ABC");
    await p.type(await p.field("Lokator", editor), "KO02MD");
    await p.clickOn(`${editor} button`, "Zapisz profil");
    await p.gone(editor, null);
    await p.type(await p.field("MHz", ".station-belt"), "14.205");
    await p.choose(await p.field("Emisja", ".station-belt"), "SSB");
    const call = await p.find(".entry .field.call input");
    await p.type(call, "DL1ABC");
    await p.keys(call, ENTER);
    await p.waitText("Zapisano DL1ABC");

    // The backup folder: chosen in the dialog, backed up at once.
    await p.clickOn(".nav-item", "Ustawienia");
    // The section reads its state as it opens, and the read disables the button
    // a moment after it is first drawn: a press in that moment would be lost.
    await p.find("#settings-backup button", "Wybierz folder…", { enabled: true });
    await sleep(500);
    await p.clickOn("#settings-backup button", "Wybierz folder…");
    const asked = await dialogs.answer("choose_folder", backups);
    assert.equal(asked.title, "Select Folder");
    await p.find("#settings-backup .backup-folder code", backups);
    const pair = files(backups);
    const kelvorn = pair.filter((n) => n.endsWith(".kelvorn"));
    const adi = pair.filter((n) => n.endsWith(".adi"));
    assert.equal(kelvorn.length, 1, pair.join(", "));
    assert.deepEqual(adi, [kelvorn[0].replace(/\.kelvorn$/, ".adi")], pair.join(", "));

    await p.clickOn("#settings-backup button", "Sprawdź");
    await p.find("#settings-backup [role=status]", "Kopia nienaruszona · 1 QSO");
    appendFileSync(join(backups, adi[0]), "x");
    await p.clickOn("#settings-backup button", "Sprawdź");
    await p.find("#settings-backup [role=status]", "Kopia jest cała, ale plik ADIF obok był zmieniany.");
    await p.shot("backup-checked");

    // The recovery kit: its fingerprint shown; a second save to the same name refused.
    const kit = join(kits, "osobisty.kelvorn-kit.json");
    const saveKit = async () => {
      const [first, repeat] = await s.script("return [...document.querySelectorAll('#settings-recovery input[type=password]')]");
      await p.type(first, PASSPHRASE);
      await p.type(repeat, PASSPHRASE);
      await p.clickOn("#settings-recovery button", "Zapisz pakiet…");
      const shown = await dialogs.answer("save_file", kit);
      assert.equal(shown.title, "Save File");
    };
    await saveKit();
    const saved = await p.find("#settings-recovery [role=status]", "Odcisk dziennika:");
    const fingerprint = await s.script("return arguments[0].querySelector('code.fingerprint').textContent", [saved]);
    assert.match(fingerprint, /\S{8,}/);
    assert.ok(existsSync(kit));
    const kitBytes = readFileSync(kit);
    await saveKit();
    await p.find("#settings-recovery", "Plik o tej nazwie już istnieje. Pakietów nie nadpisujemy");
    assert.deepEqual(readFileSync(kit), kitBytes, "the kit is not overwritten");
    await p.gone("#settings-recovery [role=status]", "Odcisk dziennika:");

    // A template signed with the log's author key (in the keyring), then saved
    // through the save dialog exactly as signed.
    const template = JSON.stringify({
      format: "vizeroz/3", id: "sp_parks.2024", name: "Parki", version: 1, role: "hunter",
      scoring: { points: 1, unique_by: ["remote_call"] }, requirements: { minimum_score: 1 },
    });
    const signed = await request(s, "sign_program", { text: template });
    assert.ok(signed.ok, JSON.stringify(signed));
    const programFile = join(kits, "parki.signed.json");
    const saving = s.invoke("save_program", { text: signed.value.text });
    const askedProgram = await dialogs.answer("save_file", programFile);
    assert.equal(askedProgram.suggested_name, "sp-parks-2024.signed.json");
    assert.deepEqual(askedProgram.filters, [{ name: "Program kelvorna", extensions: ["json"] }]);
    const written = await saving;
    assert.ok(written.ok, JSON.stringify(written));
    assert.equal(written.value, programFile);
    assert.equal(readFileSync(programFile, "utf8"), signed.value.text);
    const preview = await request(s, "preview_program", { text: readFileSync(programFile, "utf8"), station_callsign: "" });
    assert.ok(preview.ok, JSON.stringify(preview));
    assert.equal(preview.value.program.signed.signer, signed.value.publisher);
    const earlier = (await request(s, "snapshot")).value.device.id;
    await s.end();

    // A new data folder: recovered from the kit and the backup folder.
    const g = folders("first-screens-recovered");
    const again = new Dialogs(g.root);
    s = await startOn(g, keyring, again);
    p.s = s;
    await p.find(".welcome");
    await p.clickOn(".welcome-choice", "Odzyskuję dziennik");
    await p.clickOn(".recovery-restore button", "Wybierz plik pakietu…");
    await again.answer("open_file", kit);
    await p.find(".recovery-restore .success code", fingerprint);
    await p.clickOn(".recovery-restore button", "Wybierz folder kopii zapasowej…");
    await again.answer("choose_folder", backups);
    await p.find(".recovery-restore", "· 1 QSO ·");
    const before = files(g.kelvorn);
    const passphrase = await p.find('.recovery-restore input[type="password"]');
    await p.type(passphrase, "to nie jest to hasło");
    await p.clickOn(".recovery-restore button", "Odzyskaj dziennik");
    await p.waitText("Nie udało się otworzyć pakietu. Hasło jest nieprawidłowe albo plik został zmieniony");
    assert.deepEqual(files(g.kelvorn), before, "nothing is created");
    const list = await s.invoke("logbooks");
    assert.ok(list.ok && list.value.every((e) => !e.name), JSON.stringify(list));
    await p.type(passphrase, PASSPHRASE);
    await p.clickOn(".recovery-restore button", "Odzyskaj dziennik");
    await p.find(".logbook-button", "Osobisty", { timeout: 30000 });

    // The first start after the recovery, at both window sizes: the Work page, where the
    // work goes on, says once that backups are off and offers the folder.
    const inWindow = (css) =>
      s.script("const b = document.querySelector(arguments[0])?.getBoundingClientRect(); return Boolean(b) && b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight", [css]);
    await p.find(".entry .field.call input");
    await p.find(".recovered-backups", "Kopie są wyłączone.");
    assert.equal(await s.script("return document.querySelector('.devices-page') === null"), true, "not the devices page");
    for (const [w, h] of [[1280, 850], [840, 640]]) {
      await p.resize(w, h);
      assert.ok(await inWindow(".recovered-backups button.primary"), `the folder button in the window at ${w}×${h}`);
      await p.shot(`recovered-work-${w}x${h}`);
    }
    await p.resize(1280, 850);
    const newBackups = join(g.root, "backups-here");
    mkdirSync(newBackups);
    await p.clickOn(".recovered-backups button", "Wybierz folder…");
    await again.answer("choose_folder", newBackups);
    await p.find(".recovered-backups", "Kopie zapasowe są włączone.");
    assert.ok(files(newBackups).some((n) => n.endsWith(".kelvorn")), "backed up at once");

    // The earlier computer among the devices, with its disconnection at hand.
    for (const [w, h] of [[1280, 850], [840, 640]]) {
      await p.resize(w, h);
      await p.clickOn(".nav-item", "Urządzenia");
      await p.find(`.device-card[data-device="${earlier}"] .device-earlier`, "Wcześniejszy komputer");
      await p.find(`.device-card[data-device="${earlier}"] .device-earlier button`, "Odłącz wcześniejszy komputer");
      await p.shot(`recovered-devices-${w}x${h}`);
    }
    await p.resize(1280, 850);

    // The profile's country and DXCC from the own call, where the backup left them empty.
    await p.clickOn(".nav-item", "Praca");
    await p.clickOn(".profile-button");
    await p.clickOn(".profile-menu button", "Edytuj profil");
    await eventually(async () => (await s.script("return document.querySelector('.profile-editor input[name=my_dxcc]')?.value")) === "269", "the own DXCC from SP5ABC");
    assert.equal(await s.script("return document.querySelector('.profile-editor input[name=my_country]').value"), "Polska");
    await p.shot("recovered-profile");
    await p.clickOn(".profile-editor button", "Zapisz profil");
    await p.gone(".profile-editor", null);

    // A new kit from the recovered computer: its dialog proposes a place outside the backups.
    await p.clickOn(".nav-item", "Ustawienia");
    await p.find("#settings-recovery input[type=password]", null, { enabled: true });
    await s.script("document.querySelector('#settings-recovery').scrollIntoView({ block: 'center' })");
    const [first, repeat] = await s.script("return [...document.querySelectorAll('#settings-recovery input[type=password]')]");
    await p.type(first, PASSPHRASE);
    await p.type(repeat, PASSPHRASE);
    await p.clickOn("#settings-recovery button", "Zapisz pakiet…");
    const kitDialog = await again.answer("save_file", null);
    assert.equal(kitDialog.start_folder, keyring.home, JSON.stringify(kitDialog));
    assert.ok(!kitDialog.start_folder.startsWith(newBackups), "not in the backup folder");

    await p.clickOn(".nav-item", "Dziennik");
    await p.find("tr[data-id] td", "DL1ABC");
    await p.shot("recovered-log");
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.ok(rows.ok, JSON.stringify(rows));
    assert.equal(rows.value.total, 1, JSON.stringify(rows.value));
  } finally {
    await s.end();
    await keyring.stop();
  }
});

test("an English first run names the log in English", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("first-screens-en");
  const keyring = await startKeyring(f);
  const s = await startOn(f, keyring, new Dialogs(f.root), "en");
  const p = new Page(s);
  try {
    await p.find(".welcome");
    await p.clickOn(".welcome-submit", "Create log");
    await p.find(".logbook-button", "Personal", { timeout: 30000 });
    const list = await s.invoke("logbooks");
    assert.deepEqual(list.value.filter((e) => e.active).map((e) => e.name), ["Personal"]);
  } finally {
    await s.end();
    await keyring.stop();
  }
});
