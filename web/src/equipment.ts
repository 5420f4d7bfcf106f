import type { Operating, RadioEquipment } from "./types";

/** Splits a stored equipment text into its choices (comma or semicolon separated). */
export function splitChoices(text: string): string[] {
  return text
    .split(/[,;]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/** The radios of a context: its equipment, else one radio per rig choice with every antenna usable anywhere. */
export function radioList(op: Operating): RadioEquipment[] {
  if (op.equipment && op.equipment.length > 0) return op.equipment;
  const rigs = op.rig_choices && op.rig_choices.length > 0 ? op.rig_choices : splitChoices(op.my_rig);
  const antennas = op.antenna_choices && op.antenna_choices.length > 0 ? op.antenna_choices : splitChoices(op.my_antenna);
  return rigs.map((name) => ({ name, power: op.tx_pwr, antennas: antennas.map((a) => ({ name: a, bands: [] })) }));
}

/** Puts an equipment list into a context, as the editor does while the list is edited. */
export function applyEquipment(op: Operating, equipment: RadioEquipment[]): Operating {
  const out: Operating = { ...op, equipment, antenna_manual: false, antenna_custom: false, rig_custom: false };
  out.rig_choices = equipment.map((r) => r.name);
  out.my_rig = equipment[0]?.name ?? "";
  if (equipment.length > 0) {
    out.tx_pwr = equipment[0].power;
    out.my_antenna = "";
    out.antenna_choices = [];
  } else {
    out.antenna_choices = splitChoices(op.my_antenna);
  }
  return out;
}

/** The antennas of the named radio usable on the band. */
export function antennaChoices(equipment: RadioEquipment[], rig: string, band: string): string[] {
  const radio = equipment.find((r) => r.name.toLowerCase() === rig.toLowerCase());
  if (!radio) return [];
  const b = band.toLowerCase();
  return radio.antennas.filter((a) => a.bands.length === 0 || a.bands.some((x) => x.toLowerCase() === b)).map((a) => a.name);
}

const BAND_ANTENNAS = "kelvorn.bandAntennas";

function rememberedMap(): Record<string, string> {
  try {
    const raw = window.localStorage.getItem(BAND_ANTENNAS);
    const v = raw ? JSON.parse(raw) : {};
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
  } catch {
    return {};
  }
}
function rememberKey(rig: string, band: string): string | undefined {
  const r = rig.trim().toLowerCase();
  if (r === "" || band === "") return undefined;
  return `${r}|${band.toLowerCase()}`;
}
export function rememberedAntenna(rig: string, band: string): string | undefined {
  const key = rememberKey(rig, band);
  if (!key) return undefined;
  const v = rememberedMap()[key];
  return typeof v === "string" ? v : undefined;
}
export function rememberAntenna(rig: string, band: string, antenna: string | null): void {
  const key = rememberKey(rig, band);
  if (!key) return;
  const map = rememberedMap();
  if (antenna === null) delete map[key];
  else map[key] = antenna;
  try {
    window.localStorage.setItem(BAND_ANTENNAS, JSON.stringify(map));
  } catch {
    /* a remembered antenna is a convenience */
  }
}

export interface AntennaPick {
  value: string; // chosen antenna, "" for none
  manual: boolean;
}

/** The choosing rule: a user's pick that still fits stays; else the only choice, else the one last used here. */
export function chooseAntenna(choices: string[], picked: string, custom: boolean, remembered: string | undefined): AntennaPick {
  if (picked !== "" && (custom || choices.includes(picked))) return { value: picked, manual: true };
  if (choices.length === 1) return { value: choices[0], manual: false };
  if (remembered !== undefined && choices.includes(remembered)) return { value: remembered, manual: false };
  return { value: "", manual: false };
}
