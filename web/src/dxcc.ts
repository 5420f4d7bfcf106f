// The page's own copy of the DXCC entity enumeration (the back end's file, read at
// build time), the display table of ISO codes and English names, and the Polish
// names of the entities that are whole countries (scripts/dxcc-polish-names).
import entities from "../../data/dxcc_entities.json";
import display from "../../data/dxcc_display.json";
import polishNames from "../../data/dxcc_names_pl.json";
import { useEffect, useState } from "preact/hooks";
import { currentLanguage, pl, translate } from "./i18n";

export interface Entity {
  code: string;
  name: string;
  deleted: boolean;
}
export const ENTITIES = entities as Entity[];
const DISPLAY = display as unknown as Record<string, [string | null, string]>;
const POLISH_NAMES = polishNames as Record<string, string>;

/**
 * The entity's name in the Polish page, where one is known: only whole countries
 * have one (an island or a region keeps its English display name). Nothing in
 * the English page.
 */
export function polishName(code: string): string | undefined {
  return currentLanguage() === "pl" ? POLISH_NAMES[code.trim()] : undefined;
}

export const HISTORIC = pl(" (historyczny)");

/** The suggestion text of an entity: its name, marked when the entity no longer counts. */
export function suggestion(e: Entity): string {
  return e.deleted ? `${e.name}${translate(HISTORIC)}` : e.name;
}

export interface CountryPair {
  country: string;
  dxcc: string;
}

/** A change of the country text: a known entity fills both fields, anything else empties the code. */
export function fromCountryText(text: string): CountryPair {
  let key = text.trim().toUpperCase();
  if (key === "POLSKA") key = "POLAND";
  const e = ENTITIES.find((x) => x.name === key || suggestion(x).toUpperCase() === key);
  return e ? { country: e.name, dxcc: e.code } : { country: text, dxcc: "" };
}

/** A change of the code text: a known number names the country; the code keeps what was typed. */
export function fromCodeText(code: string, country: string): CountryPair {
  const t = code.trim();
  if (t !== "" && /^\d+$/.test(t)) {
    const e = ENTITIES.find((x) => x.code === String(Number(t)));
    if (e) return { country: e.name, dxcc: code };
  }
  return { country, dxcc: code };
}

export interface CountryShown {
  name: string;
  iso: string | null;
}

/** How a contact's country is shown: the table's name and flag, else its COUNTRY text, else nothing. */
export function countryShown(dxcc: string | undefined, country: string | undefined): CountryShown | null {
  const code = (dxcc ?? "").trim();
  const row = DISPLAY[code];
  if (row) return { name: polishName(code) ?? row[1], iso: row[0] };
  const text = (country ?? "").trim();
  return text ? { name: text, iso: null } : null;
}

export function displayTable(): Record<string, [string | null, string]> {
  return DISPLAY;
}

let flags: Promise<Record<string, string>> | null = null;
function loadFlags(): Promise<Record<string, string>> {
  if (!flags) flags = import("virtual:flags").then((m) => m.FLAGS);
  return flags;
}

/** The flag image of an ISO code, loaded with the whole set on first need. */
export function useFlag(iso: string | null): string | undefined {
  const [url, setUrl] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!iso) return;
    let alive = true;
    void loadFlags().then((f) => alive && setUrl(f[iso.toLowerCase()]));
    return () => {
      alive = false;
    };
  }, [iso]);
  return iso ? url : undefined;
}
