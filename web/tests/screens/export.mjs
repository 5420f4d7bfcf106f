// Screen tests of the export packages page, registered by run.mjs with its helpers.
const XSS = "<img src=x onerror=alert(1)>";

function manifest(over = {}) {
  return {
    format: "kelvorn.export/1", id: "11111111-2222-4333-8444-555555555555", collection: "c",
    created_at: "2026-03-01T12:00:00+00:00", engine: "vizeroz-export/1", rule_digest: "ab".repeat(32),
    rule_source_digest: "cd".repeat(32), trust: "t", recipe: "by-station", selection: {}, input_digest: "ef".repeat(32),
    sources: [{}, {}, {}], files: [{ name: "SP1ABC.adi", group: ["SP1ABC"], records: 3, digest: "x", source_ids: [] }],
    issues: [], excluded: 2, ready: true, ...over,
  };
}

function program(signature = "aa".repeat(64)) {
  return {
    digest: "d1", station_callsign: "SP1ABC", active: true, rules: { name: "Parks" },
    signed: {
      body: { name: `Parks ${XSS}`, exports: [{ id: "by-park", name: `Parks split ${XSS}`, required_fields: ["MY_POTA_REF"] }] },
      signer: "ed".repeat(32), signature,
    },
  };
}

export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil }) {
  const field = (page, name) => page.locator(`xpath=//section[contains(@class,"export-packages")]//label[span[normalize-space()="${name}"]]`).locator("select, input, textarea");
  const prepares = (stand) => stand.named("prepare_export").map((c) => c.args.request);
  const toExport = async (page, label = "Paczki eksportowe") => {
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
    await page.getByRole("button", { name: label }).click();
    await page.locator("section.export-packages").waitFor();
  };
  const check = (page) => page.getByRole("button", { name: "Sprawdź zawartość paczki" });
  const saveButton = (page) => page.getByRole("button", { name: "Zapisz paczkę…" });

  test("export: dates, the request of every option and the disabled states", async () => {
    const t = await open({ handlers: () => ({ prepare_export: () => manifest() }) });
    const { page, stand } = t;
    await toExport(page);
    eq(await page.locator(".page-title button").innerText(), "← Dziennik", "the way back to the Log");
    const from = field(page, "Od · UTC");
    const cases = [
      ["2026-13-01", null], ["2026-9-1", null], ["2026-02-30", null],
      ["2026-09-01T12:00", "2026-09-01T12:00:00.000Z"], ["2026-09-01 12:00", "2026-09-01T12:00:00.000Z"],
      ["0099-01-01", "0099-01-01T00:00:00.000Z"], ["", undefined],
    ];
    for (const [text, sent] of cases) {
      await from.fill(text);
      if (sent === null) {
        await page.getByText("Wpisz datę jako RRRR-MM-DD, z godziną UTC albo bez: 2026-09-01 12:00.").waitFor();
        assert(await check(page).isDisabled(), `${text}: preparing disabled`);
        continue;
      }
      const before = prepares(stand).length;
      await check(page).click();
      await waitUntil(page, () => prepares(stand).length === before + 1, `${text}: sent`);
      eq(prepares(stand).slice(-1)[0].selection.filter.start_utc, sent ?? null, `${text}: the instant sent`);
    }
    await field(page, "Znak nadawany do eksportu").fill("sp1abc ");
    await field(page, "Aktywność").selectOption({ index: 1 });
    await check(page).click();
    await waitUntil(page, () => prepares(stand).length === 5, "the station and activity");
    const station = prepares(stand)[4];
    eq(station.selection, { station_callsign: "SP1ABC", activity_ids: [fx.PRESET], filter: { bands: [], modes: [], start_utc: null, end_utc: null } }, "the selection");
    eq(station.recipe, "by-station", "the station recipe");
    assert(station.source.kind === "yaml" && station.source.text.startsWith("# Built-in neutral ADIF recipes.") && station.source.text.endsWith("TIME_ON]\n"), "the neutral text, with its final line break");
    const split = field(page, "Podział plików");
    await split.selectOption("activity");
    await check(page).click();
    await waitUntil(page, () => prepares(stand).length === 6, "activity");
    eq(prepares(stand)[5].recipe, "by-activity", "the activity recipe");
    await split.selectOption("reference");
    await page.getByText("Szablon podziału plików. Nie sprawdza zasad zaliczenia POTA.").waitFor();
    await check(page).click();
    await waitUntil(page, () => prepares(stand).length === 7, "reference");
    eq([prepares(stand)[6].recipe, prepares(stand)[6].source.text.includes("reference_program: POTA\n")], ["by-reference", true], "the reference recipe");
    // Custom keeps the text, so a built-in can be edited; a blank recipe id disables.
    await split.selectOption("custom");
    eq(await field(page, "Definicja YAML").inputValue(), prepares(stand)[6].source.text, "custom keeps the text");
    await field(page, "Id przepisu eksportu").fill(" ");
    assert(await check(page).isDisabled(), "a blank recipe id disables preparing");
    await field(page, "Id przepisu eksportu").fill("by-reference");
    await check(page).click();
    await waitUntil(page, () => prepares(stand).length === 8, "custom");
    // Signed: the text area is emptied; the key is required.
    await split.selectOption("signed");
    eq(await field(page, "Podpisana koperta JSON").inputValue(), "", "signed empties the text");
    await field(page, "Podpisana koperta JSON").fill('{"body":{},"signer":"k","signature":"s"}');
    assert(await check(page).isDisabled(), "no key: disabled");
    await field(page, "Zaufany klucz wydawcy").fill("  k ");
    await check(page).click();
    await waitUntil(page, () => prepares(stand).length === 9, "signed");
    eq(prepares(stand)[8].source, { kind: "signed", pack: { body: {}, signer: "k", signature: "s" }, publisher: "k" }, "the signed source");
    await finish(t);
  });

  test("export: an unparsable or unsafe envelope sends nothing and says why", async () => {
    const t = await open({ handlers: () => ({ prepare_export: () => manifest() }) });
    const { page, stand } = t;
    await toExport(page);
    await field(page, "Podział plików").selectOption("signed");
    await field(page, "Podpisana koperta JSON").fill('{"body": ');
    await field(page, "Zaufany klucz wydawcy").fill("k");
    await field(page, "Id przepisu eksportu").fill("x");
    await check(page).click();
    await page.locator("section.export-packages .error").waitFor();
    const message = await page.locator("section.export-packages .error").innerText();
    assert(/JSON/.test(message), `the parser's error: ${message}`);
    await field(page, "Podpisana koperta JSON").fill('{"body":{"requirements":{"minimum_score":9007199254740993}},"note":"12345678901234567890"}');
    await check(page).click();
    await page.getByText(/Koperta ma liczbę większą niż 9007199254740991/).waitFor();
    eq(prepares(stand).length, 0, "nothing sent");
    await finish(t);
  });

  test("export: issues, files, not ready, saving once and the error rules", async () => {
    const issues = Array.from({ length: 25 }, (_, i) => ({
      id: `id-${i}`, call: i === 0 ? XSS : i === 1 ? "" : `SP${i}X`,
      reason: i === 0 ? "unresolved conflict" : i === 2 ? "missing: MY_GRIDSQUARE, local_reference" : XSS,
    }));
    let answer = manifest({ issues, ready: false, files: [{ name: "a", group: [XSS, "2026-03-01"], records: 12345 }], excluded: 15000 });
    let save = () => ({ directory: `/tmp/${XSS}` });
    const t = await open({ handlers: () => ({ prepare_export: () => answer, save_package: () => save() }) });
    const { page, stand } = t;
    await toExport(page);
    await check(page).click();
    await page.getByText("Do poprawienia: 25").waitFor();
    eq(await page.locator(".export-preview h2").innerText(), "3 QSO · 1 plik ADIF", "the heading");
    eq(await page.locator(".export-issues li").count(), 20, "at most 20 listed");
    const lines = await page.locator(".export-issues li").allInnerTexts();
    eq(lines.slice(0, 3), [`${XSS}: Wybierz wersję konfliktowego QSO.`, "id-1: " + XSS, "SP2X: Uzupełnij MY_GRIDSQUARE, local_reference"], "reasons mapped, ids for empty calls");
    const files = await page.locator(".export-files li").allInnerTexts();
    assert(files.length === 1 && files[0].startsWith(`${XSS} · 2026-03-01 — 12`) && /12\s345 QSO$/.test(files[0]), `the files, counts grouped: ${files}`);
    await page.getByText(/Poza paczką: 15\s000/).waitFor();
    await page.getByText("Popraw wskazane wpisy lub wybierz inny zakres.").waitFor();
    assert(await saveButton(page).isDisabled(), "not ready: no saving");
    eq(await page.locator("section.export-packages img").count(), 0, "no markup from outside text");

    answer = manifest({ files: [1, 2, 3, 4, 5].map((n) => ({ name: `${n}`, group: [`G${n}`], records: 1 })) });
    await check(page).click();
    await page.getByText("Gotowe do zapisania.").waitFor();
    eq(await page.locator(".export-preview h2").innerText(), "3 QSO · 5 plików ADIF", "the plural form");
    await saveButton(page).click();
    await page.getByText(`/tmp/${XSS}`).waitFor();
    eq(stand.named("save_package").map((c) => c.args.preview), [answer.id], "save_package with the manifest's id");
    assert(await saveButton(page).isDisabled(), "saving twice is not offered");

    // The error rules of the page, and a message shown as it comes.
    const rules = [
      ["export input changed; prepare again", "Wpisy zmieniły się od podglądu. Przygotuj paczkę ponownie."],
      ["export needs a new directory; existing directories are never overwritten", "Wybierz nowy katalog paczki. Istniejącego katalogu nie nadpisujemy."],
      [`invalid Vizeroz YAML: ${XSS}`, `invalid Vizeroz YAML: ${XSS}`],
    ];
    for (const [raw, shown] of rules) {
      answer = manifest();
      await field(page, "Znak nadawany do eksportu").fill("");
      await check(page).click();
      await page.getByText("Gotowe do zapisania.").waitFor();
      save = () => {
        throw new Error(raw);
      };
      await saveButton(page).click();
      await page.getByText(shown).waitFor();
    }
    answer = null;
    const failing = stand.handlers.prepare_export;
    stand.handlers.prepare_export = () => {
      throw new Error(`invalid Vizeroz YAML: ${XSS}`);
    };
    await field(page, "Znak nadawany do eksportu").fill("X");
    await check(page).click();
    await page.locator("section.export-packages .error").getByText(`invalid Vizeroz YAML: ${XSS}`).waitFor();
    stand.handlers.prepare_export = failing;
    eq(await page.locator("section.export-packages img").count(), 0, "no markup from an error");
    await finish(t);
  });

  test("export: a settings change clears the preview, the re-read keeps it, a new signature clears it", async () => {
    const t = await open({ handlers: (state) => {
      state.snapshot.programs = [program()];
      return { prepare_export: () => manifest() };
    } });
    const { page, stand } = t;
    await toExport(page);
    const split = field(page, "Podział plików");
    const options = await split.locator("option").allInnerTexts();
    assert(options.includes(`Parks ${XSS} · Parks split ${XSS}`), `the program recipe as text: ${options}`);
    await split.selectOption({ label: `Parks ${XSS} · Parks split ${XSS}` });
    await page.getByText(/Profil z podpisanej definicji. Wymagane dane: MY_POTA_REF/).waitFor();
    await check(page).click();
    await page.getByText("Gotowe do zapisania.").waitFor();
    const sent = prepares(stand)[0];
    eq([sent.recipe, sent.source.kind, sent.source.publisher], ["by-park", "signed", "ed".repeat(32)], "the program's own pack and signer");
    // The snapshot read after prepare brings new program objects: the preview stays.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.waitForTimeout(200);
    await page.getByText("Gotowe do zapisania.").waitFor();
    // A new signature clears it.
    t.state.snapshot = { ...t.state.snapshot, programs: [program("bb".repeat(64))] };
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.getByText("Gotowe do zapisania.").waitFor({ state: "detached" });
    // A settings change clears it too.
    await check(page).click();
    await page.getByText("Gotowe do zapisania.").waitFor();
    await field(page, "Do · UTC, bez tej chwili").fill("2026-01-01");
    await page.getByText("Gotowe do zapisania.").waitFor({ state: "detached" });
    // A program that is gone disables preparing.
    t.state.snapshot = { ...t.state.snapshot, programs: [] };
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.locator("section.export-packages p.error", { hasText: "Przepis programu nie jest już dostępny" }).waitFor();
    assert(await check(page).isDisabled(), "a recipe that is gone disables preparing");
    await finish(t);
  });

  test("export: the English sweep", async () => {
    const t = await open({
      storage: { "kelvorn.language": "en" },
      handlers: () => ({ prepare_export: () => manifest({ ready: false, issues: [{ id: "i", call: "SP1X", reason: "missing: BAND" }, { id: "j", call: "", reason: "unresolved conflict" }] }) }),
    });
    const { page } = t;
    await toExport(page, "Export packages");
    await field(page, "File split").selectOption("reference");
    await page.getByText("A file-split template. It does not check POTA credit rules.").waitFor();
    await field(page, "From · UTC").fill("2026-13-01");
    await page.getByText("Enter the date as YYYY-MM-DD, with or without a UTC time: 2026-09-01 12:00.").waitFor();
    await sweep(page, "export page, invalid date");
    await field(page, "From · UTC").fill("");
    await page.getByRole("button", { name: "Check the package contents" }).click();
    await page.getByText("Fill in BAND").waitFor();
    await page.locator(".export-preview summary").click();
    await page.getByText("Rules definition chosen locally.").waitFor();
    await sweep(page, "export page");
    await shot(page, "export-packages-en");
    await finish(t);
  });
}
