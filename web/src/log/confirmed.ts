// The channels that confirmed a contact, as the Log list shows them: the
// contact's own received fields for card, LoTW and eQSL, and the marks the
// rows answer carries for QRZ and QSL files.
import { currentLanguage, pl, translate } from "../i18n";
import type { Qso } from "../types";

export type Channel = "card" | "lotw" | "eqsl" | "qrz" | "file";

const FIELDS: Array<[Channel, string]> = [
  ["card", "QSL_RCVD"],
  ["lotw", "LOTW_QSL_RCVD"],
  ["eqsl", "EQSL_QSL_RCVD"],
];
const MARKS: Array<[Channel, string]> = [
  ["qrz", "QRZ"],
  ["file", "Plik"],
];

/** "Y" or "V" once trimmed and upper-cased confirms, as the back end reads these fields. */
function received(value: string | undefined): boolean {
  const v = (value ?? "").trim().toUpperCase();
  return v === "Y" || v === "V";
}

/** The confirming channels in the fixed order card, LoTW, eQSL, QRZ, file. */
export function confirmedBy(qso: Qso | undefined, marks: string[] | undefined): Channel[] {
  const out: Channel[] = [];
  if (qso) for (const [channel, field] of FIELDS) if (received(qso.fields?.[field])) out.push(channel);
  for (const [channel, mark] of MARKS) if (marks?.includes(mark)) out.push(channel);
  return out;
}

// Letters, not dictionary rows: a lone "K" or "P" elsewhere on a page is no text to translate.
const LETTERS: Record<"pl" | "en", Record<Channel, string>> = {
  pl: { card: "K", lotw: "L", eqsl: "E", qrz: "Q", file: "P" },
  en: { card: "C", lotw: "L", eqsl: "E", qrz: "Q", file: "F" },
};
const NAMES: Record<Channel, string> = { card: pl("Karta QSL"), lotw: "LoTW", eqsl: "eQSL", qrz: "QRZ", file: pl("Plik QSL") };

/** The one-letter mark of a channel in the page's language. */
export function channelLetter(channel: Channel): string {
  return LETTERS[currentLanguage() === "en" ? "en" : "pl"][channel];
}
/** The channel's name, for the mark's tooltip. */
export function channelName(channel: Channel): string {
  return translate(NAMES[channel]);
}
/** The tooltip of a row's marks: "Potwierdzone: Karta QSL, LoTW". */
export function confirmedTitle(channels: Channel[]): string {
  return translate("Potwierdzone: {0}", { 0: channels.map(channelName).join(", ") });
}
