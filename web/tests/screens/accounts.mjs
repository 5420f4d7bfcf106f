// Screen tests of the confirmation service accounts in Settings (QRZ logbook,
// eQSL, LoTW with the TQSL program), registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil, calls }) {
  const SECTION = { qrz: "#settings-qrz-logbook", eqsl: "#settings-eqsl", lotw: "#settings-lotw" };
  const SET = { qrz: "set_qrz", eqsl: "set_eqsl", lotw: "set_lotw" };

  // The stand-in's account store: set and clear change the lists the next read answers.
  function services(state, lists = {}) {
    state.qrz = lists.qrz ?? fx.settingsQrzAccounts();
    state.eqsl = lists.eqsl ?? fx.settingsEqslAccounts();
    state.lotw = lists.lotw ?? fx.settingsLotwAccounts();
    state.sending = lists.sending ?? fx.settingsLotwSending();
    state.refuse = lists.refuse ?? {};
    const key = (v) => v.trim().toUpperCase();
    const refused = (command) => {
      const why = state.refuse[command];
      if (why) {
        delete state.refuse[command];
        throw new Error(why);
      }
    };
    return {
      configured_hosts: () => fx.hostsWithQrzLogbook(),
      qrz_accounts: () => state.qrz,
      eqsl_accounts: () => state.eqsl,
      lotw_accounts: () => state.lotw,
      lotw_sending: () => {
        refused("lotw_sending");
        return state.sending;
      },
      set_qrz: (r) => {
        refused("set_qrz");
        if (!state.qrz.includes(key(r.call))) state.qrz = [...state.qrz, key(r.call)];
        return null;
      },
      clear_qrz: (r) => {
        state.qrz = state.qrz.filter((c) => c !== r.call);
        return null;
      },
      set_eqsl: (r) => {
        refused("set_eqsl");
        state.eqsl = [...state.eqsl.filter((a) => a.user !== key(r.user)), { user: key(r.user), nickname: r.nickname.trim() }];
        return null;
      },
      clear_eqsl: (r) => {
        state.eqsl = state.eqsl.filter((a) => a.user !== r.user);
        return null;
      },
      set_lotw: (r) => {
        refused("set_lotw");
        state.lotw = [...state.lotw.filter((a) => a.user !== key(r.user)), { user: key(r.user), since: "" }];
        return null;
      },
      clear_lotw: (r) => {
        state.lotw = state.lotw.filter((a) => a.user !== r.user);
        return null;
      },
      set_tqsl: (r) => {
        refused("set_tqsl");
        // The shell swaps the dialog's token back for its path; "" asks for a search.
        const path = r.path === "" ? "" : r.path === state.picked?.selection ? state.picked.path : `unknown token ${r.path}`;
        state.sending = { ...state.sending, chosen: path, tqsl: path === "" ? "/usr/bin/tqsl" : path.endsWith("/tqsl") ? path : null };
        return null;
      },
      pick_tqsl: () => state.picked ?? null,
    };
  }

  const settings = async (page, service) => {
    await page.locator(".nav-item", { hasText: /^(Ustawienia|Settings)$/ }).click();
    const section = page.locator(SECTION[service]);
    await section.waitFor();
    return section;
  };
  const lines = (section) =>
    section.locator("li[data-key]").evaluateAll((l) => l.map((li) => [li.querySelector(".mono").textContent, li.querySelector(".muted").textContent]));
  const requests = (stand, names) => stand.calls.filter((c) => names.includes(c.name)).map((c) => c.args.request);
  // The label of the focused field, once it is the one expected (or the last seen after a while).
  const focused = async (page, expected) => {
    let seen = "";
    await waitUntil(page, async () => (seen = await page.evaluate(() => document.activeElement?.closest("label")?.firstChild?.textContent ?? "")) === expected);
    return seen;
  };

  test("service accounts: the group comes first, a listener's logbook shows only eQSL", async () => {
    const t = await open({ handlers: (state) => services(state) });
    await settings(t.page, "qrz");
    const index = await t.page.locator(".settings-index a").evaluateAll((l) => l.slice(0, 4).map((a) => a.getAttribute("href")));
    eq(index, ["#settings-qrz-logbook", "#settings-eqsl", "#settings-lotw", "#settings-network"], "the group first, before Sieć i urządzenia");
    eq(await t.page.locator("#settings-qrz-logbook-heading").innerText(), "QRZ.com", "the QRZ site label titles its section");
    await finish(t);

    const u = await open({ snapshot: fx.snapshot({ listener: true }), handlers: (state) => services(state) });
    await settings(u.page, "eqsl");
    eq(await u.page.locator("#settings-qrz-logbook, #settings-lotw").count(), 0, "no QRZ or LoTW section");
    eq(u.stand.ownReads("qrz_accounts").length + u.stand.ownReads("lotw_accounts").length + u.stand.ownReads("lotw_sending").length, 0, "nor their reads");
    await finish(u);
  });

  // Per service: what the list shows, then a new account, a change and a removal.
  const ROWS = [
    {
      service: "qrz",
      lines: [["SP5ABC", "Połączony"], ["SP5ABC/P", "Połączony"]],
      callLabel: "Znak dziennika QRZ",
      secret: "Klucz Logbook API",
      blankSecret: "   ",
      fresh: { typed: "sp9new", nickname: null, submit: "Połącz z QRZ.com", sent: { command: "set_qrz", call: "SP9NEW", key: "7Q2F-9K1M-ZX44-PLQA" }, notice: "Połączono dziennik QRZ SP9NEW." },
      change: { key: "SP5ABC/P", submit: "Zapisz nowy klucz", nickname: null },
      clear: { command: "clear_qrz", call: "SP5ABC/P" },
    },
    {
      service: "eqsl",
      lines: [["SP5ABC", "QTH: Dom"], ["SP6XYZ", "Zapisane"]],
      callLabel: "Użytkownik eQSL",
      secret: "Hasło",
      blankSecret: "",
      fresh: { typed: "sp9new", nickname: "Działka", submit: "Dodaj konto eQSL", sent: { command: "set_eqsl", user: "SP9NEW", password: "7Q2F-9K1M-ZX44-PLQA", nickname: "Działka" }, notice: "Zapisano konto eQSL SP9NEW. Hasło sprawdzi pierwsze wysłanie albo pobranie." },
      change: { key: "SP5ABC", submit: "Zapisz zmiany", nickname: "Dom" },
      clear: { command: "clear_eqsl", user: "SP5ABC" },
    },
    {
      service: "lotw",
      lines: [["SP5ABC", "potwierdzenia do 2024-05-03"], ["SP6XYZ", "Zapisane"]],
      callLabel: "Login LoTW",
      secret: "Hasło",
      blankSecret: "",
      fresh: { typed: "sp9new", nickname: null, submit: "Dodaj konto LoTW", sent: { command: "set_lotw", user: "SP9NEW", password: "7Q2F-9K1M-ZX44-PLQA" }, notice: "Zapisano konto LoTW SP9NEW. Hasło sprawdzi pierwsze pobranie." },
      change: { key: "SP6XYZ", submit: "Zapisz zmiany", nickname: null },
      clear: { command: "clear_lotw", user: "SP6XYZ" },
    },
  ];

  test("service accounts: list lines, a new account, a change and a removal, for each service", async () => {
    for (const row of ROWS) {
      const t = await open({ handlers: (state) => services(state) });
      const { page, stand, state } = t;
      const s = await settings(page, row.service);
      const what = (x) => `${row.service}: ${x}`;
      await s.locator("li[data-key]").first().waitFor();
      eq(await lines(s), row.lines, what("the account lines"));
      const list = await s.locator("section").getAttribute("aria-label");
      eq(await s.locator("h4").innerText(), list, what("the list labelled by its title"));

      // The station call SP5ABC has an account: the new form starts empty, on the call field.
      await s.getByRole("button", { name: "+ Dodaj konto" }).click();
      const callField = s.locator("form.service-account-form input").first();
      eq(await callField.inputValue(), "", what("no prefill for a call that has an account"));
      eq(await focused(page, row.callLabel), row.callLabel, what("focus on the call"));
      eq(await s.getByRole("button", { name: "+ Dodaj konto" }).count(), 0, what("no add button while the form is open"));
      await callField.pressSequentially(row.fresh.typed);
      eq(await callField.inputValue(), row.fresh.typed.toUpperCase(), what("upper case while typing"));
      const submit = s.locator("form.service-account-form button[type=submit]");
      eq(await submit.innerText(), row.fresh.submit, what("the new-account button"));
      await s.getByLabel(row.secret).fill(row.blankSecret);
      assert(await submit.isDisabled(), what("disabled without a secret"));
      await s.getByLabel(row.secret).fill("7Q2F-9K1M-ZX44-PLQA");
      if (row.fresh.nickname) await s.getByLabel("QTH nickname (opcjonalnie)").fill(row.fresh.nickname);
      const readsBefore = stand.ownReads(`${row.service}_accounts`).length;
      await submit.click();
      await s.getByText(row.fresh.notice).waitFor();
      eq(requests(stand, [SET[row.service]]), [row.fresh.sent], what("one set request, fields as typed"));
      await calls(page, () => stand.ownReads(`${row.service}_accounts`).length, readsBefore + 1, what("the list read again"));
      eq(await s.locator("form.service-account-form").count(), 0, what("the form closed"));
      await s.locator(`li[data-key="SP9NEW"]`).waitFor();

      // Changing: the key shown and fixed, the change button of that line disabled.
      const line = s.locator(`li[data-key="${row.change.key}"]`);
      await line.getByRole("button", { name: "Zmień" }).click();
      eq(await callField.inputValue(), row.change.key, what("the account's key"));
      assert(await callField.isDisabled(), what("the key cannot be edited"));
      assert(await line.getByRole("button", { name: "Zmień" }).isDisabled(), what("its change button disabled"));
      eq(await submit.innerText(), row.change.submit, what("the change button"));
      eq(await focused(page, row.secret), row.secret, what("focus on the secret"));
      if (row.change.nickname) eq(await s.getByLabel("QTH nickname (opcjonalnie)").inputValue(), row.change.nickname, what("the nickname prefilled"));
      eq(await s.getByText(row.fresh.notice).count(), 0, what("opening the form clears the notice"));

      // Removing the account whose form is open closes the form.
      await s.getByRole("button", { name: `Odłącz ${row.change.key}`, exact: true }).click();
      await s.locator(`li[data-key="${row.change.key}"]`).waitFor({ state: "detached" });
      eq(await s.locator("form.service-account-form").count(), 0, what("the form closed with its account"));
      eq(requests(stand, [row.clear.command]), [row.clear], what("the clear request names the key"));
      eq(state[row.service].length, 2, what("two accounts left"));
      await finish(t);
    }
  });

  test("service accounts: no account prefills the station call; a failure keeps the form; the gate's refusal", async () => {
    const t = await open({ handlers: (state) => services(state, { qrz: [] }) });
    const { page, stand, state } = t;
    const s = await settings(page, "qrz");
    await s.getByText("Nie połączono").waitFor();
    await s.getByRole("button", { name: "Połącz", exact: true }).click();
    eq(await s.getByLabel("Znak dziennika QRZ").inputValue(), "SP5ABC", "the station call");
    eq(await focused(page, "Klucz Logbook API"), "Klucz Logbook API", "focus on the key");
    eq(await s.getByLabel("Klucz Logbook API").getAttribute("placeholder"), "XXXX-XXXX-XXXX-XXXX", "the key's form");
    await s.getByText("Na logbook.qrz.com, w ustawieniach dziennika. Wymaga abonamentu QRZ XML lub wyższego. Znak z /P ma osobny dziennik i osobny klucz.").waitFor();
    await s.getByLabel("Klucz Logbook API").fill("ZLY-KLUCZ");
    const reads = stand.ownReads("qrz_accounts").length;
    const held = stand.hold("set_qrz");
    await s.getByRole("button", { name: "Połącz z QRZ.com" }).click();
    await s.getByText("Łączenie z QRZ…").waitFor();
    assert(await s.getByLabel("Klucz Logbook API").isDisabled(), "fields disabled while working");
    assert(await page.locator("#settings-eqsl button").first().isDisabled(), "the other sections wait for the page");
    held.stop();
    await held.release(0, { ok: false, error: "QRZ logbook: invalid api key" });
    await s.getByRole("alert").filter({ hasText: "QRZ logbook: invalid api key" }).waitFor();
    eq(await s.getByLabel("Klucz Logbook API").inputValue(), "ZLY-KLUCZ", "a failed submit keeps the key in its field");
    await calls(page, () => stand.ownReads("qrz_accounts").length, reads + 1, "the list read again after the failure");
    eq(state.qrz, [], "nothing stored");

    // A change refused by the page's runner: TQSL's dialog answers while QRZ's change runs.
    state.picked = fx.pickedTqsl("/opt/tqsl/bin/tqsl");
    const dialog = stand.hold("pick_tqsl");
    const connecting = stand.hold("set_qrz");
    const l = page.locator(SECTION.lotw);
    await l.getByRole("button", { name: "Wybierz…" }).click();
    await s.getByRole("button", { name: "Połącz z QRZ.com" }).click();
    await s.getByText("Łączenie z QRZ…").waitFor();
    await dialog.release(0, { ok: true, value: state.picked });
    await l.getByRole("alert").filter({ hasText: "Operacja jest już w toku." }).waitFor();
    eq(stand.named("set_tqsl").length, 0, "the refused change sent nothing");
    connecting.stop();
    await connecting.release(0, { ok: true, value: null });
    await s.getByText("Połączono dziennik QRZ SP5ABC.").waitFor();
    await finish(t);
  });

  test("service accounts: the cursor stays put while a call is upper-cased", async () => {
    const t = await open({ handlers: (state) => services(state, { lotw: [] }) });
    const s = await settings(t.page, "lotw");
    await s.getByRole("button", { name: "Połącz", exact: true }).click();
    const field = s.getByLabel("Login LoTW");
    await field.fill("DL1XYZ");
    await field.evaluate((el) => el.setSelectionRange(2, 2));
    await field.pressSequentially("sp5abc");
    eq(await field.inputValue(), "DLSP5ABC1XYZ", "typed into the middle, in upper case");
    eq(await field.evaluate((el) => [el.selectionStart, el.selectionEnd]), [8, 8], "the cursor after the typed text");
    await field.evaluate((el) => el.setSelectionRange(0, 2));
    await field.pressSequentially("ß");
    eq(await field.inputValue(), "ßSP5ABC1XYZ", "a letter outside ASCII stays as typed");
    eq(await field.evaluate((el) => el.selectionStart), 1, "and the cursor stays after it");
    await finish(t);
  });

  // The TQSL block: what each way of saving sends and what shows after.
  const TQSL = [
    {
      what: "a typed path is refused in the page",
      act: async (l) => {
        await l.getByLabel("Program TQSL (puste — szukaj samemu)").fill("/home/op/tqsl");
        await l.getByRole("button", { name: "Zapisz", exact: true }).click();
      },
      shows: "Wybierz plik lub folder ponownie w oknie systemowym.",
      sent: [],
    },
    {
      what: "an emptied field asks the back end to look for TQSL",
      sending: fx.settingsLotwSending({ chosen: "/opt/old/tqsl", tqsl: "/opt/old/tqsl" }),
      act: async (l) => {
        await l.getByLabel("Program TQSL (puste — szukaj samemu)").fill("");
        await l.getByRole("button", { name: "Zapisz", exact: true }).click();
      },
      shows: "TQSL: /usr/bin/tqsl",
      sent: [{ command: "set_tqsl", path: "" }],
      field: "",
    },
    {
      what: "a cancelled dialog sends nothing",
      act: async (l) => l.getByRole("button", { name: "Wybierz…" }).click(),
      sent: [],
      field: "",
    },
    {
      what: "a picked file goes as its token and is saved at once",
      picked: fx.pickedTqsl("/opt/tqsl/bin/tqsl"),
      act: async (l) => l.getByRole("button", { name: "Wybierz…" }).click(),
      shows: "TQSL: /opt/tqsl/bin/tqsl",
      sent: [{ command: "set_tqsl", path: "tqsl-token-18" }],
      field: "/opt/tqsl/bin/tqsl",
    },
    {
      what: "a picked file that is no TQSL",
      picked: fx.pickedTqsl("/opt/tqsl/bin/other"),
      act: async (l) => l.getByRole("button", { name: "Wybierz…" }).click(),
      shows: "Nie ma TQSL pod tą ścieżką.",
      sent: [{ command: "set_tqsl", path: "tqsl-token-19" }],
      hint: "Nie znaleziono TQSL — programu ARRL, który podpisuje i wysyła łączności do LoTW. Zainstaluj go ze strony ARRL albo wskaż, gdzie jest.",
    },
  ];

  test("service accounts: the TQSL block's saves, a failed read hides it", async () => {
    for (const row of TQSL) {
      const t = await open({
        handlers: (state) => {
          const h = services(state, { sending: row.sending });
          state.picked = row.picked;
          return h;
        },
      });
      const { page, stand } = t;
      const l = await settings(page, "lotw");
      await l.getByText(/^Do wysyłania łączności do LoTW kelvorn używa TQSL: /).waitFor();
      eq(await l.getByLabel("Program TQSL (puste — szukaj samemu)").getAttribute("placeholder"), "/usr/bin/tqsl", `${row.what}: the placeholder`);
      const sendings = stand.ownReads("lotw_sending").length;
      eq(stand.ownReads("lotw_sending").map((c) => c.args.request), [{ command: "lotw_sending" }], `${row.what}: read without a selection`);
      await row.act(l);
      if (row.shows) await l.getByText(row.shows, { exact: true }).waitFor();
      else await calls(page, () => stand.named("pick_tqsl").length, 1, `${row.what}: the dialog asked`);
      for (const c of stand.named("pick_tqsl")) eq(c.args.hamlib, false, `${row.what}: the dialog for TQSL`);
      eq(requests(stand, ["set_tqsl"]), row.sent, `${row.what}: what was sent`);
      if (row.sent.length) await calls(page, () => stand.ownReads("lotw_sending").length, sendings + 1, `${row.what}: read again`);
      if (row.field !== undefined) eq(await l.getByLabel("Program TQSL (puste — szukaj samemu)").inputValue(), row.field, `${row.what}: the field`);
      if (row.hint) await l.getByText(row.hint).waitFor();
      await finish(t);
    }

    // Every read fails: the status chip reads the same list, and a one-time refusal could meet its read instead.
    const failing = () => {
      throw new Error("database is locked");
    };
    const u = await open({ handlers: (state) => ({ ...services(state), lotw_sending: failing }) });
    const l = await settings(u.page, "lotw");
    await l.locator("li[data-key]").first().waitFor();
    await calls(u.page, () => u.stand.ownReads("lotw_sending").length, 1, "one read");
    eq(await l.locator(".tqsl-block").count(), 0, "a failed read hides the block");
    eq(await l.getByRole("alert").count(), 0, "and shows no failure");
    await finish(u);
  });

  test("service accounts: a typed secret reaches only its set request", async () => {
    const SECRET = "Ą€-tajne-7Q2F";
    const messages = [];
    const t = await open({
      handlers: (state) => services(state, { qrz: [], eqsl: [], lotw: [], refuse: { set_qrz: "QRZ logbook: invalid api key", set_eqsl: "eQSL: busy", set_lotw: "LoTW: busy" } }),
    });
    const { page, stand } = t;
    page.on("console", (m) => messages.push(m.text()));
    for (const service of ["qrz", "eqsl", "lotw"]) {
      const s = await settings(page, service);
      await s.getByRole("button", { name: "Połącz", exact: true }).click();
      const field = s.locator("input[type=password]");
      eq(await field.getAttribute("autocomplete"), service === "qrz" ? "off" : "new-password", `${service}: the secret field's autocompletion`);
      await field.fill(SECRET);
      await s.locator("form.service-account-form button[type=submit]").click();
      await s.getByRole("alert").waitFor();
      await s.locator("form.service-account-form button[type=submit]").click();
      await s.locator("form.service-account-form").waitFor({ state: "detached" });
      await s.locator("li[data-key]").waitFor();
    }
    const seen = await page.evaluate((secret) => {
      const found = [];
      for (const store of [localStorage, sessionStorage])
        for (let i = 0; i < store.length; i++) if ((store.key(i) + store.getItem(store.key(i))).includes(secret)) found.push("storage");
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent.includes(secret)) found.push("text");
      for (const el of document.querySelectorAll("*")) {
        for (const a of el.attributes) if (a.value.includes(secret)) found.push(`attribute ${a.name}`);
        if ("value" in el && typeof el.value === "string" && el.value.includes(secret)) found.push("field");
      }
      return found;
    }, SECRET);
    eq(seen, [], "no storage, text, attribute or field holds the secret");
    eq(messages.filter((m) => m.includes(SECRET)), [], "no console message holds it");
    const holding = stand.calls.filter((c) => c.raw.includes(SECRET)).map((c) => c.name);
    eq(holding, ["set_qrz", "set_qrz", "set_eqsl", "set_eqsl", "set_lotw", "set_lotw"], "only the set requests carry it");
    await finish(t);
  });

  test("service accounts: Polish light and English dark, with every text translated", async () => {
    const t = await open({ handlers: (state) => services(state, { sending: fx.settingsLotwSending({ tqsl: null, chosen: "" }) }) });
    const q = await settings(t.page, "qrz");
    await q.locator("li[data-key]").first().waitFor();
    await t.page.locator(SECTION.lotw).getByText(/^Nie znaleziono TQSL/).waitFor();
    await q.getByRole("button", { name: "+ Dodaj konto" }).click();
    await shot(t.page, "settings-confirmations-pl-light");
    await finish(t);

    const u = await open({ storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" }, dark: true, handlers: (state) => services(state) });
    const { page } = u;
    for (const service of ["qrz", "eqsl", "lotw"]) {
      const s = await settings(page, service);
      await s.locator("li[data-key]").first().waitFor();
      await s.getByRole("button", { name: "+ Add account" }).click();
      await s.locator("form.service-account-form").waitFor();
    }
    await page.locator(SECTION.qrz).getByText("On logbook.qrz.com, in the logbook's settings. Needs a QRZ XML subscription or higher. A /P callsign has its own logbook and its own key.").waitFor();
    await page.locator(SECTION.lotw).getByText("kelvorn sends contacts to LoTW with TQSL: /usr/bin/tqsl").waitFor();
    await page.locator(SECTION.eqsl).getByText("QTH: Dom").waitFor();
    await sweep(page, "confirmation service accounts");
    await page.locator(SECTION.qrz).scrollIntoViewIfNeeded();
    await shot(page, "settings-confirmations-en-dark");
    await finish(u);
  });
}
