// The confirmation service accounts in the real window, as a user sets them up
// in Settings: the QRZ logbook key is tried with the window runs' test host (as
// qrz.test), the eQSL and LoTW passwords are stored as typed, and all three go
// to a private keyring and nowhere else. TQSL is chosen through the scripted
// file dialog. Started through offline.sh: nothing leaves loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { Dialogs, folders, holding, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { Page, eventually, request, sameShape } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const KEY = "7Q2F-9K1M-ZX44-PLQA";
const EQSL_PASSWORD = "Ą€-eqsl-hasło-31";
const LOTW_PASSWORD = "Ą€-lotw-hasło-57";

// The secrets the keyring holds for the program, as secret-tool prints them.
function keyring() {
  const r = spawnSync("secret-tool", ["search", "--all", "service", "org.kelvorn.identity"], { encoding: "utf8" });
  const out = r.stdout + r.stderr;
  return { entries: out.split("\n").filter((l) => l.startsWith("attribute.account = ")).length, text: out };
}

test("connect QRZ, eQSL and LoTW in Settings, choose TQSL, disconnect eQSL; the secrets only in the keyring", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("accounts");
  const root = join(f.root, "host");
  mkdirSync(join(root, "qrz"), { recursive: true });
  writeFileSync(join(root, "qrz", "key"), KEY);
  writeFileSync(join(root, "qrz", "records"), "");
  const ca = makeCa(join(f.root, "ca"), ["qrz.test"]);
  const hostLog = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, hostLog);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nqrz_host=qrz.test\n`);
  // A TQSL stand-in that is not on PATH: only the dialog can name it.
  const program = join(f.root, "stand-in", "tqsl");
  mkdirSync(join(f.root, "stand-in"), { recursive: true });
  writeFileSync(program, "#!/bin/sh\nexit 0\n");
  chmodSync(program, 0o755);
  const tqsldir = join(f.root, "tqsldir");
  mkdirSync(tqsldir, { recursive: true });
  writeFileSync(join(tqsldir, "station_data"), `<StationDataFile><StationData name="Home"><CALL>SP5ABC</CALL></StationData></StationDataFile>\n`);
  const ring = await startKeyring(f);
  const dialogs = new Dialogs(f.root);
  const s = await Session.start(f, { HOME: ring.home, KELVORN_TEST_NETWORK: seam, KELVORN_TEST_DIALOGS: dialogs.folder, TQSLDIR: tqsldir }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    const init = await request(s, "init", { name: "Potwierdzenia", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", { operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 } });
    assert.ok(set.ok, JSON.stringify(set));
    const logged = await request(s, "log_entry", { id: crypto.randomUUID(), entry: { call: "DL1AAA" }, expected_operating: set.value.operating });
    assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    const before = keyring().entries;
    await s.script("location.reload()");
    await s.waitReady();

    // 1. Each service: "Połącz" prefills the station call; the secret typed; saved.
    await p.clickOn(".nav-item", "Ustawienia");
    const connect = async (section, secretLabel, secret, submit, notice, help = null) => {
      await p.clickOn(`${section} button`, "Połącz");
      const call = await p.inputIn(`${section} form.service-account-form label`, section === "#settings-qrz-logbook" ? "Znak dziennika QRZ" : section === "#settings-eqsl" ? "Użytkownik eQSL" : "Login LoTW");
      assert.equal(await p.value(call), "SP5ABC", `${section}: the station call prefilled`);
      await p.type(await p.inputIn(`${section} form.service-account-form label`, secretLabel), secret);
      if (help) await p.find(`${section} form.service-account-form small`, help);
      await p.clickOn(`${section} form.service-account-form button[type=submit]`, submit);
      await p.find(section, notice, { timeout: 20000 });
    };
    await connect("#settings-qrz-logbook", "Klucz Logbook API", KEY, "Połącz z QRZ.com", "Połączono dziennik QRZ SP5ABC.",
      "Na qrz.test, w ustawieniach dziennika."); // the host this run's build talks to
    await connect("#settings-eqsl", "Hasło", EQSL_PASSWORD, "Dodaj konto eQSL", "Zapisano konto eQSL SP5ABC.");
    await connect("#settings-lotw", "Hasło", LOTW_PASSWORD, "Dodaj konto LoTW", "Zapisano konto LoTW SP5ABC.");
    await p.find('#settings-eqsl li[data-key="SP5ABC"]', "Zapisane");
    await p.find('#settings-lotw li[data-key="SP5ABC"]', "Zapisane");
    const stored = keyring();
    assert.equal(stored.entries, before + 3, "three new keyring entries");
    for (const secret of [KEY, EQSL_PASSWORD, LOTW_PASSWORD]) assert.ok(stored.text.includes(secret), "the keyring holds each secret as typed");
    assert.ok(readFileSync(hostLog, "utf8").length > 0, "the QRZ key was tried with the host");

    // 2. TQSL: whatever the search found, the file chosen in the dialog is saved at once.
    await p.find("#settings-lotw .tqsl-block", "TQSL");
    await p.clickOn("#settings-lotw .tqsl-block button", "Wybierz…");
    const shown = await dialogs.answer("open_file", program);
    assert.equal(shown.kind, "open_file");
    await p.find("#settings-lotw", `TQSL: ${program}`);
    await p.find("#settings-lotw .tqsl-block", `Do wysyłania łączności do LoTW kelvorn używa TQSL: ${program}`);
    const sending = await request(s, "lotw_sending", {});
    assert.equal(sending.value.chosen, program, "the chosen program is stored");

    // The real answers carry what the screen tests' fixtures use; the lists are not empty.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const problems = [];
    const answers = {
      qrz_accounts: [(await request(s, "qrz_accounts", {})).value, fx.settingsQrzAccounts()],
      eqsl_accounts: [(await request(s, "eqsl_accounts", {})).value, fx.settingsEqslAccounts()],
      lotw_accounts: [(await request(s, "lotw_accounts", {})).value, fx.settingsLotwAccounts()],
      configured_hosts: [(await s.invoke("configured_hosts")).value, fx.hostsWithQrzLogbook()],
    };
    for (const [name, [real, fixture]] of Object.entries(answers)) {
      assert.ok(!Array.isArray(real) || real.length > 0, `${name}: a list to compare`);
      sameShape(real, fixture, name, problems);
    }
    sameShape(sending.value, fx.settingsLotwSending(), "lotw_sending", problems);
    const logbook = (await s.invoke("logbooks")).value.find((e) => e.active).id;
    const picking = s.invoke("pick_tqsl", { logbook, hamlib: false });
    await dialogs.answer("open_file", program);
    sameShape((await picking).value, fx.pickedTqsl(program), "pick_tqsl", problems);
    assert.ok(sending.value.calls.length > 0 && sending.value.locations.length > 0, "lotw_sending lists a call and a location");
    assert.deepEqual(problems, []);
    assert.equal(answers.configured_hosts[0].qrz_logbook, "qrz.test", "the page is told the host this run talks to");
    await p.shot("settings-confirmations");

    // 3. eQSL disconnected: its entry leaves the keyring, the others stay.
    await p.click(await p.find('#settings-eqsl button[aria-label="Odłącz SP5ABC"]'));
    await p.find("#settings-eqsl", "Nie połączono");
    await eventually(() => keyring().entries === before + 2 || false, "the eQSL entry is gone");
    assert.ok(!keyring().text.includes(EQSL_PASSWORD), "the eQSL password left the keyring");
    assert.deepEqual((await request(s, "eqsl_accounts", {})).value, []);

    // Nothing else holds a secret: no file of the run, no web storage, no stderr line.
    const webStorage = await s.script("return JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })");
    for (const secret of [KEY, EQSL_PASSWORD, LOTW_PASSWORD]) {
      for (const folder of [f.config, f.data, f.cache, f.kelvorn]) {
        assert.deepEqual(holding(folder, secret), [], `no file under ${folder} holds a secret`);
      }
      assert.ok(!webStorage.includes(secret), "no web-storage item holds a secret");
      assert.ok(!s.stderr().includes(secret), "no stderr line holds a secret");
    }
  } finally {
    await s.end();
    await ring.stop();
    host.stop();
  }
});
