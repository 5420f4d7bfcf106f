import { pl } from "../i18n";
import { CAPABILITIES, shown, type Capabilities, type Capability } from "../capabilities";
import type { PageId } from "../shell-api";

export type { PageId };

export interface PageInfo {
  id: PageId;
  title: string;
  description?: string;
  /** The capability without which the page does not exist in this build. */
  needs?: Capability;
}

export const PAGES: Record<PageId, PageInfo> = {
  praca: { id: "praca", title: pl("Praca") },
  dziennik: {
    id: "dziennik",
    title: pl("Dziennik"),
    description: pl("Przeglądaj, poprawiaj i potwierdzaj łączności; importuj i eksportuj ADIF."),
  },
  programs: { id: "programs", title: pl("Programy"), needs: "programs" },
  spoty: {
    id: "spoty",
    title: pl("Spoty"),
    description: pl("Kto jest w eterze z parków i obszarów programów tego dziennika."),
    needs: "spots",
  },
  devices: {
    id: "devices",
    title: pl("Urządzenia"),
    description: pl("Komputery z tym dziennikiem i to, co już do nich dotarło."),
    needs: "devices_and_sync",
  },
  conflicts: {
    id: "conflicts",
    title: pl("Do decyzji"),
    description: pl("Potwierdzenia do sprawdzenia i równoległe zmiany — to, co czeka na Twoją decyzję."),
  },
  settings: { id: "settings", title: pl("Ustawienia"), description: pl("Konta, sieć i dane tego komputera.") },
  trash: {
    id: "trash",
    title: pl("Kosz"),
    description: pl("Usunięcie jest synchronizowane. Przywrócenie jest Twoją decyzją."),
  },
  export: {
    id: "export",
    title: pl("Paczki eksportowe"),
    description: pl("Pliki według zasad programu, sprawdzone przed zapisem. Zwykły eksport ADIF jest w Dzienniku."),
    needs: "export_packages",
  },
};

export const NAV_TOP: PageId[] = ["praca", "dziennik", "programs", "spoty"];
export const NAV_BOTTOM: PageId[] = ["devices", "conflicts", "settings"];
export const VIEW_KEYS: PageId[] = ["praca", "dziennik", "programs", "spoty"];

export function present(id: PageId, caps: Capabilities = CAPABILITIES): boolean {
  return shown(PAGES[id], caps);
}

export function isPageId(v: unknown): v is PageId {
  return typeof v === "string" && v in PAGES && present(v as PageId);
}
