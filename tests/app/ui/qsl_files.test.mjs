// QSL files in the real window, end to end: two logbooks of one data folder,
// each its own collection with one contact the other mirrors. A saves a file
// through the scripted save dialog; B loads it, accepts it and saves a reply
// through the scripted dialog again; A accepts the
// reply, and both logs then show the "Plik" mark. WebKit's automation session
// answers a file input itself, so the file is given as the driver gives it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, Session, folders, startKeyring } from "./harness.mjs";
import { Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;

async function station(s, name, own, worked) {
  const init = await request(s, "init", { name, join_device: false, listener: false });
  assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
  const set = await request(s, "set_operating", {
    operating: { ...init.value.operating, station_callsign: own, band: "20m", mode: "SSB", frequency_hz: 14205000 },
  });
  assert.ok(set.ok, `set_operating: ${JSON.stringify(set)}`);
  const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call: worked }, expected_operating: set.value.operating });
  assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
}

async function switchTo(s, id) {
  const active = (await s.invoke("logbooks")).value.find((e) => e.active).id;
  const switched = await s.invoke("switch_logbook", { logbook: active, id });
  assert.ok(switched.ok, JSON.stringify(switched));
  await s.script("location.reload()");
  await s.waitReady();
}

async function loadFile(p, path) {
  await p.find("dialog.confirmations button", null);
  await p.keys(await p.find("dialog.confirmations input[type=file]", null, { visible: false }), path);
}

// The command palette, once the reloaded page has drawn its frame.
async function palette(p) {
  await p.find(".logbook-button", null, { timeout: 20000 });
  await eventually(async () => {
    await p.keys(await p.find("body", null), "\uE009k");
    return Boolean(await p.s.script("return document.querySelector('.palette-list')"));
  }, "the palette opens");
}

async function marks(s) {
  const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
  assert.ok(rows.ok, JSON.stringify(rows));
  return Object.values(rows.value.confirmations ?? {}).flat();
}

test("a QSL file from one logbook to the other and back", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("qsl");
  const keyring = await startKeyring(f);
  const dialogs = new Dialogs(f.root);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_DIALOGS: dialogs.folder }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1')");
    const a = (await s.invoke("logbooks")).value.find((e) => e.active).id;
    await station(s, "Alfa", "SP5ABC", "DL1ABC");
    const added = await s.invoke("add_logbook", { logbook: a });
    assert.ok(added.ok, JSON.stringify(added));
    const b = added.value;
    await switchTo(s, b);
    await station(s, "Bravo", "DL1ABC", "SP5ABC");

    // A saves a file for its contact.
    await switchTo(s, a);
    await p.clickOn(".nav-item", "Dziennik");
    await p.find("tr[data-id]", "DL1ABC");
    await p.click(await p.find("tr[data-id] input[type=checkbox]", null));
    await p.clickOn(".toolbar button", "Potwierdź…");
    // Ticked contacts open by hand; the file has its own tab.
    await p.clickOn("dialog.confirmations .tab-bar button", "Plik QSL");
    await p.clickOn("dialog.confirmations button", "Zapisz plik QSL…");
    const file = join(f.root, "from-a.qsl");
    const asked = await dialogs.answer("save_file", file);
    assert.match(asked.suggested_name, /^SP5ABC_DL1ABC_\d{4}-\d\d-\d\d\.qsl$/);
    await p.find("dialog.confirmations", `Zapisano ${file}.`, { timeout: 20000 });
    assert.ok(existsSync(file));

    // B loads it: the entry preselected, the sender new.
    await switchTo(s, b);
    await palette(p);
    await p.clickOn(".palette-list [role=option]", "Potwierdzenia");
    await p.clickOn("dialog.confirmations .tab-bar button", "Plik QSL");
    // Under WebDriver, WebKit's automation session answers a file input itself
    // (run-file-chooser is not emitted), so the file is handed to the input as
    // the driver does it.
    await loadFile(p, file);
    await p.find("dialog.confirmations .qsl-preview", "nowy podpis", { timeout: 20000 });
    const chosen = await s.script("return document.querySelector('dialog.confirmations .qsl-entries select').value");
    assert.notEqual(chosen, "", "the only candidate is preselected");
    await p.shot("qsl-file-tab-pl");
    await p.click(await p.find("dialog.confirmations label.switch input", null));
    await p.clickOn("dialog.confirmations button", "Przyjmij potwierdzenia (1)");
    await p.find("dialog.confirmations", "Potwierdzono QSO: 1.", { timeout: 20000 });
    await p.clickOn("dialog.confirmations button", "Zapisz plik odpowiedzi…");
    const reply = join(f.root, "from-b.qsl");
    await dialogs.answer("save_file", reply);
    await p.find("dialog.confirmations", `Zapisano ${reply}.`, { timeout: 20000 });
    assert.deepEqual(await marks(s), ["Plik"]);

    // A accepts the reply, in English this time.
    await switchTo(s, a);
    await s.script("localStorage.setItem('kelvorn.language', 'en'); location.reload()");
    await s.waitReady();
    await palette(p);
    await p.clickOn(".palette-list [role=option]", "Confirmations");
    await p.clickOn("dialog.confirmations .tab-bar button", "QSL file");
    await loadFile(p, reply);
    await p.find("dialog.confirmations .qsl-preview", "new signature", { timeout: 20000 });
    await p.click(await p.find("dialog.confirmations label.switch input", null));
    await p.shot("qsl-file-tab-en");
    await p.clickOn("dialog.confirmations button", "Accept confirmations (1)");
    await p.find("dialog.confirmations", "QSOs confirmed: 1.", { timeout: 20000 });
    await p.clickOn("dialog.confirmations .modal-head button", null);
    // The Log's rows carry the mark (the table does not draw the marks yet).
    await eventually(async () => (await marks(s)).includes("Plik"), "A's contact carries the Plik mark");
    await p.gone("dialog.confirmations", null);
    await p.clickOn(".nav-item", "Log");
    await p.find("tr[data-id]", "DL1ABC");
    await p.shot("qsl-file-marked");
  } finally {
    await s.end();
    await keyring.stop();
  }
});
