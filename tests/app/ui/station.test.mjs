// The station hardware in the real window with Debian's Hamlib dummies: the
// rotator and the radio set up in Settings and started by the program itself,
// turning and tuning from the Work page, WSJT-X datagrams over loopback, and
// everything running again after a logbook switch and a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { Session, folders, freePort, startKeyring } from "./harness.mjs";
import { CONTROL, ENTER, NO_KEYS, Page, eventually, request, sameShape } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const SHIFT = "\uE008";

// ---- WSJT-X datagrams: QDataStream, big-endian ----
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
};
const utf8 = (s) => {
  const bytes = Buffer.from(s, "utf8");
  return Buffer.concat([u32(bytes.length), bytes]);
};
const datagram = (type, ...fields) => Buffer.concat([u32(0xadbccbda), u32(3), u32(type), utf8("WSJT-X"), ...fields]);
const heartbeat = () => datagram(0, u32(3), utf8("2.6.1"), utf8("abc123"));
const loggedAdif = (adif) => datagram(12, utf8(adif));
function send(port, message) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.send(message, port, "127.0.0.1", (e) => {
      socket.close();
      if (e) reject(e);
      else resolve();
    });
  });
}

// A free UDP port on loopback.
function freeUdpPort() {
  return new Promise((resolve) => {
    const socket = dgram.createSocket("udp4");
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

async function freeTcpPort() {
  // 4532 and 4533 are the daemons' defaults and may be some other run's.
  for (;;) {
    const port = await freePort();
    if (port !== 4532 && port !== 4533) return port;
  }
}

const snapshotOf = async (s) => {
  const r = await request(s, "snapshot");
  assert.ok(r.ok, JSON.stringify(r));
  return r.value;
};
// Throws with the three statuses, so a run that never gets there says which one stayed off.
const running = async (s) => {
  const v = await snapshotOf(s);
  if (v.wsjtx.status.listening && v.rig.status.connected && v.rotor.status.connected) return true;
  throw new Error(JSON.stringify({ wsjtx: v.wsjtx.status, rig: v.rig.status, rotor: v.rotor.status }));
};

async function settings(p, id) {
  await p.clickOn(".nav-item", "Ustawienia");
  await p.find(`#${id}`, null);
  await p.s.script("document.getElementById(arguments[0]).scrollIntoView({ block: 'start' })", [id]);
}
// The checkbox of the label holding `text` inside `css`.
const box = (p, css, text) => p.inputIn(`${css} label`, text);
const checked = (p, el) => p.s.script("return arguments[0].checked", [el]);
// The page reads the snapshot when the window gets the focus.
const reread = (s) => s.script("window.dispatchEvent(new Event('focus'))");

test("rotator, radio and WSJT-X set up in Settings, used from the Work page, back after a switch and a restart", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("station");
  const keyring = await startKeyring(f);
  let s = await Session.start(f, { HOME: keyring.home }, PRODUCT);
  let p = new Page(s);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1')");
    const first = (await s.invoke("logbooks")).value.find((e) => e.active).id;
    const init = await request(s, "init", { name: "Stacja", join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const operating = {
      ...init.value.operating, station_callsign: "SP9ABC", operator: "SP9ABC", my_gridsquare: "JO91mm", band: "20m", mode: "SSB", frequency_hz: 14205000,
      my_rig: "Dummy", tx_pwr: "100", my_antenna: "Yagi", rig_choices: ["Dummy"], equipment: [{ name: "Dummy", power: "100", antennas: [{ name: "Yagi", bands: [] }] }],
    };
    const saved = await request(s, "save_preset", { name: "Dom", operating });
    assert.ok(saved.ok, JSON.stringify(saved));
    const preset = saved.value.presets.find((x) => x.name === "Dom").id;
    assert.ok((await request(s, "activate_preset", { id: preset })).ok);
    await s.script("location.reload()");
    await s.waitReady();
    await p.find(".logbook-button", null, { timeout: 20000 });

    // 1. The rotator: a local rotctld for the dummy, limits and port chosen here.
    const rotorPort = await freeTcpPort();
    await settings(p, "settings-rotor");
    await p.click(await box(p, "#settings-rotor", "Steruj rotorem"));
    await p.find("#settings-rotor .rotor-connection", null);
    await p.type(await p.find("#settings-rotor input[type=search]", null, { timeout: 20000 }), "dummy");
    await p.clickOn("#settings-rotor .model-matches button", "#1");
    await p.choose(await p.find("#settings-rotor .launch-editor select", null), "Inny…");
    const rotorDevice = await p.find("#settings-rotor input.device", null);
    await p.type(rotorDevice, "/dev/null");
    await p.type(await p.field("Minimalny azymut", "#settings-rotor"), "-180");
    await p.type(await p.field("Maksymalny azymut", "#settings-rotor"), "180");
    await p.click(await p.find("#settings-rotor details.advanced summary", null));
    await p.type(await p.field("Port TCP", "#settings-rotor details.advanced"), String(rotorPort));
    await p.clickOn("#settings-rotor button", "Zastosuj");
    await p.find("#settings-rotor .rotor-status", "Rotor odpowiada", { timeout: 30000 });
    await p.find("#settings-rotor .rotor-status", "Hamlib Dummy");
    await p.find("#settings-rotor p", "Zakres obrotu odczytany z Hamlib: -180° do 180°.", { timeout: 20000 });

    // 2. The profile's antenna is on the rotator.
    await p.click(await box(p, "#settings-rotor .rotor-antennas", "Yagi"));
    await eventually(async () => (await snapshotOf(s)).rotor.preferences.antennas?.[0] === "Yagi", "the antenna stored");
    await p.shot("station-rotor-pl-light");

    // 3. The Work page: a station almost due north, the short path, then the long one.
    await p.clickOn(".nav-item", "Praca");
    await p.type(await p.find(".entry .field.call input", null), "OH1AA");
    await p.type(await p.field("Lokator", ".entry"), "KP01");
    const sp = await p.find(".rotor-tile button.path", "SP", { enabled: true, timeout: 20000 });
    const bearing = Number((await s.script("return arguments[0].textContent", [sp])).match(/(\d+)°/)[1]);
    assert.ok(bearing > 3 && bearing <= 20, `a bearing near north: ${bearing}`);
    await p.click(sp);
    await p.find(".rotor-tile .turning", "→", { timeout: 20000 });
    await p.find(".rotor-tile button.path.here", "SP", { timeout: 60000 });
    await p.shot("station-belt-pl-light");
    await p.keys(await p.find(".entry .field.call input", null), `${CONTROL}${SHIFT}t${NO_KEYS}`);
    await p.find(".rotor-tile .turning", `→ ${(bearing + 180) % 360}°`, { timeout: 20000 });
    await p.clickOn(".rotor-tile .turning button", "Stop");
    await p.gone(".rotor-tile .turning", null, 20000);

    // 4. The radio: the general address "localhost" on a free port, the dummy
    // launched by the program with no port at all (it takes none).
    const rigPort = await freeTcpPort();
    await settings(p, "settings-rig");
    await p.find("#settings-rig .radio-row", "Dummy", { timeout: 20000 });
    await p.click(await p.find("#settings-rig details.advanced summary", null));
    // A write of the steps before may still hold the one-at-a-time gate, which
    // refuses the save: the operator then presses Enter again.
    for (let attempt = 1; ; attempt++) {
      await p.type(await p.field("Adres", "#settings-rig details.advanced"), "localhost");
      const general = await p.field("Port TCP", "#settings-rig details.advanced");
      await p.type(general, String(rigPort));
      await p.keys(general, ENTER);
      try {
        await eventually(async () => {
          const stored = (await snapshotOf(s)).rig.preferences;
          return stored.port === rigPort && stored.host === "localhost";
        }, "the general address stored");
        break;
      } catch (e) {
        if (attempt >= 3) throw new Error(`${e.message}\n${await p.text()}`);
      }
    }
    await p.click(await p.s.script("return document.querySelector('#settings-rig .radio-row[data-radio=\"Dummy\"] input[type=checkbox]')"));
    await p.type(await p.find("#settings-rig .radio-row input[type=search]", null), "dummy");
    await p.clickOn("#settings-rig .model-matches button", "#1");
    await p.find("#settings-rig .radio-row .state.ok", "działa · 145.000.00 MHz · FM", { timeout: 30000 });
    await eventually(
      async () => /145\.000\.00 MHz FM/.test(await s.script("return document.querySelector('.device-dot[data-device=rig]')?.title ?? ''")) &&
        (await s.script("return document.querySelector('.device-dot[data-device=rig]').dataset.tone")) === "ok",
      "the radio dot ok with the dummy's reading",
      30000,
    );
    await p.click(await box(p, "#settings-rig", "Przestrajaj radio z kelvorna"));
    await eventually(async () => (await snapshotOf(s)).rig.preferences.tune === true, "tuning stored").catch(async (e) => {
      throw new Error(`${e.message}\n${await p.text()}\n${JSON.stringify((await snapshotOf(s)).rig)}`);
    });
    await p.shot("station-radio-pl-light");
    await p.clickOn(".nav-item", "Praca");
    const freq = await p.field("MHz", ".station-belt");
    await p.type(freq, "14.074");
    await p.keys(freq, ENTER);
    await p.click(await p.find(".entry .field.call input", null));
    await eventually(async () => (await p.value(freq)) === "14.074.00", "the belt shows the radio's new frequency", 30000);

    // 5. WSJT-X: listening on a free port, a heartbeat, then a logged contact.
    const udp = await freeUdpPort();
    await settings(p, "settings-wsjtx");
    await p.click(await p.find("#settings-wsjtx details.advanced summary", null));
    // The belt's write of the new frequency may still hold the one-at-a-time
    // gate, which refuses the save: the operator then presses Enter again.
    for (let attempt = 1; ; attempt++) {
      const udpField = await p.field("Port UDP", "#settings-wsjtx");
      await p.type(udpField, String(udp));
      await p.keys(udpField, ENTER);
      try {
        await eventually(async () => (await snapshotOf(s)).wsjtx.preferences.port === udp, "the UDP port stored");
        break;
      } catch (e) {
        if (attempt >= 3) throw new Error(`${e.message}\n${await p.text()}`);
      }
    }
    await p.click(await box(p, "#settings-wsjtx", "Odbieraj łączności z WSJT-X"));
    await p.find("#settings-wsjtx .wsjtx-status", "Nasłuch włączony. Czekam na sygnał z programu cyfrowego.", { timeout: 20000 });
    await send(udp, heartbeat());
    await eventually(async () => (await snapshotOf(s)).wsjtx.status.heard_at !== null, "the heartbeat heard");
    await reread(s);
    await p.find("#settings-wsjtx .wsjtx-status", "Połączono: WSJT-X 2.6.1", { timeout: 20000 });
    await send(udp, loggedAdif("<call:6>DL1ABC <gridsquare:4>JO62 <mode:3>FT8 <band:3>20m <freq:9>14.074150 <qso_date:8>20260301 <time_on:6>120000 <rst_sent:3>-10 <rst_rcvd:3>-12 <eor>"));
    await p.find("#settings-wsjtx .wsjtx-status", "Odebrano: 1, ostatnia DL1ABC · 20m · FT8", { timeout: 20000 });
    await p.shot("station-wsjtx-pl-light");
    // The live answers carry every key, of the same type, that the screen tests' fixtures use.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const live = await snapshotOf(s);
    const problems = [];
    sameShape(live.rig, fx.rigView({
      preferences: { enabled: true, tune: true },
      status: { connected: true, frequency_hz: 1, rig_mode: "FM", read_at: 1, address: "127.0.0.1:1" },
      launches: [{ radio: "Dummy", launch: fx.launch() }],
      daemon: { state: "running", program: "/usr/bin/rigctld", pid: 1 },
    }), "rig", problems);
    sameShape(live.rotor, fx.rotorView({
      preferences: { enabled: true, connection: "local", min_az: -180, max_az: 180, antennas: ["Yagi"] },
      status: { connected: true, azimuth: 1.5, model: "m", address: "127.0.0.1:1", min_az: -180, max_az: 180 },
      launch: fx.launch(),
      daemon: { state: "running", program: "/usr/bin/rotctld", pid: 1 },
    }), "rotor", problems);
    sameShape(live.wsjtx, fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true, client: "c", version: "v", heard_at: 1, logged: 1, last: "l" } }), "wsjtx", problems);
    const models = await request(s, "hamlib_models", { tool: "rig" });
    assert.ok(models.ok, JSON.stringify(models));
    sameShape(models.value, fx.listing(), "hamlib_models", problems);
    const ports = await request(s, "serial_ports");
    assert.ok(ports.ok, JSON.stringify(ports));
    if (ports.value.length) sameShape(ports.value, fx.serialPorts(), "serial_ports", problems);
    assert.deepEqual(problems, []);
    // Left out when unknown, the radio's split: the dummy has none to report.
    for (const key of ["polling", "connected", "frequency_hz", "rig_mode", "read_at", "error", "address"]) assert.ok(key in live.rig.status, key);

    await p.clickOn(".nav-item", "Dziennik");
    await p.showsCalls(["DL1ABC"], "the WSJT-X contact in the Log");
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 10 });
    const logged = rows.value.rows[0].variants[0].change.qso;
    assert.equal(logged.station_callsign, "SP9ABC", "the profile's station");
    assert.equal(logged.my_gridsquare.toUpperCase(), "JO91MM", "the profile's locator");

    // 6. Another logbook and back: everything comes back.
    const added = await s.invoke("add_logbook", { logbook: first });
    assert.ok(added.ok, JSON.stringify(added));
    const activeNow = async () => (await s.invoke("logbooks")).value.find((e) => e.active).id;
    const away = await s.invoke("switch_logbook", { logbook: await activeNow(), id: added.value });
    assert.ok(away.ok, JSON.stringify(away));
    await s.script("location.reload()");
    await s.waitReady();
    const back = await s.invoke("switch_logbook", { logbook: await activeNow(), id: first });
    assert.ok(back.ok, JSON.stringify(back));
    await s.script("location.reload()");
    await s.waitReady();
    await eventually(() => running(s), "the listener and both pollers after switching back", 30000);

    // 7. Closed and started again: the start-up restarts bring them back.
    await s.end();
    s = await Session.start(f, { HOME: keyring.home }, PRODUCT);
    p = new Page(s);
    await s.waitReady();
    await eventually(() => running(s), "the listener and both pollers after a restart", 30000);
  } finally {
    await s.end();
    await keyring.stop();
  }
});
