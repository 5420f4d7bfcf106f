// The confirmation services' screens in the real window, driven as an operator
// drives them: the LoTW tab sends through the TQSL stand-in and fetches the test
// host's report, the banner on Decisions and the status button follow, and the
// banner reopens the tab with the kept report. Loopback only (offline.sh): the
// services are the window test host behind the test CA.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, folders, lotwAccount, holding, keyringEntries, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { CONTROL, NO_KEYS, Page, eventually, request, sameShape } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
// Distinctive, with characters outside ASCII, so its bytes are found wherever they go.
const PASSWORD = "Ąkonto-€-lotw-7731";

const field = (name, value) => `<${name}:${Buffer.byteLength(value)}>${value}\n`;
function record(call, start, extra = "") {
  return field("STATION_CALLSIGN", "SP5ABC") + field("CALL", call) + field("BAND", "20M") + field("MODE", "FT8") +
    field("QSO_DATE", start.slice(0, 10).replaceAll("-", "")) + field("TIME_ON", start.slice(11, 19).replaceAll(":", "")) +
    field("QSL_RCVD", "Y") + field("QSLRDATE", "20261202") + field("APP_LoTW_RXQSL", "2026-12-02 10:00:00") + extra + "<eor>\n";
}

const CONTACTS = [
  ["DL1AAA", "2026-12-01T10:00:00Z"],
  ["DL2BBB", "2026-12-01T10:20:00Z"],
  // Minutes apart with one call, band and mode: a record between them fits both.
  ["OK1CCC", "2026-12-01T11:00:00Z"],
  ["OK1CCC", "2026-12-01T11:04:00Z"],
];

test("LoTW from the confirmations dialog: send, fetch, the banner, the status button and the kept report", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("confirmations");
  const root = join(f.root, "host");
  lotwAccount(root, PASSWORD);
  // The TQSL stand-in: records each run's arguments, answers 0.
  const standIn = join(f.root, "stand-in");
  mkdirSync(join(standIn, "runs"), { recursive: true });
  const program = join(standIn, "tqsl");
  writeFileSync(program, `#!/bin/sh
n=$(ls "${standIn}/runs" | wc -l)
{ printf '%s\\000' "$0"; for a in "$@"; do printf '%s\\000' "$a"; done; } > "${standIn}/runs/$n"
exit 0
`);
  chmodSync(program, 0o755);
  // Two locations of one call: none is proposed, the operator chooses.
  const tqsldir = join(f.root, "tqsldir");
  mkdirSync(tqsldir, { recursive: true });
  writeFileSync(join(tqsldir, "station_data"),
    `<StationDataFile><StationData name="Home"><CALL>SP5ABC</CALL></StationData><StationData name="Park"><CALL>SP5ABC</CALL></StationData></StationDataFile>\n`);

  const ca = makeCa(join(f.root, "ca"), ["lotw.test"]);
  const hostLog = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, hostLog);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=lotw.test:${host.port}\nlotw_host=lotw.test\n`);
  const keyring = await startKeyring(f);
  const dialogs = new Dialogs(f.root);
  const s = await Session.start(f, {
    HOME: keyring.home, KELVORN_TEST_NETWORK: seam, KELVORN_TEST_DIALOGS: dialogs.folder, TQSLDIR: tqsldir,
    PATH: `${standIn}:${f.bin}:${process.env.PATH}`,
  }, PRODUCT);
  const p = new Page(s);
  const d = "dialog.confirmations";
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "Potwierdzenia", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    for (const [call, start_utc] of CONTACTS) {
      const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call, start_utc }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }
    const identities = keyringEntries();
    // The account and the program, as the account section of Settings sends them.
    const account = await request(s, "set_lotw", { user: "sp5abc", password: PASSWORD });
    assert.ok(account.ok, JSON.stringify(account));
    assert.equal(keyringEntries(), identities + 1, "one keyring entry for the password");
    const logbook = (await s.invoke("logbooks")).value.find((e) => e.active).id;
    const picking = s.invoke("pick_tqsl", { logbook, hamlib: false });
    await dialogs.answer("open_file", program);
    const picked = await picking;
    assert.ok(picked.ok, JSON.stringify(picked));
    const chosen = await request(s, "set_tqsl", { path: picked.value.selection });
    assert.ok(chosen.ok, JSON.stringify(chosen));

    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".logbook-button", null);

    // Palette → Potwierdzenia: the LoTW tab, the location chosen, then the send.
    await p.keys(await p.find(".entry .field.call input"), `${CONTROL}k${NO_KEYS}`);
    await p.type(await p.find(".palette-input"), "potw");
    await p.clickOn(".palette-list [role=option]", "Potwierdzenia");
    await p.find(d, "Konto LoTW: SP5ABC", { timeout: 20000 });
    await p.find(`${d} button`, "Wyślij nowe (0)");
    await p.choose(await p.find(`${d} .lotw-locations select`), "Home");
    await p.clickOn(`${d} button`, "Wyślij nowe (4)");
    await p.find(d, "SP5ABC: wysłano 4", { timeout: 30000 });
    const runs = readdirSync(join(standIn, "runs"));
    assert.equal(runs.length, 1, "the stand-in ran once");
    const argv = readFileSync(join(standIn, "runs", runs[0]), "latin1").split("\0").filter(Boolean);
    assert.deepEqual(argv.slice(6, 8), ["-l", "Home"], JSON.stringify(argv));
    await p.find(`${d} button`, "Wyślij nowe (0)", { timeout: 20000 });

    // The report: one confirmed, one unpaired, one loose, one ambiguous and one unreadable record.
    const report = "ARRL Logbook of the World Status Report\n" + field("APP_LoTW_LASTQSL", "2026-12-02 10:00:00") + "<eoh>\n" +
      record("DL1AAA", CONTACTS[0][1]) + record("EA1XYZ", "2026-12-01T09:00:00Z") + record("DL2BBB/P", CONTACTS[1][1]) +
      record("OK1CCC", "2026-12-01T11:02:00Z") + field("CALL", "G4UNR") + field("BAND", "20M") + "<eor>\n" + "<APP_LoTW_EOF>\n";
    writeFileSync(join(root, "lotw", "report"), report);
    await p.clickOn(`${d} button`, "Pobierz potwierdzenia");
    await p.find(d, "Nowe potwierdzenia: 2", { timeout: 30000 });
    await p.clickOn(`${d} summary`, "Do sprawdzenia (4)");
    for (const text of [
      "Niejednoznaczne dopasowania (1)",
      "OK1CCC · 2026-12-01 11:02:00 UTC · 20m FT8 → OK1CCC · 2026-12-01 11:00:00 UTC · 20m FT8 / OK1CCC · 2026-12-01 11:04:00 UTC · 20m FT8",
      "Bez pary w logu (1)",
      "SP5ABC ↔ EA1XYZ · 2026-12-01 09:00 UTC · 20m FT8",
      "Sparowane bez /P (1)",
      "DL2BBB ← DL2BBB/P · 2026-12-01 10:20 UTC · 20m FT8",
      "Nieczytelne rekordy z LoTW (1)",
    ])
      await p.find(`${d} .review-parts`, text);
    await p.shot("confirmations-lotw-pl");
    await p.clickOn(`${d} .modal-head button`, null);
    await p.gone(d, null);

    // Decisions shows the banner, the status bar the service in sync.
    await p.clickOn(".nav-item", "Do decyzji");
    await p.find(".reviews-banner li", "LoTW 4 do sprawdzenia", { timeout: 20000 });
    await p.find(".status-bar .service-status", "LoTW zsynchronizowane", { timeout: 20000 });
    await p.clickOn(".reviews-banner button", "Otwórz LoTW →");
    await p.find(d, "Z ostatniego pobrania, ", { timeout: 20000 });
    await p.clickOn(`${d} summary`, "Do sprawdzenia (4)");
    await p.find(`${d} .review-parts`, "SP5ABC ↔ EA1XYZ · 2026-12-01 09:00 UTC · 20m FT8");
    await p.clickOn(`${d} .modal-head button`, null);
    await p.gone(d, null);

    // In English and dark, through the status button.
    await s.script("localStorage.setItem('kelvorn.language', 'en'); localStorage.setItem('kelvorn.theme', 'dark'); location.reload()");
    await s.waitReady();
    await p.clickOn(".status-bar .service-status", "LoTW in sync", { timeout: 20000 });
    await p.find(d, "From the last download, ", { timeout: 20000 });
    await p.clickOn(`${d} summary`, "To check (4)");
    await p.shot("confirmations-lotw-en");
    await p.clickOn(`${d} .modal-head button`, null);

    // The real answers have every member the screens' fixtures rely on.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const problems = [];
    const check = async (command, args, fixture) => {
      const a = await request(s, command, args);
      assert.ok(a.ok, `${command}: ${JSON.stringify(a)}`);
      sameShape(a.value, fixture, command, problems);
      return a.value;
    };
    await check("lotw_accounts", {}, fx.lotwAccounts());
    await check("lotw_sending", {}, fx.lotwSending());
    const kept = await check("review", { service: "lotw" }, fx.review(fx.lotwReceived(), 4));
    assert.equal(kept.count, 4);
    for (const list of ["ambiguous", "unpaired", "loose", "unreadable"]) assert.ok(kept.answer[list].length > 0, `the kept ${list} list is not empty`);
    await check("reviews", {}, { lotw: fx.reviews().lotw });
    await check("lotw_send", { locations: { SP5ABC: "Home" } }, []);
    await check("lotw_receive", { everything: true }, fx.lotwReceived());
    await check("eqsl_accounts", {}, []);
    await check("eqsl_waiting", {}, fx.eqslWaiting());
    await check("qrz_accounts", {}, []);
    await check("qrz_waiting", {}, fx.qrzWaiting());
    const ids = (await request(s, "rows", { page: "active", sort: "time", limit: 10 })).value.rows.map((r) => r.id);
    await check("mark_confirmation", { selection: { ids: ids.slice(0, 1) }, channels: ["eqsl"], date: "2026-12-03", dry_run: true }, fx.markAnswer(1));
    sameShape((await s.invoke("configured_hosts")).value, fx.configuredHosts(), "configured_hosts", problems);
    assert.deepEqual(problems, [], problems.join("\n"));

    // The password went to the keyring only.
    assert.equal(keyringEntries(), identities + 1, "still one keyring entry for the password");
    assert.ok(!readFileSync(hostLog, "utf8").includes(PASSWORD), "the host's log names no password");
    assert.deepEqual([...holding(f.data, PASSWORD), ...holding(f.config, PASSWORD), ...holding(f.cache, PASSWORD), ...holding(f.kelvorn, PASSWORD)], [], "no file holds it");
    assert.ok(!s.stderr().includes(PASSWORD), "no line of the captured output holds it");
    const storage = await s.script("return JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)])");
    assert.ok(!storage.includes(PASSWORD), "no web-storage item holds it");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});

test("eQSL from the confirmations dialog: send and fetch; then a card marked by hand from the Log", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const EQSL_PASSWORD = "Ąeqsl-€-hasło-5512";
  const f = folders("confirmations-eqsl");
  const root = join(f.root, "host");
  mkdirSync(join(root, "eqsl"), { recursive: true });
  writeFileSync(join(root, "eqsl", "user"), "SP5ABC");
  writeFileSync(join(root, "eqsl", "password"), EQSL_PASSWORD);
  const ca = makeCa(join(f.root, "ca"), ["www.eqsl.test", "eqsl.test"]);
  const host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=www.eqsl.test:${host.port}\nhost=eqsl.test:${host.port}\neqsl_host=www.eqsl.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  const p = new Page(s);
  const d = "dialog.confirmations";
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "eQSL", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    const connected = await request(s, "set_eqsl", { user: "sp5abc", password: EQSL_PASSWORD, nickname: "Home" });
    assert.ok(connected.ok, JSON.stringify(connected));
    for (const [call, start_utc] of CONTACTS.slice(0, 3)) {
      const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call, start_utc }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.confirmationsTab', 'eqsl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".logbook-button", null);

    // The status button, then the stored eQSL tab: send what waits.
    await p.clickOn(".status-bar .service-status", "eQSL: 3 do wysłania", { timeout: 20000 });
    await p.find(d, "Konto eQSL: SP5ABC · QTH Home", { timeout: 20000 });
    await p.clickOn(`${d} button`, "Wyślij nowe (3)");
    await p.find(d, "Wysłano: 3", { timeout: 30000 });
    await p.find(`${d} button`, "Wyślij nowe (0)", { timeout: 20000 });
    const uploads = readFileSync(join(root, "eqsl", "uploads"), "utf8").trim().split("\n");
    assert.deepEqual(uploads, [["SP5ABC", Buffer.from(EQSL_PASSWORD).toString("hex"), "3"].join("\t")], "the password the keyring holds");

    // The inbox: cards of two contacts and one of a station not in the log.
    let inbox = "eQSL inbox\n<EOH>\n";
    for (const [call, start] of [...CONTACTS.slice(0, 2), ["EA1XYZ", "2026-12-01T09:00:00Z"]])
      inbox += field("CALL", call) + field("QSO_DATE", start.slice(0, 10).replaceAll("-", "")) + field("TIME_ON", start.slice(11, 16).replaceAll(":", "")) +
        field("BAND", "20M") + field("MODE", "FT8") + field("QSL_SENT_VIA", "E") + field("EQSL_QSLRDATE", "20261202") + "<EOR>\n";
    writeFileSync(join(root, "eqsl", "inbox.adi"), inbox);
    await p.clickOn(`${d} button`, "Pobierz potwierdzenia");
    await p.find(d, "Nowe potwierdzenia: 2", { timeout: 30000 });
    await p.clickOn(`${d} summary`, "Do sprawdzenia (1)");
    await p.find(`${d} .review-parts`, "EA1XYZ · 2026-12-01 09:00 UTC · 20m FT8");
    await p.shot("confirmations-eqsl-pl");
    await p.clickOn(`${d} .modal-head button`, null);
    await p.gone(d, null);

    // By hand: the Log's ticked contact gets a card received through the bureau.
    await p.clickOn(".nav-item", "Dziennik");
    await p.find("tr[data-id]", "OK1CCC");
    const row = await p.find("tr[data-id]", "OK1CCC");
    await p.click(await s.script("return arguments[0].querySelector('input[type=checkbox]')", [row]));
    await p.clickOn(".toolbar button", "Potwierdź…");
    await p.find(`${d} .tab-bar button[aria-pressed=true]`, "Ręcznie");
    await p.click(await p.inputIn(`${d} label.switch`, "Karta QSL otrzymana"));
    await p.find(d, "1 łączność dostanie „Karta QSL otrzymana” · przez biuro z tą datą.", { timeout: 20000 });
    await p.clickOn(`${d} button`, "Oznacz 1 łączność");
    await p.find(d, "Oznaczono „Karta QSL otrzymana” · przez biuro: 1 łączność.", { timeout: 20000 });
    await p.find(d, "Zaznaczone łączności już mają „Karta QSL otrzymana” · przez biuro.", { timeout: 20000 });
    assert.equal(await s.script("return localStorage.getItem('kelvorn.cardVia')"), "bureau");
    const rows = (await request(s, "rows", { page: "active", sort: "time", limit: 10 })).value.rows;
    const marked = rows.map((r) => r.variants[0].change.qso).find((q) => q.call === "OK1CCC");
    assert.equal(marked.fields?.QSL_RCVD, "Y", JSON.stringify(marked));
    assert.equal(marked.fields?.QSL_RCVD_VIA, "B", JSON.stringify(marked));
    await p.clickOn(`${d} .modal-head button`, null);

    // The real eQSL answers have what the screens' fixtures rely on.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const problems = [];
    const check = async (command, args, fixture) => {
      const a = await request(s, command, args);
      assert.ok(a.ok, `${command}: ${JSON.stringify(a)}`);
      sameShape(a.value, fixture, command, problems);
      return a.value;
    };
    await check("eqsl_accounts", {}, fx.eqslAccounts());
    await check("eqsl_waiting", {}, fx.eqslWaiting());
    const kept = await check("review", { service: "eqsl" }, fx.review(fx.eqslReceived(), 1));
    assert.ok(kept.answer.unpaired.length > 0, JSON.stringify(kept));
    await check("eqsl_receive", {}, fx.eqslReceived());
    await check("eqsl_send", {}, fx.eqslOutcome({ rejected: [] }));
    assert.deepEqual(problems, [], problems.join("\n"));
    assert.ok(!s.stderr().includes(EQSL_PASSWORD), "no line of the captured output holds the password");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});

test("QRZ on the whole log from the confirmations dialog: compare, import what the log lacks, send what QRZ lacks", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const KEY = "7Q2F-9K1M-ZX44-PLQA";
  const line = (call, start, status) =>
    ["SP5ABC", call, start.slice(0, 10).replaceAll("-", ""), start.slice(11, 19).replaceAll(":", ""), "20m", "FT8", status].join("\t") + "\n";
  const f = folders("confirmations-qrz");
  const root = join(f.root, "host");
  mkdirSync(join(root, "qrz"), { recursive: true });
  writeFileSync(join(root, "qrz", "key"), KEY);
  // QRZ holds the first contact, confirmed, and two the log lacks.
  writeFileSync(join(root, "qrz", "records"),
    line("DL1AAA", CONTACTS[0][1], "C") + line("K1ABC", "2026-11-02T10:00:00Z", "N") + line("JA1XYZ", "2026-11-03T11:30:00Z", "C"));
  const ca = makeCa(join(f.root, "ca"), ["qrz.test"]);
  const hostLog = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, hostLog);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nqrz_host=qrz.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  const p = new Page(s);
  const d = "dialog.confirmations";
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "QRZ", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    assert.ok((await request(s, "set_qrz", { call: "SP5ABC", key: KEY })).ok);
    for (const [call, start_utc] of CONTACTS.slice(0, 2)) {
      const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call, start_utc }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.confirmationsTab', 'qrz'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".logbook-button", null);
    await p.keys(await p.find(".entry .field.call input"), `${CONTROL}k${NO_KEYS}`);
    await p.type(await p.find(".palette-input"), "qrz");
    await p.clickOn(".palette-list [role=option]", "Potwierdzenia");
    await p.find(d, "Dziennik QRZ: SP5ABC", { timeout: 20000 });
    await p.find(`${d} button`, "Wyślij nowe (2)");

    // The check: the whole log compared, its lists shown.
    await p.clickOn(`${d} button`, "Pobierz potwierdzenia");
    await p.find(d, "W QRZ: 3 · Potwierdzone: 1", { timeout: 30000 });
    await p.find(`${d} button`, "Wyślij nowe (1)");
    await p.clickOn(`${d} summary`, "Do sprawdzenia (2)");
    await p.find(`${d} .review-parts`, "Tylko w QRZ (2)");
    await p.find(`${d} .review-parts`, "JA1XYZ · 2026-11-03 11:30 UTC · 20m FT8");
    await p.shot("confirmations-qrz-pl");
    await p.clickOn(`${d} .review-parts button`, "Dodaj do dziennika (2)");
    await p.find(d, "Dodano do dziennika: 2 łączności.", { timeout: 30000 });
    await p.gone(`${d} .review-part`, "Tylko w QRZ");
    // Send: compared again, then the one QRZ lacks goes up; the count turns to 0.
    await p.clickOn(`${d} button`, "Wyślij nowe (1)");
    await p.find(d, "w QRZ, czeka na potwierdzenie: 1", { timeout: 30000 });
    await p.find(`${d} button`, "Wyślij nowe (0)", { timeout: 20000 });
    const inserts = readFileSync(hostLog, "utf8").split("\n")
      .filter((l) => l.startsWith("/api\t") && Buffer.from(l.split("\t")[6] ?? "", "hex").toString().includes("ACTION=INSERT"));
    assert.equal(inserts.length, 1, "one INSERT");
    assert.ok(Buffer.from(inserts[0].split("\t")[6], "hex").toString().includes("DL2BBB"), "of the contact QRZ lacked");
    await p.clickOn(`${d} .modal-head button`, null);
    await p.gone(d, null);
    const rows = JSON.stringify((await request(s, "rows", { page: "active", sort: "time", limit: 10 })).value);
    for (const call of ["K1ABC", "JA1XYZ"]) assert.ok(rows.includes(call), `${call} imported`);

    // The real QRZ answers have what the screens' fixtures rely on.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const problems = [];
    const check = async (command, args, fixture) => {
      const a = await request(s, command, args);
      assert.ok(a.ok, `${command}: ${JSON.stringify(a)}`);
      sameShape(a.value, fixture, command, problems);
      return a.value;
    };
    await check("qrz_accounts", {}, fx.qrzAccounts());
    await check("qrz_waiting", {}, fx.qrzWaiting());
    writeFileSync(join(root, "qrz", "records"), readFileSync(join(root, "qrz", "records"), "utf8") + line("F5ZZZ", "2026-11-04T08:00:00Z", "N"));
    const compared = await check("qrz_compare", {}, fx.comparison());
    assert.ok(compared.not_in_log.length > 0, JSON.stringify(compared));
    await check("review", { service: "qrz" }, fx.review(fx.comparison(), 1));
    await check("qrz_import_missing", { activity: null }, { added: 1 });
    const ids = JSON.parse(rows).rows.map((r) => r.id);
    await check("qrz_confirm", { ids: ids.slice(0, 1), upload: false }, [fx.qrzOutcome(fx.IDS.a, "DL1AAA", "confirmed", "")]);
    await check("qrz_trash_spares", { groups: [] }, { trashed: 0 });
    assert.deepEqual(problems, [], problems.join("\n"));
    assert.ok(!s.stderr().includes(KEY), "no line of the captured output holds the key");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});
