// Screen tests of the confirmations dialog and its QSL-file tab, registered by
// run.mjs with its helpers.
const XSS = "<img src=x onerror=alert(1)>";
const SENDER = "a".repeat(64);

function claim(issuer, counterparty, start, extra = {}) {
  return { issuer_callsign: issuer, counterparty_callsign: counterparty, start_utc: start, band: "20m", mode: "SSB", ...extra };
}

export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil }) {
  const rows = fx.rowsFor("active").rows;
  const [ra, rb, rc] = rows;
  // A preview from DL1ABC/P and DL1ABC: one entry with one candidate, two
  // sharing one, one with two candidates, one without any.
  const preview = (over = {}) => ({
    identity: SENDER,
    known: false,
    callsigns: ["DL1ABC", "DL1ABC/P"],
    entries: [
      { digest: "d1", claim: claim("DL1ABC", "SP5ABC", "2026-02-28T10:00:00Z", { mode: XSS }), candidates: [ra] },
      { digest: "d2", claim: claim("DL1ABC/P", "SP5ABC", "2026-02-27T09:30:00Z"), candidates: [rb] },
      { digest: "d3", claim: claim("DL1ABC/P", "SP5ABC", "2026-02-27T09:31:00Z"), candidates: [rb] },
      { digest: "d4", claim: claim("DL1ABC", "SP5ABC", "2026-02-26T08:15:00Z"), candidates: [rb, rc] },
      { digest: "d5", claim: claim("DL1ABC", "SP5ABC", "2026-02-25T08:15:00Z"), candidates: [] },
    ],
    ...over,
  });
  const toLog = async (page) => {
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
  };
  const tick = (page, ...ids) => Promise.all(ids.map((id) => page.locator(`tr[data-id="${id}"] input[type=checkbox]`).check()));
  const openFor = (page, detail) => page.evaluate((d) => window.dispatchEvent(new CustomEvent("kelvorn-confirmations", { detail: d })), detail);
  const dialog = (page) => page.locator("dialog.confirmations");
  const load = (page, text, name = "a.qsl") =>
    dialog(page).locator("input[type=file]").setInputFiles({ name, mimeType: "application/json", buffer: Buffer.from(text) });
  const requests = (stand, name) => stand.named(name).map((c) => c.args.request ?? c.args);

  test("QSL file: one correspondent saves a file, several a folder; a cancelled dialog shows nothing", async () => {
    let answer = "/home/op/SP5ABC_DL1ABC_2026-02-28.qsl";
    const t = await open({ handlers: () => ({ save_qsl: () => answer, save_qsl_folder: () => null }) });
    const { page, stand } = t;
    await toLog(page);
    await tick(page, fx.IDS.a);
    await page.getByRole("button", { name: "Potwierdź…" }).click();
    const d = dialog(page);
    eq(await d.locator(".modal-head h2").innerText(), "Potwierdź łączności", "the title with rows");
    eq(await d.getByRole("button", { name: "Ręcznie", exact: true }).getAttribute("aria-pressed"), "true", "a scope starts by hand");
    await d.getByRole("button", { name: "Plik QSL", exact: true }).click();
    eq(await d.getByRole("button", { name: "Plik QSL", exact: true }).getAttribute("aria-pressed"), "true", "the file tab, pressed");
    await d.getByRole("button", { name: "Zapisz plik QSL…" }).click();
    await d.getByText(`Zapisano ${answer}. Przekaż plik korespondentowi.`).waitFor();
    eq(stand.named("save_qsl").map((c) => c.args.ids), [[fx.IDS.a]], "the ticked ids");
    answer = null;
    await d.getByRole("button", { name: "Zapisz plik QSL…" }).click();
    await waitUntil(page, () => stand.named("save_qsl").length === 2, "a second save");
    eq(await d.getByText("Zapisano").count(), 0, "a null answer shows nothing");
    await d.getByRole("button", { name: "Zamknij okno" }).click();

    await tick(page, fx.IDS.b);
    await page.getByRole("button", { name: "Potwierdź…" }).click();
    await d.locator("summary").getByText("Wybrane QSO: 2 · DL1ABC, OK1XYZ").waitFor();
    await d.getByRole("button", { name: "Plik QSL", exact: true }).click();
    await d.getByRole("button", { name: "Zapisz pliki QSL… (2)" }).click();
    await waitUntil(page, () => stand.named("save_qsl_folder").length === 1, "the folder save");
    eq(stand.named("save_qsl_folder")[0].args.ids, [fx.IDS.a, fx.IDS.b], "every ticked id");
    await finish(t);
  });

  test("QSL file: preview, preselection, the same entry twice, the recognise box and the exact accept", async () => {
    const t = await open({
      handlers: () => ({ preview_qsl: () => preview(), accept_qsl: (r) => r.selected.map((s) => s.qso), save_qsl: () => "/tmp/r.qsl" }),
    });
    const { page, stand } = t;
    await openFor(page, { rows: [], tab: "file" });
    const d = dialog(page);
    eq(await d.locator(".modal-head h2").innerText(), "Potwierdzenia", "the title without rows");
    const text = JSON.stringify({ format: "kelvorn.qsl-file/1", claims: [] });
    await load(page, text);
    await d.getByText("DL1ABC, DL1ABC/P").waitFor();
    eq(requests(stand, "preview_qsl").map((r) => r.text), [text], "the file's text, unchanged");
    await d.getByText("nowy podpis").waitFor();
    await d.getByText(SENDER).waitFor();
    assert((await d.locator(".qsl-entries").innerText()).includes(XSS), "a mode shown as text");
    eq(await d.locator("img").count(), 0, "no markup from the file");
    const selects = d.locator(".qsl-entries select");
    eq(await selects.evaluateAll((s) => s.map((x) => x.value)), [fx.IDS.a, "", "", ""], "only the unshared single candidate");
    eq(await selects.nth(0).locator("option").first().innerText(), "Pomiń", "one candidate: skip");
    eq(await selects.nth(3).locator("option").first().innerText(), "Wybierz właściwe QSO…", "several: choose");
    await d.getByText("Brak zgodnego QSO w Twoim dzienniku. Sprawdź znak, czas, pasmo i emisję.").waitFor();
    const accept = (n) => d.getByRole("button", { name: `Przyjmij potwierdzenia (${n})` });
    eq(await accept(1).isDisabled(), true, "an unknown sender waits for the box");
    await selects.nth(1).selectOption(fx.IDS.b);
    await selects.nth(2).selectOption(fx.IDS.b);
    await d.getByText("Ten sam wpis wybrano kilka razy. Wybierz go tylko raz.").waitFor();
    await d.getByLabel("Rozpoznaję nadawcę tego pliku i chcę przyjąć jego potwierdzenia.").check();
    eq(await accept(3).isDisabled(), true, "the same contact twice: no accept");
    await selects.nth(2).selectOption("");
    await selects.nth(3).selectOption(fx.IDS.c);
    await accept(3).click();
    await d.getByText("Potwierdzono QSO: 3. Jeśli nie wysłałeś jeszcze własnego pliku, zapisz odpowiedź.").waitFor();
    eq(requests(stand, "accept_qsl"), [{
      command: "accept_qsl", text, recognize: true,
      selected: [
        { digest: "d1", qso: fx.IDS.a, expected_heads: [`h-${fx.IDS.a}`] },
        { digest: "d2", qso: fx.IDS.b, expected_heads: [`h-${fx.IDS.b}`] },
        { digest: "d4", qso: fx.IDS.c, expected_heads: [`h-${fx.IDS.c}`] },
      ],
    }], "the accept, exactly");
    // Three correspondents: one reply button each.
    const replies = ["DL1ABC", "OK1XYZ", "G4ABC"].map((c) => d.getByRole("button", { name: `Zapisz odpowiedź dla ${c}…` }));
    for (const r of replies) await r.waitFor();
    await replies[1].click();
    await waitUntil(page, () => stand.named("save_qsl").length === 1, "the reply saved");
    eq(stand.named("save_qsl")[0].args.ids, [fx.IDS.b], "the reply for that call's contacts");
    await shot(page, "confirmations-file-pl");
    await finish(t);
  });

  test("QSL file: one correspondent gets one reply button; a known sender needs no box", async () => {
    const known = preview({ known: true, entries: preview().entries.slice(0, 1) });
    const t = await open({ handlers: () => ({ preview_qsl: () => known, accept_qsl: (r) => r.selected.map((s) => s.qso) }) });
    const { page } = t;
    await openFor(page, { rows: [], tab: "file" });
    const d = dialog(page);
    await load(page, "{}");
    await d.getByText("rozpoznany podpis").waitFor();
    eq(await d.getByLabel("Rozpoznaję nadawcę tego pliku i chcę przyjąć jego potwierdzenia.").count(), 0, "no box");
    await d.getByRole("button", { name: "Przyjmij potwierdzenia (1)" }).click();
    await d.getByRole("button", { name: "Zapisz plik odpowiedzi…" }).waitFor();
    await finish(t);
  });

  test("QSL file: an oversized file is refused in the page; a held preview shows its work and keeps the dialog open", async () => {
    const t = await open({ handlers: () => ({ preview_qsl: () => preview() }) });
    const { page, stand } = t;
    await toLog(page);
    await openFor(page, { rows: [], tab: "file" });
    const d = dialog(page);
    await load(page, " ".repeat(2_097_153));
    await d.getByText("Plik potwierdzeń przekracza 2 MiB.").waitFor();
    eq(stand.named("preview_qsl").length, 0, "nothing sent");

    const held = stand.hold("preview_qsl");
    await load(page, "{}");
    await d.getByText("Przetwarzanie pliku…").waitFor();
    eq(await d.getByRole("button", { name: "Wczytaj plik QSL…" }).isDisabled(), true, "one file at a time");
    eq(await d.getByRole("button", { name: "Plik QSL", exact: true }).isDisabled(), true, "the tabs wait too");
    await page.keyboard.press("Escape");
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    eq(await d.count(), 1, "no closing while the file is processed");
    await held.release(0, { ok: true, value: preview() });
    held.stop();
    await d.getByText("DL1ABC, DL1ABC/P").waitFor();
    const before = stand.named("rows").length;
    await d.getByRole("button", { name: "Zamknij okno" }).click();
    await d.waitFor({ state: "detached" });
    await waitUntil(page, () => stand.named("rows").length > before, "the log reads again after closing");
    await finish(t);
  });

  test("QSL file: a second load that fails leaves neither the first file's preview nor its accept", async () => {
    let fail = false;
    const t = await open({
      handlers: () => ({
        preview_qsl: () => {
          if (fail) throw "This is not a kelvorn confirmation file.";
          return preview();
        },
      }),
    });
    const { page, stand } = t;
    await toLog(page);
    await openFor(page, { rows: [], tab: "file" });
    const d = dialog(page);
    for (const second of ["too large", "refused"]) {
      fail = false;
      await load(page, "{}");
      await d.getByText("DL1ABC, DL1ABC/P").waitFor();
      assert(await d.getByRole("button", { name: "Przyjmij" }).count(), `${second}: the first file can be accepted`);
      fail = second === "refused";
      if (second === "too large") await load(page, " ".repeat(2_097_153), "b.qsl");
      else await load(page, "[]", "b.qsl");
      await d.getByText(second === "too large" ? "Plik potwierdzeń przekracza 2 MiB." : "This is not a kelvorn confirmation file.").waitFor();
      eq(await d.locator(".qsl-preview").count(), 0, `${second}: no preview of the first file`);
      eq(await d.getByRole("button", { name: "Przyjmij" }).count(), 0, `${second}: nothing to accept`);
    }
    eq(stand.named("accept_qsl").length, 0, "nothing accepted");
    await finish(t);
  });

  test("QSL file: a listener's logbook, a filter scope and more than 250 rows", async () => {
    const t = await open({ snapshot: fx.snapshot({ listener: true }) });
    const { page } = t;
    await openFor(page, { rows: [ra], scope: { ids: [fx.IDS.a] } });
    const d = dialog(page);
    await d.getByText("Nasłuch potwierdza karta QSL albo eQSL. LoTW, Logbook QRZ i plik QSL z kelvorna potwierdzają tylko łączności dwustronne.").waitFor();
    eq(await d.getByRole("button", { name: "Plik QSL", exact: true }).count(), 0, "no file tab");
    await finish(t);

    const u = await open();
    const note = "Plik QSL działa na łącznościach zaznaczonych na stronie, najwyżej 250 naraz — nie na całym filtrze.";
    await openFor(u.page, { rows: [], scope: { filter: {}, count: 1234 }, tab: "file" });
    await dialog(u.page).getByText("Wybrane QSO: 1234 — wszystkie w filtrze").waitFor();
    await dialog(u.page).getByText(note).waitFor();
    eq(await dialog(u.page).getByRole("button", { name: "Wczytaj plik QSL…" }).count(), 0, "no file buttons");
    await dialog(u.page).getByRole("button", { name: "Zamknij okno" }).click();
    const many = Array.from({ length: 251 }, (_, i) => fx.view(`00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, fx.qso("DL1ABC", "2026-02-28T10:00:00Z")));
    await openFor(u.page, { rows: many, scope: { ids: many.map((v) => v.id) }, tab: "file" });
    await dialog(u.page).getByText(note).waitFor();
    eq(await dialog(u.page).getByRole("button", { name: "Zapisz plik QSL…" }).count(), 0, "no save button");
    await finish(u);
  });

  test("QSL file: the palette opens the dialog; English throughout", async () => {
    const t = await open({ storage: { "kelvorn.language": "en" }, handlers: () => ({ preview_qsl: () => preview() }) });
    const { page } = t;
    await page.keyboard.press("Control+k");
    await page.getByRole("option", { name: /Confirmations/ }).click();
    const d = dialog(page);
    eq(await d.locator(".modal-head h2").innerText(), "Confirmations", "the title in English");
    await d.getByRole("button", { name: "QSL file", exact: true }).click();
    await load(page, "{}");
    await d.getByText("DL1ABC, DL1ABC/P").waitFor();
    await sweep(page, "confirmations dialog");
    await shot(page, "confirmations-file-en");
    await finish(t);
  });
}
