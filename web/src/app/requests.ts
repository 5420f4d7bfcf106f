// The shell's requests: the snapshot read after every change burst, the gate
// that lets one changing command run at a time, the lanes that long service
// and file work runs in beside it, and the plain reads that pass by both.
import { useCallback, useEffect, useRef } from "preact/hooks";
import type { MutableRef } from "preact/hooks";
import { translate } from "../i18n";
import { ipc, type Request } from "../ipc";
import { explainError } from "../errors";
import type { Snapshot } from "../types";
import { BUSY, Gate, Sequence, WAITS_FOR_GATE, debounce, laneOf, lanes } from "./shell-state";

// Plain reads: the directory search asks two pages at once, and a background
// index of a silent host must not hold the gate that the belt and switches need.
const UNGATED = new Set([
  "find_pairing",
  "programs",
  "catalogs",
  "preview_program",
  "evaluate_program",
  "completion_entries",
  "published_programs",
]);

/** What the requests need from the frame: its sequence and gate, and the setters of what it shows. */
export interface RequestDeps {
  seq: MutableRef<Sequence>;
  gate: MutableRef<Gate>;
  bump: () => void;
  setSnapshot: (s: Snapshot) => void;
  setError: (text: string) => void;
  setNotice: (text: string) => void;
  setBusy: (busy: boolean) => void;
}

export function useRequests(deps: RequestDeps) {
  const { seq, gate, bump, setSnapshot, setError, setNotice, setBusy } = deps;
  const readSnapshot = useCallback(async () => {
    const ticket = seq.current.next();
    const s = await ipc.sendRequest<Snapshot>({ command: "snapshot" });
    if (seq.current.isCurrent(ticket)) setSnapshot(s);
    return s;
  }, []);

  // Change signals and focus come in bursts; one read follows each burst.
  useEffect(() => {
    const burst = debounce(() => {
      bump();
      readSnapshot().catch((e) => setError(explainError(e)));
    }, 100);
    let end: (() => void) | undefined;
    let alive = true;
    ipc
      .listen("kelvorn-changed", () => burst.signal())
      .then((stop) => {
        if (alive) end = stop;
        else stop();
      })
      .catch((e) => setError(translate("Nie działają powiadomienia o zmianach. {0}", { 0: explainError(e) })))
      .finally(() => {
        if (alive) readSnapshot().catch((e) => setError(explainError(e)));
      });
    const onFocus = () => burst.signal();
    window.addEventListener("focus", onFocus);
    return () => {
      alive = false;
      seq.current.advance();
      burst.cancel();
      end?.();
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  const ungated = useCallback(async <T,>(request: Request): Promise<T> => {
    const result = await ipc.sendRequest<T>(request);
    bump();
    readSnapshot().catch(() => undefined);
    return result;
  }, []);
  // A service's job may outlive the dialog that started it: its failure then
  // shows in the page's error line rather than in a tab no longer there.
  const confirmationsOpen = useRef(false);
  const run = useCallback(async <T,>(request: Request, showErrors = true, wait = false): Promise<T> => {
    if (UNGATED.has(request.command)) return ipc.sendRequest<T>(request);
    const lane = laneOf(request);
    if (lane) {
      return lanes.run(lane, () =>
        ungated<T>(request).catch((e) => {
          if (showErrors || (lane !== "files" && !confirmationsOpen.current)) setError(explainError(e));
          throw e;
        }),
      );
    }
    return gate.current.run(
      async () => {
        setError("");
        setNotice("");
        let result: T;
        try {
          result = await ipc.sendRequest<T>(request);
        } catch (e) {
          if (showErrors) setError(explainError(e));
          throw e;
        }
        bump();
        try {
          await readSnapshot();
        } catch (e) {
          setError(translate("Operacja wykonana, ale nie udało się odświeżyć widoku. {0}", { 0: explainError(e) }));
        }
        return result;
      },
      setBusy,
      () => new Error(translate(BUSY)),
      wait || WAITS_FOR_GATE.has(request.command),
    );
  }, []);
  const quiet = useCallback(<T,>(request: Request) => run<T>(request, false), [run]);

  return { readSnapshot, ungated, run, quiet, confirmationsOpen };
}
