// The shapes of the spot commands' answers as the page reads them.

export type Source = "pota" | "wwff";
export const SOURCES: readonly Source[] = ["pota", "wwff"];

export interface HeardReference {
  program: string;
  code: string;
  name: string;
}

/** One spot of the `heard` answer. `at` is in seconds since 1970. */
export interface Heard {
  call: string;
  frequency_hz: number;
  band: string;
  mode: string;
  at: number;
  references: HeardReference[];
  place: string;
  comment: string;
}

export interface HeardAnswer {
  spots: Heard[];
  failed: { source: string; error: string }[];
  at: number;
}

/** A spot reference with the logbook field it belongs to as its program. */
export interface SpotReference extends HeardReference {
  source: Source;
}

/** A spot kept for the logbook: only its references that belong to a field. */
export interface Spot extends Omit<Heard, "references"> {
  references: SpotReference[];
}

/** What `spot_marks` answers for one spot. */
export interface SpotMark {
  marks: { count: number }[];
  new_in: string[];
  b4: boolean;
}

/** The record `spot_marks` reads for one spot. */
export interface SpotProbe {
  call: string;
  band: string;
  mode: string;
  frequency_hz: number;
  references: { program: string; code: string }[];
}

/** A spot's identity: its call and frequency in hertz. */
export function spotId(s: { call: string; frequency_hz: number }): string {
  return `${s.call} ${s.frequency_hz}`;
}
