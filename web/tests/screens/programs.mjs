// Screen tests of the Programs page, the entry form's reference fields and
// marks, and the program gains panel, registered by run.mjs with its helpers.
// The fixtures are shared with the real-window run, which compares them key by
// key with the back end's answers.
import { readFileSync } from "node:fs";

const FIX = JSON.parse(readFileSync(new URL("./programs-fixtures.json", import.meta.url), "utf8"));
const XSS = "<img src=x onerror=alert(1)>";
const copy = (v) => JSON.parse(JSON.stringify(v));

function card(name, over = {}, rules = {}) {
  const c = copy(FIX.programs[0]);
  c.digest = `d-${name}`;
  c.rules = { ...c.rules, id: `id-${name}`, name, ...rules };
  c.last_result = null;
  return { ...c, ...over };
}

export function register({ test, open, finish, eq, assert, sweep, shot, waitUntil }) {
  /** Lets page time pass in small steps so that timers and answers interleave. */
  const run = async (page, ms) => {
    for (let t = 0; t < ms; t += 50) {
      await page.clock.runFor(50);
      await page.waitForTimeout(5);
    }
  };
  const toPrograms = async (page) => {
    await page.locator(".nav-item", { hasText: /^(Programy|Programs)$/ }).click();
    await page.locator("section.programs-page").waitFor();
  };
  const handlersWith = (over = {}) => () => ({
    programs: () => copy(FIX.programs),
    catalogs: () => copy(FIX.catalogs),
    published_programs: () => copy(FIX.published_programs),
    configured_hosts: () => ({ update: false, map: false, site: "", support: false, programs: "programs.example" }),
    evaluate_program: () => copy(FIX.programs[0].last_result),
    reference_marks: () => copy(FIX.reference_marks),
    completion_entries: () => ({ total: 0, entries: [] }),
    ...over,
  });

  test("programs: groups, row states, automatic evaluation order, switch and removal", async () => {
    const list = [
      card("Parks", { last_result: copy(FIX.programs[0].last_result) }),
      card("Unsigned", { signed: null }),
      card("Stale one", { stale: true, last_result: copy(FIX.programs[0].last_result) }),
      card("Field Day", {}, { logging: { contest_id: "FD" }, reference_program: null }),
      card("Summits", {}, { role: "activator", reference_program: "SOTA" }),
    ];
    // The stand-in keeps what the back end would: results, switches, removals.
    let evaluated = 0;
    const t = await open({
      handlers: handlersWith({
        programs: () => copy(list),
        evaluate_program: (r) => {
          const report = { ...copy(FIX.programs[0].last_result), calculated_at: `2026-03-01T12:0${++evaluated}:00Z` };
          const c = list.find((x) => x.digest === r.digest);
          Object.assign(c, { last_result: report, stale: false });
          return report;
        },
        set_program_active: (r) => {
          const c = list.find((x) => x.digest === r.digest);
          c.active = r.active;
          const { last_result: _r, stale: _s, ...p } = c;
          return p;
        },
        remove_program: (r) => {
          list.splice(list.findIndex((x) => x.digest === r.digest), 1);
          return null;
        },
      }),
    });
    const { page, stand } = t;
    await toPrograms(page);
    await page.locator(".program-row").first().waitFor();
    eq(await page.locator(".program-group h3").allInnerTexts(), ["Dyplomy 3", "Aktywacje 1", "Zawody 1"], "groups in kind order with counts");
    const unsigned = page.locator('.program-row[data-key="d-Unsigned:"]');
    eq(await unsigned.locator(".program-state").innerText(), "Brak podpisu", "an unsigned row says so");
    assert(await unsigned.getByRole("switch").isDisabled(), "its switch is disabled");
    // Candidates: the signed ones without a result or stale, the selected (first kept) first, then list order.
    await waitUntil(page, () => stand.named("evaluate_program").length === 3, "three evaluations, one after another");
    eq(stand.named("evaluate_program").map((c) => c.args.request.digest), ["d-Stale one", "d-Field Day", "d-Summits"], "list order, each once");
    await run(page, 500);
    eq(stand.named("evaluate_program").length, 3, "no program is evaluated twice in a visit");

    await page.locator('.program-row[data-key="d-Parks:"] .program-choose').click();
    await page.locator(".program-detail h2", { hasText: "Parks" }).waitFor();
    await page.locator('.program-row[data-key="d-Parks:"]').getByRole("switch").click();
    await page.getByText("Program wyłączony. Zapisane referencje i rozpoczęty szkic pozostają.").waitFor();
    eq(stand.named("set_program_active").map((c) => c.args.request.active), [false], "the opposite of the card's state");
    await page.getByRole("button", { name: "Usuń program", exact: true }).click();
    await page.getByText("Usunąć program i wynik?").waitFor();
    await page.getByRole("button", { name: "Usuń program i wynik" }).click();
    await page.getByText("Usunięto program i zapisany wynik. Łączności oraz ich referencje pozostały.").waitFor();
    eq(await page.locator('.program-row[data-key="d-Parks:"]').count(), 0, "the card is dropped");
    await page.getByRole("combobox", { name: "Pokaż" }).selectOption("attention");
    await waitUntil(page, () => evaluated >= 3, "evaluated");
    await page.locator(".program-row").first().waitFor();
    for (let i = 0; i < 50 && (await page.locator(".program-row").count()) !== 1; i++) await run(page, 50);
    eq(await page.locator(".program-row .program-name").allInnerTexts(), ["Unsigned"], "attention: only the one without a result is left");
    await finish(t);
  });

  test("programs: the result, completion search with two requests, the older search dropped", async () => {
    const t = await open({ handlers: handlersWith() });
    const { page, stand } = t;
    await toPrograms(page);
    await page.locator(".completion h4").waitFor();
    eq(await page.locator(".completion h4").innerText(), "Zdobyte 1 z 3 (33%) · brakuje 2", "the completion heading");
    eq(await page.locator(".completion-missing li").allInnerTexts(), ["SP-0002 · Ogrod Saski", "SP-0003 · Park Skaryszewski"], "the report's lists, no request");
    eq(stand.named("completion_entries").length, 0, "nothing asked for the report's own lists");
    const held = stand.hold("completion_entries");
    const box = page.getByRole("searchbox", { name: "Szukaj w katalogu" });
    await box.fill("o");
    await run(page, 250);
    await waitUntil(page, () => held.count() === 2, "two requests together");
    await box.fill("ogr");
    await run(page, 250);
    await waitUntil(page, () => held.count() === 4, "two more for the newer search");
    const asked = stand.named("completion_entries").map((c) => [c.args.request.missing, c.args.request.query, c.args.request.limit]);
    eq(asked, [[true, "o", 200], [false, "o", 200], [true, "ogr", 200], [false, "ogr", 200]], "missing then worked, the page size as limit");
    await held.release(2, { ok: true, value: { total: 1, entries: [{ code: "SP-0002", name: "Ogrod Saski" }] } });
    await held.release(3, { ok: true, value: { total: 0, entries: [] } });
    await held.release(0, { ok: true, value: { total: 9, entries: [{ code: "OLD-1", name: "old" }] } });
    await held.release(1, { ok: true, value: { total: 9, entries: [{ code: "OLD-2", name: "old" }] } });
    await page.getByText("Nic zdobytego wśród pasujących.").waitFor();
    eq(await page.locator(".completion-missing li").allInnerTexts(), ["SP-0002 · Ogrod Saski"], "both answers of the newer search applied, the older dropped");
    held.stop();
    await finish(t);
  });

  test("programs: a silent background index blocks no switch; no host shows its line and no badge", async () => {
    const t = await open({
      handlers: handlersWith({
        configured_hosts: () => ({ update: false, map: false, site: "", support: false, programs: null }),
        set_program_active: (r) => ({ ...copy(FIX.programs[0]), active: r.active }),
      }),
    });
    const { page, stand } = t;
    const held = stand.hold("published_programs");
    await toPrograms(page);
    await waitUntil(page, () => held.count() === 1, "the background index is asked");
    eq(stand.named("published_programs")[0].args.request.background, true, "in the background");
    await page.locator(".program-row").getByRole("switch").click();
    await page.getByText("Program wyłączony. Zapisane referencje i rozpoczęty szkic pozostają.").waitFor();
    eq(await page.locator(".programs-head .badge").count(), 0, "no badge without a host");
    await page.getByRole("button", { name: "+ Dodaj" }).click();
    await page.getByText("Gotowe programy nie są dostępne w tej wersji.").waitFor();
    eq(stand.named("published_programs").length, 1, "the dialog asks nothing without a host");
    held.stop();
    await finish(t);
  });

  test("programs: with a host the badge counts updates; sign a template, preview, save the signed file", async () => {
    const signed = '{"format":"vizeroz/3","signature":"ab"}';
    const t = await open({
      handlers: handlersWith({
        sign_program: () => ({ text: signed }),
        preview_program: () => copy(FIX.programs[0].last_result),
        save_program: () => "/home/op/pga.signed.json",
      }),
    });
    const { page, stand } = t;
    await toPrograms(page);
    await page.locator(".programs-head .badge", { hasText: "1" }).waitFor();
    assert((await page.getByRole("button", { name: /\+ Dodaj/ }).getAttribute("title")).includes("programs.example"), "the tooltip names the host");
    await page.getByRole("button", { name: /\+ Dodaj/ }).click();
    await page.getByRole("button", { name: "Zaktualizuj do wersji 2" }).waitFor();
    eq(stand.named("published_programs").map((c) => c.args.request.background), [true, false], "the dialog asks again in the foreground");
    const input = page.locator("dialog.add-program input[type=file]");
    await input.setInputFiles({ name: "big.yaml", mimeType: "text/yaml", buffer: Buffer.alloc(65_537, 0x61) });
    await page.getByText("Plik jest za duży. Maksymalny rozmiar to 64 KiB.").waitFor();
    await input.setInputFiles({ name: "exact.yaml", mimeType: "text/yaml", buffer: Buffer.alloc(65_536, 0x61) });
    await page.getByText("Wybrano:").waitFor();
    eq(stand.named("sign_program").length + stand.named("preview_program").length, 0, "nothing is sent for a chosen file");
    await input.setInputFiles({ name: "own.yaml", mimeType: "text/yaml", buffer: Buffer.from("format: vizeroz/3\nid: own\nname: Own\n") });
    await page.getByRole("button", { name: "Podpisz moim kluczem i sprawdź" }).click();
    await page.getByRole("button", { name: "Zapisz podpisany plik…" }).waitFor();
    eq(stand.named("preview_program")[0].args.request, { command: "preview_program", text: signed, station_callsign: "" }, "the signed text is checked");
    await page.getByText("Podpisano kluczem autora tego komputera.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Zapisz podpisany plik…" }).click();
    await page.getByText("Zapisano: /home/op/pga.signed.json").waitFor();
    eq(stand.named("save_program")[0].args, { text: signed }, "the native save gets the signed text");
    await finish(t);
  });

  test("programs: the directory picker refuses 17 MiB and non-UTF-8 before sending; a directory named with markup is text", async () => {
    const summaries = copy(FIX.catalogs);
    summaries[0].name = XSS;
    const t = await open({
      handlers: handlersWith({
        catalogs: () => summaries,
        install_catalog: () => ({ program: "PGA", name: XSS, entries: 4 }),
      }),
    });
    const { page, stand } = t;
    await toPrograms(page);
    const picker = page.locator('.program-detail input[type=file]');
    await picker.setInputFiles({ name: "big.yaml", mimeType: "text/yaml", buffer: Buffer.alloc(17 * 1024 * 1024, 0x61) });
    await page.getByText("Plik katalogu jest za duży. Maksymalny rozmiar to 16 MiB.").waitFor();
    await picker.setInputFiles({ name: "latin.yaml", mimeType: "text/yaml", buffer: Buffer.from([0x66, 0x6f, 0xf3, 0x0a]) });
    await page.getByText("Plik katalogu nie jest tekstem UTF-8.").waitFor();
    eq(stand.named("install_catalog").length, 0, "nothing is sent");
    const before = stand.named("catalogs").length;
    await picker.setInputFiles({ name: "pga.yaml", mimeType: "text/yaml", buffer: Buffer.from("format: hamcatalog/1\n") });
    await page.getByText(`Wgrano „${XSS}”: 4 pozycje.`).waitFor();
    await waitUntil(page, () => stand.named("catalogs").length >= before + 1, "the summaries are read again after the install");
    await page.getByRole("tab", { name: "Pola i katalog" }).click();
    await page.locator(".directory-facts dd", { hasText: XSS }).waitFor();
    eq(await page.locator(".directory-facts img").count(), 0, "the name is text, not markup");
    await finish(t);
  });

  test("programs: the entry form's marks, NEW ×, the gains panel, and marks dropped after a failed request", async () => {
    let fail = false;
    const t = await open({
      snapshot: undefined,
      handlers: (state) => {
        state.snapshot = { ...state.snapshot, programs: copy(FIX.programs).map(({ last_result: _r, stale: _s, ...p }) => p) };
        return handlersWith({
          reference_marks: (r) => {
            if (fail) throw new Error("the log cannot be read");
            const answer = copy(FIX.reference_marks);
            answer.marks = r.references.map((x) =>
              x.code === "XX-1"
                ? { catalog: { listed: false, retired: false, source: "the maker" }, code: x.code, count: 0, new: true, p2p: false, program: x.program }
                : x.code === "SP-0001"
                  ? { catalog: { listed: true, retired: false, source: "the maker" }, code: x.code, count: 2, new: false, p2p: false, program: x.program }
                  : { ...answer.marks[0], code: x.code },
            );
            return answer;
          },
        })();
      },
    });
    const { page, stand } = t;
    const field = page.locator('.field.reference[data-program="PGA"] input');
    await field.waitFor();
    await page.locator(".entry .field.call input").fill("sp9xyz");
    await field.fill("sp-0002, xx-1, sp-0001");
    eq(await field.inputValue(), "SP-0002, XX-1, SP-0001", "upper-cased while typed");
    await run(page, 300);
    await page.locator(".ref-mark.new", { hasText: "★ NEW" }).waitFor();
    eq(await page.locator(".ref-mark.unlisted").innerText(), "spoza katalogu", "a code the directory does not list");
    eq(await page.locator(".ref-mark.repeat").innerText(), "#3", "a repeat counts this one");
    eq(await page.locator(".mark.new-times").innerText(), "NEW × 1", "beside the call");
    const request = stand.named("reference_marks").slice(-1)[0].args.request;
    eq(request.references.map((r) => r.code), ["SP-0002", "XX-1", "SP-0001"], "each code one remote reference");
    eq(request.draft.call, "SP9XYZ", "the draft carries the call");
    await page.locator(".gains .gain-row[data-verdict=new]").waitFor();
    eq(await page.locator(".gains h3").innerText(), "Ta łączność daje 1 nowe", "the gains heading");
    assert((await page.locator(".gains .new-ones").innerText()).includes("★ BAND"), "new in the log");
    await page.locator(".entry .field.call input").press("Enter");
    await page.getByText("Zapisano SP9XYZ").waitFor();
    eq(stand.named("log_entry")[0].args.request.entry.remote_references.map((r) => r.code), ["SP-0002", "XX-1", "SP-0001"], "the references are logged");
    eq(await field.inputValue(), "", "the field is emptied for the next contact");
    await page.locator(".entry .field.call input").fill("sp9xyz");
    await field.fill("sp-0002, xx-1, sp-0001");
    await run(page, 300);
    await page.locator(".gains .gain-row").click();
    await page.locator("section.programs-page .program-detail").waitFor();
    await page.locator(".nav-item", { hasText: "Praca" }).click();
    fail = true;
    await page.locator(".entry .field.call input").fill("sp9xy");
    await run(page, 300);
    await waitUntil(page, () => stand.named("reference_marks").length >= 2, "one more request");
    await run(page, 100);
    eq(await page.locator(".ref-mark").count(), 0, "no marks for input they were not computed for");
    eq(await page.locator(".mark.new-times").count(), 0, "no NEW ×");
    await shot(page, "work-marks-pl-light");
    await finish(t);
  });

  test("programs: the profile editor's own references, and its hint without a program", async () => {
    const activator = copy(FIX.programs[0]);
    activator.rules = { ...activator.rules, role: "activator", reference_program: "POTA", reference_format: null };
    const t = await open({
      handlers: (state) => {
        state.snapshot = { ...state.snapshot, programs: [activator].map(({ last_result: _r, stale: _s, ...p }) => p) };
        return handlersWith({ save_preset: () => state.snapshot })();
      },
    });
    const { page, stand } = t;
    await page.locator(".profile-button").click();
    await page.getByRole("button", { name: "+ Dodaj profil" }).click();
    const d = page.locator("dialog.profile-editor");
    await d.locator('input[name="name"]').fill("Park");
    await d.locator('input[name="station_callsign"]').fill("sp5abc");
    await d.locator('.own-references .field[data-program="POTA"] input').fill("sp-0100, sp-0101");
    await d.locator("form").evaluate((f) => f.requestSubmit());
    await waitUntil(page, () => stand.named("save_preset").length === 1, "the profile is saved");
    eq(stand.named("save_preset")[0].args.request.operating.references, [
      { program: "POTA", code: "SP-0100", side: "local" },
      { program: "POTA", code: "SP-0101", side: "local" },
    ], "each code one own reference");
    await finish(t);
    const bare = await open({});
    await bare.page.locator(".profile-button").click();
    await bare.page.getByRole("button", { name: "+ Dodaj profil" }).click();
    await bare.page.getByText("Aktywacja: wgraj program aktywatora (POTA, SOTA…) w Programach i włącz go", { exact: false }).waitFor();
    await finish(bare);
  });

  test("programs: an empty page says what a program is; the file chooser is the page's own button, in both languages", async () => {
    for (const english of [false, true]) {
      const t = await open({ storage: english ? { "kelvorn.language": "en" } : undefined, handlers: handlersWith({ programs: () => [] }) });
      const { page, stand } = t;
      await toPrograms(page);
      await page
        .getByText(
          english
            ? "Programs are award and contest rules, loaded from a signed file. Add the first one with “+ Add”: from the list of ready programs or from a file."
            : "Programy to zasady dyplomów i zawodów, wczytywane z podpisanego pliku. Dodaj pierwszy przyciskiem „+ Dodaj”: z listy gotowych programów albo z pliku.",
        )
        .waitFor();
      await page.getByRole("button", { name: english ? /\+ Add/ : /\+ Dodaj/ }).first().click();
      const dialog = page.locator("dialog.add-program");
      await dialog.getByText(english ? "No file chosen." : "Nie wybrano pliku.").waitFor();
      eq(await dialog.locator("input[type=file]").isVisible(), false, "the engine's own file button is not shown");
      const chooser = page.waitForEvent("filechooser");
      await dialog.getByRole("button", { name: english ? "Choose a program file…" : "Wybierz plik programu…" }).click();
      await (await chooser).setFiles({ name: "own.yaml", mimeType: "text/yaml", buffer: Buffer.from("format: vizeroz/3\nid: own\nname: Own\n") });
      await dialog.getByText("own.yaml").waitFor();
      if (english) await sweep(page, "add dialog without programs");
      eq(stand.named("install_program").length, 0, "nothing installed");
      await finish(t);
    }
  });

  // The engine's file control names itself in the system's language; the page
  // never shows it, only its own button, in the page's language, which opens
  // the system's chooser and hands the file on.
  test("file choosers: every one is the page's button in Polish and English, never the engine's control", async () => {
    // WebKit's and Chromium's words; the page's own "No file chosen." ends in a full stop.
    const ENGINE = /Choose Files?\b|[Nn]o files? selected|No files? chosen(?!\.)|Browse…/;
    for (const english of [false, true]) {
      const t = await open({
        storage: english ? { "kelvorn.language": "en" } : undefined,
        handlers: handlersWith({ preview_qsl: () => ({ identity: "a".repeat(64), known: false, callsigns: ["DL1ABC"], entries: [] }) }),
      });
      const { page, stand } = t;
      const choose = async (where, button, name) => {
        for (const input of await page.locator("input[type=file]").all())
          eq(await input.evaluate((el) => [el.checkVisibility(), el.getBoundingClientRect().width]), [false, 0], `${where}: the engine's control is not laid out`);
        const text = await page.evaluate(() => document.body.innerText);
        assert(!ENGINE.test(text), `${where}: the engine's own words show: ${text.match(ENGINE)}`);
        const chooser = page.waitForEvent("filechooser", { timeout: 3000 });
        await button.click();
        await (await chooser).setFiles({ name, mimeType: "text/plain", buffer: Buffer.from("{}") });
      };
      const lang = english ? "English" : "Polish";
      await toPrograms(page);
      await choose(`${lang} directory picker`, page.getByRole("button", { name: english ? /^Load (the )?directory( again)?$/ : /^Wgraj katalog( ponownie)?$/ }), "d.yaml");
      await waitUntil(page, () => stand.named("install_catalog").length === 1, "the chosen directory file is sent");
      await page.getByRole("button", { name: english ? /\+ Add/ : /\+ Dodaj/ }).first().click();
      const dialog = page.locator("dialog.add-program");
      await choose(`${lang} program file`, dialog.getByRole("button", { name: english ? "Choose a program file…" : "Wybierz plik programu…" }), "own.yaml");
      await dialog.getByText("own.yaml").waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-confirmations", { detail: { rows: [], tab: "file" } })));
      const qsl = page.locator("dialog.confirmations");
      await choose(`${lang} QSL file`, qsl.getByRole("button", { name: english ? "Load QSL file…" : "Wczytaj plik QSL…" }), "a.qsl");
      await waitUntil(page, () => stand.named("preview_qsl").length === 1, "the chosen QSL file is read");
      await finish(t);
    }
  });

  test("programs: the directory picker's own refusal stands in English", async () => {
    const t = await open({ storage: { "kelvorn.language": "en" }, handlers: handlersWith() });
    const { page, stand } = t;
    await toPrograms(page);
    const picker = page.locator(".program-detail input[type=file]");
    await picker.setInputFiles({ name: "latin.yaml", mimeType: "text/yaml", buffer: Buffer.from([0x66, 0x6f, 0xf3, 0x0a]) });
    await page.getByText("The directory file is not UTF-8 text.").waitFor();
    eq(await page.getByText("Export it again as UTF-8").count(), 0, "not the ADIF advice");
    eq(stand.named("install_catalog").length, 0, "nothing is sent");
    await finish(t);
  });

  test("programs: an English sweep of the page, the dialog and the entry form's marks", async () => {
    const t = await open({
      storage: { "kelvorn.language": "en" },
      handlers: (state) => {
        state.snapshot = { ...state.snapshot, programs: copy(FIX.programs).map(({ last_result: _r, stale: _s, ...p }) => p) };
        return handlersWith()();
      },
    });
    const { page } = t;
    await page.locator(".entry .field.call input").fill("sp9xyz");
    await page.locator('.field.reference[data-program="PGA"] input').fill("sp-0002");
    await run(page, 300);
    await page.locator(".gains .gain-row").waitFor();
    await sweep(page, "entry marks");
    await toPrograms(page);
    await page.locator(".completion h4").waitFor();
    await sweep(page, "Programs result");
    for (const tab of ["Fields and directory", "Rules and author"]) {
      await page.getByRole("tab", { name: tab }).click();
      await sweep(page, `Programs ${tab}`);
    }
    await page.getByRole("button", { name: /\+ Add/ }).click();
    await page.getByRole("button", { name: "Update to version 2" }).waitFor();
    await sweep(page, "add dialog");
    await shot(page, "programs-add-en");
    await finish(t);
  });
}
