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

/** The name the lists show for an entity: its Polish name in the Polish page where one is known, else the display table's. */
export function displayName(e: Entity): string {
  return polishName(e.code) ?? DISPLAY[e.code]?.[1] ?? e.name;
}

/** What a country field offers and shows for an entity: its display name, marked when it no longer counts. */
export function shownSuggestion(e: Entity): string {
  return e.deleted ? `${displayName(e)}${translate(HISTORIC)}` : displayName(e);
}

/**
 * The entity a text names. What the field itself offers in the page's language comes first (a
 * historic entity's ADIF name may be a current one's display name: GERMANY, PALESTINE), then an
 * ADIF name, then a name of the other language.
 */
function entityNamed(text: string): Entity | undefined {
  const key = text.trim().toUpperCase();
  if (key === "") return undefined;
  const upper = (n: string | undefined) => (n ?? "").toUpperCase();
  return (
    ENTITIES.find((e) => upper(shownSuggestion(e)) === key) ??
    ENTITIES.find((e) => e.name === key || upper(suggestion(e)) === key) ??
    ENTITIES.find((e) => !e.deleted && (upper(DISPLAY[e.code]?.[1]) === key || upper(POLISH_NAMES[e.code]) === key))
  );
}

/** A change of the country text: a known entity fills both fields, anything else empties the code. */
export function fromCountryText(text: string): CountryPair {
  const e = entityNamed(text);
  return e ? { country: e.name, dxcc: e.code } : { country: text, dxcc: "" };
}

/**
 * What a country field shows for a pair: the display name when the text is the
 * entity's own ADIF name (the stored text stays what it was), else the text.
 */
export function countryText(pair: CountryPair): string {
  const t = pair.dxcc.trim();
  const e = /^\d+$/.test(t) ? ENTITIES.find((x) => x.code === String(Number(t))) : undefined;
  return e && e.name === pair.country.trim().toUpperCase() ? shownSuggestion(e) : pair.country;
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
  let code = (dxcc ?? "").trim();
  if (/^\d+$/.test(code)) code = String(Number(code));
  const text = (country ?? "").trim();
  // Without a code, an entity's own ADIF name still names it.
  if (!DISPLAY[code]) code = ENTITIES.find((e) => e.name === text.toUpperCase())?.code ?? code;
  const row = DISPLAY[code];
  if (row) return { name: polishName(code) ?? row[1], iso: row[0] };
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
