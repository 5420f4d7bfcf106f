// The entry form's functions over the back end's band and mode vocabulary.

export interface Band {
  name: string;
  low_hz: number;
  high_hz: number;
}
export interface Vocabulary {
  bands: Band[];
  modes: string[];
  submodes: Record<string, string[]>;
  lower_sideband_bands: string[];
}
export const EMPTY_VOCABULARY: Vocabulary = { bands: [], modes: [], submodes: {}, lower_sideband_bands: [] };

export function defaultSideband(vocab: Vocabulary, mode: string, band: string): string {
  if (mode.trim().toUpperCase() !== "SSB") return "";
  if (!vocab.bands.some((b) => b.name === band)) return "";
  return vocab.lower_sideband_bands.includes(band) ? "LSB" : "USB";
}

/** The submode after a change of mode or band: a submode the user chose is kept when it still fits. */
export function nextSubmode(
  vocab: Vocabulary,
  submode: string,
  before: { mode: string; band: string },
  after: { mode: string; band: string },
): string {
  const list = vocab.submodes[after.mode.trim().toUpperCase()] ?? [];
  const chosen = submode !== "" && submode !== defaultSideband(vocab, before.mode, before.band);
  if (chosen && list.includes(submode)) return submode;
  return defaultSideband(vocab, after.mode, after.band);
}

/** Frequency text in MHz to hertz, or undefined when the text is no frequency. */
export function parseFrequency(text: string): number | undefined {
  let s = text.trim().replace(",", ".");
  if (/^\d+\.\d{3}\.\d{1,3}$/.test(s)) {
    const i = s.lastIndexOf(".");
    s = s.slice(0, i) + s.slice(i + 1);
  }
  const m = /^(\d*)(?:\.(\d*))?$/.exec(s);
  if (!m || s === "" || s === ".") return undefined;
  const whole = m[1] === "" ? 0 : Number(m[1]);
  const fraction = ((m[2] ?? "") + "000000").slice(0, 6);
  return whole * 1_000_000 + Number(fraction);
}

/** The normal form: MHz with trailing zeros cut but at least three decimals (14.074). */
export function frequencyText(hz: number): string {
  const whole = Math.floor(hz / 1_000_000);
  let fraction = String(hz % 1_000_000).padStart(6, "0");
  while (fraction.length > 3 && fraction.endsWith("0")) fraction = fraction.slice(0, -1);
  return `${whole}.${fraction}`;
}

/** The display form: MHz, kHz and the two digits after them (14.074.00). */
export function frequencyDisplay(hz: number): string {
  const whole = Math.floor(hz / 1_000_000);
  const rest = String(hz % 1_000_000).padStart(6, "0");
  return `${whole}.${rest.slice(0, 3)}.${rest.slice(3, 5)}`;
}

export function bandOf(vocab: Vocabulary, hz: number): string {
  return vocab.bands.find((b) => hz >= b.low_hz && hz <= b.high_hz)?.name ?? "";
}

export function inBand(vocab: Vocabulary, hz: number, band: string): boolean {
  const b = vocab.bands.find((x) => x.name.toLowerCase() === band.toLowerCase());
  return b !== undefined && hz >= b.low_hz && hz <= b.high_hz;
}

/** The default signal report of a mode. */
export function defaultReport(mode: string): string {
  const m = mode.trim().toUpperCase();
  if (["CW", "RTTY", "PSK", "PSK31"].includes(m)) return "599";
  if (["SSB", "USB", "LSB", "FM", "AM"].includes(m)) return "59";
  return "";
}
