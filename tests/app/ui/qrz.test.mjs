// The QRZ logbook in the real window, end to end through desktop_request: the
// logbook API is the window runs' test host (as qrz.test, reached through the
// test network settings), the key goes to a private keyring, and the host sees
// the key the product read back from it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { folders, holding, keyringEntries, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const KEY = "7Q2F-9K1M-ZX44-PLQA";

// A record line of the test host's QRZ logbook.
function line(call, start, status) {
  return ["SP5ABC", call, start.slice(0, 10).replaceAll("-", ""), start.slice(11, 19).replaceAll(":", ""), "20m", "FT8", status].join("\t") + "\n";
}

test("connect a QRZ logbook, check three contacts, send the missing two", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("qrz");
  const root = join(f.root, "host");
  mkdirSync(join(root, "qrz"), { recursive: true });
  writeFileSync(join(root, "qrz", "key"), KEY);
  writeFileSync(join(root, "qrz", "records"), "");
  const ca = makeCa(join(f.root, "ca"), ["qrz.test"]);
  const hostLog = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, hostLog);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nqrz_host=qrz.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "QRZ", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    const identities = keyringEntries();

    // 1. The key, tried with QRZ and kept in the keyring only.
    const connected = await request(s, "set_qrz", { call: "sp5abc", key: KEY });
    assert.ok(connected.ok, JSON.stringify(connected));
    assert.equal(keyringEntries(), identities + 1, "one new keyring entry");
    const ids = [];
    for (const call of ["DL1AAA", "DL2BBB", "DL3CCC"]) {
      const id = crypto.randomUUID();
      const logged = await request(s, "log_entry", { id, entry: { call }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
      ids.push(id);
    }
    // QRZ holds the first, confirmed.
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.ok(rows.ok, JSON.stringify(rows));
    // The start nearest the call in the answer, whatever the rows' shape.
    const text = JSON.stringify(rows.value);
    const at = text.indexOf("DL1AAA");
    const starts = [...text.matchAll(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/g)];
    assert.ok(at >= 0 && starts.length > 0, text.slice(0, 500));
    const start = starts.reduce((a, b) => (Math.abs(b.index - at) < Math.abs(a.index - at) ? b : a))[0];
    writeFileSync(join(root, "qrz", "records"),
      ["SP5ABC", "DL1AAA", start.slice(0, 10).replaceAll("-", ""), start.slice(11).replaceAll(":", ""), "20m", "FT8", "C"].join("\t") + "\n");

    // 2. Three wait for upload.
    const waiting = await request(s, "qrz_waiting", {});
    assert.deepEqual(waiting.value, { waiting: 3 });

    // 3. The check: one confirmed, two missing.
    const checked = await request(s, "qrz_confirm", { ids, upload: false });
    assert.ok(checked.ok, JSON.stringify(checked));
    const status = Object.fromEntries(checked.value.map((o) => [o.id, o.status]));
    assert.deepEqual([status[ids[0]], status[ids[1]], status[ids[2]]], ["confirmed", "missing", "missing"]);

    // 4. The two missing go up.
    const sent = await request(s, "qrz_send_missing", { ids: ids.slice(1) });
    assert.ok(sent.ok, JSON.stringify(sent));
    assert.deepEqual(sent.value.map((o) => o.status), ["waiting", "waiting"]);
    const log = readFileSync(hostLog, "utf8");
    const inserts = log.split("\n").filter((l) => l.startsWith("/api\t") && Buffer.from(l.split("\t")[6] ?? "", "hex").toString().includes("ACTION=INSERT"));
    assert.equal(inserts.length, 2, "two INSERTs");
    // The host saw the key the product read back from the keyring.
    assert.ok(Buffer.from(inserts[0].split("\t")[6], "hex").toString().includes(`KEY=${KEY}`));

    // 5. Nothing waits any more.
    assert.deepEqual((await request(s, "qrz_waiting", {})).value, { waiting: 0 });
    assert.deepEqual(holding(f.data ?? f.root, KEY).filter((p) => p.includes("kelvorn.sqlite3")), [], "no database file holds the key");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});

test("compare the whole QRZ logbook, review it, import what the log lacks", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("qrz-compare");
  const root = join(f.root, "host");
  mkdirSync(join(root, "qrz"), { recursive: true });
  writeFileSync(join(root, "qrz", "key"), KEY);
  // Two records the log lacks, on days of their own.
  writeFileSync(join(root, "qrz", "records"), line("K1ABC", "2024-05-02T10:00:00", "N") + line("JA1XYZ", "2024-05-03T11:30:00", "C"));
  const ca = makeCa(join(f.root, "ca"), ["qrz.test"]);
  const host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nqrz_host=qrz.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "QRZ compare", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    assert.ok((await request(s, "set_qrz", { call: "SP5ABC", key: KEY })).ok);
    const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call: "DL1AAA" }, expected_operating: set.value.operating });
    assert.ok(logged.ok, JSON.stringify(logged));

    const compared = await request(s, "qrz_compare", {});
    assert.ok(compared.ok, JSON.stringify(compared));
    assert.equal(compared.value.remote, 2);
    assert.equal(compared.value.not_in_log_count, 2);
    assert.deepEqual(compared.value.not_in_log.map((a) => a.call), ["JA1XYZ", "K1ABC"], "newest first");
    assert.equal(compared.value.not_in_qrz.length, 1);

    // The kept report and the snapshot's count agree.
    const reviewed = await request(s, "review", { service: "qrz" });
    assert.ok(reviewed.ok, JSON.stringify(reviewed));
    assert.deepEqual(reviewed.value.answer, compared.value);
    const snapshot = await request(s, "snapshot", {});
    assert.ok(snapshot.ok, JSON.stringify(snapshot));
    assert.equal(snapshot.value.counts.review, reviewed.value.count);
    assert.equal(reviewed.value.count, 2);

    const imported = await request(s, "qrz_import_missing", {});
    assert.deepEqual(imported.value, { added: 2 }, JSON.stringify(imported));
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    assert.ok(rows.ok, JSON.stringify(rows));
    const text = JSON.stringify(rows.value);
    for (const call of ["DL1AAA", "K1ABC", "JA1XYZ"]) assert.ok(text.includes(call), `${call} listed: ${text.slice(0, 400)}`);
    assert.equal((await request(s, "review", { service: "qrz" })).value.count, 0);
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});
