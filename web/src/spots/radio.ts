// What a taken spot does with the radio, decided in one place from the snapshot's `rig`.
export type RadioRole = "tune" | "read" | "none";

export function radioRole(rig: unknown): RadioRole {
  if (!rig || typeof rig !== "object") return "none";
  const r = rig as { status?: { connected?: unknown }; preferences?: { tune?: unknown } };
  if (r.status?.connected !== true) return "none";
  return r.preferences?.tune === true ? "tune" : "read";
}
