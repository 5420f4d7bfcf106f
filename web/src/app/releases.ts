// The release notes this page carries (Polish only) and the rules of what is new.
export interface Change {
  title: string;
  text?: string;
  minor?: true;
}
export interface Release {
  version: string;
  date: string;
  changes: Change[];
}
export interface TaggedChange extends Change {
  version: string;
}

/** The program's version: the project's, given by the build. */
export const UI_VERSION: string = __UI_VERSION__;
export const SEEN_KEY = "kelvorn.seenVersion";

export const RELEASES: Release[] = [
  {
    version: "0.48.1",
    date: "2026-12-15",
    changes: [
      {
        title: "Pierwsze uruchomienie: zakładanie dziennika i odzyskiwanie z pakietu",
        text: "Nowa instalacja zakłada dziennik albo odtwarza go z pakietu odzyskiwania i najnowszej kopii zapasowej. Hasło pakietu zostaje tylko w formularzu i znika po udanym odtworzeniu.",
      },
      {
        title: "Pakiet odzyskiwania w Ustawieniach",
        text: "Komputer, który założył dziennik, zapisuje w Ustawieniach pakiet z kluczem dziennika, chroniony hasłem. Pakietu o tej samej nazwie nie nadpisujemy.",
      },
      {
        title: "Kopie zapasowe: folder, stan każdego dziennika i sprawdzenie kopii",
        text: "Wybierasz folder kopii, widzisz ostatnią kopię każdego dziennika i sprawdzasz, czy jest nienaruszona — razem z plikiem ADIF obok.",
      },
      {
        title: "Sprawdzanie nowych wersji",
        text: "Raz dziennie program pyta o najnowszą wersję, wysyłając tylko numer wersji i system. Bez sieci milczy; „Sprawdź teraz” mówi, co poszło nie tak.",
      },
      { title: "Szczegółowa mapa pobierana kawałkami przez program, nigdy przez stronę", minor: true },
    ],
  },
];

function parts(v: string): number[] {
  return v.split(".").map((p) => {
    const n = Number(p);
    return Number.isFinite(n) && p.trim() !== "" ? n : 0;
  });
}

/** Whether version a is newer than b, by the first three numbers. */
export function newer(a: string, b: string): boolean {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (p !== q) return p > q;
  }
  return false;
}

/** The releases to show and whether the UI version is to be stored as seen at once. */
export function releasesToShow(
  table: Release[],
  ui: string,
  seen: string | null,
  hasContacts: boolean,
  english: boolean,
): { show: Release[]; storeSeen: boolean } {
  if (english) return { show: [], storeSeen: false };
  let show: Release[] = [];
  if (seen) show = table.filter((r) => newer(r.version, seen) && !newer(r.version, ui));
  else if (hasContacts) show = table.filter((r) => r.version === ui);
  return { show, storeSeen: show.length === 0 && !seen };
}

/** Every change of the releases, all major ones first, then the minor ones. */
export function orderedChanges(releases: Release[]): TaggedChange[] {
  const all = releases.flatMap((r) => r.changes.map((c) => ({ ...c, version: r.version })));
  return [...all.filter((c) => !c.minor), ...all.filter((c) => c.minor)];
}

/** How many changes the panel lists before "i {N} więcej". */
export function firstLimit(changes: TaggedChange[]): number {
  const major = changes.filter((c) => !c.minor).length;
  return major === 0 ? 5 : Math.min(5, major);
}

/** The heading's versions: the newest, then the others from the oldest up. */
export function headingVersions(releases: Release[]): { first: string; others: string } {
  return { first: releases[0]?.version ?? "", others: releases.slice(1).map((r) => r.version).reverse().join(", ") };
}
