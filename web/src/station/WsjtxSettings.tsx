// Contacts logged in WSJT-X, JTDX or MSHV, received over UDP.
import { useEffect, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import { localDateTime } from "../app/frames";
import type { ShellApi } from "../shell-api";
import { validPort, wsjtxLine, wsjtxView } from "./model";

export function WsjtxSettings(props: { api: ShellApi }) {
  const { api } = props;
  const view = wsjtxView(api.snapshot);
  const prefs = view.preferences;
  const [port, setPort] = useState(String(prefs.port));
  const [group, setGroup] = useState(prefs.multicast);
  const [typed, setTyped] = useState(false);
  const [error, setError] = useState("");
  // Refilled whenever the stored settings change.
  useEffect(() => {
    setPort(String(prefs.port));
    setGroup(prefs.multicast);
    setTyped(false);
  }, [prefs.port, prefs.multicast]);
  const n = validPort(port, 1024);
  const send = (next: typeof prefs) => {
    setError("");
    api.run({ command: "wsjtx", preferences: next }, false).catch((e) => setError(explainError(e)));
  };
  const save = () => {
    if (n === undefined) return;
    if (n === prefs.port && group.trim() === prefs.multicast) return;
    send({ ...prefs, port: n, multicast: group.trim() });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    }
  };
  const line = prefs.enabled ? wsjtxLine(view.status, localDateTime) : null;
  return (
    <div class="wsjtx-settings">
      <p class="muted">
        {translate(
          "Łączność zalogowana w WSJT-X, JTDX lub MSHV trafia od razu do dziennika, uzupełniona danymi aktywnych ustawień stacji: referencjami, sprzętem i mocą, jeśli program jej nie podał. Duplikaty są pomijane.",
        )}
      </p>
      <p class="muted">
        {translate(
          "Odbiór działa tylko w dzienniku wybranym na ekranie. Dla dziennika prywatnego i klubowego ustaw różne porty UDP, takie same jak w odpowiadających im profilach WSJT-X. Znak nadawcy nie przełącza dziennika automatycznie.",
        )}
      </p>
      <label class="switch">
        <input type="checkbox" checked={prefs.enabled} onChange={(e) => send({ ...prefs, enabled: (e.target as HTMLInputElement).checked })} />
        {translate("Odbieraj łączności z WSJT-X")}
      </label>
      <p class="muted">{translate("W WSJT-X: Settings → Reporting → UDP Server {0}, port {1}.", { 0: prefs.multicast || "127.0.0.1", 1: prefs.port })}</p>
      {line && (
        <p class={`wsjtx-status ${line.warn ? "warn" : ""}`} role="status">
          {line.text}
        </p>
      )}
      <details class="advanced">
        <summary>{translate("Zaawansowane")}</summary>
        <div class="row">
          <label class="field narrow">
            <span>{translate("Port UDP")}</span>
            <input
              class="mono"
              inputMode="numeric"
              value={port}
              onInput={(e) => {
                setTyped(true);
                setPort((e.target as HTMLInputElement).value.replace(/\D/g, "").slice(0, 5));
              }}
              onBlur={save}
              onKeyDown={onKey}
            />
          </label>
          <label class="field">
            <span>{translate("Adres multicast (opcjonalnie)")}</span>
            <input class="mono" value={group} placeholder="224.0.0.1" onInput={(e) => setGroup((e.target as HTMLInputElement).value)} onBlur={save} onKeyDown={onKey} />
          </label>
        </div>
        {typed && n === undefined && <p class="error">{translate("Port: liczba od 1024 do 65535.")}</p>}
        <p class="muted">{translate("Multicast pozwala odbierać te same łączności równolegle z GridTrackerem lub innym programem. Ustaw ten sam adres w WSJT-X i w obu programach.")}</p>
      </details>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
