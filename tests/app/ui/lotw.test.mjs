// LoTW in the real window, end to end through desktop_request: the report is
// the window runs' test host (as lotw.test, reached through the test network
// settings), the password goes to a private keyring, and the host answers only
// the password the product read back from it. The stand-in for TQSL is first
// on the product's PATH and is then chosen through the scripted file dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, folders, lotwAccount, holding, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const PASSWORD = "w1ndow-pass&word=42";

function field(name, value) {
  return `<${name}:${Buffer.byteLength(value)}>${value}\n`;
}

test("a LoTW account, the upload through the stand-in, the report download", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("lotw");
  const root = join(f.root, "host");
  lotwAccount(root, PASSWORD);
  // The stand-in: records each run's arguments, answers 0.
  const standIn = join(f.root, "stand-in");
  mkdirSync(join(standIn, "runs"), { recursive: true });
  const program = join(standIn, "tqsl");
  writeFileSync(program, `#!/bin/sh
n=$(ls "${standIn}/runs" | wc -l)
{ printf '%s\\000' "$0"; for a in "$@"; do printf '%s\\000' "$a"; done; } > "${standIn}/runs/$n"
exit 0
`);
  chmodSync(program, 0o755);
  const tqsldir = join(f.root, "tqsldir");
  mkdirSync(tqsldir, { recursive: true });
  writeFileSync(join(tqsldir, "station_data"), `<StationDataFile><StationData name="Home"><CALL>SP5ABC</CALL></StationData></StationDataFile>\n`);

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
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "LoTW", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    for (const call of ["DL1AAA", "DL2BBB"]) {
      const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }

    // 1. The account, then the program chosen in the file dialog.
    const account = await request(s, "set_lotw", { user: "sp5abc", password: PASSWORD });
    assert.ok(account.ok, JSON.stringify(account));
    const found = await request(s, "lotw_sending", {});
    assert.ok(found.ok, JSON.stringify(found));
    assert.equal(found.value.tqsl, program, "the stand-in is found on PATH");
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const picking = s.invoke("pick_tqsl", { logbook, hamlib: false });
    await dialogs.answer("open_file", program);
    const picked = await picking;
    assert.ok(picked.ok, JSON.stringify(picked));
    assert.equal(picked.value.path, program, "the chosen path is shown");
    assert.notEqual(picked.value.selection, program, "the page holds a token, not the path");
    const chosen = await request(s, "set_tqsl", { path: picked.value.selection });
    assert.ok(chosen.ok, JSON.stringify(chosen));

    // 2. What waits, with the program and the location proposed.
    const sending = await request(s, "lotw_sending", {});
    assert.equal(sending.value.tqsl, program);
    assert.equal(sending.value.chosen, program);
    assert.deepEqual(sending.value.calls, [{ call: "SP5ABC", location: "Home", waiting: 2 }]);

    // 3. One stand-in run for the one call.
    const sent = await request(s, "lotw_send", { locations: { SP5ABC: "Home" } });
    assert.ok(sent.ok, JSON.stringify(sent));
    assert.deepEqual(sent.value, [{ call: "SP5ABC", error: null, location: "Home", not_sent: null, reason: null, sent: 2, skipped: false }]);
    assert.equal(readdirSync(join(standIn, "runs")).length, 1);
    const argv = readFileSync(join(standIn, "runs", "0"), "latin1").split("\0").filter(Boolean);
    assert.deepEqual(argv.slice(1, 8), ["-d", "-q", "-u", "-a", "compliant", "-l", "Home"]);
    assert.ok(!existsSync(argv[8]), "the upload file is gone");

    // 4. The report confirms both.
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    const contacts = rows.value.rows.map((r) => r.variants[0].change.qso);
    let report = "ARRL Logbook of the World Status Report\n" + field("APP_LoTW_LASTQSL", "2024-05-03 08:00:00") + "<eoh>\n";
    for (const q of contacts) {
      report += field("STATION_CALLSIGN", "SP5ABC") + field("CALL", q.call) + field("BAND", "20M") + field("MODE", "FT8") +
        field("QSO_DATE", q.start_utc.slice(0, 10).replaceAll("-", "")) + field("TIME_ON", q.start_utc.slice(11, 19).replaceAll(":", "")) +
        field("QSL_RCVD", "Y") + field("QSLRDATE", "20240502") + field("APP_LoTW_RXQSL", "2024-05-02 10:00:00") + "<eor>\n";
    }
    writeFileSync(join(root, "lotw", "report"), report + "<APP_LoTW_EOF>\n");
    const received = await request(s, "lotw_receive", {});
    assert.ok(received.ok, JSON.stringify(received));
    assert.equal(received.value.confirmed, 2, JSON.stringify(received.value));
    const accounts = await request(s, "lotw_accounts", {});
    assert.deepEqual(accounts.value, [{ since: "2024-05-03 08:00:00", user: "SP5ABC" }]);
    assert.ok(readFileSync(hostLog, "utf8").includes("/lotwuser/lotwreport.adi"));
    assert.deepEqual(holding(f.data ?? f.root, PASSWORD).filter((p) => p.includes("kelvorn.sqlite3")), [], "no database file holds the password");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});
