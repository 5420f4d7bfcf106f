// The status bar's notices, in their order; each belongs to the capability
// whose screen it opens.
import { CAPABILITIES, shown, type Capabilities, type Capability } from "../capabilities";

export type NoticeId = "backup" | "whats-new" | "newer";

const NOTICES: Array<{ id: NoticeId; needs: Capability }> = [
  { id: "backup", needs: "backups" },
  { id: "whats-new", needs: "release_notes" },
  { id: "newer", needs: "updates" },
];

/** Which notices the bar shows for what is waiting: a backup warning, unread notes, a newer version. */
export function statusNotices(
  waiting: { backupWarning: boolean; whatsNew: boolean; newer: boolean },
  caps: Capabilities = CAPABILITIES,
): NoticeId[] {
  const wanted: Record<NoticeId, boolean> = { backup: waiting.backupWarning, "whats-new": waiting.whatsNew, newer: waiting.newer };
  return NOTICES.filter((n) => wanted[n.id] && shown(n, caps)).map((n) => n.id);
}
