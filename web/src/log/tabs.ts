// The tabs of the Log page; a tab whose capability is off is not offered.
import { pl } from "../i18n";
import { CAPABILITIES, shown, type Capabilities, type Capability } from "../capabilities";

export type LogTab = "list" | "statistics" | "map";

const TABS: Array<{ id: LogTab; label: string; needs?: Capability }> = [
  { id: "list", label: pl("Lista") },
  { id: "statistics", label: pl("Statystyki"), needs: "statistics" },
  { id: "map", label: pl("Mapa"), needs: "maps" },
];

export function logTabs(caps: Capabilities = CAPABILITIES) {
  return TABS.filter((t) => shown(t, caps));
}
