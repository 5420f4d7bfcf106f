// Settings → "Sieć i synchronizacja": the route switches, automatic sync, the
// retry interval, the relay server and what the listeners report.
import { useState } from "preact/hooks";
import { pl, translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { Request } from "../ipc";
import { syncPreferences } from "../app/sync";
import { autoSyncRequest, networkRequest, SyncSwitch } from "./SyncChip";
import { CopyButton } from "./Pairing";
import { localTime, rejectedConnection } from "./logic";

/** The words that name the default relays when no relay URL is stored. */
export const DEFAULT_RELAYS_LABEL = pl("domyślne przekaźniki kelvorna");
const RELAY_EXAMPLE = "wss://relay.example.org";

export const RETRY_CHOICES: Array<{ seconds: number; label: string }> = [
  { seconds: 60, label: pl("1 minucie") },
  { seconds: 300, label: pl("5 minutach") },
  { seconds: 900, label: pl("15 minutach") },
  { seconds: 3600, label: pl("1 godzinie") },
];

/** The port after the last colon of a listening address. */
export const portOf = (address: string): string => address.slice(address.lastIndexOf(":") + 1);

/** Which LAN port the listener uses, and why when it is not the usual one. */
function LanPort(props: { address?: string | null; taken?: number | null }) {
  if (!props.address) return null;
  const port = portOf(props.address);
  return (
    <p class="muted lan-port">
      {props.taken
        ? translate("Port {0} zajmuje inny program, więc sieć lokalna używa wolnego portu {1}; ten komputer podaje go w ogłoszeniach i odpowiedziach na parowanie.", { 0: String(props.taken), 1: port })
        : translate("Sieć lokalna używa portu {0}.", { 0: port })}
    </p>
  );
}

export function NetworkSettings(props: { api: ShellApi }) {
  const { api } = props;
  const s = api.snapshot;
  const rejected = rejectedConnection(s);
  const prefs = syncPreferences(s);
  const busy = api.busy || api.syncing;
  const routeOn = prefs.lan || prefs.internet;
  const [relayDraft, setRelayDraft] = useState("");
  const send = (r: Request) => void api.run(r).catch(() => undefined);
  const relayName = s.relay ?? translate(DEFAULT_RELAYS_LABEL);
  const discovery = s.discovery;
  return (
    <div class="network-settings">
      <p class="muted">
        {translate("Łączy ten komputer z Twoimi pozostałymi urządzeniami. W terenie wyłącz to, czego nie potrzebujesz — oszczędzisz baterię, a komputer nie będzie widoczny w sieci.")}
      </p>
      <SyncSwitch
        label={translate("Sieć lokalna")}
        hint={translate("Wi-Fi lub kabel — w domu albo z drugim komputerem obok.")}
        checked={prefs.lan}
        disabled={busy}
        onChange={(v) => send(networkRequest(api, { lan: v }))}
      />
      <LanPort address={s.lan_address} taken={s.lan_port_taken} />
      <SyncSwitch
        label="Internet"
        hint={translate("Z dowolnego miejsca. Połączenie jest szyfrowane.")}
        checked={prefs.internet}
        disabled={busy}
        onChange={(v) => send(networkRequest(api, { internet: v }))}
      />
      <SyncSwitch
        label={translate("Synchronizuj automatycznie")}
        hint={translate("Zmiany same trafiają na pozostałe urządzenia. Wyłączone — tylko przyciskiem Synchronizuj.")}
        checked={prefs.enabled}
        disabled={busy || !routeOn}
        onChange={(v) => send(autoSyncRequest(api, v))}
      />
      {!routeOn && <p class="notice network-off">{translate("Sieć wyłączona. Ten komputer nie łączy się z innymi; dziennik działa normalnie.")}</p>}
      {s.network_error && (
        <p class="warning" role="alert">
          {s.network_error}
        </p>
      )}
      {s.network_notice && <p class="notice network-notice">{s.network_notice}</p>}
      <details class="network-advanced">
        <summary>{translate("Zaawansowane")}</summary>
        <label class="field">
          <span>{translate("Ponów nieudane połączenie po")}</span>
          <select
            value={String(prefs.retry_seconds)}
            disabled={busy || !prefs.enabled}
            onChange={(e) => send({ command: "set_sync_preferences", preferences: { ...prefs, retry_seconds: Number((e.target as HTMLSelectElement).value) } })}
          >
            {RETRY_CHOICES.map((c) => (
              <option key={c.seconds} value={String(c.seconds)}>
                {translate(c.label)}
              </option>
            ))}
          </select>
        </label>
        {s.relay_locked ? (
          <p class="relay-locked">
            {translate("Serwer pośredniczący:")} {relayName}
            {translate(". Aby go zmienić, wyłącz Internet.")}
          </p>
        ) : (
          <form
            class="relay-form"
            onSubmit={(e) => {
              e.preventDefault();
              const url = relayDraft.trim();
              void api
                .run({ command: "relay", url: url === "" ? null : url })
                .then(() => setRelayDraft(""))
                .catch(() => undefined);
            }}
          >
            <h3>{translate("Serwer pośredniczący")}</h3>
            <label class="field">
              <span>{translate("Adres przekaźnika")}</span>
              <input value={relayDraft} placeholder={s.relay ?? RELAY_EXAMPLE} onInput={(e) => setRelayDraft((e.target as HTMLInputElement).value)} />
            </label>
            <div class="row">
              <button type="submit" disabled={busy}>
                {translate("Zapisz")}
              </button>
              {s.relay && (
                <button type="button" disabled={busy} onClick={() => send({ command: "relay", url: null })}>
                  {translate("Przywróć domyślny")}
                </button>
              )}
            </div>
            {s.relay || s.default_relays ? (
              <p class="muted relay-now">
                {translate("Teraz:")} {relayName}
                {translate(". Przenosi zaszyfrowane dane, ale widzi adresy IP.")}
              </p>
            ) : (
              <p class="muted relay-now">{translate("Nie ustawiono przekaźnika. Ta wersja nie ma domyślnego — wpisz adres własnego, aby łączyć się przez Internet.")}</p>
            )}
          </form>
        )}
        <dl class="network-diagnostics">
          <dt>{translate("Sieć lokalna")}</dt>
          <dd class="diag-lan">
            {s.lan_address ?? translate("nie nasłuchuje")}
            {discovery &&
              ` · ${translate("wykrywanie")} ${discovery.last_seen ? translate("(ostatnie ogłoszenie {0})", { 0: localTime(new Date(discovery.last_seen * 1000)) }) : translate("włączone")}`}
          </dd>
          <dt>Internet</dt>
          <dd class="diag-internet">
            {s.relayed_address ? (
              <CopyButton text={s.relayed_address} label={translate("Kopiuj adres tego komputera")} done={translate("Skopiowano adres")} />
            ) : (
              translate("nie nasłuchuje")
            )}
          </dd>
          {rejected && (
            <>
              <dt>{translate("Odrzucone połączenie")}</dt>
              <dd class="diag-rejected">
                {(rejected.when || rejected.from) && <span class="diag-rejected-when">{[rejected.when, rejected.from].filter(Boolean).join(" · ")}</span>}
                <span class="diag-rejected-text">{rejected.text}</span>
              </dd>
            </>
          )}
        </dl>
      </details>
    </div>
  );
}
