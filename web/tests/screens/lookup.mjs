// Screen tests of the call-sign lookup: the contact panel's directory half and
// the directory settings, registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, calls, stepUntil }) {
  const call = (page) => page.locator(".entry .field.call input");
  const field = (page, label) => page.locator(".entry .field").filter({ hasText: label }).locator("input").first();
  const qrz = { provider: "qrz", username: "sp5abc" };
  const ham = { provider: "ham_qth", username: "sp5abc" };
  const profile = (over = {}) => ({
    call: "DL1ABC",
    name: "Hans",
    display_name: "",
    qth: "Potsdam",
    gridsquare: "JO62qm",
    country: "Germany",
    dxcc: "230",
    email: "hans@example.org",
    cq_zone: "14",
    itu_zone: "28",
    state: "",
    county: "",
    iota: "",
    incomplete: false,
    provider: "qrz.com",
    observed_at: "2026-03-01T11:58:00Z",
    ...over,
  });
  const answer = (over = {}) => ({ profile: profile(), cached: false, sources: {}, cached_fields: [], cache_observed_at: null, ...over });

  async function panel(page) {
    return page.locator("aside.context").evaluate((p) => {
      const text = (el) => el?.textContent.replace(/\s+/g, " ").trim() ?? null;
      return {
        name: text(p.querySelector(".who-name")),
        nameTip: p.querySelector(".who-name .value")?.title ?? null,
        line: [...p.querySelectorAll(".location-line .value")].map((v) => [text(v), v.title]),
        status: text(p.querySelector(".context-status")),
        note: [...p.querySelectorAll(".note")].map(text),
        offers: [...p.querySelectorAll(".offers li")].map((li) => [text(li.querySelector(".offer-label")), text(li.querySelector(".offer-value")), text(li.querySelector(".offer-sources")), text(li.querySelector("button"))]),
        times: [...p.querySelectorAll(".directory-time")].map(text),
        buttons: [...p.querySelectorAll(".profile-page")].map((b) => [text(b), b.title]),
      };
    });
  }

  test("lookup panel: both timers from the third character, restarted by typing; none without an account", async () => {
    const t = await open({ snapshot: fx.snapshot({ lookup: qrz, lookups: [qrz] }), handlers: () => ({ lookup: () => answer() }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await call(page).pressSequentially("DL");
    await page.clock.runFor(1000);
    eq(stand.named("lookup").length, 0, "two characters ask nothing");
    await call(page).pressSequentially("1");
    await page.clock.runFor(200);
    await call(page).pressSequentially("A");
    await page.clock.runFor(200);
    eq(stand.named("lookup").length, 0, "typing on restarts the wait");
    await page.clock.runFor(150);
    // A loaded machine can take the last key in after some of that page time has passed, which
    // starts the wait later: let page time go on in small steps until the lookup has gone out.
    await stepUntil(page, () => stand.named("lookup").length >= 1, "one lookup 300 ms after the last key", 400);
    await calls(page, () => stand.named("lookup").length, 1, "one lookup 300 ms after the last key");
    eq(stand.named("lookup").map((c) => c.args.request), [{ command: "lookup", call: "DL1A" }], "the typed call");
    // The history's wait also starts over on a new data version, which a late focus event brings.
    await stepUntil(page, () => stand.named("contact_history").length >= 1, "the history request with the lookup", 200);
    eq(stand.named("contact_history").length, 1, "and one history request");
    await finish(t);

    const u = await open({ handlers: () => ({ lookup: () => answer() }) });
    await u.page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await call(u.page).fill("DL1ABC");
    await u.page.clock.runFor(400);
    // The history's wait starts over on a new data version, which a late focus event brings.
    await stepUntil(u.page, () => u.stand.named("contact_history").length >= 1, "history without an account", 200);
    await calls(u.page, () => u.stand.named("contact_history").length, 1, "history without an account");
    eq(u.stand.named("lookup").length, 0, "no lookup without an account");
    await finish(u);
  });

  // Answers of the lookup and what the panel shows for each.
  const ROWS = [
    {
      what: "fresh",
      call: "DL1ABC",
      answer: answer({ sources: { NAME: "qrz.com" } }),
      check: (s) => {
        eq(s.name, "Hans", "the directory's name");
        eq(s.nameTip, "qrz.com", "its source");
        eq(s.times, ["odczyt katalogu 2026-03-01 11:58 UTC"], "read from the directory");
        eq(s.buttons, [["QRZ", "Profil DL1ABC na QRZ"]], "one profile button");
        assert(s.offers.some((o) => o[0] === "QTH" && o[1] === "Potsdam" && o[2] === "qrz.com" && o[3] === "Uzupełnij"), `QTH offered: ${JSON.stringify(s.offers)}`);
      },
    },
    {
      what: "cached",
      call: "DL2ABC",
      answer: answer({ profile: profile({ call: "DL2ABC" }), cached: true, cached_fields: ["NAME", "QTH", "GRIDSQUARE", "DXCC", "EMAIL", "CQZ", "ITUZ"], cache_observed_at: "2026-03-01T11:58:00Z" }),
      check: (s) => {
        eq(s.nameTip, "qrz.com · pamięć lokalna", "marked as the cache's");
        eq(s.times, ["pamięć lokalna 2026-03-01 11:58 UTC"], "the cache's time");
        assert(s.offers.every((o) => o[2].includes("pamięć lokalna")), `every offer from the cache: ${JSON.stringify(s.offers)}`);
      },
    },
    {
      what: "one field from the cache",
      call: "DL3ABC",
      answer: answer({ profile: profile({ call: "DL3ABC", provider: "qrz.com + hamqth.com" }), sources: { EMAIL: "hamqth.com" }, cached_fields: ["EMAIL"], cache_observed_at: "2026-02-28T08:00:00Z" }),
      check: (s) => {
        eq(s.times, ["odczyt katalogu 2026-03-01 11:58 UTC", "pamięć lokalna 2026-02-28 08:00 UTC"], "both times");
        const email = s.offers.find((o) => o[0] === "E-mail");
        eq(email?.[2], "hamqth.com · pamięć lokalna", "the e-mail's cached source");
        eq(s.buttons, [["QRZ", "Profil DL3ABC na QRZ"], ["HamQTH", "Profil DL3ABC na HamQTH"]], "a merged label gives two buttons");
      },
    },
    {
      what: "incomplete, unknown label",
      call: "DL4ABC",
      answer: answer({ profile: profile({ call: "DL4ABC", incomplete: true, provider: "example.org" }) }),
      check: (s) => {
        eq(s.buttons, [], "no button for an unknown label");
        assert(s.note.includes("QRZ: część danych wymaga subskrypcji XML."), `the subscription note: ${s.note}`);
      },
    },
    {
      what: "display name",
      call: "DL5ABC",
      answer: answer({ profile: profile({ call: "DL5ABC", display_name: "Hans Müller" }), sources: { DISPLAY_NAME: "qrz.com" } }),
      check: (s) => {
        eq(s.name, "Hans Müller", "the fuller name over an empty entry");
        eq(s.nameTip, "qrz.com", "with its source");
      },
    },
    {
      what: "a portable call",
      call: "DL1ABC/P",
      answer: answer(),
      check: (s) => {
        assert(s.note.includes("Stacja pracuje poza domem — jej położenia nie bierzemy z katalogu; wpisz je, jeśli je znasz."), `the portable note: ${s.note}`);
        assert(!s.line.some((l) => l[0] === "Potsdam"), `no directory QTH shown: ${JSON.stringify(s.line)}`);
      },
    },
    {
      what: "outside text",
      call: "DL6ABC",
      answer: answer({ profile: profile({ call: "DL6ABC", name: "<img src=x onerror=alert(1)>" }) }),
      check: (s) => eq(s.name, "<img src=x onerror=alert(1)>", "a name is text"),
    },
    {
      what: "failure",
      call: "DL7ABC",
      fails: "could not connect to qrz.com",
      check: (s) => assert((s.status ?? "").includes("Katalog niedostępny. Możesz logować ręcznie."), `the failure: ${s.status}`),
    },
  ];

  test("lookup panel: a table of answers and what the panel shows; profile buttons send one label", async () => {
    const t = await open({
      snapshot: fx.snapshot({ lookup: qrz, lookups: [qrz] }),
      handlers: () => ({
        lookup: (r) => {
          const row = ROWS.find((x) => x.call === r.call);
          if (row.fails) throw new Error(row.fails);
          return row.answer;
        },
        open_profile_page: () => null,
      }),
    });
    const { page, stand } = t;
    for (const row of ROWS) {
      const asked = stand.named("lookup").length;
      await call(page).fill("");
      await call(page).fill(row.call);
      await calls(page, () => stand.named("lookup").length, asked + 1, `${row.what}: one lookup`);
      await page.locator(`aside.context[data-directory="${row.call}"]`).waitFor();
      row.check(await panel(page));
    }
    await page.evaluate(() => (window.alerted = false));
    eq(await page.locator("aside.context img").count(), 0, "no image from a name");

    await call(page).fill("");
    await call(page).fill("DL3ABC");
    await page.locator('aside.context[data-directory="DL3ABC"]').waitFor();
    await page.getByRole("button", { name: "HamQTH" }).click();
    await page.getByRole("button", { name: "QRZ", exact: true }).click();
    await calls(page, () => stand.named("open_profile_page").length, 2, "two openings");
    eq(stand.named("open_profile_page").map((c) => c.args), [{ provider: "hamqth.com", call: "DL3ABC" }, { provider: "qrz.com", call: "DL3ABC" }], "each with one label");

    // "Uzupełnij" writes the directory's QTH into the entry.
    await page.getByRole("button", { name: "Użyj QTH: Potsdam" }).click();
    eq(await field(page, "QTH").inputValue(), "Potsdam", "QTH filled");
    await shot(page, "lookup-panel-pl");
    await finish(t);
  });

  test("lookup settings: connect, a refused log-in, disconnect, the hint; the password never stored", async () => {
    const t = await open({
      handlers: (state) => ({
        set_lookup: (r) => {
          if (r.password !== "dobre") throw new Error("hamqth.com: Wrong user name or password");
          const mine = { provider: r.provider, username: r.username };
          const lookups = [...(state.snapshot.lookups ?? []).filter((a) => a.provider !== r.provider), mine];
          state.snapshot = { ...state.snapshot, lookups, lookup: lookups[0] };
          return state.snapshot;
        },
        clear_lookup: (r) => {
          const lookups = (state.snapshot.lookups ?? []).filter((a) => a.provider !== r.provider);
          state.snapshot = { ...state.snapshot, lookups, lookup: lookups[0] ?? null };
          return state.snapshot;
        },
      }),
    });
    const { page, stand } = t;
    await page.locator(".nav-item", { hasText: "Ustawienia" }).click();
    const section = page.locator("#settings-lookup");
    await section.waitFor();
    await section.getByText("Nie połączono żadnej usługi — znaki nie są nigdzie wysyłane.").waitFor();
    await section.getByRole("button", { name: "Połącz HamQTH" }).click();
    const submit = section.locator("form").getByRole("button", { name: "Połącz" });
    assert(await submit.isDisabled(), "disabled while empty");
    await section.getByLabel("Nazwa użytkownika").fill("  <img src=x onerror=alert(1)>  ");
    eq(await section.getByLabel("Nazwa użytkownika").getAttribute("maxlength"), "128", "the user name's limit");
    eq(await section.getByLabel("Hasło").getAttribute("maxlength"), "256", "the password's limit");
    await section.getByLabel("Hasło").fill("zle-haslo");
    await submit.click();
    await section.getByText("Nie udało się połączyć z HamQTH: hamqth.com: Wrong user name or password").waitFor();
    eq(await section.getByLabel("Hasło").inputValue(), "", "emptied after a refusal");
    eq(stand.named("set_lookup").map((c) => c.args.request), [
      { command: "set_lookup", provider: "ham_qth", username: "<img src=x onerror=alert(1)>", password: "zle-haslo", verify: true },
    ], "the trimmed name and verify");
    await section.getByLabel("Hasło").fill("dobre");
    await submit.click();
    await section.getByText("Połączono z HamQTH.").waitFor();
    await section.getByText("Połączono jako <img src=x onerror=alert(1)>").waitFor();
    eq(await section.locator("img").count(), 0, "a name is text");

    await section.getByRole("button", { name: "Połącz QRZ" }).click();
    await section.getByLabel("Nazwa użytkownika").fill("sp5abc");
    await section.getByLabel("Hasło").fill("dobre");
    await section.locator("form").getByRole("button", { name: "Połącz" }).click();
    await section.getByText("Katalogi są pytane równolegle. Pierwsza odpowiedź ma pierwszeństwo; druga uzupełnia braki.").waitFor();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert(!stored.includes("dobre") && !stored.includes("zle-haslo"), "no password in web storage");
    await shot(page, "lookup-settings-pl");

    await section.locator('li[data-provider="ham_qth"]').getByRole("button", { name: "Odłącz" }).click();
    await section.getByText("Odłączono HamQTH.").waitFor();
    eq(stand.named("clear_lookup").at(-1).args.request, { command: "clear_lookup", provider: "ham_qth" }, "one provider");
    await finish(t);
  });

  test("lookup: English sweep of the panel and the settings", async () => {
    const t = await open({
      storage: { "kelvorn.language": "en" },
      snapshot: fx.snapshot({ lookup: qrz, lookups: [qrz, ham] }),
      handlers: () => ({
        lookup: () => answer({ profile: profile({ provider: "qrz.com + hamqth.com", incomplete: true }), cached_fields: ["EMAIL"], cache_observed_at: "2026-02-28T08:00:00Z" }),
      }),
    });
    const { page } = t;
    await call(page).fill("DL1ABC");
    await page.locator('aside.context[data-directory="DL1ABC"]').waitFor({ timeout: 5000 });
    await page.getByText("directory lookup 2026-03-01 11:58 UTC").waitFor();
    await sweep(page, "lookup panel");
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await page.locator("#settings-lookup").waitFor();
    await page.getByText("Directories are queried in parallel. The first answer takes priority; the second fills gaps.").waitFor();
    await page.locator('#settings-lookup li[data-provider="qrz"]').getByRole("button", { name: "Change password" }).click();
    await page.getByRole("button", { name: "Save password" }).waitFor();
    await sweep(page, "lookup settings");
    await finish(t);
  });
}
