// The band map's geometry: the axis range, its ticks and where each spot's label sits.
export const LABEL_HEIGHT = 22;
export const LABEL_PITCH = 24;
const TOP = 12;
const MARKER_GAP = 3;
const TICK_CLEAR = 16;
const STEPS_KHZ = [1, 2, 5, 10, 20, 25, 50, 100, 200, 500, 1000];

export interface BandMapLayout {
  low: number;
  high: number;
  usable: number;
  stepHz: number;
  ticks: { hz: number; y: number }[];
  /** Label tops, in the order of the frequencies given. */
  labels: { hz: number; y: number; top: number }[];
  marker: number | null;
}

/**
 * Lays out one band: `spots` are frequencies in hertz ordered ascending, `radioHz`
 * the radio's frequency when it is on this band, `height` the panel's in pixels.
 */
export function bandMap(spots: number[], radioHz: number | null, height: number): BandMapLayout {
  const all = radioHz === null ? spots : [...spots, radioHz];
  let low = Math.min(...all);
  let high = Math.max(...all);
  const margin = Math.max((high - low) * 0.08, 2000);
  low -= margin;
  high += margin;
  if (high - low < 20000) {
    const middle = (low + high) / 2;
    low = middle - 10000;
    high = middle + 10000;
  }
  const usable = Math.max(Math.max(height, 160) - 24, 48);
  const y = (f: number) => TOP + ((f - low) / (high - low)) * usable;
  const marker = radioHz === null ? null : y(radioHz);
  const stepKhz = STEPS_KHZ.find((s) => (high - low) / (s * 1000) <= 10) ?? 1000;
  const stepHz = stepKhz * 1000;
  const ticks: { hz: number; y: number }[] = [];
  for (let hz = Math.ceil(low / stepHz) * stepHz; hz <= high; hz += stepHz) {
    const at = y(hz);
    if (marker !== null && Math.abs(at - marker) < TICK_CLEAR) continue;
    ticks.push({ hz, y: at });
  }
  const labels: { hz: number; y: number; top: number }[] = [];
  let floor = -Infinity;
  for (const hz of spots) {
    const at = y(hz);
    let top = Math.max(at - TOP, floor);
    if (marker !== null && top < marker + MARKER_GAP && top + LABEL_HEIGHT > marker - MARKER_GAP) {
      const above = marker - MARKER_GAP - LABEL_HEIGHT;
      top = radioHz !== null && hz <= radioHz && above >= floor && above >= 0 ? above : marker + MARKER_GAP;
    }
    labels.push({ hz, y: at, top });
    floor = top + LABEL_PITCH;
  }
  return { low, high, usable, stepHz, ticks, labels, marker };
}
