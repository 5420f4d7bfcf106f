// The Internet route in the real window, as a user turns it on. The program's
// test network settings shorten its wait for a relay and replace the build's
// default relays with a closed loopback port: with no relay typed in, the
// Internet switch fails within that wait and says so in the default relays'
// words. The user then types the build's own kelvorn-relay, running on
// 127.0.0.1, as the relay server, turns the switch off and on again, and the
// page offers this computer's relayed address and the Internet invitation.
// Started through offline.sh: nothing leaves loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, freePort, startKeyring, startRelay } from "./harness.mjs";
import { Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const RELAY = process.env.KELVORN_RELAY;

// The relays a relayed address names: the endpoint address after "mesh:" is
// base64url of {"id", "addrs": [{"Relay": url}, …]}.
function relaysOf(address) {
  const endpoint = JSON.parse(Buffer.from(address.slice("mesh:".length), "base64url").toString("utf8"));
  return endpoint.addrs.filter((a) => "Relay" in a).map((a) => a.Relay);
}

test("the Internet switch: the test settings' default relay fails within their wait, the relay typed in Settings gives the relayed address and the invitation", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  assert.ok(RELAY, "KELVORN_RELAY names the build's kelvorn-relay");
  const f = folders("relay");
  const relay = await startRelay(RELAY);
  const closed = await freePort();
  const network = join(f.root, "network.txt");
  writeFileSync(network, `relay_wait_ms=3000\nrelay_default=http://127.0.0.1:${closed}/\n`);
  const ring = await startKeyring(f);
  let s;
  try {
    s = await Session.start(f, { HOME: ring.home, KELVORN_TEST_NETWORK: network }, PRODUCT);
    const p = new Page(s);
    await s.waitReady();
    await s.script(
      "localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()",
    );
    await s.waitReady();

    // 1. The first run makes the logbook.
    await p.find(".welcome");
    await p.type(await p.inputIn(".welcome-form label", "Nazwa tego komputera"), "Stacja");
    await p.type(await p.inputIn(".welcome-form label", "Nazwa dziennika"), "Przez Internet");
    await p.clickOn(".welcome-form button", "Załóż dziennik");
    await p.find(".logbook-button", null, { timeout: 30000 });

    // 2. Settings → "Sieć i synchronizacja" with no relay typed in: the
    // Internet switch tries the default relays, here the settings' closed
    // port, and names them when it gives up. Without the settings the build's
    // empty list would fail at once in other words, and the product's 30 s
    // wait would outlast the 20 s given here.
    const section = "#settings-network";
    const internet = () => p.inputIn(`${section} label.switch-row`, "Internet");
    // As a user does, it waits for the switch to take a press: it is disabled while an answer is on its way.
    const flip = async () => {
      const el = await eventually(async () => {
        const box = await internet();
        return (await s.script("return !arguments[0].disabled", [box])) ? box : false;
      }, "the Internet switch enabled");
      await p.click(el);
    };
    await p.clickOn(".nav-item", "Ustawienia");
    await p.click(await p.find(`${section} .network-advanced summary`, "Zaawansowane"));
    await p.find(`${section} .relay-now`, "Teraz: domyślne przekaźniki kelvorna.");
    await flip();
    await p.find(`${section} .warning`, "Nie można połączyć się z przekaźnikiem domyślne przekaźniki kelvorna w ciągu 30 s.", { timeout: 20000 });
    const failed = (await request(s, "snapshot")).value;
    assert.equal(failed.relayed_address ?? null, null);
    assert.equal(failed.relay_locked, false);
    await p.find(`${section} .diag-internet`, "nie nasłuchuje");

    // 3. The relay server typed in, stored in its normalised form and shown as
    // the one in use.
    await p.type(await p.inputIn(`${section} .relay-form label`, "Adres przekaźnika"), `  http://127.0.0.1:${relay.port}  `);
    await p.clickOn(`${section} .relay-form button[type=submit]`, "Zapisz");
    await p.find(`${section} .relay-now`, `Teraz: ${relay.url}.`);
    assert.equal((await request(s, "snapshot")).value.relay, relay.url);

    // 4. The Internet switch off and on again: the node registers at the
    // relay, the warning goes, and the diagnostics offer this computer's
    // relayed address.
    assert.equal(await s.script("return arguments[0].checked", [await internet()]), true, "the switch stays on after the failure");
    await flip();
    await eventually(async () => (await s.script("return arguments[0].checked", [await internet()])) === false, "the switch off");
    await flip();
    await p.find(`${section} .diag-internet button`, "Kopiuj adres tego komputera", { timeout: 30000 });
    await p.gone(`${section} .warning`, "Nie można połączyć się z przekaźnikiem");
    // While the node runs, the relay cannot be changed.
    await p.find(`${section} .relay-locked`, `Serwer pośredniczący: ${relay.url}. Aby go zmienić, wyłącz Internet.`);
    const snapshot = (await request(s, "snapshot")).value;
    assert.equal(snapshot.network_error ?? null, null, `network_error: ${snapshot.network_error}`);
    assert.ok(snapshot.relayed_address?.startsWith("mesh:"), `relayed_address: ${snapshot.relayed_address}`);
    assert.deepEqual(relaysOf(snapshot.relayed_address), [relay.url]);
    assert.equal(snapshot.relay_locked, true);
    assert.equal(snapshot.sync_preferences?.internet, true);

    // 5. Devices: receiving over the Internet, and with the pairing window open
    // the Internet invitation is offered; "E-mail" hands the relayed address to
    // the mail program.
    await p.clickOn(".nav-item", "Urządzenia");
    await p.find(".devices-status-text", "Odbieranie przez Internet");
    await p.clickOn(".pairing-host button", "Pokaż kod parowania");
    await p.find(".pairing-internet button", "Kopiuj zaproszenie", { timeout: 30000 });
    const opened = join(f.root, "opened.jsonl");
    await p.clickOn(".pairing-internet button", "E-mail");
    const mail = await eventually(
      () => existsSync(opened) && readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)).flat().find((u) => u.startsWith("mailto:")),
      "the mail program was asked",
    );
    assert.ok(decodeURIComponent(mail).includes(snapshot.relayed_address), mail);
    await p.clickOn(".pairing-host button", "Anuluj parowanie");

    // 6. The Internet switch off again: the address goes and the relay form returns.
    await p.clickOn(".nav-item", "Ustawienia");
    await flip();
    await p.find(`${section} .diag-internet`, "nie nasłuchuje", { timeout: 30000 });
    await p.find(`${section} .relay-now`, `Teraz: ${relay.url}.`);
    assert.equal((await request(s, "snapshot")).value.relayed_address ?? null, null);
  } catch (e) {
    throw new Error(`${e.message}\n-- kelvorn-relay:\n${relay.log()}${s ? `\n-- driver:\n${s.stderr()}` : ""}`, { cause: e });
  } finally {
    await s?.end();
    await ring.stop();
    await relay.stop();
  }
});
