// Screen tests of the confirmation services: the LoTW, eQSL, QRZ and by-hand
// tabs of the confirmations dialog, the reviews banner and the status button,
// registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil, call }) {
  const openFor = (page, detail) => page.evaluate((d) => window.dispatchEvent(new CustomEvent("kelvorn-confirmations", { detail: d })), detail);
  const dialog = (page) => page.locator("dialog.confirmations");
  const sent = (stand, name) => stand.named(name).map((c) => c.args.request);
  const tabButton = (page, name) => dialog(page).locator(".tab-bar").getByRole("button", { name, exact: true });
  const rows = fx.rowsFor("active").rows;
  const services = (over = {}) => () => ({
    lotw_accounts: () => fx.lotwAccounts(),
    lotw_sending: () => fx.lotwSending(),
    lotw_send: () => [fx.lotwSent()],
    lotw_receive: () => fx.lotwReceived(),
    eqsl_accounts: () => fx.eqslAccounts(),
    eqsl_waiting: () => fx.eqslWaiting(),
    eqsl_send: () => fx.eqslOutcome(),
    eqsl_receive: () => fx.eqslReceived(),
    qrz_accounts: () => fx.qrzAccounts(),
    qrz_waiting: () => fx.qrzWaiting(),
    review: () => null,
    reviews: () => fx.reviews(),
    ...over,
  });
  // A LoTW send started from the plain dialog, held by the stand-in, its dialog closed meanwhile.
  const keptLotwSend = async (page, stand) => {
    const d = dialog(page);
    const sending = stand.hold("lotw_send");
    await openFor(page, { rows: [], tab: "lotw" });
    await d.getByRole("button", { name: "Wyślij nowe (4)" }).click();
    await waitUntil(page, () => sending.count() === 1, "the LoTW send asked");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await waitUntil(page, async () => (await page.locator("dialog.confirmations[open]").count()) === 0, "the dialog out of sight");
    return sending;
  };
  // The kept send's outcome in the shown dialog's LoTW tab, one send in all; with nothing running, closing ends every dialog.
  const keptOutcomeThenEnd = async (t, sending) => {
    const d = dialog(t.page);
    await t.page.locator("dialog.confirmations[open]").getByText("SP5ABC: wysłano 4").waitFor();
    eq(t.stand.named("lotw_send").length, 1, "one send");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await waitUntil(t.page, async () => (await d.count()) === 0, "the dialog gone");
    sending.stop();
    await finish(t);
  };
  const noMarkup = async (page) => eq(await page.locator("dialog img").count(), 0, "outside text shows as text");

  test("long work beside the page: two services at once, a second send refused on its own button, the entry saves meanwhile", async () => {
    const t = await open({ handlers: services() });
    const { page, stand } = t;
    const d = dialog(page);
    const openEqsl = () => openFor(page, { rows: [], tab: "eqsl" });
    const sending = stand.hold("eqsl_send");
    const receiving = stand.hold("lotw_receive");
    await openEqsl();
    await d.getByRole("button", { name: "Wyślij nowe (7)" }).click();
    await waitUntil(page, () => sending.count() === 1, "the eQSL send asked");
    await tabButton(page, "LoTW").click();
    await d.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await waitUntil(page, () => receiving.count() === 1, "a LoTW fetch beside the send");
    await page.locator(".status-bar .running-jobs").getByText("W toku: eQSL, LoTW").waitFor();
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await page.locator(".status-bar .running-jobs").getByText("W toku: eQSL, LoTW").waitFor();
    await call(page).fill("OK1XYZ");
    await call(page).press("Enter");
    await page.getByText("Zapisano OK1XYZ").waitFor();
    eq(stand.named("log_entry").length, 1, "the entry went while both ran");
    // Opened for chosen contacts it is a dialog of its own, whose eQSL send meets the one running.
    await openFor(page, { rows: [rows[0]], scope: { ids: [fx.IDS.a] }, tab: "eqsl" });
    await d.getByRole("button", { name: /^Wyślij zaznaczone/ }).click();
    await d.getByText("Operacja jest już w toku.").waitFor();
    eq(sending.count(), 1, "no second eQSL send");
    await sending.release(0, { ok: true, value: fx.eqslOutcome() });
    await receiving.release(0, { ok: true, value: fx.lotwReceived() });
    await waitUntil(page, async () => (await page.locator(".status-bar .running-jobs").count()) === 0, "both jobs ended");
    sending.stop();
    receiving.stop();
    await finish(t);
  });

  test("long work beside the page: a dialog closed while its job runs is kept; the page says where the outcome is, and its tab shows it", async () => {
    const t = await open({ handlers: services() });
    const { page, stand } = t;
    const d = dialog(page);
    const sending = await keptLotwSend(page, stand);
    await page.locator(".status-bar .running-jobs").getByText("W toku: LoTW").waitFor();
    await sending.release(0, { ok: true, value: [fx.lotwSent()] });
    await page.locator(".notice").getByText("LoTW: zakończone. Wynik jest w oknie Potwierdzenia.").waitFor();
    // Opened again, even on another tab, the kept dialog has the outcome in its tab.
    await openFor(page, { rows: [], tab: "eqsl" });
    await d.getByRole("button", { name: "Wyślij nowe (7)" }).waitFor();
    await tabButton(page, "LoTW").click();
    await keptOutcomeThenEnd(t, sending);
  });

  // A dialog for chosen contacts opened while the kept one's send runs is a dialog of its own;
  // the kept one's tab still receives the outcome, whether the send ends before or after it closes.
  for (const endsWhile of ["open", "closed"]) {
    test(`long work beside the page: a dialog for chosen contacts opened meanwhile leaves the kept one's outcome in its tab (the send ends while it is ${endsWhile})`, async () => {
      const t = await open({ handlers: services() });
      const { page, stand } = t;
      const shown = page.locator("dialog.confirmations[open]");
      const sending = await keptLotwSend(page, stand);
      await openFor(page, { rows: [rows[0]], scope: { ids: [fx.IDS.a] }, tab: "eqsl" });
      await shown.getByRole("button", { name: /^Wyślij zaznaczone/ }).waitFor();
      const release = () => sending.release(0, { ok: true, value: [fx.lotwSent()] });
      if (endsWhile === "open") await release();
      await shown.getByRole("button", { name: "Zamknij okno" }).click();
      await waitUntil(page, async () => (await shown.count()) === 0, "the chosen contacts' dialog closed");
      if (endsWhile === "closed") await release();
      await page.locator(".notice").getByText("LoTW: zakończone. Wynik jest w oknie Potwierdzenia.").waitFor();
      await openFor(page, { rows: [], tab: "lotw" });
      await keptOutcomeThenEnd(t, sending);
    });
  }

  test("LoTW: the location choice, the send count and the exact send; the choice survives a fetch's refresh", async () => {
    const t = await open({ storage: { "kelvorn.confirmationsTab": "lotw" }, handlers: services() });
    const { page, stand } = t;
    await openFor(page, { rows: [] });
    const d = dialog(page);
    await d.getByText("Konto LoTW: SP5ABC").waitFor();
    eq(await tabButton(page, "LoTW").getAttribute("aria-pressed"), "true", "the stored tab");
    eq(await tabButton(page, "Ręcznie").count(), 0, "no by-hand tab without a scope");
    // One location, one call proposed: only the other call gets a choice, starting at "not now".
    const choices = d.locator(".lotw-locations select");
    eq(await choices.count(), 1, "one choice");
    eq(await d.locator(".lotw-locations").innerText().then((x) => x.includes("SP5ABC/P")), true, "for the call without a proposal");
    eq(await choices.first().inputValue(), "", "starting at not now");
    eq(await choices.first().locator("option").allInnerTexts(), ["— nie wysyłaj teraz —", "Dom · SP5ABC"], "the options");
    await d.getByRole("button", { name: "Wyślij nowe (4)" }).waitFor();
    await choices.first().selectOption("Dom");
    await d.getByRole("button", { name: "Wyślij nowe (6)" }).click();
    await d.getByText("SP5ABC: wysłano 4").waitFor();
    eq(sent(stand, "lotw_send"), [{ command: "lotw_send", locations: { SP5ABC: "Dom", "SP5ABC/P": "Dom" } }], "the chosen locations, no selection");
    await waitUntil(page, () => stand.ownReads("lotw_sending").length >= 2 && stand.named("review").length >= 2, "read again after the send");
    eq(sent(stand, "lotw_sending")[0], { command: "lotw_sending" }, "no selection without a scope");
    eq(sent(stand, "review")[0], { command: "review", service: "lotw" }, "the kept review");
    // Not now again for the call, then a fetch: the refresh keeps the choice.
    await choices.first().selectOption("");
    await d.getByRole("button", { name: "Wyślij nowe (4)" }).waitFor();
    const before = stand.ownReads("lotw_sending").length;
    await d.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await d.getByText("Nowe potwierdzenia: 2 · już były: 1").waitFor();
    await waitUntil(page, () => stand.ownReads("lotw_sending").length > before, "read again after the fetch");
    eq(await choices.first().inputValue(), "", "the operator's choice survives the refresh");
    await d.getByRole("button", { name: "Wyślij nowe (4)" }).waitFor();
    eq(sent(stand, "lotw_receive"), [{ command: "lotw_receive", everything: false }], "a fetch of the new ones");
    await d.locator("summary").filter({ hasText: "Do sprawdzenia (4)" }).click();
    const parts = await d.locator(".review-parts").innerText();
    for (const text of [
      "Niejednoznaczne dopasowania (1)",
      "OK1XYZ · 2026-02-27 09:30:10 UTC · 20m SSB → OK1XYZ · 2026-02-27 09:30:00 UTC · 20m SSB / OK1XYZ · 2026-02-27 09:31:00 UTC · 20m SSB · i jeszcze 1",
      `SP5ABC ↔ ${fx.XSS_CALL} · 2026-02-20 10:00 UTC · 20m SSB`,
      "DL1ABC ← DL1ABC/P · 2026-02-28 10:00 UTC · 20m SSB",
      "Nieczytelne rekordy z LoTW (1)",
    ])
      assert(parts.includes(text), `the parts show ${text}`);
    await noMarkup(page);
    await d.getByRole("button", { name: "od początku" }).click();
    await waitUntil(page, () => stand.named("lotw_receive").length === 2, "the fetch from the start");
    eq(sent(stand, "lotw_receive")[1], { command: "lotw_receive", everything: true }, "everything");
    await shot(page, "confirmations-lotw-pl");
    await finish(t);
  });

  test("LoTW: no account and no TQSL; a late read after a tab switch or a newer read changes nothing", async () => {
    const t = await open({
      storage: { "kelvorn.confirmationsTab": "lotw" },
      handlers: services({ lotw_accounts: () => [], lotw_sending: () => fx.lotwSending({ tqsl: null }) }),
    });
    const { page, stand } = t;
    await openFor(page, { rows: [] });
    const d = dialog(page);
    await d.getByText("Nie ma jeszcze konta LoTW na tym komputerze.").waitFor();
    await d.getByText("Do LoTW łączności wysyła program TQSL od ARRL", { exact: false }).waitFor();
    eq(await d.getByRole("button", { name: "Pobierz potwierdzenia" }).isDisabled(), true, "no fetch without an account");
    eq(await d.getByRole("button", { name: /Wyślij nowe/ }).isDisabled(), true, "no send without TQSL");
    eq(await d.locator(".lotw-locations").count(), 0, "no choice without TQSL");
    await d.getByRole("button", { name: "Zamknij okno" }).click();

    const held = stand.hold("lotw_sending");
    await openFor(page, { rows: [] });
    await waitUntil(page, () => held.count() === 1, "the read asked");
    await tabButton(page, "eQSL").click();
    await d.getByText("Konto eQSL: SP5ABC · QTH Dom, SP5ABC/P").waitFor();
    await held.release(0, { ok: true, value: fx.lotwSending() });
    await page.waitForTimeout(100);
    eq(await d.locator(".lotw-locations:visible").count(), 0, "the late answer of a tab left changes nothing in sight");
    eq(await page.evaluate(() => localStorage.getItem("kelvorn.confirmationsTab")), "eqsl", "the service tab stored");
    held.stop();
    await finish(t);
  });

  test("eQSL: the scope's count, the send and fetch lines, refused records as text; the gate's refusal shows", async () => {
    const t = await open({ handlers: services({ eqsl_send: () => fx.eqslOutcome(), eqsl_receive: () => fx.eqslReceived() }) });
    const { page, stand } = t;
    await openFor(page, { rows: [rows[0], rows[1]], scope: { ids: [fx.IDS.a, fx.IDS.b] }, tab: "eqsl" });
    const d = dialog(page);
    await d.getByRole("button", { name: "Wyślij zaznaczone (2)" }).click();
    await d.getByText("Wysłano: 5 · eQSL już miał: 1 · inny znak, bez konta eQSL: 2").waitFor();
    eq(sent(stand, "eqsl_send"), [{ command: "eqsl_send", selection: { ids: [fx.IDS.a, fx.IDS.b] } }], "the selection");
    eq(sent(stand, "eqsl_waiting")[0], { command: "eqsl_waiting" }, "the waiting count takes no selection");
    await d.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await d.getByText("Nowe potwierdzenia: 3").waitFor();
    eq(sent(stand, "eqsl_receive"), [{ command: "eqsl_receive" }], "the fetch");
    await d.locator("summary").filter({ hasText: "Do sprawdzenia (3)" }).click();
    const parts = await d.locator(".review-parts").innerText();
    assert(parts.includes(`${fx.XSS_CALL} — Bad band`), "the refused record");
    assert(parts.includes("G4ABC ← G4ABC/P · 2026-02-26 08:15 UTC · 40m SSB"), "the loose line");
    assert(parts.includes("EA1AAA · 2026-02-25 07:00 UTC · 20m SSB"), "the unpaired line");
    await noMarkup(page);
    await finish(t);

    // A held start-up step keeps the page's runner busy, not the services' own lane: the send goes.
    const u = await open({ handlers: services({ network: () => null }) });
    const held = u.stand.hold("network");
    await u.page.reload();
    await u.page.locator(".logbook-button").waitFor();
    await waitUntil(u.page, () => held.count() >= 1, "the start-up step held");
    await openFor(u.page, { rows: [], tab: "eqsl" });
    await dialog(u.page).getByRole("button", { name: "Wyślij nowe (7)" }).click();
    await dialog(u.page).getByText("Wysłano: 5", { exact: false }).waitFor();
    eq(await dialog(u.page).getByText("Operacja jest już w toku.").count(), 0, "no refusal");
    await held.release(0, { ok: true, value: null });
    held.stop();
    await finish(u);
  });

  test("QRZ on the whole log: send compares first; trash, imports and the lists shrink by what was done", async () => {
    let compared = 0;
    const t = await open({
      handlers: services({
        qrz_compare: () => (compared++ === 0 ? fx.comparison({ not_in_qrz: [] }) : fx.comparison()),
        qrz_send_missing: (r) => r.ids.map((id) => fx.qrzOutcome(id, "DL1ABC", "waiting")),
        qrz_import_missing: (r) => ({ added: r.close_kinds ? 3 : 1 }),
        qrz_trash_spares: (r) => ({ trashed: r.groups.flat().length - r.groups.length }),
        review: (r) => (r.service === "qrz" ? fx.review(fx.comparison(), 9) : null),
      }),
    });
    const { page, stand } = t;
    await openFor(page, { rows: [], tab: "qrz" });
    const d = dialog(page);
    await d.getByText("Dziennik QRZ: SP5ABC").waitFor();
    await d.getByText("Ostatnie porównanie, 2026-02-28 12:00 UTC: 9 do sprawdzenia. „Pobierz potwierdzenia” porówna ponownie i pokaże listy.").waitFor();
    const send = d.getByRole("button", { name: "Wyślij nowe (3)" });
    eq(await send.getAttribute("title"), "Najpierw czyta dziennik w QRZ, żeby nie wysłać niczego drugi raz.", "the title");
    await send.click();
    await d.getByText("Nic do wysłania — QRZ ma wszystkie.").waitFor();
    await d.getByRole("button", { name: "Wyślij nowe (0)" }).waitFor();
    eq(sent(stand, "qrz_compare"), [{ command: "qrz_compare" }], "one comparison");
    eq(stand.named("qrz_send_missing").length, 0, "nothing sent");
    eq(await d.getByText("Ostatnie porównanie", { exact: false }).count(), 0, "the kept line goes with a comparison");
    await d.getByText("QRZ podaje 120 łączności, a oddał 101.", { exact: false }).waitFor();
    await d.getByText("W QRZ: 100 · Potwierdzone: 40 (nowych: 2)").waitFor();

    await d.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await d.getByRole("button", { name: "Wyślij nowe (2)" }).waitFor();
    await d.locator("summary").filter({ hasText: "Do sprawdzenia" }).click();
    const close = d.locator(".review-part").filter({ hasText: "W QRZ bez pary tutaj" });
    assert((await close.innerText()).includes("(usuń go na logbook.qrz.com)"), "the host the build talks to");
    eq(await close.locator("button").allInnerTexts(), ["Dodaj jako osobne: ten sam znak z /P lub bez, do 15 minut (2)"], "only the bare button");
    const trash = d.getByRole("button", { name: "Przenieś nowsze kopie do kosza (2)" });
    await trash.click();
    await d.getByText("Przeniesiono do kosza: 2 łączności.").waitFor();
    eq(sent(stand, "qrz_trash_spares"), [{ command: "qrz_trash_spares", groups: [[fx.IDS.a, fx.IDS.b, fx.IDS.c]] }], "one group");
    eq(await trash.count(), 0, "no spare copies left");
    await close.locator("button").click();
    await d.getByText("Dodano do dziennika: 3 łączności.").waitFor();
    eq(sent(stand, "qrz_import_missing")[0], { command: "qrz_import_missing", activity: null, close_kinds: ["bare"] }, "the bare import");
    // The close part lost its two entries and its total fell by them: one record beyond the list remains.
    eq(await close.locator("h4").innerText(), "W QRZ bez pary tutaj, blisko Twojej łączności (1)", "the lowered total");
    eq(await close.locator("li").allInnerTexts(), ["i jeszcze 1"], "no listed entry left");
    await d.getByRole("button", { name: "Dodaj do dziennika (1)" }).click();
    await d.getByText("Dodano do dziennika: 1 łączność.").waitFor();
    eq(sent(stand, "qrz_import_missing")[1], { command: "qrz_import_missing", activity: null }, "no close kinds for the absent records");
    eq(await d.locator(".review-part").filter({ hasText: "Tylko w QRZ" }).count(), 0, "the absent part gone");
    await d.getByRole("button", { name: "Wyślij nowe (2)" }).click();
    await d.getByText("w QRZ, czeka na potwierdzenie: 2").waitFor();
    eq(sent(stand, "qrz_send_missing"), [{ command: "qrz_send_missing", ids: [fx.IDS.a, fx.IDS.b] }], "the uncapped not_in_qrz");
    await d.getByRole("button", { name: "Wyślij nowe (0)" }).waitFor();
    await noMarkup(page);
    await finish(t);
  });

  test("QRZ with chosen ids: a call without a key disables both buttons; the kept line is absent; a fetch checks those ids", async () => {
    const other = fx.view(fx.IDS.c, fx.qso("G4ABC", "2026-02-26T08:15:00Z", { station_callsign: "sp9xyz" }));
    const t = await open({
      handlers: services({
        qrz_confirm: (r) => r.ids.map((id) => fx.qrzOutcome(id, "DL1ABC", "confirmed")),
        review: () => fx.review(fx.comparison(), 9),
      }),
    });
    const { page, stand } = t;
    await openFor(page, { rows: [rows[0], other], scope: { ids: [fx.IDS.a, fx.IDS.c] }, tab: "qrz" });
    const d = dialog(page);
    await d.getByText("Brak klucza QRZ Logbook dla SP9XYZ.").waitFor();
    eq(await d.getByRole("button", { name: "Wyślij zaznaczone (2)" }).isDisabled(), true, "send disabled");
    eq(await d.getByRole("button", { name: "Pobierz potwierdzenia" }).isDisabled(), true, "fetch disabled");
    eq(sent(stand, "qrz_waiting")[0], { command: "qrz_waiting", selection: { ids: [fx.IDS.a, fx.IDS.c] } }, "waiting among the chosen");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await openFor(page, { rows: [rows[0]], scope: { ids: [fx.IDS.a] }, tab: "qrz" });
    await d.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await d.getByText("potwierdzone: 1").waitFor();
    eq(sent(stand, "qrz_confirm"), [{ command: "qrz_confirm", ids: [fx.IDS.a], upload: false }], "the check");
    eq(await d.getByText("Ostatnie porównanie", { exact: false }).count(), 0, "no comparison instruction with chosen ids");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await openFor(page, { rows: [], scope: { filter: { query: "" }, count: 1234 }, tab: "qrz" });
    await d.getByText("QRZ.com sprawdza zaznaczone łączności ze strony, najwyżej 250 naraz — dla całego filtru działa na całym dzienniku.").waitFor();
    await finish(t);
  });

  test("by hand: the dry run is a read, eQSL alone sends no route, an emptied date sends nothing; the mark stores the card route", async () => {
    let marked = false;
    const t = await open({
      handlers: services({
        mark_confirmation: (r) => {
          if (!/^\d{4}-\d\d-\d\d$/.test(r.date)) throw new Error(`nieprawidłowa data: ${r.date}`);
          const answer = fx.markAnswer(marked ? 0 : 2, marked ? 2 : 0, r.dry_run, r.dry_run ? [] : r.selection.ids);
          if (!r.dry_run) marked = true;
          return answer;
        },
      }),
    });
    const { page, stand } = t;
    await openFor(page, { rows: [rows[0], rows[1]], scope: { ids: [fx.IDS.a, fx.IDS.b] } });
    const d = dialog(page);
    eq(await tabButton(page, "Ręcznie").getAttribute("aria-pressed"), "true", "by hand with a scope");
    await d.getByText("Zaznacz, co przyszło — można kilka naraz.").waitFor();
    const snapshots = stand.named("snapshot").length;
    await d.getByLabel("eQSL — potwierdzone").check();
    await d.getByText("2 łączności dostaną „eQSL — potwierdzone” z tą datą.", { exact: false }).waitFor();
    eq(await d.getByText("Karta przez").count(), 0, "no card route");
    const today = sent(stand, "mark_confirmation")[0].date;
    eq(sent(stand, "mark_confirmation"), [{ command: "mark_confirmation", selection: { ids: [fx.IDS.a, fx.IDS.b] }, channels: ["eqsl"], date: today, dry_run: true }], "no via");
    const date = d.getByLabel("Data");
    await date.fill("");
    await page.waitForTimeout(100);
    eq(stand.named("mark_confirmation").length, 1, "an empty date sends nothing");
    eq(await d.getByRole("button", { name: /^Oznacz/ }).isDisabled(), true, "no mark without a date");
    await date.fill("2026-02");
    await d.getByText("nieprawidłowa data: 2026-02").waitFor();
    eq(await d.getByRole("button", { name: /^Oznacz/ }).isDisabled(), true, "no mark after a refused date");
    await date.fill("2026-02-28");
    await d.getByLabel("Karta QSL otrzymana").check();
    await d.getByText("2 łączności dostaną „eQSL — potwierdzone”, „Karta QSL otrzymana” · przez biuro z tą datą.", { exact: false }).waitFor();
    eq(stand.named("snapshot").length, snapshots, "dry runs never raise busy nor re-read the snapshot");
    await d.getByRole("radio", { name: "Direct" }).check();
    await d.getByRole("button", { name: "Oznacz 2 łączności" }).click();
    await d.getByText("Oznaczono „eQSL — potwierdzone”, „Karta QSL otrzymana” · direct: 2 łączności.").waitFor();
    const real = sent(stand, "mark_confirmation").filter((r) => !r.dry_run);
    eq(real, [{ command: "mark_confirmation", selection: { ids: [fx.IDS.a, fx.IDS.b] }, channels: ["eqsl", "card_received"], date: "2026-02-28", via: "direct", dry_run: false }], "the real mark");
    eq(await page.evaluate(() => localStorage.getItem("kelvorn.cardVia")), "direct", "the card route kept");
    await d.getByText("Zaznaczone łączności już mają „eQSL — potwierdzone”, „Karta QSL otrzymana” · direct.").waitFor();
    await finish(t);

    // eQSL alone: a successful mark leaves the stored route as it was.
    marked = false;
    const u = await open({ storage: { "kelvorn.cardVia": "direct" }, handlers: services({ mark_confirmation: (r) => fx.markAnswer(r.dry_run ? 1 : 1, 0, r.dry_run) }) });
    await openFor(u.page, { rows: [rows[0]], scope: { ids: [fx.IDS.a] } });
    await dialog(u.page).getByLabel("eQSL — potwierdzone").check();
    await dialog(u.page).getByRole("button", { name: "Oznacz 1 łączność" }).click();
    await dialog(u.page).getByText("Oznaczono „eQSL — potwierdzone”: 1 łączność.").waitFor();
    eq(await u.page.evaluate(() => localStorage.getItem("kelvorn.cardVia")), "direct", "unchanged");
    await finish(u);
  });

  test("a listener's logbook, the dialog's width, closing while a change runs, and the banner read again after closing", async () => {
    const t = await open({ snapshot: fx.snapshot({ listener: true }), handlers: services() });
    const { page } = t;
    await openFor(page, { rows: [rows[0]], scope: { ids: [fx.IDS.a] } });
    const d = dialog(page);
    eq(await d.locator(".tab-bar button").allInnerTexts(), ["Ręcznie", "eQSL"], "only by hand and eQSL");
    await d.getByText("Nasłuch potwierdza karta QSL albo eQSL.", { exact: false }).waitFor();
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await openFor(page, { rows: [], tab: "lotw" });
    eq(await d.locator(".tab-bar button").allInnerTexts(), ["eQSL"], "the asked tab is ignored");
    await finish(t);

    const u = await open({ handlers: services() });
    await u.page.setViewportSize({ width: 840, height: 640 });
    await u.page.keyboard.press("Control+k");
    await u.page.getByRole("option", { name: /Potwierdzenia.*LoTW · eQSL · QRZ/ }).click();
    const e = dialog(u.page);
    await e.getByText("Konto LoTW: SP5ABC").waitFor();
    const width = await e.evaluate((el) => el.getBoundingClientRect().width);
    assert(width <= 792, `the dialog is ${width} px wide`);
    const held = u.stand.hold("lotw_receive");
    await e.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await e.getByText("Pobieranie z LoTW…").waitFor();
    await held.release(0, { ok: false, error: { message: "LoTW did not answer", completed: true } });
    await e.getByText("LoTW did not answer").waitFor();
    // The failed action still reads accounts, counts and the kept review again.
    await waitUntil(u.page, () => u.stand.ownReads("lotw_accounts").length >= 2 && u.stand.named("review").length >= 2, "read again after a failure");
    // The fetch runs beside the page: the dialog closes (out of sight, kept for its
    // outcome) while it runs, the status bar still says so, and its failure then
    // shows in the page's error line.
    await e.getByRole("button", { name: "Pobierz potwierdzenia" }).click();
    await e.getByText("Pobieranie z LoTW…").waitFor();
    await u.page.keyboard.press("Escape");
    await e.waitFor({ state: "hidden" });
    await u.page.locator(".status-bar .running-jobs").getByText("W toku: LoTW").waitFor();
    await held.release(1, { ok: false, error: { message: "LoTW did not answer again", completed: true } });
    held.stop();
    await u.page.locator("#workspace").getByText("LoTW did not answer again").waitFor();
    await waitUntil(u.page, async () => (await u.page.locator(".status-bar .running-jobs").count()) === 0, "the fetch ended");
    await openFor(u.page, { rows: [], tab: "lotw" });
    await e.getByRole("button", { name: "Ustawienia" }).click();
    await e.waitFor({ state: "detached" });
    await u.page.locator("h1, h2").filter({ hasText: "Ustawienia" }).first().waitFor();
    await finish(u);
  });

  test("the banner on Decisions: fixed order, its texts, reading again on a version change, and opening the tab", async () => {
    const t = await open({ handlers: services() });
    const { page, stand } = t;
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.locator("nav button").filter({ hasText: "Do decyzji" }).click();
    const banner = page.getByRole("region", { name: "Potwierdzenia do sprawdzenia" });
    await banner.waitFor();
    eq(await banner.locator("li").allInnerTexts(), [
      "LoTW 4 do sprawdzenia z pobrania 28.02 12:00 UTC Otwórz LoTW →",
      "eQSL 2 do sprawdzenia z pobrania 28.02 14:46 UTC Otwórz eQSL →",
    ], "lotw, eqsl; qrz at 0 left out");
    const reads = stand.named("reviews").length;
    await banner.getByRole("button", { name: "Otwórz eQSL →" }).click();
    const d = dialog(page);
    eq(await tabButton(page, "eQSL").getAttribute("aria-pressed"), "true", "the service's tab");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await waitUntil(page, () => stand.named("reviews").length > reads, "closing raises the version and the banner reads again");
    await finish(t);
  });

  test("the status button: one round of six reads 1,500 ms after a burst; a failing read counts 0; no accounts, no button", async () => {
    let qrzFails = true;
    const t = await open({
      handlers: services({
        qrz_waiting: () => {
          if (qrzFails) throw new Error("QRZ logbook is not reachable");
          return fx.qrzWaiting(12345);
        },
      }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const names = ["lotw_accounts", "lotw_sending", "eqsl_accounts", "eqsl_waiting", "qrz_accounts", "qrz_waiting"];
    const round = () => Math.min(...names.map((n) => stand.named(n).filter((c) => c.args.request.selection === undefined).length));
    await page.clock.runFor(2000);
    await waitUntil(page, () => round() >= 1, "the first round");
    const base = stand.calls.length;
    const count = () => stand.calls.slice(base).filter((c) => names.includes(c.name)).length;
    // Each change signal becomes a new data version 100 ms later; the second restarts the wait.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.clock.runFor(400);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.clock.runFor(100);
    await page.clock.runFor(1499);
    await page.waitForTimeout(50);
    eq(count(), 0, "nothing at 1,499 ms");
    await page.clock.runFor(20);
    await waitUntil(page, () => count() === 6, "six reads at 1,500 ms");
    await page.clock.runFor(3000);
    await page.waitForTimeout(50);
    eq(count(), 6, "two changes within the wait give one round");
    eq(stand.calls.slice(base).filter((c) => names.includes(c.name)).map((c) => c.args.request), names.map((command) => ({ command })), "each without arguments");
    const button = page.locator(".status-bar").getByRole("button", { name: /do wysłania/ });
    await button.waitFor();
    eq(await button.innerText(), "LoTW: 6 do wysłania · eQSL: 7 do wysłania", "the failing qrz_waiting counts 0");
    eq(await button.getAttribute("title"), "Potwierdzenia", "its title");
    qrzFails = false;
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.clock.runFor(1700);
    await page.locator(".status-bar").getByText(/QRZ: 12\s345 do wysłania/).waitFor();
    await button.click();
    await dialog(page).locator(".modal-head h2").getByText("Potwierdzenia").waitFor();
    await finish(t);

    const u = await open({ handlers: services({ lotw_accounts: () => [], eqsl_accounts: () => [], qrz_accounts: () => [] }) });
    await u.page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await u.page.clock.runFor(2000);
    await waitUntil(u.page, () => u.stand.named("qrz_accounts").length >= 1, "the reads ran");
    await u.page.waitForTimeout(50);
    eq(await u.page.locator(".service-status").count(), 0, "no accounts: no button");
    await finish(u);
  });

  test("the English secure-storage message shows as written; English throughout, dark", async () => {
    const missing = "the LoTW (SP5ABC) password is missing from system secure storage; enter it again in Settings";
    const t = await open({
      storage: { "kelvorn.language": "en", "kelvorn.theme": "dark", "kelvorn.confirmationsTab": "lotw" },
      dark: true,
      handlers: services({
        lotw_receive: () => {
          throw new Error(missing);
        },
        review: (r) => (r.service === "lotw" ? fx.review(fx.lotwReceived(), 4) : r.service === "eqsl" ? fx.review(fx.eqslReceived(), 2) : fx.review(fx.comparison(), 9)),
        qrz_compare: () => fx.comparison(),
        mark_confirmation: (r) => fx.markAnswer(2, 1, r.dry_run),
      }),
    });
    const { page } = t;
    await openFor(page, { rows: [rows[0], rows[1]], scope: { ids: [fx.IDS.a, fx.IDS.b] }, tab: "lotw" });
    const d = dialog(page);
    await d.getByText("LoTW account: SP5ABC").waitFor();
    await d.getByRole("button", { name: "Fetch confirmations" }).click();
    await d.getByText(missing).waitFor();
    await d.getByText("From the last download, 2026-02-28 12:00 UTC.").waitFor();
    await d.locator("summary").filter({ hasText: "To check" }).click();
    await sweep(page, "LoTW tab");
    await shot(page, "confirmations-lotw-en");
    await d.locator(".tab-bar").getByRole("button", { name: "eQSL", exact: true }).click();
    await d.getByText("eQSL account: SP5ABC · QTH Dom, SP5ABC/P").waitFor();
    await d.locator("summary:visible").filter({ hasText: "To check" }).click();
    await sweep(page, "eQSL tab");
    await d.locator(".tab-bar").getByRole("button", { name: "QRZ.com", exact: true }).click();
    await d.getByRole("button", { name: "Send selected (2)" }).waitFor();
    await d.locator(".tab-bar").getByRole("button", { name: "By hand", exact: true }).click();
    await d.getByLabel("QSL card received").check();
    await d.getByText("2 contacts will get “QSL card received” · via the bureau with this date.", { exact: false }).waitFor();
    await sweep(page, "by-hand tab");
    await d.getByRole("button", { name: "Close window" }).click().catch(() => page.keyboard.press("Escape"));
    await finish(t);

    const u = await open({ storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" }, dark: true, handlers: services({ qrz_compare: () => fx.comparison() }) });
    await openFor(u.page, { rows: [], tab: "qrz" });
    const e = dialog(u.page);
    await e.getByRole("button", { name: "Fetch confirmations" }).click();
    await e.getByText("QRZ reports 120 contacts but returned 101.", { exact: false }).waitFor();
    await e.locator("summary").filter({ hasText: "To check" }).click();
    await sweep(u.page, "QRZ tab");
    await shot(u.page, "confirmations-qrz-en");
    await e.getByRole("button", { name: "Close window" }).click();
    await u.page.locator("nav button").filter({ hasText: "Decisions" }).click();
    await u.page.getByRole("region", { name: "Confirmations to check" }).waitFor();
    await u.page.clock.runFor(1700).catch(() => undefined);
    await u.page.locator(".service-status").waitFor();
    await sweep(u.page, "banner and status button");
    await finish(u);
  });
}
