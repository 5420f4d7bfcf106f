// Screen tests of the Log page's statistics tab, registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil }) {
  const tiles = (page) => page.locator(".stats-tile").allInnerTexts().then((l) => l.map((t) => t.replace(/\s+/g, " ").trim()));
  const codes = (page) => page.locator(".stats-dxcc-table tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.code));
  const openTab = async (page, name = "Statystyki") => {
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
    await page.getByRole("tab", { name }).click();
    await page.locator(".stats-tiles").waitFor();
  };
  const filtered = (r) => (r.filter.query === "pusto" ? fx.emptyStatistics() : fx.statistics());

  test("statistics: tiles, years, confirmations, VHF, band bars and the DXCC lists", async () => {
    const t = await open({ handlers: () => ({ statistics: filtered }) });
    const { page, stand } = t;
    await openTab(page);
    eq(await tiles(page), ["1234 QSO", "987 znaków", "4/340 DXCC · 2 potw.", "56/32 400 kwadratów", "4 lat w eterze"], "the tiles");
    eq(stand.named("statistics").map((c) => c.args.request.filter), [
      { query: "", only_new: false, unconfirmed: false, confirmed: false, bands: [], modes: [], activities: [], grid: "", ids: [], day: "" },
    ], "one statistics request with the page's filter");
    eq(stand.named("callsign_survey").length, 1, "one survey request");
    // The survey is not answered by this build: no note and no offer to fill.
    eq(await page.locator(".stats-dxcc .notice").count(), 0, "no survey note");

    const years = page.locator(".stats-years .stats-bar-column");
    eq(await years.evaluateAll((l) => l.map((e) => e.title)), ["2023: 300 QSO", "2024: 0 QSO", "2025: 700 QSO", "2026: 234 QSO"], "a bar per year");
    eq(await page.locator(".stats-years .stats-bar.peak").count(), 1, "one peak");
    assert((await page.locator(".stats-years .stats-bar-column", { hasText: "2025" }).locator(".peak").count()) === 1, "2025 is the peak");
    await page.getByText("z 1234 · 49% — dowolnym kanałem").waitFor();
    await page.getByText("Karty wysłane: 150 · bez odpowiedzi: 30").waitFor();

    const vhf = await page.locator(".stats-vhf tbody tr").allInnerTexts();
    eq(vhf.map((r) => r.split("\t").map((c) => c.trim())), [
      ["6 m", "31", "3650 km", "EA8XYZ", "IL18pk", "2025-06-21"],
      ["5 m", "2", "—", "", "", ""],
      ["2 m", "20", "512 km", "OK1KHL", "JO70ab", "2024-09-07"],
      ["70 cm", "3", "—", "", "", ""],
    ], "the VHF rows");

    const bars = page.locator(".stats-bands .stats-bar-column");
    eq(await bars.evaluateAll((l) => l.map((e) => e.dataset.band)),
      ["160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "2m", "70cm", "5m"], "5m after 70cm");
    eq(await bars.evaluateAll((l) => l.map((e) => e.querySelector(".stats-bar-total").textContent)),
      ["10", "120", "450", "", "580", "", "", "", "", "40", "25", "5", "4"], "totals, blank for none");
    eq(await page.locator('.stats-bar-column[data-band="40m"]').getAttribute("title"), "40 m: 450 QSO, dziś 1", "the bar's text");
    eq(await page.locator(".stats-bands .stats-bar-today").count(), 2, "today's part on two bands");
    eq(await page.locator(".stats-mode").allInnerTexts(), ["SSB 39%", "FT8 34%", "CW 25%", "FM 1%", "RTTY 1%"], "five modes");
    eq(await page.locator(".stats-heat tbody tr").first().innerText().then((s) => s.split("\t").map((c) => c.trim())),
      ["160 m", "10", "·", "·", "10"], "the heat table's first row");
    eq(await page.locator(".stats-heat td.heat.strong").allInnerTexts(), ["250"], "only the hottest cells take the strong text");

    // The lists: all, worked (one entity only on 2 m, held without marks), missing.
    await shot(page, "log-statistics-pl-light");
    eq((await codes(page)).length, 340, "all entities");
    await page.getByRole("button", { name: /^Mam/ }).click();
    eq(await codes(page), ["1", "230", "269", "291"], "worked, by name");
    eq(await page.locator(".stats-dxcc-table tbody tr").nth(1).locator("td").nth(1).innerText(), "Niemcy", "a whole country by its Polish name");
    eq(await page.locator('tr[data-code="269"] .stats-slot').count(), 0, "2 m has no column");
    eq(await page.locator('tr[data-code="230"] td[title="20 m: potwierdzone"] .stats-slot.confirmed').count(), 1, "confirmed mark");
    eq(await page.locator('tr[data-code="230"] td[title="40 m: pracowane"] .stats-slot.worked').count(), 1, "worked mark");
    eq(await page.locator('tr[data-code="230"] td[title="80 m: —"]').count(), 1, "no slot");
    await page.getByRole("button", { name: /^Brakuje/ }).click();
    eq((await codes(page)).length, 336, "missing");
    eq(await page.locator(".stats-dxcc-table tbody tr:not(.missing)").count(), 0, "every missing row is marked");
    await page.getByRole("button", { name: /^Wszystkie/ }).click();
    await page.getByLabel("Szukaj podmiotu").fill(" 1 ");
    eq(await codes(page), ["1", "199"], "the code, or a name holding it");
    await page.getByLabel("Szukaj podmiotu").fill("GERMANY");
    eq(await codes(page), ["230"], "a part of the name in any case");

    // The DXCC tile brings the list into view.
    await page.getByLabel("Szukaj podmiotu").fill("");
    await page.locator("#workspace").evaluate((el) => el.scrollTo(0, 0));
    await page.locator("button.stats-tile").click();
    await page.waitForFunction(() => {
      const r = document.querySelector(".stats-dxcc").getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight / 2;
    });
    await finish(t);
  });

  test("statistics: an empty filter, the same filter text, a new version, a late answer, an error", async () => {
    const t = await open({ handlers: () => ({ statistics: filtered }) });
    const { page, stand } = t;
    await openTab(page);
    const sent = () => stand.named("statistics").length;
    const surveys = () => stand.named("callsign_survey").length;
    const settle = async () => {
      await page.clock.runFor(200);
      await page.waitForTimeout(50);
    };

    // A new sort is a new view with the same filter text: the rows are read again, the statistics are not.
    const rowsBefore = stand.named("rows").length;
    await page.getByRole("button", { name: "Odwróć kolejność" }).click();
    await waitUntil(page, () => stand.named("rows").length > rowsBefore, "the rows are read again");
    await settle();
    eq([sent(), surveys()], [1, 1], "the same filter text sends nothing");

    // New data: both commands again.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await settle();
    await waitUntil(page, () => sent() >= 2 && surveys() >= 2);
    eq([sent(), surveys()], [2, 2], "a new version sends both commands");

    // A filter that keeps nothing.
    await page.getByRole("searchbox", { name: "Szukaj", exact: true }).fill("pusto");
    await page.getByText("Brak łączności w filtrze.").waitFor();
    eq(await tiles(page), ["0 QSO", "0 znaków", "0/340 DXCC · 0 potw.", "0/32 400 kwadratów", "0 lat w eterze"], "zero tiles");
    eq(await page.locator(".stats-vhf").count(), 0, "no VHF card");
    eq(await page.locator(".stats-dxcc-table tbody tr.missing").count(), 340, "every entity missing");
    eq(surveys(), 2, "a new filter does not ask for the survey");

    // An answer that comes after a newer request started is dropped.
    const held = stand.hold("statistics");
    await page.getByRole("searchbox", { name: "Szukaj", exact: true }).fill("sp");
    await page.getByRole("searchbox", { name: "Szukaj", exact: true }).fill("pusto");
    await waitUntil(page, () => held.count() >= 2);
    await held.release(1, { ok: true, value: fx.emptyStatistics() });
    await held.release(0, { ok: true, value: fx.statistics() });
    await settle();
    eq((await tiles(page))[0], "0 QSO", "the late answer is ignored");
    held.stop();

    // A failure shows only the error; the next filter clears it.
    stand.handlers.statistics = () => {
      throw "database is locked";
    };
    await page.getByRole("searchbox", { name: "Szukaj", exact: true }).fill("x");
    await page.locator(".stats .alert").waitFor();
    eq(await page.locator(".stats-tiles").count(), 0, "no tiles under an error");
    stand.handlers.statistics = filtered;
    await page.getByRole("searchbox", { name: "Szukaj", exact: true }).fill("");
    await page.locator(".stats-tiles").waitFor();
    eq(await page.locator(".stats .alert").count(), 0, "the error is cleared");
    eq(await page.locator(".log-tabs").count(), 1, "tabs on the active page");
    await finish(t);
  });

  test("statistics: only on the active page; English, dark", async () => {
    const t = await open({ storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" }, dark: true, handlers: () => ({ statistics: filtered }) });
    const { page, stand } = t;
    await openTab(page, "Statistics");
    await page.getByText("QSOs by year").waitFor();
    eq(await page.locator('.stats-dxcc-table tr[data-code="230"] td').nth(1).innerText(), "Germany", "an entity by the name every list gives it");
    await sweep(page, "statistics");
    await shot(page, "log-statistics-en-dark");
    await page.getByRole("button", { name: /^Trash/ }).click();
    await page.locator(`tr[data-id="${fx.IDS.t}"]`).waitFor();
    eq(await page.locator(".log-tabs").count(), 0, "no tabs in the trash");
    eq(await page.locator(".stats").count(), 0, "no statistics in the trash");
    eq(stand.named("statistics").length, 1, "asked once, on the active page");
    await finish(t);
  });
}
