// What this computer keeps of the recovery that made its logbook: the device
// whose backup brought the contacts back (the earlier computer), and whether the
// Work page has already said that backups are off. One record per collection.
const PREFIX = "kelvorn.recovered.";

export interface Recovered {
  /** The device that made the backup the recovery read, when one was read. */
  device: string | null;
  /** The Work page has said once that backups are off. */
  backupsTold: boolean;
}

export function rememberRecovery(collection: string, device: string | null): void {
  write(collection, { device, backupsTold: false });
}

export function forgetRecovery(collection: string): void {
  try {
    localStorage.removeItem(PREFIX + collection);
  } catch {
    // Unwritable: nothing was kept either.
  }
}

export function recovered(collection: string | null): Recovered | null {
  if (!collection) return null;
  try {
    const v = JSON.parse(localStorage.getItem(PREFIX + collection) ?? "null") as Partial<Recovered> | null;
    if (!v || typeof v !== "object") return null;
    return { device: typeof v.device === "string" ? v.device : null, backupsTold: v.backupsTold === true };
  } catch {
    return null;
  }
}

export function markBackupsTold(collection: string): void {
  const r = recovered(collection);
  if (r) write(collection, { ...r, backupsTold: true });
}

function write(collection: string, r: Recovered): void {
  try {
    localStorage.setItem(PREFIX + collection, JSON.stringify(r));
  } catch {
    // Unwritable: the earlier computer is not marked, and the note may come again.
  }
}
