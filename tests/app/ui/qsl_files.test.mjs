// QSL files in the real window, end to end: two logbooks of one data folder,
// each its own collection with one contact the other mirrors. A saves a file
// through the scripted save dialog; B loads it, accepts it and saves a reply
// through the scripted dialog again; A accepts the
// reply, and both logs then show the "Plik" mark in the Log list. A's award,
// credited only through QSL files, scores the contact on the Programs page once
// the reply is accepted, with nothing else changed. WebKit's automation session
// answers a file input itself, so the file is given as the driver gives it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, Session, folders, startKeyring } from "./harness.mjs";
import { Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;

// Each worked call counts once, confirmed through a QSL file only.
const FILE_AWARD = `format: vizeroz/3
id: test.files
name: File Award
version: 1
role: hunter
filter:
  confirmed_only: true
  credit:
    - qsl_file
scoring:
  points: 1
  unique_by:
    - remote_call
requirements:
  minimum_score: 10
`;

// A's award, signed here, switched on and evaluated before any confirmation.
async function fileAward(s) {
  const signed = await request(s, "sign_program", { text: FILE_AWARD });
  assert.ok(signed.ok, JSON.stringify(signed));
  const installed = await request(s, "install_program", { text: signed.value.text, station_callsign: "" });
  assert.ok(installed.ok, JSON.stringify(installed));
  const key = { digest: installed.value.digest, station_callsign: "" };
  assert.ok((await request(s, "set_program_active", { ...key, active: true })).ok);
  const report = await request(s, "evaluate_program", key);
  assert.ok(report.ok, JSON.stringify(report));
  assert.equal(report.value.evaluation.score, 0, "nothing confirmed yet");
  return key;
}

// The Log list's confirmation marks of the contact worked.
async function listMarks(p, call) {
  await p.find("tr[data-id]", call);
  return p.s.script("return [...document.querySelectorAll('tr[data-id] .qsl-mark')].map((m) => m.getAttribute('title'))");
}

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
    const award = await fileAward(s);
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
    await p.clickOn("dialog.confirmations .modal-head button", null);
    await p.gone("dialog.confirmations", null);
    await p.clickOn(".nav-item", "Dziennik");
    await eventually(async () => (await listMarks(p, "SP5ABC")).includes("Plik QSL"), "B's list marks the file");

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
    await eventually(async () => (await marks(s)).includes("Plik"), "A's contact carries the Plik mark");
    await p.gone("dialog.confirmations", null);
    await p.clickOn(".nav-item", "Log");
    await eventually(async () => (await listMarks(p, "DL1ABC")).includes("QSL file"), "A's list marks the file");
    await p.shot("qsl-file-marked");
    // The award counts the contact at once: the card is stale and the page evaluates it again.
    const cards = await request(s, "programs", {});
    assert.ok(cards.ok, JSON.stringify(cards));
    assert.equal(cards.value.find((c) => c.digest === award.digest).stale, true, "the confirmation makes the result stale");
    await p.clickOn(".nav-item", "Programs");
    await p.find(".program-row .program-score", "1 / 10", { timeout: 20000 });
    await p.shot("qsl-file-award");
  } finally {
    await s.end();
    await keyring.stop();
  }
});
