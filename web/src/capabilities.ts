// What this build of the page can do: the one switch for what the navigation,
// the palette, the Log's tabs, Settings and the status bar show. Screens whose
// back end is not built yet are absent rather than simulated; each later
// subsystem flips its own line.
const TABLE = {
  programs: true,
  spots: true,
  devices_and_sync: true,
  reviews_and_confirmations: true,
  qsl_files: true,
  adif: true,
  cabrillo: true,
  export_packages: true,
  lookup: true,
  station_hardware: true,
  maps: true,
  statistics: true,
  backups: true,
  recovery: true,
  updates: true,
  release_notes: true,
};

export type Capability = keyof typeof TABLE;
export type Capabilities = Readonly<Record<Capability, boolean>>;

export const CAPABILITIES: Capabilities = TABLE;

export function has(c: Capability, caps: Capabilities = CAPABILITIES): boolean {
  return caps[c];
}

/** Whether an entry of a screen list is shown: always, or when the capability it needs is on. */
export function shown(entry: { needs?: Capability }, caps: Capabilities = CAPABILITIES): boolean {
  return entry.needs === undefined || caps[entry.needs];
}
