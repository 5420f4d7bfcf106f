// Sync now and the automatic sync: one run at a time, beside the gate, and
// the retry interval that holds while what the last failed run met stays so.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { MutableRef } from "preact/hooks";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import type { Snapshot } from "../types";
import { has } from "../capabilities";
import type { Gate } from "./shell-state";
import { autoSyncDelay, lastFailedAfter, syncInputs, syncNeeded, syncPreferences, type Outcome } from "./sync";

export interface SyncDeps {
  snapshot: Snapshot | null;
  busy: boolean;
  gate: MutableRef<Gate>;
  bump: () => void;
  readSnapshot: () => Promise<Snapshot>;
  setError: (text: string) => void;
}

export function useSync(deps: SyncDeps) {
  const { snapshot, busy, gate, bump, readSnapshot, setError } = deps;
  // Sync now and automatic sync: whether one runs, and when the last one failed (ms, 0: it did not).
  const [syncing, setSyncing] = useState(false);
  const [lastFailed, setLastFailed] = useState(0);
  // What the last failed run met (syncInputs); only while it stays so does the retry interval hold.
  const [failedInputs, setFailedInputs] = useState("");
  const syncingRef = useRef(false);
  const snapshotRef = useRef<Snapshot | null>(null);
  snapshotRef.current = snapshot;

  // Sent outside the gate, so a gated request may start beside it; none starts
  // while another sync or a gated request runs. Only a manual one shows its failure.
  const runSync = useCallback(async (manual: boolean) => {
    if (syncingRef.current || gate.current.busy) return;
    syncingRef.current = true;
    setSyncing(true);
    if (manual) setError("");
    const devices = snapshotRef.current?.devices ?? [];
    try {
      const outcomes = await ipc.sendRequest<Outcome[]>({ command: "sync" });
      const failed = lastFailedAfter(Array.isArray(outcomes) ? outcomes : [], devices, Date.now());
      bump();
      const after = await readSnapshot();
      setFailedInputs(syncInputs(after));
      setLastFailed(failed);
    } catch (e) {
      if (snapshotRef.current) setFailedInputs(syncInputs(snapshotRef.current));
      setLastFailed(Date.now());
      if (manual) setError(explainError(e));
    } finally {
      syncingRef.current = false;
      setSyncing(false);
    }
  }, []);
  const manualSync = useCallback(() => void runSync(true), [runSync]);

  const needed = snapshot !== null && has("devices_and_sync") && syncNeeded(snapshot);
  const retrySeconds = snapshot ? syncPreferences(snapshot).retry_seconds : 300;
  const inputs = snapshot ? syncInputs(snapshot) : "";
  const changed = lastFailed > 0 && inputs !== failedInputs;
  useEffect(() => {
    if (!needed || busy || syncing) return;
    const t = window.setTimeout(() => void runSync(false), autoSyncDelay(lastFailed, retrySeconds, Date.now(), changed));
    return () => window.clearTimeout(t);
  }, [needed, busy, syncing, lastFailed, retrySeconds, inputs, failedInputs]);

  return { syncing, manualSync };
}
