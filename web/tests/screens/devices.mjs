// Screen tests of device networking: the Devices page and its cards, revocation
// and renaming, the pairing panel on both sides, the sync chip and menu, the
// network settings and automatic sync; registered by run.mjs with its helpers.
// Every timer runs on the page's fake clock.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { envelopeError, envelopeOk } from "../../src/wire.js";

export function register({ test, open, finish, eq, assert, fx, shot, artifacts, waitUntil, calls, until, goneOut }) {
  const T0 = Date.parse("2026-03-01T12:00:00Z") / 1000; // the page clock's start, Unix seconds
  const ME = fx.DEVICE;
  const OTHER = "6f1c2b1e-7a43-4c4e-9a57-3d7f2f0e9b11";
  const THIRD = "9b0a7d34-52e1-4b0f-8f3a-0c6e5d4a3b21";
  const sync = (s = {}) => ({ ok: true, checked_at: 0, error: null, confirmed_at: null, pending: 0, ...s });
  const dev = (id, name, over = {}) => ({ device: { id, name }, address: null, internet_route: false, revoked: false, hidden: false, sync: null, ...over });
  const self = (over = {}) => dev(ME, "Laptop", { sync: sync({ checked_at: T0 - 60, confirmed_at: T0 - 60 }), ...over });
  const withDevices = (devices, over = {}) => fx.snapshot({ devices, ...over });

  /** Every call the page made so far has reached the stand-in once this returns. */
  const flush = (page) => page.evaluate(() => window.kelvornShell.invoke("configured_hosts"));
  const waitCalls = (page, count, n, what) => calls(page, count, n, what, () => flush(page));
  /** A new snapshot from the back end, read after its change signal. */
  async function push(t, snapshot) {
    // A read that an earlier step set off is counted before the change, not taken for its read.
    await flush(t.page);
    t.state.snapshot = snapshot;
    const reads = t.stand.named("snapshot").length;
    await t.page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    await t.page.clock.runFor(150);
    // The window's focus event feeds the same 100 ms debounce, and one that arrives late starts it
    // over: the read, and all that waits for the snapshot, would then come after the steps below.
    await goneOut(t.page, () => t.stand.named("snapshot").length, reads + 1, "the pushed snapshot is read", 1000);
    await t.page.clock.runFor(50);
    await flush(t.page);
  }
  const sent = (stand, name) =>
    stand.named(name).map((c) => {
      const { command, ...rest } = c.args.request;
      return rest;
    });
  const answering = (state) => () => state.snapshot;
  async function devicesPage(opts) {
    const t = await open({ ...opts, handlers: (state) => ({ find_pairing: () => [], ...(opts.handlers?.(state) ?? {}) }) });
    await t.page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await t.page.keyboard.press("Control+K");
    await t.page.locator(".palette-input").fill(opts.english ? "Devices" : "Urządzenia");
    await t.page.keyboard.press("Enter");
    await t.page.locator(".devices-page").waitFor();
    return t;
  }
  const card = (page, id) => page.locator(`.device-card[data-device="${id}"]`);

  // ---- the Devices page, one row per snapshot, in both languages -------------------
  const confirmedOld = T0 - 3 * 86400;
  const rows = [
    {
      name: "a replaced device",
      devices: [
        self(),
        dev(OTHER, "Stary laptop", { address: "192.168.1.30:7355", sync: sync({ checked_at: confirmedOld, confirmed_at: confirmedOld }) }),
        dev(THIRD, "Nowy laptop", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 120, confirmed_at: T0 - 120, answered_at: T0 - 120 }) }),
      ],
      checks: [
        [OTHER, ["Zastąpione", "Pod adresem tego urządzenia odpowiada teraz „Nowy laptop”", "Odłącz starą pozycję"], ["Replaced", "“Nowy laptop” now answers at this device's address", "Disconnect the old entry"]],
        [THIRD, ["Aktualne"], ["Up to date"]],
      ],
      chip: ["Wszystkie urządzenia aktualne", "All devices up to date"],
    },
    {
      name: "a failing device, automatic sync on",
      devices: [self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: false, checked_at: T0 - 30, error: "connection refused" }) })],
      checks: [
        [OTHER, ["Czeka", "Ostatnia próba połączenia nie powiodła się · ponowimy automatycznie", "connection refused"], ["Waiting", "The last connection attempt failed · will retry automatically", "connection refused"]],
      ],
      // Never reached since the start: what it holds is not known here.
      chip: ["Czeka na połączenie z: Stacja", "Waiting to reach: Stacja"],
    },
    {
      // Up to date as far as this device knows, but the peer may hold changes for it.
      name: "a peer that answered, not reached since",
      devices: [self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: false, checked_at: T0 - 30, confirmed_at: T0 - 600, answered_at: T0 - 600, error: "connection refused" }) })],
      chip: ["Brak połączenia z: Stacja", "Could not reach: Stacja"],
    },
    {
      // Confirmed before this start and not heard from since: no claim that it is up to date.
      name: "a confirmed peer not heard from since the start",
      devices: [self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: false, checked_at: 0, confirmed_at: T0 - 600 }) })],
      checks: [[OTHER, ["Aktualne", "Od uruchomienia programu to urządzenie jeszcze się nie połączyło."], ["Up to date", "This device has not been in touch since the program started."]]],
      chip: ["Czeka na połączenie z: Stacja", "Waiting to reach: Stacja"],
    },
    {
      name: "two peers, both answered since the start",
      devices: [
        self(),
        dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 3600, confirmed_at: T0 - 3600, answered_at: T0 - 3600 }) }),
        dev(THIRD, "Biuro", { address: "192.168.1.31:7355", sync: sync({ checked_at: T0 - 20, confirmed_at: T0 - 20, answered_at: T0 - 20 }) }),
      ],
      absent: [[OTHER, ["Od uruchomienia programu"], ["since the program started"]]],
      chip: ["Wszystkie urządzenia aktualne", "All devices up to date"],
    },
    {
      // The routes tried, each with why in words; the full chain behind a fold.
      name: "a failed attempt over both routes",
      devices: [
        self(),
        dev(OTHER, "Stacja", {
          address: "192.168.1.30:7355",
          internet_route: true,
          sync: sync({
            ok: false,
            checked_at: T0 - 30,
            error: "Connection refused · relay stream timed out",
            routes: [
              { route: "lan", address: "192.168.1.30:7355", reason: "nothing takes connections at this address" },
              { route: "internet", address: null, reason: "nothing answered through the relay in time" },
            ],
          }),
        }),
      ],
      prefs: { internet: true },
      checks: [
        [
          OTHER,
          ["Ostatnia próba połączenia nie powiodła się · ponowimy automatycznie", "Sieć lokalna (192.168.1.30:7355): nothing takes connections at this address", "Internet: nothing answered through the relay in time", "Szczegóły techniczne"],
          ["The last connection attempt failed · will retry automatically", "Local network (192.168.1.30:7355): nothing takes connections at this address", "Internet: nothing answered through the relay in time", "Technical details"],
        ],
      ],
      chip: ["Czeka na połączenie z: Stacja", "Waiting to reach: Stacja"],
    },
    {
      // What is missing first, then what helps; never "press Synchronise" for what pressing it just met.
      name: "a device with no known address",
      devices: [self(), dev(OTHER, "Stacja", { sync: sync({ ok: false, checked_at: T0 - 30, error: "No known address for this device." }) })],
      checks: [
        [
          OTHER,
          ["Nie znamy adresu tego urządzenia. Połączymy się z nim, gdy ogłosi się w tej sieci albo samo połączy się z tym komputerem. Jeśli znasz jego adres, wpisz go w „Szczegółach połączenia”."],
          ["No address is known for this device. It will be reached when it announces itself on this network or connects to this computer. If you know its address, enter it under “Connection details”."],
        ],
      ],
      absent: [[OTHER, ["Ostatnia próba", "Synchronizuj”", "No known address"], ["The last connection attempt", "Synchronise”", "No known address"]]],
      chip: ["Czeka na połączenie z: Stacja", "Waiting to reach: Stacja"],
    },
    {
      name: "an Internet-only failing device, the Internet on",
      devices: [self(), dev(OTHER, "Biuro", { internet_route: true, sync: sync({ ok: false, checked_at: T0 - 30, error: "relay timed out" }) })],
      prefs: { internet: true },
      checks: [[OTHER, ["Ostatnia próba połączenia nie powiodła się · ponowimy automatycznie"], ["The last connection attempt failed · will retry automatically"]]],
    },
    {
      name: "an Internet-only failing device, the Internet off",
      devices: [self(), dev(OTHER, "Biuro", { internet_route: true, sync: sync({ ok: false, checked_at: T0 - 30, error: "relay timed out" }) })],
      prefs: { internet: false },
      checks: [[OTHER, ["Ostatnia próba połączenia nie powiodła się · użyj „Synchronizuj”"], ["The last connection attempt failed · use “Synchronise”"]]],
    },
    {
      // Not receiving itself, this device still reaches the peer it knows.
      name: "a known peer while nothing listens here",
      devices: [self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: true, checked_at: T0 - 60, confirmed_at: T0 - 60 }) })],
      over: { lan_address: null, relayed_address: null },
      page: [
        ["Synchronizuj urządzenia", "Połącz w sieci lokalnej"],
        ["Synchronise devices", "Connect on the local network"],
      ],
    },
    {
      name: "a failing device, automatic sync off",
      devices: [self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: false, checked_at: T0 - 30, error: "timed out" }) })],
      prefs: { enabled: false },
      checks: [[OTHER, ["Ostatnia próba połączenia nie powiodła się · użyj „Synchronizuj”"], ["The last connection attempt failed · use “Synchronise”"]]],
      page: [["Automatyczne wysyłanie jest wyłączone."], ["Automatic sending is off."]],
    },
    {
      name: "a revoked device and a hidden one",
      devices: [
        self(),
        dev(OTHER, "Stary", { revoked: true }),
        dev(THIRD, "Schowany", { revoked: true, hidden: true }),
      ],
      checks: [[OTHER, ["Odłączone", "Odłączone · synchronizacja wyłączona", "Ukryj z listy"], ["Disconnected", "Disconnected · sync off", "Hide from the list"]]],
      page: [["Ukryte urządzenia (1)", "Urządzenia: 1"], ["Hidden devices (1)", "Devices: 1"]],
    },
    {
      name: "a detached device",
      devices: [self({ revoked: true }), dev(OTHER, "Stacja", { address: "192.168.1.30:7355" })],
      page: [
        ["Ten komputer jest odłączony od dziennika.", "Urządzenie odłączone"],
        ["This computer is disconnected from the log.", "Device disconnected"],
      ],
      chip: ["Urządzenie odłączone", "Device disconnected"],
    },
    {
      name: "no other device",
      devices: [self()],
      page: [
        ["Nie dodano jeszcze innych urządzeń", "Dodaj drugi komputer, aby mieć na nim ten sam dziennik.", "Pokaż kod parowania", "Odbieranie w sieci lokalnej"],
        ["No other devices added yet", "Add a second computer to have the same log on it.", "Show pairing code", "Receiving on the local network"],
      ],
      chip: ["Zapis na tym komputerze", "Saved on this computer"],
    },
  ];
  for (const row of rows)
    for (const english of [false, true])
      test(`devices: ${row.name} (${english ? "English" : "Polish"})`, async () => {
        const prefs = { ...fx.snapshot().sync_preferences, ...(row.prefs ?? {}) };
        const t = await devicesPage({
          snapshot: withDevices(row.devices, { sync_preferences: prefs, ...(row.over ?? {}) }),
          storage: english ? { "kelvorn.language": "en" } : undefined,
          english,
        });
        const { page } = t;
        for (const [id, pl, en] of row.checks ?? []) {
          const text = await card(page, id).innerText();
          for (const want of english ? en : pl) assert(text.replace(/\s+/g, " ").includes(want), `${row.name}: card ${id} shows "${want}" in:\n${text}`);
        }
        for (const [id, pl, en] of row.absent ?? []) {
          const text = await card(page, id).innerText();
          for (const unwanted of english ? en : pl) assert(!text.includes(unwanted), `${row.name}: card ${id} does not show "${unwanted}" in:\n${text}`);
        }
        const whole = (await page.locator(".devices-page").innerText()).replace(/\s+/g, " ");
        for (const want of (row.page ?? [[], []])[english ? 1 : 0]) assert(whole.includes(want), `${row.name}: the page shows "${want}" in:\n${whole}`);
        if (row.chip) eq(await page.locator(".sync-label").innerText(), row.chip[english ? 1 : 0], `${row.name}: the chip`);
        if (row.name === "a replaced device" && !english) await shot(page, "devices-replaced");
        if (row.name === "a failed attempt over both routes" && english) await shot(page, "devices-failed-routes");
        await finish(t);
      });

  // ---- revocation -------------------------------------------------------------------
  test("devices: revocation warns with the last confirmation, sends the name, closes only on success", async () => {
    const confirmed = T0 - 86400;
    let refuse = true;
    const t = await devicesPage({
      snapshot: withDevices([
        self(),
        dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ checked_at: confirmed, confirmed_at: confirmed }) }),
        dev(THIRD, "Nigdy", { address: "192.168.1.31:7355" }),
      ]),
      handlers: (state) => ({
        revoke: () => {
          if (refuse) throw new Error("nie można odwołać dostępu urządzenia");
          return state.snapshot;
        },
      }),
    });
    const { page, stand } = t;
    const local = new Date(confirmed * 1000);
    const two = (n) => String(n).padStart(2, "0");
    const when = `${local.getFullYear()}-${two(local.getMonth() + 1)}-${two(local.getDate())} ${two(local.getHours())}:${two(local.getMinutes())}`;

    await card(page, THIRD).getByText("Szczegóły połączenia").click();
    await card(page, THIRD).getByRole("button", { name: "Odłącz urządzenie" }).click();
    await page.getByText("Nigdy nie potwierdzono wymiany z tym komputerem.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Anuluj" }).click();

    await card(page, OTHER).getByText("Szczegóły połączenia").click();
    await card(page, OTHER).getByRole("button", { name: "Odłącz urządzenie" }).click();
    await page.getByText(`Ostatnio potwierdzono, że ten komputer miał ten sam dziennik: ${when}.`, { exact: false }).waitFor();
    await page.getByRole("button", { name: "Tak, odłącz" }).click();
    await page.locator(".revoke-dialog").getByText("nie można odwołać dostępu urządzenia").waitFor();
    eq(await page.locator(".revoke-dialog").count(), 1, "a refusal keeps the question open");
    refuse = false;
    await page.getByRole("button", { name: "Tak, odłącz" }).click();
    await page.locator(".revoke-dialog").waitFor({ state: "detached" });
    eq(sent(stand, "revoke"), [{ device: OTHER, name: "Stacja" }, { device: OTHER, name: "Stacja" }], "revoke with the id and the current name");
    await finish(t);
  });

  // ---- rename in place ----------------------------------------------------------------
  test("devices: rename by Enter and by leaving the field; Escape, empty and unchanged send nothing; a refusal beside the field", async () => {
    const t = await devicesPage({
      snapshot: withDevices([self()]),
      handlers: (state) => ({
        rename_device: (r) => {
          if (r.name.length > 20) throw new Error("nazwa urządzenia jest za długa");
          return state.snapshot;
        },
      }),
    });
    const { page, stand } = t;
    const name = () => card(page, ME).locator(".device-name").first();
    const input = () => card(page, ME).locator(".device-name-input");
    const steps = [
      ["  Shack  ", "Enter"],
      ["Laptop", "Enter"],
      ["   ", "Enter"],
      ["Anulowane", "Escape"],
      ["Polowy", "blur"],
    ];
    for (const [text, how] of steps) {
      await name().click();
      await input().fill(text);
      if (how === "blur") await page.locator(".devices-count").click();
      else await input().press(how);
      await input().waitFor({ state: "detached" });
    }
    await waitCalls(page, () => stand.named("rename_device").length, 2, "only the changed, non-empty names go out");
    eq(sent(stand, "rename_device"), [{ name: "Shack" }, { name: "Polowy" }], "trimmed names, Escape cancelled");
    await name().click();
    await input().fill("ł".repeat(70));
    eq([...(await input().inputValue())].length, 64, "at most 64 characters");
    await input().press("Enter");
    await card(page, ME).getByRole("alert").getByText("nazwa urządzenia jest za długa").waitFor();
    await finish(t);
  });

  // ---- the host's pairing panel ---------------------------------------------------------
  const pairing = (over = {}) => ({ code: "12345678", addresses: ["192.168.1.20:7355"], attempts_remaining: 5, open_seconds: 120, pending: null, asking: null, failed: null, ...over });
  test("devices: host pairing — a pending request is answered either way", async () => {
    const t = await devicesPage({
      snapshot: withDevices([self()], { pairing: pairing({ pending: { number: "", device: { id: OTHER, name: "Biuro" } } }) }),
      handlers: (state) => ({ answer_pairing: answering(state) }),
    });
    const { page, stand } = t;
    await page.getByText("podało poprawny kod i prosi o dostęp do dziennika.", { exact: false }).waitFor();
    assert((await page.locator(".pairing-pending").innerText()).includes("Biuro"), "the requesting device's name");
    await page.getByRole("button", { name: "Odrzuć" }).click();
    await page.getByRole("button", { name: "Dodaj to urządzenie" }).click();
    await waitCalls(page, () => stand.named("answer_pairing").length, 2, "two answers");
    eq(sent(stand, "answer_pairing"), [{ accept: false }, { accept: true }], "refuse, then add");
    await finish(t);
  });

  test("devices: host pairing — used up while the window counts; the countdown runs out; the snapshot is read after the window", async () => {
    const t = await devicesPage({ snapshot: withDevices([self()], { pairing: pairing({ attempts_remaining: 0 }) }), handlers: (state) => ({ open_pairing: answering(state) }) });
    const { page, stand } = t;
    await page.getByText("Wykorzystano limit prób. Pokaż nowy kod.").waitFor();
    await push(t, withDevices([self()], { pairing: pairing({ open_seconds: 3 }) }));
    // The countdown starts once the page has taken the new status in, which on
    // a loaded machine can come after push's steps of page time: a few more
    // steps, each far inside the first second, until it shows.
    await until(page, page.getByText("Ważny jeszcze 0 min 3 s.", { exact: false }), 20, 600);
    const reads = stand.named("snapshot").length;
    await page.clock.runFor(1000);
    await page.getByText("Ważny jeszcze 0 min 2 s.", { exact: false }).waitFor();
    await page.clock.runFor(2100);
    await page.getByText("Kod wygasł.", { exact: false }).waitFor();
    eq(stand.named("snapshot").length, reads, "no read before open_seconds + 1");
    await page.clock.runFor(1000);
    // A read the window's late focus set off gives a new status, which starts the wait over.
    await goneOut(page, () => stand.named("snapshot").length, reads + 1, "one read at open_seconds + 1", 500);
    await waitCalls(page, () => stand.named("snapshot").length, reads + 1, "one read at open_seconds + 1");
    await finish(t);
  });

  test("devices: host pairing — the QR code gives the exact link; the Internet invitation is copied and mailed", async () => {
    const link = "kelvorn:pair?c=12345678&n=Laptop+%26+%C5%82%C3%B3d%C5%BA&a=192.168.1.20%3A7355&a=10.0.0.5%3A7355";
    const t = await devicesPage({
      snapshot: withDevices([self()], {
        device: { id: ME, name: "Laptop & łódź" },
        pairing: pairing({ addresses: ["192.168.1.20:7355", "10.0.0.5:7355"] }),
        relayed_address: "kelvorn-relay:abc123",
        logbook: "Główny",
      }),
      handlers: () => ({ open_invite_mail: () => null }),
    });
    const { page, stand } = t;
    await page.evaluate(() => {
      const stub = { writeText: async (text) => void (window.__copied = text) };
      Object.defineProperty(Navigator.prototype, "clipboard", { configurable: true, get: () => stub });
    });
    const qr = page.locator(".pairing-qr");
    await qr.waitFor();
    const box = await qr.boundingBox();
    eq([Math.round(box.width), Math.round(box.height)], [200, 200], "200 pixels");
    const file = join(artifacts, "devices-pairing-qr.png");
    await qr.screenshot({ path: file });
    if (existsSync("/usr/bin/zbarimg")) {
      const decoded = execFileSync("/usr/bin/zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
      eq(decoded, link, "the decoded QR code");
    } else if (process.env.CI) {
      throw new Error("no zbarimg (install zbar-tools: scripts/install-deps)");
    } else {
      console.log("     (no zbarimg: the QR code is not decoded)");
    }
    await page.getByRole("button", { name: "Kopiuj zaproszenie" }).click();
    await page.clock.runFor(100);
    await page.getByRole("button", { name: "Skopiowano" }).waitFor();
    eq(await page.evaluate(() => window.__copied), "kelvorn-relay:abc123", "the relayed address copied");
    await page.getByRole("button", { name: "E-mail" }).click();
    await waitCalls(page, () => stand.named("open_invite_mail").length, 1, "one mail");
    const mail = stand.named("open_invite_mail")[0].args;
    eq([mail.invitation, mail.logbook], ["kelvorn-relay:abc123", "Główny"], "open_invite_mail's arguments");
    await shot(page, "devices-host-pairing");
    await push(t, withDevices([self()], { pairing: pairing(), relayed_address: null }));
    await page.getByText("Żeby zaprosić komputer spoza tej sieci, włącz Internet w synchronizacji.").waitFor();
    await finish(t);
  });

  // ---- the joiner ------------------------------------------------------------------------
  const joining = (pairingOver = {}) =>
    fx.snapshot({ collection: null, devices: [], logbook: null, pairing: pairing({ code: null, addresses: [], open_seconds: null, ...pairingOver }) });
  // A page of a context in the background may count as hidden: these pages show.
  const shown = [() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" })];
  async function joiner(opts = {}) {
    const t = await open({
      snapshot: opts.snapshot ?? joining(),
      ready: "first",
      init: shown,
      handlers: (state) => ({ request_pairing: answering(state), ...(opts.handlers?.(state) ?? {}) }),
    });
    await t.page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    return t;
  }
  const A = { name: "Stacja", address: "192.168.1.20:7355" };
  const B = { name: "Biuro", address: "192.168.1.21:7355" };

  test("devices: joiner search — one call at a time, the next 4 s after, none while hidden, one on return; the list kept for 20 s", async () => {
    const t = await joiner();
    const { page, stand } = t;
    const held = stand.hold("find_pairing");
    await page.getByRole("button", { name: "Przejdź do parowania" }).click();
    await page.clock.runFor(100);
    await goneOut(page, held.count, 1, "the search starts at once", 900);
    await waitCalls(page, held.count, 1, "the search starts at once");
    await page.clock.runFor(10_000);
    await waitCalls(page, held.count, 1, "one call in flight");
    await held.release(0, envelopeOk([A]));
    await page.getByRole("combobox").waitFor();
    await page.clock.runFor(3900);
    await waitCalls(page, held.count, 1, "not before 4 s");
    await page.clock.runFor(200);
    await goneOut(page, held.count, 2, "the next 4 s after the answer", 400);
    await waitCalls(page, held.count, 2, "the next 4 s after the answer");
    // An empty answer at about 4 s after the list came keeps it.
    await held.release(1, envelopeOk([]));
    // The next wait starts once the answer and the snapshot read after it have landed.
    await flush(page);
    await page.clock.runFor(4100);
    await goneOut(page, held.count, 3, "the third search", 500);
    await waitCalls(page, held.count, 3, "the third search");
    eq(await page.getByRole("combobox").count(), 1, "an early empty answer keeps the list");
    // Hidden: the answer comes, no next search until the page shows again.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.runFor(13_000); // 21 s after the list came
    await held.release(2, envelopeOk([]));
    await page.getByText("Nie znaleziono urządzeń.", { exact: false }).waitFor();
    await page.clock.runFor(10_000);
    await waitCalls(page, held.count, 3, "none while hidden");
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await waitCalls(page, held.count, 4, "one at once on return");
    await held.release(3, envelopeError("Network is unreachable"));
    await page.getByRole("alert").getByText("Nie udało się wyszukać urządzeń.", { exact: false }).waitFor();
    held.stop();
    await finish(t);
  });

  test("devices: joiner forms — a choice among two, one preselected, digits only, both requests", async () => {
    let found = [A, B];
    const t = await joiner({ handlers: () => ({ find_pairing: () => found }) });
    const { page, stand } = t;
    await page.getByRole("button", { name: "Przejdź do parowania" }).click();
    await page.clock.runFor(100);
    const code = page.getByLabel("Kod z drugiego urządzenia");
    const connect = page.getByRole("button", { name: "Połącz urządzenia" });
    await code.waitFor();
    await code.pressSequentially("12a34-567");
    eq(await code.inputValue(), "1234567", "letters dropped");
    eq(await connect.isDisabled(), true, "7 digits keep the button disabled");
    await code.pressSequentially("89");
    eq(await code.inputValue(), "12345678", "at most 8 digits");
    eq(await connect.isDisabled(), true, "two candidates need a choice");
    await page.getByRole("combobox").selectOption(B.address);
    await connect.click();
    await waitCalls(page, () => stand.named("request_pairing").length, 1, "one request");
    eq(await code.inputValue(), "", "the code is cleared");
    found = [A];
    const searches = stand.named("find_pairing").length;
    await page.clock.runFor(4100);
    // The request's own snapshot read lands in real time and can start the next wait late.
    await goneOut(page, () => stand.named("find_pairing").length, searches + 1, "the next search", 500);
    await page.getByRole("combobox").getByRole("option", { name: "Biuro" }).waitFor({ state: "detached" });
    await code.fill("87654321");
    eq(await connect.isDisabled(), false, "a single candidate is preselected");
    await connect.click();
    await page.getByText("Przez Internet", { exact: true }).click();
    await page.getByLabel("Zaproszenie").fill("  kelvorn-relay:xyz  \n");
    await page.getByLabel("Kod parowania").fill("11112222");
    await page.getByRole("button", { name: "Połącz przez Internet" }).click();
    await waitCalls(page, () => stand.named("request_pairing").length, 3, "three requests");
    eq(
      sent(stand, "request_pairing"),
      [
        { address: B.address, code: "12345678" },
        { address: A.address, code: "87654321" },
        { address: "kelvorn-relay:xyz", code: "11112222" },
      ],
      "request_pairing's arguments",
    );
    await finish(t);
  });

  test("devices: joiner — the asking texts stop the search; a failure is an alert", async () => {
    const t = await joiner({ handlers: () => ({ find_pairing: () => [A] }) });
    const { page, stand } = t;
    await page.getByRole("button", { name: "Przejdź do parowania" }).click();
    await page.clock.runFor(100);
    await page.getByRole("combobox").waitFor();
    await push(t, joining({ asking: "connecting" }));
    await page.getByText("Sprawdzam kod i łączę z drugim urządzeniem…").waitFor();
    const searches = stand.named("find_pairing").length;
    await page.clock.runFor(20_000);
    await flush(page);
    eq(stand.named("find_pairing").length, searches, "no search while asking");
    eq(await page.getByRole("combobox").count(), 0, "only the asking text");
    await push(t, joining({ asking: "authenticated" }));
    await page.getByText("Kod poprawny. Zatwierdź dodanie tego urządzenia na komputerze z dziennikiem.").waitFor();
    await push(t, joining({ failed: "zły kod parowania" }));
    await page.getByRole("alert").getByText("zły kod parowania").waitFor();
    await shot(page, "devices-joiner");
    // The host pressed "Discard": the refusal in words, the chain in the details.
    const chain = "peer: request rejected; check peer authorization, protocol and event history";
    await push(t, joining({ failed: chain }));
    const alert = page.getByRole("alert");
    await alert.getByText("Drugi komputer odmówił dołączenia", { exact: false }).waitFor();
    eq(await alert.getByText(chain).isVisible(), false, "the technical text is folded away");
    await alert.getByText("Szczegóły techniczne").click();
    await alert.getByText(chain).waitFor();
    await finish(t);
  });

  test("devices: joiner — with nothing found, a typed address is sent with the code", async () => {
    const t = await joiner();
    const { page, stand } = t;
    await page.getByRole("button", { name: "Przejdź do parowania" }).click();
    await page.clock.runFor(100);
    await page.getByText("Nie znaleziono urządzeń.", { exact: false }).waitFor();
    await page.getByText("Nie widzisz komputera? Wpisz jego adres").click();
    const typed = page.locator(".pairing-typed");
    const send = typed.getByRole("button", { name: "Połącz pod tym adresem" });
    await typed.getByLabel("Adres komputera z dziennikiem (IP:port)").fill("  127.0.0.1:7355 ");
    eq(await send.isDisabled(), true, "the code is still missing");
    await typed.getByLabel("Kod z drugiego urządzenia").fill("27182818");
    await send.click();
    await waitCalls(page, () => stand.named("request_pairing").length, 1, "one request");
    eq(sent(stand, "request_pairing"), [{ address: "127.0.0.1:7355", code: "27182818" }], "the trimmed address and the code");
    await finish(t);
  });

  test("devices: the first run's join choice opens the Devices page after init", async () => {
    const t = await open({
      snapshot: { collection: null, device: null, logbook: null },
      ready: "first",
      handlers: (state) => ({
        find_pairing: () => [],
        init: (r) => {
          state.snapshot = joining();
          state.snapshot.device = { id: ME, name: r.name };
          return state.snapshot;
        },
      }),
    });
    const { page, stand } = t;
    await page.getByText("Dołączam ten komputer").click();
    await page.getByRole("button", { name: "Przygotuj do parowania" }).click();
    await page.getByRole("heading", { name: "Dołącz do dziennika" }).waitFor();
    // The joining card in the middle of the window, clear of its top edge, at the default and the smallest size.
    for (const [width, height] of [[1280, 850], [840, 640]]) {
      await page.setViewportSize({ width, height });
      await shot(page, `joining-${width}x${height}`);
      const place = await page.evaluate(() => {
        const card = document.querySelector(".pairing-joiner").getBoundingClientRect();
        const first = document.querySelector("main.first-run").firstElementChild.getBoundingClientRect();
        return { off: Math.round(card.left - (window.innerWidth - card.right)), top: Math.round(first.top), scrolled: document.scrollingElement.scrollTop };
      });
      eq(place, { off: 0, top: 40, scrolled: 0 }, `${width}×${height}: the card centred, the page from its top`);
    }
    eq(stand.named("init")[0].args.request.join_device, true, "init with join_device");
    await finish(t);
  });

  // ---- the sync chip and menu -------------------------------------------------------------
  test("devices: the sync menu's switches, the disabled automatic switch, Escape and a click outside", async () => {
    const peerOk = dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 10, confirmed_at: T0 - 10, answered_at: T0 - 10, pending: 2 }) });
    const t = await open({
      snapshot: withDevices([self(), peerOk]),
      handlers: (state) => ({ network: answering(state), set_sync_preferences: answering(state) }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const chip = page.locator(".sync-chip");
    eq(await page.locator(".sync-label").innerText(), "Aktualne: 0 z 1", "pending entries are not up to date");
    await flush(page);
    const base = stand.named("network").length;
    await chip.click();
    await page.clock.runFor(100);
    const menu = page.locator(".sync-menu");
    assert((await menu.innerText()).includes("2 wpisy do przesłania"), "the peer's line");
    await menu.getByLabel("Synchronizuj automatycznie").click();
    await menu.getByLabel("Sieć lokalna").click();
    await menu.getByLabel("Internet").click();
    await waitCalls(page, () => stand.named("network").length - base + stand.named("set_sync_preferences").length, 3, "three switch requests");
    const prefs = fx.snapshot().sync_preferences;
    eq(sent(stand, "set_sync_preferences"), [{ preferences: { ...prefs, enabled: false } }], "the whole record with enabled changed");
    eq(sent(stand, "network").slice(-2), [{ lan: false, internet: false }, { lan: true, internet: true }], "both switches each time");
    await page.keyboard.press("Escape");
    await page.clock.runFor(100);
    await menu.waitFor({ state: "detached" });
    await push(t, withDevices([self(), peerOk], { sync_preferences: { ...prefs, lan: false, internet: false } }));
    eq(await page.locator(".sync-label").innerText(), "Synchronizacja wyłączona", "both routes off");
    await chip.click();
    await page.clock.runFor(100);
    eq(await menu.getByLabel("Synchronizuj automatycznie").isDisabled(), true, "automatic sync needs a route");
    eq(await menu.getByRole("button", { name: "Synchronizuj teraz" }).isDisabled(), true, "nothing to sync over");
    await page.locator(".workspace").click({ position: { x: 5, y: 300 } });
    await page.clock.runFor(100);
    await menu.waitFor({ state: "detached" });
    await finish(t);
  });

  // ---- network settings ----------------------------------------------------------------------
  test("devices: network settings — switches, retry, relay form, the locked notice and the diagnostics", async () => {
    const t = await open({
      snapshot: withDevices([self()], { relay: "wss://relay.example.net", connection_diagnostic: "peer not in this collection", discovery: { endpoint: "0.0.0.0:7356", announced: "192.168.1.20:7355", last_seen: T0 - 3600 } }),
      handlers: (state) => ({ network: answering(state), set_sync_preferences: answering(state), relay: answering(state) }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await page.keyboard.press("Control+,");
    const section = page.locator("#settings-network");
    await section.waitFor();
    await section.getByLabel("Sieć lokalna").click();
    await section.getByText("Zaawansowane").click();
    await section.getByRole("combobox").selectOption("900");
    await section.getByLabel("Adres przekaźnika").fill("  wss://mine.example.org  ");
    await section.getByRole("button", { name: "Zapisz" }).click();
    await section.getByRole("button", { name: "Przywróć domyślny" }).click();
    await waitCalls(page, () => stand.named("relay").length, 2, "two relay requests");
    const prefs = fx.snapshot().sync_preferences;
    eq(sent(stand, "network").slice(-1), [{ lan: false, internet: false }], "the LAN switch");
    eq(sent(stand, "set_sync_preferences"), [{ preferences: { ...prefs, retry_seconds: 900 } }], "the retry choice");
    eq(sent(stand, "relay"), [{ url: "wss://mine.example.org" }, { url: null }], "the trimmed URL, then the default");
    assert((await section.locator(".relay-now").innerText()).includes("Teraz: wss://relay.example.net. Przenosi zaszyfrowane dane, ale widzi adresy IP."), "the Now line");
    const seen = new Date((T0 - 3600) * 1000);
    const hhmm = `${String(seen.getHours()).padStart(2, "0")}:${String(seen.getMinutes()).padStart(2, "0")}`;
    eq(await section.locator(".diag-lan").innerText(), `0.0.0.0:7355 · wykrywanie (ostatnie ogłoszenie ${hhmm})`, "the LAN line");
    eq(await section.locator(".diag-internet").innerText(), "nie nasłuchuje", "the Internet line");
    eq(await section.locator(".diag-rejected").innerText(), "peer not in this collection", "the rejected connection, as text");
    await push(t, withDevices([self()], { relay: null, relay_locked: true }));
    await section.getByText("Serwer pośredniczący: domyślne przekaźniki kelvorna. Aby go zmienić, wyłącz Internet.").waitFor();
    eq(await section.getByLabel("Adres przekaźnika").count(), 0, "no relay form while locked");
    await shot(page, "devices-network-settings");
    // A build that names no default relay, none stored: no "Now:" of relays that do not exist.
    await push(t, withDevices([self()], { relay: null, relay_locked: false, default_relays: false }));
    await section.locator(".relay-now").getByText("Nie ustawiono przekaźnika.", { exact: false }).waitFor();
    await push(t, withDevices([self()], { relay: null, relay_locked: false, default_relays: true }));
    await section.locator(".relay-now").getByText("Teraz: domyślne przekaźniki kelvorna.", { exact: false }).waitFor();
    await finish(t);
  });

  for (const english of [false, true])
    test(`devices: a rejected connection names its time and device, and goes once that device answered (${english ? "English" : "Polish"})`, async () => {
      const at = T0 - 90;
      const stacja = (answered_at) => dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 600, confirmed_at: T0 - 600, answered_at }) });
      const rejected = (devices, from) => withDevices(devices, { connection_diagnostic: "Connection reset by peer", connection_diagnostic_detail: { at, from } });
      const t = await open({ snapshot: rejected([self(), stacja(null)], "192.168.1.30"), storage: english ? { "kelvorn.language": "en" } : undefined });
      const { page } = t;
      await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
      await page.keyboard.press("Control+,");
      const section = page.locator("#settings-network");
      await section.waitFor();
      await section.getByText(english ? "Advanced" : "Zaawansowane").click();
      const local = new Date(at * 1000);
      const two = (n) => String(n).padStart(2, "0");
      const when = `${local.getFullYear()}-${two(local.getMonth() + 1)}-${two(local.getDate())} ${two(local.getHours())}:${two(local.getMinutes())}`;
      const line = () => section.locator(".diag-rejected");
      eq(await section.locator(".diag-rejected-when").innerText(), `${when} · ${english ? "from the device “Stacja”" : "od urządzenia „Stacja”"}`, "the time and the device");
      eq(await section.locator(".diag-rejected-text").innerText(), "Connection reset by peer", "the text");
      // From an address no device has: the address.
      await push(t, rejected([self(), stacja(null)], "192.168.1.77"));
      eq(await section.locator(".diag-rejected-when").innerText(), `${when} · ${english ? "from address 192.168.1.77" : "z adresu 192.168.1.77"}`, "the address");
      // That device's session since then worked: the leftover goes.
      await push(t, rejected([self(), stacja(T0 - 10)], "192.168.1.30"));
      await line().waitFor({ state: "detached" });
      eq(await section.getByText(english ? "Rejected connection" : "Odrzucone połączenie").count(), 0, "no leftover heading");
      await finish(t);
    });

  // The LAN port another program held, and the notice of the announcement port, in both languages.
  for (const english of [false, true])
    test(`devices: network settings — the LAN port in use and the announcement notice (${english ? "English" : "Polish"})`, async () => {
      const notice = "a notice the back end wrote";
      const t = await open({
        snapshot: withDevices([self()], { lan_address: "0.0.0.0:41873", lan_port_taken: 7355, network_notice: notice, network_error: null }),
        storage: english ? { "kelvorn.language": "en" } : undefined,
      });
      const { page } = t;
      await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
      await page.keyboard.press("Control+,");
      const section = page.locator("#settings-network");
      await section.waitFor();
      eq(
        await section.locator(".lan-port").innerText(),
        english
          ? "Another program holds port 7355, so the local network uses the free port 41873; this computer gives it in its announcements and pairing answers."
          : "Port 7355 zajmuje inny program, więc sieć lokalna używa wolnego portu 41873; ten komputer podaje go w ogłoszeniach i odpowiedziach na parowanie.",
        "the port in use and why",
      );
      eq(await section.locator(".network-notice").innerText(), notice, "the notice, as text");
      eq(await section.locator(".network-notice").getAttribute("role"), null, "a notice, not an alert");
      eq(await section.locator(".warning").count(), 0, "nothing in red");
      await push(t, withDevices([self()], { lan_address: "0.0.0.0:7355", lan_port_taken: null, network_notice: null }));
      await section.locator(".lan-port").getByText(english ? "The local network uses port 7355." : "Sieć lokalna używa portu 7355.").waitFor();
      eq(await section.locator(".network-notice").count(), 0, "the notice goes with its cause");
      await push(t, withDevices([self()], { lan_address: null, lan_port_taken: null }));
      await section.locator(".lan-port").waitFor({ state: "detached" });
      await finish(t);
    });

  // ---- automatic sync ---------------------------------------------------------------------------
  const needing = (over = {}) => withDevices([self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355" })], over);
  /** Lets the page take in what arrived: answers cross in real time, effects run on the page's clock. */
  async function settle(page) {
    for (let i = 0; i < 3; i++) {
      await flush(page);
      await page.clock.runFor(20);
    }
    await flush(page);
  }
  /** The n-th sync has been answered and its snapshot read: the page waits for the next. */
  async function synced(t, n, what) {
    const count = () => t.stand.named("sync").length;
    await waitCalls(t.page, count, n, what);
    const reads = t.stand.calls.findLastIndex((c) => c.name === "sync");
    await waitUntil(t.page, () => t.stand.calls.slice(reads).some((c) => c.name === "snapshot"), `${what}: the snapshot read after it`);
    await settle(t.page);
  }
  test("devices: automatic sync — 750 ms, then retry_seconds after a failure; no outcome counts as failed", async () => {
    const answers = [[{ device: OTHER, ok: false, error: "refused" }], [], [{ device: OTHER, ok: true, error: null }]];
    const t = await open({ snapshot: withDevices([self()]), handlers: () => ({ sync: () => answers.shift() ?? [] }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await push(t, needing({ sync_preferences: { ...fx.snapshot().sync_preferences, retry_seconds: 60 } }));
    await settle(page);
    const count = () => stand.named("sync").length;
    // The need shows some 100 ms into the push (its change signal is debounced).
    await page.clock.runFor(400);
    await waitCalls(page, count, 0, "not before 750 ms");
    await page.clock.runFor(300);
    await goneOut(page, count, 1, "the first sync after 750 ms", 400);
    await synced(t, 1, "the first sync after 750 ms");
    await page.clock.runFor(59_000);
    await waitCalls(page, count, 1, "a failed outcome waits");
    await page.clock.runFor(1_200);
    await goneOut(page, count, 2, "retry_seconds later", 800);
    await synced(t, 2, "retry_seconds later");
    await page.clock.runFor(59_000);
    await waitCalls(page, count, 2, "no outcomes count as failed");
    await page.clock.runFor(1_200);
    await goneOut(page, count, 3, "the third run", 800);
    await synced(t, 3, "the third run");
    await page.clock.runFor(800);
    await goneOut(page, count, 4, "after a success the 750 ms floor, while still needed", 1200);
    await synced(t, 4, "after a success the 750 ms floor, while still needed");
    eq(await page.getByRole("alert").count(), 0, "automatic failures are not shown");
    await finish(t);
  });

  test("devices: automatic sync — after a failure a local change or a learnt route syncs within seconds, the same picture waits", async () => {
    const failing = [{ device: OTHER, ok: false, error: "connection refused" }];
    const t = await open({ snapshot: withDevices([self()]), handlers: () => ({ sync: () => failing }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const prefs = { ...fx.snapshot().sync_preferences, lan: true, internet: true };
    const peer = (over) => withDevices([self(), dev(OTHER, "Stacja", { address: "192.168.1.30:7355", sync: sync({ ok: false, checked_at: T0, confirmed_at: T0 - 600, pending: 1 }), ...over })], { sync_preferences: prefs });
    const count = () => stand.named("sync").length;
    // The n-th run follows the pushed picture within `ms`; the same picture then waits.
    const runsAfter = async (snapshot, ms, n, what) => {
      await push(t, snapshot);
      await settle(page);
      await page.clock.runFor(ms);
      await goneOut(page, count, n, what, 1200);
      await synced(t, n, what);
      await page.clock.runFor(30_000);
      await waitCalls(page, count, n, `${what}: failed again, the interval`);
    };
    await runsAfter(peer({}), 800, 1, "the first sync");
    // A contact logged here: one more entry to send.
    await runsAfter(peer({ sync: sync({ ok: false, checked_at: T0, confirmed_at: T0 - 600, pending: 2 }) }), 2_100, 2, "a local change syncs soon");
    // The peer's Internet route is learnt.
    await runsAfter(peer({ internet_route: true, sync: sync({ ok: false, checked_at: T0, confirmed_at: T0 - 600, pending: 2 }) }), 2_100, 3, "a learnt route syncs soon");
    await finish(t);
  });

  test("devices: automatic sync — an Internet-only device is synced while the Internet is on", async () => {
    const t = await open({ snapshot: withDevices([self()]), handlers: () => ({ sync: () => [{ device: OTHER, ok: true, error: null }] }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const only = dev(OTHER, "Biuro", { internet_route: true, sync: sync({ ok: false, checked_at: T0 - 30, error: "relay timed out" }) });
    await push(t, withDevices([self(), only], { sync_preferences: { ...fx.snapshot().sync_preferences, internet: true } }));
    await settle(page);
    await page.clock.runFor(800);
    await goneOut(page, () => stand.named("sync").length, 1, "the device is retried", 1200);
    await synced(t, 1, "the device is retried");
    await finish(t);
  });

  test("devices: automatic sync — a superseded device's failure is not counted", async () => {
    const old = dev(OTHER, "Stary", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 900, confirmed_at: T0 - 900, pending: 1 }) });
    const fresh = dev(THIRD, "Nowy", { address: "192.168.1.30:7355", sync: sync({ checked_at: T0 - 60, confirmed_at: T0 - 60, pending: 0 }) });
    const needer = dev("0d3e8f2a-1111-4222-8333-944455556666", "Trzeci", { address: "192.168.1.40:7355" });
    const t = await open({
      snapshot: withDevices([self()]),
      handlers: () => ({ sync: () => [{ device: OTHER, ok: false, error: "old entry" }, { device: THIRD, ok: true, error: null }] }),
    });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    await push(t, withDevices([self(), old, fresh, needer]));
    await settle(page);
    const count = () => stand.named("sync").length;
    await page.clock.runFor(800);
    await goneOut(page, count, 1, "the first run", 1200);
    await synced(t, 1, "the first run");
    // A counted failure would wait retry_seconds (300 s by default): within 2 s it did not count.
    await page.clock.runFor(800);
    await goneOut(page, count, 2, "750 ms again: the failure did not count", 1200);
    await synced(t, 2, "750 ms again: the failure did not count");
    await finish(t);
  });

  test("devices: no automatic sync while a gated request runs; a manual failure is shown", async () => {
    const t = await open({ snapshot: withDevices([self()]), handlers: () => ({ sync: () => { throw new Error("another connection is in progress; try again"); } }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const held = stand.hold("connect");
    await page.keyboard.press("Control+K");
    await page.locator(".palette-input").fill("Urządzenia");
    await page.keyboard.press("Enter");
    await page.locator(".devices-page").waitFor();
    await push(t, needing({ lan_address: null, relayed_address: null }));
    const before = stand.named("sync").length;
    await page.getByRole("button", { name: "Połącz w sieci lokalnej" }).click();
    await waitCalls(page, held.count, 1, "the gated request runs");
    await page.clock.runFor(5_000);
    await waitCalls(page, () => stand.named("sync").length, before, "no sync while the gate is held");
    const reads = stand.named("snapshot").length;
    await held.release(0, envelopeOk(t.state.snapshot));
    held.stop();
    await waitCalls(page, () => stand.named("snapshot").length, reads + 1, "the read after the request");
    await settle(page);
    await page.clock.runFor(800);
    await goneOut(page, () => stand.named("sync").length, before + 1, "the sync once the gate is free", 1200);
    await waitCalls(page, () => stand.named("sync").length, before + 1, "the sync once the gate is free");
    eq(await page.getByRole("alert").filter({ hasText: "another connection is in progress" }).count(), 0, "the automatic failure is quiet");
    await page.locator(".sync-chip").click();
    await page.getByRole("button", { name: "Synchronizuj teraz" }).click();
    await page.getByRole("alert").filter({ hasText: "another connection is in progress" }).waitFor();
    await finish(t);
  });
}
