// What the frame hands every page: the snapshot, the gated request runner,
// navigation and the shared notices. Pages import it from here, never from the
// frame itself, so the frame sits above them all.
import type { Request } from "./ipc";
import type { Snapshot } from "./types";

export type PageId = "praca" | "dziennik" | "programs" | "spoty" | "devices" | "conflicts" | "settings" | "trash" | "export";

export interface Toast {
  text: string;
  undo?: () => Promise<unknown>;
}

export interface ShellApi {
  snapshot: Snapshot;
  busy: boolean;
  version: number;
  run<T = unknown>(request: Request, showErrors?: boolean): Promise<T>;
  quiet<T = unknown>(request: Request): Promise<T>;
  ungated<T = unknown>(request: Request): Promise<T>;
  goTo(page: PageId): void;
  toast(t: Toast): void;
  /** Raises the data version: screens that read on it read again. */
  bump(): void;
  notice(text: string): void;
  /** The shell's sync action ("Synchronizuj"): a manual sync, whose failure is shown. */
  sync(): void;
  /** A sync runs now. */
  syncing: boolean;
  /** Whether the shell lets a sync start: neither a sync nor a gated request runs. */
  canSync: boolean;
  /** Opens the network section of Settings. */
  openNetworkSettings(): void;
}
