// The back end's wire shapes as the page reads them.

export interface Reference {
  program: string;
  code: string;
  side: "local" | "remote";
}

export interface Antenna {
  name: string;
  bands: string[];
}
export interface RadioEquipment {
  name: string;
  power: string;
  antennas: Antenna[];
}

export interface Operating {
  station_callsign: string;
  operator: string;
  my_gridsquare: string;
  band: string;
  mode: string;
  submode: string;
  frequency_hz: number | null;
  references: Reference[];
  contest_id: string;
  serial: number;
  tx_pwr: string;
  my_rig: string;
  my_antenna: string;
  my_city: string;
  my_name?: string;
  my_country?: string;
  my_dxcc?: string;
  rig_choices?: string[];
  antenna_choices?: string[];
  equipment?: RadioEquipment[];
  antenna_manual?: boolean;
  antenna_custom?: boolean;
  rig_custom?: boolean;
  icon?: string;
}

export const EMPTY_OPERATING: Operating = {
  station_callsign: "",
  operator: "",
  my_gridsquare: "",
  band: "",
  mode: "",
  submode: "",
  frequency_hz: null,
  references: [],
  contest_id: "",
  serial: 0,
  tx_pwr: "",
  my_rig: "",
  my_antenna: "",
  my_city: "",
};

export interface Entry {
  call: string;
  rst_sent: string;
  rst_rcvd: string;
  their_reference: string;
  remote_references: Reference[];
  exchange_received: string;
  mode: string | null;
  start_utc: string | null;
  comment: string;
  gridsquare: string;
  name: string;
  qth: string;
  fields: Record<string, string>;
}

export interface Preset {
  id: string;
  name: string;
  operating: Operating;
}

export interface Qso {
  station_callsign: string;
  call: string;
  operator: string;
  start_utc: string;
  end_utc?: string;
  band: string;
  mode: string;
  submode?: string;
  frequency_hz: number | null;
  rst_sent?: string;
  rst_rcvd?: string;
  gridsquare?: string;
  my_gridsquare?: string;
  references: Reference[];
  comment: string;
  fields?: Record<string, string>;
}

export type Change =
  | { kind: "put"; qso: Qso }
  | { kind: "restore"; qso: Qso }
  | { kind: "delete" }
  | { kind: "purge" }
  | { kind: "confirm"; [k: string]: unknown };

export interface Variant {
  head: string;
  author: string;
  change: Change;
}

export interface QsoView {
  id: string;
  deleted: boolean;
  conflict: boolean;
  variants: Variant[];
  stale?: boolean;
}

export interface Count {
  name: string;
  count: number;
  label?: string;
}

export interface RowsView {
  total: number;
  rows: QsoView[];
  news?: Record<string, string[]>;
  confirmations: Record<string, string[]>;
  remembered?: Record<string, Qso>;
  bands: Count[];
  modes: Count[];
  activities: Count[];
}

export interface Slot {
  band: string;
  group: string;
  ids: string[];
  confirmed: number;
  country: number;
  country_confirmed: number;
}

export interface ContactHistory {
  b4: number;
  channels: string[][];
  contacts: Qso[];
  count: number;
  country: Array<{ band: string; group: string; count: number; confirmed: number }>;
  dxcc: string | null;
  group: string;
  ids: string[];
  last: Qso | null;
  place: { latitude: number; longitude: number } | null;
  slots: Slot[];
  today: number;
}

/** One device's last sync standing; every time is Unix seconds. */
export interface DeviceSync {
  ok: boolean;
  checked_at: number;
  error: string | null;
  confirmed_at: number | null;
  pending: number;
  /** When the device last exchanged with this one since the program started, whichever side dialled. */
  answered_at?: number | null;
  /** The routes the last attempt tried in vain, with why in words. */
  routes?: RouteFailure[];
}

export interface RouteFailure {
  route: "lan" | "internet";
  address: string | null;
  reason: string;
}

export interface DeviceRow {
  device: { id: string; name: string };
  address?: string | null;
  internet_route?: boolean;
  revoked: boolean;
  hidden?: boolean;
  sync?: DeviceSync | null;
}

export interface SyncPreferencesRecord {
  enabled: boolean;
  start_on_launch: boolean;
  lan: boolean;
  internet: boolean;
  retry_seconds: number;
  version: number;
}

/** The pairing window on the host and the joiner's request, as the snapshot carries them. */
export interface PairingStatus {
  code: string | null;
  addresses: string[];
  attempts_remaining: number;
  open_seconds: number | null;
  pending: { number: string; device: { id: string; name: string; [k: string]: unknown } } | null;
  asking: "connecting" | "authenticated" | null;
  failed: string | null;
}

export interface DiscoveryStatus {
  endpoint: string | null;
  announced: string | null;
  last_seen: number | null;
}

/** A computer found on the local network that shows a pairing code. */
export interface PairingCandidate {
  name: string;
  address: string;
  [k: string]: unknown;
}

export interface Snapshot {
  collection: { collection: string; [k: string]: unknown } | null;
  device?: { id: string; name: string } | null;
  devices?: DeviceRow[];
  counts?: { active: number; conflicts: number; trash: number; review: number };
  operating?: Operating;
  presets?: Preset[];
  preset_places?: Record<string, string>;
  logbook?: string | null;
  listener?: boolean;
  backup_warning?: string | null;
  lookup?: LookupStatus | null;
  lookups?: LookupStatus[];
  programs?: unknown[];
  station_zones?: { cq?: number | null; itu?: number | null } | null;
  active_activity?: { id: string; name: string } | null;
  data_path?: string;
  can_invite?: boolean;
  sync_preferences?: SyncPreferencesRecord | null;
  lan_address?: string | null;
  /** The LAN port another program held when the listener took another one. */
  lan_port_taken?: number | null;
  relayed_address?: string | null;
  invite_address?: string | null;
  network_error?: string | null;
  /** What the user should know about the network that is no failure. */
  network_notice?: string | null;
  connection_diagnostic?: string | null;
  /** When the rejected connection came and from where: the peer's address, or "relayed …". */
  connection_diagnostic_detail?: { at: number | null; from: string | null } | null;
  discovery?: DiscoveryStatus | null;
  relay?: string | null;
  relay_locked?: boolean;
  /** The build (or a test run) names relays to use when none is set. */
  default_relays?: boolean;
  pairing?: PairingStatus | null;
  [k: string]: unknown;
}

/** The contact a view shows now: the head variant's contact, when it carries one. */
export function currentQso(view: QsoView): Qso | undefined {
  if (view.deleted || view.conflict) return undefined;
  const head = view.variants[0]?.change;
  return head && (head.kind === "put" || head.kind === "restore") ? head.qso : undefined;
}

export function heads(view: QsoView): string[] {
  return view.variants.map((v) => v.head);
}

/** Any contact a view carries, for rows that have no current one (trash, conflicts). */
export function anyQso(view: QsoView, remembered?: Record<string, Qso>): Qso | undefined {
  const current = currentQso(view);
  if (current) return current;
  if (remembered && remembered[view.id]) return remembered[view.id];
  for (const v of view.variants) {
    if (v.change.kind === "put" || v.change.kind === "restore") return v.change.qso;
  }
  return undefined;
}

/** JSON text with every object's members in name order: one text for one value, whatever order built it. */
export function canonicalJson(v: unknown): string {
  return JSON.stringify(v, (_k, x) =>
    x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([p], [q]) => (p < q ? -1 : 1))) : x,
  );
}

/** Equal as JSON values: member order carries no meaning, absent and undefined are alike. */
export function sameJson(a: unknown, b: unknown): boolean {
  return canonicalJson(a) === canonicalJson(b);
}

/** A call-sign directory account as the snapshot names it (the password never leaves secure storage). */
export interface LookupStatus {
  provider: "qrz" | "ham_qth";
  username: string;
}

/** One station as the directories described it. */
export interface LookupProfile {
  call: string;
  name: string;
  display_name?: string;
  qth: string;
  gridsquare: string;
  country: string;
  dxcc: string;
  email: string;
  cq_zone: string;
  itu_zone: string;
  state: string;
  county: string;
  iota: string;
  incomplete: boolean;
  provider: string;
  observed_at: string;
}

/** The answer of the lookup command. */
export interface LookupAnswer {
  profile: LookupProfile | null;
  cached: boolean;
  sources: Record<string, string>;
  cached_fields: string[];
  cache_observed_at: string | null;
}

// ---- station hardware, as the snapshot's "rig", "rotor" and "wsjtx" views carry it ----

export interface HamlibLaunch {
  enabled: boolean;
  model: number;
  device: string;
  speed: number;
}
export interface RadioLaunch {
  radio: string;
  launch: HamlibLaunch;
}
export type DaemonState = "off" | "starting" | "running" | "external" | "missing" | "failed";
export interface DaemonStatus {
  state: DaemonState;
  message: string | null;
  program: string | null;
  pid: number | null;
}
export interface NamedRadio {
  name: string;
  host: string;
  port: number;
}
export interface RigPreferences {
  enabled: boolean;
  host: string;
  port: number;
  /** Left out when empty. */
  radios?: NamedRadio[];
  /** Left out when false. */
  tune?: boolean;
}
export interface RigStatus {
  polling: boolean;
  connected: boolean;
  frequency_hz: number | null;
  rig_mode: string | null;
  read_at: number | null;
  error: string | null;
  address: string | null;
  /** Left out when unknown, as is split_tx_hz. */
  split?: boolean;
  split_tx_hz?: number;
}
export interface RigView {
  preferences: RigPreferences;
  status: RigStatus;
  launches: RadioLaunch[];
  daemon: DaemonStatus;
}
export interface RotorPreferences {
  enabled: boolean;
  /** Left out while no connection was configured. */
  connection?: "local" | "external";
  host: string;
  port: number;
  min_az: number | null;
  max_az: number | null;
  park_azimuth: number | null;
  park_on_exit: boolean;
  /** Left out when empty. */
  antennas?: string[];
}
export interface RotorStatus {
  polling: boolean;
  connected: boolean;
  azimuth: number | null;
  target: number | null;
  model: string | null;
  error: string | null;
  address: string | null;
  min_az: number | null;
  max_az: number | null;
}
export interface RotorView {
  preferences: RotorPreferences;
  status: RotorStatus;
  launch: HamlibLaunch | null;
  daemon: DaemonStatus;
}
export interface WsjtxPreferences {
  enabled: boolean;
  port: number;
  multicast: string;
}
export interface WsjtxStatus {
  listening: boolean;
  client: string | null;
  version: string | null;
  heard_at: number | null;
  logged: number;
  duplicates: number;
  last: string | null;
  error: string | null;
  /** Records sent as logged that were not imported, and why the last one was not. */
  skipped?: number;
  skipped_reason?: string | null;
  /** Only "QSO logged" messages heard: the sender's logged-ADIF message is off. */
  only_qso_logged?: boolean;
  /** The last skipped record's call, when it had one. */
  skipped_call?: string | null;
  /** Contacts stored with bytes that were not UTF-8 shown as U+FFFD. */
  replaced?: number;
}
export interface WsjtxView {
  preferences: WsjtxPreferences;
  status: WsjtxStatus;
}
export interface HamlibModel {
  id: number;
  maker: string;
  name: string;
}
export interface HamlibListing {
  program: string | null;
  version: string | null;
  models: HamlibModel[];
  hint: string | null;
  folder: string | null;
}
export interface SerialPort {
  device: string;
  label: string;
}
/** The four settings rows an equipment preset carries between logbooks. */
export interface Hardware {
  rig: RigPreferences;
  rig_launch: RadioLaunch[];
  rotor: RotorPreferences;
  rotor_launch: HamlibLaunch | null;
}
