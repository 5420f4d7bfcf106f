// Two program instances on one computer paired by code over the local network,
// each with its own folders, session bus, keyring and driver. Run inside the
// one-host network namespace (tests/support/netns.sh --one-host), so that the
// discovery broadcast comes back from 10.79.0.1 and neither instance reaches
// anything outside.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { Session, folders, startKeyring, startRelay } from "./harness.mjs";
import { ENTER, Page, eventually, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const RELAY = process.env.KELVORN_RELAY;

// A session bus of its own: the second instance's keyring and driver use it.
function ownBus() {
  const out = spawnSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1"], { encoding: "utf8" });
  assert.equal(out.status, 0, out.stderr);
  const [address, pid] = out.stdout.trim().split("\n");
  return { address: address.trim(), stop: () => process.kill(Number(pid), "SIGTERM") };
}

async function startOn(f, keyring, extra = {}) {
  const s = await Session.start(f, { HOME: keyring.home, ...extra }, PRODUCT);
  await s.waitReady();
  await s.script(
    "localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()",
  );
  await s.waitReady();
  return s;
}

test("two instances pair by code on the local network", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const hostFolders = folders("pairing-host");
  const joinFolders = folders("pairing-joiner");
  const bus = ownBus();
  const hostKeyring = await startKeyring(hostFolders);
  const joinKeyring = await startKeyring(joinFolders, "kelvorn-test-password", bus.address);
  let host;
  let joiner;
  let relay;
  try {
    host = await startOn(hostFolders, hostKeyring);
    const h = new Page(host);
    // The host starts its log.
    await h.find(".welcome");
    await h.type(await h.inputIn(".welcome-form label", "Nazwa tego komputera"), "Stacja");
    await h.type(await h.inputIn(".welcome-form label", "Nazwa dziennika"), "Stacja");
    await h.clickOn(".welcome-form button", "Załóż dziennik");
    await h.find(".logbook-button", null, { timeout: 30000 });
    await h.clickOn(".nav-item", "Urządzenia");
    await h.clickOn(".pairing-host button", "Pokaż kod parowania");
    const code = await eventually(async () => {
      const text = await host.script("return document.querySelector('.pairing-code')?.textContent ?? ''");
      return /^\d{8}$/.test(text.trim()) ? text.trim() : false;
    }, "the pairing code", 30000);

    // The joiner prepares to join on its first run and finds the host.
    joiner = await startOn(joinFolders, joinKeyring, { DBUS_SESSION_BUS_ADDRESS: bus.address });
    const j = new Page(joiner);
    await j.find(".welcome");
    await j.clickOn(".welcome-choice", "Dołączam ten komputer");
    await j.type(await j.inputIn(".welcome-form label", "Nazwa tego komputera"), "Laptop");
    await j.clickOn(".welcome-form button", "Przygotuj do parowania");
    await j.find(".pairing-joiner", null, { timeout: 30000 });
    // Options of a closed list have no boxes of their own.
    await j.find(".pairing-local option", "Stacja", { timeout: 60000, visible: false });
    await j.type(await j.inputIn(".pairing-local label", "Kod z drugiego urządzenia"), code);
    await j.clickOn(".pairing-local button", "Połącz urządzenia");
    await j.find(".pairing-asking", "Kod poprawny", { timeout: 60000 });

    // The host adds the joiner, which then shows the main shell.
    await h.find(".pairing-pending", "Laptop", { timeout: 60000 });
    await h.clickOn(".pairing-pending button", "Dodaj to urządzenie");
    await j.find(".logbook-button", null, { timeout: 60000 });
    await h.find(`.device-card`, "Laptop", { timeout: 30000 });

    // On one computer the host holds the discovery port: the joiner's
    // start-up network restart says what that means, as a notice, not in red.
    await j.clickOn(".nav-item", "Urządzenia");
    await j.find(".devices-page .network-notice", "Inny program na tym komputerze", { timeout: 60000 });
    assert.equal(
      await joiner.script("return [...document.querySelectorAll('.devices-page .warning')].filter((e) => e.textContent.includes('ogłoszeń')).length"),
      0,
      "no red text about the announcement port",
    );

    // The host logs DL1ABC as its operator would: a profile, the belt, the call.
    await h.clickOn(".nav-item", "Praca");
    await h.clickOn(".profile-button");
    await h.clickOn(".profile-menu button", "Dodaj profil");
    const editor = ".profile-editor";
    await h.find(editor);
    await h.type(await h.field("Nazwa profilu", editor), "Dom");
    await h.type(await h.field("Znak stacji", editor), "SP5ABC");
    await h.type(await h.field("Lokator", editor), "KO02MD");
    await h.clickOn(`${editor} button`, "Zapisz profil");
    await h.gone(editor, null);
    await h.type(await h.field("MHz", ".station-belt"), "14.205");
    await h.choose(await h.field("Emisja", ".station-belt"), "SSB");
    const call = await h.find(".entry .field.call input");
    await h.type(call, "DL1ABC");
    await h.keys(call, ENTER);
    // Two programs with their web views share the machine here: on a loaded
    // one the save alone has taken ten seconds.
    await h.waitText("Zapisano DL1ABC", 60000);

    // Nobody presses "Synchronizuj": automatic sync carries the contact,
    // whichever side runs first (the joiner has never confirmed the host; the
    // host has pending events for the joiner).
    await j.clickOn(".nav-item", "Dziennik");
    await j.find("tr[data-id] td", "DL1ABC", { timeout: 120000 });
    // On one computer the two listeners hold different ports, and each side
    // remembers the other at the other's own port, not at its own.
    const port = (address) => Number(String(address).split(":").pop());
    const [hostView, joinView] = [(await request(host, "snapshot")).value, (await request(joiner, "snapshot")).value];
    const remembered = (view, name) => view.devices.find((d) => d.device.name === name)?.address;
    const ports = {
      host: port(hostView.lan_address),
      joiner: port(joinView.lan_address),
      hostReachesJoiner: port(remembered(hostView, "Laptop")),
      joinerReachesHost: port(remembered(joinView, "Stacja")),
    };
    assert.equal(ports.host, 7355, JSON.stringify(ports));
    assert.notEqual(ports.joiner, ports.host, JSON.stringify(ports));
    assert.equal(ports.hostReachesJoiner, ports.joiner, JSON.stringify(ports));
    assert.equal(ports.joinerReachesHost, ports.host, JSON.stringify(ports));
    // The host's card for the joiner then says it is up to date.
    await h.clickOn(".nav-item", "Urządzenia");
    await eventually(
      () => host.script(
        "return [...document.querySelectorAll('.device-card')].find((c) => c.querySelector('.device-name')?.textContent.trim() === 'Laptop')?.querySelector('.standing')?.textContent.trim() === 'Aktualne'",
      ),
      "the host's card for the joiner reads Aktualne",
      120000,
    ).catch(async (e) => {
      throw new Error(`${e.message}\n${await h.text().catch(() => "")}`);
    });

    // Each picture shows its own window: a covered one comes out in one colour.
    for (const [page, name] of [[h, "pairing-host"], [j, "pairing-joiner"]]) {
      const file = await page.shot(name);
      const colours = spawnSync("identify", ["-format", "%k", file], { encoding: "utf8" });
      assert.ok(Number(colours.stdout) > 1, `${name}: ${colours.stdout}${colours.stderr}`);
    }

    // The Internet route through a relay on loopback. Both learn each
    // other's route over the LAN, then leave it; the joiner is off the
    // Internet while the host tries it, so the host's run fails. Once the
    // joiner is back, a contact logged on the host reaches it through the
    // relay within 10 s, not after the 5 minutes of the retry interval.
    relay = await startRelay(RELAY);
    for (const s of [host, joiner]) {
      assert.equal((await request(s, "relay", { url: relay.url })).ok, true);
      assert.equal((await request(s, "network", { lan: true, internet: true })).ok, true);
    }
    const routeOf = async (s, name) => (await request(s, "snapshot")).value.devices.find((d) => d.device.name === name)?.internet_route;
    for (const [s, other] of [[joiner, "Stacja"], [host, "Laptop"]])
      await eventually(async () => {
        await request(s, "sync");
        return (await routeOf(s, other)) === true;
      }, `${other}'s Internet route learnt`, 60000);
    assert.equal((await request(joiner, "network", { lan: false, internet: false })).ok, true);
    assert.equal((await request(host, "network", { lan: false, internet: true })).ok, true);
    const logOnHost = async (call) => {
      await h.clickOn(".nav-item", "Praca");
      const field = await h.find(".entry .field.call input");
      await h.type(field, call);
      await h.keys(field, ENTER);
      await h.waitText(`Zapisano ${call}`, 60000);
    };
    // The host's own automatic sync fails: the LAN is off, the joiner not on the relay.
    const before = Math.floor(Date.now() / 1000);
    await logOnHost("OK1AAA");
    await eventually(async () => {
      const d = (await request(host, "snapshot")).value.devices.find((x) => x.device.name === "Laptop");
      return d?.sync && d.sync.ok === false && d.sync.checked_at >= before;
    }, "the host's failed attempt", 90000);
    assert.equal((await request(joiner, "network", { lan: false, internet: true })).ok, true);
    await eventually(async () => Boolean((await request(joiner, "snapshot")).value.relayed_address), "the joiner back on the relay", 30000);
    await logOnHost("OK1RLY");
    const logged = Date.now();
    await j.clickOn(".nav-item", "Dziennik");
    await j.find("tr[data-id] td", "OK1RLY", { timeout: 60000 });
    const took = Date.now() - logged;
    assert.ok(took <= 10000, `the contact took ${took} ms to arrive through the relay`);
  } catch (e) {
    if (host) await new Page(host).shot("pairing-host-failed").catch(() => undefined);
    if (joiner) await new Page(joiner).shot("pairing-joiner-failed").catch(() => undefined);
    throw e;
  } finally {
    await joiner?.end();
    await host?.end();
    await relay?.stop();
    await joinKeyring.stop();
    await hostKeyring.stop();
    bus.stop();
  }
});
