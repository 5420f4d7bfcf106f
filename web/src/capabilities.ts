// What this build of the page can do. Screens whose back end is not built yet are
// absent rather than simulated; each later subsystem flips its own line.
export const CAPABILITIES = {
  programs: false,
  spots: false,
  devices_and_sync: false,
  reviews_and_confirmations: false,
  adif: false,
  cabrillo: false,
  lookup: false,
  station_hardware: false,
  maps: true,
  statistics: false,
  backups: true,
  recovery: true,
  updates: true,
  release_notes: false,
} as const;

export type Capability = keyof typeof CAPABILITIES;

export function has(c: Capability): boolean {
  return CAPABILITIES[c];
}
