// The call-sign lookup in the real window, end to end: the two directories are
// the window runs' test host (as qrz.test and hamqth.test, reached through the
// test network settings), the password goes to a private keyring, the profile
// page to the harness's stand-in opener.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { folders, keyringEntries, makeCa, Session, startHost, startKeyring } from "./harness.mjs";
import { Page, eventually, request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const PASSWORD = "tajne-haslo-77";

test("connect both directories, look a call up, fill QTH, log it; the cache answers without the host", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  const f = folders("lookup");
  const root = join(f.root, "host");
  mkdirSync(join(root, "lookup"), { recursive: true });
  writeFileSync(join(root, "lookup", "password"), PASSWORD);
  writeFileSync(join(root, "lookup", "qrz-DL1ABC.xml"),
    "<QRZDatabase><Callsign><call>DL1ABC</call><fname>Hans</fname><addr2>Potsdam</addr2><country>Germany</country></Callsign>" +
    "<Session><Key>KEY-QRZ</Key></Session></QRZDatabase>");
  writeFileSync(join(root, "lookup", "hamqth-DL1ABC.xml"),
    "<HamQTH><search><callsign>dl1abc</callsign><nick>Hans</nick><qth>Berlin</qth><grid>jo62QM</grid><email>hans@example.org</email></search></HamQTH>");
  const ca = makeCa(join(f.root, "ca"), ["qrz.test", "hamqth.test"]);
  let host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=qrz.test:${host.port}\nhost=hamqth.test:${host.port}\nqrz_xml_host=qrz.test\nhamqth_host=hamqth.test\n`);
  const keyring = await startKeyring(f);
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const init = await s.invoke("desktop_request", { logbook, request: { command: "init", name: "Katalogi", join_device: false, listener: false } });
    assert.ok(init.ok, JSON.stringify(init));
    const operating = { station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "SSB", frequency_hz: 14200000 };
    const set = await request(s, "set_operating", { operating });
    assert.ok(set.ok, JSON.stringify(set));
    const identities = keyringEntries();
    await s.script("location.reload()");
    await s.waitReady();

    // 1. HamQTH with a wrong password, then the right one; then QRZ.
    await p.clickOn(".nav-item", "Ustawienia");
    const section = "#settings-lookup";
    await p.find(section, "Nie połączono żadnej usługi");
    const connect = async (name, password) => {
      await p.type(await p.inputIn(`${section} label`, "Nazwa użytkownika"), "sp5abc");
      await p.type(await p.inputIn(`${section} label`, "Hasło"), password);
      await p.clickOn(`${section} form button[type=submit]`, "Połącz");
    };
    await p.click(await p.find(`${section} button[aria-label="Połącz HamQTH"]`));
    await connect("HamQTH", "zle");
    await p.find(section, "Nie udało się połączyć z HamQTH: hamqth.com: Wrong user name or password");
    await connect("HamQTH", PASSWORD);
    await p.find(section, "Połączono z HamQTH.");
    await p.click(await p.find(`${section} button[aria-label="Połącz QRZ"]`));
    await connect("QRZ", PASSWORD);
    await p.find(section, "Katalogi są pytane równolegle.");
    assert.equal(keyringEntries(), identities + 2, "two passwords in the keyring");

    // 2. The call's values with their sources; "Uzupełnij" fills QTH; logged.
    await p.clickOn(".nav-item", "Praca");
    const call = await p.find(".entry .field.call input");
    await p.type(call, "dl1abc");
    await p.find('aside.context[data-directory="DL1ABC"]', null, { timeout: 15000 });
    const name = await s.script("return document.querySelector('aside.context .who-name .value')?.title ?? ''");
    assert.ok(name === "qrz.com" || name === "hamqth.com", `the name's source: ${name}`);
    await p.find("aside.context .offers li", "hamqth.com");
    const fill = await eventually(() => s.script("return [...document.querySelectorAll('aside.context .offers button')].find((b) => b.getAttribute('aria-label').startsWith('Użyj QTH:')) || false"), "a QTH offer");
    const qth = (await s.script("return arguments[0].getAttribute('aria-label')", [fill])).slice("Użyj QTH: ".length);
    await p.click(fill);
    assert.equal(await p.value(await p.field("QTH")), qth);
    await p.shot("lookup-panel");
    await p.clickOn(".entry-actions button", "Zapisz QSO");
    await p.waitText("Zapisano DL1ABC");

    // 3. Without the host the cache answers.
    host.stop();
    host = null;
    await p.type(call, "DL1ABC");
    await p.find("aside.context .offers li", "pamięć lokalna", { timeout: 15000 });

    // 4. A profile button hands the station's page to the opener.
    const opened = join(f.root, "opened.jsonl");
    await p.clickOn("aside.context .profile-page", "HamQTH");
    const url = await eventually(() => existsSync(opened) && readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)).flat().find((u) => u.includes("DL1ABC")), "the opener ran");
    assert.match(url, /\/DL1ABC$/);

    // 5. Disconnecting removes the keyring entries.
    await p.clickOn(".nav-item", "Ustawienia");
    for (const provider of ["ham_qth", "qrz"]) {
      await p.click(await p.find(`${section} li[data-provider="${provider}"] button`, "Odłącz"));
      await p.find(section, "Odłączono");
    }
    await eventually(() => keyringEntries() === identities, "the passwords are gone");
  } finally {
    await s.end();
    await keyring.stop();
    host?.stop();
  }
});
