import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import {
  STATION_DEFAULTS,
  angularDistance,
  configurationOf,
  draftBasis,
  draftChanged,
  draftOf,
  isLocalHost,
  limitsValid,
  matchModels,
  radioNames,
  rigView,
  rotorApplies,
  rotorExternal,
  rowState,
  setupKey,
  shortDevice,
  wsjtxLine,
  type RowFacts,
  type RowForm,
  type RowSnapshot,
} from "../../src/station/model";
import { EMPTY_OPERATING, type RotorView, type Snapshot } from "../../src/types";

afterEach(() => useLanguageForPage("pl"));

const launch = { enabled: true, model: 3073, device: "/dev/ttyUSB0", speed: 19200 };
const idle = STATION_DEFAULTS.rig.status;
const daemon = STATION_DEFAULTS.rig.daemon;

describe("a radio row's state, by precedence", () => {
  const row = (o: Partial<RowFacts> = {}): RowFacts => ({ name: "IC-7300", current: true, only: false, on: true, shared: false, endpoint: undefined, launch, ...o });
  const snap = (o: Partial<RowSnapshot> = {}): RowSnapshot => ({ status: idle, daemon, ports: [{ device: "/dev/ttyUSB0", label: "USB0" }], ...o });
  const form = (o: Partial<RowForm> = {}): RowForm => ({ testing: false, test: undefined, ...o });
  const passed = { key: setupKey(launch), ok: true, text: "7.074.00 MHz · USB" };
  const connected = { ...idle, connected: true, frequency_hz: 14074000, rig_mode: "USB" };
  it.each<[string, RowFacts, RowSnapshot, RowForm, [string, string, string]]>([
    ["1 a test running wins over a result and the status", row(), snap({ status: connected }), form({ testing: true, test: passed }), ["sprawdzanie…", "muted", ""]],
    ["2 a passed test of this setup", row({ on: false }), snap(), form({ test: passed }), ["działa · 7.074.00 MHz · USB", "ok", ""]],
    ["2 a failed test of this setup", row(), snap({ status: connected }), form({ test: { key: setupKey(launch), ok: false, text: "timeout" } }), ["nie odpowiada", "warn", "timeout"]],
    ["2 a test of another setup no longer counts", row({ on: false }), snap(), form({ test: { ...passed, key: "3073|/dev/ttyUSB0|9600" } }), ["ręcznie", "muted", ""]],
    ["3 off", row({ on: false }), snap({ status: connected }), form(), ["ręcznie", "muted", ""]],
    ["4 on with nothing to read it by", row({ launch: { ...launch, enabled: false } }), snap(), form(), ["wybierz model i port", "warn", ""]],
    ["4 the shared mode needs nothing per radio", row({ launch: undefined, shared: true }), snap(), form(), ["łączenie…", "muted", ""]],
    // A rigctld started elsewhere, reached on the general address, with no setup of the row's own.
    ["4 the only row read from another rigctld", row({ name: null, current: false, only: true, launch: undefined }), snap({ status: connected }), form(), ["działa · 14.074.00 MHz · USB", "ok", ""]],
    ["4 the current radio read from another rigctld", row({ launch: undefined }), snap({ status: connected }), form(), ["działa · 14.074.00 MHz · USB", "ok", ""]],
    ["4 another radio without a setup still asks for one", row({ current: false, launch: undefined }), snap({ status: connected }), form(), ["wybierz model i port", "warn", ""]],
    ["4 the only row without a setup and no answer", row({ name: null, current: false, only: true, launch: undefined }), snap(), form(), ["wybierz model i port", "warn", ""]],
    ["5 the current radio connected", row(), snap({ status: connected }), form(), ["działa · 14.074.00 MHz · USB", "ok", ""]],
    ["5 an error beats connected", row(), snap({ status: { ...connected, error: "bad answer" } }), form(), ["nie odpowiada", "warn", "bad answer"]],
    ["5 the port missing", row({ launch: { ...launch, device: "/dev/ttyUSB3" } }), snap(), form(), ["port niepodłączony", "warn", "Brak portu /dev/ttyUSB3 w komputerze."]],
    ["5 the daemon's message", row(), snap({ daemon: { ...daemon, state: "failed", message: "rigctld: open failed" } }), form(), ["nie odpowiada", "warn", "rigctld: open failed"]],
    ["5 a missing daemon's message gives way to the status error", row(), snap({ daemon: { ...daemon, state: "missing", message: "no rigctld" }, status: { ...idle, error: "refused" } }), form(), ["nie odpowiada", "warn", "refused"]],
    ["5 connecting", row(), snap(), form(), ["łączenie…", "muted", ""]],
    ["5 the only row counts as current", row({ current: false, only: true }), snap({ status: connected }), form(), ["działa · 14.074.00 MHz · USB", "ok", ""]],
    ["6 another radio over the network", row({ current: false, endpoint: { name: "IC-7300", host: "h", port: 1 }, launch: undefined }), snap(), form(), ["przez sieć", "muted", ""]],
    ["6 another radio's port missing", row({ current: false, launch: { ...launch, device: "/dev/ttyS4" } }), snap(), form(), ["port niepodłączony", "warn", "Brak portu /dev/ttyS4 w komputerze."]],
    ["6 another radio plugged in", row({ current: false }), snap(), form(), ["podłączone", "ok", ""]],
    ["6 another radio, ports unknown", row({ current: false }), snap({ ports: null }), form(), ["", "", ""]],
  ])("%s", (_what, r, s, f, expected) => {
    const st = rowState(r, s, f);
    expect([st.text, st.tone, st.detail]).toEqual(expected);
  });
});

describe("rotator rules", () => {
  it.each([
    ["-180", "540", true],
    ["", "", true],
    ["-360", "360", true],
    ["-361", "0", false],
    ["10", "10", false],
    ["0", "721", false],
    ["-360", "361", false], // a span above 720
    ["", "90", false],
    ["1.5", "90", false],
  ])("limits %s..%s valid: %s", (min, max, valid) => expect(limitsValid(min, max)).toBe(valid));

  it.each([
    [359, 1, 2],
    [1, 359, 2],
    [180, 0, 180],
    [90, 93, 3],
    [720, 0, 0],
  ])("distance %s to %s is %s", (a, b, d) => expect(angularDistance(a, b)).toBeCloseTo(d));

  const snapshot = (antennas: string[]): Snapshot => ({
    collection: null,
    operating: { ...EMPTY_OPERATING, equipment: [{ name: "IC-7300", power: "100", antennas: antennas.map((name) => ({ name, bands: [] })) }] },
    presets: [],
  });
  const prefs = (antennas?: string[], enabled = true) => ({ ...STATION_DEFAULTS.rotor.preferences, enabled, antennas });
  it.each([
    ["a listed antenna, case and blanks ignored", prefs(["yagi"]), " Yagi ", snapshot(["Yagi"]), true],
    ["an antenna not on the list", prefs(["Yagi"]), "Dipol", snapshot(["Yagi", "Dipol"]), false],
    ["an empty list, nothing named", prefs(), "", snapshot([]), true],
    ["an empty list, antennas named", prefs(), "Dipol", snapshot(["Dipol"]), false],
    ["switched off", prefs(["Yagi"], false), "Yagi", snapshot(["Yagi"]), false],
  ])("%s", (_what, p, antenna, snap, applies) => expect(rotorApplies(p, antenna, snap)).toBe(applies));

  const view = (o: Partial<RotorView["preferences"]> = {}, rest: Partial<RotorView> = {}): RotorView => ({
    ...STATION_DEFAULTS.rotor,
    preferences: { ...STATION_DEFAULTS.rotor.preferences, enabled: true, ...o },
    ...rest,
  });
  it.each([
    ["stored external", view({ connection: "external" }), true],
    ["stored local on another host", view({ connection: "local", host: "rotor.lan" }), false],
    ["nothing stored, another host", view({ host: "rotor.lan" }), true],
    ["nothing stored, an external daemon", view({}, { daemon: { ...STATION_DEFAULTS.rotor.daemon, state: "external" } }), true],
    ["nothing stored, connected without a launch", view({}, { status: { ...STATION_DEFAULTS.rotor.status, connected: true } }), true],
    ["nothing stored, a local launch", view({}, { launch: { ...launch, model: 601 } }), false],
  ])("external: %s", (_what, v, external) => expect(rotorExternal(v)).toBe(external));

  it("builds the exact configurations and sees a new complete draft as a change", () => {
    const v = view({ host: "localhost", port: 4600, min_az: -90, max_az: 450 });
    const start = draftOf(v);
    expect(start.localPort).toBe("4600");
    expect(draftOf(view({ connection: "external", host: "rotor.lan", port: 4600 })).localPort).toBe("4533");
    const local = { ...start, min: "", max: " 180 ", launch: { enabled: false, model: 601, device: " /dev/ttyUSB1 ", speed: 9600 } };
    expect(configurationOf(local, v.preferences)).toEqual({
      connection: "local", host: "127.0.0.1", port: 4600, min_az: null, max_az: 180, launch: { enabled: true, model: 601, device: "/dev/ttyUSB1", speed: 9600 },
    });
    const external = { ...start, connection: "external" as const, host: " rotor.lan ", port: "4533", min: "1", max: "2" };
    expect(configurationOf(external, v.preferences)).toEqual({ connection: "external", host: "rotor.lan", port: 4533, min_az: -90, max_az: 450, launch: null });
    // A model and a device with no stored launch is a change by itself.
    const drafted = { ...start, launch: { ...start.launch, model: 601, device: "/dev/ttyUSB0" } };
    expect(draftChanged({ ...drafted }, { ...drafted }, v)).toBe(true);
    expect(draftChanged(start, start, v)).toBe(false);
  });

  it("rebuilds the draft for a changed stored value, not for the same launch written in another member order", () => {
    const stored = view({ connection: "local", host: "localhost" }, { launch });
    const reordered = view({ connection: "local", host: "localhost" }, { launch: JSON.parse('{"speed":19200,"device":"/dev/ttyUSB0","model":3073,"enabled":true}') });
    expect(draftBasis(reordered)).toBe(draftBasis(stored));
    expect(draftBasis(view({ connection: "local", host: "localhost" }, { launch: { ...launch, speed: 9600 } }))).not.toBe(draftBasis(stored));
    expect(draftBasis(view({ connection: "local", host: "localhost", port: 4534 }, { launch }))).not.toBe(draftBasis(stored));
  });
});

describe("radio names, hosts, models and devices", () => {
  it("collects the names once, ignoring case, in their order", () => {
    const snap: Snapshot = {
      collection: null,
      operating: { ...EMPTY_OPERATING, my_rig: "ft-991; IC-705", rig_choices: ["IC-7300"], equipment: [{ name: "ic-7300", power: "", antennas: [] }] },
      presets: [{ id: "p", name: "P", operating: { ...EMPTY_OPERATING, my_rig: "TS-590, ", rig_choices: [] } }],
    };
    expect(radioNames(snap, { enabled: true, host: "h", port: 1, radios: [{ name: "Remote", host: "h", port: 2 }, { name: "ts-590", host: "h", port: 3 }] })).toEqual([
      "IC-7300", "ft-991", "IC-705", "TS-590", "Remote",
    ]);
  });
  it.each([["", true], [" LocalHost ", true], ["::1", true], ["[::1]", true], ["127.0.0.2", false], ["radio.lan", false]])("%s is local: %s", (h, local) =>
    expect(isLocalHost(h)).toBe(local),
  );
  it.each([["/dev/ttyUSB0", "ttyUSB0"], ["/dev/cu.usbserial-1", "usbserial-1"], ["/dev/tty.SLAB", "SLAB"], ["COM3", "COM3"]])("%s is shown as %s", (d, s) =>
    expect(shortDevice(d)).toBe(s),
  );
  it("matches every word of the search against maker, name and number", () => {
    const models = [
      { id: 3073, maker: "Icom", name: "IC-7300" },
      { id: 1, maker: "Hamlib", name: "Dummy" },
      ...Array.from({ length: 10 }, (_, i) => ({ id: 3100 + i, maker: "Icom", name: `IC-9${i}` })),
    ];
    expect(matchModels(models, "ic 7300").map((m) => m.id)).toEqual([3073]);
    expect(matchModels(models, "HAMLIB 1").map((m) => m.id)).toEqual([1]);
    expect(matchModels(models, "icom")).toHaveLength(8);
    expect(matchModels(models, "kenwood")).toEqual([]);
  });
  it("fills a missing or partial view from the defaults", () => {
    expect(rigView({ collection: null }).preferences).toEqual({ enabled: false, host: "127.0.0.1", port: 4532 });
    expect(rigView({ collection: null, rig: { preferences: { enabled: true, host: "h", port: 1 } } }).status).toEqual(STATION_DEFAULTS.rig.status);
  });
});

describe("the WSJT-X status line", () => {
  const s = STATION_DEFAULTS.wsjtx.status;
  const at = (d: Date) => d.toISOString();
  it.each([
    [{ ...s, error: "bind failed", heard_at: 1 }, "bind failed", true],
    [{ ...s, client: "WSJT-X", version: "2.6.1", heard_at: 0 }, "Połączono: WSJT-X 2.6.1 · ostatni sygnał 1970-01-01T00:00:00.000Z", false],
    [{ ...s, client: "JTDX", heard_at: 0, logged: 3, last: "DL1ABC · 20m · FT8", duplicates: 2 }, "Połączono: JTDX · ostatni sygnał 1970-01-01T00:00:00.000Z · Odebrano: 3, ostatnia DL1ABC · 20m · FT8 · pominięte duplikaty: 2", false],
    [s, "Nasłuch włączony. Czekam na sygnał z programu cyfrowego.", false],
    [{ ...s, heard_at: 0, client: "WSJT-X", logged: 1, last: "DL1A · 20m · FT8", skipped: 2, skipped_reason: "input is out of range", skipped_call: "DL2B" }, "Połączono: WSJT-X · ostatni sygnał 1970-01-01T00:00:00.000Z · Odebrano: 1, ostatnia DL1A · 20m · FT8 · Pominięto: 2 · ostatni: DL2B: taka data albo godzina nie istnieje", true],
    [{ ...s, heard_at: 0, client: "WSJT-X", logged: 2, last: "DL1A · 20m · FT8", replaced: 1 }, "Połączono: WSJT-X · ostatni sygnał 1970-01-01T00:00:00.000Z · Odebrano: 2, ostatnia DL1A · 20m · FT8 · Zapisano ze zmienionymi znakami: 1", false],
    [{ ...s, heard_at: 0, client: "WSJT-X", skipped: 1, skipped_reason: "callsigns must be uppercase ASCII, digits or / (1..32 characters)", skipped_call: null }, "Połączono: WSJT-X · ostatni sygnał 1970-01-01T00:00:00.000Z · Pominięto: 1 · ostatni: brak znaku albo znak nie z wielkich liter ASCII, cyfr i / (1–32 znaki)", true],
    [{ ...s, heard_at: 0, client: "WSJT-X", skipped: 1, skipped_reason: "invalid value for extra field NAME", skipped_call: "DL3C" }, "Połączono: WSJT-X · ostatni sygnał 1970-01-01T00:00:00.000Z · Pominięto: 1 · ostatni: DL3C: nieprawidłowa wartość pola NAME", true],
    [{ ...s, heard_at: 0, client: "WSJT-X", skipped: 1, skipped_reason: "a reason the page does not know", skipped_call: "DL4D" }, "Połączono: WSJT-X · ostatni sygnał 1970-01-01T00:00:00.000Z · Pominięto: 1 · ostatni: DL4D: a reason the page does not know", true],
    [{ ...s, heard_at: 0, client: "MSHV", only_qso_logged: true }, "Połączono: MSHV · ostatni sygnał 1970-01-01T00:00:00.000Z · Program wysyła tylko komunikaty „QSO logged”, bez rekordu ADIF. Włącz w jego ustawieniach wysyłanie zalogowanego ADIF (komunikat „Logged ADIF”).", true],
  ])("%o", (status, text, warn) => expect(wsjtxLine(status, at)).toEqual({ text, warn }));
  it("reads in English", () => {
    useLanguageForPage("en");
    expect(wsjtxLine({ ...s, logged: 1, last: "X" }, at).text).toBe("Listening. Waiting to hear from the digital-mode program. · Received: 1, last X");
    expect(wsjtxLine({ ...s, skipped: 3, skipped_reason: "input is out of range", skipped_call: "DL2B", replaced: 2 }, at).text).toBe(
      "Listening. Waiting to hear from the digital-mode program. · Stored with replaced characters: 2 · Skipped: 3 · last: DL2B: no such date or time",
    );
  });
});
