// The spot screens in the real window, end to end: the POTA and WWFF feeds and
// the self-spot post are the window runs' test host (as pota.test and
// wwff.test, through the test network settings), the programs are installed
// through the bridge, and the operator drives the panel, the entry, the Spots
// page and the self-spot dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, makeCa, startHost, startKeyring } from "./harness.mjs";
import { CONTROL, NO_KEYS, Page, eventually, request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const SHIFT = "\uE008";

// The feeds as the services write them, with times of now. SP1ABC/P is on both,
// 800 Hz apart; DL9XX's area belongs to no program of the logbook.
function writeFeeds(root) {
  const now = Date.now();
  mkdirSync(join(root, "spot"), { recursive: true });
  mkdirSync(join(root, "static"), { recursive: true });
  writeFileSync(join(root, "spot", "activator"), JSON.stringify([
    { spotId: 1, activator: "SP1ABC/P", frequency: "14074", mode: "FT8", reference: "SP-0123", name: "Wigry",
      spotTime: new Date(now - 120_000).toISOString().slice(0, 19), comments: "<img src=x onerror=alert(1)>", source: "Web",
      locationDesc: "PL-PD", expire: 1200 },
  ]));
  writeFileSync(join(root, "static", "spots.json"), JSON.stringify([
    { id: 7, activator: "SP1ABC/P", frequency_khz: 14074.8, spot_time: Math.floor(now / 1000) - 60, mode: "FT8",
      reference: "SPFF-0042", reference_name: "Wigierski PN", remarks: "" },
    { id: 8, activator: "SP2XYZ", frequency_khz: "7032", spot_time: Math.floor(now / 1000) - 30, mode: "CW",
      reference: "SPFF-0100", reference_name: "Kampinoski PN", remarks: "" },
    { id: 9, activator: "DL9XX", frequency_khz: "7150.25", spot_time: Math.floor(now / 1000) - 60, mode: "SSB",
      reference: "DLFF-0001", reference_name: "", remarks: "via RBN" },
  ]));
}

function posts(log) {
  return readFileSync(log, "utf8").trim().split("\n").map((l) => l.split("\t"))
    .filter((f) => f[4] === "POST")
    .map(([path, , , status, , , body]) => ({ path, status, body: Buffer.from(body, "hex").toString("utf8") }));
}

const pack = (id, field) => JSON.stringify({
  format: "vizeroz/3", id, name: field, version: 1, role: "hunter", reference_program: field,
  scoring: { points: 1, unique_by: ["remote_reference"], multiplier: null }, requirements: { minimum_score: 10, required_calls: [], activation_unique_by: [] },
});

async function installProgram(s, id, field) {
  const signed = await request(s, "sign_program", { text: pack(id, field) });
  assert.ok(signed.ok, `sign_program: ${JSON.stringify(signed)}`);
  const installed = await request(s, "install_program", { text: signed.value.text, station_callsign: "" });
  assert.ok(installed.ok, `install_program: ${JSON.stringify(installed)}`);
  if (!installed.value.active) {
    const on = await request(s, "set_program_active", { digest: installed.value.digest, station_callsign: "", active: true });
    assert.ok(on.ok, `set_program_active: ${JSON.stringify(on)}`);
  }
}

const rows = (s) => s.script(`return [...document.querySelectorAll(".spots-panel .spot-line")].map((li) => ({
  id: li.dataset.spot, band: li.closest(".spot-group").dataset.band, tag: li.querySelector(".spot-tag").textContent,
  ref: li.querySelector(".ref").textContent }))`);

test("the panel merges both feeds, a taken spot is logged and turns B4, the self-spot reaches POTA", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("spots");
  const root = join(f.root, "host");
  writeFeeds(root);
  const ca = makeCa(join(f.root, "ca"), ["pota.test", "wwff.test"]);
  const log = join(f.root, "host.log");
  let host = await startHost(HOST_PROGRAM, root, ca, log);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=pota.test:${host.port}\nhost=wwff.test:${host.port}\npota_host=pota.test\nwwff_host=wwff.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const init = await s.invoke("desktop_request", { logbook, request: { command: "init", name: "Spoty", join_device: false, listener: false } });
    assert.ok(init.ok, JSON.stringify(init));
    const operating = { station_callsign: "SP9ABC/P", operator: "SP9ABC", band: "20m", mode: "CW", frequency_hz: 14062000,
      references: [{ program: "POTA", code: "SP-0777", side: "local" }] };
    const set = await request(s, "set_operating", { operating });
    assert.ok(set.ok, JSON.stringify(set));
    await installProgram(s, "pota", "POTA");
    await installProgram(s, "spff", "SPFF");
    writeFeeds(root);
    await s.script("location.reload()");
    await s.waitReady();

    // 1. One row for the station on both feeds, POTA first; the other area is not shown.
    await p.find(".spots-panel .spot-line", "SP1ABC/P", { timeout: 20000 });
    await p.clickOn(".spots-panel .chip", "Wszystkie");
    await p.find(".spots-panel .spot-line", "SP2XYZ");
    const shown = await rows(s);
    assert.deepEqual(shown.map((r) => r.id.split(" ")[0]).sort(), ["SP1ABC/P", "SP2XYZ"], JSON.stringify(shown));
    const merged = shown.find((r) => r.id.startsWith("SP1ABC/P"));
    assert.equal(merged.ref, "SP-0123");
    assert.equal(merged.band, "20m");
    await eventually(async () => (await rows(s)).find((r) => r.id.startsWith("SP1ABC/P")).tag === "NEW", "the new station marked NEW");
    // The comment is text, never markup.
    const title = await s.script("return document.querySelector('.spots-panel .spot-line[data-spot^=\"SP1ABC/P\"] button').title");
    assert.match(title, /<img src=x onerror=alert\(1\)>/);
    assert.equal(await s.script("return document.querySelectorAll('.spots-panel img').length"), 0);
    await p.shot("spots-panel");

    // 2. Taken into the entry (no radio: frequency, band and mode too), logged, then B4.
    await p.click(await p.find(".spots-panel .spot-line[data-spot^='SP1ABC/P'] button"));
    const call = await p.find(".entry .field.call input");
    await eventually(async () => (await p.value(call)) === "SP1ABC/P", "the call in the entry");
    assert.equal(await s.script("return document.activeElement === arguments[0]", [call]), true, "the call field has the focus");
    assert.equal(await p.value(await p.field("Emisja", ".station-belt")), "FT8");
    assert.equal(await p.value(await p.field("Pasmo", ".station-belt")), "20m");
    // The marks of the taken references come a moment later and add a line to
    // the form, which moves the save button: the operator presses it once the
    // form is still, and a click sent while it moved would land beside it.
    await p.find(".work-facts", "1 referencja park to park", { timeout: 15000 });
    await p.clickOn(".entry-actions button", "Zapisz QSO");
    await p.waitText("Zapisano SP1ABC/P");
    // The spot's references went in as remote references, each under its program.
    const rowsOf = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.ok(rowsOf.ok, JSON.stringify(rowsOf));
    const qso = rowsOf.value.rows[0].variants[0].change.qso;
    assert.deepEqual(qso.references.filter((r) => r.side === "remote").map((r) => `${r.program}:${r.code}`).sort(), ["POTA:SP-0123", "SPFF:SPFF-0042"]);
    await eventually(async () => (await rows(s)).find((r) => r.id.startsWith("SP1ABC/P"))?.tag === "B4", "the logged station turns B4", 15000);

    // 3. The Spots page: the table, and a call there takes the spot and opens praca.
    await p.clickOn(".nav-item", "Spoty");
    await p.find(".spots-table tr", "SP2XYZ");
    await p.shot("spots-page");
    await p.click(await p.find(".spots-table tr[data-spot^='SP2XYZ'] button.call"));
    await p.find(".entry .field.call input");
    await eventually(async () => (await p.value(call)) === "SP2XYZ", "the Spots page's call in the entry");
    await p.type(call, "");

    // 4. The self-spot from the context the last spot set (7.032 MHz, CW): the exact
    // compact body, and the time on the button after a reload.
    await p.clickOn(".station-belt button.self-spot", "Spotuj się");
    const dialog = ".self-spot-dialog";
    await p.find(`${dialog} .spot-preview`, "SP9ABC/P · SP-0777");
    await p.type(await p.inputIn(`${dialog} label.field`, "Komentarz"), "QRV CW");
    await p.find(`${dialog} .spot-preview`, "QRV CW");
    await p.clickOn(`${dialog} button[type=submit]`, "Wyślij spot");
    await p.find(`${dialog} .spot-outcome`, "POTA przyjęło spot.");
    const [post] = posts(log);
    assert.equal(post.path, "/spot");
    assert.equal(post.body, '{"activator":"SP9ABC/P","spotter":"SP9ABC","frequency":"7032","reference":"SP-0777","mode":"CW","source":"kelvorn","comments":"QRV CW"}');
    await p.clickOn(`${dialog} button`, "Gotowe");
    await p.find(".station-belt button.self-spot", "temu");
    const stored = JSON.parse(await s.script("return localStorage.getItem('kelvorn.lastSpot')"));
    assert.deepEqual(Object.keys(stored), ["SP9ABC/P:SP-0777"]);
    assert.ok(Number.isInteger(stored["SP9ABC/P:SP-0777"]) && stored["SP9ABC/P:SP-0777"] > 1e12, "milliseconds");
    await s.script("location.reload()");
    await s.waitReady();
    await p.find(".station-belt button.self-spot", "temu");

    // 5. English and dark, then without the host: the list stays after the next
    // refresh, its sources marked with the failure.
    await s.script("localStorage.setItem('kelvorn.language', 'en'); localStorage.setItem('kelvorn.theme', 'dark'); location.reload()");
    await s.waitReady();
    await p.find(".spots-panel .spot-line", "SP1ABC/P", { timeout: 20000 });
    await p.shot("spots-panel-en-dark");
    host.stop();
    host = null;
    await p.find(".spots-panel .chip.source.failed", null, { timeout: 90000 });
    assert.ok((await rows(s)).some((r) => r.id.startsWith("SP1ABC/P")), "the list stays");
    const warned = await s.script("return document.querySelector('.spots-panel .chip.source.failed').title");
    assert.ok(warned.length > 0, "the failure as the title");
  } finally {
    await s.end();
    await keyring.stop();
    host?.stop();
    rmSync(f.root, { recursive: true, force: true });
  }
});
