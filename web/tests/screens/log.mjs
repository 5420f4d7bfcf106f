// Screen tests of the Log list: the confirmation marks of a row, the filters
// showing what they apply, submodes, the contact editor's time, the trash
// restore. Registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, waitUntil, sweep, shot }) {
  const { IDS, qso, view } = fx;
  // The rows answer as the back end gives it: filtered by the facet choices,
  // the mode facet counted against the band choice only.
  const contacts = [
    view(IDS.a, qso("DL1ABC", "2026-02-28T10:00:00Z", { mode: "CW", submode: undefined })),
    view(IDS.b, qso("OK1XYZ", "2026-02-27T09:30:00Z", { mode: "MFSK", submode: "FT4" })),
    view(IDS.c, qso("G4ABC", "2026-02-26T08:15:00Z", { mode: "SSB", submode: "USB" })),
  ];
  const modeOf = (q) => (q.submode ? `${q.mode} · ${q.submode}` : q.mode);
  const rows = (r) => {
    const shown = contacts.filter((v) => r.modes.length === 0 || r.modes.includes(modeOf(v.variants[0].change.qso)));
    const counts = new Map();
    for (const v of contacts) {
      const m = modeOf(v.variants[0].change.qso);
      counts.set(m, (counts.get(m) ?? 0) + 1);
    }
    return {
      total: shown.length,
      rows: shown,
      confirmations: {},
      bands: [{ name: "20m", count: shown.length }],
      modes: [...counts].map(([name, count]) => ({ name, count })),
      activities: [],
    };
  };

  test("log list: the mode select reads the mode in force after a choice by mouse or by key", async () => {
    const t = await open({ handlers: () => ({ rows }) });
    const { page, stand } = t;
    await page.keyboard.press("Control+2");
    await page.locator(`tr[data-id="${IDS.a}"]`).waitFor();
    const select = page.locator(".toolbar label.facet").nth(1).locator("select");
    await select.selectOption("CW");
    await waitUntil(page, async () => (await page.locator("tr[data-id]").count()) === 1, "the table filters to CW");
    eq(await select.inputValue(), "CW", "the select reads CW after the mouse");
    eq(await select.locator("option:checked").innerText(), "CW (1)", "and shows it");
    await select.focus();
    await page.keyboard.press("M");
    await waitUntil(page, async () => (await page.locator(`tr[data-id="${IDS.b}"]`).count()) === 1, "the table filters to FT4");
    eq(stand.named("rows").slice(-1)[0].args.request.modes, ["MFSK · FT4"], "the choice is sent");
    eq(await select.inputValue(), "MFSK · FT4", "the select reads the submode after the key");
    eq(await page.locator(`tr[data-id="${IDS.b}"] td.mode`).innerText(), "MFSK · FT4", "the row shows its submode");
    await finish(t);
  });
  test("log list: each confirmation channel marked in the row, named by its tooltip in both languages", async () => {
    const confirmed = [
      view(IDS.a, qso("DL1ABC", "2026-02-28T10:00:00Z", { fields: { QSL_RCVD: "Y", LOTW_QSL_RCVD: "V", EQSL_QSL_RCVD: "y" } })),
      view(IDS.b, qso("OK1XYZ", "2026-02-27T09:30:00Z", { fields: { QSL_RCVD: "R", LOTW_QSL_RCVD: "N" } })),
      view(IDS.c, qso("G4ABC", "2026-02-26T08:15:00Z")),
    ];
    const answer = () => ({
      total: 3,
      rows: confirmed,
      confirmations: { [IDS.b]: ["QRZ"], [IDS.c]: ["QRZ", "Plik"] },
      bands: [],
      modes: [],
      activities: [],
    });
    for (const english of [false, true]) {
      const t = await open({ storage: english ? { "kelvorn.language": "en" } : undefined, handlers: () => ({ rows: answer }) });
      const { page } = t;
      await page.keyboard.press("Control+2");
      await page.locator(`tr[data-id="${IDS.a}"]`).waitFor();
      const marks = async (id) =>
        page.locator(`tr[data-id="${id}"] .qsl-mark`).evaluateAll((list) => list.map((m) => [m.textContent, m.getAttribute("title")]));
      const title = (id) => page.locator(`tr[data-id="${id}"] .confirmed-marks`).getAttribute("title");
      if (english) {
        eq(await marks(IDS.a), [["C", "QSL card"], ["L", "LoTW"], ["E", "eQSL"]], "card, LoTW and eQSL received (English)");
        eq(await title(IDS.a), "Confirmed: QSL card, LoTW, eQSL", "the row's tooltip (English)");
        eq(await marks(IDS.c), [["Q", "QRZ"], ["F", "QSL file"]], "QRZ and the file (English)");
        eq(await page.locator("th", { hasText: "Conf." }).getAttribute("title"), "Confirmations", "the column (English)");
        await sweep(page, "log list with confirmations");
      } else {
        eq(await marks(IDS.a), [["K", "Karta QSL"], ["L", "LoTW"], ["E", "eQSL"]], "card, LoTW and eQSL received");
        eq(await title(IDS.a), "Potwierdzone: Karta QSL, LoTW, eQSL", "the row's tooltip");
        eq(await marks(IDS.b), [["Q", "QRZ"]], "requested and no are no confirmation");
        eq(await marks(IDS.c), [["Q", "QRZ"], ["P", "Plik QSL"]], "QRZ and the file");
        eq(await title(IDS.c), "Potwierdzone: QRZ, Plik QSL", "the tooltip names both");
      }
      await finish(t);
    }
  });

  test("log list: a submode in the row and in the mode facet; a choice the counts do not list still shows", async () => {
    const t = await open({
      handlers: () => ({ rows }),
      storage: { [`kelvorn.table.v2:${fx.snapshot().collection.collection}`]: JSON.stringify({ modes: ["RTTY"] }) },
    });
    const { page } = t;
    await page.keyboard.press("Control+2");
    const select = page.locator(".toolbar label.facet").nth(1).locator("select");
    await waitUntil(page, async () => (await select.locator("option").count()) === 5, "the facet is read");
    eq(await select.inputValue(), "RTTY", "a saved choice without contacts is shown");
    eq(await select.locator("option:checked").innerText(), "RTTY (0)", "with its count");
    eq(await select.locator("option").allInnerTexts(), ["Wszystkie", "CW (1)", "MFSK · FT4 (1)", "SSB · USB (1)", "RTTY (0)"], "the facet lists the submodes");
    await select.selectOption("");
    await page.locator(`tr[data-id="${IDS.b}"]`).waitFor();
    eq(await page.locator(`tr[data-id="${IDS.b}"] td.mode`).innerText(), "MFSK · FT4", "the mode cell");
    eq(await page.locator(`tr[data-id="${IDS.a}"] td.mode`).innerText(), "CW", "no submode, the mode alone");
    await finish(t);
  });

  test("log editor: the date and time as the entry form shows them, and the submode field", async () => {
    const t = await open({ handlers: () => ({ rows, vocabulary: () => ({ ...fx.vocabulary, submodes: { ...fx.vocabulary.submodes, MFSK: ["FT4", "JS8"] } }) }) });
    const { page, stand } = t;
    await page.keyboard.press("Control+2");
    await page.locator(`tr[data-id="${IDS.b}"]`).click();
    const editor = page.locator(".contact-editor");
    eq(await editor.getByLabel("Data UTC").inputValue(), "2026-02-27", "the date");
    eq(await editor.getByLabel("Czas UTC").inputValue(), "09:30:00", "the time with its seconds");
    eq(await editor.locator('select[name="submode"]').inputValue(), "FT4", "the submode");
    await editor.getByLabel("Czas UTC").fill("9:30");
    await editor.getByText("Wpisz datę jako 2026-09-11 i czas jako 14:09:58.").waitFor();
    await editor.getByRole("button", { name: "Zapisz" }).click();
    eq(stand.named("save").length, 0, "an unreadable time is not saved");
    await editor.getByLabel("Czas UTC").fill("09:31");
    await editor.locator('select[name="submode"]').selectOption("JS8");
    await editor.getByRole("button", { name: "Zapisz" }).click();
    await waitUntil(page, () => stand.named("save").length === 1, "the save");
    const sent = stand.named("save")[0].args.request.qso;
    eq([sent.start_utc, sent.mode, sent.submode], ["2026-02-27T09:31:00Z", "MFSK", "JS8"], "the edited start and submode");
    await finish(t);
  });

  // The rows of the n-th toolbar of the Log: a control that begins below every control of the row
  // before starts one.
  const toolbarRows = (page, n) =>
    page.evaluate((n) => {
      const boxes = [...document.querySelectorAll(".log-main .toolbar")[n].children]
        .map((c) => c.getBoundingClientRect())
        .filter((b) => b.width > 0)
        .sort((a, b) => a.top - b.top);
      let rows = 0;
      let bottom = -Infinity;
      for (const b of boxes) {
        if (b.top >= bottom - 1) {
          rows += 1;
          bottom = b.bottom;
        } else bottom = Math.max(bottom, b.bottom);
      }
      return rows;
    }, n);

  // The default window and the smallest one: the Log's filters and the contact editor, each
  // element measured against its parent. At the default size without the editor the filters are
  // one row; beside the editor, and in the smallest window, they wrap between controls, never
  // between the order and its direction; no field of the editor is cut.
  test("log layout: the filters hold and the editor's fields are whole at 1280×850 and 840×640", async () => {
    const t = await open({ handlers: () => ({ rows }) });
    const { page } = t;
    await page.keyboard.press("Control+2");
    await page.locator(`tr[data-id="${IDS.b}"]`).waitFor();
    const rowsOf = () => toolbarRows(page, 0);
    const sortApart = () =>
      page.evaluate(() => {
        const select = document.querySelector(".toolbar-group select").getBoundingClientRect();
        const button = document.querySelector(".toolbar-group button").getBoundingClientRect();
        return Math.abs(select.top + select.height / 2 - (button.top + button.height / 2)) > 2;
      });
    eq(await rowsOf(), 1, "without the editor at 1280×850 the filters are one row");
    for (const [width, height] of [[1280, 850], [840, 640]]) {
      await page.setViewportSize({ width, height });
      await page.locator(`tr[data-id="${IDS.b}"]`).click();
      const editor = page.locator(".contact-editor");
      await editor.waitFor();
      await shot(page, `log-layout-${width}x${height}`);
      eq(await sortApart(), false, `${width}×${height}: the order and its direction on one row`);
      const cut = await editor.evaluate((panel) => {
        const out = [];
        const box = panel.getBoundingClientRect();
        for (const el of panel.querySelectorAll("input, select, textarea")) {
          const b = el.getBoundingClientRect();
          const field = el.closest(".field")?.getBoundingClientRect() ?? box;
          const name = el.name || el.getAttribute("aria-label");
          if (b.left < field.left - 0.5 || b.right > field.right + 0.5 || b.right > box.right + 0.5) out.push(`${name} outside its field`);
          if (el.tagName === "INPUT" && el.scrollWidth > el.clientWidth + 1) out.push(`${name} shows ${el.clientWidth} of ${el.scrollWidth} px`);
        }
        return out;
      });
      eq(cut, [], `${width}×${height}: every field of the editor whole`);
      eq(await editor.getByLabel("Data UTC").inputValue(), "2026-02-27", "the date");
    }
    await finish(t);
  });

  // The rows of a toolbar's controls, and the table's columns against the box that shows them:
  // the smallest window keeps every column of the list in view with the editor open, and the
  // default one keeps the second toolbar (the day, the file work, the trash) one row.
  test("log layout: every column in view beside the editor at 840×640, the second toolbar one row at 1280×850", async () => {
    // A long comment: its column gives up width before the list scrolls sideways.
    const commented = [
      view(IDS.a, qso("DL1ABC", "2026-02-28T10:00:00Z", { mode: "CW", submode: undefined, comment: "Słaby sygnał, QSB, antena drutowa na 20 m, prosił o kartę przez biuro" })),
      ...contacts.slice(1),
    ];
    const t = await open({ handlers: () => ({ rows: (r) => ({ ...rows(r), rows: commented }) }) });
    const { page } = t;
    await page.keyboard.press("Control+2");
    await page.locator(`tr[data-id="${IDS.b}"]`).waitFor();
    const hidden = () =>
      page.evaluate(() => {
        const main = document.querySelector(".log-main");
        const box = main.getBoundingClientRect();
        const out = [];
        if (main.scrollWidth > main.clientWidth + 1) out.push(`the list scrolls sideways (${main.clientWidth} of ${main.scrollWidth} px)`);
        for (const th of document.querySelectorAll(".log-table th")) {
          const b = th.getBoundingClientRect();
          if (b.left < box.left - 0.5 || b.right > box.right + 0.5) out.push(`${th.innerText || "(choice)"} out of view`);
        }
        return out;
      });
    await page.setViewportSize({ width: 1280, height: 850 });
    eq(await toolbarRows(page, 1), 1, "1280×850: the second toolbar is one row");
    for (const [width, height] of [[1280, 850], [840, 640]]) {
      await page.setViewportSize({ width, height });
      const listTop = () => page.locator(".log-main").evaluate((m) => m.getBoundingClientRect().top);
      const before = await listTop();
      await page.locator(`tr[data-id="${IDS.b}"]`).click();
      const editor = page.locator(".contact-editor");
      await editor.waitFor();
      await shot(page, `log-columns-${width}x${height}`);
      // Beside the list the page stays put; below it, the editor is brought into view.
      if (width === 1280) eq(await listTop(), before, "1280×850: the page does not move when the editor opens");
      else await waitUntil(page, () => editor.evaluate((e) => e.getBoundingClientRect().top < window.innerHeight / 2), "840×640: the editor brought into view");
      eq(await hidden(), [], `${width}×${height}: every column of the list in view beside the editor`);
      const panel = await page.locator(".log-panel").evaluate((p) => {
        const b = p.getBoundingClientRect();
        return { left: b.left, right: b.right, width: window.innerWidth };
      });
      assert(panel.right <= panel.width + 0.5, `${width}×${height}: the editor inside the window`);
      await editor.getByRole("button", { name: "Anuluj", exact: true }).click();
      await page.locator(".contact-editor").waitFor({ state: "detached" });
    }
    await finish(t);
    // The English labels are no wider than the row.
    const en = await open({ handlers: () => ({ rows }), storage: { "kelvorn.language": "en" } });
    await en.page.keyboard.press("Control+2");
    await en.page.locator(`tr[data-id="${IDS.b}"]`).waitFor();
    await en.page.getByRole("button", { name: "Export packages" }).waitFor();
    eq(await toolbarRows(en.page, 1), 1, "1280×850 in English: the second toolbar is one row");
    await finish(en);
  });

  test("log trash: leaving an unsaved restore asks; saving restores", async () => {
    const t = await open();
    const { page, stand } = t;
    await page.keyboard.press("Control+2");
    await page.locator("button.link-button", { hasText: "Kosz" }).first().click();
    await page.locator(`tr[data-id="${IDS.t}"]`).click();
    await page.getByRole("button", { name: "Przywróć", exact: true }).click();
    const editor = page.locator(".contact-editor");
    await editor.waitFor();
    await page.getByRole("button", { name: "← Dziennik" }).click();
    await editor.getByText("Przywrócenie nie jest zapisane: łączność zostanie w koszu.").waitFor();
    await editor.getByRole("button", { name: "Edytuj dalej" }).click();
    assert(await editor.isVisible(), "the editor stays");
    await page.getByRole("button", { name: "← Dziennik" }).click();
    await editor.getByRole("button", { name: "Zostaw w koszu" }).click();
    await page.locator(".log-tabs").waitFor();
    eq(stand.named("save").length, 0, "left in the trash on purpose");
    await page.locator("button.link-button", { hasText: "Kosz" }).first().click();
    await page.locator(`tr[data-id="${IDS.t}"]`).click();
    await page.getByRole("button", { name: "Przywróć", exact: true }).click();
    await editor.getByRole("button", { name: "Zapisz" }).click();
    await waitUntil(page, () => stand.named("save").length === 1, "the restore is saved");
    eq(stand.named("save")[0].args.request.restore, true, "saved as a restore");
    await finish(t);
  });

  // ---- the Decisions page ---------------------------------------------------------------------
  // A conflict whose versions differ in the report, the band and the comment;
  // the back end's search never matches a conflict row, as it never did.
  const OTHER_DEVICE = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
  const conflict = view(IDS.x, null, {
    conflict: true,
    variants: [
      { head: "h-x1", author: fx.DEVICE, change: { kind: "put", qso: qso("DL7RLY", "2026-12-28T11:39:00Z", { rst_rcvd: "57", comment: "shack" }) } },
      { head: "h-x2", author: OTHER_DEVICE, change: { kind: "put", qso: qso("DL7RLY", "2026-12-28T11:39:00Z", { band: "17m", frequency_hz: 18130000, comment: "field" }) } },
    ],
  });
  const decisions = (r) => {
    if (r.page !== "conflicts") return fx.rowsFor(r.page);
    const shown = r.query.trim() ? [] : [conflict];
    return { total: shown.length, rows: shown, confirmations: {}, bands: [], modes: [], activities: [] };
  };
  for (const english of [false, true])
    test(`decisions: every conflict whatever the Log's search, its own search cleared by a button, and each version's differing fields (${english ? "English" : "Polish"})`, async () => {
      const saved = JSON.stringify({ query: "DL7", only_new: false, confirmed: false, unconfirmed: false, bands: ["20m"], modes: [], activities: [], grid: "", day: "", sort: "call", descending: false });
      const key = `kelvorn.table.v2:${fx.COLLECTION}`;
      const t = await open({
        handlers: () => ({ rows: decisions }),
        storage: { [key]: saved, ...(english ? { "kelvorn.language": "en" } : {}) },
      });
      const { page, stand } = t;
      const tr = (pl, en) => (english ? en : pl);
      await page.locator(".nav-item", { hasText: tr("Do decyzji", "Decisions") }).click();
      await page.locator(`tr[data-id="${IDS.x}"]`).waitFor();
      const asked = stand.named("rows").filter((c) => c.args.request.page === "conflicts");
      eq([asked[0].args.request.query, asked[0].args.request.bands, asked[0].args.request.sort], ["", [], "call"], "the Log's search and filters stay off the page, its order is kept");
      eq(await page.locator(".search-applied").count(), 0, "nothing narrows the list");

      // The page's own search: the list narrows, says so, and one button brings every conflict back.
      await page.getByRole("searchbox", { name: tr("Szukaj", "Search") }).fill("SP9");
      await page.locator(".search-applied").getByText(tr("Lista jest zawężona wyszukiwaniem i filtrami.", "The list is narrowed by a search or filters.")).waitFor();
      await page.locator(`tr[data-id="${IDS.x}"]`).waitFor({ state: "detached" });
      await page.getByRole("button", { name: tr("Wyczyść wyszukiwanie", "Clear the search") }).click();
      await page.locator(`tr[data-id="${IDS.x}"]`).waitFor();
      eq(await page.locator(".search-applied").count(), 0, "the bar goes with the search");
      eq(await page.getByRole("searchbox", { name: tr("Szukaj", "Search") }).inputValue(), "", "the search field is empty");
      eq(await page.evaluate((k) => localStorage.getItem(k), key), saved, "the Log's own view is left as it was");

      // Under each version: the fields that differ, this version's value and the other's.
      await page.locator(`tr[data-id="${IDS.x}"]`).click();
      const versions = page.locator(".variants > li");
      await versions.first().waitFor();
      const fields = (i) =>
        versions.nth(i).locator(".variant-difference").evaluateAll((list) =>
          list.map((d) => [d.querySelector("dt").textContent, ...[...d.querySelectorAll("dd")].map((x) => x.textContent)]),
        );
      const v = (n) => tr(`Wersja ${n}`, `Version ${n}`);
      // Each differing field with the two versions' values; under a version, its own first.
      const differing = [
        [tr("Pasmo", "Band"), "20m", "17m"],
        ["MHz", "14.205", "18.130"],
        [tr("RST odb.", "RST rcvd"), "57", "59"],
        [tr("Uwagi", "Comment"), "shack", "field"],
      ];
      for (const [i, other] of [[0, 1], [1, 0]])
        eq(await fields(i), differing.map(([label, ...values]) => [label, values[i], `${v(other + 1)}: ${values[other]}`]), `version ${i + 1}'s differences`);
      if (!english) await shot(page, "decisions-differences");
      await finish(t);
    });
}
