// Screen tests of the station hardware: the belt's dots, the rotator tile and its
// keys, tuning from the belt, the radio, rotator and WSJT-X settings and copying
// hardware in the profile editor; registered by run.mjs with its helpers.
export function register({ test, open, finish, eq, assert, fx, sweep, shot, waitUntil, calls: waitCalls, stepUntil, goneOut }) {
  const belt = (page) => page.locator(".station-belt");
  const call = (page) => page.locator(".entry .field.call input");
  const tile = (page) => page.locator(".rotor-tile");
  const settings = async (page, id) => {
    await page.keyboard.press("Control+,");
    await page.locator(`#${id}`).waitFor();
    return page.locator(`#${id}`);
  };
  /** Every call the page made so far has reached the stand-in once this returns. */
  const flush = (page) => page.evaluate(() => window.kelvornShell.invoke("configured_hosts"));
  const calls = (page, count, n, what) => waitCalls(page, count, n, what, () => flush(page));
  /** A new snapshot from the back end, read after its change signal. */
  async function push(t, snapshot) {
    // A read that an earlier command set off is counted before the change, not taken for its read.
    await flush(t.page);
    t.state.snapshot = snapshot;
    const reads = t.stand.named("snapshot").length;
    await t.page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-changed")));
    // The window's focus event feeds the same 100 ms debounce as the change signal, and one that
    // arrives late starts it over: let page time go on, one step at least, until the read has gone out.
    for (let i = 0; i < 20 && (i === 0 || t.stand.named("snapshot").length === reads); i++) {
      await t.page.clock.runFor(150);
      await flush(t.page);
    }
    assert(t.stand.named("snapshot").length > reads, "the pushed snapshot is read");
    // Effects run after the frame: let the page's time move on once more.
    await t.page.clock.runFor(50);
    await flush(t.page);
  }
  const sent = (stand, name) => stand.named(name).map((c) => {
    const { command, ...rest } = c.args.request;
    return rest;
  });
  const station = (over = {}) => fx.snapshot(over);
  const withAntenna = (antenna, extra = {}) => ({ ...fx.operating, my_antenna: antenna, antenna_manual: true, ...extra });
  const rotorOn = (status = {}, preferences = {}, rest = {}) =>
    fx.rotorView({ preferences: { enabled: true, ...preferences }, status: { polling: true, connected: true, azimuth: 90, model: "Hamlib Dummy", address: "127.0.0.1:4533", ...status }, ...rest });
  const ok = () => ({}); // a command answered with the snapshot the handler leaves in place
  const answering = (state) => () => state.snapshot;

  test("station belt: the dots' tones, tooltips and labels", async () => {
    const t = await open();
    const { page } = t;
    const dot = (d) => belt(page).locator(`.device-dot[data-device="${d}"]`);
    const cases = [
      {
        rig: { status: { polling: true, connected: true, frequency_hz: 14074000, rig_mode: "USB", address: "127.0.0.1:4532" } },
        tone: "ok",
        title: "Radio przez rigctld (127.0.0.1:4532): 14.074.00 MHz USB. Pasmo, częstotliwość i emisja idą z radia.",
        label: "Radio połączone",
      },
      { rig: { status: { polling: true }, daemon: { state: "failed", message: "rigctld: cannot open /dev/ttyUSB0" } }, tone: "lost", title: "rigctld: cannot open /dev/ttyUSB0", label: "Radio niepołączone" },
      { rig: { status: { polling: true, error: "rigctld closed the connection." } }, tone: "error", title: "rigctld closed the connection.", label: "Radio niepołączone" },
      { rig: { status: { polling: true } }, tone: "lost", title: "Łączenie z rigctld (127.0.0.1:4532)…", label: "Radio niepołączone" },
    ];
    for (const c of cases) {
      await push(t, station({ rig: fx.rigView({ preferences: { enabled: true }, ...c.rig }) }));
      eq(
        [await dot("rig").getAttribute("data-tone"), await dot("rig").getAttribute("title"), await dot("rig").getAttribute("aria-label")],
        [c.tone, c.title, c.label],
        `radio dot: ${c.title}`,
      );
    }
    const rotors = [
      { status: { azimuth: 359.6 }, tone: "ok", title: "Rotor przez rotctld (127.0.0.1:4533): Hamlib Dummy · antena 0°", label: "Rotor połączony" },
      { status: { connected: false, azimuth: null, model: null, address: null }, tone: "lost", title: "Łączenie z rotctld (127.0.0.1:4533)…", label: "Rotor niepołączony" },
      { status: { connected: false, error: "rotctld refused" }, tone: "error", title: "rotctld refused", label: "Rotor niepołączony" },
    ];
    for (const c of rotors) {
      await push(t, station({ rotor: rotorOn(c.status) }));
      eq(
        [await dot("rotor").getAttribute("data-tone"), await dot("rotor").getAttribute("title"), await dot("rotor").getAttribute("aria-label")],
        [c.tone, c.title, c.label],
        `rotor dot: ${c.title}`,
      );
    }
    await finish(t);
  });

  test("rotator tile: enabled exactly when connected and turning the antenna", async () => {
    const t = await open({ snapshot: station({ operating: withAntenna("Dipol"), rotor: rotorOn() }) });
    const bare = { ...fx.operating, equipment: [], rig_choices: [], my_antenna: "", my_rig: "" };
    const cases = [
      ["a listed antenna, case ignored", station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["dipol"] }) }), "true", null],
      ["an empty list, no named antenna anywhere", station({ operating: bare, presets: [], rotor: rotorOn() }), "true", null],
      ["an empty list while antennas are named", station({ operating: withAntenna("Dipol"), rotor: rotorOn() }), "false", "Dipol nie jest na rotorze · Ustawienia → Rotor anteny"],
      ["an antenna not on the list", station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Yagi"] }) }), "false", "Dipol nie jest na rotorze · Ustawienia → Rotor anteny"],
      ["not connected", station({ operating: withAntenna("Dipol"), rotor: rotorOn({ connected: false }, { antennas: ["Dipol"] }) }), "false", null],
    ];
    for (const [what, snap, enabled, title] of cases) {
      await push(t, snap);
      eq([await tile(t.page).getAttribute("data-enabled"), (await tile(t.page).getAttribute("title")) || null], [enabled, title], what);
      eq(await tile(t.page).getByLabel("Kierunek anteny").isDisabled(), enabled === "false", `${what}: the field`);
    }
    await finish(t);
  });

  test("rotator tile: the typed bearing, Escape, digits only", async () => {
    const t = await open({ snapshot: station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Dipol"] }) }), handlers: (s) => ({ rotor_turn: answering(s) }) });
    const { page, stand } = t;
    const field = tile(page).getByLabel("Kierunek anteny");
    eq(await field.inputValue(), "90", "the azimuth shown");
    for (const [typed, expected] of [["400", []], ["90", []], ["360", [{ bearing: 0 }]], ["45", [{ bearing: 0 }, { bearing: 45 }]]]) {
      await field.fill(typed);
      await field.press("Enter");
      await flush(page);
      eq(sent(stand, "rotor_turn"), expected, `${typed} + Enter`);
    }
    await field.fill("12");
    await field.press("Escape");
    eq(await field.inputValue(), "90", "Escape restores the field");
    await field.fill("");
    await field.pressSequentially("a1b2");
    eq(await field.inputValue(), "12", "letters cannot be typed");
    await finish(t);
  });

  test("rotator tile: SP and LP, their marks, the dashes without a bearing, turning and Stop", async () => {
    const t = await open({
      snapshot: station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Dipol"] }) }),
      handlers: (s) => ({ rotor_turn: () => { throw new Error("Rotor nie odpowiada."); }, rotor_stop: answering(s) }),
    });
    const { page, stand } = t;
    const sp = tile(page).getByRole("button", { name: /^SP/ });
    const lp = tile(page).getByRole("button", { name: /^LP/ });
    eq([await sp.textContent(), await sp.isDisabled(), await sp.getAttribute("title")], ["SP —", true, "Azymut po lokatorze lub znaku"], "no bearing: a dash, disabled");
    await page.locator(".entry").getByLabel("Lokator").fill("JO62qm");
    await page.locator(".context .bearing .value").waitFor();
    const bearing = Number((await page.locator(".context .bearing .value").textContent()).match(/(\d+)°/)[1]);
    const long = (bearing + 180) % 360;
    await tile(page).getByRole("button", { name: `SP ${bearing}°` }).waitFor();
    eq(await sp.textContent(), `SP ${bearing}°`, "the short path");
    eq(await lp.textContent(), `LP ${long}°`, "the long path");
    assert((await sp.getAttribute("title")).endsWith("Ctrl+T"), "the short path's key in the tooltip");
    assert((await lp.getAttribute("title")).endsWith("Ctrl+Shift+T"), "the long path's key in the tooltip");
    // Marked within 3° by the shortest distance, also across north.
    for (const [azimuth, marked] of [[bearing + 3, true], [bearing - 2.6, true], [bearing + 4, false], [long + 361, true]]) {
      await push(t, station({ operating: withAntenna("Dipol"), rotor: rotorOn({ azimuth }, { antennas: ["Dipol"] }) }));
      eq([await sp.locator(".arrived").count() + (await lp.locator(".arrived").count())], [marked ? 1 : 0], `azimuth ${azimuth}`);
    }
    await sp.click();
    await page.locator(".entry .error", { hasText: "Rotor nie odpowiada." }).waitFor();
    eq(sent(stand, "rotor_turn"), [{ bearing }], "SP turns to the bearing");
    await push(t, station({ operating: withAntenna("Dipol"), rotor: rotorOn({ target: 200 }, { antennas: ["Dipol"] }) }));
    await tile(page).getByText("→ 200°").waitFor();
    await tile(page).getByRole("button", { name: "Stop" }).click();
    await calls(page, () => stand.named("rotor_stop").length, 1, "Stop sends rotor_stop");
    await finish(t);
  });

  test("rotator keys: primary+T and primary+Shift+T only while the tile is enabled with a bearing", async () => {
    const fits = station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Dipol"] }) });
    const t = await open({ snapshot: fits, handlers: (s) => ({ rotor_turn: answering(s) }) });
    const { page, stand } = t;
    await page.keyboard.press("Control+t");
    await flush(page);
    eq(sent(stand, "rotor_turn"), [], "no bearing: nothing");
    await page.locator(".entry").getByLabel("Lokator").fill("JO62qm");
    await page.locator(".context .bearing .value").waitFor();
    const bearing = Number((await page.locator(".context .bearing .value").textContent()).match(/(\d+)°/)[1]);
    await tile(page).getByRole("button", { name: `SP ${bearing}°` }).waitFor();
    const table = [
      ["Control+t", [{ bearing }]],
      ["Control+Shift+T", [{ bearing: (bearing + 180) % 360 }]],
      ["Control+Alt+t", []],
      ["Control+Meta+t", []],
    ];
    for (const [keys, expected] of table) {
      const before = stand.named("rotor_turn").length;
      await page.keyboard.press(keys);
      await flush(page);
      eq(sent(stand, "rotor_turn").slice(before), expected, keys);
    }
    await push(t, station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Yagi"] }) }));
    const before = stand.named("rotor_turn").length;
    await page.keyboard.press("Control+t");
    await flush(page);
    eq(stand.named("rotor_turn").length, before, "a greyed tile: nothing");
    await finish(t);
  });

  test("rotator tile: a turn goes out while a belt write is in flight", async () => {
    const t = await open({ snapshot: station({ operating: withAntenna("Dipol"), rotor: rotorOn({}, { antennas: ["Dipol"] }) }), handlers: (s) => ({ rotor_turn: answering(s) }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const held = stand.hold("set_operating");
    await belt(page).getByLabel("W", { exact: true }).fill("50");
    await page.clock.runFor(450);
    await goneOut(page, held.count, 1, "the belt write is on its way", 300);
    await calls(page, held.count, 1, "the belt write is on its way");
    await tile(page).getByLabel("Kierunek anteny").fill("45");
    await tile(page).getByLabel("Kierunek anteny").press("Enter");
    await calls(page, () => stand.named("rotor_turn").length, 1, "the turn is not held back by the gate");
    held.stop();
    await held.release(0, { ok: true, value: t.state.snapshot });
    await finish(t);
  });

  // ---- the belt with a connected radio ----
  const connectedRig = (over = {}, preferences = {}) =>
    fx.rigView({ preferences: { enabled: true, tune: true, ...preferences }, status: { polling: true, connected: true, frequency_hz: 14205000, rig_mode: "USB", address: "127.0.0.1:4532", ...over } });

  test("belt: rig_tune on Enter and on a mode change only with a connected, followed, tunable radio", async () => {
    const cases = [
      ["connected, following, tuning", connectedRig(), true],
      ["tuning off", connectedRig({}, { tune: false }), false],
      ["following off", connectedRig({}, { enabled: false }), false],
      ["not connected", connectedRig({ connected: false }), false],
    ];
    for (const [what, rig, tunes] of cases) {
      const t = await open({ snapshot: station({ rig }), handlers: (s) => ({ rig_tune: answering(s) }) });
      const { page, stand } = t;
      const freq = belt(page).getByLabel("MHz");
      await freq.click();
      await freq.fill("14.074");
      await freq.press("Enter");
      await belt(page).getByLabel("Emisja").selectOption("CW");
      await flush(page);
      eq(sent(stand, "rig_tune"), tunes ? [{ frequency_hz: 14074000 }, { mode: "CW", submode: "" }] : [], what);
      await finish(t);
    }
  });

  test("belt: the stale reminder gives way to the differs warning with a connected radio", async () => {
    const t = await open({ snapshot: station({ rig: connectedRig() }) });
    const { page } = t;
    await page.clock.fastForward(31 * 60_000);
    eq(await belt(page).locator(".stale-note:not(.differs)").count(), 0, "no stale reminder with a connected radio");
    eq(await belt(page).locator(".differs").count(), 0, "the same frequency: no warning");
    const freq = belt(page).getByLabel("MHz");
    await freq.click();
    await freq.fill("14.210");
    await belt(page).locator(".differs").waitFor();
    eq(await belt(page).locator(".differs").textContent(), "Wpisana częstotliwość różni się od radia (14.205.00 MHz). Łączność zapisze się z wpisaną.", "the differs warning");
    await push(t, station({ rig: fx.rigView() }));
    await page.clock.fastForward(31 * 60_000);
    eq(await belt(page).locator(".stale-note:not(.differs)").count(), 1, "without a radio the reminder is back");
    await finish(t);
  });

  test("belt: the radio's changes follow unless edited; A, B, back to A; a pending write carries the newest", async () => {
    const t = await open({ snapshot: station({ rig: connectedRig() }) });
    const { page, stand } = t;
    await page.clock.pauseAt(new Date("2026-03-01T12:00:05Z"));
    const freq = belt(page).getByLabel("MHz");
    const radio = (hz, mode = "SSB", band = "20m", submode = "USB") => station({ rig: connectedRig({ frequency_hz: hz }), operating: { ...t.state.snapshot.operating, frequency_hz: hz, band, mode, submode } });
    // Typed A.
    await freq.click();
    await freq.fill("14.074");
    await freq.blur();
    await page.clock.runFor(450);
    await goneOut(page, () => stand.named("set_operating").length, 1, "A is stored", 300);
    await calls(page, () => stand.named("set_operating").length, 1, "A is stored");
    await page.clock.runFor(50);
    // The radio moves to B and back to A.
    await push(t, radio(14100000));
    eq(await freq.inputValue(), "14.100.00", "the radio's B");
    await push(t, radio(14074000));
    eq(await freq.inputValue(), "14.074.00", "back on A: the belt shows A");
    // While the field is being edited, the radio's frequency waits.
    await freq.click();
    await freq.fill("14.2");
    await push(t, radio(14120000));
    eq(await freq.inputValue(), "14.2", "an edited field is left alone");
    await freq.press("Escape");
    await freq.blur();
    await page.clock.runFor(450);
    await flush(page);
    // A power change pending while the radio moves.
    const count = stand.named("set_operating").length;
    await belt(page).getByLabel("W", { exact: true }).fill("50");
    await page.clock.runFor(100);
    await push(t, radio(7074000, "SSB", "40m", "LSB"));
    eq(await belt(page).getByLabel("Pasmo").inputValue(), "40m", "the radio's band while the power waits");
    await page.clock.runFor(450);
    await goneOut(page, () => stand.named("set_operating").length, count + 1, "the power is stored", 300);
    await calls(page, () => stand.named("set_operating").length, count + 1, "the power is stored");
    const last = stand.named("set_operating").slice(-1)[0].args.request.operating;
    eq([last.tx_pwr, last.frequency_hz, last.band], ["50", 7074000, "40m"], "the write carries the radio's new frequency");
    await finish(t);
  });

  // ---- settings: the radio ----
  const rigSnap = (rig, operating = fx.operating) => station({ rig, operating, presets: [] });
  const rows = (page) => page.locator("#settings-rig .radio-row");
  const row = (page, name) => page.locator(`#settings-rig .radio-row[data-radio="${name}"]`);
  const rigHandlers = (extra = {}) => (s) => ({ rig: answering(s), hamlib_launch: answering(s), ...extra });
  const two = { ...fx.operating, rig_choices: ["IC-7300", "FT-991"], equipment: [] };

  test("radio rows: the state of each level of precedence", async () => {
    const t = await open({ snapshot: rigSnap(fx.rigView(), two), handlers: rigHandlers({ rig_test: () => new Promise(() => undefined) }) });
    const { page } = t;
    await settings(page, "settings-rig");
    const state = async (name) => {
      const s = row(page, name).locator(".state");
      return [await s.textContent(), await s.getAttribute("data-tone"), (await s.getAttribute("title")) ?? ""];
    };
    const L = (over = {}) => fx.launch(over);
    const cases = [
      ["off", fx.rigView({ launches: [{ radio: "IC-7300", launch: L() }] }), "IC-7300", ["ręcznie", "muted", ""]],
      ["nothing to read", fx.rigView({ preferences: { enabled: true, radios: [{ name: "X", host: "10.0.0.2", port: 4532 }] } }), "IC-7300", ["ręcznie", "muted", ""]],
      ["connected", fx.rigView({ preferences: { enabled: true }, status: { connected: true, frequency_hz: 14074000, rig_mode: "USB" }, launches: [{ radio: "IC-7300", launch: L() }] }), "IC-7300", ["działa · 14.074.00 MHz · USB", "ok", ""]],
      ["port missing", fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "IC-7300", launch: L({ device: "/dev/ttyUSB7" }) }] }), "IC-7300", ["port niepodłączony", "warn", "Brak portu /dev/ttyUSB7 w komputerze."]],
      ["daemon message", fx.rigView({ preferences: { enabled: true }, daemon: { state: "failed", message: "rigctld exited" }, launches: [{ radio: "IC-7300", launch: L() }] }), "IC-7300", ["nie odpowiada", "warn", "rigctld exited"]],
      ["connecting", fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "IC-7300", launch: L() }] }), "IC-7300", ["łączenie…", "muted", ""]],
      ["another radio plugged", fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "FT-991", launch: L({ device: "/dev/ttyACM0" }) }, { radio: "IC-7300", launch: L() }] }), "FT-991", ["podłączone", "ok", ""]],
      ["another radio on the network", fx.rigView({ preferences: { enabled: true, radios: [{ name: "FT-991", host: "10.0.0.2", port: 4533 }] } }), "FT-991", ["przez sieć", "muted", ""]],
    ];
    for (const [what, rig, name, expected] of cases) {
      await push(t, rigSnap(rig, two));
      eq(await state(name), expected, what);
    }
    // Switched on here without a launch: choose model and port.
    await push(t, rigSnap(fx.rigView({ preferences: { enabled: true, radios: [{ name: "X", host: "10.0.0.2", port: 4532 }] } }), two));
    await row(page, "IC-7300").getByLabel("Czytaj IC-7300 przez CAT").check();
    eq(await state("IC-7300"), ["wybierz model i port", "warn", ""], "pending: choose model and port");
    // A test running, then its result for the current setup only.
    await push(t, rigSnap(fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "FT-991", launch: L({ device: "/dev/ttyACM0" }) }] }), two));
    await row(page, "FT-991").locator("button.link").click();
    await row(page, "FT-991").getByRole("button", { name: "Sprawdź połączenie" }).click();
    eq((await state("FT-991"))[0], "sprawdzanie…", "a test running");
    await finish(t);
  });

  for (const english of [false, true]) {
    test(`radio rows: an outside rigctld is said as connected, every profile chooses this computer or the network, the address is the one read${english ? ", English" : ""}`, async () => {
      const L = (pl, en) => (english ? en : pl);
      // Started by hand on another computer and set under Advanced: nothing per radio stored.
      const outside = fx.rigView({ preferences: { enabled: true, host: "192.168.1.40", port: 4532 }, status: { connected: true, frequency_hz: 14074000, rig_mode: "USB", address: "192.168.1.40:4532" } });
      const unnamed = { ...fx.operating, my_rig: "", rig_choices: [], equipment: [] };
      const t = await open({ snapshot: rigSnap(outside, unnamed), handlers: rigHandlers(), storage: english ? { "kelvorn.language": "en" } : undefined });
      const { page, stand } = t;
      await settings(page, "settings-rig");
      const only = row(page, "");
      eq(await only.locator(".state").textContent(), L("działa · 14.074.00 MHz · USB", "works · 14.074.00 MHz · USB"), "the row says what is connected");
      eq(await only.locator(".summary").textContent(), "192.168.1.40:4532", "and where it is read from");
      await only.locator("button.link").click();
      const chooser = only.getByRole("radiogroup", { name: L("Połączenie", "Connection") });
      eq(await chooser.getByRole("radio").allTextContents(), [L("Ten komputer", "This computer"), L("Sieć (rigctld)", "Network (rigctld)")], "a profile without a named radio gets the chooser");
      eq(await chooser.getByRole("radio", { checked: true }).textContent(), L("Sieć (rigctld)", "Network (rigctld)"), "an address on another computer is the network");
      await chooser.getByRole("radio", { name: L("Ten komputer", "This computer") }).click();
      await only.locator(".launch-editor").waitFor();
      await chooser.getByRole("radio", { name: L("Sieć (rigctld)", "Network (rigctld)") }).click();
      await page.locator("#settings-rig details.advanced summary").click();
      await page.locator("#settings-rig details.advanced").getByText(L("Adres rigctld, z którego kelvorn czyta radio", "The rigctld address kelvorn reads the radio from")).waitFor();
      await shot(page, `radio-outside-rigctld${english ? "-en" : ""}`);
      // The named radio in use, read from the same outside rigctld.
      await push(t, rigSnap(outside, fx.operating));
      eq(await row(page, "IC-7300").locator(".state").textContent(), L("działa · 14.074.00 MHz · USB", "works · 14.074.00 MHz · USB"), "a named radio read from it says so too");
      eq(stand.named("hamlib_launch").length, 0, "choosing a side stores nothing by itself");
      await finish(t);
    });
  }

  test("radio rows: switching on and off sends the settings in order", async () => {
    const table = [
      {
        what: "off in the shared mode: every other radio on the general address",
        rig: fx.rigView({ preferences: { enabled: true } }),
        name: "IC-7300", on: false,
        expected: [["rig", { preferences: { enabled: true, host: "127.0.0.1", port: 4532, radios: [{ name: "FT-991", host: "127.0.0.1", port: 4532 }] } }]],
      },
      {
        what: "on with a stored launch: rig, then the launch enabled",
        rig: fx.rigView({ launches: [{ radio: "IC-7300", launch: fx.launch({ enabled: false }) }] }),
        name: "IC-7300", on: true,
        expected: [["rig", { preferences: { enabled: true, host: "127.0.0.1", port: 4532 } }], ["hamlib_launch", { tool: "rig", radio: "IC-7300", launch: fx.launch({ enabled: true }) }]],
      },
      {
        what: "off with a launch: the launch disabled, then rig without the endpoint",
        rig: fx.rigView({ preferences: { enabled: true, radios: [{ name: "FT-991", host: "10.0.0.2", port: 4533 }] }, launches: [{ radio: "IC-7300", launch: fx.launch() }] }),
        name: "IC-7300", on: false,
        expected: [["hamlib_launch", { tool: "rig", radio: "IC-7300", launch: fx.launch({ enabled: false }) }], ["rig", { preferences: { enabled: true, host: "127.0.0.1", port: 4532, radios: [{ name: "FT-991", host: "10.0.0.2", port: 4533 }] } }]],
      },
      {
        what: "off on the network: rig without that endpoint",
        rig: fx.rigView({ preferences: { enabled: true, radios: [{ name: "IC-7300", host: "10.0.0.2", port: 4533 }] } }),
        name: "IC-7300", on: false,
        expected: [["rig", { preferences: { enabled: true, host: "127.0.0.1", port: 4532 } }]],
      },
    ];
    for (const c of table) {
      const t = await open({ snapshot: rigSnap(c.rig, two), handlers: rigHandlers() });
      const { page, stand } = t;
      await settings(page, "settings-rig");
      const box = row(page, c.name).getByLabel(`Czytaj ${c.name} przez CAT`);
      await box.click();
      await calls(page, () => stand.calls.filter((x) => x.name === "rig" || x.name === "hamlib_launch").length, c.expected.length, c.what);
      eq(stand.calls.filter((x) => x.name === "rig" || x.name === "hamlib_launch").map((x) => { const { command, ...r } = x.args.request; return [command, r]; }), c.expected, c.what);
      await finish(t);
    }
    // On without a launch: marked and opened for the model.
    const t = await open({ snapshot: rigSnap(fx.rigView({ preferences: { enabled: true, radios: [{ name: "X", host: "h", port: 1 }] } }), two), handlers: rigHandlers() });
    await settings(t.page, "settings-rig");
    await row(t.page, "FT-991").getByLabel("Czytaj FT-991 przez CAT").check();
    await row(t.page, "FT-991").locator(".launch-editor").waitFor();
    assert(await row(t.page, "FT-991").getByLabel("Czytaj FT-991 przez CAT").isChecked(), "the row stays on");
    await flush(t.page);
    eq(t.stand.named("hamlib_launch").length, 0, "nothing sent before a model is chosen");
    await finish(t);
  });

  test("radio rows: a test result counts for its setup; removing the setup; the endpoint form", async () => {
    const launches = [{ radio: "FT-991", launch: fx.launch({ device: "/dev/ttyACM0", model: 1035 }) }];
    const t = await open({
      snapshot: rigSnap(fx.rigView({ preferences: { enabled: true }, launches }), two),
      handlers: rigHandlers({ rig_test: () => ({ frequency_hz: 7074000, rig_mode: "USB" }), rig_identify: (r) => (r.port === 4534 ? { model: "<b>FT-991A</b>" } : Promise.reject(new Error("Nie można połączyć z rigctld."))) }),
    });
    const { page, stand } = t;
    await settings(page, "settings-rig");
    const r = row(page, "FT-991");
    eq(await r.locator(".summary").textContent(), "Yaesu FT-991 · ttyACM0", "the summary: maker, name and the short device");
    await r.locator("button.link").click();
    await r.getByRole("button", { name: "Sprawdź połączenie" }).click();
    await r.locator(".state", { hasText: "działa · 7.074.00 MHz · USB" }).waitFor();
    eq(sent(stand, "rig_test"), [{ launch: { ...launches[0].launch, enabled: true } }], "the test sends the launch enabled");
    for (const [what, change] of [["speed", { speed: 9600 }], ["device", { device: "/dev/ttyUSB0" }], ["model", { model: 1 }]]) {
      await push(t, rigSnap(fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "FT-991", launch: { ...launches[0].launch, ...change } }] }), two));
      eq((await r.locator(".state").textContent()).startsWith("działa ·"), false, `the result is gone after the ${what} changed`);
      await push(t, rigSnap(fx.rigView({ preferences: { enabled: true }, launches }), two));
    }
    await r.getByRole("button", { name: "Usuń ustawienia" }).click();
    await calls(page, () => stand.named("rig").length, 1, "rig after the launch");
    eq(sent(stand, "hamlib_launch"), [{ tool: "rig", radio: "FT-991", launch: null }], "the launch removed");
    assert(stand.calls.findIndex((c) => c.name === "hamlib_launch") < stand.calls.findIndex((c) => c.name === "rig"), "the launch first");
    // The endpoint form of a named radio.
    await r.getByRole("radio", { name: "Sieć (rigctld)" }).click();
    const host = r.locator(".endpoint-form").getByLabel("Adres");
    const port = r.locator(".endpoint-form").getByLabel("Port TCP");
    eq(await port.getAttribute("placeholder"), "4533", "the placeholder is the general port + 1");
    await port.fill("70000");
    await r.getByText("Podaj adres.").waitFor();
    await host.fill("10.0.0.2");
    await r.getByText("Port: liczba od 1 do 65535.").waitFor();
    await port.fill("4534");
    await r.getByRole("button", { name: "Sprawdź", exact: true }).click();
    await r.locator(".identify", { hasText: "<b>FT-991A</b>" }).waitFor();
    await host.fill("10.0.0.3");
    eq(await r.locator(".identify").count(), 0, "the check resets when the host changes");
    await port.fill("4535");
    await r.getByRole("button", { name: "Sprawdź", exact: true }).click();
    await r.locator(".identify.error", { hasText: "Nie można połączyć z rigctld." }).waitFor();
    await port.press("Enter");
    await flush(page);
    // Leaving a field saves too: the last request holds the endpoint as typed.
    eq(sent(stand, "rig").slice(-1)[0], { preferences: { enabled: true, host: "127.0.0.1", port: 4532, radios: [{ name: "FT-991", host: "10.0.0.3", port: 4535 }] } }, "the named endpoint");
    await finish(t);
  });

  test("launch editor: the model search, the port states, Other…, a model sent before its port", async () => {
    const t = await open({
      snapshot: rigSnap(fx.rigView({ preferences: { enabled: true }, launches: [{ radio: "FT-991", launch: fx.launch({ device: "/dev/ttyS9", model: 1035 }) }] }), two),
      handlers: rigHandlers(),
    });
    const { page, stand } = t;
    const ports = stand.hold("serial_ports");
    await settings(page, "settings-rig");
    const r = row(page, "IC-7300");
    await r.locator("button.link").click();
    const editor = r.locator(".launch-editor");
    const search = editor.getByPlaceholder("Szukaj, np. IC-7300");
    const found = async () => editor.locator(".model-matches li").allTextContents();
    await search.fill("ic 7300");
    eq(await found(), ["Icom IC-7300 #3073", "Icom IC-7300 Mk2 #3081"], "every word must occur");
    await search.fill("icom");
    eq((await found()).length, 8, "at most eight");
    await search.fill("kenwood zz");
    await editor.getByText("Hamlib nie zna takiego modelu.").waitFor();
    // The ports: asked once for the section, "looking" while on their way.
    eq(await editor.locator("select").first().locator("option").first().textContent(), "Szukanie portów…", "while asking");
    await ports.release(0, { ok: true, value: [] });
    await editor.locator("option", { hasText: "Nie widać żadnego portu" }).waitFor({ state: "attached" });
    ports.stop();
    // A model alone is sent without a port (the back end says whether it needs one);
    // a blank device sends it no second time; the device is trimmed.
    await search.fill("7300 mk2");
    await editor.locator(".model-matches button").first().click();
    await calls(page, () => stand.named("hamlib_launch").length, 1, "a model without a device: sent");
    eq(sent(stand, "hamlib_launch")[0], { tool: "rig", radio: "IC-7300", launch: { enabled: false, model: 3081, device: "", speed: 0 } }, "no port");
    await editor.locator("select").first().selectOption({ label: "Inny…" });
    const device = editor.locator("input.device");
    await device.fill("   ");
    await device.blur();
    await flush(page);
    eq(stand.named("hamlib_launch").length, 1, "a blank device: nothing more");
    await device.fill("  /dev/ttyUSB3 ");
    await device.blur();
    await calls(page, () => stand.named("hamlib_launch").length, 2, "complete: sent");
    eq(sent(stand, "hamlib_launch")[1], { tool: "rig", radio: "IC-7300", launch: { enabled: false, model: 3081, device: "/dev/ttyUSB3", speed: 0 } }, "the launch, trimmed");
    eq(await device.inputValue(), "/dev/ttyUSB3", "the field is trimmed");
    // A stored device that is not among the ports shows the free field.
    await r.locator("button.link").click();
    await row(page, "FT-991").locator("button.link").click();
    eq(await row(page, "FT-991").locator("input.device").inputValue(), "/dev/ttyS9", "Other… with the stored device");
    eq(await row(page, "FT-991").locator(".model-name").textContent(), "Yaesu FT-991", "the chosen model");
    await finish(t);
  });

  test("radio rows: Hamlib Dummy is chosen with no port; a model that needs one says so", async () => {
    const needsPort = "Ten model potrzebuje portu: wybierz go z listy.";
    const t = await open({
      snapshot: rigSnap(fx.rigView(), two),
      handlers: rigHandlers({ serial_ports: () => [], hamlib_launch: (r) => (r.launch.model === 1 ? null : Promise.reject(new Error(needsPort))) }),
    });
    const { page, stand } = t;
    await settings(page, "settings-rig");
    const r = row(page, "IC-7300");
    // Ticked with nothing set up: following waits for the setup, so no connection error can show.
    await r.getByLabel("Czytaj IC-7300 przez CAT").check();
    const editor = r.locator(".launch-editor");
    await editor.waitFor();
    await flush(page);
    eq(stand.named("rig").length, 0, "nothing switched on before a setup");
    eq(await r.locator(".state").getAttribute("data-tone"), "warn", "choose model and port");
    await editor.locator("option", { hasText: "Nie widać żadnego portu" }).waitFor({ state: "attached" });
    const search = editor.getByPlaceholder("Szukaj, np. IC-7300");
    await search.fill("7300 mk2");
    await editor.locator(".model-matches button").first().click();
    await editor.getByText(needsPort).waitFor();
    await editor.getByRole("button", { name: "Zmień" }).click();
    await search.fill("dummy");
    await editor.locator(".model-matches button").first().click();
    await calls(page, () => stand.named("hamlib_launch").length, 2, "the dummy sent");
    eq(sent(stand, "hamlib_launch")[1].launch, { enabled: true, model: 1, device: "", speed: 0 }, "with no port");
    await calls(page, () => stand.named("rig").length, 1, "following switched on with the stored launch");
    eq(sent(stand, "rig")[0].preferences.enabled, true, "enabled");
    await editor.getByText(needsPort).waitFor({ state: "detached" });
    await push(t, rigSnap(fx.rigView({ preferences: { enabled: true }, status: { connected: true, frequency_hz: 145000000, rig_mode: "FM" }, launches: [{ radio: "IC-7300", launch: fx.launch({ model: 1, device: "", speed: 0 }) }] }), two));
    eq(await r.locator(".state").textContent(), "działa · 145.000.00 MHz · FM", "the row reads the dummy");
    await finish(t);
  });

  // ---- settings: the rotator ----
  const rotorSnap = (view, operating = fx.operating) => station({ rotor: view, operating });
  const rotorHandlers = (extra = {}) => (s) => ({ rotor_options: answering(s), configure_rotor: answering(s), rotor_park: answering(s), rotor_stop: answering(s), ...extra });
  const rotorSection = (page) => page.locator("#settings-rotor");

  test("rotor: the limits, Apply for a new draft, the exact configurations", async () => {
    const t = await open({ snapshot: rotorSnap(fx.rotorView({ preferences: { enabled: true } })), handlers: rotorHandlers() });
    const { page, stand } = t;
    const s = await settings(page, "settings-rotor");
    await s.getByText("Połączenie nie jest jeszcze skonfigurowane.").waitFor();
    const apply = s.getByRole("button", { name: "Zastosuj" });
    assert(await apply.isDisabled(), "nothing to apply");
    const editor = s.locator(".launch-editor");
    await editor.getByPlaceholder("Szukaj, np. GS-232").fill("gs-232");
    await editor.locator(".model-matches button").first().click();
    await editor.locator("select").first().selectOption("/dev/ttyUSB0");
    await s.getByText("Niezastosowane zmiany").waitFor();
    assert(!(await apply.isDisabled()), "a model and a device without a stored launch enable Apply");
    eq(stand.named("hamlib_launch").length, 0, "a draft sends nothing");
    const min = s.getByLabel("Minimalny azymut");
    const max = s.getByLabel("Maksymalny azymut");
    const limits = [["-180", "540", true], ["-361", "0", false], ["10", "10", false], ["0", "721", false], ["", "90", false], ["", "", true]];
    for (const [a, b, valid] of limits) {
      await min.fill(a);
      await max.fill(b);
      eq([await s.getByText("Podaj oba ograniczenia", { exact: false }).count(), await apply.isDisabled()], [valid ? 0 : 1, !valid], `limits ${a}/${b}`);
    }
    await min.fill("-180");
    await max.fill("180");
    await s.locator("details.advanced summary").click();
    await s.locator("details.advanced").getByLabel("Port TCP").fill("14533");
    await apply.click();
    await calls(page, () => stand.named("configure_rotor").length, 1, "local applied");
    eq(sent(stand, "configure_rotor")[0], {
      configuration: { connection: "local", host: "127.0.0.1", port: 14533, min_az: -180, max_az: 180, launch: { enabled: true, model: 601, device: "/dev/ttyUSB0", speed: 0 } },
    }, "the local configuration");
    await s.getByRole("radio", { name: "Zewnętrzny rotctld" }).click();
    await s.getByLabel("Adres").fill("  rotor.lan ");
    await s.getByLabel("Port TCP").fill("4533");
    await push(t, rotorSnap(fx.rotorView({ preferences: { enabled: true, min_az: -90, max_az: 450 }, launch: fx.launch({ model: 601 }) })));
    await s.getByRole("radio", { name: "Zewnętrzny rotctld" }).click();
    await s.getByLabel("Adres").fill("  rotor.lan ");
    await s.getByLabel("Port TCP").fill("4533");
    await apply.click();
    await calls(page, () => stand.named("configure_rotor").length, 2, "external applied");
    eq(sent(stand, "configure_rotor")[1], { configuration: { connection: "external", host: "rotor.lan", port: 4533, min_az: -90, max_az: 450, launch: null } }, "the external configuration");
    await finish(t);
  });

  test("rotor: a new reading leaves a half-typed draft; parking saves one at a time; Park now", async () => {
    const view = (status = {}, preferences = {}) => rotorOn(status, { connection: "local", park_azimuth: 180, ...preferences }, { launch: fx.launch({ model: 601 }) });
    const t = await open({ snapshot: rotorSnap(view()), handlers: rotorHandlers() });
    const { page, stand } = t;
    const s = await settings(page, "settings-rotor");
    await s.getByText("Rotor odpowiada").waitFor();
    await s.getByLabel("Minimalny azymut").fill("-9");
    await push(t, rotorSnap(view({ azimuth: 123 })));
    eq(await s.getByLabel("Minimalny azymut").inputValue(), "-9", "a reading leaves the draft alone");
    await push(t, rotorSnap(view({}, { min_az: -90, max_az: 270 })));
    eq(await s.getByLabel("Minimalny azymut").inputValue(), "-90", "new stored limits rebuild the draft");
    // Two quick saves: the second waits for the first.
    const held = stand.hold("rotor_options");
    const park = s.locator(".rotor-parking").getByLabel("Pozycja parkowania");
    await park.fill("200");
    await park.press("Enter");
    await park.fill("210");
    await park.press("Enter");
    await calls(page, held.count, 1, "the second save waits");
    await s.getByText("Zapisywanie…").waitFor();
    await held.release(0, { ok: true, value: t.state.snapshot });
    await waitUntil(page, () => held.count() >= 2);
    await held.release(1, { ok: true, value: t.state.snapshot });
    held.stop();
    eq(sent(stand, "rotor_options"), [{ parking: { azimuth: 200, on_exit: false } }, { parking: { azimuth: 210, on_exit: false } }], "in order");
    // Blank stores null and false, whatever the box showed.
    await push(t, rotorSnap(view({}, { park_azimuth: 210, park_on_exit: true })));
    // The stored parking rebuilds the draft in an effect, which can land after the push on a slow
    // machine and would put 210 back over the blank: blank it only once the draft is rebuilt.
    await stepUntil(page, async () => (await park.inputValue()) === "210", "the stored parking rebuilds the draft", 2000);
    eq(await park.inputValue(), "210", "the stored parking rebuilds the draft");
    await park.fill("");
    await park.press("Enter");
    await calls(page, () => stand.named("rotor_options").length, 3, "blank saved");
    eq(sent(stand, "rotor_options")[2], { parking: { azimuth: null, on_exit: false } }, "blank: null and false");
    await park.fill("400");
    await park.press("Enter");
    await s.getByText("Pozycja parkowania musi mieścić się w zakresie 0–360°.").waitFor();
    // Park now: the save, then the park.
    await park.fill("90");
    await s.getByRole("button", { name: "Parkuj teraz" }).click();
    await calls(page, () => stand.named("rotor_park").length, 1, "parked");
    const order = stand.calls.filter((c) => c.name === "rotor_options" || c.name === "rotor_park").slice(-2).map((c) => c.name);
    eq(order, ["rotor_options", "rotor_park"], "saved first, then parked");
    await finish(t);
  });

  test("rotor: the on-exit box returns on failure; antennas sorted once, a tick sends the list", async () => {
    const operating = { ...fx.operating, equipment: [{ name: "IC-7300", power: "100", antennas: [{ name: "Yagi", bands: [] }, { name: " Dipol", bands: [] }] }] };
    const presets = [{ id: fx.PRESET, name: "Domowa", operating: { ...fx.operating, equipment: [{ name: "FT-991", power: "50", antennas: [{ name: "Yagi", bands: [] }, { name: "Beam", bands: [] }] }] } }];
    const snap = station({ operating, presets, rotor: rotorOn({}, { park_azimuth: 180, antennas: ["Yagi"] }) });
    const t = await open({ snapshot: snap, handlers: rotorHandlers({ rotor_options: (r, stand) => (r.parking ? Promise.reject(new Error("zapis nieudany")) : t.state.snapshot) }) });
    const { page, stand } = t;
    const s = await settings(page, "settings-rotor");
    const names = await s.locator(".rotor-antennas label").allTextContents();
    eq(names, ["Beam", "Dipol", "Yagi"], "sorted, without duplicates");
    await s.getByText("Przy innych antenach rotor w belce jest wyszarzony.").waitFor();
    await s.locator(".rotor-antennas label", { hasText: "Beam" }).locator("input").click();
    await calls(page, () => stand.named("rotor_options").length, 1, "a tick");
    eq(sent(stand, "rotor_options")[0], { antennas: ["Beam", "Yagi"] }, "the new list");
    const box = s.getByLabel("Parkuj przy zamykaniu");
    await box.click();
    await s.getByText("zapis nieudany").waitFor();
    eq(sent(stand, "rotor_options")[1], { parking: { azimuth: 180, on_exit: true } }, "the box saves at once");
    eq(await box.isChecked(), false, "back to the stored value");
    await finish(t);
  });

  // ---- settings: WSJT-X ----
  test("WSJT-X: the port's range, the status lines, refilled fields", async () => {
    const heard = Date.parse("2026-03-01T11:58:00Z") / 1000;
    const t = await open({ snapshot: station({ wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true } }) }), handlers: (s) => ({ wsjtx: answering(s) }) });
    const { page, stand } = t;
    const s = await settings(page, "settings-wsjtx");
    await s.locator("details.advanced summary").click();
    const port = s.getByLabel("Port UDP");
    await port.fill("1023");
    await port.press("Enter");
    await s.getByText("Port: liczba od 1024 do 65535.").waitFor();
    await flush(page);
    eq(stand.named("wsjtx").length, 0, "1023 is not sent");
    await s.getByLabel("Adres multicast (opcjonalnie)").fill(" 239.1.2.3 ");
    await port.fill("1024");
    await port.press("Enter");
    await calls(page, () => stand.named("wsjtx").length, 1, "1024 is sent");
    eq(sent(stand, "wsjtx")[0], { preferences: { enabled: true, port: 1024, multicast: "239.1.2.3" } }, "the group trimmed");
    const lines = [
      [{ error: "Adres 239.1.2.3 nie jest grupą multicast." }, "Adres 239.1.2.3 nie jest grupą multicast."],
      [{ client: "WSJT-X", version: "2.6.1", heard_at: heard }, /^Połączono: WSJT-X 2\.6\.1 · ostatni sygnał 2026-03-01 \d\d:58$/],
      [{ client: "JTDX", version: null, heard_at: heard }, /^Połączono: JTDX · ostatni sygnał /],
      [{}, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego."],
      [{ logged: 3, last: "DL1ABC · 20m · FT8" }, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego. · Odebrano: 3, ostatnia DL1ABC · 20m · FT8"],
      [{ duplicates: 2 }, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego. · pominięte duplikaty: 2"],
      [{ logged: 2, last: "DL1ABC · 20m · FT8", replaced: 1 }, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego. · Odebrano: 2, ostatnia DL1ABC · 20m · FT8 · Zapisano ze zmienionymi znakami: 1"],
      [{ skipped: 2, skipped_reason: "input is out of range", skipped_call: "DL2B" }, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego. · Pominięto: 2 · ostatni: DL2B: taka data albo godzina nie istnieje"],
    ];
    for (const [status, expected] of lines) {
      await push(t, station({ wsjtx: fx.wsjtxView({ preferences: { enabled: true, port: 1024, multicast: "239.1.2.3" }, status: { listening: true, ...status } }) }));
      const text = await s.locator(".wsjtx-status").textContent();
      assert(typeof expected === "string" ? text === expected : expected.test(text), `status line: got "${text}"`);
    }
    await push(t, station({ wsjtx: fx.wsjtxView({ preferences: { enabled: true, port: 2238, multicast: "" } }) }));
    eq([await port.inputValue(), await s.getByLabel("Adres multicast (opcjonalnie)").inputValue()], ["2238", ""], "refilled from the stored settings");
    await finish(t);
  });

  // ---- Hamlib presence ----
  test("Hamlib presence: missing, pointing to the program, one request per tool", async () => {
    let located = false;
    const t = await open({
      handlers: (s) => ({
        hamlib_models: () => fx.listing({ located }),
        hamlib_folder: (r) => {
          if (r.program === "tok-bad") throw new Error("W tym folderze nie ma rigctld ani rotctld.");
          located = true;
          return s.snapshot;
        },
        pick_tqsl: () => t.pick,
        rotor_options: answering(s),
      }),
      snapshot: station({ rotor: fx.rotorView({ preferences: { enabled: true } }) }),
    });
    const { page, stand } = t;
    const s = await settings(page, "settings-rig");
    await s.getByText("Brak Hamlib", { exact: false }).waitFor();
    assert((await s.textContent()).includes("apt install libhamlib-utils"), "the install hint");
    await flush(page);
    eq(stand.named("hamlib_models").map((c) => c.args.request.tool).sort(), ["rig", "rotor"], "one request per tool with both sections open");
    t.pick = null;
    await s.getByRole("button", { name: "Wskaż program…" }).click();
    await flush(page);
    eq([stand.named("pick_tqsl").length, stand.named("hamlib_folder").length], [1, 0], "a cancelled dialog sends nothing");
    eq(stand.named("pick_tqsl")[0].args.hamlib, true, "the Hamlib dialog");
    t.pick = { path: "bad", selection: "tok-bad" };
    await s.getByRole("button", { name: "Wskaż program…" }).click();
    await s.getByText("W tym folderze nie ma rigctld ani rotctld.").waitFor();
    t.pick = { path: "/opt/hamlib/bin/rigctld", selection: "tok-hamlib" };
    await s.getByRole("button", { name: "Wskaż program…" }).click();
    await s.locator(".hamlib-presence.ok").first().waitFor();
    eq(stand.named("hamlib_folder").slice(-1)[0].args.request, { command: "hamlib_folder", program: "tok-hamlib" }, "the path travels as its token");
    eq(stand.named("hamlib_models").length, 4, "both lists asked again");
    eq(await s.locator(".hamlib-presence.ok").first().textContent(), "✓ Hamlib 4.5.4", "the version word");
    await finish(t);
  });

  test("Hamlib presence: a failed list is asked again the next time", async () => {
    let fail = true;
    const t = await open({ handlers: () => ({ hamlib_models: () => (fail ? Promise.reject(new Error("rigctld -l failed")) : fx.listing()) }) });
    const { page, stand } = t;
    const s = await settings(page, "settings-rig");
    await s.getByText("rigctld -l failed").waitFor();
    fail = false;
    await page.keyboard.press("Control+1");
    await page.locator(".station-belt").waitFor();
    await settings(page, "settings-rig");
    await s.locator(".hamlib-presence.ok").waitFor();
    eq(stand.named("hamlib_models").filter((c) => c.args.request.tool === "rig").length, 2, "asked again");
    await finish(t);
  });

  test("outside text stays text: client, model, serial label, daemon message", async () => {
    const evil = "<img src=x onerror=window.__hit=1>";
    const t = await open({
      snapshot: station({
        rig: fx.rigView({ preferences: { enabled: true }, daemon: { state: "failed", message: evil }, launches: [{ radio: "IC-7300", launch: fx.launch() }] }),
        rotor: rotorOn({ model: evil }, { connection: "local" }, { launch: fx.launch({ model: 601 }) }),
        wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true, client: evil, version: null, heard_at: 1772366280 } }),
      }),
      handlers: () => ({ serial_ports: () => [{ device: "/dev/ttyUSB0", label: evil }] }),
    });
    const { page } = t;
    await settings(page, "settings-rig");
    await row(page, "IC-7300").locator("button.link").click();
    await page.locator("#settings-wsjtx .wsjtx-status").waitFor();
    const body = await page.evaluate(() => document.body.innerText);
    for (const where of ["daemon message", "rotor model", "client", "serial label"]) assert(body.includes(evil) || where === "serial label", `${where} shown literally`);
    eq(await row(page, "IC-7300").locator("option", { hasText: evil }).count(), 1, "the serial label as text");
    eq(await page.evaluate(() => [document.querySelectorAll("img[src=x]").length, window.__hit ?? 0]), [0, 0], "no element made");
    await finish(t);
  });

  // ---- the profile editor ----
  test("editor: copying with the hardware option saves the source's hardware with save_equipment_preset", async () => {
    const hardware = {
      rig: { enabled: true, host: "10.0.0.5", port: 4532, tune: true },
      rig_launch: [{ radio: "FT-991", launch: fx.launch({ model: 1035 }) }],
      rotor: { enabled: true, host: "127.0.0.1", port: 4533, park_azimuth: null, park_on_exit: false },
      rotor_launch: null,
    };
    const source = { logbook: "main", logbook_name: "Klub", profile: "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", profile_name: "Klubowa", equipment: [{ name: "FT-991", power: "50", antennas: [{ name: "GP", bands: [] }] }], tx_pwr: "50", my_antenna: "GP", hardware };
    const t = await open({ handlers: (s) => ({ equipment_sources: () => [source], save_equipment_preset: answering(s) }) });
    const { page, stand } = t;
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent("kelvorn-edit-profile", { detail: id })), fx.PRESET);
    const editor = page.locator(".profile-editor");
    await editor.getByRole("button", { name: "Kopiuj konfigurację" }).click();
    await editor.getByLabel("Zastąp także lokalne ustawienia CAT i rotora").check();
    await editor.getByRole("button", { name: "Użyj w profilu" }).click();
    await editor.getByRole("button", { name: "Zapisz" }).click();
    await calls(page, () => stand.named("save_equipment_preset").length, 1, "save_equipment_preset");
    const r = stand.named("save_equipment_preset")[0].args.request;
    eq([r.id, r.name, r.hardware, r.operating.equipment.map((e) => e.name)], [fx.PRESET, "Domowa", hardware, ["FT-991"]], "the source's hardware and equipment");
    eq([stand.named("save_preset").length, stand.named("update_preset").length], [0, 0], "no plain save");
    await finish(t);
  });

  test("WSJT-X records not imported: the station belt tells how many and the last reason, in the page's language", async () => {
    const skipped = { listening: true, logged: 4, last: "DL1ABC · 20m · FT8", skipped: 2, skipped_reason: "input is out of range", skipped_call: "DL2B" };
    for (const [language, expected] of [
      ["pl", "WSJT-X · Pominięto: 2 · ostatni: DL2B: taka data albo godzina nie istnieje"],
      ["en", "WSJT-X · Skipped: 2 · last: DL2B: no such date or time"],
    ]) {
      const t = await open({ storage: { "kelvorn.language": language }, snapshot: station({ wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: skipped }) }) });
      const note = t.page.locator(".station-belt .wsjtx-skipped");
      eq(await note.textContent(), expected, `the belt's note in ${language}`);
      if (language === "pl") await shot(t.page, "station-belt-wsjtx-skipped");
      // None skipped, or the listener off: the belt says nothing of it.
      await push(t, station({ wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true, logged: 4 } }) }));
      await note.waitFor({ state: "detached" });
      await push(t, station({ wsjtx: fx.wsjtxView({ preferences: { enabled: false }, status: skipped }) }));
      eq(await note.count(), 0, "no note with the listener off");
      await finish(t);
    }
  });

  test("English: the station screens and the belt, dark", async () => {
    const t = await open({
      storage: { "kelvorn.language": "en", "kelvorn.theme": "dark" },
      dark: true,
      snapshot: station({
        operating: withAntenna("Dipol"),
        rig: fx.rigView({ preferences: { enabled: true, tune: true }, status: { connected: true, frequency_hz: 14074000, rig_mode: "USB" }, launches: [{ radio: "IC-7300", launch: fx.launch() }] }),
        rotor: rotorOn({ min_az: -180, max_az: 180 }, { antennas: ["Dipol"], connection: "local", park_azimuth: 180 }, { launch: fx.launch({ model: 601 }) }),
        wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true, logged: 1, last: "DL1ABC · 20m · FT8", duplicates: 1 } }),
      }),
    });
    const { page } = t;
    await page.locator(".entry").getByLabel("Locator").fill("JO62qm");
    await tile(page).getByRole("button", { name: /^SP \d/ }).waitFor();
    await sweep(page, "station belt");
    await shot(page, "station-belt-en-dark");
    await settings(page, "settings-rig");
    await row(page, "IC-7300").locator("button.link").click();
    await page.locator("#settings-rig details.advanced summary").click();
    await page.locator("#settings-rotor details.advanced summary").click();
    await page.locator("#settings-wsjtx details.advanced summary").click();
    await sweep(page, "station settings");
    for (const id of ["settings-rig", "settings-rotor", "settings-wsjtx"]) {
      await page.locator(`#${id}`).scrollIntoViewIfNeeded();
      await shot(page, `${id}-en-dark`);
    }
    await finish(t);
  });

  test("Polish, light: screenshots of the belt and the station sections", async () => {
    const t = await open({
      snapshot: station({
        operating: withAntenna("Dipol"),
        rig: fx.rigView({ preferences: { enabled: true }, status: { connected: true, frequency_hz: 14074000, rig_mode: "USB" } }),
        rotor: rotorOn({}, { antennas: ["Dipol"] }),
        wsjtx: fx.wsjtxView({ preferences: { enabled: true }, status: { listening: true } }),
      }),
    });
    const { page } = t;
    await shot(page, "station-belt-pl-light");
    await settings(page, "settings-rig");
    for (const id of ["settings-rig", "settings-rotor", "settings-wsjtx"]) {
      await page.locator(`#${id}`).scrollIntoViewIfNeeded();
      await shot(page, `${id}-pl-light`);
    }
    await finish(t);
  });
}
