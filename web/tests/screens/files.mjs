// Screen tests of the Log's file dialogs: the import, the Cabrillo log and the
// country fill, registered by run.mjs with its helpers.
import { execFileSync } from "node:child_process";

const XSS = "<img src=x onerror=alert(1)>";

function outcome(over = {}) {
  return {
    path: "/logs/x.adi", unowned: 0, added: 3, duplicates: 1, completed: 0, stations: [["SP5XYZ", 3]],
    skipped: [], dry_run: true, needs_encoding: false, non_ascii: false, samples: [], room: 1000, ...over,
    skipped_count: over.skipped_count ?? (over.skipped ?? []).length,
    uncompleted: over.uncompleted ?? [],
    uncompleted_count: over.uncompleted_count ?? (over.uncompleted ?? []).length,
  };
}

export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil }) {
  const toLog = async (page) => {
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
  };
  const progress = (page, detail) =>
    page.evaluate((d) => window.dispatchEvent(new CustomEvent("kelvorn-progress", { detail: d })), detail);
  // The control of a field whose label's own text is exactly `name`.
  const field = (scope, name) => scope.locator(`xpath=.//label[span[normalize-space()="${name}"]]`).locator("select, input");
  const imports = (stand) => stand.named("import_adif").map((c) => c.args.request);

  test("import: a Windows-1250 file asks again with windows-1250, shows its samples, and rechecks on another set", async () => {
    const answer = (r) => {
      if (!r.encoding) return outcome({ added: 0, duplicates: 0, stations: [], needs_encoding: true, room: 0 });
      return outcome({ samples: r.encoding === "windows-1250" ? ["Łódź", XSS] : ["£ódŸ"] });
    };
    const t = await open({ handlers: () => ({ pick_adif: () => ({ path: "/logs/MixW log.ADI", selection: "token-1" }), import_adif: answer }) });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Importuj plik…" }).click();
    const dialog = page.locator("dialog.import-dialog");
    await dialog.getByText("Łódź").waitFor();
    eq(await dialog.getByRole("heading").innerText(), "Import ADIF", "the title");
    await dialog.getByText("MixW log.ADI").waitFor();
    eq(imports(stand).map((r) => [r.path, r.encoding, r.dry_run, r.station_callsign]), [
      ["token-1", "", true, ""],
      ["token-1", "windows-1250", true, ""],
    ], "the check, then at once with windows-1250, the token in the path");
    eq(await dialog.locator(".import-samples li").allInnerTexts(), ["Łódź", XSS], "samples as text");
    eq(await dialog.locator("img").count(), 0, "no markup from a sample");
    eq(await dialog.locator(".import-summary strong").allInnerTexts(), ["3", "1", "0"], "new, in the log, to check");
    await dialog.getByLabel("Kodowanie pliku").selectOption("windows-1252");
    await dialog.getByText("£ódŸ").waitFor();
    eq(imports(stand).slice(-1)[0].encoding, "windows-1252", "a new set checks again");
    await shot(page, "import-encoding-pl");
    await finish(t);
  });

  test("import: the dialog closed while the import runs; the progress stays in the status bar and the count comes to the page", async () => {
    let finishImport;
    const answer = (r) => (r.dry_run ? outcome({ added: 1234, room: 100000 }) : new Promise((resolve) => (finishImport = resolve)));
    const t = await open({ handlers: () => ({ pick_adif: () => ({ path: "/logs/contest.adi", selection: "token-1" }), import_adif: answer }) });
    const { page } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Importuj plik…" }).click();
    const dialog = page.locator("dialog.import-dialog");
    await dialog.getByRole("button", { name: /^Importuj 1/ }).click();
    await waitUntil(page, () => finishImport !== undefined, "the import asked");
    // The chip listens from its first drawing on: the report is sent until it has been heard.
    const chip = page.locator(".status-bar .running-jobs");
    await waitUntil(page, async () => {
      await progress(page, { stage: "write", done: 500, total: 1234 });
      return (await chip.innerText().catch(() => "")) === "W toku: Pliki · Zapisywanie łączności 41%";
    }, "the status bar shows the import's progress");
    await dialog.getByText("Okno można zamknąć: import trwa dalej, a jego postęp widać na pasku stanu.").waitFor();
    await dialog.getByRole("button", { name: "Zamknij", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator(".status-bar .running-jobs").getByText("W toku: Pliki · Zapisywanie łączności 41%").waitFor();
    finishImport(outcome({ dry_run: false, added: 1234 }));
    await page.locator(".notice").getByText("Zaimportowano 1234 łączności.").waitFor();
    await waitUntil(page, async () => (await page.locator(".status-bar .running-jobs").count()) === 0, "the job ended");
    await finish(t);
  });

  test("import: a UTF-8 file, records without an owner, the unreadable list, the room and the import itself", async () => {
    const skipped = Array.from({ length: 6 }, (_, i) => ({ record: i + 2, call: i === 0 ? ` ${XSS} ` : null, reason: i === 1 ? XSS : `reason ${i}` }));
    const answer = (r) => {
      if (!r.dry_run) return outcome({ dry_run: false, added: 3, completed: 2 });
      if (!r.station_callsign) return outcome({ unowned: 2, skipped: [{ record: 1, call: "DL1ABC", reason: "the file names no STATION_CALLSIGN or OPERATOR, so say whose log it is when importing" }, ...skipped] });
      if (r.station_callsign === "SQ9ZZ") return outcome({ skipped, room: 2 });
      return outcome({ skipped, completed: r.activity ? 2 : 0 });
    };
    const t = await open({ handlers: () => ({ pick_adif: () => ({ path: "/logs/ok.adi", selection: "t2" }), import_adif: answer }) });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Importuj plik…" }).click();
    const dialog = page.locator("dialog.import-dialog");
    await dialog.getByText("2 rekordy nie mówią, czyj to log. Podaj znak, pod którym pracowałeś.").waitFor();
    eq(await dialog.locator(".import-encoding").count(), 0, "a UTF-8 file shows no encoding part");
    eq(await dialog.locator(".import-skipped").count(), 0, "the unreadable list waits for the owner");
    const owner = dialog.getByLabel("Znak stacji dla rekordów bez znaku");
    await owner.fill("sq9zz");
    eq(await owner.inputValue(), "SQ9ZZ", "upper-cased as typed");
    await dialog.getByRole("button", { name: "Uwzględnij" }).click();
    await dialog.getByText("Dziennik pomieści jeszcze 2 łączności, a plik ma 3 nowych, więc tego pliku nie da się zaimportować w całości.").waitFor();
    eq(await dialog.getByRole("button", { name: "Importuj 3 łączności" }).isDisabled(), true, "no room: no import");
    eq(await owner.count(), 0, "every record owned: the form goes");
    await dialog.locator(".import-skipped summary").click();
    eq(await dialog.locator(".import-skipped li").count(), 5, "five listed");
    eq(await dialog.locator(".import-skipped summary").innerText(), "Nie da się odczytać: 6", "the count shows all");
    eq(await dialog.locator(".import-skipped li").nth(0).innerText(), `Rekord 2 (${XSS}): reason 0`, "a call as text");
    eq(await dialog.locator(".import-skipped li").nth(1).innerText(), `Rekord 3: ${XSS}`, "a reason as text");
    eq(await dialog.locator("img").count(), 0, "no markup");

    // Another call, a profile, then the import with its progress bar.
    stand.handlers.import_adif = (r) => (r.dry_run ? outcome({ completed: r.activity ? 2 : 0, skipped }) : outcome({ dry_run: false, completed: 2 }));
    // The profile chosen on the Work page is chosen here too; chosen again, it checks again.
    eq(await dialog.getByLabel("Profil pracy").locator("option:checked").innerText(), "Domowa", "the Work page's profile");
    await dialog.getByLabel("Profil pracy").selectOption({ label: "— bez profilu —" });
    await dialog.getByLabel("Profil pracy").selectOption({ label: "Domowa" });
    await dialog.getByText(/dostaną ten profil jako etykietę, a 2 łączności/).waitFor();
    const held = stand.hold("import_adif");
    await dialog.getByRole("button", { name: "Importuj 3 łączności" }).click();
    await waitUntil(page, () => held.count() === 1, "the import is sent");
    const sent = stand.calls.filter((c) => c.name === "import_adif").slice(-1)[0].args.request;
    eq([sent.dry_run, sent.station_callsign, sent.activity, sent.path], [false, "SQ9ZZ", fx.PRESET, "t2"], "the same choices, for real");
    await dialog.getByText("Przygotowanie…").waitFor();
    await progress(page, { stage: "sign", done: 5, total: 10 });
    await dialog.getByText("Podpisywanie łączności").waitFor();
    eq(await dialog.locator("progress").evaluate((p) => p.value), 0.275, "half of signing");
    await progress(page, { stage: "save", done: 1, total: 2 });
    await dialog.getByText("Zapisywanie").waitFor();
    eq(await dialog.locator("progress").evaluate((p) => p.value), 0.8, "half of saving");
    held.stop();
    await held.release(0, { ok: true, value: outcome({ dry_run: false, completed: 2 }) });
    await dialog.getByText("Zaimportowano 3 łączności. Uzupełnione z profilu: 2.").waitFor();
    await dialog.getByRole("button", { name: "Gotowe" }).click();
    await dialog.waitFor({ state: "detached" });
    await finish(t);
  });

  test("import: a file without STATION_CALLSIGN asks for the own call, which the chosen profile gives", async () => {
    const unowned = { record: 1, call: "DL1ABC", reason: "the file names no STATION_CALLSIGN or OPERATOR, so say whose log it is when importing" };
    const answer = (r) => {
      if (!r.encoding) return outcome({ added: 0, duplicates: 0, stations: [], needs_encoding: true, room: 0 });
      if (!r.station_callsign) return outcome({ added: 0, duplicates: 0, stations: [], unowned: 3, skipped: [unowned], non_ascii: true, samples: ["Søren", "Hélène", "José Peña"] });
      if (!r.dry_run) return outcome({ dry_run: false, stations: [[r.station_callsign, 3]] });
      return outcome({ stations: [[r.station_callsign, 3]], non_ascii: true, samples: ["Søren"] });
    };
    const t = await open({ handlers: () => ({ pick_adif: () => ({ path: "/logs/n1mm.adi", selection: "t3" }), import_adif: answer }) });
    const { page, stand } = t;
    await toLog(page);
    const held = stand.hold("import_adif");
    await page.getByRole("button", { name: "Importuj plik…" }).click();
    const dialog = page.locator("dialog.import-dialog");
    await waitUntil(page, () => held.count() === 1, "the check is sent");
    await dialog.getByText("Sprawdzanie pliku…").waitFor();
    const button = dialog.locator(".row.end button.primary");
    eq(await button.innerText(), "Importuj", "while the file is checked, nothing is promised");
    eq(await button.isDisabled(), true, "and nothing can start");
    held.stop();
    await held.release(0, { ok: true, value: answer({ encoding: "" }) });
    await dialog.getByText("3 rekordy nie mówią, czyj to log. Podaj znak, pod którym pracowałeś.").waitFor();
    eq(await button.innerText(), "Podaj swój znak", "the button says what is missing");
    eq(await dialog.locator(".import-samples li").allInnerTexts(), ["Søren", "Hélène", "José Peña"], "samples before the own call");
    eq(await dialog.getByText("W rekordach nie ma liter spoza ASCII, więc kodowanie niczego nie zmieni.").count(), 0, "no false word of ASCII");
    eq(await dialog.getByLabel("Profil pracy").locator("option:checked").innerText(), "Domowa", "the chosen profile is shown");
    const owner = dialog.getByLabel("Znak stacji dla rekordów bez znaku");
    eq(await owner.inputValue(), "SP5ABC", "the profile's call fills the field");
    eq(await owner.getAttribute("placeholder"), null, "no grey call that looks filled in");
    await dialog.getByRole("button", { name: "Uwzględnij" }).click();
    await dialog.getByRole("button", { name: "Importuj 3 łączności" }).waitFor();
    await dialog.getByRole("button", { name: "Importuj 3 łączności" }).click();
    await dialog.getByText("Zaimportowano 3 łączności.").waitFor();
    const sent = imports(stand).slice(-1)[0];
    eq([sent.dry_run, sent.station_callsign, sent.activity], [false, "SP5ABC", fx.PRESET], "imported under the profile's call");
    await shot(page, "import-own-call-pl");
    await finish(t);
  });

  test("export: the checked contacts or the filtered log through save_adif", async () => {
    const t = await open({ handlers: () => ({ save_adif: (r) => ({ ...outcome({ dry_run: false }), path: "/home/op/log.adi", added: r.ids.length || 7 }) }) });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Eksportuj do ADIF…" }).click();
    await waitUntil(page, () => stand.named("save_adif").length === 1, "save_adif sent");
    const all = stand.named("save_adif")[0].args;
    eq([all.ids, all.filter.query, typeof all.count, all.logbook], [[], "", "number", fx.logbooks[0].id], "the filter, never null, with a count");
    await page.locator("tr[data-id] input[type=checkbox]").first().check();
    await page.getByRole("button", { name: "Eksportuj zaznaczone do ADIF…" }).click();
    await waitUntil(page, () => stand.named("save_adif").length === 2, "save_adif sent again");
    const some = stand.named("save_adif")[1].args;
    eq([some.ids.length, some.count], [1, 1], "the checked ids and their count");
    await finish(t);
  });

  for (const english of [false, true]) {
    test(`export: a filter left from an earlier run is counted on the button and named in the save (${english ? "English" : "Polish"})`, async () => {
      const view = { query: "SP5", only_new: false, confirmed: false, unconfirmed: false, bands: [], modes: ["CW"], activities: [], grid: "", day: "", sort: "time", descending: true };
      const rows = (r) => {
        const base = fx.rowsFor(r.page);
        const filtered = r.query !== "" || r.modes.length > 0;
        return filtered ? { ...base, rows: base.rows.slice(0, 1), total: 1 } : { ...base, total: 120051 };
      };
      const t = await open({
        snapshot: fx.snapshot({ counts: { active: 120051, conflicts: 0, trash: 0, review: 0 } }),
        storage: { ...(english ? { "kelvorn.language": "en" } : {}), [`kelvorn.table.v2:${fx.COLLECTION}`]: JSON.stringify(view) },
        rows,
        handlers: () => ({ save_adif: () => null }),
      });
      const { page, stand } = t;
      await toLog(page);
      const all = new Intl.NumberFormat(english ? "en-GB" : "pl-PL").format(120051);
      const filteredLabel = english ? `Export 1 of ${all} to ADIF…` : `Eksportuj 1 z ${all} do ADIF…`;
      await page.getByRole("button", { name: filteredLabel, exact: true }).click();
      await waitUntil(page, () => stand.named("save_adif").length === 1, "save_adif sent");
      const args = stand.named("save_adif")[0].args;
      eq([args.filter.query, args.filter.modes, args.count], ["SP5", ["CW"], 1], "the filter and its count");
      eq(
        args.title,
        english
          ? `Export of 1 of ${all} contacts to ADIF · filter: search “SP5”, mode CW`
          : `Eksport 1 z ${all} łączności do ADIF · filtr: szukane „SP5”, emisja CW`,
        "the save names the filter",
      );
      await shot(page, `export-filtered-${english ? "en" : "pl"}`);

      // The filter cleared: the plain label, and a save with no title of its own.
      await page.getByLabel(english ? "Search" : "Szukaj").fill("");
      await field(page.locator(".log-main .toolbar").first(), english ? "Mode" : "Emisja").selectOption("");
      await page.getByRole("button", { name: english ? "Export to ADIF…" : "Eksportuj do ADIF…", exact: true }).click();
      await waitUntil(page, () => stand.named("save_adif").length === 2, "save_adif sent again");
      eq(stand.named("save_adif")[1].args.title, null, "no filter, no title");
      // Checked contacts are what they are, whatever the filter.
      await page.getByLabel(english ? "Search" : "Szukaj").fill("SP5");
      await page.locator("tr[data-id] input[type=checkbox]").first().check();
      await page.getByRole("button", { name: english ? "Export the selected to ADIF…" : "Eksportuj zaznaczone do ADIF…", exact: true }).waitFor();
      await finish(t);
    });

    test(`export: the success line names the file, and the warning of a folder the disk did not flush (${english ? "English" : "Polish"})`, async () => {
      const warning = "`/home/op/log.adi` was written, but fsync of its folder failed: Input/output error";
      const t = await open({
        storage: english ? { "kelvorn.language": "en" } : undefined,
        handlers: () => ({
          save_adif: (r) => ({ ...outcome({ dry_run: false }), path: "/home/op/log.adi", added: r.ids.length || 7, warning: r.ids.length ? warning : null }),
        }),
      });
      const { page } = t;
      await toLog(page);
      const line = page.locator("div.notice[role=status] span");
      await page.getByRole("button", { name: english ? "Export to ADIF…" : "Eksportuj do ADIF…" }).click();
      await line.getByText(english ? "Saved 7 contacts in the file log.adi." : "Zapisano 7 łączności w pliku log.adi.", { exact: true }).waitFor();
      await page.locator("tr[data-id] input[type=checkbox]").first().check();
      await page.getByRole("button", { name: english ? "Export the selected to ADIF…" : "Eksportuj zaznaczone do ADIF…" }).click();
      const warned = english
        ? `Saved 1 contact in the file log.adi, but the disk did not confirm it is flushed: ${warning}`
        : `Zapisano 1 łączność w pliku log.adi, ale dysk nie potwierdził jego utrwalenia: ${warning}`;
      await line.getByText(warned, { exact: true }).waitFor();
      await shot(page, `export-warning-${english ? "en" : "pl"}`);
      await finish(t);
    });
  }

  const sessions = [
    { contest: "SPDX", start: "2026-04-04T12:00:00Z", end: "2026-04-05T11:00:00Z", count: 3, station: "SP5XYZ", suggested: { category_operator: "SINGLE-OP", category_band: "20M", category_mode: "CW", category_power: "LOW", location: "DX" } },
    { contest: XSS, start: "2026-01-01T00:00:00Z", end: "2026-01-01T00:00:00Z", count: 1, station: "SP5XYZ", suggested: { category_operator: "", category_band: "", category_mode: "", category_power: "", location: "" } },
  ];
  const cabText = (o, qsos = 3) =>
    ["START-OF-LOG: 3.0", "CONTEST: SPDX", `NAME: ${o.name}`, ...Array.from({ length: qsos }, (_, i) => `QSO: 14025 CW 2026-04-04 120${i} SP5XYZ 599 ${i + 1} DL${i}ABC 599 ${i}`), "END-OF-LOG:", ""].join("\r\n");
  const programs = [{ active: true, digest: "d", station_callsign: "SP5XYZ", rules: { logging: { contest_id: "spdx", sent: ["serial", "locator"] } } }];

  test("cabrillo: a program's exchange, stored options per contest and for the entrant, the preview and the save", async () => {
    const t = await open({
      snapshot: fx.snapshot({ programs }),
      storage: { "kelvorn.cabrillo:SPDX": JSON.stringify({ category_power: "QRP", unknown_key: 1, pad: "x" }) },
      handlers: () => ({
        contest_sessions: () => sessions,
        cabrillo: (r) => ({ text: cabText(r.options, r.contest === "SPDX" ? 3 : 1), count: 3, unanswered: 1, file_name: "SP5XYZ.cbr", path: null }),
        save_cabrillo: () => ({ text: "", count: 3, unanswered: 1, file_name: "SP5XYZ.cbr", path: "/home/op/SP5XYZ.cbr" }),
      }),
    });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Cabrillo…" }).click();
    const dialog = page.locator("dialog.cabrillo-dialog");
    await dialog.locator(".cabrillo-preview pre").getByText("QSO: 14025 CW 2026-04-04 1200").waitFor();
    const first = stand.named("cabrillo")[0].args.request;
    eq(first.options, {
      category: "", category_operator: "SINGLE-OP", category_assisted: "", category_band: "20M", category_mode: "CW", category_power: "QRP",
      category_transmitter: "", name: "", email: "", club: "", location: "DX", number: true, cq_zone: false, itu_zone: false, locator: true, pad: 0, spaced: true,
    }, "suggestions, the program's exchange, the stored power; the unknown key dropped");
    eq(await dialog.getByLabel("numer", { exact: true }).isChecked(), true, "number");
    eq(await dialog.getByLabel("strefa CQ", { exact: true }).isChecked(), false, "no CQ zone");
    eq(await dialog.getByLabel("lokator", { exact: true }).isChecked(), true, "locator");
    eq(await field(dialog, "Odstęp").inputValue(), "1", "spaced");
    eq((await dialog.locator(".cabrillo-preview pre").innerText()).split("\n"), [
      "START-OF-LOG: 3.0", "CONTEST: SPDX", "NAME: ", "QSO: 14025 CW 2026-04-04 1200 SP5XYZ 599 1 DL0ABC 599 0", "…", "END-OF-LOG:",
    ], "the header, the first QSO line, … and the last");
    await dialog.getByText("Bez odebranej wymiany: 1").waitFor();
    eq(await field(dialog, "Zawody").locator("option").evaluateAll((l) => l.map((o) => o.textContent)), ["SPDX · 4 kwi 2026, 12:00 · 3 QSO", `${XSS} · 1 sty 2026, 00:00 · 1 QSO`], "sessions as text, UTC");
    eq(await dialog.locator("img").count(), 0, "no markup");

    // A name is kept for every contest, a band for this one.
    await dialog.getByLabel("Imię i nazwisko").fill("Jan");
    await field(dialog, "Pasmo").selectOption("40M");
    const storage = await page.evaluate(() => ({ entrant: localStorage.getItem("kelvorn.cabrillo.entrant"), spdx: localStorage.getItem("kelvorn.cabrillo:SPDX") }));
    eq(JSON.parse(storage.entrant).name, "Jan", "the entrant");
    eq(JSON.parse(storage.spdx).category_band, "40M", "the contest's band");
    assert(!("name" in JSON.parse(storage.spdx)), "no entrant field in the contest's options");
    await field(dialog, "Zawody").selectOption({ index: 1 });
    await waitUntil(page, () => stand.named("cabrillo").slice(-1)[0].args.request.contest === XSS, "the other session previews");
    const other = stand.named("cabrillo").slice(-1)[0].args.request.options;
    eq([other.name, other.category_band, other.locator, other.spaced], ["Jan", "", true, true], "the name follows, the band does not; a contest without a program is spaced too");
    eq(await field(dialog, "Odstęp").inputValue(), "1", "spaced without a program");
    await field(dialog, "Zawody").selectOption({ index: 0 });
    await dialog.getByRole("button", { name: "Zapisz plik .cbr…" }).click();
    await dialog.getByText("/home/op/SP5XYZ.cbr").waitFor();
    eq(await dialog.locator(".cabrillo-saved").innerText(), "Zapisano: /home/op/SP5XYZ.cbr", "the saved path");
    const saved = stand.named("save_cabrillo")[0].args;
    eq([saved.contest, saved.start, saved.options.name, saved.options.category_band], ["SPDX", "2026-04-04T12:00:00Z", "Jan", "40M"], "the save's request");
    await shot(page, "cabrillo-pl");
    await finish(t);
  });

  test("cabrillo: typing during a slow preview loses no keystroke and only the newest preview shows", async () => {
    const t = await open({
      handlers: () => ({
        contest_sessions: () => [sessions[0]],
        cabrillo: (r) => ({ text: cabText(r.options, 1), count: 1, unanswered: 0, file_name: "SP5XYZ.cbr", path: null }),
      }),
    });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("button", { name: "Cabrillo…" }).click();
    const dialog = page.locator("dialog.cabrillo-dialog");
    await dialog.getByText("NAME:").waitFor();
    const held = stand.hold("cabrillo");
    const name = dialog.getByLabel("Imię i nazwisko");
    await name.click();
    await page.keyboard.type("Kowalski", { delay: 5 });
    eq(await name.inputValue(), "Kowalski", "every keystroke");
    eq(await name.isDisabled(), false, "the field stays usable while previews run");
    await waitUntil(page, () => held.count() === 8, "one preview per keystroke");
    held.stop();
    // The newest answer first, then an older one: the older is void.
    await held.release(7, { ok: true, value: { text: cabText({ name: "Kowalski" }, 1), count: 1, unanswered: 0, file_name: "x", path: null } });
    await dialog.getByText("NAME: Kowalski").waitFor();
    await held.release(2, { ok: true, value: { text: cabText({ name: "Kow" }, 1), count: 1, unanswered: 0, file_name: "x", path: null } });
    await page.waitForTimeout(50);
    eq(await dialog.getByText("NAME: Kow", { exact: true }).count(), 0, "an overtaken answer is dropped");
    await dialog.getByText("NAME: Kowalski").waitFor();
    await finish(t);
  });

  for (const english of [false, true]) {
    test(`cabrillo: a log without contest contacts says what makes one and how to get some${english ? ", English" : ""}`, async () => {
      const t = await open({ handlers: () => ({ contest_sessions: () => [] }), storage: english ? { "kelvorn.language": "en" } : undefined });
      const { page, stand } = t;
      await toLog(page);
      await page.getByRole("button", { name: "Cabrillo…" }).click();
      const dialog = page.locator("dialog.cabrillo-dialog");
      await dialog.getByText(english ? "The log holds no contest contacts." : "W dzienniku nie ma łączności z zawodów.").waitFor();
      const hint = await dialog.locator(".cabrillo-none").textContent();
      for (const part of english ? ["CONTEST_ID", "work profile with a contest", "importing an ADIF file"] : ["CONTEST_ID", "profilu pracy z zawodami", "importujesz plik ADIF"])
        assert(hint.includes(part), `the hint names ${part}: ${hint}`);
      if (english) await sweep(page, "the Cabrillo dialog without contests");
      eq(stand.named("cabrillo").length, 0, "no preview of nothing");
      await finish(t);
    });
  }

  test("fill from callsigns: disabled at 0, progress, the count, and the statistics read again", async () => {
    let survey = { version: "2026-09-15", without_entity: 12, completed: 0, entities: 10, unplaced: 2, fields: { CQZ: 11, ITUZ: 9 } };
    const t = await open({
      handlers: () => ({
        statistics: () => fx.statistics(),
        callsign_survey: () => survey,
        fill_from_callsigns: () => ({ corrected: 11 }),
      }),
    });
    const { page, stand } = t;
    await toLog(page);
    await page.getByRole("tab", { name: "Statystyki" }).click();
    await page.getByRole("button", { name: "Uzupełnij ze znaku…" }).click();
    const dialog = page.locator("dialog.fill-dialog");
    await dialog.getByText("12 łączności nie ma kraju.", { exact: false }).waitFor();
    eq(await dialog.locator(".import-summary strong").allInnerTexts(), ["10", "11", "2"], "country, zones, none");
    eq(await dialog.getByRole("button", { name: /^Uzupełnij/ }).isDisabled(), true, "nothing to complete");
    await dialog.getByText(/Tabela prefiksów: 2026-09-15\./).waitFor();
    await dialog.getByRole("button", { name: "Anuluj" }).click();
    await dialog.waitFor({ state: "detached" });

    survey = { ...survey, completed: 11 };
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await waitUntil(page, () => stand.named("callsign_survey").length >= 2, "the survey again");
    await page.waitForTimeout(50);
    const surveysBefore = stand.named("callsign_survey").length;
    await page.getByRole("button", { name: "Uzupełnij ze znaku…" }).click();
    const held = stand.hold("fill_from_callsigns");
    await dialog.getByRole("button", { name: "Uzupełnij 11 łączności" }).click();
    await waitUntil(page, () => held.count() === 1, "the fill is sent");
    await progress(page, { stage: "sign", done: 3, total: 11 });
    await dialog.getByText("3 / 11").waitFor();
    eq(await dialog.getByRole("button").count(), 1, "only the dialog's close button while it runs");
    held.stop();
    await held.release(0, { ok: true, value: { corrected: 11 } });
    await dialog.getByText("Uzupełniono 11 łączności.").waitFor();
    await dialog.getByRole("button", { name: "Gotowe" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitUntil(page, () => stand.named("callsign_survey").length > surveysBefore, "the statistics read their figures again");
    await finish(t);
  });

  test("files: the English sweep of the three dialogs", async () => {
    const t = await open({
      storage: { "kelvorn.language": "en" },
      handlers: () => ({
        pick_adif: () => ({ path: "/logs/a.cbr", selection: "t" }),
        import_adif: (r) => (r.encoding ? outcome({ samples: [], skipped: [{ record: 4, call: "X1X", reason: "QSO: line is too short" }] }) : outcome({ needs_encoding: true })),
        contest_sessions: () => [sessions[0]],
        cabrillo: (r) => ({ text: cabText(r.options), count: 3, unanswered: 2, file_name: "x.cbr", path: null }),
        statistics: () => fx.statistics(),
        callsign_survey: () => ({ version: "2026-09-15", without_entity: 1, completed: 1, entities: 1, unplaced: 0, fields: {} }),
      }),
    });
    const { page } = t;
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
    await page.getByRole("button", { name: "Import a file…" }).click();
    await page.locator("dialog.import-dialog").getByText("The records hold no letters outside ASCII, so the encoding changes nothing.").waitFor();
    await page.locator("dialog.import-dialog .import-skipped summary").click();
    await page.locator("dialog.import-dialog").getByLabel("Work profile").selectOption({ index: 1 });
    await page.locator("dialog.import-dialog").getByText(/are tagged with this profile/).waitFor();
    await sweep(page, "import dialog");
    await page.locator("dialog.import-dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Cabrillo…" }).click();
    await page.locator("dialog.cabrillo-dialog").getByText("No received exchange: 2").waitFor();
    await sweep(page, "Cabrillo dialog");
    await page.locator("dialog.cabrillo-dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("tab", { name: "Statistics" }).click();
    await page.getByRole("button", { name: "Fill in from the callsign…" }).click();
    await page.locator("dialog.fill-dialog").getByText("Gets a country").waitFor();
    await sweep(page, "fill dialog");
    await finish(t);
  });

  test("character sets: Chromium's fatal decoders give the back end's decoding of every upper byte", async () => {
    const tool = process.env.KELVORN_ADIF_TOOL;
    assert(tool, "KELVORN_ADIF_TOOL names the kelvorn-adif-interop program");
    const t = await open();
    const { page } = t;
    for (const label of ["iso-8859-2", "windows-1250", "windows-1251", "windows-1252", "windows-1257"]) {
      const ours = JSON.parse(execFileSync(tool, ["decode", label], { encoding: "utf8" }));
      const theirs = await page.evaluate((l) => {
        const out = [];
        for (let b = 0x80; b <= 0xff; b++) {
          try {
            out.push(new TextDecoder(l, { fatal: true }).decode(new Uint8Array([b])));
          } catch {
            out.push(null);
          }
        }
        return out;
      }, label);
      eq(ours, theirs, `${label}: every byte from 0x80`);
    }
    await finish(t);
  });
}
