import { pl, translate } from "./i18n";
import { shell, type ShellError, type ShellEventName } from "./wire";

/** A back-end error that says whether the attempt is settled (the log entry's answer). */
export class RequestError extends Error {
  readonly completed: boolean;
  constructor(message: string, completed: boolean) {
    super(message);
    this.name = "RequestError";
    this.completed = completed;
  }
}

export type SelectionKind = "adif" | "recovery" | "backup_folder" | "backup_search" | "backup_file" | "tqsl" | "hamlib";

export const OUTSIDE_SHELL = pl(
  "Ten interfejs działa tylko w aplikacji kelvorn (uruchom ją poleceniem make run). Przeglądarka nie ma dostępu do dziennika ani do kluczy.",
);
export const NO_ACTIVE_LOGBOOK = pl("Nie ma aktywnego dziennika.");
export const PICK_AGAIN = pl("Wybierz plik lub folder ponownie w oknie systemowym.");

export const SELECTION_LIMIT = 512;

/** Chosen paths and the tokens the native dialogs gave for them, oldest first. */
export class SelectionMap {
  private readonly entries = new Map<string, string>();

  record(kind: SelectionKind, path: string, token: string): void {
    if (this.entries.size >= SELECTION_LIMIT) {
      const oldest = this.entries.keys().next().value;
      if (oldest !== undefined) this.entries.delete(oldest);
    }
    this.entries.set(`${kind}:${path}`, token);
  }
  token(kind: SelectionKind, path: string): string | undefined {
    return this.entries.get(`${kind}:${path}`);
  }
  keys(): string[] {
    return [...this.entries.keys()];
  }
}

type EmptyRule = "replace" | "keep" | "null" | "empty";
interface PathField {
  field: string;
  kind: SelectionKind;
  empty: EmptyRule;
}
// Which request fields carry a chosen path and what an empty value means there.
const PATH_FIELDS: Record<string, PathField[]> = {
  import_adif: [{ field: "path", kind: "adif", empty: "replace" }],
  inspect_recovery: [{ field: "path", kind: "recovery", empty: "replace" }],
  restore_recovery: [
    { field: "path", kind: "recovery", empty: "replace" },
    { field: "backup", kind: "backup_file", empty: "keep" },
  ],
  find_backups: [{ field: "folder", kind: "backup_search", empty: "replace" }],
  set_backup_folder: [{ field: "folder", kind: "backup_folder", empty: "null" }],
  set_tqsl: [{ field: "path", kind: "tqsl", empty: "empty" }],
  hamlib_folder: [{ field: "program", kind: "hamlib", empty: "null" }],
};

export type Request = { command: string } & Record<string, unknown>;

/** The part of a path after its last "/" or "\\": the name a dialog shows for a chosen file. */
export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/** Swaps the chosen paths of a request for their tokens; throws before anything is sent. */
export function withTokens(request: Request, selections: SelectionMap): Request {
  const rules = PATH_FIELDS[request.command];
  if (!rules) return request;
  const out: Request = { ...request };
  for (const rule of rules) {
    const value = out[rule.field];
    const blank = value === undefined || value === null || value === "";
    if (blank) {
      if (rule.empty === "keep") continue;
      if (rule.empty === "null" && (value === undefined || value === null)) continue;
      if (rule.empty === "empty" && value === "") continue;
    }
    const token = typeof value === "string" ? selections.token(rule.kind, value) : undefined;
    if (token === undefined) throw new Error(translate(PICK_AGAIN));
    out[rule.field] = token;
  }
  return out;
}

function shapeError(error: unknown): unknown {
  if (
    error !== null &&
    typeof error === "object" &&
    typeof (error as { message?: unknown }).message === "string" &&
    typeof (error as { completed?: unknown }).completed === "boolean"
  ) {
    const e = error as { message: string; completed: boolean };
    return new RequestError(e.message, e.completed);
  }
  return error;
}

export interface LogbookEntry {
  id: string;
  name: string | null;
  active: boolean;
  unreadable: boolean;
}

export class IpcClient {
  readonly selections = new SelectionMap();
  private logbookId: Promise<string> | null = null;

  get inShell(): boolean {
    return shell() !== undefined;
  }

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const s = shell();
    if (!s) return Promise.reject(translate(OUTSIDE_SHELL));
    let answer: Promise<unknown>;
    try {
      answer = s.invoke(command, args);
    } catch (e) {
      return Promise.reject(e);
    }
    return answer.catch((e: ShellError) => {
      throw shapeError(e);
    });
  }

  /** The id of the logbook that was active when the page first asked; one answer for the page's life. */
  logbook(): Promise<string> {
    if (!this.logbookId) {
      this.logbookId = this.logbooks().then((list) => {
        const active = list.find((e) => e.active);
        if (!active) throw new Error(translate(NO_ACTIVE_LOGBOOK));
        return active.id;
      });
    }
    return this.logbookId;
  }

  async invokeWithLogbook(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const logbook = await this.logbook();
    return this.invoke(command, { ...args, logbook });
  }

  async sendRequest<T = unknown>(request: Request): Promise<T> {
    if (!this.inShell) throw new Error(translate(OUTSIDE_SHELL));
    const sent = withTokens(request, this.selections);
    const answer = await this.invokeWithLogbook("desktop_request", { request: sent });
    if (request.command === "find_backups" && Array.isArray(answer)) {
      for (const found of answer as Array<{ file?: unknown; selection?: unknown }>) {
        if (typeof found.file === "string" && typeof found.selection === "string") {
          this.selections.record("backup_file", found.file, found.selection);
        }
      }
    }
    return answer as T;
  }

  /**
   * A native dialog of the shell (pick_adif, pick_recovery, ...): the chosen
   * path, its token recorded under `kind` so that requests can name it, or null
   * when the dialog was cancelled.
   */
  async pick(command: string, kind: SelectionKind, args: Record<string, unknown> = {}): Promise<string | null> {
    const answer = (await this.invokeWithLogbook(command, args)) as { path?: unknown; selection?: unknown } | null;
    if (!answer || typeof answer.path !== "string") return null;
    if (typeof answer.selection === "string") this.selections.record(kind, answer.path, answer.selection);
    return answer.path;
  }

  async logbooks(): Promise<LogbookEntry[]> {
    if (!this.inShell) return [];
    const answer = await this.invoke("logbooks");
    return Array.isArray(answer) ? (answer as LogbookEntry[]) : [];
  }

  async switchLogbook(id: string): Promise<void> {
    await this.invokeWithLogbook("switch_logbook", { id });
    window.location.reload();
  }
  async addLogbook(): Promise<void> {
    await this.invokeWithLogbook("add_logbook");
    window.location.reload();
  }
  logbookRemoval(id: string): Promise<unknown> {
    return this.invokeWithLogbook("logbook_removal", { id });
  }
  deleteLogbook(id: string, name: string): Promise<unknown> {
    return this.invokeWithLogbook("delete_logbook", { id, name });
  }
  async equipmentSources(): Promise<unknown[]> {
    if (!this.inShell) return [];
    const answer = await this.invokeWithLogbook("equipment_sources");
    return Array.isArray(answer) ? answer : [];
  }
  setLanguage(english: boolean): void {
    if (!this.inShell) return;
    this.invoke("set_language", { english }).catch(() => undefined);
  }
  openLink(command: "open_site" | "open_support" | "open_mail" | "open_download_page"): void {
    if (!this.inShell) return;
    this.invoke(command).catch(() => undefined);
  }
  /** A mail with the relayed invitation, through the shell; its refusal comes back as an error. */
  async openInviteMail(invitation: string, logbook: string): Promise<void> {
    if (!this.inShell) throw new Error(translate(OUTSIDE_SHELL));
    // "logbook" is the log's name here, not the id the other commands carry.
    await this.invoke("open_invite_mail", { invitation, logbook });
  }
  openProfilePage(provider: string, call: string): void {
    if (!this.inShell) return;
    this.invoke("open_profile_page", { provider, call }).catch(() => undefined);
  }

  /** Subscribes to a back-end event; resolves to the function that ends the subscription. */
  async listen(name: ShellEventName, handler: (detail: unknown) => void): Promise<() => void> {
    const s = shell();
    if (!s) return () => undefined;
    return s.listen(name, handler);
  }
}

export const ipc = new IpcClient();
