#!/usr/bin/env node
// Screen tests: the built page in Debian's Chromium, under the app's CSP, talking to
// the shell stand-in. Exit 77 means skipped (no browser on a developer machine).
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import * as fx from "./fixtures.mjs";
import { ORIGIN, StandIn, bytes } from "./standin.mjs";
import { writeArchive } from "./pmtiles.mjs";
import { baseMap } from "../../scripts/basemap.mjs";
import { readDictionary } from "../../scripts/check-dictionary.mjs";

const here = new URL(".", import.meta.url).pathname;
const dist = resolve(process.env.KELVORN_WEB_DIST ?? join(here, "../../dist"));
const artifacts = resolve(process.env.KELVORN_ARTIFACTS ?? join(here, "../../test-artifacts/ui"));
const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const only = process.argv[2];
// KELVORN_SCREENS_SHARD "K/N": only every N-th test, from the K-th on, so that N runs
// side by side share the tests out between them.
const [shardIndex, shardCount] = (process.env.KELVORN_SCREENS_SHARD ?? "1/1").split("/").map(Number);
if (!(shardCount >= 1 && shardIndex >= 1 && shardIndex <= shardCount)) {
  console.error(`FAIL: KELVORN_SCREENS_SHARD must be K/N with 1 <= K <= N, not ${process.env.KELVORN_SCREENS_SHARD}`);
  process.exit(1);
}

if (!existsSync(browserPath)) {
  const why = `no browser at ${browserPath} (install chromium: scripts/install-deps)`;
  if (process.env.CI) {
    console.error(`FAIL: ${why}`);
    process.exit(1);
  }
  console.log(`SKIP: ${why}`);
  process.exit(77);
}
if (!existsSync(join(dist, "index.html"))) {
  console.error(`FAIL: the page is not built in ${dist} (npm run build)`);
  process.exit(1);
}
mkdirSync(artifacts, { recursive: true });

function assert(cond, message) {
  if (!cond) throw new Error(message);
}
// Compares as JSON with object keys sorted: member order carries no meaning.
function canonical(v) {
  return JSON.stringify(v, (_k, x) => (x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : 1))) : x));
}
function eq(a, b, message) {
  const x = canonical(a);
  const y = canonical(b);
  if (x !== y) throw new Error(`${message}\n  got:      ${x}\n  expected: ${y}`);
}

/** Lower-cases the third pair and brings the antenna in line, as the store does. */
function normalise(op) {
  const out = JSON.parse(JSON.stringify(op));
  const g = out.my_gridsquare.trim();
  out.my_gridsquare = [...g].map((c, i) => (i < 2 ? c.toUpperCase() : Math.floor(i / 2) % 2 === 0 ? c.toLowerCase() : c)).join("");
  const radio = (out.equipment ?? []).find((r) => r.name.toLowerCase() === out.my_rig.toLowerCase());
  if (radio) {
    const fit = radio.antennas.filter((a) => a.bands.length === 0 || a.bands.includes(out.band)).map((a) => a.name);
    if (fit.length) out.antenna_choices = fit;
    else delete out.antenna_choices;
    if (!out.antenna_manual && !fit.includes(out.my_antenna)) out.my_antenna = fit.length === 1 ? fit[0] : "";
  }
  return out;
}

function handlers(state) {
  return {
    logbooks: () => fx.logbooks,
    set_language: () => null,
    snapshot: () => state.snapshot,
    vocabulary: () => fx.vocabulary,
    rows: (r) => state.rows?.(r) ?? fx.rowsFor(r.page),
    contact_history: (r) => fx.history(r.call),
    map_rows: () => ({ stations: [], total: 0, unlocated: 0, bands: [], modes: [], activities: [] }),
    set_operating: (r) => {
      state.snapshot = { ...state.snapshot, operating: normalise(r.operating) };
      return state.snapshot;
    },
    log_entry: (r) => ({ saved: r.id }),
    save: () => state.snapshot,
    delete: () => state.snapshot,
    purge: () => state.snapshot,
    restore_contacts: (r) => ({ restored: r.ids.length }),
    trash_contacts: (r) => ({ changed: r.selection.ids.length, unchanged: 0, dry_run: false, ids: r.selection.ids }),
    empty_trash: () => ({ erased: 1 }),
    activate_preset: () => state.snapshot,
    update_preset: () => state.snapshot,
    save_preset: () => state.snapshot,
    rename_logbook: () => state.snapshot,
    switch_logbook: () => null,
    logbook_removal: () => ({ name: "Klub SP5KAB", contacts: 1234, devices: 0, elsewhere: false, holds_key: true }),
    // A build that names none of its outside addresses.
    configured_hosts: () => fx.configuredHosts(),
    hamlib_models: () => fx.listing(),
    serial_ports: () => fx.serialPorts(),
    __set_theme: () => null,
  };
}

const browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", "--disable-gpu"] });
// The maps need WebGL: software rendering through SwiftShader, or none at all.
const GL_ARGS = { webgl: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"], none: ["--disable-webgl"] };
const glBrowsers = {};
async function glBrowser(kind) {
  glBrowsers[kind] ??= await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", ...GL_ARGS[kind]] });
  return glBrowsers[kind];
}
const results = [];
let current = null;

/**
 * Tests pause the clock a few seconds after it was installed, at a wall time their texts are
 * written for. A loaded machine can take longer than that to open the page, and Playwright will
 * not go back in time. Then the clock pauses a moment ahead of where it is and only its wall time
 * is set back; the page's timers keep their own ticks.
 */
function tolerantPause(page) {
  const clock = page.clock;
  const pauseAt = clock.pauseAt.bind(clock);
  clock.pauseAt = async (when) => {
    const at = new Date(when);
    for (let margin = 1000; ; margin *= 2) {
      const now = await page.evaluate(() => Date.now());
      try {
        if (now + margin < at.getTime()) return await pauseAt(at);
        await pauseAt(new Date(now + margin));
        return await clock.setSystemTime(at);
      } catch (e) {
        if (!String(e).includes("fast-forward to the past") || margin > 60000) throw e;
      }
    }
  };
}

async function open(opts = {}) {
  const state = { snapshot: opts.snapshot ?? fx.snapshot(), rows: opts.rows };
  const stand = new StandIn({ ...handlers(state), ...(opts.handlers?.(state) ?? {}) }, REAL_WAIT_MS);
  const context = await (opts.gl ? await glBrowser(opts.gl) : browser).newContext({ viewport: { width: 1280, height: 850 }, locale: "pl-PL", colorScheme: opts.dark ? "dark" : "light" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (process.env.KELVORN_SCREENS_CONSOLE) page.on("console", (m) => console.log(`     console: ${m.text()}`));
  await stand.attach(page, dist);
  if (opts.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  // The release notes stay closed unless a test is about them.
  if (!opts.notes)
    await page.addInitScript(() => {
      if (localStorage.getItem("kelvorn.seenVersion") === null) localStorage.setItem("kelvorn.seenVersion", "0.48.1");
    });
  if (opts.init) await page.addInitScript(...opts.init);
  await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
  tolerantPause(page);
  await page.goto(`${ORIGIN}/`);
  await page.locator(opts.ready === "first" ? ".first-run" : ".logbook-button").waitFor({ timeout: 10000 });
  current = { page, stand, state, context, errors };
  return current;
}

async function finish(t) {
  const csp = await t.page.evaluate(() => window.__cspViolations);
  await t.context.close();
  eq(csp, [], "no content-security-policy violation");
  eq(t.errors, [], "no page error");
}

async function shot(page, name) {
  const file = join(artifacts, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
}

function test(name, body) {
  results.push({ name, body });
}

// Calls and answers cross between the page and this process in real time, while the page's timers
// run on its fake clock. A loaded machine can take seconds over a crossing: every real-time wait
// allows this long, which is far more than a working page needs and still ends a stuck test.
const REAL_WAIT_MS = 10_000;

/**
 * Polls `cond` (which may be async) every 10 ms of real time until it holds or REAL_WAIT_MS have
 * passed; returns whether it held. With `what`, a condition that never held is a failure.
 */
async function waitUntil(page, cond, what) {
  const end = Date.now() + REAL_WAIT_MS;
  while (!(await cond())) {
    if (Date.now() >= end) {
      if (what) throw new Error(`${what}: still not so after ${REAL_WAIT_MS} ms`);
      return false;
    }
    await page.waitForTimeout(10);
  }
  return true;
}

/**
 * Waits until `count()` reaches `n`, then checks it is exactly `n`: a count already there ends the
 * wait at once. `settle` runs between the two, for files whose calls need one more step to land.
 */
async function calls(page, count, n, what, settle) {
  const reached = await waitUntil(page, () => count() >= n);
  await settle?.();
  eq(count(), n, reached ? what : `${what} (waited ${REAL_WAIT_MS} ms)`);
}

/** With the clock paused, lets fake time pass in small steps until the locator shows. */
async function until(page, locator, step = 20, limit = 2000) {
  for (let t = 0; t <= limit; t += step) {
    if (await locator.isVisible()) return;
    await page.clock.runFor(step);
    await page.waitForTimeout(5);
  }
  throw new Error(`not shown within ${limit} ms of page time: ${locator}`);
}

/**
 * With the clock paused, lets page time go on in `step` ms steps, with a moment of real time
 * between them, until `cond` (which may be async) holds; at most `limit` ms of page time pass.
 * What a test does lands in the page in real time, and a loaded machine can take it in after
 * some of a fixed step has already run, so a timer it starts would be short of that step. The
 * limit keeps a call that comes too late a failure; before failing, the page gets the real-time
 * wait with its clock standing still, so slowness alone does not count against it.
 */
async function stepUntil(page, cond, what, limit, step = 20) {
  for (let t = 0; t < limit; t += step) {
    if (await cond()) return;
    await page.clock.runFor(Math.min(step, limit - t));
    await page.waitForTimeout(5);
  }
  if (await waitUntil(page, cond)) return;
  throw new Error(`${what}: still not so after ${limit} ms of page time`);
}

/**
 * After a fixed step of page time, lets it go on in small steps, at most `limit` ms more, until
 * `count()` reaches `n`: what the test did may have landed in the page after some of that step
 * had run. Every call and answer in flight crosses the bridge before each look.
 */
function goneOut(page, count, n, what, limit) {
  return stepUntil(
    page,
    async () => {
      await page.evaluate(() => window.kelvornShell.invoke("configured_hosts"));
      return count() >= n;
    },
    what,
    limit,
  );
}

const belt = (page) => page.locator(".station-belt");
const call = (page) => page.locator(".entry .field.call input");

test("save path: the belt is stored first and the entry expects what the store answered", async () => {
  const t = await open({ snapshot: fx.snapshot({ operating: { ...fx.operating, my_gridsquare: "ko02MD" } }) });
  const { page, stand } = t;
  await belt(page).getByLabel("Emisja").selectOption("CW");
  await page.locator("details summary").click();
  await page.getByLabel("Propagacja").selectOption("SAT");
  await page.getByLabel("Satelita").fill("QO-100");
  await page.getByLabel("Czas UTC").fill("11:30");
  await call(page).fill("dl1abc");
  await call(page).press("Enter");
  await page.getByText("Zapisano DL1ABC").waitFor();
  const set = stand.named("set_operating");
  const log = stand.named("log_entry");
  eq(set.length, 1, "one set_operating");
  eq(log.length, 1, "one log_entry");
  assert(stand.calls.indexOf(set[0]) < stand.calls.indexOf(log[0]), "set_operating before log_entry");
  eq(set[0].args.request.operating.mode, "CW", "the belt's mode is sent");
  const answered = normalise(set[0].args.request.operating);
  eq(log[0].args.request.expected_operating, answered, "expected_operating is the answered context");
  assert(log[0].args.request.expected_operating.my_gridsquare === "KO02md", "the answered locator case");
  eq(log[0].args.request.entry.call, "DL1ABC", "the call as typed, upper-cased");
  eq(log[0].args.request.entry.start_utc, "2026-03-01T11:30:00Z", "the held time");
  eq(await call(page).inputValue(), "", "the form is reset");
  eq(await page.getByLabel("Satelita").inputValue(), "QO-100", "satellite fields are kept");
  eq(await page.getByLabel("Czas UTC").inputValue(), "11:30", "the held time is kept");
  await shot(page, "work-pl-light");
  await finish(t);
});

test("pending: an unanswered save survives a reload and is checked with the same request", async () => {
  const t = await open();
  const { page, stand } = t;
  const held = stand.hold("log_entry");
  await call(page).fill("DL1ABC");
  await page.locator(".entry .field").filter({ hasText: "Uwagi" }).locator("input").fill("pierwsza");
  await call(page).press("Enter");
  await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith("kelvorn.desktop.pending.")));
  const first = stand.named("log_entry")[0].raw;
  await page.reload();
  await page.getByText("Brak potwierdzenia zapisu. Sprawdź zapis przed kolejną łącznością.").waitFor();
  assert(await call(page).isDisabled(), "the form is locked");
  await page.getByRole("button", { name: "Sprawdź zapis QSO" }).click();
  await page.waitForFunction(() => true);
  await waitUntil(page, () => held.count() >= 2, "the retry is sent");
  eq(stand.named("log_entry")[1].raw, first, "the retry is byte-identical");
  await held.release(1, { ok: false, error: { message: "database is locked", completed: false } });
  await page.getByText("database is locked").waitFor();
  assert(await call(page).isDisabled(), "completed false keeps the pending entry");
  await page.getByRole("button", { name: "Sprawdź zapis QSO" }).click();
  await waitUntil(page, () => held.count() >= 3, "the second retry is sent");
  eq(stand.named("log_entry")[2].raw, first, "the second retry is byte-identical");
  await held.release(2, { ok: false, error: { message: "Ustawienia stacji zmieniły się przed zapisem. Sprawdź je i zapisz ponownie.", completed: true } });
  await page.getByText("Ustawienia stacji zmieniły się przed zapisem.").waitFor();
  assert(!(await call(page).isDisabled()), "completed true unlocks the form");
  eq(await call(page).inputValue(), "DL1ABC", "the form keeps its content");
  held.stop();
  await call(page).press("Enter");
  await page.getByText("Zapisano DL1ABC").waitFor();
  const ids = stand.named("log_entry").map((c) => c.args.request.id);
  assert(ids[3] !== ids[0], "the next save has a new id");
  await finish(t);
});

// Web storage that refuses writes of the keys `refused` matches, as a full or locked profile does.
function refusingStorage(refused) {
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key, value) {
    if (new RegExp(refused).test(key)) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    return setItem.call(this, key, value);
  };
}

for (const [what, refused] of [
  ["only the pending entry", "^kelvorn\\.desktop\\.pending\\."],
  ["every key", "^kelvorn\\.desktop\\."],
]) {
  test(`pending: storage that refuses ${what} keeps the entry unsent and says so`, async () => {
    const t = await open({ init: [refusingStorage, refused] });
    const { page, stand } = t;
    await call(page).fill("DL1ABC");
    await call(page).press("Enter");
    await page.getByText("Nie udało się zachować szkicu. Pozostaw okno otwarte do zapisania QSO.").waitFor();
    // A call through the bridge now is answered after any the save made before it.
    await page.evaluate(() => window.kelvornShell.invoke("configured_hosts"));
    eq(stand.named("log_entry").length, 0, "no log_entry without a kept pending entry");
    eq(await call(page).inputValue(), "DL1ABC", "the entry stays");
    assert(!(await call(page).isDisabled()), "the form is not locked");
    eq(await page.getByText("Brak potwierdzenia zapisu.", { exact: false }).count(), 0, "nothing pending");
    await finish(t);
  });
}

test("Enter right after a band change: one belt write, then the entry, no gate refusal", async () => {
  const t = await open();
  const { page, stand } = t;
  await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
  await belt(page).getByLabel("Pasmo").selectOption("40m");
  await page.clock.runFor(100);
  await call(page).fill("OK1XYZ");
  await call(page).press("Enter");
  await page.clock.runFor(1000);
  await page.getByText("Zapisano OK1XYZ").waitFor();
  await page.clock.runFor(1000);
  eq(stand.named("set_operating").length, 1, "one set_operating");
  eq(stand.named("set_operating")[0].args.request.operating.band, "40m", "the new band");
  eq(stand.named("set_operating")[0].args.request.operating.frequency_hz, null, "a frequency outside the band is emptied");
  assert((await page.getByText("Operacja jest już w toku.").count()) === 0, "no gate refusal");
  // An older snapshot while the frequency is typed does not change the field.
  const freq = belt(page).getByLabel("MHz");
  await freq.click();
  await freq.fill("7.1");
  t.state.snapshot = fx.snapshot();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
  await page.clock.runFor(200);
  eq(await freq.inputValue(), "7.1", "the typed frequency stays");
  await finish(t);
});

test("context panel: history after three characters, stale answers dropped, bearing", async () => {
  const t = await open({
    handlers: () => ({
      contact_history: (r) => (r.call === "DL1ABC" ? fx.history("DL1ABC", { b4: 1, place: { latitude: 51, longitude: 10 } }) : fx.history(r.call)),
    }),
  });
  const { page, stand } = t;
  await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
  await call(page).pressSequentially("DL");
  await page.clock.runFor(1000);
  eq(stand.named("contact_history").length, 0, "two characters send nothing");
  await call(page).pressSequentially("1");
  await page.clock.runFor(290);
  eq(stand.named("contact_history").length, 0, "not before 300 ms");
  await page.clock.runFor(40);
  // The wait starts over on a new data version too, which a late focus event of the window brings:
  // page time goes on in small steps until the request has gone out, bounded.
  await stepUntil(page, () => stand.named("contact_history").length >= 1, "one request after 300 ms", 200);
  await calls(page, () => stand.named("contact_history").length, 1, "one request after 300 ms");
  eq(stand.named("contact_history").map((c) => c.args.request.call), ["DL1"], "one request for DL1");
  const held = stand.hold("contact_history");
  await call(page).pressSequentially("A");
  await page.clock.runFor(200);
  await call(page).pressSequentially("BC");
  await page.clock.runFor(200);
  eq(stand.named("contact_history").length, 1, "typing restarts the wait");
  await page.clock.runFor(200);
  await stepUntil(page, () => stand.named("contact_history").length >= 2, "then one more", 200);
  await calls(page, () => stand.named("contact_history").length, 2, "then one more");
  eq(stand.named("contact_history").map((c) => c.args.request.call), ["DL1", "DL1ABC"], "then one for the whole call");
  held.stop();
  await held.release(0, { ok: true, value: fx.history("DL1ABC", { b4: 1, place: { latitude: 51, longitude: 10 } }) });
  await page.clock.runFor(50);
  await page.locator("#b4-mark").waitFor();
  const rough = await page.locator(".bearing .value").innerText();
  assert(rough.includes("≈"), `rough bearing with only the place: ${rough}`);
  await page.locator(".entry .field").filter({ hasText: "Lokator" }).locator("input").fill("jo31");
  await page.clock.runFor(50);
  const exact = await page.locator(".bearing .value").innerText();
  assert(!exact.includes("≈") && /\d+° · [\d\s ]+ km/.test(exact), `exact bearing with two locators: ${exact}`);
  await finish(t);
});

// Answers of contact_history by call, and what the panel shows for each: the
// candidates from the last contact ("Historia") and the prefix ("Prefiks").
const BERLIN = qsoWith("DL1ABC", { gridsquare: "JO62qm", fields: { NAME: "Hans", QTH: "Berlin", CQZ: "14", ITUZ: "28", DXCC: "230", COUNTRY: "GERMANY" } });
// Everything the last contact and the prefix give, offered to an empty entry.
const BERLIN_OFFERS = [
  ["Imię", "Hans", "Historia", "Uzupełnij"],
  ["QTH", "Berlin", "Historia", "Uzupełnij"],
  ["Lokator", "JO62qm", "Historia", "Uzupełnij"],
  ["Kraj", "Niemcy", "Historia + Prefiks", "Uzupełnij"],
  ["DXCC", "230", "Historia + Prefiks", "Uzupełnij"],
  ["Strefa CQ", "14", "Historia", "Uzupełnij"],
  ["Strefa ITU", "28", "Historia", "Uzupełnij"],
];
const PANEL_ROWS = [
  {
    what: "an empty call asks for one",
    call: "",
    shows: ["Wpisz znak — pojawi się, kto to i na jakich pasmach już była łączność."],
    offers: [],
  },
  {
    what: "a station the log and the prefixes do not know",
    call: "ZZ9ZZZ",
    answer: fx.history("ZZ9ZZZ"),
    name: "ZZ9ZZZ",
    shows: ["QTH nieznane"],
    offers: [],
  },
  {
    what: "the prefix alone names the country",
    call: "OK1XYZ",
    answer: fx.history("OK1XYZ", { dxcc: "503", place: { latitude: 50, longitude: 15 } }),
    name: "OK1XYZ",
    line: [["Republika Czeska", "Prefiks"]],
    offers: [["Kraj", "Republika Czeska", "Prefiks", "Uzupełnij"], ["DXCC", "503", "Prefiks", "Uzupełnij"]],
    foot: "Prefiks",
  },
  {
    what: "the last contact and the prefix agree on the entity",
    call: "DL1ABC",
    answer: { ...fx.history("DL1ABC", { b4: 1, place: { latitude: 51, longitude: 10 } }), last: BERLIN, contacts: [BERLIN], dxcc: "230" },
    name: "Hans",
    nameTip: "Historia",
    line: [["Berlin", "Historia"], ["Niemcy", "Historia + Prefiks"], ["JO62qm", "Historia"], ["CQ 14", "Historia"], ["ITU 28", "Historia"]],
    offers: BERLIN_OFFERS,
    foot: "Historia + Prefiks",
  },
  {
    what: "a typed name is the operator's; another value is offered as a change, the same one not at all",
    call: "DL1ABC",
    typed: { Imię: "Jan", QTH: "berlin " },
    answer: { ...fx.history("DL1ABC"), last: BERLIN, contacts: [BERLIN], dxcc: "230" },
    name: "Jan",
    nameTip: "wpis operatora",
    line: [["berlin", "wpis operatora"], ["Niemcy", "Historia + Prefiks"], ["JO62qm", "Historia"], ["CQ 14", "Historia"], ["ITU 28", "Historia"]],
    offers: [
      ["Imię", "Hans", "Historia", "Zmień"],
      ["Lokator", "JO62qm", "Historia", "Uzupełnij"],
      ["Kraj", "Niemcy", "Historia + Prefiks", "Uzupełnij"],
      ["DXCC", "230", "Historia + Prefiks", "Uzupełnij"],
      ["Strefa CQ", "14", "Historia", "Uzupełnij"],
      ["Strefa ITU", "28", "Historia", "Uzupełnij"],
    ],
    foot: "Historia + Prefiks",
  },
  {
    what: "a portable call shows only the prefix's location and says why, without calling the call broken",
    call: "DL1ABC/P",
    answer: { ...fx.history("DL1ABC/P"), last: BERLIN, contacts: [BERLIN], dxcc: "230" },
    name: "Hans",
    nameTip: "Historia",
    line: [["Niemcy", "Historia + Prefiks"]],
    note: "Stacja pracuje poza domem — jej położenia nie bierzemy z katalogu; wpisz je, jeśli je znasz.",
    offers: BERLIN_OFFERS,
    foot: "Historia + Prefiks",
  },
  {
    what: "a call under another country's prefix shows only the prefix's location and says so",
    call: "PA/DL1ABC",
    answer: { ...fx.history("PA/DL1ABC"), last: BERLIN, contacts: [BERLIN], dxcc: "230" },
    name: "Hans",
    nameTip: "Historia",
    line: [["Niemcy", "Historia + Prefiks"]],
    note: "Znak łamany — lokalizację wpisz ręcznie, nie z katalogu.",
    offers: BERLIN_OFFERS,
    foot: "Historia + Prefiks",
  },
  {
    what: "an answer without a count holds nothing",
    call: "SP9AAA",
    answer: { dxcc: null },
    name: "SP9AAA",
    shows: ["QTH nieznane"],
    offers: [],
  },
  {
    what: "a failed read says so, with nothing else to offer",
    call: "SP9BBB",
    fails: "database is locked",
    name: "SP9BBB",
    status: "Nie udało się odczytać historii.",
    shows: ["QTH nieznane"],
    offers: [],
  },
];

function qsoWith(call, extra) {
  return fx.qso(call, "2026-02-28T10:00:00Z", extra);
}

/** What the contact panel shows, read from the page. */
async function panelState(page) {
  return page.locator("aside.context").evaluate((panel) => {
    const text = (el) => el?.textContent.replace(/\s+/g, " ").trim() ?? null;
    const name = panel.querySelector(".who-name");
    return {
      empty: text(panel.querySelector(".empty-call")),
      name: text(name),
      nameTip: name?.querySelector(".value")?.title ?? null,
      line: [...panel.querySelectorAll(".location-line .value")].map((v) => [text(v), v.title]),
      unknown: text(panel.querySelector(".location-line .muted")),
      note: text(panel.querySelector(".note")),
      status: text(panel.querySelector(".context-status")),
      offers: [...panel.querySelectorAll(".offers li")].map((li) => [
        text(li.querySelector(".offer-label")),
        text(li.querySelector(".offer-value")),
        text(li.querySelector(".offer-sources")),
        text(li.querySelector("button")),
      ]),
      foot: text(panel.querySelector(".context-foot .sources")),
    };
  });
}

test("context panel: a table of history answers and what the panel shows for each", async () => {
  let answer = null;
  const t = await open({
    handlers: () => ({
      contact_history: (r) => {
        const row = PANEL_ROWS.find((x) => x.call === r.call);
        if (row?.fails) throw new Error(row.fails);
        return row.answer;
      },
    }),
  });
  const { page, stand } = t;
  const field = (label) => page.locator(".entry .field").filter({ hasText: label }).locator("input").first();
  for (const row of PANEL_ROWS) {
    const asked = stand.named("contact_history").length;
    for (const label of ["Imię", "QTH"]) await field(label).fill(row.typed?.[label] ?? "");
    await call(page).fill("");
    await call(page).fill(row.call);
    if (row.call.length >= 3) {
      await calls(page, () => stand.named("contact_history").length, asked + 1, `${row.what}: one request`);
      await page.locator(`aside.context[data-answered="${row.call}"]`).waitFor();
    }
    const got = await panelState(page);
    const where = row.what;
    if (row.call === "") {
      eq(got.empty, row.shows[0], `${where}: the empty-call text`);
      eq(got.offers, [], `${where}: no offers`);
      continue;
    }
    eq(got.name, row.name, `${where}: the name line`);
    if (row.nameTip) eq(got.nameTip, row.nameTip, `${where}: where the name came from`);
    eq(got.line, row.line ?? [], `${where}: the location line`);
    eq(got.unknown, row.shows?.includes("QTH nieznane") ? "QTH nieznane" : null, `${where}: QTH unknown`);
    eq(got.note, row.note ?? null, `${where}: the broken-call note`);
    eq(got.status, row.status ?? null, `${where}: the status`);
    eq(got.offers, row.offers, `${where}: the offers`);
    eq(got.foot, row.foot ?? null, `${where}: the sources in the foot`);
  }
  await finish(t);
});

test("context panel: an offer fills the entry; the contest status; English rows", async () => {
  const contest = (band) => qsoWith("DL1ABC", { band, fields: { CONTEST_ID: "sp-dx", NAME: "Hans" } });
  const t = await open({
    snapshot: fx.snapshot({ operating: { ...fx.operating, contest_id: "SP-DX", serial: 5 } }),
    handlers: () => ({
      contact_history: (r) =>
        r.call === "DL1ABC"
          ? { ...fx.history("DL1ABC"), last: BERLIN, contacts: [contest("20m"), contest("40m"), contest("20m"), BERLIN], ids: [fx.IDS.a, fx.IDS.b, fx.IDS.c, fx.IDS.t], count: 4, dxcc: "230" }
          : fx.history(r.call),
    }),
  });
  const { page, stand } = t;
  await call(page).fill("DL1ABC");
  await page.getByText("Już w zawodach: 3× · 20m, 40m").waitFor();
  await page.getByRole("button", { name: "Użyj Imię: Hans" }).click();
  eq(await page.locator(".entry .field").filter({ hasText: "Imię" }).locator("input").inputValue(), "Hans", "the name is written into the entry");
  eq(await page.getByRole("button", { name: "Użyj Imię: Hans" }).count(), 0, "a value the entry holds is no longer offered");
  eq((await panelState(page)).nameTip, "wpis operatora", "the entry's value now");
  await page.getByRole("button", { name: "Użyj DXCC: 230" }).click();
  await page.getByRole("button", { name: "Użyj Strefa CQ: 14" }).click();
  eq(await page.locator(".context-foot > span").allTextContents(), ["DXCC 230", "CQ 14", "Historia + Prefiks"], "the entry's other fields in the foot");
  await call(page).press("Enter");
  await page.getByText("Zapisano DL1ABC").waitFor();
  const sent = stand.named("log_entry")[0].args.request.entry;
  eq([sent.name, sent.fields.DXCC, sent.fields.CQZ], ["Hans", "230", "14"], "the filled values are logged");
  await call(page).fill("OK1XYZ");
  await page.getByText("Nowa w tych zawodach").waitFor();
  await finish(t);

  const en = await open({
    storage: { "kelvorn.language": "en" },
    handlers: () => ({ contact_history: () => ({ ...fx.history("DL1ABC/P"), last: BERLIN, contacts: [BERLIN], dxcc: "230" }) }),
  });
  await en.page.getByText("Enter a callsign to see who it is and the bands you have worked them on.").waitFor();
  await call(en.page).fill("DL1ABC/P");
  await en.page.getByRole("button", { name: "Use Name: Hans" }).waitFor();
  await en.page.getByText("The station works away from home — its location is not taken from the catalogue; enter it if you know it.").waitFor();
  const state = await panelState(en.page);
  eq(state.offers[0], ["Name", "Hans", "History", "Fill in"], "an English offer");
  eq(state.offers.find((o) => o[0] === "Country"), ["Country", "Germany", "History + Prefix", "Fill in"], "an entity by its English display name");
  await call(en.page).fill("PA/DL1ABC");
  await en.page.getByText("A broken call — enter the location by hand, not from the catalogue.").waitFor();
  eq(state.foot, "History + Prefix", "English sources");
  await sweep(en.page, "contact panel");
  await finish(en);
});

test("log: stale heads keep the editor; navigation waits for the editor; trash and undo", async () => {
  const t = await open({
    handlers: () => ({
      save: () => {
        throw "stale or incomplete heads";
      },
    }),
  });
  const { page, stand } = t;
  await page.keyboard.press("Control+2");
  await page.locator("tr[data-id]").first().waitFor();
  await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
  const editor = page.locator(".contact-editor");
  // The country by the list's name, though the contact keeps the entity's ADIF name.
  eq(await editor.locator('input[name="country"]').inputValue(), "Niemcy", "the editor names the entity as the list does");
  // Typed, a name stays as typed though it names an entity on the way; left, the list's name.
  const country = editor.locator('input[name="country"]');
  await country.fill("");
  await country.pressSequentially("Guinea-Bissau");
  eq([await country.inputValue(), await editor.locator('input[name="dxcc"]').inputValue()], ["Guinea-Bissau", "109"], "as typed, with its code");
  await editor.locator('input[name="name"]').focus();
  eq(await country.inputValue(), "Gwinea Bissau", "the list's name once left");
  await country.fill("Niemcy");
  await editor.locator('input[name="name"]').fill("Heinz");
  await editor.getByRole("button", { name: "Zapisz" }).click();
  await page.getByText("Wpis zmienił się na innym urządzeniu lub w innym oknie.").waitFor();
  eq(await editor.locator('input[name="name"]').inputValue(), "Heinz", "the editor keeps the form");
  const sent = stand.named("save")[0].args.request;
  eq(sent.expected_heads, [`h-${fx.IDS.a}`], "expected heads of every variant");
  eq(sent.qso.fields, { APP_KELVORN_X: "keep", COUNTRY: "FEDERAL REPUBLIC OF GERMANY", DXCC: "230", NAME: "Heinz", QSL_RCVD: "Y" }, "fields it does not show go back unchanged");
  await shot(page, "log-pl-light");
  await page.keyboard.press("Control+1");
  await page.getByText("Odrzucić zmiany?").waitFor();
  assert(await editor.isVisible(), "primary+1 with an edited form stays");
  await editor.getByRole("button", { name: "Odrzuć" }).click();
  await page.locator(".entry").waitFor();
  assert(await page.locator(".entry").isVisible(), "closing goes to the waiting page");
  await page.keyboard.press("Control+2");
  await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
  await page.locator(".contact-editor").waitFor();
  await page.clock.pauseAt(new Date("2026-03-01T12:10:00Z"));
  await page.locator(".contact-editor").getByRole("button", { name: "Do kosza" }).click();
  await until(page, page.getByText("Przeniesiono do kosza: DL1ABC."));
  await page.locator(".toast").getByRole("button", { name: "Cofnij" }).click();
  await until(page, page.getByText("Przywrócono."), 10);
  eq(stand.named("restore_contacts").map((c) => c.args.request.ids), [[fx.IDS.a]], "undo restores the contact");
  await page.clock.runFor(3400);
  assert(await page.locator(".toast").isVisible(), "still shown before 3.5 s");
  await page.clock.runFor(200);
  eq(await page.locator(".toast").count(), 0, "closed 3.5 s later");
  await page.clock.resume();
  // A batch from the selection, labelled by the count.
  await page.locator(`tr[data-id="${fx.IDS.b}"] input[type=checkbox]`).check();
  await page.locator(`tr[data-id="${fx.IDS.c}"] input[type=checkbox]`).check();
  await page.getByRole("button", { name: "Do kosza (2)" }).click();
  await page.getByText("Przeniesiono do kosza: 2 łączności.").waitFor();
  eq(stand.named("trash_contacts")[0].args.request.selection, { ids: [fx.IDS.b, fx.IDS.c] }, "the selection is sent");
  await finish(t);
});

test("from Work: an earlier contact opens on the Log with the return banner; Escape goes back", async () => {
  const t = await open({ handlers: () => ({ contact_history: (r) => fx.history(r.call, { b4: 1 }) }) });
  const { page, stand } = t;
  await call(page).fill("DL1ABC");
  await page.locator(".earlier button").first().click();
  await page.getByText("Otwarte z Pracy · po zapisie wrócisz do wpisu DL1ABC").waitFor();
  eq(stand.named("rows").slice(-1)[0].args.request.query, "DL1ABC", "the Log looks for the call");
  await page.locator('.contact-editor input[name="name"]').press("Escape");
  await page.locator(".entry").waitFor();
  eq(await call(page).inputValue(), "DL1ABC", "the entry is as it was");
  eq(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("kelvorn.table.v2:")).map((k) => JSON.parse(localStorage.getItem(k)).query)), [], "the search is not kept as the saved view");
  await finish(t);
});

test("log: a comment is text, the trash restores through the record panel, conflicts show every variant", async () => {
  const t = await open();
  const { page, stand } = t;
  await page.keyboard.press("Control+2");
  await page.locator(`tr[data-id="${fx.IDS.b}"]`).waitFor();
  eq(await page.locator(`tr[data-id="${fx.IDS.b}"] td.comment`).innerText(), "<img src=x onerror=alert(1)>", "the comment renders as text");
  eq(await page.locator("td.comment img").count(), 0, "no element from a comment");
  await page.locator(".log-toolbar-trash, button.link-button", { hasText: "Kosz" }).first().click();
  await page.locator(`tr[data-id="${fx.IDS.t}"]`).click();
  eq(await page.locator(".record dd").nth(1).textContent(), "2026-02-20 12:00", "the trash panel's time as the list writes it");
  await page.getByRole("button", { name: "Przywróć", exact: true }).click();
  await page.locator(".contact-editor").getByRole("button", { name: "Zapisz" }).click();
  await page.waitForFunction(() => !document.querySelector(".contact-editor"));
  const save = stand.named("save")[0].args.request;
  eq([save.id, save.restore, save.qso.call], [fx.IDS.t, true, "F5AAA"], "restore saves the remembered contact");
  await page.getByRole("button", { name: "Opróżnij kosz" }).click();
  await page.getByRole("button", { name: /Usunąć na zawsze 1 łączność\? Kliknij jeszcze raz/ }).click();
  await page.waitForFunction(() => true);
  await waitUntil(page, () => stand.named("empty_trash").length > 0, "the trash is emptied");
  await page.locator(".nav-item", { hasText: "Do decyzji" }).click();
  await page.locator(`tr[data-id="${fx.IDS.x}"]`).click();
  await page.locator(".variants li").first().waitFor();
  eq(await page.locator(".variants li").count(), 2, "both variants");
  await page.locator(".variants li").nth(1).getByRole("button", { name: "Zacznij od tej wersji" }).click();
  eq(await page.locator('.contact-editor input[name="comment"]').inputValue(), "other computer", "the editor starts from the chosen variant");
  await page.locator(".contact-editor").getByRole("button", { name: "Zapisz" }).click();
  await page.waitForFunction(() => !document.querySelector(".contact-editor"));
  eq(stand.named("save")[1].args.request.expected_heads, ["h-x1", "h-x2"], "saving names all heads");
  await finish(t);
});

test("logbook tile: unsaved input, a late cost, Escape in rename", async () => {
  const t = await open({ handlers: () => ({ logbook_removal: () => new Promise(() => undefined) }) });
  const { page, stand } = t;
  await call(page).fill("SP9XYZ");
  await page.locator(".logbook-button").click();
  await page.getByText("Klub SP5KAB").waitFor();
  assert(await page.locator(".open-logbook").isDisabled(), "opening another logbook is disabled with unsaved input");
  assert(await page.getByRole("button", { name: "Dodaj dziennik…" }).isDisabled(), "adding is disabled with unsaved input");
  assert(!(await page.getByRole("button", { name: "Zmień nazwę" }).isDisabled()), "renaming stays possible");
  assert(!(await page.locator(".remove-logbook").isDisabled()), "removing stays possible");
  await page.getByText("Najpierw zapisz albo wyczyść wpis").waitFor();
  const held = stand.hold("logbook_removal");
  await page.locator(".remove-logbook").click();
  await page.getByText("Sprawdzanie…").waitFor();
  await page.locator(".logbook-removal").getByRole("button", { name: "Anuluj" }).click();
  await page.locator(".remove-logbook").click();
  await page.getByText("Sprawdzanie…").waitFor();
  // The first view's cost arrives while the second view of the same logbook waits for its own.
  await held.release(0, { ok: true, value: { name: "Klub SP5KAB", contacts: 99, devices: 0, elsewhere: false, holds_key: false } });
  await page.waitForTimeout(100);
  eq(await page.getByText("99 QSO").count(), 0, "a cost for an earlier remove view is ignored");
  await held.release(1, { ok: true, value: { name: "Klub SP5KAB", contacts: 1234, devices: 0, elsewhere: false, holds_key: false } });
  await page.getByText("1234 QSO", { exact: false }).or(page.getByText("1 234 QSO", { exact: false })).first().waitFor();
  await page.locator(".logbook-removal").getByRole("button", { name: "Anuluj" }).click();
  await page.getByRole("button", { name: "Zmień nazwę" }).click();
  await page.getByLabel("Nazwa dziennika").press("Escape");
  await page.locator("#logbook-menu").waitFor({ state: "hidden", timeout: 3000 });
  await finish(t);
});

test("palette: the query words, nothing found, Enter runs", async () => {
  const t = await open();
  const { page } = t;
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder("Wpisz, co zrobić…").fill("prze dzien");
  await page.getByRole("option", { name: /Dziennik/ }).waitFor();
  await page.getByPlaceholder("Wpisz, co zrobić…").fill("zzz qqq");
  await page.getByText("Nic takiego.").waitFor();
  await page.getByPlaceholder("Wpisz, co zrobić…").press("Enter");
  assert(await page.getByText("Nic takiego.").isVisible(), "Enter with nothing listed does nothing");
  await page.getByPlaceholder("Wpisz, co zrobić…").fill("ustaw");
  await page.getByPlaceholder("Wpisz, co zrobić…").press("Enter");
  await page.locator("#settings-appearance").waitFor();
  await finish(t);
});

for (const english of [false, true]) {
  test(`belt: an empty band and mode are marked once a contact is typed, not before${english ? ", English" : ""}`, async () => {
    const t = await open({ snapshot: fx.snapshot({ operating: { ...fx.operating, band: "", mode: "", submode: "", frequency_hz: null } }), storage: english ? { "kelvorn.language": "en" } : undefined });
    const { page } = t;
    const marked = () => page.locator(".station-belt select.missing").count();
    const hint = english ? "Fill in the highlighted fields: band and mode." : "Uzupełnij podświetlone pola: pasmo i emisja.";
    await call(page).waitFor();
    eq(await marked(), 0, "nothing marked on a belt nobody has used");
    eq(await page.getByText(hint).count(), 0, "nor said");
    await call(page).fill("DL1ABC");
    await page.getByText(hint).waitFor();
    eq(await marked(), 2, "both marked once a contact is typed");
    await finish(t);
  });
}

test("belt: the typed band goes stale after 30 minutes; entering the field clears it", async () => {
  const t = await open();
  const { page } = t;
  await page.clock.fastForward(29 * 60_000);
  eq(await page.locator(".stale-note").count(), 0, "not stale before 30 minutes");
  await page.clock.fastForward(2 * 60_000);
  // A jump fires the belt's 30-second tick at most once, and maybe with the
  // time it was due before the jump: running one more tick's length makes it
  // read the clock past 31 minutes.
  await page.clock.runFor(30_000);
  await page.getByText("Pasmo i częstotliwość wpisane ręcznie 31 min temu.", { exact: false }).waitFor();
  await belt(page).getByLabel("Pasmo").focus();
  await page.locator(".stale-note").waitFor({ state: "detached" });
  await finish(t);
});

// A page without profiles, its editor open on a new profile with a name and a call.
async function newProfile(name, operating = {}) {
  const t = await open({ snapshot: fx.snapshot({ presets: [], active_activity: null, operating: { ...fx.operating, station_callsign: "", equipment: undefined, rig_choices: undefined, my_rig: "", ...operating } }) });
  await t.page.getByText("Dodaj profil pracy, żeby zacząć logować.").waitFor();
  await t.page.locator(".profile-button").click();
  await t.page.getByRole("button", { name: "+ Dodaj profil" }).click();
  const d = t.page.locator("dialog.profile-editor");
  await d.locator('input[name="name"]').fill(name);
  await d.locator('input[name="station_callsign"]').fill("sp5abc");
  return { t, d };
}

test("profile editor: a new profile with one radio and two antennas for 20m", async () => {
  const { t, d } = await newProfile("Dom");
  const { page, stand } = t;
  await d.locator('input[name="my_gridsquare"]').fill("KO02MD");
  await d.getByRole("button", { name: "+ Radio" }).click();
  await d.locator('input[name="radio-0"]').fill("IC-7300");
  await d.locator('input[name="power-0"]').fill("100");
  for (const [k, name] of [[0, "Dipol"], [1, "Yagi"]]) {
    await d.getByRole("button", { name: "+ Antena" }).click();
    await d.locator(`input[name="antenna-0-${k}"]`).fill(name);
    await d.locator(".antenna-box").nth(k).getByRole("button", { name: "20m" }).click();
  }
  await shot(page, "profile-editor-pl-light");
  await d.getByRole("button", { name: "Zapisz profil" }).click();
  await d.waitFor({ state: "detached" });
  const sent = stand.named("save_preset")[0].args.request;
  eq(sent.name, "Dom", "the name");
  eq(sent.operating.station_callsign, "SP5ABC", "the call upper-cased as typed");
  eq(sent.operating.my_gridsquare, "KO02md", "the locator in its letter case");
  eq(sent.operating.equipment, [{ name: "IC-7300", power: "100", antennas: [{ name: "Dipol", bands: ["20m"] }, { name: "Yagi", bands: ["20m"] }] }], "the equipment");
  eq([sent.operating.my_rig, sent.operating.tx_pwr, sent.operating.rig_choices], ["IC-7300", "100", ["IC-7300"]], "the first radio is the default");
  assert(!("here" in sent), "the binding is sent only when it changed");
  await finish(t);
});

test("profile editor: what was typed stays when another equipment row is added", async () => {
  const { t, d } = await newProfile("Park", { my_antenna: "", tx_pwr: "" });
  const { stand } = t;
  await d.locator('input[name="tx_pwr"]').fill("5");
  await d.locator('input[name="my_antenna"]').fill("EFHW");
  await d.getByRole("button", { name: "+ Radio" }).click();
  eq(await d.locator('input[name="power-0"]').inputValue(), "5", "the power goes to the first radio");
  eq(await d.locator('input[name="antenna-0-0"]').inputValue(), "EFHW", "and the antenna just typed");
  await d.locator('input[name="radio-0"]').fill("KX2");
  await d.getByRole("button", { name: "+ Radio" }).click();
  eq(await d.locator('input[name="radio-0"]').inputValue(), "KX2", "the first radio keeps its name");
  eq(await d.locator('input[name="antenna-0-0"]').inputValue(), "EFHW", "and its antenna");
  await d.locator('input[name="radio-1"]').fill("IC-705");
  await d.getByRole("button", { name: "Zapisz profil" }).click();
  await d.waitFor({ state: "detached" });
  const sent = stand.named("save_preset")[0].args.request;
  eq(sent.operating.equipment, [{ name: "KX2", power: "5", antennas: [{ name: "EFHW", bands: [] }] }, { name: "IC-705", power: "5", antennas: [] }], "both radios as typed");
  await finish(t);
});

test("contest: what the station sends and the exchange received", async () => {
  const t = await open({ snapshot: fx.snapshot({ operating: { ...fx.operating, contest_id: "SP-DX", serial: 57 } }) });
  const { page, stand } = t;
  eq(await page.locator(".sent-exchange").innerText(), "57 KO02md", "serial and locator by default");
  await page.getByLabel("Odebrana wymiana").fill("59 012");
  await call(page).fill("DL1ABC");
  await call(page).press("Enter");
  await page.getByText("Zapisano DL1ABC").waitFor();
  eq(stand.named("log_entry")[0].args.request.entry.exchange_received, "59 012", "the exchange goes with the entry");
  await finish(t);
});

test("first run: the other logbooks above the welcome screen; a named log for the second", async () => {
  const t = await open({
    snapshot: { collection: null, device: null, logbook: null },
    ready: "first",
    handlers: (state) => ({
      init: (r) => {
        state.snapshot = fx.snapshot({ logbook: r.logbook });
        return null;
      },
    }),
  });
  const { page, stand } = t;
  await page.getByRole("heading", { name: "Kolejny dziennik" }).waitFor();
  await page.getByRole("button", { name: "← Wróć do: Klub SP5KAB" }).waitFor();
  // A new log, joining another computer's log, or recovering one.
  eq(await page.locator(".welcome-choice").count(), 3, "new, join and recover");
  const name = page.getByLabel("Nazwa dziennika");
  eq(await name.getAttribute("placeholder"), "np. Klub SP5KAB", "the club example");
  eq(await page.getByLabel("Nazwa tego komputera").inputValue(), "Komputer z Linuksem", "the computer's default name");
  await page.getByLabel("Nazwa tego komputera").fill("  ");
  assert(await page.getByRole("button", { name: "Załóż dziennik" }).isDisabled(), "a blank computer name blocks");
  await page.getByLabel("Nazwa tego komputera").fill(" Laptop terenowy ");
  await name.fill(" Klub SP5KAB ");
  // The listener choice is laid out as the other checkboxes: its label alone, the description below it.
  const listener = page.locator("label.check", { hasText: "SWL" });
  eq(await listener.innerText(), "Dziennik nasłuchowca (SWL)", "the checkbox's label holds only its name");
  const described = page.getByLabel("Dziennik nasłuchowca (SWL)");
  const hint = page.locator(`#${await described.getAttribute("aria-describedby")}`);
  assert((await hint.innerText()).startsWith("Stacje słyszane, nie zrobione"), "the description belongs to the checkbox");
  const [labelBox, hintBox] = [await listener.boundingBox(), await hint.boundingBox()];
  assert(hintBox.y >= labelBox.y + labelBox.height, `the description starts below the label: ${JSON.stringify([labelBox, hintBox])}`);
  // The box sits on its name's line: a text field's height once put it above the words.
  const [boxBox, nameBox] = [await described.boundingBox(), await listener.locator("span").boundingBox()];
  const middle = (b) => b.y + b.height / 2;
  assert(Math.abs(middle(boxBox) - middle(nameBox)) <= 2 && boxBox.height <= nameBox.height, `the box beside its name: ${JSON.stringify([boxBox, nameBox])}`);
  await described.check();
  await page.getByRole("button", { name: "Załóż dziennik" }).click();
  await page.locator(".logbook-button").waitFor();
  eq(stand.named("init")[0].args.request, { command: "init", name: "Laptop terenowy", join_device: false, logbook: "Klub SP5KAB", listener: true }, "init as typed, trimmed");
  await finish(t);
});

test("first run: a device prepared to join is told how and led to the pairing", async () => {
  const t = await open({
    snapshot: { collection: null, device: { id: fx.DEVICE, name: "Laptop" }, logbook: null },
    ready: "first",
    handlers: () => ({ find_pairing: () => [] }),
  });
  const { page } = t;
  await page.getByRole("heading", { name: "Połącz to urządzenie ze swoim logiem" }).waitFor();
  await page.getByText("Otwórz zakładkę Urządzenia, wybierz komputer z dziennikiem i wpisz jego kod parowania.").waitFor();
  eq(await page.getByText("nie są dostępne w tej wersji", { exact: false }).count(), 0, "no claim that creating a log is missing");
  eq(await page.locator(".welcome").count(), 0, "not the first-run screen");
  await page.getByRole("button", { name: "Przejdź do parowania" }).click();
  await page.getByRole("heading", { name: "Dołącz do dziennika" }).waitFor();
  await finish(t);
});

for (const english of [false, true]) {
  test(`first run: an empty log name is the translated default (${english ? "English" : "Polish"})`, async () => {
    const t = await open({
      snapshot: { collection: null, device: null, logbook: null },
      ready: "first",
      storage: english ? { "kelvorn.language": "en" } : undefined,
      handlers: (state) => ({
        logbooks: () => [fx.logbooks[0]],
        init: (r) => {
          state.snapshot = fx.snapshot({ logbook: r.logbook });
          return null;
        },
      }),
    });
    const { page, stand } = t;
    await page.getByRole("heading", { name: english ? "Welcome to kelvorn" : "Witaj w kelvornie" }).waitFor();
    await page.getByRole("button", { name: english ? "Create log" : "Załóż dziennik" }).click();
    await page.locator(".logbook-button").waitFor();
    const sent = stand.named("init")[0].args.request;
    eq([sent.logbook, sent.listener, sent.join_device], [english ? "Personal" : "Osobisty", false, false], "the default log name");
    await finish(t);
  });
}

test("recovery: kit, backup of the same collection, restore; a wrong passphrase keeps the form", async () => {
  const KIT = "/home/op/kelvorn-kit.json";
  const found = (collection, created_at, contacts) => ({ collection, file: `/media/b/${contacts}.kelvorn`, selection: `sel-${contacts}`, created_at, contacts, device_name: "Laptop" });
  let wrong = true;
  const t = await open({
    snapshot: { collection: null, device: null, logbook: null },
    ready: "first",
    handlers: (state) => ({
      pick_recovery: () => ({ path: KIT, selection: "tok-kit" }),
      pick_backup_folder: (a) => (a.restore ? { path: "/media/b", selection: "tok-folder" } : null),
      inspect_recovery: () => ({ collection: fx.COLLECTION, fingerprint: "ab12 cd34", created_at: "2026-02-01T10:00:00Z" }),
      find_backups: () => [found("00000000-0000-4000-8000-000000000000", 1772000000, 9), found(fx.COLLECTION, 1771000000, 1234), found(fx.COLLECTION, 1770000000, 5)],
      restore_recovery: () => {
        if (wrong) throw new Error("wrong passphrase or changed file");
        state.snapshot = fx.snapshot();
        return null;
      },
    }),
  });
  const { page, stand } = t;
  await page.getByText("Odzyskuję dziennik").click();
  await page.getByRole("button", { name: "Wybierz plik pakietu…" }).click();
  await page.getByText("ab12 cd34").waitFor();
  await page.getByText("kelvorn-kit.json").waitFor();
  eq(stand.named("inspect_recovery")[0].args.request, { command: "inspect_recovery", path: "tok-kit" }, "the kit goes by its token");
  await page.getByRole("button", { name: "Wybierz folder kopii zapasowej…" }).click();
  await page.getByText(/Kopia z .* · 1234 QSO · Laptop/).waitFor();
  eq(stand.named("find_backups")[0].args.request, { command: "find_backups", folder: "tok-folder" }, "the folder by its token");
  await page.getByLabel("Hasło do pakietu").fill("zle haslo 1234");
  await page.getByRole("button", { name: "Odzyskaj dziennik" }).click();
  await page.getByText("Nie udało się otworzyć pakietu.", { exact: false }).waitFor();
  eq(await page.getByLabel("Hasło do pakietu").inputValue(), "zle haslo 1234", "a failure keeps the passphrase");
  wrong = false;
  await page.getByLabel("Hasło do pakietu").fill("dobre haslo 1234");
  await page.getByRole("button", { name: "Odzyskaj dziennik" }).click();
  await page.locator(".logbook-button").waitFor();
  eq(stand.named("restore_recovery")[1].args.request, { command: "restore_recovery", path: "tok-kit", passphrase: "dobre haslo 1234", name: "Komputer z Linuksem", backup: "sel-1234" }, "restore with the newest matching backup");
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert(!stored.includes("haslo"), "no passphrase in web storage");
  await finish(t);
});

// The first start after a recovery from a kit and a backup of the earlier computer, on a fresh account.
const EARLIER = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
for (const english of [false, true]) {
  test(`recovery: the first start opens Work, says once that backups are off, marks the earlier computer, fills the own country${english ? ", English" : ""}`, async () => {
    const L = (pl, en) => (english ? en : pl);
    const own = { ...fx.operating, station_callsign: "SP5XYZ", my_country: undefined, my_dxcc: undefined };
    delete own.my_country;
    delete own.my_dxcc;
    const restored = () =>
      fx.snapshot({
        device: { id: fx.DEVICE, name: "Komputer z Linuksem" },
        devices: [
          { device: { id: fx.DEVICE, name: "Komputer z Linuksem" }, address: null, internet_route: false, revoked: false, hidden: false, sync: null },
          { device: { id: EARLIER, name: "Komputer z Linuksem" }, address: null, internet_route: false, revoked: false, hidden: false, sync: null },
        ],
        counts: { active: 180_053, conflicts: 0, trash: 0, review: 0 },
        operating: own,
        presets: [{ id: fx.PRESET, name: "Domowa", operating: own }],
        can_invite: true,
      });
    let folder = null;
    const t = await open({
      snapshot: { collection: null, device: null, logbook: null },
      ready: "first",
      storage: english ? { "kelvorn.language": "en" } : undefined,
      handlers: (state) => ({
        pick_recovery: () => ({ path: "/home/op/kelvorn-kit.json", selection: "tok-kit" }),
        pick_backup_folder: (a) => (a.restore ? { path: "/media/b", selection: "tok-search" } : { path: "/media/usb/kopie", selection: "tok-usb" }),
        inspect_recovery: () => ({ collection: fx.COLLECTION, fingerprint: "ab12 cd34", created_at: "2026-02-01T10:00:00Z" }),
        find_backups: () => [{ collection: fx.COLLECTION, file: "/media/b/a.kelvorn", selection: "sel-a", created_at: 1772000000, contacts: 180_053, device: EARLIER, device_name: "Komputer z Linuksem" }],
        restore_recovery: () => {
          state.snapshot = restored();
          return null;
        },
        backup: () => ({ folder, logbooks: [] }),
        set_backup_folder: (r) => {
          folder = r.folder === "tok-usb" ? "/media/usb/kopie" : r.folder;
          return { folder, logbooks: [] };
        },
        contact_history: (r) => fx.history(r.call, { dxcc: r.call === "SP5XYZ" ? "269" : null }),
      }),
    });
    const { page, stand } = t;
    await page.getByText(L("Odzyskuję dziennik", "I am recovering a log")).click();
    await page.getByRole("button", { name: L("Wybierz plik pakietu…", "Choose the kit file…") }).click();
    await page.getByText("ab12 cd34").waitFor();
    await page.getByRole("button", { name: L("Wybierz folder kopii zapasowej…", "Choose the backup folder…") }).click();
    await page.getByLabel(L("Hasło do pakietu", "Kit passphrase")).fill("dobre haslo 1234");
    await page.getByRole("button", { name: L("Odzyskaj dziennik", "Recover log") }).click();
    // Work goes on where it is done.
    await call(page).waitFor();
    eq(await page.locator(".devices-page").count(), 0, "not the devices page");
    const note = page.locator(".recovered-backups");
    await note.getByText(L("Kopie są wyłączone.", "Backups are off.")).waitFor();
    if (english) await sweep(page, "the Work page after a recovery");
    await shot(page, `recovered-work${english ? "-en" : ""}`);
    await note.getByRole("button", { name: L("Wybierz folder…", "Choose a folder…") }).click();
    await note.getByText(L("Kopie zapasowe są włączone.", "Backups are on.")).waitFor();
    eq(stand.named("set_backup_folder")[0].args.request, { command: "set_backup_folder", folder: "tok-usb" }, "the folder by its token");
    // The earlier computer, among the devices, with its disconnection at hand.
    await page.locator(".nav-item", { hasText: L("Urządzenia", "Devices") }).click();
    const earlier = page.locator(`.device-card[data-device="${EARLIER}"]`);
    await earlier.locator(".device-earlier").waitFor();
    eq(await page.locator(`.device-card[data-device="${fx.DEVICE}"] .device-earlier`).count(), 0, "this computer is not the earlier one");
    await earlier.getByRole("button", { name: L("Odłącz wcześniejszy komputer", "Disconnect the earlier computer") }).click();
    await page.locator("dialog[open]").waitFor();
    await shot(page, `recovered-devices${english ? "-en" : ""}`);
    await page.keyboard.press("Escape");
    // The profile names its country from the own call, as the entry does a contact's.
    await page.locator(".nav-item", { hasText: L("Praca", "Operating") }).click();
    const editor = page.locator("dialog.profile-editor");
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent("kelvorn-edit-profile", { detail: id })), fx.PRESET);
    await waitUntil(page, async () => (await editor.locator('input[name="my_dxcc"]').inputValue()) === "269", "the own DXCC from the call");
    eq(await editor.locator('input[name="my_country"]').inputValue(), L("Polska", "Poland"), "the own country by its display name");
    // Another start: the note was said once.
    await page.keyboard.press("Escape");
    folder = null;
    await page.reload();
    await call(page).waitFor();
    await page.getByRole("button", { name: L("Zapisz QSO", "Save QSO") }).waitFor();
    eq(await page.locator(".recovered-backups").count(), 0, "the note only once");
    await finish(t);
  });
}

test("recovery: a folder without this log's backup says so and restores without one", async () => {
  const t = await open({
    snapshot: { collection: null, device: null, logbook: null },
    ready: "first",
    handlers: () => ({
      pick_recovery: () => ({ path: "C:\\kits\\kit.json", selection: "tok-kit" }),
      pick_backup_folder: () => ({ path: "/media/b", selection: "tok-folder" }),
      inspect_recovery: () => ({ collection: fx.COLLECTION, fingerprint: "ff00", created_at: "2026-02-01T10:00:00Z" }),
      find_backups: () => [],
      restore_recovery: () => {
        throw new Error("stop here");
      },
    }),
  });
  const { page, stand } = t;
  await page.getByText("Odzyskuję dziennik").click();
  await page.getByRole("button", { name: "Wybierz plik pakietu…" }).click();
  await page.getByText("kit.json", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Wybierz folder kopii zapasowej…" }).click();
  await page.getByText("W tym folderze nie ma kopii tego dziennika.").waitFor();
  await page.getByLabel("Hasło do pakietu").fill("x");
  await page.getByRole("button", { name: "Odzyskaj dziennik" }).click();
  await calls(page, () => stand.named("restore_recovery").length, 1, "one restore");
  eq(stand.named("restore_recovery")[0].args.request.backup, null, "no backup");
  await finish(t);
});

test("settings: the recovery kit checks the passphrases in code points and shows the fingerprint", async () => {
  let exists = false;
  const t = await open({
    snapshot: fx.snapshot({ can_invite: true }),
    handlers: () => ({
      save_recovery: (a) => {
        if (exists) throw new Error("recovery kits are never overwritten: /home/op/kit.json already exists");
        exists = true;
        return a.passphrase ? { path: "/home/op/kelvorn-kit.json", header: { fingerprint: "ab12 cd34 ef56" } } : null;
      },
    }),
  });
  const { page, stand } = t;
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.locator("#settings-recovery").waitFor();
  const first = page.getByLabel("Hasło · co najmniej 12 znaków");
  const again = page.getByLabel("Powtórz hasło");
  const save = page.getByRole("button", { name: "Zapisz pakiet…" });
  await first.fill("krótkie");
  await again.fill("krótkiE");
  await page.getByText("Hasła się różnią.").waitFor();
  assert(await save.isDisabled(), "different passphrases block");
  // Six characters outside the BMP are twelve UTF-16 units, but six characters.
  const six = "😀😀😀😀😀😀";
  await first.fill(six);
  await again.fill(six);
  assert(await save.isDisabled(), "counted in code points");
  const good = "dwanaście znaków!";
  await first.fill(good);
  await again.fill(good);
  await save.click();
  await page.getByText("ab12 cd34 ef56").waitFor();
  await page.getByText("Zapisano kelvorn-kit.json", { exact: false }).waitFor();
  eq(await first.inputValue(), "", "fields cleared after a kit was written");
  eq(stand.named("save_recovery")[0].args.passphrase, good, "the passphrase as typed");
  await first.fill(good);
  await again.fill(good);
  await save.click();
  await page.getByText("Plik o tej nazwie już istnieje.", { exact: false }).waitFor();
  eq(await first.inputValue(), good, "a failure keeps the fields");
  await finish(t);
});

test("settings: without the authority key the recovery section explains who makes the kit", async () => {
  const t = await open({ snapshot: fx.snapshot({ can_invite: false }) });
  const { page } = t;
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.getByText("Pakiet tworzy komputer, który założył dziennik — tylko on ma klucz do zabezpieczenia.").waitFor();
  eq(await page.locator(".recovery-export").count(), 0, "no kit form");
  await finish(t);
});

test("settings: backups off, a cancelled dialog, a folder, the rows and their checks", async () => {
  const OTHER = "11111111-2222-4333-8444-555555555555";
  const NOW = Date.parse("2026-03-01T12:00:00Z") / 1000;
  const view = (folder) => ({
    folder,
    logbooks: [
      { collection: fx.COLLECTION, name: "Główny", at: NOW - 3600, contacts: 1234, file: "/b/x.kelvorn", error: null, warning: "could not flush the folder `/b` to disk: Input/output error", holds_key: true, kit: false },
      { collection: OTHER, name: "Klub SP5KAB", at: NOW - 61 * 86400, contacts: 5, file: "/b/y.kelvorn", error: "Folder kopii jest niedostępny.", holds_key: true, kit: false },
    ],
  });
  let dialog = null;
  const t = await open({
    handlers: () => ({
      backup: () => ({ folder: null, logbooks: [] }),
      pick_backup_folder: () => dialog,
      set_backup_folder: (r) => view(r.folder === null ? null : "/media/usb/kelvorn"),
      check_backup: (r) => {
        if (r.collection === OTHER) throw new Error("Ten dziennik nie ma jeszcze kopii.");
        return { adif: null, contacts: 1234 };
      },
      back_up_now: () => view("/media/usb/kelvorn"),
    }),
  });
  const { page, stand } = t;
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.getByText("Kopie są wyłączone.").waitFor();
  eq(await page.getByRole("button", { name: "Zrób kopię teraz" }).count(), 0, "no back-up button without a folder");
  await page.getByRole("button", { name: "Wybierz folder…" }).click();
  await calls(page, () => stand.named("pick_backup_folder").length, 1, "the dialog was asked");
  eq(stand.named("set_backup_folder").length, 0, "a cancelled dialog sends nothing");
  dialog = { path: "/media/usb/kelvorn", selection: "tok-usb" };
  await page.getByRole("button", { name: "Wybierz folder…" }).click();
  await page.locator(".backup-folder code", { hasText: "/media/usb/kelvorn" }).waitFor();
  eq(stand.named("set_backup_folder")[0].args.request, { command: "set_backup_folder", folder: "tok-usb" }, "the folder by its token");
  await page.getByText(/dziś \d\d:\d\d · 1234 QSO/).waitFor();
  await page.getByText("Kopia jest zapisana, ale dysk nie potwierdził jej utrwalenia: could not flush the folder `/b` to disk: Input/output error").waitFor();
  await page.getByText("Folder kopii jest niedostępny.").waitFor();
  // The warning for each logbook; the link only for the active one.
  eq(await page.getByText("Bez pakietu odzyskiwania ta kopia nie odtworzy dziennika.", { exact: false }).count(), 2, "two warnings");
  eq(await page.getByRole("link", { name: "Zrób pakiet" }).count(), 1, "one link");
  await page.getByText("Zrób go, otwierając ten dziennik.", { exact: false }).waitFor();
  const checks = page.locator(".backup-row").getByRole("button", { name: "Sprawdź" });
  await checks.nth(0).click();
  await page.getByText("✓ Kopia nienaruszona · 1234 QSO").waitFor();
  await checks.nth(1).click();
  await page.locator(".backup-logbooks .warning", { hasText: "Ten dziennik nie ma jeszcze kopii." }).waitFor();
  await page.getByRole("button", { name: "Zrób kopię teraz" }).click();
  await calls(page, () => stand.named("back_up_now").length, 1, "back up now");
  await page.waitForFunction(() => !document.querySelector(".backup-ok"));
  await page.getByRole("link", { name: "Zrób pakiet" }).click();
  eq(await page.evaluate(() => location.hash), "", "no fragment navigation");
  await page.getByRole("button", { name: "Wyłącz" }).click();
  await page.getByText("Kopie są wyłączone.").waitFor();
  eq(stand.named("set_backup_folder")[1].args.request.folder, null, "turned off");
  await finish(t);
});

test("updates: an unconfigured build asks nothing and says so", async () => {
  const t = await open();
  const { page, stand } = t;
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.getByText("Ta wersja programu nie sprawdza nowych wersji.").waitFor();
  eq(await page.getByRole("button", { name: "Sprawdź teraz" }).count(), 0, "no check button");
  eq(stand.named("check_update").length, 0, "no automatic check");
  await finish(t);
});

test("updates: the hourly check shows the newer version; a failed check now says why", async () => {
  const view = { enabled: true, current: "0.48.1", latest: "0.49.0", newer: true, url: "https://example.test/x" };
  const t = await open({
    handlers: () => ({
      configured_hosts: () => ({ update: true, map: false }),
      check_update: (r) => {
        if (r.now) throw new Error("Couldn't connect to server");
        return view;
      },
      set_update_check: (r) => ({ ...view, enabled: r.enabled }),
    }),
  });
  const { page, stand } = t;
  await calls(page, () => stand.named("check_update").length, 1, "one automatic check");
  eq(stand.named("check_update")[0].args.request, { command: "check_update" }, "without now");
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.getByText("Dostępna jest wersja 0.49.0; masz 0.48.1.").waitFor();
  await page.getByRole("button", { name: "Sprawdź teraz" }).click();
  await page.getByText("Nie udało się sprawdzić: Couldn't connect to server").waitFor();
  await page.getByLabel("Sprawdzaj nowe wersje").uncheck();
  await calls(page, () => stand.named("set_update_check").length, 1, "the switch");
  eq(stand.named("set_update_check")[0].args.request.enabled, false, "switched off");
  await page.clock.fastForward(3_600_000);
  await calls(page, () => stand.named("check_update").length, 3, "the hourly check");
  await finish(t);
});

/** The section's heading lies inside the scrolled workspace, which left its top. */
function inView(id) {
  const w = document.getElementById("workspace");
  const r = document.getElementById(id)?.getBoundingClientRect();
  const box = w.getBoundingClientRect();
  return Boolean(r) && w.scrollTop > 0 && r.top >= box.top - 1 && r.top + 40 <= box.bottom;
}

test("updates: a newer version shows its chip and the About link; the server's text stays text", async () => {
  const latest = "0.49.0<b>x</b>-very-long-name-from-the-server-that-goes-on-and-on";
  const view = { enabled: true, current: "0.48.1", latest, newer: true, url: "https://elsewhere.test/get" };
  const t = await open({
    snapshot: fx.snapshot({ backup_warning: "Ostatnia kopia zapasowa się nie udała." }),
    handlers: () => ({
      configured_hosts: () => ({ update: true, map: false }),
      check_update: () => view,
      open_download_page: () => null,
    }),
  });
  const { page, stand } = t;
  const bar = page.getByRole("contentinfo", { name: "Pasek stanu" });
  const chip = bar.getByRole("button", { name: /^Nowa wersja / });
  await chip.waitFor();
  eq(await chip.getAttribute("title"), "Nowe wersje", "the chip's tooltip");
  eq(await chip.locator("b").count(), 0, "no markup from the server");
  eq(await chip.textContent(), `Nowa wersja ${latest}`, "the version as text");
  const box = await chip.boundingBox();
  assert(box.height < 30 && box.width < 400, `one cut line: ${JSON.stringify(box)}`);
  // The notices in their order: backup, then the new version.
  eq(await bar.locator(".notices .chip").allTextContents(), ["Kopia zapasowa", `Nowa wersja ${latest}`], "notices");
  eq(await bar.getByRole("button", { name: "Kopia zapasowa" }).getAttribute("title"), "Ostatnia kopia zapasowa się nie udała.", "the warning as tooltip");

  // The chip opens Settings with "Nowe wersje" in view, without a fragment navigation.
  await chip.click();
  const section = page.locator("#settings-updates");
  await section.waitFor();
  await page.waitForFunction(inView, "settings-updates");
  eq(await page.evaluate(() => location.hash), "", "no fragment");
  // The backup chip brings its own section into view in the same way.
  await page.locator(".nav-item", { hasText: "Praca" }).click();
  await bar.getByRole("button", { name: "Kopia zapasowa" }).click();
  await page.waitForFunction(inView, "settings-backup");

  // About: after the version a link to the fixed download page, never the answer's url.
  await page.locator("#settings-about").getByRole("button", { name: "O kelvornie" }).click();
  const about = page.locator("dialog.about");
  const link = about.getByRole("button", { name: /^· dostępna / });
  eq(await link.textContent(), `· dostępna ${latest}`, "the link's text");
  await link.click();
  await calls(page, () => stand.named("open_download_page").length, 1, "the download page");
  eq(stand.named("open_download_page")[0].args, {}, "no address from the page");
  assert(!stand.calls.some((c) => c.raw.includes("elsewhere.test")), "the answer's url is never used");
  await page.keyboard.press("Escape");
  await finish(t);

  // Not newer: neither the chip nor the link.
  const same = await open({
    handlers: () => ({
      configured_hosts: () => ({ update: true, map: false }),
      check_update: () => ({ ...view, latest: "0.48.1", newer: false }),
    }),
  });
  await calls(same.page, () => same.stand.named("check_update").length, 1, "the automatic check");
  await same.page.getByRole("button", { name: "O kelvornie" }).count();
  await same.page.keyboard.press("Control+k");
  await same.page.getByPlaceholder("Wpisz, co zrobić…").fill("O kelvornie");
  await same.page.keyboard.press("Enter");
  await same.page.locator("dialog.about").waitFor();
  eq(await same.page.locator("dialog.about .newer-link").count(), 0, "no link");
  eq(await same.page.locator(".status-bar .notices .chip").count(), 0, "no chip");
  await finish(same);
});

test("release notes: shown once per version, never over the editor or a dialog, dismissed for good; a contest keeps them in the status bar", async () => {
  const once = await open({ notes: true });
  const notes = once.page.getByRole("complementary", { name: "Co nowego" });
  await notes.getByRole("heading", { name: "Co nowego w 0.48.1" }).waitFor();
  eq(await once.page.evaluate(() => localStorage.getItem("kelvorn.seenVersion")), "0.48.1", "seen once shown, closed or not");
  // The contact editor: the card waits until it closes, its fields take the clicks.
  await once.page.keyboard.press("Control+2");
  await once.page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
  const editor = once.page.locator(".contact-editor");
  await editor.waitFor();
  eq(await notes.count(), 0, "no card beside the editor");
  const name = editor.locator('input[name="name"]');
  const box = await name.boundingBox();
  eq(await once.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.getAttribute("name"), [box.x + box.width / 2, box.y + box.height / 2]), "name", "the editor's field is what lies under the pointer");
  await editor.getByRole("button", { name: "Anuluj" }).click();
  await notes.waitFor();
  // A dialog lies over the card.
  await once.page.keyboard.press("Control+k");
  const palette = once.page.getByPlaceholder("Wpisz, co zrobić…");
  const at = await palette.boundingBox();
  eq(await once.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("dialog") !== null, [at.x + at.width - 4, at.y + at.height / 2]), true, "the dialog is above the card");
  await once.page.keyboard.press("Escape");
  // Another start of the same version: nothing again, though it was never closed.
  await once.page.reload();
  await once.page.locator(".logbook-button").waitFor();
  await once.page.getByRole("button", { name: "Zapisz QSO" }).waitFor();
  eq(await notes.count(), 0, "not at the next start");
  eq(await once.page.getByRole("button", { name: "Co nowego" }).count(), 0, "nor its notice");
  await finish(once);

  const t = await open({ notes: true });
  const { page } = t;
  const panel = page.getByRole("complementary", { name: "Co nowego" });
  await panel.waitFor();
  await panel.getByRole("heading", { name: "Co nowego w 0.48.1" }).waitFor();
  await panel.getByRole("button", { name: "Zamknij" }).click();
  eq(await page.evaluate(() => localStorage.getItem("kelvorn.seenVersion")), "0.48.1", "stored when dismissed");
  eq(await page.getByRole("button", { name: "Co nowego" }).count(), 0, "no notice after dismissing");
  await page.reload();
  await page.locator(".logbook-button").waitFor();
  eq(await panel.count(), 0, "not again");
  await t.context.close();

  const c = await open({ notes: true, snapshot: fx.snapshot({ operating: { ...fx.operating, contest_id: "SP-DX-CONTEST" } }) });
  await c.page.getByRole("button", { name: "Co nowego" }).click();
  await c.page.getByRole("complementary", { name: "Co nowego" }).waitFor();
  await finish(c);
});

test("release notes: never in English, nothing stored", async () => {
  const t = await open({ notes: true, storage: { "kelvorn.language": "en" } });
  const { page } = t;
  await page.getByRole("button", { name: "Save QSO" }).waitFor();
  eq(await page.locator(".whats-new").count(), 0, "no panel");
  eq(await page.evaluate(() => localStorage.getItem("kelvorn.seenVersion")), null, "nothing stored");
  await finish(t);
});

// A clipboard that keeps what was written, or refuses while window.__clipboardRefuses is set.
function standInClipboard() {
  window.__clipboard = [];
  const writeText = (text) => {
    if (window.__clipboardRefuses) return Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
    window.__clipboard.push(text);
    return Promise.resolve();
  };
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
}
const SITE = "https://kelvorn.example.org";
const SHARE = `Sprawdź kelvorn — bezpłatny dziennik krótkofalarski. ${SITE}`;
const FOOTER_LINE = "Jeśli kelvorn Ci się przydaje, możesz wesprzeć mój projekt.";

test("release notes: with the build's addresses the panel invites to support and recommend", async () => {
  const t = await open({
    notes: true,
    init: [standInClipboard],
    handlers: () => ({
      configured_hosts: () => ({ update: false, map: false, site: SITE, support: true }),
      open_support: () => {
        throw new Error("No such file or directory");
      },
    }),
  });
  const { page, stand } = t;
  const panel = page.getByRole("complementary", { name: "Co nowego" });
  await panel.getByText(FOOTER_LINE).waitFor();

  // A failed open_support changes nothing on the page.
  const support = panel.getByRole("button", { name: "Wesprzyj" });
  assert(await support.getAttribute("title"), "the support button names its page");
  await support.click();
  await calls(page, () => stand.named("open_support").length, 1, "the support page");
  eq(stand.named("open_support")[0].args, {}, "no address from the page");
  await page.waitForTimeout(50);
  eq(await panel.count(), 1, "the panel stays");

  const recommend = panel.getByRole("button", { name: "Poleć" });
  const status = panel.getByRole("status");
  const hand = panel.getByLabel("Wiadomość z linkiem do kelvorn");
  await recommend.click();
  await status.getByText("Skopiowano wiadomość z linkiem.").waitFor();
  eq(await page.evaluate(() => window.__clipboard), [SHARE], "the share text is copied");
  eq(await hand.count(), 0, "no field while the clipboard takes it");
  await page.clock.runFor(2100);
  await page.waitForFunction(() => !document.querySelector(".support-block [role=status]")?.textContent);

  // Refused: the text waits in a field, focused and selected, for copying by hand.
  await page.evaluate(() => (window.__clipboardRefuses = true));
  await recommend.click();
  await hand.waitFor();
  eq(await hand.inputValue(), SHARE, "the field holds the share text");
  eq(await hand.getAttribute("readonly"), "", "read-only");
  eq(
    await page.evaluate(() => {
      const f = document.activeElement;
      return [f?.getAttribute("aria-label") ?? f?.closest("label")?.textContent, f.selectionStart, f.selectionEnd];
    }),
    ["Wiadomość z linkiem do kelvorn", 0, SHARE.length],
    "focused with the whole text selected",
  );
  eq(await status.textContent(), "", "nothing said copied");
  // A second try hides the field again.
  await page.evaluate(() => (window.__clipboardRefuses = false));
  await recommend.click();
  await status.getByText("Skopiowano wiadomość z linkiem.").waitFor();
  eq(await hand.count(), 0, "the field goes");
  await shot(page, "whats-new-support");
  await finish(t);
});

test("release notes: without the build's addresses neither support, recommendation nor the footer line", async () => {
  const t = await open({ notes: true });
  const panel = t.page.getByRole("complementary", { name: "Co nowego" });
  await panel.getByRole("heading", { name: "Co nowego w 0.48.1" }).waitFor();
  await calls(t.page, () => t.stand.named("configured_hosts").length, 1, "the addresses asked");
  await t.page.waitForTimeout(50);
  eq(await panel.getByRole("button", { name: "Wesprzyj" }).count(), 0, "no support");
  eq(await panel.getByRole("button", { name: "Poleć" }).count(), 0, "no recommendation");
  eq(await panel.getByText(FOOTER_LINE).count(), 0, "no footer line");
  await finish(t);

  // Only the site: the recommendation, without support or its invitation.
  const s = await open({ notes: true, handlers: () => ({ configured_hosts: () => ({ update: false, map: false, site: SITE, support: false }) }) });
  const only = s.page.getByRole("complementary", { name: "Co nowego" });
  await only.getByRole("button", { name: "Poleć" }).waitFor();
  eq(await only.getByRole("button", { name: "Wesprzyj" }).count(), 0, "no support");
  eq(await only.getByText(FOOTER_LINE).count(), 0, "no footer line");
  await finish(s);
});

test("a screen that fails to render is replaced; the shell keeps working", async () => {
  const t = await open({ rows: () => ({ total: 1, rows: [{ id: fx.IDS.a, deleted: false, conflict: false, variants: null }], confirmations: {}, bands: [], modes: [], activities: [] }) });
  const { page } = t;
  t.errors.length = 0;
  page.removeAllListeners("pageerror");
  await page.keyboard.press("Control+2");
  await page.getByText("Tego ekranu nie udało się wyświetlić").waitFor();
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  await page.locator("#settings-appearance").waitFor();
  await page.locator(".nav-item", { hasText: "Dziennik" }).click();
  await page.getByText("Tego ekranu nie udało się wyświetlić").waitFor();
  t.state.rows = null;
  await page.getByRole("button", { name: "Spróbuj ponownie" }).click();
  await page.locator(`tr[data-id="${fx.IDS.a}"]`).waitFor();
  await finish(t);
});

test("the build's manifest: the entry and application chunks hold neither the renderer nor the base map", async () => {
  const manifest = JSON.parse(readFileSync(join(dist, ".vite/manifest.json"), "utf8"));
  const entry = Object.values(manifest).find((c) => c.isEntry);
  assert(entry, "an entry chunk");
  const appKey = (entry.dynamicImports ?? []).find((k) => manifest[k].name === "mount");
  assert(appKey, "the application chunk, loaded by the entry");
  // Everything the two load before any map is asked for.
  const eager = new Set();
  const walk = (key) => {
    if (eager.has(key)) return;
    eager.add(key);
    for (const k of manifest[key].imports ?? []) walk(k);
  };
  walk(Object.keys(manifest).find((k) => manifest[k] === entry));
  walk(appKey);
  const land = baseMap().land.features[0].geometry.coordinates[0];
  const mark = JSON.stringify(land.slice(0, 4)).slice(1, -1);
  const holds = (file) => {
    const text = readFileSync(join(dist, file), "utf8");
    return { renderer: /maplibre/i.test(text), basemap: text.includes(mark) };
  };
  for (const key of eager) eq(holds(manifest[key].file), { renderer: false, basemap: false }, `${manifest[key].file} loads with the page`);
  const map = Object.entries(manifest).find(([src]) => src.endsWith("src/map/LogMap.tsx"))?.[1];
  assert(map && map.isDynamicEntry, "the log map is its own chunk");
  const mapFiles = [map.file, ...(map.imports ?? []).map((k) => manifest[k].file)];
  const found = mapFiles.map(holds);
  assert(found.some((h) => h.renderer) && found.some((h) => h.basemap), "the map's chunks hold the renderer and the base map");
});

// The log map against stand-in answers of map_rows and basemap.
function mapRow(id, call, grid, count, channels = []) {
  return { grid, count, call, channels, row: fx.view(id, fx.qso(call, "2026-02-01T10:00:00Z", { gridsquare: grid })) };
}
const MAP_ROWS = [
  mapRow("a0000000-0000-4000-8000-000000000001", "DL1ABC", "jo91ab", 2, ["lotw"]),
  mapRow("a0000000-0000-4000-8000-000000000002", "DL2XYZ", "JO91AB", 1),
  mapRow("a0000000-0000-4000-8000-000000000003", "SP5XX", "KO02md", 1),
  mapRow("a0000000-0000-4000-8000-000000000004", "N0CALL", "XX99", 2),
];
const mapAnswer = (stations) => ({ stations, total: stations.reduce((a, r) => a + r.count, 0) + 1, unlocated: 1, bands: [], modes: [], activities: [] });

async function openMap(t) {
  await t.page.locator(".nav-item", { hasText: "Dziennik" }).click();
  await t.page.getByRole("tab", { name: "Mapa" }).click();
  await t.page.waitForFunction(() => document.querySelector(".log-map .map-canvas")?.kelvornMap?.isStyleLoaded(), null, { timeout: 20000 });
}
/** The map's state seen from the page: sources' data, zoom, bounds, paints. */
const mapState = (page) =>
  page.evaluate(() => {
    const map = document.querySelector(".log-map .map-canvas").kelvornMap;
    const data = (id) => map.getSource(id).serialize().data;
    const b = map.getBounds();
    return {
      squares: data("squares"),
      stations: data("stations"),
      grid: data("grid"),
      hover: data("hover"),
      zoom: map.getZoom(),
      bounds: [b.getWest(), b.getSouth(), b.getEast(), b.getNorth()],
      land: map.getPaintProperty("land", "fill-color"),
      coastZoom: map.getLayer("coast").maxzoom ?? 24,
      detail: map.getStyle().layers.filter((l) => l.id.startsWith("detail-")).map((l) => l.layout?.visibility ?? "visible"),
    };
  });
async function settle(page) {
  await page.waitForFunction(() => {
    const map = document.querySelector(".log-map .map-canvas").kelvornMap;
    return !map.isMoving() && map.isStyleLoaded();
  });
  await page.waitForTimeout(50);
}
async function jump(page, zoom, center = [21, 52]) {
  await page.evaluate(([zoom, center]) => document.querySelector(".log-map .map-canvas").kelvornMap.jumpTo({ zoom, center }), [zoom, center]);
  await settle(page);
}
const gridSpacing = (grid) => {
  const lines = grid.geometry?.coordinates ?? [];
  const meridians = lines.filter(([a, b]) => a[0] === b[0]).map(([a]) => a[0]);
  return meridians.length > 1 ? meridians[1] - meridians[0] : null;
};

test("log map: one group per square in either case, the confirmed colour, the grid by zoom, a theme change without a new style", async () => {
  const t = await open({ gl: "webgl", handlers: () => ({ map_rows: () => mapAnswer(MAP_ROWS), configured_hosts: () => ({ update: false, map: false }) }) });
  const { page, stand } = t;
  await openMap(t);
  eq(stand.named("map_rows").length, 1, "one map request");
  eq(stand.named("basemap").length, 0, "no map host: nothing is fetched");
  await page.waitForFunction(() => document.querySelector(".log-map .map-canvas").kelvornMap.getSource("squares").serialize().data.features.length > 0);
  let m = await mapState(page);
  eq(m.squares.features.map((f) => [f.properties.grid, f.properties.tone]), [["JO91", "confirmed"], ["KO02", "worked"]], "squares by their first four characters");
  await page.getByText("4 z pozycją · 3 bez poprawnego lokatora").waitFor();
  await page.getByText("potwierdzone: 1 z 2").waitFor();
  eq(await page.getByRole("button", { name: "© współtwórcy OpenStreetMap" }).count(), 0, "no credit without the detailed map");
  await shot(page, "log-map-world");
  await page.getByRole("button", { name: "Stacje", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".log-map .map-canvas").kelvornMap.getSource("stations").serialize().data.features.length > 0);
  m = await mapState(page);
  eq(m.stations.features.map((f) => [f.properties.grid, f.properties.label]), [["JO91ab", "JO91ab: 3 QSO · 2 stacje"], ["KO02md", "KO02md · SP5XX: 1 QSO"]], "stations by the display form");
  eq(m.squares.features, [], "the other layer is empty");

  await jump(page, 3.9);
  eq((await mapState(page)).grid.features ?? [], [], "no grid below zoom 4");
  const box = await page.locator(".log-map .map-canvas").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  eq((await mapState(page)).hover.features ?? [], [], "no hover cell below zoom 4");
  await jump(page, 4);
  eq(gridSpacing((await mapState(page)).grid), 2, "squares at zoom 4");
  await page.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2 + 3);
  assert((await mapState(page)).hover.geometry?.type === "Polygon", "the cell under the pointer");
  await page.locator(".map-cell-label").waitFor();
  await jump(page, 9);
  assert(Math.abs(gridSpacing((await mapState(page)).grid) - 2 / 24) < 1e-9, "subsquares at zoom 9");

  await page.evaluate(() => {
    const map = document.querySelector(".log-map .map-canvas").kelvornMap;
    window.__styleLoads = 0;
    map.on("style.load", () => window.__styleLoads++);
  });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.querySelector(".log-map .map-canvas").kelvornMap.getPaintProperty("land", "fill-color") === "#1b2a2b");
  eq(await page.evaluate(() => window.__styleLoads), 0, "re-coloured in place");
  await shot(page, "log-map-dark");
  await finish(t);
});

test("log map: no rows fit the world; groups either side of the antimeridian fit a few degrees", async () => {
  const t = await open({ gl: "webgl", handlers: (state) => ({ map_rows: () => mapAnswer(state.mapRows ?? []) }) });
  const { page } = t;
  await openMap(t);
  await jump(page, 6);
  await page.getByRole("button", { name: "Dopasuj do QSO" }).click();
  await settle(page);
  let m = await mapState(page);
  assert(m.zoom < 2 && m.bounds[2] - m.bounds[0] >= 300, `the world view (zoom ${m.zoom}, bounds ${m.bounds})`);
  await page.getByText("0 z pozycją · 1 bez poprawnego lokatora").waitFor();
  t.state.mapRows = [mapRow("b0000000-0000-4000-8000-000000000001", "3D2AA", "RH93", 1), mapRow("b0000000-0000-4000-8000-000000000002", "5W1AA", "AH03", 1)];
  await page.getByRole("tab", { name: "Lista" }).click();
  await page.getByRole("tab", { name: "Mapa" }).click();
  await page.waitForFunction(() => document.querySelector(".log-map .map-canvas")?.kelvornMap?.isStyleLoaded());
  await page.waitForFunction(() => document.querySelector(".log-map .map-canvas").kelvornMap.getSource("squares").serialize().data.features.length === 2);
  await page.getByRole("button", { name: "Dopasuj do QSO" }).click();
  await settle(page);
  m = await mapState(page);
  const width = m.bounds[2] - m.bounds[0];
  assert(width < 30, `a few degrees wide, not the whole world: ${width}`);
  const centre = (((m.bounds[0] + m.bounds[2]) / 2 + 540) % 360) - 180;
  assert(Math.abs(Math.abs(centre) - 180) < 2, `centred on the antimeridian: ${centre}`);
  await finish(t);
});

/** A small archive whose header and directories answer and whose tiles are unreadable. */
function failingArchive() {
  // Every tile up to zoom 6 is one run of a single entry: the renderer asks for tile bytes at once.
  const { bytes: archive, tileDataOffset } = writeArchive([{ id: 0, run: 5461, data: new Uint8Array(64) }], { vector_layers: [] }, { maxZoom: 6 });
  return { archive, tileDataOffset };
}

test("log map: the detailed map reads only through basemap, and falls back after the third failed tile", async () => {
  const { archive, tileDataOffset } = failingArchive();
  const reads = [];
  const t = await open({
    gl: "webgl",
    handlers: () => ({
      configured_hosts: () => ({ update: false, map: true }),
      map_rows: () => mapAnswer(MAP_ROWS),
      basemap: ({ part }) => {
        reads.push(part);
        if (part.kind !== "range") throw new Error("map server answered 404 Not Found");
        if (part.offset >= tileDataOffset) throw new Error("Couldn't connect to server");
        return bytes(archive.subarray(part.offset, part.offset + part.length));
      },
    }),
  });
  const { page } = t;
  await openMap(t);
  await page.getByRole("button", { name: "© współtwórcy OpenStreetMap" }).waitFor();
  eq((await mapState(page)).coastZoom, 4, "the detailed data takes over from zoom 4");
  // The detailed layers are drawn from zoom 2 (country names) and 4 (the rest): tiles are asked for there.
  const failedTiles = () => reads.filter((p) => p.kind === "range" && p.offset >= tileDataOffset).length;
  const credit = page.getByRole("button", { name: "© współtwórcy OpenStreetMap" });
  for (const center of [[21, 52], [60, 20], [-100, 40], [120, -20]]) {
    await page.evaluate((center) => document.querySelector(".log-map .map-canvas").kelvornMap.jumpTo({ zoom: 4.5, center }), center);
    for (let i = 0; i < 100 && (await credit.count()) && failedTiles() < 3; i++) await page.waitForTimeout(20);
    if (failedTiles() >= 3) break;
    eq(await credit.count(), 1, `still detailed after ${failedTiles()} failed tiles`);
  }
  await page.getByRole("button", { name: "© współtwórcy OpenStreetMap" }).waitFor({ state: "detached", timeout: 20000 });
  const m = await mapState(page);
  eq(m.coastZoom, 24, "the built-in coast is back at every zoom");
  assert(m.detail.length > 0 && m.detail.every((v) => v === "none"), "every detail layer hidden");
  assert(failedTiles() >= 3, `fell back after three failed tiles, saw ${failedTiles()}`);
  assert(reads.some((p) => p.kind === "range" && p.offset === 0), "the archive's header came through basemap");
  await finish(t);
});

test("log map without WebGL: the places list replaces the map", async () => {
  const t = await open({ gl: "none", handlers: () => ({ map_rows: () => mapAnswer(MAP_ROWS) }) });
  const { page } = t;
  await page.locator(".nav-item", { hasText: "Dziennik" }).click();
  await page.getByRole("tab", { name: "Mapa" }).click();
  await page.getByText("To okno nie udostępnia grafiki WebGL, więc mapy nie da się narysować. Kwadraty i stacje są dostępne na liście poniżej.").waitFor();
  const places = page.getByRole("group", { name: "Miejsca na mapie" });
  await places.getByRole("button", { name: "JO91: 3 QSO, stacje: 2" }).click();
  await page.getByRole("button", { name: /DL1ABC/ }).click();
  await page.locator(".contact-editor").getByRole("heading", { name: "Edytuj łączność" }).waitFor();
  eq(await page.locator('.contact-editor input[name="call"]').inputValue(), "DL1ABC", "the place's contact opens in the panel");
  await finish(t);
});

test("path map: a country centre gives a dashed path without a far square; 10 km gets about 700 km of view; the antimeridian is crossed in one line", async () => {
  const t = await open({ gl: "webgl", handlers: () => ({ contact_history: (r) => fx.history(r.call, { place: { latitude: 51.1, longitude: 10.4 } }) }) });
  const { page } = t;
  await call(page).fill("DL1ABC");
  const frame = page.getByRole("img", { name: "Ścieżka do środka kraju korespondenta" });
  await frame.waitFor();
  const state = () =>
    page.evaluate(() => {
      const map = document.querySelector(".path-map .map-canvas").kelvornMap;
      const b = map.getBounds();
      return {
        loaded: map.isStyleLoaded(),
        layers: map.getStyle().layers.map((l) => l.id),
        dash: map.getPaintProperty("path", "line-dasharray") ?? null,
        theirs: map.getSource("theirs").serialize().data.features.length,
        mine: map.getSource("mine").serialize().data.features.length,
        path: map.getSource("path").serialize().data.geometry.coordinates,
        bounds: [b.getWest(), b.getSouth(), b.getEast(), b.getNorth()],
      };
    });
  await page.waitForFunction(() => document.querySelector(".path-map .map-canvas")?.kelvornMap?.isStyleLoaded());
  let m = await state();
  eq(m.layers, ["water", "land", "graticule", "coast", "borders", "mine", "theirs", "path", "ends"], "the base layers and the path's own");
  eq([m.dash, m.theirs, m.mine], [[1.5, 2], 0, 1], "dashed, no far square, the own square");
  const locator = page.locator(".entry .field").filter({ hasText: "Lokator" }).locator("input");
  await locator.fill("KO02mf");
  await page.getByRole("img", { name: "Ścieżka do korespondenta" }).waitFor();
  // A new map for the solid path: wait until it has loaded and been fitted.
  await page.waitForFunction(() => {
    const map = document.querySelector(".path-map .map-canvas")?.kelvornMap;
    return map?.isStyleLoaded() && map.getSource("theirs")?.serialize().data.features.length === 1 && map.getZoom() > 2;
  });
  m = await state();
  eq(m.dash, null, "solid with the other locator");
  const midLat = (m.bounds[1] + m.bounds[3]) / 2;
  const across = Math.min((m.bounds[3] - m.bounds[1]) * 111.2, (m.bounds[2] - m.bounds[0]) * 111.2 * Math.cos((midLat * Math.PI) / 180));
  assert(across > 650 && across < 1100, `about 700 km across: ${across}`);
  await locator.fill("AH03");
  await page.waitForFunction(() => {
    const c = document.querySelector(".path-map .map-canvas")?.kelvornMap?.getSource("path")?.serialize().data.geometry.coordinates;
    return c && Math.abs(c[c.length - 1][1] + 16.5) < 0.01;
  });
  m = await state();
  const steps = m.path.slice(1).map((p, i) => Math.abs(p[0] - m.path[i][0]));
  assert(Math.max(...steps) < 180, "no jump across the map");
  assert(m.path[m.path.length - 1][0] > 180, `the far end continues east past 180°: ${m.path[m.path.length - 1][0]}`);
  await shot(page, "path-map");
  await finish(t);
});

test("path map: no empty \"Położenie\" frame without a far end, nor where the window cannot draw a map", async () => {
  const t = await open({ gl: "none", handlers: () => ({ contact_history: (r) => fx.history(r.call) }) });
  const { page } = t;
  await call(page).fill("ZZ9ZZZ");
  await page.locator('aside.context[data-answered="ZZ9ZZZ"]').waitFor();
  eq(await page.locator(".context .location").count(), 0, "no far end: no section");
  const chunk = page.waitForRequest((r) => r.url().includes("/PathMap-"));
  await page.locator(".entry .field").filter({ hasText: "Lokator" }).locator("input").fill("JO62qm");
  await chunk;
  await page.locator(".context .location").waitFor({ state: "detached" });
  assert(!(await page.locator(".bearing .value").innerText()).includes("≈"), "both ends are known");
  await finish(t);
});

test("map settings: no map host leaves the switch off and says why; with one, off stores \"off\" and on removes the key", async () => {
  const t = await open();
  await t.page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  const section = t.page.locator("#settings-map");
  await section.getByText("Ta wersja programu nie ma serwera map, więc mapy rysują tylko wbudowany podkład.").waitFor();
  const off = section.getByLabel("Szczegółowa mapa z internetu");
  assert((await off.isDisabled()) && !(await off.isChecked()), "off and disabled");
  await t.context.close();

  const c = await open({ handlers: () => ({ configured_hosts: () => ({ update: false, map: true }) }) });
  const { page } = c;
  await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
  const box = page.locator("#settings-map").getByLabel("Szczegółowa mapa z internetu");
  await page.locator("#settings-map").getByText(/tylko kawałki widocznego obszaru/).waitFor();
  assert(await box.isChecked(), "on by default");
  await box.uncheck();
  eq(await page.evaluate(() => localStorage.getItem("kelvorn.map.online")), "off", "switched off");
  await box.check();
  eq(await page.evaluate(() => localStorage.getItem("kelvorn.map.online")), null, "the key removed");
  await finish(c);
});

const POLISH = /[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]/;
const FIXTURE_TEXT = ["Główny", "Klub SP5KAB", "Warszawa", "<img src=x onerror=alert(1)>"];
async function sweep(page, where) {
  const rows = readDictionary(join(here, "../../src/dictionary.ts")).rows;
  const texts = await page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !el.checkVisibility?.() || !n.textContent.trim()) continue;
      if (el.closest("option")) continue;
      out.push(n.textContent.trim());
    }
    for (const el of document.querySelectorAll("[title],[aria-label],[placeholder]")) {
      for (const a of ["title", "aria-label", "placeholder"]) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    }
    return out;
  });
  for (const text of texts) {
    let rest = text;
    for (const f of FIXTURE_TEXT) rest = rest.split(f).join("");
    assert(!POLISH.test(rest), `${where}: Polish text with English chosen: "${text}"`);
    assert(!rest.includes("\u201e"), `${where}: Polish quotation marks with English chosen: "${text}"`);
    assert(!rows.has(text) || rows.get(text).value === text, `${where}: untranslated key "${text}"`);
  }
}

test("English: every screen and menu of this build, dark", async () => {
  const t = await open({ storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" }, dark: true });
  const { page } = t;
  await page.getByRole("button", { name: "Save QSO" }).waitFor();
  await page.clock.runFor(400).catch(() => undefined);
  await sweep(page, "Operating");
  await shot(page, "work-en-dark");
  await page.locator(".profile-button").click();
  await sweep(page, "profile menu");
  await page.getByRole("button", { name: "Edit profile" }).click();
  await sweep(page, "profile editor");
  await page.locator("dialog").getByRole("button", { name: "Cancel" }).click();
  await page.locator(".logbook-button").click();
  await page.getByText("Klub SP5KAB").waitFor();
  await sweep(page, "logbook menu");
  await page.getByRole("button", { name: "Rename" }).click();
  await sweep(page, "rename");
  await page.keyboard.press("Escape");
  await page.locator(".nav-item", { hasText: "Log" }).click();
  await page.locator("tr[data-id]").first().waitFor();
  await sweep(page, "Log");
  await page.getByRole("tab", { name: "Map" }).click();
  await page.getByText("Choose a square or a station to see its contacts.").waitFor({ timeout: 20000 });
  await sweep(page, "Log map");
  await page.getByRole("tab", { name: "List" }).click();
  await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
  eq(await page.locator('.contact-editor input[name="country"]').inputValue(), "Germany", "the editor names the entity by its English display name");
  await sweep(page, "correction panel");
  await shot(page, "log-en-dark");
  await page.locator(".contact-editor").getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: /^Trash/ }).click();
  await page.locator(`tr[data-id="${fx.IDS.t}"]`).click();
  eq(await page.locator(".record dd").nth(1).textContent(), "2026-02-20 12:00", "the trash panel's time as the list writes it");
  await sweep(page, "Trash");
  await page.locator(".nav-item", { hasText: "Decisions" }).click();
  await page.locator(`tr[data-id="${fx.IDS.x}"]`).click();
  await sweep(page, "Decisions");
  await page.locator(".nav-item", { hasText: "Settings" }).click();
  await page.locator("#settings-appearance").waitFor();
  await sweep(page, "Settings");
  await shot(page, "settings-en-dark");
  await page.getByRole("button", { name: "About kelvorn" }).first().click();
  await sweep(page, "About");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+k");
  await sweep(page, "palette");
  await finish(t);
});

test("settings: the language reloads onto Settings; the theme applies at once", async () => {
  const t = await open();
  const { page, stand } = t;
  await page.keyboard.press("Control+,");
  await page.getByRole("radio", { name: "Ciemny" }).click();
  eq(await page.evaluate(() => document.documentElement.dataset.theme), "dark", "dark applied");
  eq(stand.named("__set_theme").map((c) => c.args.theme).slice(-1), ["dark"], "the native theme follows");
  // The index: a section scrolled to the top of the view by hand is current, not
  // the section above it whose end still shows; scrolled to the end, the last visible one.
  const ids = await page.locator(".settings-index a").evaluateAll((l) => l.map((a) => a.getAttribute("href").slice(1)));
  for (const id of ids.slice(1, 4)) {
    await page.locator("#workspace").evaluate((el, target) => {
      const s = document.getElementById(target);
      el.scrollTo(0, el.scrollTop + s.getBoundingClientRect().top - el.getBoundingClientRect().top - 100);
    }, id);
    await page.waitForFunction((target) => document.querySelector('.settings-index a[aria-current="true"]')?.getAttribute("href") === `#${target}`, id);
  }
  await page.setViewportSize({ width: 1280, height: 560 });
  await page.locator("#workspace").evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.waitForFunction(() => document.querySelector('.settings-index a[aria-current="true"]')?.getAttribute("href") === "#settings-about");
  // A dialog: Escape closes it through its owner, focus goes back to the opener.
  const opener = page.locator("#settings-about").getByRole("button", { name: "O kelvornie" });
  await opener.click();
  await page.locator("dialog.about").waitFor();
  await page.keyboard.press("Escape");
  await page.locator("dialog.about").waitFor({ state: "detached" });
  assert(await opener.evaluate((el) => el === document.activeElement), "focus returns to the opener");
  await page.setViewportSize({ width: 1280, height: 850 });
  await page.getByRole("radio", { name: /English/ }).click();
  await page.getByRole("heading", { name: "Appearance" }).waitFor();
  eq(await page.evaluate(() => localStorage.getItem("kelvorn.language")), "en", "the choice is kept");
  eq(stand.named("set_language").slice(-1)[0].args, { english: true }, "the back end hears the language");
  await finish(t);
});

const shared = { test, open, finish, eq, assert, fx, sweep, shot, waitUntil, calls, until, stepUntil, goneOut, call };
(await import("./statistics.mjs")).register(shared);
(await import("./files.mjs")).register(shared);
(await import("./export.mjs")).register(shared);
(await import("./lookup.mjs")).register(shared);
(await import("./confirmations.mjs")).register(shared);
(await import("./services.mjs")).register(shared);
(await import("./accounts.mjs")).register(shared);
(await import("./spots.mjs")).register(shared);
(await import("./programs.mjs")).register(shared);
(await import("./log.mjs")).register(shared);
(await import("./station.mjs")).register(shared);
(await import("./devices.mjs")).register({ ...shared, artifacts });
(await import("./layout.mjs")).register(shared);

// One run of a test body; a failure gives its report, with what the stand-in heard and a
// screenshot, and closes the page it left open.
let attempts = 0;
async function attempt(body) {
  current = null;
  try {
    await body();
    return null;
  } catch (e) {
    const lines = [`     ${String(e.stack ?? e).split("\n").slice(0, 6).join("\n     ")}`];
    if (current) {
      lines.push(`     calls: ${current.stand.calls.map((c) => c.name).join(" ")}`);
      if (current.errors.length) lines.push(`     page errors: ${current.errors.join(" | ")}`);
      await current.page.screenshot({ path: join(artifacts, `failed-${++attempts}.png`) }).catch(() => undefined);
      await current.context.close().catch(() => undefined);
    }
    return lines.join("\n");
  }
}

// A test that fails is run once more before it counts as failed: the page's timers run on a
// paused clock while calls cross in real time, and on a loaded machine one crossing can come too
// late for a wait that a working page always meets. A fault fails both runs; the first failure
// is printed all the same, so a test that needed its second run is seen.
let failed = 0;
let passed = 0;
const second = [];
for (const [index, { name, body }] of results.entries()) {
  if (index % shardCount !== shardIndex - 1) continue;
  if (only && !name.includes(only)) continue;
  const started = Date.now();
  const first = await attempt(body);
  if (!first) {
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
    continue;
  }
  console.log(`RUN AGAIN ${name} (${Date.now() - started} ms)\n${first}`);
  const again = Date.now();
  const last = await attempt(body);
  if (!last) {
    passed++;
    second.push(name);
    console.log(`ok   ${name}, on its second run (${Date.now() - again} ms)`);
    continue;
  }
  failed++;
  console.log(`FAIL ${name}\n${last}`);
}
await browser.close();
for (const b of Object.values(glBrowsers)) await b.close();
if (second.length) console.log(`passed only on a second run: ${second.join(" · ")}`);
console.log(failed ? `${failed} screen test(s) failed` : "all screen tests passed");
console.log(`screens: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
