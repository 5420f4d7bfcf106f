// The Devices page: this collection's devices with their sync standing, the
// address form, revocation and hiding, and the pairing panel in its host or
// joiner form. Everything shown comes from the snapshot; only form state is kept.
import { useEffect, useRef, useState } from "preact/hooks";
import { quoted, translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { DeviceRow } from "../types";
import { supersededBy, syncPreferences, syncTargets } from "../app/sync";
import { ModalDialog } from "../app/frames";
import { explainError } from "../errors";
import {
  answered,
  cutCodePoints,
  isDetached,
  isReceiving,
  lastAttemptFailed,
  lastSyncText,
  localDateTime,
  noAddressKnown,
  ownDeviceId,
  routeLine,
  standing,
  willRetry,
} from "./logic";
import { PairingHost } from "./Pairing";
import { PairingJoiner } from "./PairingJoiner";
import { recovered } from "../app/recovered";

export const NAME_LIMIT = 64;

/** The page's clock: the screen tests move it with the browser's own. */
export const now = () => new Date();

export function DevicesPage(props: { api: ShellApi }) {
  const { api } = props;
  const s = api.snapshot;
  const detached = isDetached(s);
  const me = ownDeviceId(s);
  const devices = s.devices ?? [];
  const others = devices.filter((d) => d.device.id !== me);
  const shownDevices = devices.filter((d) => !d.hidden);
  const hidden = devices.filter((d) => d.hidden);
  const counted = devices.filter((d) => d.device.id !== me && !d.revoked && !d.hidden).length + 1;
  const prefs = syncPreferences(s);
  const receiving = isReceiving(s);
  const syncable = syncTargets(s).length > 0;
  const [revoking, setRevoking] = useState<DeviceRow | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});

  const status = detached
    ? translate("Urządzenie odłączone")
    : s.relayed_address
      ? translate("Odbieranie przez Internet")
      : s.lan_address
        ? translate("Odbieranie w sieci lokalnej")
        : translate("Odbieranie wyłączone");

  return (
    <div class="devices-page">
      {s.collection && (
        <div class="devices-status row">
          <span class={`dot ${detached || !receiving ? "muted" : "ok"}`} aria-hidden="true" />
          <span class="devices-status-text">{status}</span>
          <button type="button" class="link-button" onClick={api.openNetworkSettings}>
            {translate("Ustawienia sieci")}
          </button>
        </div>
      )}
      {/* Before joining there is no side column: the joining card alone, in the middle. */}
      <div class={`devices-columns${s.collection ? "" : " single"}`}>
        <div class="devices-main">
          {!s.collection && !detached && <PairingJoiner api={api} />}
          {s.collection && (
            <section class="panel devices-list" aria-label={translate("Moje urządzenia")}>
              <h2>{translate("Moje urządzenia")}</h2>
              <p class="muted devices-count">
                {translate("Urządzenia:")} {counted}
              </p>
              {detached ? (
                <p class="notice">{translate("Ten komputer jest odłączony od dziennika. Zapisana historia pozostaje dostępna. Ponowne dołączenie wymaga nowego profilu.")}</p>
              ) : (
                !prefs.enabled && <p class="notice">{translate("Automatyczne wysyłanie jest wyłączone. Użyj „Synchronizuj”, aby przesłać i pobrać zmiany.")}</p>
              )}
              {!detached && others.length > 0 && (
                <div class="devices-bar row">
                  <span>{receiving ? translate("Dziennik gotowy do wymiany") : translate("Połącz swoje urządzenia")}</span>
                  {/* A peer with a known route can be reached whether or not this device receives. */}
                  {(receiving || syncable) && (
                    <button type="button" class="primary" disabled={!api.canSync} onClick={() => api.sync()}>
                      {translate("Synchronizuj urządzenia")}
                    </button>
                  )}
                  {!receiving && (
                    <button type="button" class={syncable ? "" : "primary"} disabled={api.busy} onClick={() => void api.run({ command: "connect" }).catch(() => undefined)}>
                      {translate("Połącz w sieci lokalnej")}
                    </button>
                  )}
                </div>
              )}
              {s.network_error && (
                <p class="warning" role="alert">
                  {s.network_error}
                </p>
              )}
              {s.network_notice && <p class="notice network-notice">{s.network_notice}</p>}
              {others.length === 0 && (
                <div class="devices-empty">
                  <p>{translate("Nie dodano jeszcze innych urządzeń")}</p>
                  <p class="muted">{translate("Dodaj drugi komputer, aby mieć na nim ten sam dziennik.")}</p>
                </div>
              )}
              <ul class="device-cards">
                {shownDevices.map((d) => (
                  <DeviceCard
                    key={d.device.id}
                    api={api}
                    device={d}
                    detached={detached}
                    open={Boolean(open[d.device.id])}
                    setOpen={(v) => setOpen((o) => ({ ...o, [d.device.id]: v }))}
                    revoke={() => {
                      setOpen((o) => ({ ...o, [d.device.id]: true }));
                      setRevoking(d);
                    }}
                  />
                ))}
              </ul>
              {hidden.length > 0 && (
                <details class="hidden-devices">
                  <summary>
                    {translate("Ukryte urządzenia (")}
                    {hidden.length}
                    {")"}
                  </summary>
                  <ul>
                    {hidden.map((d) => (
                      <li key={d.device.id} class="row">
                        <span>{d.device.name}</span>
                        <button type="button" class="small" disabled={api.busy} onClick={() => void api.run({ command: "unhide_device", device: d.device.id }).catch(() => undefined)}>
                          {translate("Pokaż ponownie")}
                        </button>
                      </li>
                    ))}
                  </ul>
                </details>
              )}
            </section>
          )}
          {!s.collection && <p class="muted devices-waiting">{translate("To urządzenie czeka na dołączenie do logu.")}</p>}
        </div>
        {s.collection && (
          <aside class="devices-side">
            {detached ? (
              <section class="panel">
                <h2>{translate("Urządzenie odłączone")}</h2>
                <p>{translate("Zapisana historia pozostaje dostępna. Ponowne dołączenie wymaga nowego profilu.")}</p>
              </section>
            ) : (
              <PairingHost api={api} />
            )}
          </aside>
        )}
      </div>
      {revoking && <RevokeDialog api={api} device={revoking} onClose={() => setRevoking(null)} />}
    </div>
  );
}

function DeviceCard(props: {
  api: ShellApi;
  device: DeviceRow;
  detached: boolean;
  open: boolean;
  setOpen: (v: boolean) => void;
  revoke: () => void;
}) {
  const { api, device: d } = props;
  const s = api.snapshot;
  const self = d.device.id === ownDeviceId(s);
  const { label, tone } = standing(d, s);
  const replacing = !d.revoked ? supersededBy(d, s.devices ?? []) : undefined;
  const failed = !self && !d.revoked && !replacing && lastAttemptFailed(d);
  // The computer whose backup brought this log back here: most often one that is gone.
  const earlier = !self && !d.revoked && recovered(s.collection?.collection ?? null)?.device === d.device.id;
  // Confirmed once, but not heard from since the start: what it holds now is not known here.
  const waiting = !self && !d.revoked && !replacing && !failed && !props.detached && !answered(d);
  const initial = Array.from(d.device.name.trim())[0]?.toUpperCase() ?? "?";
  const line = d.revoked ? translate("Odłączone · synchronizacja wyłączona") : self ? translate("To urządzenie") : lastSyncText(d.sync?.confirmed_at, now());
  return (
    <li class={`device-card tone-${tone}`} data-device={d.device.id}>
      <div class="device-head row">
        <span class="avatar" aria-hidden="true">
          {initial}
        </span>
        <div class="device-title">
          {self && !d.revoked && !props.detached ? <DeviceName api={api} name={d.device.name} /> : <strong class="device-name">{d.device.name}</strong>}
          <div class="muted device-line">{line}</div>
        </div>
        <span class={`chip standing tone-${tone}`}>{label}</span>
      </div>
      {replacing && (
        <p class="device-replaced">
          {translate("Pod adresem tego urządzenia odpowiada teraz {0} — zwykle to ten sam komputer z kelvornem zainstalowanym od nowa. Tej pozycji nie da się już zsynchronizować i nie jest liczona w statusie.", { 0: quoted(replacing.device.name) })}{" "}
          {s.can_invite && (
            <button type="button" class="link-button" onClick={props.revoke}>
              {translate("Odłącz starą pozycję")}
            </button>
          )}
        </p>
      )}
      {earlier && (
        <p class="device-earlier">
          {translate("Wcześniejszy komputer: z jego kopii zapasowej odzyskano dziennik na tym komputerze. Jeśli już go nie masz, odłącz go.")}{" "}
          {s.can_invite && (
            <button type="button" class="link-button" onClick={props.revoke}>
              {translate("Odłącz wcześniejszy komputer")}
            </button>
          )}
        </p>
      )}
      {failed && <FailedAttempt api={api} device={d} />}
      {waiting && <p class="device-waiting muted">{translate("Od uruchomienia programu to urządzenie jeszcze się nie połączyło.")}</p>}
      {d.revoked && !d.hidden && (
        <p class="row">
          <button type="button" class="small" disabled={api.busy} onClick={() => void api.run({ command: "hide_device", device: d.device.id }).catch(() => undefined)}>
            {translate("Ukryj z listy")}
          </button>
          <span class="muted">{translate("Odłączone urządzenie zostaje w historii logu; ukrycie tylko usuwa je z tego widoku i można to cofnąć.")}</span>
        </p>
      )}
      <details open={props.open} onToggle={(e) => props.setOpen((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>{translate("Szczegóły połączenia")}</summary>
        <p class="mono device-id">{d.device.id}</p>
        {!self && !d.revoked && (
          <>
            <p class="device-route">
              {d.internet_route
                ? translate("Przez Internet: znana trasa tego urządzenia.")
                : translate("Przez Internet: trasa jeszcze nieznana. Urządzenie poda ją samo przy pierwszej synchronizacji z włączonym Internetem.")}
            </p>
            <AddressForm api={api} device={d} />
          </>
        )}
        {!self && s.can_invite && !d.revoked && (
          <button type="button" class="danger" disabled={api.busy} onClick={props.revoke}>
            {translate("Odłącz urządzenie")}
          </button>
        )}
      </details>
    </li>
  );
}

/**
 * Why the last attempt failed, what is missing first and then what helps: with
 * no way to the device known, that it will be reached when it shows itself;
 * else each route tried with why in words, and the full text on request.
 */
function FailedAttempt(props: { api: ShellApi; device: DeviceRow }) {
  const { api, device: d } = props;
  if (noAddressKnown(d))
    return (
      <div class="device-failed warning">
        <p>{translate("Nie znamy adresu tego urządzenia. Połączymy się z nim, gdy ogłosi się w tej sieci albo samo połączy się z tym komputerem.")}</p>
        <p>{translate("Jeśli znasz jego adres, wpisz go w „Szczegółach połączenia”.")}</p>
      </div>
    );
  const routes = d.sync?.routes ?? [];
  return (
    <div class="device-failed warning">
      <p>
        {translate("Ostatnia próba połączenia nie powiodła się")}
        {willRetry(d, api.snapshot) ? translate(" · ponowimy automatycznie") : translate(" · użyj „Synchronizuj”")}
      </p>
      {routes.length > 0 ? (
        <>
          <ul class="device-routes">
            {routes.map((r, i) => (
              <li key={i}>{routeLine(r)}</li>
            ))}
          </ul>
          {d.sync?.error && (
            <details class="device-error-details">
              <summary>{translate("Szczegóły techniczne")}</summary>
              <p class="mono">{d.sync.error}</p>
            </details>
          )}
        </>
      ) : (
        d.sync?.error && <p class="device-error">{d.sync.error}</p>
      )}
    </div>
  );
}

function AddressForm(props: { api: ShellApi; device: DeviceRow }) {
  const { api, device } = props;
  const [draft, setDraft] = useState<string | null>(null);
  const value = draft ?? device.address ?? "";
  return (
    <form
      class="address-form"
      onSubmit={(e) => {
        e.preventDefault();
        void api
          .run({ command: "remember", device: device.device.id, address: value })
          .then(() => setDraft(null))
          .catch(() => undefined);
      }}
    >
      <label class="field">
        <span>{translate("Adres urządzenia")}</span>
        <input required value={value} placeholder="192.168.1.20:7355" onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" disabled={api.busy}>
        {translate("Zapisz adres")}
      </button>
      {api.snapshot.discovery && <p class="muted">{translate("Przy włączonym wykrywaniu ten adres aktualizuje się sam, gdy urządzenie ogłosi nowy.")}</p>}
    </form>
  );
}

/** The name of this device, renamed in place. */
function DeviceName(props: { api: ShellApi; name: string }) {
  const { api } = props;
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const cancelled = useRef(false);
  useEffect(() => {
    if (draft !== null) input.current?.focus();
  }, [draft !== null]);
  const finish = () => {
    if (draft === null) return;
    const name = draft.trim();
    setDraft(null);
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    if (!name || name === props.name) return;
    setError("");
    api.quiet({ command: "rename_device", name }).catch((e) => setError(explainError(e)));
  };
  if (draft === null)
    return (
      <span class="device-name-edit">
        <button type="button" class="link-button device-name" title={translate("Zmień nazwę")} onClick={() => setDraft(props.name)}>
          <strong>{props.name}</strong>
        </button>
        {error && (
          <span class="field-error" role="alert">
            {error}
          </span>
        )}
      </span>
    );
  return (
    <input
      ref={input}
      class="device-name-input"
      aria-label={translate("Zmień nazwę")}
      value={draft}
      onInput={(e) => {
        const el = e.target as HTMLInputElement;
        const cut = cutCodePoints(el.value, NAME_LIMIT);
        if (cut !== el.value) el.value = cut;
        setDraft(cut);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          input.current?.blur();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          cancelled.current = true;
          input.current?.blur();
        }
      }}
      onBlur={finish}
    />
  );
}

function RevokeDialog(props: { api: ShellApi; device: DeviceRow; onClose: () => void }) {
  const { api, device: d } = props;
  const confirmed = d.sync?.confirmed_at;
  const [failed, setFailed] = useState("");
  return (
    <ModalDialog title={translate("Odłącz urządzenie")} onClose={props.onClose} className="revoke-dialog">
      <p class="warning">
        {confirmed
          ? translate("Ostatnio potwierdzono, że ten komputer miał ten sam dziennik: {0}. Co zapisał po tym czasie, jest wyłącznie na nim i po odłączeniu zniknie z dziennika.", { 0: localDateTime(confirmed) })
          : translate("Nigdy nie potwierdzono wymiany z tym komputerem. Jeśli zapisano na nim jakiekolwiek łączności, odłączenie schowa je w dzienniku.")}
      </p>
      <p>{translate("Najpierw połącz się z nim jeszcze raz — wtedy jego łączności trafią tutaj i nic nie przepadnie.")}</p>
      <p>
        <strong>
          {translate("Czy odłączyć komputer")} „{d.device.name}”?
        </strong>
      </p>
      {failed && (
        <p class="alert" role="alert">
          {failed}
        </p>
      )}
      <div class="row dialog-buttons">
        <button type="button" disabled={!api.canSync} onClick={() => api.sync()}>
          {translate("Synchronizuj najpierw")}
        </button>
        <button
          type="button"
          class="danger"
          disabled={api.busy}
          onClick={() =>
            void api
              .quiet({ command: "revoke", device: d.device.id, name: d.device.name })
              .then(props.onClose)
              .catch((e) => setFailed(explainError(e)))
          }
        >
          {translate("Tak, odłącz")}
        </button>
        <button type="button" onClick={props.onClose}>
          {translate("Anuluj")}
        </button>
      </div>
    </ModalDialog>
  );
}
