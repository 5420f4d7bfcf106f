// The rotator section: the switch, the status, the antennas it turns, the
// connection (a rotctld kelvorn starts, or one already running) and parking.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import { HamlibPresence, LaunchEditor, useListing } from "./Hamlib";
import {
  antennaNames,
  configurationOf,
  draftApplicable,
  draftBasis,
  draftChanged,
  draftOf,
  isLocalHost,
  limitsValid,
  parseWhole,
  rotorExternal,
  rotorReading,
  rotorView,
  type RotorDraft,
} from "./model";

export function RotorSettings(props: { api: ShellApi }) {
  const { api } = props;
  const view = rotorView(api.snapshot);
  const prefs = view.preferences;
  const [error, setError] = useState("");
  const fail = (e: unknown) => setError(explainError(e));
  const send = (request: Record<string, unknown> & { command: string }) => {
    setError("");
    return api.run(request, false);
  };
  return (
    <div class="rotor-settings">
      <label class="switch" title={translate("Rotor w belce stacji: krótka i długa droga do korespondenta albo wpisany azymut.")}>
        <input type="checkbox" checked={prefs.enabled} onChange={(e) => void send({ command: "rotor_options", enabled: (e.target as HTMLInputElement).checked }).catch(fail)} />
        {translate("Steruj rotorem")}
      </label>
      {prefs.enabled && <RotorBody api={api} send={send} fail={fail} />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function RotorBody(props: { api: ShellApi; send: (r: Record<string, unknown> & { command: string }) => Promise<unknown>; fail: (e: unknown) => void }) {
  const { api, send, fail } = props;
  const view = rotorView(api.snapshot);
  const prefs = view.preferences;
  const status = view.status;
  const listing = useListing(api, "rotor");
  const hamlib = Boolean(listing.listing?.program);
  const external = rotorExternal(view);
  const configured = external || Boolean(view.launch?.enabled);

  // ---- the configuration draft, rebuilt only when the stored configuration changes ----
  const basis = draftBasis(view);
  const [start, setStart] = useState<RotorDraft>(() => draftOf(view));
  const [draft, setDraft] = useState<RotorDraft>(start);
  const seen = useRef(basis);
  useEffect(() => {
    if (seen.current === basis) return;
    seen.current = basis;
    const d = draftOf(view);
    setStart(d);
    setDraft(d);
  }, [basis]);
  const edit = (patch: Partial<RotorDraft>) => setDraft((d) => ({ ...d, ...patch }));
  const changed = draftChanged(draft, start, view);
  const applicable = draftApplicable(draft, hamlib);
  const limitsOk = limitsValid(draft.min, draft.max);

  // ---- parking: one save at a time, each waiting for the one before ----
  const [park, setPark] = useState(prefs.park_azimuth === null ? "" : String(prefs.park_azimuth));
  const [onExit, setOnExit] = useState(prefs.park_on_exit);
  const [saving, setSaving] = useState(0);
  const [parkError, setParkError] = useState("");
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  useEffect(() => setPark(prefs.park_azimuth === null ? "" : String(prefs.park_azimuth)), [prefs.park_azimuth]);
  useEffect(() => setOnExit(prefs.park_on_exit), [prefs.park_on_exit]);
  const parkNumber = park.trim() === "" ? null : parseWhole(park);
  const parkValid = park.trim() === "" || (parkNumber !== undefined && parkNumber !== null && parkNumber >= 0 && parkNumber <= 360);
  const saveParking = (exit: boolean): Promise<void> => {
    if (!parkValid) {
      setParkError(translate("Pozycja parkowania musi mieścić się w zakresie 0–360°."));
      return Promise.reject(new Error("parking"));
    }
    setParkError("");
    const azimuth = parkNumber ?? null;
    const on_exit = azimuth === null ? false : exit;
    if (azimuth === prefs.park_azimuth && on_exit === prefs.park_on_exit) return chain.current.then(() => undefined);
    setSaving((n) => n + 1);
    const next = chain.current
      .catch(() => undefined)
      .then(() => send({ command: "rotor_options", parking: { azimuth, on_exit } }))
      .finally(() => setSaving((n) => n - 1));
    chain.current = next.catch(() => undefined);
    return next.then(() => undefined);
  };

  const antennas = [...new Set([...antennaNames(api.snapshot), ...(prefs.antennas ?? []).map((a) => a.trim())].filter((a) => a !== ""))].sort();
  const ticked = new Set(prefs.antennas ?? []);
  const statusBlock = configured ? (
    status.connected && !status.error ? (
      <p class="ok rotor-status">
        ✓ {translate("Rotor odpowiada")}
        {status.model ? ` · ${rotorReading(status)}` : ""}
      </p>
    ) : (
      <p class="warn rotor-status">
        {(!status.connected && view.daemon.state !== "missing" ? view.daemon.message : null) ?? status.error ?? translate("Łączenie z rotorem…")}
      </p>
    )
  ) : (
    <p class="muted rotor-status">{translate("Połączenie nie jest jeszcze skonfigurowane.")}</p>
  );
  return (
    <>
      {statusBlock}
      {!external && isLocalHost(prefs.host) && view.daemon.state === "external" && (
        <p class="muted">{translate("Na tym porcie działa zewnętrzny rotctld. Kelvorn nie zmienia jego ustawień.")}</p>
      )}
      {configured && status.min_az !== null && status.max_az !== null && (
        <p class="muted">{translate("Zakres obrotu odczytany z Hamlib: {0}° do {1}°.", { 0: status.min_az, 1: status.max_az })}</p>
      )}
      {antennas.length > 0 && (
        <fieldset class="rotor-antennas">
          <legend>{translate("Anteny na rotorze")}</legend>
          {antennas.map((a) => (
            <label key={a} class="check">
              <input
                type="checkbox"
                checked={ticked.has(a)}
                onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  const list = on ? [...antennas.filter((x) => ticked.has(x) || x === a)] : antennas.filter((x) => ticked.has(x) && x !== a);
                  void send({ command: "rotor_options", antennas: list }).catch(fail);
                }}
              />
              {a}
            </label>
          ))}
          <p class="muted">
            {ticked.size > 0
              ? translate("Przy innych antenach rotor w belce jest wyszarzony.")
              : translate("Zaznacz anteny, które obraca rotor: przy innych jest w belce wyszarzony.")}
          </p>
        </fieldset>
      )}
      <fieldset class="rotor-connection">
        <legend>{translate("Konfiguracja połączenia rotora")}</legend>
        <div class="segmented" role="radiogroup" aria-label={translate("Połączenie")}>
          <button type="button" role="radio" aria-checked={draft.connection === "local"} class={draft.connection === "local" ? "on" : ""} onClick={() => edit({ connection: "local" })}>
            {translate("Ten komputer")}
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={draft.connection === "external"}
            class={draft.connection === "external" ? "on" : ""}
            onClick={() => edit({ connection: "external" })}
          >
            {translate("Zewnętrzny rotctld")}
          </button>
        </div>
        {draft.connection === "local" ? (
          <>
            <HamlibPresence api={api} tool="rotor" state={listing} />
            {hamlib && (
              <LaunchEditor api={api} tool="rotor" models={listing.listing?.models ?? []} launch={draft.launch} draft={(launch) => edit({ launch })} />
            )}
            <div class="row">
              <label class="field narrow">
                <span>{translate("Minimalny azymut")}</span>
                <input class="mono" value={draft.min} inputMode="numeric" onInput={(e) => edit({ min: (e.target as HTMLInputElement).value.replace(/[^\d-]/g, "") })} />
              </label>
              <label class="field narrow">
                <span>{translate("Maksymalny azymut")}</span>
                <input class="mono" value={draft.max} inputMode="numeric" onInput={(e) => edit({ max: (e.target as HTMLInputElement).value.replace(/[^\d-]/g, "") })} />
              </label>
            </div>
            <p class="muted">{translate("Puste pola: ustawienia domyślne Hamlib. Limity w sterowniku ustaw osobno.")}</p>
            {!limitsOk && <p class="error">{translate("Podaj oba ograniczenia w kolejności od minimum do maksimum lub pozostaw oba puste.")}</p>}
            <details class="advanced">
              <summary>{translate("Zaawansowane")}</summary>
              <label class="field narrow">
                <span>{translate("Port TCP")}</span>
                <input class="mono" inputMode="numeric" value={draft.localPort} onInput={(e) => edit({ localPort: (e.target as HTMLInputElement).value.replace(/\D/g, "") })} />
              </label>
              <p class="muted mono">rotctld · 127.0.0.1:{draft.localPort}</p>
            </details>
            <p class="muted">{translate("Kelvorn uruchomi Hamlib po kliknięciu „Zastosuj”.")}</p>
          </>
        ) : (
          <>
            <ExternalFields api={api} draft={draft} edit={edit} />
            <p class="muted">{translate("Zakres obrotu ustaw w zewnętrznym rotctld.")}</p>
            <p class="muted">{translate("Kelvorn połączy się z usługą po kliknięciu „Zastosuj”.")}</p>
          </>
        )}
        {changed && <p class="warn">{translate("Niezastosowane zmiany")}</p>}
        <button
          type="button"
          class="primary"
          disabled={!changed || !applicable}
          onClick={() => void send({ command: "configure_rotor", configuration: configurationOf(draft, prefs) }).catch(fail)}
        >
          {translate("Zastosuj")}
        </button>
      </fieldset>
      <fieldset
        class="rotor-parking"
        onFocusOut={(e) => {
          const to = (e as FocusEvent).relatedTarget as Node | null;
          if (to && (e.currentTarget as HTMLElement).contains(to)) return;
          void saveParking(onExit).catch(() => undefined);
        }}
      >
        <legend>{translate("Pozycja parkowania")}</legend>
        <div class="row">
          <input
            class="mono narrow"
            inputMode="numeric"
            aria-label={translate("Pozycja parkowania")}
            value={park}
            onInput={(e) => setPark((e.target as HTMLInputElement).value.replace(/\D/g, "").slice(0, 3))}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void saveParking(onExit).catch(() => undefined);
              }
            }}
          />
          <button
            type="button"
            class="small"
            disabled={!status.connected || changed || !parkValid || park.trim() === ""}
            onClick={() =>
              void saveParking(onExit)
                .then(() => send({ command: "rotor_park" }))
                .catch((e) => e instanceof Error && e.message === "parking" ? undefined : fail(e))
            }
          >
            {translate("Parkuj teraz")}
          </button>
          {status.target !== null && (
            <button type="button" class="small" onClick={() => void api.ungated({ command: "rotor_stop" }).catch(fail)}>
              {translate("Stop")}
            </button>
          )}
        </div>
        <label class="check">
          <input
            type="checkbox"
            checked={onExit}
            disabled={!parkValid || park.trim() === ""}
            onChange={(e) => {
              const on = (e.target as HTMLInputElement).checked;
              setOnExit(on);
              saveParking(on).catch((err) => {
                setOnExit(prefs.park_on_exit);
                if (!(err instanceof Error && err.message === "parking")) fail(err);
              });
            }}
          />
          {translate("Parkuj przy zamykaniu")}
        </label>
        {parkError && <p class="error">{parkError}</p>}
        <p class="muted">
          {changed
            ? translate("Najpierw zastosuj ustawienia połączenia.")
            : saving > 0
              ? translate("Zapisywanie…")
              : translate("Pozycja zapisuje się automatycznie.")}
        </p>
      </fieldset>
    </>
  );
}

function ExternalFields(props: { api: ShellApi; draft: RotorDraft; edit: (p: Partial<RotorDraft>) => void }) {
  const { draft, edit } = props;
  return (
    <div class="row">
      <label class="field">
        <span>{translate("Adres")}</span>
        <input class="mono" value={draft.host} onInput={(e) => edit({ host: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field narrow">
        <span>{translate("Port TCP")}</span>
        <input class="mono" inputMode="numeric" value={draft.port} onInput={(e) => edit({ port: (e.target as HTMLInputElement).value.replace(/\D/g, "") })} />
      </label>
      <Identify api={props.api} host={draft.host} port={draft.port} />
    </div>
  );
}

function Identify(props: { api: ShellApi; host: string; port: string }) {
  const [check, setCheck] = useState<{ ok: boolean; text: string } | null>(null);
  const ticket = useRef(0);
  useEffect(() => {
    ticket.current++;
    setCheck(null);
  }, [props.host, props.port]);
  const port = parseWhole(props.port);
  const usable = props.host.trim() !== "" && port !== undefined && port >= 1 && port <= 65535;
  return (
    <>
      <button
        type="button"
        class="small"
        disabled={!usable}
        onClick={() => {
          const mine = ++ticket.current;
          props.api.ungated<{ model: string }>({ command: "rotor_identify", host: props.host.trim(), port }).then(
            (a) => ticket.current === mine && setCheck({ ok: true, text: a.model }),
            (e) => ticket.current === mine && setCheck({ ok: false, text: explainError(e) }),
          );
        }}
      >
        {translate("Sprawdź")}
      </button>
      {check && <span class={check.ok ? "ok identify" : "error identify"}>{check.text}</span>}
    </>
  );
}

