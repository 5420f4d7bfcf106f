// The product with its real page, driven through WebKitWebDriver as an operator
// drives it: clicks and keys on the page, the back end behind the shell's
// bridge, identities in a private unlocked keyring. Run by run.sh under Xvfb in
// a private session bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, startKeyring } from "./harness.mjs";
import { ARTIFACTS, BACKSPACE, CONTROL, ENTER, ESCAPE, NO_KEYS, Page, eventually, request, sameShape } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const WM_DELETE = process.env.KELVORN_WM_DELETE;

// The contacts a `rows` answer lists, as the table shows them: call by call.
function callsOf(answer) {
  assert.ok(answer.ok, JSON.stringify(answer));
  return answer.value.rows.map((r) => {
    const put = r.variants.find((v) => v.change.kind === "put" || v.change.kind === "restore");
    // A trashed contact's content is the one the answer remembers.
    return put ? put.change.qso.call : answer.value.remembered?.[r.id]?.call ?? "";
  });
}

// The product behind a small script that writes its exit status to a file,
// since the driver, not the test, is the product's parent.
function recordingExit(f) {
  const script = join(f.bin, "run-product");
  const file = join(f.root, "exit-status");
  writeFileSync(script, `#!/bin/sh\nrm -f '${file}'\n'${PRODUCT}' "$@"\necho $? > '${file}'\n`);
  chmodSync(script, 0o755);
  return { script, file };
}

// Another program holding the logbook's database for writing, as a backup tool
// or a slow disk would: the back end's writes wait on it until it lets go.
async function holdDatabase(file) {
  const held = spawn("python3", ["-c", [
    "import sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)",
    "c.execute('BEGIN IMMEDIATE')",
    "print('held', flush=True)",
    "sys.stdin.readline()",
    "c.execute('ROLLBACK')",
  ].join("\n"), file], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((r) => held.on("exit", r));
  await new Promise((resolve, reject) => {
    held.stdout.on("data", (d) => d.toString().includes("held") && resolve());
    held.on("exit", (code) => reject(new Error(`the database holder ended with ${code}`)));
  });
  return async () => {
    held.stdin.end("\n");
    assert.equal(await ended, 0);
  };
}

function databasesUnder(folder) {
  const out = [];
  for (const name of readdirSync(folder, { recursive: true })) if (name.endsWith("kelvorn.sqlite3")) out.push(join(folder, name));
  return out;
}

// Members keyed by data (field names, contact ids): they hold what the contact holds.
const MAPS = new Set(["fields", "news", "confirmations", "remembered"]);

test("first run to a corrected, filtered, trashed, erased and restored log over two logbooks, a reload and a restart", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  const f = folders("frontend");
  const keyring = await startKeyring(f);
  // The machine's language is C: the page's own language is what the window follows.
  const extra = { HOME: keyring.home, LANG: "C", LC_ALL: "C" };
  const exit = recordingExit(f);
  let s = await Session.start(f, extra, exit.script);
  const p = new Page(s);
  try {
    await s.waitReady();
    // The operator of this run works in Polish with a light window (the machine's
    // own language may be any), as the Settings page stores it, and has read
    // this version's release notes, whose panel would lie over the pages.
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    // The empty data folder opens on the first-run screen, which creates the log
    // through the bridge: a named computer, the default logbook name.
    await p.find(".welcome", "Witaj w kelvornie");
    await p.type(await p.inputIn(".welcome-form label", "Nazwa tego komputera"), "Stacja testowa");
    await p.clickOn(".welcome-form button", "Załóż dziennik");
    await p.find(".logbook-name", "Osobisty", { timeout: 20000 });
    const created = (await request(s, "snapshot")).value;
    assert.equal(created.logbook, "Osobisty");
    assert.equal(created.device.name, "Stacja testowa");
    assert.equal(created.listener, false);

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

    // The navigation holds every page this build has, Devices among them, and
    // the palette offers the sync; primary+3 opens the Programs page and
    // primary+4 the Spots page.
    const navigation = await s.script("return [...document.querySelectorAll('.nav-item')].filter((e) => e.getClientRects().length).map((e) => e.textContent.trim())");
    for (const present of ["Praca", "Dziennik", "Programy", "Spoty", "Urządzenia", "Do decyzji", "Ustawienia"]) assert.ok(navigation.some((t) => t.startsWith(present)), JSON.stringify(navigation));
    // Each chord goes in a call of its own: the driver drops the modifier of a
    // second chord in one call.
    const callField = await p.find(".entry .field.call input");
    await p.keys(callField, `${CONTROL}k${NO_KEYS}`);
    const paletteInput = await p.find(".palette-input");
    assert.deepEqual(await s.script("return [...document.querySelectorAll('.nav-item.current')].map((e) => e.textContent.trim())"), ["Praca"]);
    await p.type(paletteInput, "synchron");
    await eventually(async () => (await s.script("return document.querySelector('.palette-list').innerText.trim()")) === "Synchronizuj teraz", "the palette offers the sync")
      .catch(async (e) => {
        throw new Error(`${e.message}: ${await s.script("return document.querySelector('.palette-list').innerText")}`);
      });
    // The confirmations come alone, with the services' hint.
    await p.type(paletteInput, "potw");
    await eventually(async () => JSON.stringify(await s.script("return [...document.querySelectorAll('.palette-list li')].map((li) => [...li.children].map((c) => c.textContent))")) === '[["Potwierdzenia","LoTW · eQSL · QRZ"]]', "the palette offers the confirmations alone");
    await p.type(paletteInput, "dzien");
    await p.find(".palette-list li", "Dziennik");
    await p.keys(paletteInput, ESCAPE);
    await p.gone(".palette-input", null);
    await p.keys(callField, `${CONTROL}4${NO_KEYS}`);
    await eventually(async () => JSON.stringify(await s.script("return [...document.querySelectorAll('.nav-item.current')].map((e) => e.textContent.trim())")) === '["Spoty"]', "primary+4 opens the Spots page");
    await p.clickOn(".nav-item", "Praca");
    await p.keys(await p.find(".entry .field.call input"), `${CONTROL}3${NO_KEYS}`);
    await eventually(async () => JSON.stringify(await s.script("return [...document.querySelectorAll('.nav-item.current')].map((e) => e.textContent.trim())")) === '["Programy"]', "primary+3 opens the Programs page");
    await p.clickOn(".nav-item", "Praca");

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
    // The editor closes once the restore is stored: the history is asked for after.
    await p.gone(".contact-editor");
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
    sameShape(snap.value, fx.snapshot(), "snapshot", problems, MAPS);
    const rows = await request(s, "rows", { page: "active", sort: "time", limit: 100 });
    assert.ok(rows.ok, JSON.stringify(rows));
    sameShape(rows.value, fx.rowsFor("active"), "rows", problems, MAPS);
    const earlier = await request(s, "contact_history", { call: "DL1ABC", band: "20m", mode: "SSB", contest: "" });
    assert.ok(earlier.ok, JSON.stringify(earlier));
    sameShape(earlier.value, fx.history("DL1ABC", { b4: 1 }), "contact_history", problems, MAPS);
    const vocabulary = await request(s, "vocabulary");
    assert.ok(vocabulary.ok, JSON.stringify(vocabulary));
    sameShape(vocabulary.value, fx.vocabulary, "vocabulary", problems, MAPS);
    writeFileSync(join(ARTIFACTS, "e2e-answers.json"), JSON.stringify({ snapshot: snap, rows, earlier, vocabulary, history }, null, 2));
    assert.deepEqual(problems, []);

    // The contact panel for the station worked before: the corrected name and
    // the zones from the log's history, the country from it and from the call's
    // prefix, each with where it came from; taking the offered name writes it
    // into the entry.
    await p.clickOn(".nav-item", "Praca");
    const again = await p.find(".entry .field.call input");
    await p.type(again, "DL1ABC");
    await p.find('aside.context[data-answered="DL1ABC"]');
    const panel = await s.script(`const c = document.querySelector("aside.context");
      return { name: c.querySelector(".who-name .value")?.textContent, tip: c.querySelector(".who-name .value")?.title,
        line: [...c.querySelectorAll(".location-line .value")].map((v) => [v.textContent.trim(), v.title]),
        offers: [...c.querySelectorAll(".offers button")].map((b) => b.getAttribute("aria-label")) }`);
    assert.deepEqual(panel, {
      name: "Hans",
      tip: "Historia",
      // The contact was completed from the country table when it was logged;
      // the Polish page names the country in Polish.
      line: [["Niemcy", "Historia + Prefiks"], ["CQ 14", "Historia"], ["ITU 28", "Historia"]],
      offers: ["Użyj Imię: Hans", "Użyj Kraj: Niemcy", "Użyj DXCC: 230", "Użyj Strefa CQ: 14", "Użyj Strefa ITU: 28"],
    });
    // Both ends are known (the profile's locator, the prefix's country): the path is drawn.
    await p.find(".context .location .path-map[data-rough=\"true\"] canvas", null, { timeout: 20000 });
    await eventually(() => s.script("const m = document.querySelector('.path-map .map-canvas').kelvornMap; return m.isStyleLoaded() && m.loaded()"), "the path map is drawn", 30000);
    await p.clickOn(".offers button", "Uzupełnij");
    assert.equal(await p.value(await p.field("Imię", ".entry")), "Hans");
    await p.shot("work-context-panel");
    await p.clickOn(".entry-actions button", "Wyczyść");
    await p.clickOn(".entry-actions button", "Wyczyścić? Kliknij jeszcze raz");
    await eventually(async () => (await p.value(await p.find(".entry .field.call input"))) === "", "the entry is cleared");
    await p.find(".context .empty-call", "Wpisz znak — pojawi się, kto to i na jakich pasmach już była łączność.");

    // Three more contacts from the Work page, one on 40 m CW with a locator.
    const logContact = async ({ freq, mode, call: sign, grid = "" }) => {
      await p.type(await p.field("MHz", ".station-belt"), freq);
      await p.click(await p.field("Emisja", ".station-belt"));
      await p.choose(await p.field("Emisja", ".station-belt"), mode);
      if (grid) await p.type(await p.field("Lokator", ".entry"), grid);
      const input = await p.find(".entry .field.call input");
      await p.type(input, sign);
      await p.keys(input, ENTER);
      await p.waitText(`Zapisano ${sign}`);
    };
    await logContact({ freq: "14.210", mode: "SSB", call: "SP9XYZ" });
    await logContact({ freq: "7.030", mode: "CW", call: "OK1AAA", grid: "JO70" });
    await logContact({ freq: "14.250", mode: "SSB", call: "DL2XYZ" });
    assert.equal(await p.value(await p.field("Pasmo", ".station-belt")), "20m");

    // Log filters: what the table shows is what the back end answers for the
    // same filter, and the facet menus count from the answer.
    await p.clickOn(".nav-item", "Dziennik");
    // Contacts logged within one second tie on time, so the order by time is the
    // back end's; the set is checked here.
    const filtered = async (filter, calls, what) => {
      const answered = callsOf(await request(s, "rows", { page: "active", sort: "time", descending: true, limit: 100, ...filter }));
      if (filter.sort === "call") assert.deepEqual(answered, calls, what);
      else assert.deepEqual([...answered].sort(), [...calls].sort(), what);
      await p.showsCalls(answered, what);
    };
    const all = ["DL2XYZ", "OK1AAA", "SP9XYZ", "DL1ABC"];
    await filtered({}, all, "newest first");
    const active = await request(s, "rows", { page: "active", sort: "time", descending: true, limit: 100 });
    const idOf = Object.fromEntries(active.value.rows.map((r) => [callsOf({ ok: true, value: { rows: [r] } })[0], r.id]));
    const search = await p.find(".log-screen input[type=search]");
    await p.type(search, "sp9");
    await filtered({ query: "sp9" }, ["SP9XYZ"], "search");
    await p.type(search, "");
    await filtered({}, all, "search cleared");
    const band = await p.inputIn(".log-screen label.facet", "Pasmo");
    await eventually(async () => (await s.script("return [...arguments[0].options].map((o) => o.textContent)", [band])).includes("40m (1)"), "band counts");
    await p.choose(band, "40m (1)");
    await filtered({ bands: ["40m"] }, ["OK1AAA"], "band");
    // A facet ignores its own choice: 20 m is still offered with its three contacts.
    assert.ok((await s.script("return [...arguments[0].options].map((o) => o.textContent)", [band])).includes("20m (3)"));
    await p.choose(band, "Wszystkie");
    const mode = await p.inputIn(".log-screen label.facet", "Emisja");
    await p.choose(mode, "SSB (3)");
    await filtered({ modes: ["SSB"] }, ["DL2XYZ", "SP9XYZ", "DL1ABC"], "mode");
    await p.choose(mode, "Wszystkie");
    const grid = await p.find('.log-screen input[aria-label="Lokator"]');
    await p.type(grid, "JO70");
    await filtered({ grid: "JO70" }, ["OK1AAA"], "locator");
    await p.type(grid, "");
    // The day typed into the date field as the operator types it. The field is
    // written in the web view's language, which follows the page's, not the
    // machine's: in Polish day, month, year with points (under C the view would
    // take month first).
    assert.deepEqual(await s.script("return [navigator.language, new Intl.DateTimeFormat().resolvedOptions().locale]"), ["pl-PL", "pl-PL"]);
    const day = await p.find('.log-screen input[aria-label="Dzień"]');
    const typeDay = async (iso, separator = ".") => {
      const [year, month, date] = iso.split("-");
      const text = [date, month, year].join(separator);
      await p.keys(day, text);
      await eventually(async () => (await p.value(day)) === iso, `the date field holds ${iso}`).catch(async (e) => {
        throw new Error(`${e.message}; it holds "${await p.value(day)}" after "${text}"`);
      });
    };
    const dayOf = (r) => r.variants[0].change.qso.start_utc.slice(0, 10);
    const today = dayOf(active.value.rows[0]);
    await typeDay(today);
    await filtered({ day: today }, callsOf({ ok: true, value: { rows: active.value.rows.filter((r) => dayOf(r) === today) } }), "that day");
    await typeDay("2020-01-02");
    await filtered({ day: "2020-01-02" }, [], "another day");
    // One part emptied empties the date.
    await p.keys(day, BACKSPACE);
    await eventually(async () => (await p.value(day)) === "", "the date field is empty");
    await filtered({}, all, "any day");
    await p.clickOn(".log-screen label.switch", "Potwierdzone");
    await filtered({ confirmed: true }, [], "confirmed");
    await p.waitText("Nic tu nie ma.");
    await p.clickOn(".log-screen label.switch", "Potwierdzone");
    await p.clickOn(".log-screen label.switch", "Niepotwierdzone");
    await filtered({ unconfirmed: true }, all, "unconfirmed");
    await p.clickOn(".log-screen label.switch", "Niepotwierdzone");
    // New: the second German station on 20 m SSB is no first of anything.
    await p.clickOn(".log-screen label.switch", "Nowe");
    const fresh = callsOf(await request(s, "rows", { page: "active", sort: "time", descending: true, limit: 100, only_new: true }));
    assert.ok(!fresh.includes("DL2XYZ") && fresh.includes("DL1ABC"), JSON.stringify(fresh));
    await p.showsCalls(fresh, "new");
    await p.clickOn(".log-screen label.switch", "Nowe");
    // Sorted by call, then the other way round.
    await p.choose(await p.inputIn(".log-screen label.facet", "Sortuj"), "call");
    await filtered({ sort: "call" }, ["SP9XYZ", "OK1AAA", "DL2XYZ", "DL1ABC"], "by call, descending");
    await p.clickOn('.log-screen button[aria-label="Odwróć kolejność"]');
    await filtered({ sort: "call", descending: false }, ["DL1ABC", "DL2XYZ", "OK1AAA", "SP9XYZ"], "by call");

    // Two contacts to the trash from the selection; one erased for good from its
    // record panel, the other by emptying the trash, each with a second click.
    for (const sign of ["SP9XYZ", "OK1AAA"]) await p.click(await p.find(`tr[data-id="${idOf[sign]}"] input[type=checkbox]`));
    await p.clickOn(".log-screen button", "Do kosza (2)");
    await p.waitText("Przeniesiono do kosza: 2 łączności.");
    await p.showsCalls(["DL1ABC", "DL2XYZ"], "after the batch");
    assert.deepEqual(callsOf(await request(s, "rows", { page: "trash", sort: "call", descending: false, limit: 100 })), ["OK1AAA", "SP9XYZ"]);
    await p.clickOn(".log-screen button", "Kosz (2)");
    await p.find(`tr[data-id="${idOf.SP9XYZ}"]`);
    await p.click(await p.find(`tr[data-id="${idOf.SP9XYZ}"] td`, "SP9XYZ"));
    await p.clickOn(".record-panel button", "Usuń na zawsze");
    await p.clickOn(".record-panel button", "Usunąć na zawsze? Kliknij jeszcze raz");
    await p.waitText("Usunięto na zawsze, także z pozostałych urządzeń.");
    await p.gone(`tr[data-id="${idOf.SP9XYZ}"]`, null);
    assert.deepEqual(callsOf(await request(s, "rows", { page: "trash", sort: "time", limit: 100 })), ["OK1AAA"]);
    assert.deepEqual(await request(s, "history", { id: idOf.SP9XYZ }), { ok: false, error: "nie znaleziono QSO" });
    await p.clickOn(".log-screen button", "Opróżnij kosz");
    await p.clickOn(".log-screen button", "Usunąć na zawsze 1 łączność? Kliknij jeszcze raz");
    await p.gone(`tr[data-id="${idOf.OK1AAA}"]`, null);
    await p.waitText("Nic tu nie ma.");
    assert.equal((await request(s, "rows", { page: "trash", sort: "time", limit: 100 })).value.total, 0);
    assert.equal((await request(s, "snapshot")).value.counts.trash, 0);
    assert.deepEqual(callsOf(await request(s, "rows", { page: "active", sort: "call", descending: false, limit: 100 })), ["DL1ABC", "DL2XYZ"]);

    // A reload while the entry's answer is outstanding: the back end cannot write
    // (another program holds the database), Enter sends the contact, the page
    // reloads before the answer and finds the entry pending; the write lands
    // once the database is free, and checking it sends the same id again, which
    // the back end answers without a second contact. Each step waits for the
    // state that proves it (the page, the written contact, the answer), never
    // for a time: on a busy machine the reloaded page may take many seconds.
    await p.clickOn(".nav-item", "Praca");
    const [database] = databasesUnder(f.kelvorn);
    const release = await holdDatabase(database);
    // A reload, done once the new document is the one answering.
    const reload = async () => {
      await s.script("window.kelvornReloaded = true; location.reload()");
      await eventually(() => s.script("return !window.kelvornReloaded && document.readyState === 'complete' && !!window.kelvornShell"), "the page reloads");
    };
    const pendingKey = () => s.script("return Object.keys(localStorage).find((k) => k.startsWith('kelvorn.desktop.pending.')) || null");
    let pendingId;
    let key;
    let pressed = Date.now();
    let freed;
    try {
      const input = await p.find(".entry .field.call input");
      await p.type(input, "sp2pen");
      await p.keys(input, ENTER);
      pressed = Date.now();
      key = await eventually(async () => (await pendingKey()) ?? false, "the entry is kept as pending");
      pendingId = JSON.parse(await s.script("return localStorage.getItem(arguments[0])", [key])).id;
      // The database is given back once the new document answers: on a loaded
      // machine the rest of the load would take much of the back end's wait.
      // WebKit still delivers the answer to the first document's script after
      // the reload; the page leaves the kept entry alone once it is hidden, so
      // the new page finds it however late it reads it.
      await s.script("window.kelvornReloaded = true; location.reload()");
      await eventually(() => s.script("return window.kelvornReloaded === undefined"), "the page reloads");
    } finally {
      freed = Date.now();
      await release();
    }
    // The back end's write waits five seconds for the database and then gives up
    // for good (its failure is recorded as final): the scenario needs the
    // database back before that.
    const heldFor = freed - pressed;
    await eventually(() => s.script("return document.readyState === 'complete' && !!window.kelvornShell"), "the reloaded page is ready", 30000);
    console.log(`# the database was held ${heldFor} ms`);
    assert.ok(heldFor < 4500, `the database was held ${heldFor} ms, past the back end's wait`);
    const held = async () => (await request(s, "rows", { page: "active", query: "SP2PEN", sort: "time", limit: 100 })).value;
    await eventually(async () => (await held()).total === 1, "the first write lands", 30000);
    await p.waitText("Brak potwierdzenia zapisu. Sprawdź zapis przed kolejną łącznością.", 30000);
    // Whenever the first document's late answer came, it left the kept entry alone.
    assert.equal(await pendingKey(), key);
    const lockedCall = await p.find(".entry .field.call input");
    assert.equal(await p.value(lockedCall), "SP2PEN");
    assert.equal(await s.script("return arguments[0].disabled", [lockedCall]), true);
    await p.clickOn(".entry .pending button", "Sprawdź zapis QSO");
    await p.waitText("Zapisano SP2PEN", 30000);
    assert.equal(await pendingKey(), null);
    const after = await p.find(".entry .field.call input");
    assert.equal(await p.value(after), "");
    assert.equal(await s.script("return arguments[0].disabled", [after]), false);
    const once = await held();
    assert.equal(once.total, 1);
    assert.equal(once.rows[0].id, pendingId);
    // An entry not yet saved is a draft that a reload brings back; cleared, it
    // stays cleared. Nothing of it reaches the back end.
    await p.type(await p.find(".entry .field.call input"), "sp3dra");
    await p.type(await p.field("Imię", ".entry"), "Jan");
    await eventually(async () => (await s.script("return Object.keys(localStorage).filter((k) => k.startsWith('kelvorn.desktop.draft.')).length")) === 1, "the draft is kept");
    await reload();
    await eventually(async () => (await p.value(await p.find(".entry .field.call input"))) === "SP3DRA", "the draft's call is back");
    assert.equal(await p.value(await p.field("Imię", ".entry")), "Jan");
    await p.clickOn(".entry-actions button", "Wyczyść");
    await p.clickOn(".entry-actions button", "Wyczyścić? Kliknij jeszcze raz");
    await eventually(async () => (await p.value(await p.find(".entry .field.call input"))) === "", "the entry is cleared");
    await reload();
    await p.find(".entry");
    assert.equal(await p.value(await p.find(".entry .field.call input")), "");
    assert.equal((await request(s, "rows", { page: "active", query: "SP3DRA", sort: "time", limit: 100 })).value.total, 0);

    // The reload kept the Log's saved view: sorted by call, A first.
    await p.clickOn(".nav-item", "Dziennik");
    await p.showsCalls(["DL1ABC", "DL2XYZ", "SP2PEN"], "the saved view after the reload");
    assert.equal(await p.value(await p.inputIn(".log-screen label.facet", "Sortuj")), "call");

    // The logbook tile: rename this one, add a second (the first-run screen
    // offers the way back), switch back.
    await p.clickOn(".logbook-button");
    await p.clickOn("#logbook-menu button", "Zmień nazwę");
    await p.type(await p.find("#logbook-menu input"), "Dziennik domowy");
    await p.clickOn("#logbook-menu button", "Zapisz");
    await p.gone("#logbook-menu form", null);
    await p.find(".logbook-name", "Dziennik domowy");
    // The back end speaks the page's language.
    const blank = await request(s, "rename_logbook", { name: " " });
    assert.ok(!blank.ok && JSON.stringify(blank.error).includes("podaj nazwę dziennika"), JSON.stringify(blank));
    const first = (await s.invoke("logbooks")).value;
    assert.deepEqual(first.map((l) => [l.name, l.active]), [["Dziennik domowy", true]]);
    assert.equal((await request(s, "snapshot")).value.logbook, "Dziennik domowy");
    await p.clickOn(".logbook-button");
    await p.clickOn("#logbook-menu button", "Dodaj dziennik…");
    await p.find(".welcome", "Kolejny dziennik");
    await p.find(".logbook-return button", "← Wróć do: Dziennik domowy");
    await p.type(await p.inputIn(".welcome-form label", "Nazwa dziennika"), "Klub SP5KAB");
    await p.clickOn(".welcome-form button", "Załóż dziennik");
    await p.find(".logbook-name", "Klub SP5KAB", { timeout: 20000 });
    const both = (await s.invoke("logbooks")).value;
    assert.deepEqual(both.map((l) => [l.name, l.active]).sort(), [["Dziennik domowy", false], ["Klub SP5KAB", true]]);
    // Its first profile copies the radios, power and antenna of the first
    // logbook's profile, which the shell lists from that logbook.
    await p.clickOn(".profile-button");
    await p.clickOn(".profile-menu button", "Dodaj profil");
    await p.find(editor);
    await p.clickOn(`${editor} .copy-equipment button`, "Kopiuj konfigurację");
    const source = await p.find(`${editor} .sources li`, "Dom · Dziennik domowy");
    assert.match(await s.script("return arguments[0].textContent", [source]), /IC-7300.*: Dipol, Yagi/);
    await p.click(await s.script("return arguments[0].querySelector('button')", [source]));
    assert.equal(await p.value(await p.field("Radio", editor)), "IC-7300");
    assert.deepEqual([await p.value(await p.find(`${editor} input[name="antenna-0-0"]`)), await p.value(await p.find(`${editor} input[name="antenna-0-1"]`))], ["Dipol", "Yagi"]);
    await p.type(await p.field("Nazwa profilu", editor), "Klub");
    await p.type(await p.field("Znak stacji", editor), "sp5kab");
    await p.type(await p.field("Lokator", editor), "KO02");
    await p.clickOn(`${editor} button`, "Zapisz profil");
    await p.gone(editor, null);
    await p.find(".profile-button", "SP5KAB");
    const copied = (await request(s, "snapshot")).value.operating;
    assert.deepEqual(copied.equipment.map((r) => [r.name, r.antennas.map((a) => [a.name, a.bands])]), [["IC-7300", [["Dipol", ["20m"]], ["Yagi", ["20m"]]]]]);
    await p.clickOn(".nav-item", "Dziennik");
    await p.waitText("Nic tu nie ma.");
    assert.equal((await request(s, "rows", { page: "active", sort: "time", limit: 100 })).value.total, 0);
    await p.clickOn(".logbook-button");
    await p.clickOn("#logbook-menu button.open-logbook", "Dziennik domowy");
    await p.find(".logbook-name", "Dziennik domowy", { timeout: 20000 });
    assert.equal((await s.invoke("logbooks")).value.find((l) => l.active).id, first[0].id);
    await p.clickOn(".nav-item", "Dziennik");
    await p.find(`tr[data-id="${contactId}"] td`, "Hans");
    // The list the tile reads has what the stand-in's list has.
    const listProblems = [];
    sameShape((await s.invoke("logbooks")).value, fx.logbooks, "logbooks", listProblems, MAPS);
    assert.deepEqual(listProblems, []);

    // The second logbook removed from the tile: the real cost is shown (no
    // contacts, this the only device, so they would be lost), and the name typed
    // again confirms it.
    await p.clickOn(".logbook-button");
    await p.clickOn("#logbook-menu button.remove-logbook");
    await p.waitText("0 QSO, klucze i ustawienia tego dziennika znikną z tego komputera.");
    await p.waitText("To jedyne urządzenie tego dziennika");
    const removeButton = await p.find(".logbook-removal button", "Usuń z tego komputera");
    assert.equal(await s.script("return arguments[0].disabled", [removeButton]), true);
    await p.type(await p.find(".logbook-removal input"), "Klub SP5KAB");
    await p.click(removeButton);
    await p.gone(".logbook-removal", null);
    await p.waitText("Masz jeden dziennik.");
    assert.deepEqual((await s.invoke("logbooks")).value.map((l) => [l.name, l.active]), [["Dziennik domowy", true]]);
    assert.deepEqual(databasesUnder(f.kelvorn), [database]);
    await p.s.call("POST", `/element/${p.id(await p.find(".logbook-button"))}/value`, { text: ESCAPE });
    await p.gone("#logbook-menu h3", null);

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
    // In English the view writes dates as the page does (en-GB): day first,
    // with slashes; the second of January is not read as the first of February.
    assert.deepEqual(await s.script("return [navigator.language, new Intl.DateTimeFormat().resolvedOptions().locale]"), ["en-GB", "en-GB"]);
    const englishDay = await p.find('.log-screen input[aria-label="Day"]');
    await p.keys(englishDay, "02/01/2020");
    await eventually(async () => (await p.value(englishDay)) === "2020-01-02", "the English date field holds 2020-01-02").catch(async (e) => {
      throw new Error(`${e.message}; it holds "${await p.value(englishDay)}"`);
    });
    await p.keys(englishDay, BACKSPACE);
    await eventually(async () => (await p.value(englishDay)) === "", "the English date field is empty");

    // The operator closes the window: the product ends with status 0.
    assert.ok(WM_DELETE, "KELVORN_WM_DELETE names the close sender");
    const window = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^kelvorn$"], { encoding: "utf8" }).stdout.trim().split("\n")[0];
    spawnSync(WM_DELETE, [window]);
    await eventually(() => existsSync(exit.file), "the product ends after the close", 15000);
    assert.equal(readFileSync(exit.file, "utf8").trim(), "0");
    await s.end();

    // A restart keeps the contact, the logbook, the language and the theme.
    s = await Session.start(f, extra, exit.script);
    p.s = s;
    await s.waitReady();
    await p.find(".logbook-name", "Dziennik domowy");
    assert.equal(await s.script("return document.documentElement.dataset.theme || document.documentElement.className"), "dark");
    assert.equal(await s.script("return document.documentElement.lang"), "en");
    // The view starts in the page's language as last heard, before the page names it.
    assert.equal(await s.script("return navigator.language"), "en-GB");
    await p.find(".nav-item", "Settings");
    assert.ok(!(await p.text()).includes("Ustawienia"));
    const refused = await request(s, "rename_logbook", { name: " " });
    assert.ok(!refused.ok && JSON.stringify(refused.error).includes("enter a log name"), JSON.stringify(refused));
    await p.clickOn(".nav-item", "Log");
    await p.find(`tr[data-id="${contactId}"] td`, "Hans");
  } finally {
    await s.end();
    await keyring.stop();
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
    sameShape(stats.value, rest, "statistics", problems, MAPS);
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
    await keyring.stop();
  }
});
