// A long write of the back end (an import, a comparison, a fill from call
// signs, a bulk send, a restore, a change of chosen contacts) as the close question and the notice of one cut short tell it.
import { formatNumber, pl, translate } from "../i18n";

export interface LongWrite {
  id: string;
  kind: "import" | "comparison" | "fill" | "send" | "restore" | "edit" | string;
  /** The file's name for an import, the service's for a comparison or a send. */
  name: string;
  done: number;
  total: number;
}

export function isLongWrite(v: unknown): v is LongWrite {
  if (!v || typeof v !== "object") return false;
  const w = v as Record<string, unknown>;
  return typeof w.id === "string" && typeof w.kind === "string" && typeof w.name === "string" && typeof w.done === "number" && typeof w.total === "number";
}

export function longWrites(v: unknown): LongWrite[] {
  return Array.isArray(v) ? v.filter(isLongWrite) : [];
}

const RUNNING: Record<string, string> = {
  import: pl("Import pliku {0} trwa: zapisano {1} z {2}. Zamknąć program i przerwać import?"),
  comparison: pl("Porównanie z {0} trwa: zapisano {1} z {2}. Zamknąć program i przerwać porównanie?"),
  fill: pl("Uzupełnianie ze znaków trwa: zapisano {0} z {1}. Zamknąć program i przerwać uzupełnianie?"),
  send: pl("Wysyłanie do {0} trwa: zapisano {1} z {2}. Zamknąć program i przerwać wysyłanie?"),
  restore: pl("Przywracanie trwa: zapisano {0} z {1}. Zamknąć program i przerwać przywracanie?"),
  edit: pl("Zmiana zaznaczonych łączności trwa: zapisano {0} z {1}. Zamknąć program i przerwać zmianę?"),
};

const STOPPED: Record<string, string> = {
  import: pl("Import pliku {0} przerwano po {1} z {2} łączności. Zaimportuj ten plik ponownie, aby dodać resztę (nic się nie powtórzy)."),
  comparison: pl("Porównanie z {0} przerwano po {1} z {2} łączności. Porównaj ponownie, aby dokończyć (nic się nie powtórzy)."),
  fill: pl("Uzupełnianie ze znaków przerwano po {0} z {1} łączności. Uzupełnij ponownie, aby dokończyć (nic się nie powtórzy)."),
  send: pl("Wysyłanie do {0} przerwano po {1} z {2} łączności. Wyślij ponownie, aby dokończyć (nic się nie powtórzy)."),
  restore: pl("Przywracanie przerwano po {0} z {1} łączności. Przywróć ponownie, aby dokończyć (nic się nie powtórzy)."),
  edit: pl("Zmianę zaznaczonych łączności przerwano po {0} z {1}. Zmienione zostają zmienione; zaznacz resztę i zmień ją ponownie."),
};

// The kinds whose texts name nothing: their counts are {0} and {1}.
const UNNAMED = new Set(["fill", "restore", "edit"]);

function told(table: Record<string, string>, w: LongWrite): string {
  const kind = table[w.kind] ? w.kind : "import";
  const counts = [formatNumber(w.done), formatNumber(w.total)];
  const values = UNNAMED.has(kind) ? counts : [w.name, ...counts];
  return translate(table[kind], { ...values });
}

/** The question a close asks while `w` runs. */
export function closeQuestion(w: LongWrite): string {
  return told(RUNNING, w);
}

/** What the Log page tells once of a write a kill or a close cut short. */
export function stoppedNotice(w: LongWrite): string {
  return told(STOPPED, w);
}

/** `w` with the counts of a progress event of its write, when the event has them. */
export function withProgress(w: LongWrite, progress: unknown): LongWrite {
  if (!progress || typeof progress !== "object") return w;
  const p = progress as { stage?: unknown; done?: unknown; total?: unknown };
  if (p.stage !== "write" || typeof p.done !== "number" || typeof p.total !== "number" || p.total <= 0) return w;
  return { ...w, done: Math.min(p.done, p.total), total: p.total };
}
