// The Programs page's derived values and the directory picker's reading of a
// file: the kinds, a published entry's update, a directory's size text, a
// program's directory program and the directory facts. Nothing here renders.
import { pl, plural, translate } from "../i18n";
import { PageRefusal } from "../errors";

export type Kind = "award" | "activation" | "contest";

export interface RulesLike {
  name: string;
  role?: string;
  logging?: unknown;
  reference_program?: string | null;
  scoring?: { unique_by?: string[] } | null;
}
export interface PublishedProgram {
  file: string;
  id: string;
  name: string;
  version: number;
  role: string;
  contest: boolean;
  installed: number | null;
}
export interface PublishedCatalog {
  file: string;
  id: string;
  name: string;
  program: string;
  version: number;
  size: number;
  installed: number | null;
}
export interface Published {
  programs: PublishedProgram[];
  catalogs: PublishedCatalog[];
}
export interface CatalogSummary {
  digest: string;
  id: string;
  name: string;
  program: string;
  version: number;
  source: string;
  entries: number;
  retired: number;
  longest: number;
  sample: string;
}

export const KIND_ORDER: Kind[] = ["award", "activation", "contest"];

export function programKind(rules: RulesLike): Kind {
  if (rules.logging) return "contest";
  return rules.role === "activator" ? "activation" : "award";
}

export function publishedKind(entry: Pick<PublishedProgram, "contest" | "role">): Kind {
  if (entry.contest) return "contest";
  return entry.role === "activator" ? "activation" : "award";
}

export function updateAvailable(entry: { installed: number | null; version: number }): boolean {
  return entry.installed !== null && entry.version > entry.installed;
}

/** The program code whose directory the program reads, or null. */
export function directoryProgram(rules: RulesLike): string | null {
  if (rules.reference_program) return rules.reference_program;
  return rules.scoring?.unique_by?.[0] === "dxcc" ? "DXCC" : null;
}

/** A published size: megabytes with at most one decimal from 1 MiB, else whole kilobytes (at least 1). */
export function sizeText(bytes: number): string {
  if (bytes >= 1_048_576) return `${Math.round((bytes / 1_048_576) * 10) / 10} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} kB`;
}

/** The published directory a program could download: one not installed, or newer than the installed one. */
export function downloadable(published: Published | null, program: string | null): PublishedCatalog | null {
  if (!published || !program) return null;
  const wanted = program.toUpperCase();
  const entry = published.catalogs.find((c) => c.program.toUpperCase() === wanted);
  if (!entry) return null;
  return entry.installed === null || entry.version > entry.installed ? entry : null;
}

export function downloadLabel(entry: PublishedCatalog): string {
  return entry.installed === null
    ? translate("Pobierz katalog · {0}", { 0: sizeText(entry.size) })
    : translate("Zaktualizuj katalog · {0}", { 0: sizeText(entry.size) });
}

/** The summary of the program's directory: its program upper-cased against the directory program's. */
export function summaryFor(summaries: CatalogSummary[], program: string | null): CatalogSummary | null {
  if (!program) return null;
  const wanted = program.toUpperCase();
  return summaries.find((s) => s.program.toUpperCase() === wanted) ?? null;
}

/** The facts' entry line: live entries with their word, then the withdrawn ones when any. */
export function entriesText(s: CatalogSummary): string {
  const live = plural(s.entries - s.retired, "pozycja", "pozycje", "pozycji");
  return s.retired > 0 ? `${live} ${translate("· wycofane:")} ${s.retired}` : live;
}

// ---- the directory picker ------------------------------------------------------------

export const DIRECTORY_FILE_MAX = 16 * 1024 * 1024;
export const TOO_LARGE = pl("Plik katalogu jest za duży. Maksymalny rozmiar to 16 MiB.");
export const NOT_UTF8 = pl("Plik katalogu nie jest tekstem UTF-8.");
export const UNREADABLE = pl("Nie udało się odczytać pliku katalogu.");

export class PickerRefusal extends PageRefusal {}

/**
 * The text of a chosen directory file: refused over 16 MiB before anything is
 * read, read as bytes and decoded as strict UTF-8, so that a directory is
 * never installed with replaced characters.
 */
export async function readDirectoryFile(file: Blob): Promise<string> {
  if (file.size > DIRECTORY_FILE_MAX) throw new PickerRefusal(translate(TOO_LARGE));
  let bytes: ArrayBuffer;
  try {
    bytes = await file.arrayBuffer();
  } catch {
    throw new PickerRefusal(translate(UNREADABLE));
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new PickerRefusal(translate(NOT_UTF8));
  }
}

/** The status line after an install: "Wgrano „{0}”: {1}." with the entries and their word. */
export function loadedText(answer: { name: string; entries: number }): string {
  return translate("Wgrano „{0}”: {1}.", { 0: answer.name, 1: plural(answer.entries, "pozycja", "pozycje", "pozycji") });
}
