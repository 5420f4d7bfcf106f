// What parallel versions of one contact disagree on: the fields whose values
// are not the same in all of them, each with every version's value, so that
// the operator sees the difference itself and not two alike summary lines.
import { frequencyText } from "../bands";
import { pl } from "../i18n";
import type { Qso } from "../types";

export interface Difference {
  /** The field's Polish label, or the ADIF name of an extra field. */
  label: string;
  /** One text per version, in the versions' order: "" where a contact has no value, null for a version that is no contact. */
  values: Array<string | null>;
}

const time = (t: string | undefined) => (t ? t.replace("T", " ").replace(/Z$/, "").slice(0, 19) : "");

/** The contact's own fields in the editor's order, each read as the text the page shows. */
const OWN: Array<[string, (q: Qso) => string]> = [
  [pl("Czas UTC"), (q) => time(q.start_utc)],
  [pl("Koniec UTC"), (q) => time(q.end_utc)],
  [pl("Znak"), (q) => q.call],
  [pl("Pasmo"), (q) => q.band],
  [pl("Emisja"), (q) => q.mode],
  [pl("Podemisja"), (q) => q.submode ?? ""],
  [pl("MHz"), (q) => (q.frequency_hz ? frequencyText(q.frequency_hz) : "")],
  [pl("RST nad."), (q) => q.rst_sent ?? ""],
  [pl("RST odb."), (q) => q.rst_rcvd ?? ""],
  [pl("Lokator"), (q) => q.gridsquare ?? ""],
  [pl("Znak stacji"), (q) => q.station_callsign],
  [pl("Operator"), (q) => q.operator],
  [pl("Mój lokator"), (q) => q.my_gridsquare ?? ""],
  [pl("Odniesienia"), (q) => (q.references ?? []).map((r) => `${r.program}:${r.code}`).join(", ")],
  [pl("Uwagi"), (q) => q.comment],
];

/** The extra fields that have a label of their own on the page. */
const NAMED_FIELDS: Record<string, string> = { NAME: pl("Imię"), QTH: "QTH", COUNTRY: pl("Kraj") };

/**
 * The fields in which the versions differ, in the editor's order and then the
 * extra fields by name. A version that is not a contact (a deletion) has no
 * values: nothing is listed for it, and it takes no part in the comparison.
 */
export function versionDifferences(versions: Array<Qso | undefined>): Difference[] {
  const contacts = versions.filter((q): q is Qso => q !== undefined);
  if (contacts.length < 2) return [];
  const out: Difference[] = [];
  const add = (label: string, read: (q: Qso) => string) => {
    const values = versions.map((q) => (q ? read(q) : null));
    const shown = values.filter((v) => v !== null);
    if (shown.some((v) => v !== shown[0])) out.push({ label, values });
  };
  for (const [label, read] of OWN) add(label, read);
  const names = new Set<string>();
  for (const q of contacts) for (const k of Object.keys(q.fields ?? {})) names.add(k);
  for (const name of [...names].sort()) add(NAMED_FIELDS[name] ?? name, (q) => q.fields?.[name] ?? "");
  return out;
}
