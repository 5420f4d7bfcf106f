import type { Preset } from "../types";

const ORDER_KEY = "kelvorn.presetOrder";

export function storedOrder(): string[] {
  try {
    const v = JSON.parse(window.localStorage.getItem(ORDER_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function saveOrder(ids: string[]): void {
  try {
    window.localStorage.setItem(ORDER_KEY, JSON.stringify(ids));
  } catch {
    /* the order is a view preference */
  }
  window.dispatchEvent(new CustomEvent("kelvorn-preset-order"));
}

/** Presets in the stored order; those not in it follow in their list order. */
export function orderPresets(presets: Preset[], order: string[]): Preset[] {
  const pos = new Map(order.map((id, i) => [id, i]));
  const known = presets.filter((p) => pos.has(p.id)).sort((a, b) => pos.get(a.id)! - pos.get(b.id)!);
  return [...known, ...presets.filter((p) => !pos.has(p.id))];
}

export function moveInOrder(presets: Preset[], id: string, delta: -1 | 1): string[] {
  const ids = orderPresets(presets, storedOrder()).map((p) => p.id);
  const i = ids.indexOf(id);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= ids.length) return ids;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return ids;
}
