// The status-bar button of the confirmation services: which have accounts and
// how many contacts wait to be sent. A burst of data changes costs one round of
// reads: each change restarts the wait.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { Sequence, debounce } from "../app/shell-state";
import { statusList, statusText, type ServiceWaiting } from "./services";

export const STATUS_WAIT_MS = 1500;
const READS = ["lotw_accounts", "lotw_sending", "eqsl_accounts", "eqsl_waiting", "qrz_accounts", "qrz_waiting"] as const;

export function ServiceStatus(props: { version: number; open: () => void }) {
  const [list, setList] = useState<ServiceWaiting[]>([]);
  const seq = useRef(new Sequence());
  const round = useRef<ReturnType<typeof debounce> | null>(null);
  if (!round.current)
    round.current = debounce(() => {
      const t = seq.current.next();
      void Promise.allSettled(READS.map((command) => ipc.sendRequest({ command }))).then((answers) => {
        if (!seq.current.isCurrent(t)) return;
        const v = answers.map((a) => (a.status === "fulfilled" ? a.value : undefined));
        setList(statusList({ lotwAccounts: v[0], lotwSending: v[1], eqslAccounts: v[2], eqslWaiting: v[3], qrzAccounts: v[4], qrzWaiting: v[5] }));
      });
    }, STATUS_WAIT_MS);
  useEffect(
    () => () => {
      round.current?.cancel();
      seq.current.advance();
    },
    [],
  );
  useEffect(() => round.current?.signal(), [props.version]);
  if (list.length === 0) return null;
  const { text, waiting } = statusText(list);
  return (
    <button type="button" class={`chip service-status${waiting ? " waiting" : ""}`} title={translate("Potwierdzenia")} onClick={props.open}>
      <span class={`status-dot${waiting ? " amber" : ""}`} aria-hidden="true" />
      {text}
    </button>
  );
}
