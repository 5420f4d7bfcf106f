// The frame's work beside the pages: the hourly update check, the station
// services brought back from their stored settings, and the global keys.
import { useEffect, useRef } from "preact/hooks";
import type { MutableRef } from "preact/hooks";
import { ipc, type Request } from "../ipc";
import type { Snapshot } from "../types";
import { has } from "../capabilities";
import { configuredHosts, setUpdateView, type UpdateView } from "./Updates";
import { matchesShortcut, type Gate } from "./shell-state";
import { VIEW_KEYS, type PageId } from "./pages";

const UPDATE_PERIOD_MS = 3_600_000;

export function useUpdateCheck(hasSnapshot: boolean) {
  // The hourly update check, only when the build names an endpoint; errors are dropped.
  useEffect(() => {
    if (!hasSnapshot || !has("updates")) return;
    let t: number | undefined;
    let alive = true;
    void configuredHosts().then((h) => {
      if (!alive || !h.update) return;
      const check = () =>
        ipc
          .sendRequest<UpdateView>({ command: "check_update" })
          .then(setUpdateView)
          .catch(() => undefined);
      void check();
      t = window.setInterval(check, UPDATE_PERIOD_MS);
    });
    return () => {
      alive = false;
      window.clearInterval(t);
    };
  }, [hasSnapshot]);
}

export function useServiceRestarts(
  snapshot: Snapshot | null,
  collection: string | null,
  revoked: boolean,
  gate: MutableRef<Gate>,
  run: (request: Request, showErrors?: boolean, wait?: boolean) => Promise<unknown>,
) {
  const restartsDone = useRef(false);
  // Station services come back once per page life, from their stored settings.
  useEffect(() => {
    if (!snapshot || !collection || restartsDone.current || gate.current.busy || revoked) return;
    restartsDone.current = true;
    const s = snapshot as Record<string, any>;
    const steps: Request[] = [];
    if (s.wsjtx?.preferences?.enabled && !s.wsjtx?.status?.listening) steps.push({ command: "wsjtx", preferences: s.wsjtx.preferences });
    if (s.rig?.preferences?.enabled && !s.rig?.status?.polling) steps.push({ command: "rig", preferences: s.rig.preferences });
    if (s.rotor?.preferences?.enabled && !s.rotor?.status?.polling) steps.push({ command: "rotor", preferences: s.rotor.preferences });
    const sync = s.sync_preferences ?? { lan: true, internet: false };
    if (sync.lan || sync.internet) steps.push({ command: "network", lan: Boolean(sync.lan), internet: Boolean(sync.internet) });
    void (async () => {
      for (const step of steps) {
        // A radio that answers makes the belt write at once, and that write holds the gate:
        // a service refused as busy would stay off until the next start.
        await run(step, false, true).catch(() => undefined);
      }
    })();
  }, [snapshot]);
}

export function useGlobalKeys(goTo: (p: PageId) => void, setPalette: (f: (v: boolean) => boolean) => void) {
  // Global keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (matchesShortcut(e, { key: "k" })) {
        e.preventDefault();
        setPalette((v) => !v);
        return;
      }
      if (matchesShortcut(e, { key: "," })) {
        e.preventDefault();
        goTo("settings");
        return;
      }
      VIEW_KEYS.forEach((p, i) => {
        if (matchesShortcut(e, { key: String(i + 1) })) {
          e.preventDefault();
          goTo(p);
        }
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [goTo]);
}
