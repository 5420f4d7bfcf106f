// Screen tests of the spot screens: the panel, the Spots page, taking a spot and
// the self-spot dialog, registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, calls: waitCalls, goneOut, waitUntil }) {
  const T0 = Date.parse("2026-03-01T12:00:05Z") / 1000;
  const program = (field, over = {}) => ({ digest: `d-${field}`, rules: { name: field, reference_program: field }, station_callsign: "", signed: { signer: "k" }, active: true, ...over });
  const PROGRAMS = [program("POTA"), program("SPFF")];
  const heard = (call, hz, mode, refs, ago = 60, band = "20m", over = {}) => ({
    call,
    frequency_hz: hz,
    band,
    mode,
    at: T0 - ago,
    references: refs.map(([p, code, name = ""]) => ({ program: p, code, name })),
    place: "",
    comment: "",
    ...over,
  });
  const SPOTS = [
    heard("SP1AAA", 14285000, "USB", [["POTA", "SP-0001", "Wigry"]]),
    heard("SP2BBB", 14074000, "FT8", [["WWFF", "SPFF-0002", "Biebrza"]], 120),
    heard("SP3CCC", 7030000, "CW", [["POTA", "SP-0003"]], 30, "40m"),
    heard("DL1XX", 7150000, "SSB", [["WWFF", "DLFF-0001"]], 30, "40m"),
  ];
  const answer = (spots = SPOTS, failed = []) => ({ spots, failed, at: T0 });
  const marks = (r) => r.spots.map(() => ({ marks: [{ count: 0 }], new_in: [], b4: false, today: false }));
  const snap = (over = {}) => fx.snapshot({ programs: PROGRAMS, ...over });
  const spotHandlers = (extra = {}) => () => ({ heard: () => answer(), spot_marks: marks, ...extra });
  const panel = (page) => page.locator(".spots-panel");
  const line = (page, call) => panel(page).locator(`.spot-line[data-spot^="${call} "] button.spot-pick`);
  const call = (page) => page.locator(".entry .field.call input");
  /** Waits until `count()` reaches `n`, with a moment more for a call that would be one too many. */
  const calls = (page, count, n, what) => waitCalls(page, count, n, what, () => page.waitForTimeout(30));
  /** Every call the page made so far has reached the stand-in, and every answer the page, once this returns. */
  const flush = (page) => page.evaluate(() => window.kelvornShell.invoke("configured_hosts"));
  async function setVisibility(page, state) {
    await page.evaluate((s) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  }

  test("spots: two views share one heard; 30 s reuse, the minute's refresh, none while hidden or on the Log page", async () => {
    const t = await open({ snapshot: snap(), handlers: spotHandlers() });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await line(page, "SP1AAA").waitFor();
    const n = () => stand.named("heard").length;
    await calls(page, n, 1, "the panel asks once");
    eq(stand.named("heard")[0].args, { sources: ["pota", "wwff"] }, "both sources, no logbook");
    await page.locator(".nav-item", { hasText: "Spoty" }).click();
    await page.clock.runFor(100);
    await page.locator(".spots-table").waitFor();
    await calls(page, n, 1, "the Spots page within 30 s reuses the answer");
    await page.locator(".nav-item", { hasText: "Praca" }).click();
    await page.clock.runFor(31_000);
    await page.locator(".nav-item", { hasText: "Spoty" }).click();
    await page.clock.runFor(100);
    await goneOut(page, n, 2, "a view after 30 s asks again", 400);
    await calls(page, n, 2, "a view after 30 s asks again");
    // A refresh while the last request is still unanswered joins it and asks nothing: its answer,
    // which lands in real time, must be in before the minute runs.
    await flush(page);
    await page.clock.runFor(60_000);
    await goneOut(page, n, 3, "the minute's refresh", 1000);
    await calls(page, n, 3, "the minute's refresh");
    await setVisibility(page, "hidden");
    await page.clock.runFor(120_000);
    await calls(page, n, 3, "none while the page is hidden");
    await setVisibility(page, "visible");
    await page.clock.runFor(100);
    await goneOut(page, n, 4, "one on becoming visible", 400);
    await calls(page, n, 4, "one on becoming visible");
    await page.locator(".nav-item", { hasText: "Dziennik" }).click();
    await page.clock.runFor(180_000);
    await calls(page, n, 4, "none while the Log page is current");
    await finish(t);
  });

  test("spots: a first failure shows its text; a later one keeps the list and marks its source; marks asked again", async () => {
    let fail = true;
    let failed = [];
    const t = await open({
      snapshot: snap(),
      handlers: spotHandlers({
        heard: () => {
          if (fail) throw new Error("Brak sieci");
          return answer(failed.length ? [SPOTS[1]] : SPOTS, failed);
        },
      }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await panel(page).getByText("Brak sieci").waitFor();
    fail = false;
    const held = stand.hold("spot_marks");
    await page.clock.runFor(60_000);
    await panel(page).getByText("Sprawdzam w dzienniku…").waitFor();
    await held.release(0, { ok: true, value: marks({ spots: [1, 2, 3] }) });
    await line(page, "SP1AAA").locator(".spot-tag", { hasText: "NEW" }).waitFor();
    held.stop();
    failed = [{ source: "POTA", error: "pota.test: 503" }];
    await page.clock.runFor(60_000);
    const pota = panel(page).locator('.chip[data-source="pota"]');
    await pota.locator(".warn").waitFor();
    eq(await pota.getAttribute("title"), "pota.test: 503", "the feed's error as the title");
    assert(await line(page, "SP1AAA").isVisible(), "the failed feed's spot stays");
    // The marks for that answer are asked from an effect, which waits for a frame of page time:
    // on a loaded machine the answer can land after the minute above has run.
    await page.clock.runFor(200);
    await goneOut(page, () => stand.named("spot_marks").length, 2, "the answer's marks asked", 800);
    await calls(page, () => stand.named("spot_marks").length, 2, "the answer's marks asked");
    // A failed spot_marks leaves the spots unmarked; a version change asks again.
    const before = stand.named("spot_marks").length;
    stand.handlers.spot_marks = () => {
      throw new Error("not built yet: reference and spot marks (command `spot_marks`)");
    };
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await page.clock.runFor(1000);
    await goneOut(page, () => stand.named("spot_marks").length, before + 1, "the version change asks again", 1000);
    await calls(page, () => stand.named("spot_marks").length, before + 1, "the version change asks again");
    await line(page, "SP1AAA").locator(".spot-tag", { hasText: "POTA" }).waitFor();
    assert(!(await panel(page).getByText("Sprawdzam w dzienniku…").isVisible()), "no waiting text after a failure");
    await finish(t);
  });

  test("spots: filters, the stored filter and the band map", async () => {
    const t = await open({ snapshot: snap(), handlers: spotHandlers(), storage: { "kelvorn.spots.filter": JSON.stringify({ band: "40m", gain: "x", view: 3 }) } });
    const { page } = t;
    await line(page, "SP3CCC").waitFor();
    assert(!(await line(page, "SP1AAA").isVisible()), "the old pinned band holds");
    await panel(page).locator(".chip", { hasText: "Za VFO" }).click();
    await line(page, "SP1AAA").waitFor();
    assert(!(await line(page, "SP3CCC").isVisible()), "back to the radio's band");
    await panel(page).locator('.chip[data-mode="SSB"]').click();
    await line(page, "SP1AAA").waitFor();
    assert(!(await line(page, "SP2BBB").isVisible()), "USB under SSB, FT8 left out");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("kelvorn.spots.filter")));
    eq([stored.bands, stored.modes, stored.gain, stored.view], [[], ["SSB"], false, "list"], "the filter is stored whole");
    await panel(page).locator(".chip", { hasText: "Mapa" }).click();
    await panel(page).locator(".band-map .band-spot", { hasText: "SP1AAA" }).waitFor();
    await shot(page, "spots-map");
    await finish(t);
  });

  test("spots: picking asks before replacing, keeps other programs' references, sets the belt without a radio", async () => {
    let logged = null;
    const extra = heard("SP1AAA", 14286000, "USB", [["WWFF", "SPFF-0009"]]);
    const t = await open({ snapshot: snap(), handlers: spotHandlers({ heard: () => answer([...SPOTS, extra]), log_entry: (r) => ((logged = r.entry), { saved: r.id }) }) });
    const exact = (id) => panel(page).locator(`.spot-line[data-spot="${id}"] button.spot-pick`);
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await call(page).fill("DL1ABC");
    await page.locator(".entry .field", { hasText: "Uwagi" }).locator("input").fill("tnx");
    await exact("SP1AAA 14285000").click();
    await panel(page).getByText("SP1AAA: zastąpić wpis? Kliknij jeszcze raz").waitFor();
    await line(page, "SP2BBB").click();
    await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").waitFor();
    eq(await call(page).inputValue(), "DL1ABC", "asking changes nothing");
    // The question stays with its button while the operator looks: a second click 9 s on still confirms.
    assert(await panel(page).locator('.spot-line[data-spot="SP2BBB 14074000"] button.spot-pick.asking').isVisible(), "the asked spot's button shows it");
    await page.clock.runFor(9000);
    await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").waitFor();
    await page.clock.runFor(1100);
    eq(await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").count(), 0, "after 10 s the question is gone");
    await line(page, "SP2BBB").click();
    await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").waitFor();
    eq(await call(page).inputValue(), "DL1ABC", "after 10 s it asks again");
    // A change of the entry ends the question: it was about the entry as it stood.
    await page.locator(".entry .field", { hasText: "Uwagi" }).locator("input").fill("tnx 73");
    await waitUntil(page, async () => (await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").count()) === 0, "the entry's change ends the question");
    await line(page, "SP2BBB").click();
    await panel(page).getByText("SP2BBB: zastąpić wpis? Kliknij jeszcze raz").waitFor();
    eq(await call(page).inputValue(), "DL1ABC", "the changed entry is asked about anew");
    await page.clock.runFor(9000);
    await line(page, "SP2BBB").click();
    eq(await call(page).inputValue(), "SP2BBB", "the second click within 10 s replaces");
    eq(await page.locator(".entry .field", { hasText: "Uwagi" }).locator("input").inputValue(), "", "the entry was reset");
    const beltField = (label) => page.locator(".station-belt .belt-field", { hasText: label }).locator("input, select").first();
    eq(await beltField("Emisja").inputValue(), "FT8", "role none takes the mode");
    eq(await beltField("Pasmo").inputValue(), "20m", "and the band");
    eq(await beltField("MHz").inputValue(), "14.074.00", "and the frequency");
    await exact("SP1AAA 14285000").click();
    eq(await call(page).inputValue(), "SP1AAA", "no question over an entry with nothing of its own");
    eq(await beltField("Emisja").inputValue(), "SSB", "USB goes in as SSB");
    await page.clock.runFor(50);
    eq(await page.evaluate(() => document.activeElement?.closest(".field.call") !== null), true, "the call field has the focus");
    // Another program's reference stays; the spot's program is replaced.
    await exact("SP1AAA 14286000").click();
    // A reference field holds the whole reference: a cut one reads as another.
    const spff = page.locator('.field.reference[data-program="SPFF"] input');
    eq(await spff.inputValue(), "SPFF-0009", "the spot's reference in its field");
    eq(await spff.evaluate((e) => e.scrollWidth <= e.clientWidth), true, "the field shows all of it");
    await exact("SP1AAA 14285000").click();
    await page.clock.runFor(500);
    await call(page).press("Enter");
    await page.getByText("Zapisano SP1AAA").waitFor();
    eq(logged.remote_references, [{ program: "SPFF", code: "SPFF-0009", side: "remote" }, { program: "POTA", code: "SP-0001", side: "remote" }], "the kept and the replaced references");
    eq(stand.named("rig_tune").length, 0, "no radio, no tuning");
    await finish(t);
  });

  test("spots: a tuned radio gets one rig_tune with the raw mode; the Spots page opens praca with the call focused", async () => {
    const rig = fx.rigView({ preferences: { enabled: true, tune: true }, status: { connected: true, polling: true } });
    const t = await open({ snapshot: snap({ rig }), handlers: spotHandlers({ rig_tune: () => null, heard: () => answer([...SPOTS, heard("SP4DDD", 14070000, "ft8\nF 1", [["POTA", "SP-0004"]])]) }) });
    const { page, stand } = t;
    await panel(page).locator(".chip", { hasText: "?" }).or(panel(page).getByRole("button", { name: "Legenda" })).first().click();
    await panel(page).getByText("Klik: stacja do wpisu, radio na jej częstotliwość").waitFor();
    await line(page, "SP4DDD").click();
    await calls(page, () => stand.named("rig_tune").length, 1, "one rig_tune");
    eq(stand.named("rig_tune")[0].args.request, { command: "rig_tune", frequency_hz: 14070000, mode: "ft8\nF 1", submode: "" }, "the spot's mode as received");
    eq(await page.locator(".station-belt .belt-field", { hasText: "Emisja" }).locator("select").inputValue(), "SSB", "the belt is the radio's to set");
    await page.locator(".nav-item", { hasText: "Spoty" }).click();
    await page.locator(".spots-table tr[data-spot^='SP1AAA'] button.call").click();
    await call(page).waitFor();
    await page.clock.runFor(50);
    eq(await call(page).inputValue(), "SP1AAA", "the Spots page's spot in the entry");
    eq(await page.evaluate(() => document.activeElement?.closest(".field.call") !== null), true, "the call field has the focus");
    await finish(t);
  });

  test("spots: a spot clicked while a gated request runs still tunes the radio", async () => {
    const rig = fx.rigView({ preferences: { enabled: true, tune: true }, status: { connected: true, polling: true } });
    const t = await open({ snapshot: snap({ rig }), handlers: spotHandlers({ rig_tune: () => null }) });
    const { page, stand } = t;
    const held = stand.hold("set_operating");
    await page.locator(".station-belt .belt-field", { hasText: "Emisja" }).locator("select").selectOption("CW");
    await page.clock.runFor(2000);
    await calls(page, () => held.count(), 1, "the belt's write holds the gate");
    // The belt's mode went to the radio already; the spot's tune comes on top.
    const before = stand.named("rig_tune").length;
    await line(page, "SP1AAA").click();
    await calls(page, () => stand.named("rig_tune").length, before + 1, "the spot tunes through the ungated path");
    eq(stand.named("rig_tune").at(-1).args.request.frequency_hz, 14285000, "to the spot's frequency");
    eq(await page.getByText("Operacja jest już w toku.").count(), 0, "nothing was refused");
    await held.release(0, { ok: true, value: null });
    held.stop();
    await finish(t);
  });

  test("spots: a spot taken while a save waits leaves the pending entry as it is", async () => {
    const t = await open({ snapshot: snap(), handlers: spotHandlers() });
    const { page, stand } = t;
    const held = stand.hold("log_entry");
    await call(page).fill("DL1ABC");
    await call(page).press("Enter");
    await calls(page, () => held.count(), 1, "the save waits");
    await page.locator(".nav-item", { hasText: "Spoty" }).click();
    await page.locator(".spots-table tr[data-spot^='SP1AAA'] button.call").click();
    await page.locator(".entry .pending").waitFor();
    eq(await call(page).inputValue(), "DL1ABC", "the pending entry is kept");
    await held.release(0, { ok: true, value: { saved: stand.named("log_entry")[0].args.request.id } });
    held.stop();
    await page.getByText("Zapisano DL1ABC").waitFor();
    await finish(t);
  });

  const PARKED = { ...fx.operating, station_callsign: "SP9ABC/P", operator: "", mode: "MFSK", submode: "FT4", band: "20m", frequency_hz: 14080000, references: [{ program: "POTA", code: "SP-0123", side: "local" }, { program: "POTA", code: "SP-0456", side: "local" }] };
  const preview = (spot, over = {}) => ({
    problems: [],
    body: { activator: spot.activator.toUpperCase(), reference: spot.reference, frequency: String(spot.frequency_hz / 1000), mode: spot.mode, comments: spot.comment, source: "kelvorn", spotter: spot.spotter },
    outcome: null,
    server: "api.pota.test",
    test_server: false,
    ...over,
  });

  test("spots: the self-spot button, its shortcut, one preview per burst, problems, outcomes and closing", async () => {
    let outcome = { status: "unknown", message: "Nie wiadomo, czy spot dotarł." };
    let problems = [];
    const t = await open({
      snapshot: snap({ operating: PARKED }),
      handlers: spotHandlers({ spot: (r) => preview(r.spot, { problems, outcome: r.send ? outcome : null }) }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const button = page.locator(".station-belt button.self-spot");
    await button.waitFor();
    eq(await button.getAttribute("title"), "Wyślij self-spot: POTA SP-0123 (Ctrl+Shift+P)", "the tooltip");
    await call(page).click();
    await page.keyboard.type("SP");
    eq(await page.locator(".self-spot-dialog").count(), 0, "Shift+P typed into the call opens nothing");
    eq(await call(page).inputValue(), "SP", "and the letter stays");
    await page.keyboard.press("Control+Shift+P");
    const dialog = page.locator(".self-spot-dialog");
    await dialog.waitFor();
    eq(await dialog.locator("select").inputValue(), "SP-0123", "the first park, the others in the chooser");
    eq(await dialog.locator(".field", { hasText: "Emisja" }).locator("input").inputValue(), "FT4", "the submode of the context's mode");
    const previews = () => stand.named("spot").length;
    await page.clock.runFor(400);
    await goneOut(page, previews, 1, "the first preview", 200);
    await calls(page, () => stand.named("spot").length, 1, "the first preview");
    const comment = dialog.locator(".field", { hasText: "Komentarz" }).locator("input");
    await comment.pressSequentially("abc");
    await page.clock.runFor(400);
    await goneOut(page, previews, 2, "three keystrokes, one preview", 200);
    await calls(page, () => stand.named("spot").length, 2, "three keystrokes, one preview");
    eq(stand.named("spot")[1].args, { spot: { activator: "SP9ABC/P", spotter: "SP9ABC/P", frequency_hz: 14080000, mode: "FT4", reference: "SP-0123", comment: "abc" }, send: false }, "the previewed form");
    await dialog.locator(".spot-preview", { hasText: "SP9ABC/P · SP-0123 · 14080 kHz · FT4 · abc" }).waitFor();
    problems = ["Podaj znak spotującego."];
    await comment.pressSequentially("d");
    await page.clock.runFor(400);
    await goneOut(page, previews, 3, "the preview of the edit", 200);
    await dialog.getByText("Podaj znak spotującego.").waitFor();
    assert(await dialog.getByRole("button", { name: "Wyślij spot" }).isDisabled(), "problems disable sending");
    problems = [];
    await comment.pressSequentially("e");
    await page.clock.runFor(400);
    await goneOut(page, previews, 4, "the preview of the edit", 200);
    const send = dialog.locator("button[type=submit]");
    await page.waitForFunction(() => !document.querySelector(".self-spot-dialog button[type=submit]").disabled);
    // While a held post runs, Escape and × do nothing.
    const held = stand.hold("spot");
    await send.click();
    await dialog.getByRole("button", { name: "Wysyłanie…" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.getByRole("button", { name: "Zamknij okno" }).click({ force: true });
    assert(await dialog.isVisible(), "the dialog stays while sending");
    await held.release(0, { ok: true, value: preview({ activator: "SP9ABC/P", reference: "SP-0123", frequency_hz: 14080000, mode: "FT4", comment: "abcde", spotter: "SP9ABC/P" }, { outcome }) });
    held.stop();
    await dialog.getByText("Nie wiadomo, czy spot dotarł. Sprawdź listę spotów POTA, zanim wyślesz ponownie.").waitFor();
    await dialog.getByRole("button", { name: "Wyślij mimo to" }).waitFor();
    const sent = previews();
    await comment.pressSequentially("f");
    await page.clock.runFor(400);
    await goneOut(page, previews, sent + 1, "the preview of the edit", 200);
    await dialog.getByRole("button", { name: "Wyślij mimo to" }).waitFor();
    assert(await dialog.locator(".spot-outcome.unknown").isVisible(), "an unknown outcome stays after an edit");
    for (const [o, text] of [
      [{ status: "rejected", message: "Invalid park" }, "POTA odrzuciło spot: Invalid park"],
      [{ status: "not_sent", message: "Brak połączenia z POTA — spot nie został wysłany." }, "Brak połączenia z POTA — spot nie został wysłany."],
    ]) {
      outcome = o;
      await page.waitForFunction(() => !document.querySelector(".self-spot-dialog button[type=submit]").disabled);
      await send.click();
      await dialog.locator(".spot-outcome", { hasText: text }).waitFor();
      await dialog.getByRole("button", { name: "Wyślij ponownie" }).waitFor();
    }
    outcome = { status: "accepted" };
    await send.click();
    await dialog.getByText("POTA przyjęło spot.").waitFor();
    eq(await send.count(), 0, "no send button after an accepted spot");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("kelvorn.lastSpot")));
    eq(Object.keys(stored), ["SP9ABC/P:SP-0123"], "the activator and park");
    assert(Number.isInteger(stored["SP9ABC/P:SP-0123"]) && stored["SP9ABC/P:SP-0123"] > 1e12, "milliseconds");
    await dialog.getByRole("button", { name: "Gotowe" }).click();
    await button.filter({ hasText: "0 min temu" }).waitFor();
    await page.clock.runFor(6 * 60_000);
    await button.filter({ hasText: "5 min temu" }).waitFor();
    await finish(t);
  });

  test("spots: the test-server note, no button without a local POTA park, the hint without a source", async () => {
    const t = await open({ snapshot: snap({ operating: PARKED }), handlers: spotHandlers({ spot: (r) => preview(r.spot, { test_server: true }) }) });
    const { page } = t;
    await page.locator(".station-belt button.self-spot").click();
    await page.locator(".self-spot-dialog").getByText("Używany jest serwer testowy POTA api.pota.test: spot nie trafi na publiczną listę spotów POTA.").waitFor();
    await finish(t);
    const remote = { ...PARKED, references: [{ program: "POTA", code: "SP-0123", side: "remote" }, { program: "WWFF", code: "SPFF-0001", side: "local" }] };
    const u = await open({ snapshot: fx.snapshot({ operating: remote, programs: [program("POTA", { active: false })] }), handlers: spotHandlers() });
    await u.page.locator(".entry").waitFor();
    eq(await u.page.locator(".station-belt button.self-spot").count(), 0, "no button without an own POTA park");
    eq(await u.page.locator(".spots-panel").count(), 0, "no panel without a source");
    await u.page.keyboard.press("Control+Shift+P");
    eq(await u.page.locator(".self-spot-dialog").count(), 0, "the shortcut opens nothing");
    await u.page.locator(".nav-item", { hasText: "Spoty" }).click();
    await u.page.getByText("Spoty POTA i WWFF pojawią się, gdy włączysz program z polem POTA albo WWFF.").waitFor();
    eq(u.stand.named("heard").length, 0, "no heard without a source");
    await finish(u);
  });

  test("spots: outside text stays text, a call makes no link; English sweep of panel, page, legend, menus and dialog", async () => {
    const hostile = [
      heard("javascript:alert(1)", 14060000, "CW", [["POTA", "SP-0666", "<b>Park</b>"]], 60, "20m", { comment: "<img src=x onerror=alert(1)>", place: "<b>PL</b>" }),
      ...SPOTS,
    ];
    const t = await open({ snapshot: snap({ operating: PARKED }), storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" }, dark: true, handlers: spotHandlers({ heard: () => answer(hostile), spot: (r) => preview(r.spot) }) });
    const { page } = t;
    await line(page, "javascript:alert(1)").waitFor();
    eq(await page.locator(".spots-panel img, .spots-panel b, a[href]").count(), 0, "no markup from outside");
    assert((await line(page, "javascript:alert(1)").getAttribute("title")).includes("<img src=x onerror=alert(1)>"), "the comment in the title as text");
    // The question over an entry of another station, on its button, in English.
    await call(page).fill("DL1ABC");
    await page.locator(".entry .field", { hasText: "Comment" }).locator("input").fill("tnx");
    await line(page, "SP1AAA").click();
    await panel(page).getByText("SP1AAA: replace the entry? Click again").waitFor();
    eq(await panel(page).locator("button.spot-pick.asking").count(), 1, "the asked button shows it");
    await line(page, "SP1AAA").click();
    eq(await call(page).inputValue(), "SP1AAA", "the second click replaces");
    const ref = page.locator('.field.reference[data-program="POTA"] input');
    eq(await ref.evaluate((e) => e.scrollWidth <= e.clientWidth && e.value.length > 0), true, "the reference shows whole");
    await panel(page).getByRole("button", { name: "Legend" }).click();
    await sweep(page, "spots panel with legend");
    await panel(page).getByRole("button", { name: "Map" }).click();
    await sweep(page, "band map");
    await shot(page, "spots-panel-en-dark");
    await page.locator(".nav-item", { hasText: "Spots" }).click();
    await page.locator(".spots-table").waitFor();
    eq(await page.locator(".spots-table a, .spots-table img, .spots-table b").count(), 0, "the table builds no link and no markup");
    await page.locator(".spots-table td", { hasText: "<b>Park</b> · <b>PL</b>" }).waitFor();
    await sweep(page, "Spots page");
    await shot(page, "spots-page-en-dark");
    await page.keyboard.press("Control+Shift+P");
    await page.locator(".self-spot-dialog .spot-preview").waitFor();
    await sweep(page, "self-spot dialog");
    await finish(t);
  });
}
