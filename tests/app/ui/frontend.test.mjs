// The product with its real page, driven through WebKitWebDriver as an operator
// drives it: clicks and keys on the page, the back end behind the shell's
// bridge, identities in a private unlocked keyring. Run by run.sh under Xvfb in
// a private session bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, sleep } from "./harness.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const ARTIFACTS = process.env.KELVORN_ARTIFACTS || join(process.env.TMPDIR || "/tmp", "kelvorn-ui-artifacts");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const ENTER = "\uE007";
const KEYRING_PASSWORD = "kelvorn-test-password";

// gnome-keyring-daemon in this session bus, its login keyring created and
// unlocked with a known password, under a home of the test's own.
async function startKeyring(f) {
  const home = join(f.root, "home");
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: f.data, XDG_RUNTIME_DIR: f.runtime };
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  daemon.stdin.end(KEYRING_PASSWORD);
  for (let i = 0; i < 200; i++) {
    const r = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { encoding: "utf8" });
    if (r.stdout.includes("boolean true")) return { home, stop: () => daemon.kill("SIGTERM") };
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("gnome-keyring-daemon did not take the Secret Service name");
}

// Page helpers over the W3C calls: elements found by selector and text, then
// clicked and typed into through the driver.
class Page {
  constructor(s) {
    this.s = s;
  }
  async find(css, text, { timeout = 10000, visible = true } = {}) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        const found = await this.s.script(
          `const [css, text, visible] = arguments;
           return [...document.querySelectorAll(css)].find((e) =>
             (!visible || e.getClientRects().length > 0) &&
             (text === null || e.textContent.replace(/\\s+/g, " ").includes(text))) || null;`,
          [css, text ?? null, visible],
        );
        if (found) return found;
      } catch (e) {
        last = e;
      }
      await sleep(50);
    }
    throw new Error(`no ${css}${text ? ` with "${text}"` : ""} within ${timeout} ms${last ? `: ${last.message}` : ""}\n` +
      (await this.text().catch(() => "")));
  }
  async field(label, scope = "") {
    const box = await this.find(`${scope} label.field, ${scope} label.belt-field`.trim(), label);
    return this.s.script("return arguments[0].querySelector('input, select, textarea')", [box]);
  }
  id(el) {
    return el[ELEMENT];
  }
  // A user scrolls what they want to press into the middle of the window first:
  // the driver's own scrolling may leave it under a toast fixed to the bottom.
  async click(el) {
    await this.s.script("arguments[0].scrollIntoView({ block: 'center', inline: 'center' })", [el]);
    return this.s.call("POST", `/element/${this.id(el)}/click`, {});
  }
  async clickOn(css, text) {
    await this.click(await this.find(css, text));
  }
  async type(el, text) {
    await this.s.call("POST", `/element/${this.id(el)}/clear`, {});
    if (text !== "") await this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  keys(el, text) {
    return this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  async choose(select, value) {
    const option = await this.s.script("return [...arguments[0].options].find((o) => o.value === arguments[1] || o.textContent === arguments[1]) || null", [select, value]);
    assert.ok(option, `no option ${value}`);
    await this.click(select);
    await this.click(option);
  }
  value(el) {
    return this.s.script("return arguments[0].value", [el]);
  }
  text() {
    return this.s.script("return document.body.innerText");
  }
  async waitText(text, timeout = 10000) {
    return this.find("body *", text, { timeout });
  }
  async gone(css, text, timeout = 10000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      const n = await this.s.script(
        `const [css, text] = arguments;
         return [...document.querySelectorAll(css)].filter((e) => e.getClientRects().length > 0 &&
           (text === null || e.textContent.includes(text))).length;`,
        [css, text ?? null],
      );
      if (n === 0) return;
      await sleep(50);
    }
    throw new Error(`${css} "${text}" still shown`);
  }
  // The window as the X server shows it: the driver's screenshot call does not
  // answer on this display.
  async shot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const id = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^kelvorn$"], { encoding: "utf8" })
      .stdout.trim().split("\n")[0];
    const file = join(ARTIFACTS, `e2e-${name}.png`);
    await sleep(300);
    const r = spawnSync("import", ["-window", id, file]);
    assert.equal(r.status, 0, `screenshot ${name}`);
    console.log(`screenshot: ${file}`);
  }
}

async function request(s, command, args = {}) {
  const list = await s.invoke("logbooks");
  assert.ok(list.ok, JSON.stringify(list));
  const logbook = list.value.find((e) => e.active).id;
  return s.invoke("desktop_request", { logbook, request: { command, ...args } });
}

// What the stand-in's fixtures rely on, key by key and type by type, checked on
// a real answer: a key the fixture has and the real answer lacks (or types
// otherwise) means the screens test against a back end that does not exist.
function shape(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}
const MAPS = new Set(["fields", "news", "confirmations", "remembered"]);
function sameShape(real, fixture, path, out) {
  if (fixture === null || real === null) return;
  if (shape(real) !== shape(fixture)) {
    out.push(`${path}: ${shape(real)} in the real answer, ${shape(fixture)} in the fixture`);
    return;
  }
  if (Array.isArray(fixture)) {
    if (real.length && fixture.length) sameShape(real[0], fixture[0], `${path}[0]`, out);
    return;
  }
  if (typeof fixture === "object") {
    // Maps keyed by data (field names, contact ids) hold what the contact holds.
    if (MAPS.has(path.replace(/^.*\./, ""))) return;
    for (const key of Object.keys(fixture)) {
      if (!(key in real)) out.push(`${path}.${key}: missing in the real answer`);
      else sameShape(real[key], fixture[key], `${path}.${key}`, out);
    }
  }
}

test("first run to a corrected, trashed and restored contact, in both languages and themes", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("frontend");
  const keyring = await startKeyring(f);
  const extra = { HOME: keyring.home };
  let s = await Session.start(f, extra, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    // The log is created through the bridge; the welcome screen has screen tests of its own.
    const init = await request(s, "init", { name: "Dziennik testowy", join_device: false, listener: false });
    assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
    // The operator of this run works in Polish with a light window (the machine's
    // own language may be any), as the Settings page stores it, and has read
    // this version's release notes, whose panel would lie over the pages.
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".logbook-button");

    // A profile: SP5ABC at KO02md, one radio with two antennas for 20 m.
    await p.clickOn(".profile-button");
    await p.clickOn(".profile-menu button", "Dodaj profil");
    const editor = ".profile-editor";
    await p.find(editor);
    await p.type(await p.field("Nazwa profilu", editor), "Dom");
    await p.type(await p.field("Znak stacji", editor), "sp5abc");
    await p.type(await p.field("Lokator", editor), "KO02MD");
    await p.clickOn(`${editor} button`, "+ Radio");
    await p.type(await p.field("Radio", editor), "IC-7300");
    for (const [k, name] of [[0, "Dipol"], [1, "Yagi"]]) {
      await p.clickOn(`${editor} .radio-box button`, "+ Antena");
      const input = await p.find(`${editor} input[name="antenna-0-${k}"]`);
      await p.type(input, name);
      await p.click(await s.script(`return [...document.querySelectorAll('${editor} .antenna-box')][${k}].querySelector('.band-toggles')`).then(
        (box) => s.script("return [...arguments[0].querySelectorAll('button')].find((b) => b.textContent === '20m')", [box])));
    }
    await p.clickOn(`${editor} button`, "Zapisz profil");
    await p.gone(editor, null);
    await p.find(".profile-button", "SP5ABC");

    // 14.205 MHz gives 20 m; SSB; DL1ABC logged with Enter, once.
    const freq = await p.field("MHz", ".station-belt");
    await p.type(freq, "14.205");
    await p.click(await p.field("Emisja", ".station-belt"));
    assert.equal(await p.value(await p.field("Pasmo", ".station-belt")), "20m");
    await p.choose(await p.field("Emisja", ".station-belt"), "SSB");
    const call = await p.find(".entry .field.call input");
    await p.type(call, "dl1abc");
    await p.keys(call, ENTER);
    await p.waitText("Zapisano DL1ABC");
    assert.equal(await p.value(call), "");
    await p.shot("work-pl-light");

    // What the log holds for a typed call.
    await p.type(call, "DL1ABC");
    await p.find(".earlier button");
    await p.find("#b4-mark", null, { visible: true });
    await p.type(call, "");

    // The Log lists it; the name corrected in the correction panel.
    await p.clickOn(".nav-item", "Dziennik");
    const row = await p.find("tr[data-id]", "DL1ABC");
    const contactId = await s.script("return arguments[0].dataset.id", [row]);
    await p.shot("log-pl-light");
    const openRow = async () => p.click(await p.find(`tr[data-id="${contactId}"] td`, "DL1ABC"));
    await openRow();
    await p.type(await p.find('.contact-editor input[name="name"]'), "Hans");
    await p.clickOn(".contact-editor button", "Zapisz");
    await p.find("tr[data-id] td", "Hans");

    // Trash, undo, trash again; restore from the Trash page's record panel.
    await openRow();
    await p.clickOn(".contact-editor button", "Do kosza");
    await p.waitText("Przeniesiono do kosza: DL1ABC.");
    await p.clickOn(".toast button", "Cofnij");
    await p.waitText("Przywrócono.");
    await openRow();
    await p.clickOn(".contact-editor button", "Do kosza");
    await p.waitText("Przeniesiono do kosza: DL1ABC.");
    await p.clickOn("button", "Kosz");
    await openRow();
    await p.clickOn("button", "Przywróć");
    await p.clickOn(".contact-editor button", "Zapisz");
    await p.clickOn(".nav-item", "Dziennik");
    await p.find(`tr[data-id="${contactId}"] td`, "Hans");

    // Six events: created, corrected, trashed, restored, trashed, restored.
    const history = await request(s, "history", { id: contactId });
    assert.ok(history.ok, JSON.stringify(history));
    const events = Array.isArray(history.value) ? history.value : history.value.events;
    assert.equal(events.length, 6, JSON.stringify(history.value));

    // The real answers carry what the stand-in's fixtures use.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const problems = [];
    const snap = await request(s, "snapshot");
    sameShape(snap.value, fx.snapshot(), "snapshot", problems);
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 100 });
    assert.ok(rows.ok, JSON.stringify(rows));
    sameShape(rows.value, fx.rowsFor("active"), "rows", problems);
    const earlier = await request(s, "contact_history", { call: "DL1ABC", band: "20m", mode: "SSB", contest: "" });
    assert.ok(earlier.ok, JSON.stringify(earlier));
    sameShape(earlier.value, fx.history("DL1ABC", { b4: 1 }), "contact_history", problems);
    const vocabulary = await request(s, "vocabulary");
    assert.ok(vocabulary.ok, JSON.stringify(vocabulary));
    sameShape(vocabulary.value, fx.vocabulary, "vocabulary", problems);
    writeFileSync(join(ARTIFACTS, "e2e-answers.json"), JSON.stringify({ snapshot: snap, rows, earlier, vocabulary, history }, null, 2));
    assert.deepEqual(problems, []);

    // English and dark from Settings.
    await p.clickOn(".nav-item", "Ustawienia");
    await p.clickOn("#settings-appearance button", "English");
    await s.waitReady();
    await p.clickOn("#settings-appearance button", "Dark");
    await p.shot("settings-en-dark");
    await p.clickOn(".nav-item", "Operating");
    await p.find(".entry");
    await p.shot("work-en-dark");
    await p.clickOn(".nav-item", "Log");
    await p.find(`tr[data-id="${contactId}"]`);
    await p.shot("log-en-dark");

    await s.end();
    // A restart keeps the contact, the language and the theme.
    s = await Session.start(f, extra, PRODUCT);
    p.s = s;
    await s.waitReady();
    await p.find(".logbook-button");
    assert.equal(await s.script("return document.documentElement.dataset.theme || document.documentElement.className"), "dark");
    await p.clickOn(".nav-item", "Log");
    await p.find(`tr[data-id="${contactId}"] td`, "Hans");
  } finally {
    await s.end();
    keyring.stop();
  }
});

// ---- the Log page's statistics tab on the real back end ------------------------------

test("the statistics tab counts what the log holds", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("frontend-statistics");
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "Statystyki", join_device: false, listener: false });
    assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", band: "20m", mode: "SSB", frequency_hz: 14205000 },
    });
    assert.ok(set.ok, `set_operating: ${JSON.stringify(set)}`);
    for (const [id, call, dxcc] of [["7d3e1c2a-5b4f-4e6d-8a9b-0c1d2e3f4a5b", "DL1ABC", "230"], ["8e4f2d3b-6c5a-4f7e-9bac-1d2e3f4a5b6c", "OK1XYZ", "503"]]) {
      const logged = await request(s, "log_entry", { id, entry: { call, fields: { DXCC: dxcc } }, expected_operating: set.value.operating });
      assert.ok(logged.ok, `log_entry: ${JSON.stringify(logged)}`);
    }

    // The stand-in's record has the real one's keys and types.
    const fx = await import("../../../web/tests/screens/fixtures.mjs");
    const stats = await request(s, "statistics", { filter: {} });
    assert.ok(stats.ok, JSON.stringify(stats));
    const { dxcc, ...rest } = fx.statistics();
    const problems = [];
    sameShape(stats.value, rest, "statistics", problems);
    assert.deepEqual(problems, []);
    assert.deepEqual(stats.value.dxcc, { 230: { "20m": "worked" }, 503: { "20m": "worked" } });
    assert.equal(typeof Object.values(dxcc["230"])[0], "string");
    assert.deepEqual(fx.emptyStatistics().confirmations, Object.fromEntries(Object.keys(stats.value.confirmations).map((k) => [k, 0])));

    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.clickOn(".nav-item", "Dziennik");
    await p.find("tr[data-id]", "OK1XYZ");
    await p.clickOn(".log-tabs button", "Statystyki");
    await p.find(".stats-tile", "znaków");
    const tiles = await s.script("return [...document.querySelectorAll('.stats-tile')].map((e) => e.innerText.replace(/\\s+/g, ' ').trim())");
    // Both were logged today: no whole year on the air yet.
    assert.deepEqual(tiles, ["2 QSO", "2 znaków", "2/340 DXCC · 0 potw.", "0/32 400 kwadratów", "0 lat w eterze"]);
    assert.equal(await s.script("return document.querySelector('.stats-bar-column[data-band=\"20m\"]').title"), "20 m: 2 QSO, dziś 2");
    await p.shot("log-statistics");
  } finally {
    await s.end();
    keyring.stop();
  }
});
