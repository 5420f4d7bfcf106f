// Answers shaped as the back end's commands write them; the screen tests script them.
const BANDS = [
  ["2190m", 135700, 137800], ["630m", 472000, 479000], ["560m", 501000, 504000], ["160m", 1800000, 2000000],
  ["80m", 3500000, 4000000], ["60m", 5060000, 5450000], ["40m", 7000000, 7300000], ["30m", 10100000, 10150000],
  ["20m", 14000000, 14350000], ["17m", 18068000, 18168000], ["15m", 21000000, 21450000], ["12m", 24890000, 24990000],
  ["10m", 28000000, 29700000], ["8m", 40000000, 45000000], ["6m", 50000000, 54000000], ["5m", 54000001, 69900000],
  ["4m", 70000000, 71000000], ["2m", 144000000, 148000000], ["1.25m", 222000000, 225000000], ["70cm", 420000000, 450000000],
  ["33cm", 902000000, 928000000], ["23cm", 1240000000, 1300000000], ["13cm", 2300000000, 2450000000], ["9cm", 3300000000, 3500000000],
  ["6cm", 5650000000, 5925000000], ["3cm", 10000000000, 10500000000], ["1.25cm", 24000000000, 24250000000], ["6mm", 47000000000, 47200000000],
  ["4mm", 75500000000, 81000000000], ["2.5mm", 119980000000, 123000000000], ["2mm", 134000000000, 149000000000], ["1mm", 241000000000, 250000000000],
  ["submm", 300000000000, 7500000000000],
];

export const vocabulary = {
  bands: BANDS.map(([name, low_hz, high_hz]) => ({ name, low_hz, high_hz })),
  lower_sideband_bands: ["2190m", "630m", "560m", "160m", "80m", "40m"],
  modes: ["SSB", "CW", "FM", "AM", "FT8", "FT4", "RTTY", "PSK", "JT65", "JT9", "MFSK", "JS8", "OLIVIA", "CONTESTI", "HELL", "SSTV", "ATV", "DIGITALVOICE", "DSTAR", "C4FM", "DMR", "PKT", "MSK144", "FSK441", "Q65", "WSPR", "ARDOP", "DOMINO", "PAC", "ROS", "THROB", "VOI"],
  submodes: {
    DIGITALVOICE: ["C4FM", "DMR", "DSTAR", "FREEDV", "M17"],
    MFSK: ["FT4", "FST4", "JS8", "Q65", "FSQCALL"],
    OLIVIA: ["OLIVIA 4/125", "OLIVIA 8/250", "OLIVIA 16/500", "OLIVIA 32/1000"],
    PSK: ["PSK31", "PSK63", "PSK125", "QPSK31", "QPSK63"],
    RTTY: ["ASCI"],
    SSB: ["USB", "LSB"],
  },
};

export const COLLECTION = "6f1c2f8e-0d3b-4a59-9f0e-6a1f3c2b9d10";
export const DEVICE = "0b7e4c1a-2d3f-4e5a-8b9c-0d1e2f3a4b5c";
export const PRESET = "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";

export const operating = {
  station_callsign: "SP5ABC",
  operator: "",
  my_gridsquare: "KO02md",
  band: "20m",
  mode: "SSB",
  submode: "USB",
  frequency_hz: 14205000,
  references: [],
  contest_id: "",
  serial: 0,
  tx_pwr: "100",
  my_rig: "IC-7300",
  my_antenna: "",
  my_city: "Warszawa",
  rig_choices: ["IC-7300"],
  equipment: [{ name: "IC-7300", power: "100", antennas: [{ name: "Dipol", bands: ["20m"] }, { name: "Yagi", bands: ["20m"] }] }],
};

// The station views as the back end writes them: every status key always there,
// absent values null, except the radio's "split" and "split_tx_hz", which are
// left out when unknown.
export const idleDaemon = () => ({ state: "off", message: null, program: null, pid: null });
export function rigStatus(over = {}) {
  return { polling: false, connected: false, frequency_hz: null, rig_mode: null, read_at: null, error: null, address: null, ...over };
}
export function rotorStatus(over = {}) {
  return { polling: false, connected: false, azimuth: null, target: null, model: null, error: null, address: null, min_az: null, max_az: null, ...over };
}
export function wsjtxStatus(over = {}) {
  return { listening: false, client: null, version: null, heard_at: null, logged: 0, duplicates: 0, last: null, error: null, ...over };
}
export function rigView({ preferences = {}, status = {}, launches = [], daemon = {} } = {}) {
  return { preferences: { enabled: false, host: "127.0.0.1", port: 4532, ...preferences }, status: rigStatus({ polling: Boolean(preferences.enabled), ...status }), launches, daemon: { ...idleDaemon(), ...daemon } };
}
export function rotorView({ preferences = {}, status = {}, launch = null, daemon = {} } = {}) {
  return {
    preferences: { enabled: false, host: "127.0.0.1", port: 4533, min_az: null, max_az: null, park_azimuth: null, park_on_exit: false, ...preferences },
    status: rotorStatus({ polling: Boolean(preferences.enabled), ...status }),
    launch,
    daemon: { ...idleDaemon(), ...daemon },
  };
}
export function wsjtxView({ preferences = {}, status = {} } = {}) {
  return { preferences: { enabled: false, port: 2237, multicast: "", ...preferences }, status: wsjtxStatus({ listening: Boolean(preferences.enabled), ...status }) };
}
export const launch = (over = {}) => ({ enabled: true, model: 3073, device: "/dev/ttyUSB0", speed: 19200, ...over });
/** A hamlib_models answer with a located program, or the missing-program form. */
export function listing({ located = true, models } = {}) {
  if (!located) return { folder: null, hint: "apt install libhamlib-utils", models: [], program: null, version: null };
  return {
    folder: null,
    hint: null,
    models: models ?? [
      { id: 1, maker: "Hamlib", name: "Dummy" },
      { id: 2, maker: "Hamlib", name: "NET rigctl" },
      { id: 3073, maker: "Icom", name: "IC-7300" },
      { id: 3070, maker: "Icom", name: "IC-7100" },
      { id: 3081, maker: "Icom", name: "IC-7300 Mk2" },
      { id: 1035, maker: "Yaesu", name: "FT-991" },
      { id: 601, maker: "Yaesu", name: "GS-232A" },
      ...Array.from({ length: 12 }, (_, i) => ({ id: 3100 + i, maker: "Icom", name: `IC-7${i}0` })),
    ],
    program: "/usr/bin/rigctld",
    version: "rigctld Hamlib 4.5.4 Jan 01 2024",
  };
}
export const serialPorts = () => [
  { device: "/dev/ttyUSB0", label: "ttyUSB0 · CP2102 USB to UART" },
  { device: "/dev/ttyACM0", label: "ttyACM0 · IC-7300 02012345" },
];

export function snapshot(over = {}) {
  return {
    collection: { collection: COLLECTION, authority: "4b325a5f55dd1aced22f07f737979321bfc0d400b08241ea67cd467a6fd8f567" },
    device: { id: DEVICE, name: "Laptop" },
    devices: [{ device: { id: DEVICE, name: "Laptop" }, address: null, internet_route: false, revoked: false, hidden: false, sync: { ok: true, checked_at: 1772366400, error: null, confirmed_at: 1772366400, pending: 0 } }],
    counts: { active: 3, conflicts: 1, trash: 1, review: 0 },
    sync_preferences: { enabled: true, start_on_launch: false, lan: true, internet: false, retry_seconds: 300, version: 1 },
    wsjtx: wsjtxView(),
    rig: rigView(),
    rotor: rotorView(),
    pairing: { code: null, addresses: [], attempts_remaining: 5, open_seconds: null, pending: null, asking: null, failed: null },
    discovery: { endpoint: "0.0.0.0:7356", announced: "192.168.1.20:7355", last_seen: 1772366400 },
    lan_address: "0.0.0.0:7355",
    lan_port_taken: null,
    invite_address: null,
    relay: null,
    relay_locked: false,
    default_relays: false,
    network_error: null,
    network_notice: null,
    connection_diagnostic: null,
    operating: JSON.parse(JSON.stringify(operating)),
    presets: [{ id: PRESET, name: "Domowa", operating: JSON.parse(JSON.stringify(operating)) }],
    preset_places: {},
    logbook: "Główny",
    listener: false,
    backup_warning: null,
    lookups: [],
    lookup: null,
    can_invite: true,
    data_path: "/home/op/.local/share/kelvorn",
    programs: [],
    station_zones: { cq: 15, itu: 28 },
    active_activity: { id: PRESET, name: "Domowa" },
    relayed_address: null,
    ...over,
  };
}

export function qso(call, start, extra = {}) {
  return {
    station_callsign: "SP5ABC", call, operator: "", start_utc: start, band: "20m", mode: "SSB", submode: "USB",
    frequency_hz: 14205000, rst_sent: "59", rst_rcvd: "59", my_gridsquare: "KO02md", references: [], comment: "", ...extra,
  };
}

export function view(id, q, { deleted = false, conflict = false, variants } = {}) {
  return {
    id, deleted, conflict,
    variants: variants ?? [{ head: `h-${id}`, author: DEVICE, change: deleted ? { kind: "delete" } : { kind: "put", qso: q } }],
  };
}

export const IDS = {
  a: "11111111-1111-4111-8111-111111111111",
  b: "22222222-2222-4222-8222-222222222222",
  c: "33333333-3333-4333-8333-333333333333",
  t: "44444444-4444-4444-8444-444444444444",
  x: "55555555-5555-4555-8555-555555555555",
};

export function rowsFor(page) {
  const active = [
    view(IDS.a, qso("DL1ABC", "2026-02-28T10:00:00Z", { fields: { NAME: "Hans", QSL_RCVD: "Y", APP_KELVORN_X: "keep", DXCC: "230", COUNTRY: "FEDERAL REPUBLIC OF GERMANY" } })),
    view(IDS.b, qso("OK1XYZ", "2026-02-27T09:30:00Z", { mode: "CW", submode: undefined, rst_sent: "599", rst_rcvd: "599", comment: "<img src=x onerror=alert(1)>" })),
    view(IDS.c, qso("G4ABC", "2026-02-26T08:15:00Z", { band: "40m", frequency_hz: 7150000, submode: "LSB" })),
  ];
  const trashed = qso("F5AAA", "2026-02-20T12:00:00Z");
  const rows =
    page === "active" ? active
    : page === "trash" ? [view(IDS.t, null, { deleted: true })]
    : [view(IDS.x, null, {
        conflict: true,
        variants: [
          { head: "h-x1", author: DEVICE, change: { kind: "put", qso: qso("EA1AAA", "2026-02-25T07:00:00Z", { comment: "this computer" }) } },
          { head: "h-x2", author: "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", change: { kind: "put", qso: qso("EA1AAA", "2026-02-25T07:00:00Z", { comment: "other computer" }) } },
        ],
      })];
  const out = {
    total: rows.length,
    rows,
    confirmations: {},
    bands: [{ name: "20m", count: 2 }, { name: "40m", count: 1 }],
    modes: [{ name: "SSB", count: 2 }, { name: "CW", count: 1 }],
    activities: [],
  };
  if (page === "active") out.news = { [IDS.c]: ["dxcc"] };
  if (page === "trash") out.remembered = { [IDS.t]: trashed };
  return out;
}

export function history(call, { b4 = 0, place = null, dxcc } = {}) {
  const contacts = b4 ? [qso(call, "2026-02-28T10:00:00Z")] : [];
  return {
    b4,
    channels: contacts.map(() => []),
    contacts,
    count: contacts.length,
    country: [],
    dxcc: dxcc ?? (place ? "230" : null),
    group: "PHONE",
    ids: contacts.map(() => IDS.a),
    last: contacts[0] ?? null,
    place,
    slots: contacts.length ? [{ band: "20m", group: "PHONE", ids: [IDS.a], confirmed: 0, country: 1, country_confirmed: 0 }] : [],
    today: 0,
  };
}

export const logbooks = [
  { id: "main", name: "Główny", active: true, unreadable: false },
  { id: "8e7d6c5b-4a39-4281-9170-6f5e4d3c2b1a", name: "Klub SP5KAB", active: false, unreadable: false },
];

// A statistics record as the back end writes it (keys sorted): four entities held,
// one of them only on 2 m; 5 m sorts between 6 m and 2 m in the band table.
export function statistics() {
  const band = (b, cw, phone, data, total, today = 0) => ({ band: b, cw, data, phone, today, total });
  return {
    bands: [
      band("160m", 10, 0, 0, 10), band("80m", 40, 60, 20, 120), band("40m", 100, 150, 200, 450, 1),
      band("20m", 150, 250, 180, 580, 2), band("6m", 0, 10, 30, 40), band("5m", 0, 0, 4, 4),
      band("2m", 5, 20, 0, 25), band("70cm", 0, 5, 0, 5),
    ],
    calls: 987,
    confirmations: { card: 120, cards_awaited: 30, cards_sent: 150, confirmed: 600, eqsl: 200, file: 0, lotw: 400, qrz: 50 },
    dxcc: {
      1: { "80m": "confirmed" },
      230: { "20m": "confirmed", "40m": "worked" },
      269: { "2m": "worked" },
      291: { "20m": "worked" },
    },
    modes: [
      { mode: "SSB", today: 1, total: 480 }, { mode: "FT8", today: 2, total: 420 }, { mode: "CW", today: 0, total: 305 },
      { mode: "FM", today: 0, total: 15 }, { mode: "RTTY", today: 0, total: 10 }, { mode: "PSK", today: 0, total: 4 },
    ],
    qsos: 1234,
    squares: 56,
    today: 3,
    vhf: [
      { band: "6m", odx: { call: "EA8XYZ", gridsquare: "IL18pk", km: 3650, start_utc: "2025-06-21T14:02:00Z" }, squares: 31 },
      { band: "5m", squares: 2 },
      { band: "2m", odx: { call: "OK1KHL", gridsquare: "JO70ab", km: 512, start_utc: "2024-09-07T19:30:00Z" }, squares: 20 },
      { band: "70cm", squares: 3 },
    ],
    years: [
      { count: 300, year: 2023 }, { count: 0, year: 2024 }, { count: 700, year: 2025 }, { count: 234, year: 2026 },
    ],
    years_on_air: 4,
  };
}

/** The record of a filter that keeps no contact. */
export function emptyStatistics() {
  return {
    bands: [], calls: 0,
    confirmations: { card: 0, cards_awaited: 0, cards_sent: 0, confirmed: 0, eqsl: 0, file: 0, lotw: 0, qrz: 0 },
    dxcc: {}, modes: [], qsos: 0, squares: 0, today: 0, vhf: [], years: [], years_on_air: 0,
  };
}

// ---- the confirmation services, in the back end's answer forms ----------------------
export const XSS_CALL = "<img src=x onerror=alert(1)>";
export const candidate = (id, call, start, band = "20M", mode = "SSB") => ({ id, call, start_utc: start, band, mode });
export const unpairedRecord = (call, start, over = {}) => ({ station: "SP5ABC", call, start_utc: start, band: "20M", mode: "SSB", ...over });
export const ambiguousRecord = (call, start, candidates, total = candidates.length) => ({
  ...unpairedRecord(call, start), candidates, candidates_total: total,
});
export const lotwAccounts = () => [{ user: "SP5ABC", since: "2026-01-01" }];
export const lotwSending = (over = {}) => ({
  tqsl: "/usr/bin/tqsl",
  chosen: "",
  locations: [{ name: "Dom", call: "SP5ABC" }],
  calls: [{ call: "SP5ABC", waiting: 4, location: "Dom" }, { call: "SP5ABC/P", waiting: 2, location: null }],
  ...over,
});
export const lotwSent = (over = {}) => ({ call: "SP5ABC", location: "Dom", sent: 4, skipped: false, error: null, ...over });
export function lotwReceived(over = {}) {
  return {
    confirmations: 3,
    confirmed: 2,
    already: 1,
    unreadable: [`<CALL:${XSS_CALL.length}>${XSS_CALL}<EOR>`],
    unpaired: [unpairedRecord(XSS_CALL, "2026-02-20T10:00:00Z")],
    loose: [{ lotw_call: "DL1ABC/P", logged_call: "DL1ABC", start_utc: "2026-02-28T10:00:00Z", band: "20M", mode: "SSB" }],
    ambiguous: [ambiguousRecord("OK1XYZ", "2026-02-27T09:30:10Z", [candidate(IDS.b, "OK1XYZ", "2026-02-27T09:30:00Z"), candidate(IDS.c, "OK1XYZ", "2026-02-27T09:31:00Z")], 3)],
    ...over,
  };
}
export const eqslAccounts = () => [{ user: "SP5ABC", nickname: "Dom" }, { user: "SP5ABC/P", nickname: "" }];
export const eqslWaiting = (waiting = 7) => ({ waiting, other_station: 1 });
export const eqslOutcome = (over = {}) => ({ added: 5, duplicates: 1, other_station: 2, rejected: [{ id: IDS.b, call: XSS_CALL, reason: "Bad band" }], ...over });
export function eqslReceived(over = {}) {
  return {
    cards: 4,
    confirmed: 3,
    already: 0,
    unpaired: [unpairedRecord("EA1AAA", "2026-02-25T07:00:00Z")],
    loose: [{ card_call: "G4ABC/P", logged_call: "G4ABC", start_utc: "2026-02-26T08:15:00Z", band: "40M", mode: "SSB" }],
    ambiguous: [],
    ...over,
  };
}
export const qrzAccounts = () => ["SP5ABC"];
export const qrzWaiting = (waiting = 3) => ({ waiting });
export function nearPair(over = {}) {
  return {
    id: IDS.a, call: "DL1ABC", band: "20M", here_utc: "2026-02-28T10:00:00Z", here_mode: "SSB", there_call: "DL1ABC",
    there_utc: "2026-02-28T10:04:00Z", there_mode: "USB", there_band: "20m", minutes: 4, differs: ["time", "mode"], ...over,
  };
}
export const doubled = (here, there, ids) => ({ call: "G4ABC", band: "40M", start_utc: "2026-02-26T08:15:00Z", mode: "SSB", here, there, ids });
export function comparison(over = {}) {
  return {
    books: ["SP5ABC"],
    remote: 100,
    matched: 90,
    confirmed: 40,
    newly_confirmed: 2,
    not_in_qrz: [IDS.a, IDS.b],
    missing_closest: [nearPair({ id: IDS.b, call: "OK1XYZ", differs: ["time"], minutes: -3, there_utc: "2026-02-27T09:27:00Z", there_mode: "CW", here_mode: "CW" })],
    close: [nearPair({ kind: "bare", there_call: "DL1ABC/P" }), nearPair({ kind: "bare", id: IDS.c, call: "G4ABC" })],
    close_count: 3,
    same_day: [nearPair({ kind: "same_day", minutes: 125, there_utc: "2026-02-28T12:05:00Z" })],
    same_day_count: 1,
    not_in_log: [{ station: "SP5ABC", call: "F5AAA", start_utc: "2026-02-20T12:00:00Z", band: "20M", mode: "FT8" }],
    not_in_log_count: 1,
    ambiguous: 2,
    near_only: 1,
    near: [nearPair()],
    ambiguous_list: [doubled(3, 1, [IDS.a, IDS.b, IDS.c]), doubled(2, 2, [IDS.t, IDS.x])],
    unreadable: 1,
    unreadable_list: [{ call: XSS_CALL, reason: "no QSO_DATE" }],
    other_station: 0,
    expected: 120,
    ...over,
  };
}
export const qrzOutcome = (id, call, status, error = null) => ({ call, error, id, status });
export const review = (answer, count, at = 1_772_280_000) => ({ answer, at, count });
export const reviews = (over = {}) => ({ eqsl: { at: 1_772_290_000, count: 2 }, lotw: { at: 1_772_280_000, count: 4 }, qrz: { at: 1_772_300_000, count: 0 }, ...over });
export const markAnswer = (changed, unchanged = 0, dry = true, ids = []) => ({ changed, dry_run: dry, ids, unchanged });
export const configuredHosts = (over = {}) => ({ update: false, map: false, site: "", support: false, programs: null, qrz_logbook: "logbook.qrz.com", ...over });
export const pickTqsl = (path = "/usr/bin/tqsl") => ({ path, selection: "dialog-token-1" });

// The confirmation services' account lists and TQSL answer, in the back end's forms.
export const settingsQrzAccounts = () => ["SP5ABC", "SP5ABC/P"];
export const settingsEqslAccounts = () => [{ user: "SP5ABC", nickname: "Dom" }, { user: "SP6XYZ", nickname: "" }];
export const settingsLotwAccounts = () => [{ user: "SP5ABC", since: "2024-05-03 08:00:00" }, { user: "SP6XYZ", since: "" }];
export function settingsLotwSending(over = {}) {
  return {
    tqsl: "/usr/bin/tqsl",
    chosen: "",
    locations: [{ name: "Home", call: "SP5ABC" }],
    calls: [{ call: "SP5ABC", waiting: 2, location: "Home" }],
    ...over,
  };
}
/** What pick_tqsl answers for a chosen file: the path shown and its dialog token. */
export const pickedTqsl = (path) => ({ path, selection: `tqsl-token-${path.length}` });
export const hostsWithQrzLogbook = () => ({ update: false, map: false, site: "", support: false, programs: null, qrz_logbook: "logbook.qrz.com" });
