// The command palette's commands, in their order. What a capability brings
// appears here only while it is on.
import { translate } from "../i18n";
import { CAPABILITIES, type Capabilities } from "../capabilities";
import type { Preset } from "../types";
import { NAV_BOTTOM, NAV_TOP, PAGES, present, type PageId } from "./pages";

export interface PaletteCommand {
  id: string;
  label: string;
  hint?: string;
  run: () => void;
}

export interface PaletteInput {
  collection: boolean;
  presets: Preset[];
  goTo: (page: PageId) => void;
  about: () => void;
  /** The shell's sync action. */
  sync?: () => void;
}

export function paletteCommands(input: PaletteInput, caps: Capabilities = CAPABILITIES): PaletteCommand[] {
  const list: PaletteCommand[] = [];
  for (const id of [...NAV_TOP, ...NAV_BOTTOM]) {
    if (!present(id, caps)) continue;
    list.push({ id: `go-${id}`, label: translate(PAGES[id].title), hint: translate("Przejdź"), run: () => input.goTo(id) });
  }
  if (input.collection) {
    list.push({ id: "go-trash", label: translate("Kosz"), hint: translate("Przejdź"), run: () => input.goTo("trash") });
    for (const p of input.presets) {
      list.push({
        id: `profile-${p.id}`,
        label: p.name,
        hint: `${translate("Profil pracy")} · ${p.operating.station_callsign}`,
        run: () => window.dispatchEvent(new CustomEvent("kelvorn-choose-profile", { detail: p.id })),
      });
    }
    list.push({
      id: "profile-new",
      label: translate("+ Dodaj profil"),
      hint: translate("Profil pracy"),
      run: () => window.dispatchEvent(new CustomEvent("kelvorn-edit-profile", { detail: null })),
    });
  }
  if (input.collection && caps.devices_and_sync && input.sync)
    list.push({ id: "sync-now", label: translate("Synchronizuj teraz"), run: input.sync });
  if (input.collection && caps.qsl_files)
    list.push({
      id: "confirmations",
      label: translate("Potwierdzenia"),
      hint: caps.reviews_and_confirmations ? "LoTW · eQSL · QRZ" : undefined,
      run: () => window.dispatchEvent(new CustomEvent("kelvorn-confirmations", { detail: { rows: [] } })),
    });
  list.push({ id: "about", label: translate("O kelvornie"), run: input.about });
  return list;
}
