// The spot screens in the real window, end to end: the POTA and WWFF feeds and
// the self-spot post are the window runs' test host (as pota.test and
// wwff.test, through the test network settings), the programs are installed
// through the bridge, and the operator drives the panel, the entry, the Spots
// page and the self-spot dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, freePort, makeCa, startHost, startKeyring } from "./harness.mjs";
import { CONTROL, ENTER, NO_KEYS, Page, eventually, request } from "./page.mjs";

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

// The feeds on the test host behind a CA of the run's own, and the network
// settings that lead the program there.
async function startFeeds(name) {
  const f = folders(name);
  const root = join(f.root, "host");
  writeFeeds(root);
  const ca = makeCa(join(f.root, "ca"), ["pota.test", "wwff.test"]);
  const log = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, log);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=pota.test:${host.port}\nhost=wwff.test:${host.port}\npota_host=pota.test\nwwff_host=wwff.test\n`);
  return { f, root, log, host, seam };
}

test("the panel merges both feeds, a taken spot is logged and turns B4, the self-spot reaches POTA", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const feeds = await startFeeds("spots");
  const { f, root, log, seam } = feeds;
  let host = feeds.host;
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

// The radio's rigctld as the program runs it, for Hamlib's dummy model: it
// reports FM on 145 MHz and takes every frequency and mode it is tuned to.
test("spots taken with the dummy radio tuned by the program: a CW spot after an FM contact, then an FT8 spot, each stored as worked", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const { f, root, host, seam } = await startFeeds("spots-radio");
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "Spoty z radiem", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP9ABC", operator: "SP9ABC", band: "2m", mode: "FM", frequency_hz: 145000000,
        my_rig: "Dummy", rig_choices: ["Dummy"], equipment: [{ name: "Dummy", power: "50", antennas: [] }] },
    });
    assert.ok(set.ok, JSON.stringify(set));
    await installProgram(s, "pota", "POTA");
    await installProgram(s, "spff", "SPFF");
    let rigPort;
    do rigPort = await freePort();
    while (rigPort === 4532);
    const rig = await request(s, "rig", { preferences: { enabled: true, host: "127.0.0.1", port: rigPort, tune: true } });
    assert.ok(rig.ok, JSON.stringify(rig));
    const launched = await request(s, "hamlib_launch", { tool: "rig", radio: "Dummy", launch: { enabled: true, model: 1, device: "", speed: 0 } });
    assert.ok(launched.ok, JSON.stringify(launched));
    const radio = async () => (await request(s, "snapshot")).value.rig.status;
    await eventually(async () => (await radio()).connected && (await radio()).rig_mode === "FM", "the dummy radio followed in FM", 30000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await radio())}`);
    });
    writeFeeds(root);
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    // The radio is on 2 m, where nothing is spotted: every band is shown.
    await p.clickOn(".spots-panel .chip", "Wszystkie", { timeout: 20000 });
    await p.find(".spots-panel .spot-line", "SP1ABC/P", { timeout: 20000 });
    await p.find(".spots-panel .spot-line", "SP2XYZ");

    const mode = async () => p.value(await p.field("Emisja", ".station-belt"));
    const reports = async () => [await p.value(await p.field("RST nad.", ".entry")), await p.value(await p.field("RST odb.", ".entry"))];
    const stored = async (query) => {
      const r = await request(s, "rows", { page: "active", sort: "time", limit: 5, query });
      assert.ok(r.ok, JSON.stringify(r));
      return r.value.rows.map((row) => row.variants[0].change.qso);
    };
    // Logged by Enter in the call field, which the taken spot gave the focus.
    const saveAs = async (call, count) => {
      await p.keys(await p.find(".entry .field.call input"), ENTER);
      await p.waitText(`Zapisano ${call}`, 20000);
      await eventually(async () => (await stored("")).length === count, `${call} stored`);
      const found = await stored(call);
      assert.equal(found.length, 1, JSON.stringify(found));
      return found[0];
    };

    // 1. An FM contact with the radio's own mode and its reports.
    await p.type(await p.find(".entry .field.call input"), "SP3FM");
    assert.equal(await mode(), "FM");
    assert.deepEqual(await reports(), ["59", "59"]);
    const fm = await saveAs("SP3FM", 1);
    assert.deepEqual([fm.mode, fm.rst_sent, fm.rst_rcvd], ["FM", "59", "59"]);

    // 2. The CW spot: the radio is tuned to 7.032 CW, and the reports left at
    // the FM default take the CW one.
    await p.click(await p.find(".spots-panel .spot-line[data-spot^='SP2XYZ'] button"));
    await eventually(async () => (await radio()).rig_mode === "CW" && (await radio()).frequency_hz === 7032000, "the radio tuned to the CW spot", 20000);
    await eventually(async () => (await mode()) === "CW", "the entry in CW");
    await eventually(async () => (await p.value(await p.field("MHz", ".station-belt"))) === "7.032.00", "the belt on the radio's frequency", 20000);
    assert.deepEqual(await reports(), ["599", "599"]);
    const cw = await saveAs("SP2XYZ", 2);
    assert.deepEqual([cw.call, cw.mode, cw.rst_sent, cw.rst_rcvd, cw.frequency_hz], ["SP2XYZ", "CW", "599", "599", 7032000]);

    // 3. The FT8 spot (the newer of its two feeds' frequencies): the radio goes
    // to PKTUSB, which names no mode, so the spot's FT8 is logged, with the FT8
    // reports (none) in place of CW's.
    await p.click(await p.find(".spots-panel .spot-line[data-spot^='SP1ABC/P'] button"));
    await eventually(async () => (await radio()).rig_mode === "PKTUSB" && (await radio()).frequency_hz === 14074800, "the radio tuned to the FT8 spot", 20000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await radio())}`);
    });
    await eventually(async () => (await mode()) === "FT8", "the entry in FT8");
    await eventually(async () => (await p.value(await p.field("MHz", ".station-belt"))) === "14.074.80", "the belt on the radio's frequency", 20000).catch(async (e) => {
      const op = (await request(s, "snapshot")).value.operating;
      throw new Error(`${e.message}: ${await p.value(await p.field("MHz", ".station-belt"))} ${JSON.stringify([op.frequency_hz, op.band, op.mode])}`);
    });
    assert.deepEqual(await reports(), ["", ""]);
    const ft8 = await saveAs("SP1ABC/P", 3);
    assert.deepEqual([ft8.call, ft8.mode, ft8.band, ft8.frequency_hz], ["SP1ABC/P", "FT8", "20m", 14074800]);
    assert.ok(!ft8.rst_sent && !ft8.rst_rcvd, JSON.stringify(ft8));
    await p.shot("spots-with-radio");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
    rmSync(f.root, { recursive: true, force: true });
  }
});
