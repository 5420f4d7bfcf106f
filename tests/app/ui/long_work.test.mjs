// Logging beside long work in the real window: a QRZ comparison whose answer
// the test host holds for 20 s, a LoTW upload whose TQSL stand-in sleeps 20 s,
// and the import of a 100,000-contact file. While each runs, three contacts
// are logged by Enter in the entry, and each is in the store within a second
// of its Enter; then the job ends and its outcome shows. Loopback only: the
// services are the window test host behind the test CA.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, folders, lotwAccount, makeCa, startHost } from "./harness.mjs";
import { CONTROL, ENTER, NO_KEYS, Page, eventually, request, startImport } from "./page.mjs";
import { showPage, startLogging, startWithFile } from "./logging.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const QRZ_KEY = "7Q2F-9K1M-ZX44-PLQA";
const LOTW_PASSWORD = "dlugie-prace-lotw-55";
// The longest an Enter may take to reach the store while a long job runs.
const STORED_WITHIN_MS = 1000;
const HOLD_SECONDS = 20;
const CALLS = ["SP1AAA", "SP2BBB", "SP3CCC"];

// How many contacts with this call the store holds, read past the page.
async function storedCount(s, logbook, call) {
  const r = await s.invoke("desktop_request", { logbook, request: { command: "rows", page: "active", sort: "time", limit: 1, query: call } });
  assert.ok(r.ok, JSON.stringify(r));
  return r.value.total;
}

// Three contacts typed in the entry and logged by Enter. Each must be in the
// store within STORED_WITHIN_MS of its Enter, and `running` must still hold
// once it is: they were logged while the job ran, not after it.
async function logThreeByEnter(p, s, logbook, running, what) {
  await p.clickOn(".nav-item", "Praca");
  const call = await p.find(".entry .field.call input");
  const took = [];
  for (const c of CALLS) {
    await p.type(call, c);
    const pressed = Date.now();
    await p.keys(call, ENTER);
    await eventually(async () => (await storedCount(s, logbook, c)) === 1 || false, `${c} stored during ${what}`, 20000);
    took.push(Date.now() - pressed);
    assert.ok(await running(), `${what} still runs once ${c} is stored`);
    await p.waitText(`Zapisano ${c}`);
  }
  for (const [i, ms] of took.entries()) assert.ok(ms <= STORED_WITHIN_MS, `${CALLS[i]} stored ${ms} ms after its Enter during ${what} (all: ${took.join(", ")} ms)`);
  console.log(`stored during ${what}: ${took.join(", ")} ms after Enter`);
}

async function openConfirmations(p, s) {
  await p.keys(await p.find(".entry .field.call input"), `${CONTROL}k${NO_KEYS}`);
  await p.type(await p.find(".palette-input"), "potw");
  await p.clickOn(".palette-list [role=option]", "Potwierdzenia");
  await p.find("dialog.confirmations");
}

const D = "dialog.confirmations";
const TAB = `${D} .service-tab:not([hidden])`;

test("a QRZ comparison held 20 s by the service: three contacts logged by Enter meanwhile, then its result", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("long-qrz");
  const root = join(f.root, "host");
  mkdirSync(join(root, "qrz"), { recursive: true });
  writeFileSync(join(root, "qrz", "key"), QRZ_KEY);
  const record = (call, day, time) => ["SP5ABC", call, day, time, "20m", "FT8", "C"].join("\t") + "\n";
  writeFileSync(join(root, "qrz", "records"), record("K1ABC", "20240502", "100000") + record("JA1XYZ", "20240503", "113000"));
  const ca = makeCa(join(f.root, "ca"), ["qrz.test"]);
  const host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nqrz_host=qrz.test\n`);
  const { s, keyring, logbook } = await startLogging(f, { KELVORN_TEST_NETWORK: seam }, "QRZ w tle").catch((e) => {
    host.stop();
    throw e;
  });
  const p = new Page(s);
  try {
    const connected = await request(s, "set_qrz", { call: "SP5ABC", key: QRZ_KEY });
    assert.ok(connected.ok, JSON.stringify(connected));
    await showPage(s, p);

    // The comparison starts; the service holds its first answer.
    const holding = join(root, "qrz", "holding");
    writeFileSync(join(root, "qrz", "hold"), String(HOLD_SECONDS));
    await openConfirmations(p, s);
    await p.clickOn(`${D} .tab-bar button`, "QRZ.com");
    await p.clickOn(`${TAB} button`, "Pobierz potwierdzenia", { timeout: 20000 });
    await eventually(() => existsSync(holding), "the service holds the comparison's answer");
    await p.find(TAB, "Pobieranie z QRZ");
    await p.clickOn(`${D} .modal-head button`, null);
    await p.gone(D, null);
    await p.find(".running-jobs", "W toku: QRZ");

    await logThreeByEnter(p, s, logbook, () => existsSync(holding), "the QRZ comparison");

    // The comparison ends by itself once the answer comes; its result is in its tab.
    await p.find(".notice", "QRZ: zakończone. Wynik jest w oknie Potwierdzenia.", { timeout: (HOLD_SECONDS + 30) * 1000 });
    await p.gone(".running-jobs", null);
    await openConfirmations(p, s);
    await p.find(TAB, "W QRZ: 2", { timeout: 20000 });
    // The three logged while it ran are not in the comparison, and still wait to be sent.
    await p.find(`${TAB} button`, `Wyślij nowe (${CALLS.length})`, { timeout: 20000, enabled: true });
    await p.shot("long-work-qrz-result");
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.equal(rows.value.total, CALLS.length, JSON.stringify(rows.value.rows.map((r) => r.variants[0].change.qso.call)));
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});

test("a LoTW upload through a TQSL that takes 20 s: three contacts logged by Enter meanwhile, then what was sent", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("long-lotw");
  const root = join(f.root, "host");
  lotwAccount(root, LOTW_PASSWORD);
  // The stand-in marks its run, takes its time as a slow TQSL signs and uploads, and answers 0.
  const standIn = join(f.root, "stand-in");
  mkdirSync(standIn, { recursive: true });
  const program = join(standIn, "tqsl");
  const running = join(standIn, "running");
  writeFileSync(program, `#!/bin/sh
: > "${running}"
sleep ${HOLD_SECONDS}
rm -f "${running}"
exit 0
`);
  chmodSync(program, 0o755);
  const tqsldir = join(f.root, "tqsldir");
  mkdirSync(tqsldir, { recursive: true });
  writeFileSync(join(tqsldir, "station_data"), `<StationDataFile><StationData name="Home"><CALL>SP5ABC</CALL></StationData></StationDataFile>\n`);
  const ca = makeCa(join(f.root, "ca"), ["lotw.test"]);
  const host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=lotw.test:${host.port}\nlotw_host=lotw.test\n`);
  const dialogs = new Dialogs(f.root);
  const env = { KELVORN_TEST_NETWORK: seam, KELVORN_TEST_DIALOGS: dialogs.folder, TQSLDIR: tqsldir, PATH: `${standIn}:${f.bin}:${process.env.PATH}` };
  const { s, keyring, logbook, operating } = await startLogging(f, env, "LoTW w tle").catch((e) => {
    host.stop();
    throw e;
  });
  const p = new Page(s);
  try {
    const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call: "DL1AAA" }, expected_operating: operating });
    assert.ok(logged.ok, JSON.stringify(logged));
    assert.ok((await request(s, "set_lotw", { user: "sp5abc", password: LOTW_PASSWORD })).ok);
    const picking = s.invoke("pick_tqsl", { logbook, hamlib: false });
    await dialogs.answer("open_file", program);
    const picked = await picking;
    assert.ok(picked.ok, JSON.stringify(picked));
    assert.ok((await request(s, "set_tqsl", { path: picked.value.selection })).ok);
    await showPage(s, p);

    await openConfirmations(p, s);
    await p.clickOn(`${D} .tab-bar button`, "LoTW");
    await p.clickOn(`${TAB} button`, "Wyślij nowe (1)", { timeout: 20000 });
    await eventually(() => existsSync(running), "TQSL runs", 20000);
    await p.clickOn(`${D} .modal-head button`, null);
    await p.gone(D, null);
    await p.find(".running-jobs", "W toku: LoTW");

    await logThreeByEnter(p, s, logbook, () => existsSync(running), "the LoTW upload");

    await p.find(".notice", "LoTW: zakończone. Wynik jest w oknie Potwierdzenia.", { timeout: (HOLD_SECONDS + 30) * 1000 });
    await p.gone(".running-jobs", null);
    await openConfirmations(p, s);
    await p.find(TAB, "SP5ABC: wysłano 1", { timeout: 20000 });
    // The three logged meanwhile wait for the next upload.
    await p.find(`${TAB} button`, `Wyślij nowe (${CALLS.length})`, { timeout: 20000 });
    await p.shot("long-work-lotw-result");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});

test("an import of 100,000 contacts: three contacts logged by Enter meanwhile, then the import's count", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const N = 100_000;
  const { file, dialogs, s, keyring, logbook } = await startWithFile("long-import", N, "Import w tle");
  const p = new Page(s);
  try {
    await showPage(s, p);
    await startImport(p, dialogs, file, { progress: true });
    const importing = async () => (await s.script("return document.querySelector('.running-jobs')?.textContent ?? ''")).includes("Pliki");
    // The progress stays in sight in the status bar once the dialog is closed.
    await p.find(".running-jobs", "%", { timeout: 60000 });

    await logThreeByEnter(p, s, logbook, importing, "the import");

    await p.find(".notice", "Zaimportowano", { timeout: 600000 });
    await p.gone(".running-jobs", null);
    const notice = await s.script("return document.querySelector('.notice').textContent");
    assert.match(notice.replace(/\s/g, ""), /Zaimportowano100000łączności\./, notice);
    await p.shot("long-work-import-done");
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 1 });
    assert.equal(rows.value.total, N + CALLS.length);
  } finally {
    await s.end();
    await keyring.stop();
  }
});
