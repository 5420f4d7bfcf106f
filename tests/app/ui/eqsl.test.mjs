// eQSL in the real window, end to end through desktop_request: the eQSL site is
// the window runs' test host (as www.eqsl.test and eqsl.test, reached through
// the test network settings), the password goes to a private keyring, and the
// host sees the password the product read back from it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { folders, holding, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const PASSWORD = "Wq4 e&Qs%l#Kr";

const field = (name, value) => `<${name}:${Buffer.byteLength(value)}>${value}`;

test("connect eQSL, send two contacts, receive their cards, disconnect", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("eqsl");
  const root = join(f.root, "host");
  mkdirSync(join(root, "eqsl"), { recursive: true });
  writeFileSync(join(root, "eqsl", "user"), "SP5ABC");
  writeFileSync(join(root, "eqsl", "password"), PASSWORD);
  const ca = makeCa(join(f.root, "ca"), ["www.eqsl.test", "eqsl.test"]);
  const hostLog = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, hostLog);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=www.eqsl.test:${host.port}\nhost=eqsl.test:${host.port}\neqsl_host=www.eqsl.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "eQSL", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));

    // 1. The account, its password in the keyring only.
    const connected = await request(s, "set_eqsl", { user: "sp5abc", password: PASSWORD, nickname: "Home" });
    assert.ok(connected.ok, JSON.stringify(connected));
    assert.deepEqual((await request(s, "eqsl_accounts", {})).value, [{ nickname: "Home", user: "SP5ABC" }]);
    for (const call of ["DL1AAA", "DL2BBB"]) {
      const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }
    assert.deepEqual((await request(s, "eqsl_waiting", {})).value, { other_station: 0, waiting: 2 });

    // 2. The upload: the host saw the password the product read from the keyring.
    const sent = await request(s, "eqsl_send", {});
    assert.ok(sent.ok, JSON.stringify(sent));
    assert.equal(sent.value.added, 2);
    const uploads = readFileSync(join(root, "eqsl", "uploads"), "utf8").trim().split("\n");
    assert.deepEqual(uploads, [["SP5ABC", Buffer.from(PASSWORD).toString("hex"), "2"].join("\t")]);
    assert.deepEqual((await request(s, "eqsl_waiting", {})).value, { other_station: 0, waiting: 0 });

    // 3. The inbox: a card of each contact, at the minute it was logged.
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.ok(rows.ok, JSON.stringify(rows));
    const text = JSON.stringify(rows.value);
    const starts = [...text.matchAll(/\d{4}-\d\d-\d\dT\d\d:\d\d/g)];
    assert.ok(starts.length > 0, text.slice(0, 500));
    const start = starts[0][0];
    let inbox = "eQSL inbox\n<EOH>\n";
    for (const call of ["DL1AAA", "DL2BBB"])
      inbox += field("CALL", call) + field("QSO_DATE", start.slice(0, 10).replaceAll("-", "")) +
        field("TIME_ON", start.slice(11).replaceAll(":", "")) + field("BAND", "20M") + field("MODE", "FT8") +
        field("QSL_SENT_VIA", "E") + field("EQSL_QSLRDATE", "20240502") + field("APP_EQSL_AG", "Y") + "<EOR>\n";
    writeFileSync(join(root, "eqsl", "inbox.adi"), inbox);
    const received = await request(s, "eqsl_receive", {});
    assert.ok(received.ok, JSON.stringify(received));
    assert.equal(received.value.cards, 2);
    assert.equal(received.value.confirmed, 2);
    const after = JSON.stringify((await request(s, "rows", { page: "active", sort: "time", limit: 10 })).value);
    assert.ok(after.includes("EQSL_QSL_RCVD"), after.slice(0, 800));
    const log = readFileSync(hostLog, "utf8").split("\n");
    const files = log.filter((l) => l.endsWith(".adi") || l.split("\t")[0].endsWith(".adi"));
    assert.equal(files.length, 1, "one inbox file fetched");
    assert.ok(!files[0].includes("Password"), "the file request carries no password");

    // 4. Disconnect.
    const cleared = await request(s, "clear_eqsl", { user: "SP5ABC" });
    assert.ok(cleared.ok, JSON.stringify(cleared));
    assert.deepEqual((await request(s, "eqsl_accounts", {})).value, []);
    assert.deepEqual(holding(f.data ?? f.root, PASSWORD).filter((p) => p.includes("kelvorn.sqlite3")), [], "no database file holds the password");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});
