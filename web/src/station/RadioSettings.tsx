// The radio section: one row per radio name, read over CAT through rigctld
// started from a Hamlib launch or reached on another computer.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import type { ShellApi } from "../shell-api";
import type { HamlibLaunch, NamedRadio, RigPreferences, SerialPort } from "../types";
import { EndpointForm, HamlibPresence, LaunchEditor, useListing } from "./Hamlib";
import { currentRadio, isLocalHost, modelName, radioNames, rigView, rowState, sameName, setupKey, shortDevice, readingText, type TestResult } from "./model";

function withRadios(p: RigPreferences, radios: NamedRadio[]): RigPreferences {
  const out: RigPreferences = { ...p };
  if (radios.length) out.radios = radios;
  else delete out.radios;
  return out;
}

export function RadioSettings(props: { api: ShellApi }) {
  const { api } = props;
  const view = rigView(api.snapshot);
  const prefs = view.preferences;
  const listing = useListing(api, "rig");
  const models = listing.listing?.models ?? [];
  const names = radioNames(api.snapshot, prefs);
  const current = currentRadio(api.snapshot.operating);
  const endpoints = prefs.radios ?? [];
  const launches = view.launches;
  // The single radio on the general address: following on, names known, nothing per radio stored.
  const sharedMode = prefs.enabled && names.length > 0 && launches.length === 0 && endpoints.length === 0;
  // Rows switched on here that still wait for a model and a port.
  const [pendingOn, setPendingOn] = useState<string[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [network, setNetwork] = useState<Record<string, boolean>>({});
  const [tests, setTests] = useState<Record<string, TestResult>>({});
  const [testing, setTesting] = useState<string | null>(null);
  const [ports, setPorts] = useState<SerialPort[] | null>(null);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    api
      .ungated<SerialPort[]>({ command: "serial_ports" })
      .then((p) => alive.current && setPorts(p))
      .catch(() => undefined);
    return () => {
      alive.current = false;
    };
  }, []);

  const endpointOf = (name: string) => endpoints.find((r) => sameName(r.name, name));
  const launchOf = (name: string) => launches.find((l) => sameName(l.radio, name))?.launch;
  const isPending = (name: string) => pendingOn.some((n) => sameName(n, name));
  const rowOn = (name: string | null) =>
    name === null ? prefs.enabled : isPending(name) || (prefs.enabled && (Boolean(endpointOf(name)) || Boolean(launchOf(name)?.enabled) || sharedMode));
  // What the radio is read from when no setup of its own names another: the general address.
  const generalAddress = view.status.address ?? `${prefs.host}:${prefs.port}`;

  const send = async (...requests: Array<Record<string, unknown> & { command: string }>) => {
    setError("");
    try {
      for (const r of requests) await api.run(r, false);
    } catch (e) {
      setError(explainError(e));
    }
  };
  const rig = (p: RigPreferences) => ({ command: "rig", preferences: p });
  // The settings a row's first setup is stored with: following switched on for a row that is on.
  const enabledWith = (p: RigPreferences, on: boolean): RigPreferences => (on && !p.enabled ? { ...p, enabled: true } : p);
  const withoutEndpoint = (name: string) => withRadios(prefs, endpoints.filter((r) => !sameName(r.name, name)));

  const switchRow = async (name: string | null, on: boolean) => {
    if (name === null) return send(rig({ ...prefs, enabled: on }));
    const launch = launchOf(name);
    if (on) {
      const steps = [];
      // Without a setup nothing can be read yet: following starts with the setup
      // (enabledWith), so no connection error shows before anything is chosen.
      if (!prefs.enabled && launch) steps.push(rig({ ...prefs, enabled: true }));
      if (launch) steps.push({ command: "hamlib_launch", tool: "rig", radio: name, launch: { ...launch, enabled: true } });
      else {
        setPendingOn((l) => [...l, name]);
        setOpen(name);
      }
      return send(...steps);
    }
    setPendingOn((l) => l.filter((n) => !sameName(n, name)));
    if (sharedMode) {
      const others = names.filter((n) => !sameName(n, name)).map((n) => ({ name: n, host: prefs.host, port: prefs.port }));
      return send(rig(withRadios(prefs, others)));
    }
    const steps = [];
    if (launch) steps.push({ command: "hamlib_launch", tool: "rig", radio: name, launch: { ...launch, enabled: false } });
    steps.push(rig(withoutEndpoint(name)));
    return send(...steps);
  };
  const removeSetup = (name: string) => {
    setPendingOn((l) => l.filter((n) => !sameName(n, name)));
    return send({ command: "hamlib_launch", tool: "rig", radio: name, launch: null }, rig(withoutEndpoint(name)));
  };
  const test = (name: string, launch: HamlibLaunch) => {
    const key = setupKey(launch);
    setTesting(name);
    api
      .ungated<{ frequency_hz: number; rig_mode: string }>({ command: "rig_test", launch: { ...launch, enabled: true } })
      .then(
        (r) => ({ key, ok: true, text: readingText({ frequency_hz: r.frequency_hz, rig_mode: r.rig_mode }) }),
        (e) => ({ key, ok: false, text: explainError(e) }),
      )
      .then((result) => {
        if (!alive.current) return;
        setTests((t) => ({ ...t, [name.toLowerCase()]: result }));
        setTesting((t) => (t === name ? null : t));
      });
  };

  const rows: Array<string | null> = names.length ? names : [null];
  const hamlib = Boolean(listing.listing?.program);
  return (
    <div class="radio-settings">
      <HamlibPresence api={api} tool="rig" state={listing} />
      {hamlib && (
        <ul class="radio-rows">
          {rows.map((name) => {
            const label = name ?? translate("Radio");
            const endpoint = name === null ? undefined : endpointOf(name);
            // Without a named radio the launch of no name is the one started for the context.
            const launch = launchOf(name ?? "");
            const on = rowOn(name);
            const isCurrent = name !== null && sameName(name, current);
            const state = rowState(
              { name, current: isCurrent, only: rows.length === 1, on, shared: sharedMode, endpoint, launch },
              { status: view.status, daemon: view.daemon, ports },
              { testing: name !== null && testing === name, test: name === null ? undefined : tests[name.toLowerCase()] },
            );
            const reads = on && (name === null || isCurrent || sharedMode) && !launch?.enabled;
            const summary = endpoint
              ? `${endpoint.host}:${endpoint.port}`
              : launch
                ? [modelName(models, launch.model), shortDevice(launch.device)].filter((x) => x).join(" · ")
                : reads
                  ? generalAddress
                  : "—";
            const key = name ?? "";
            const isOpen = open === key;
            // The radio of no name reaches rigctld on the network by the general address.
            const onNetwork = network[key.toLowerCase()] ?? (name === null ? prefs.enabled && !launch && !isLocalHost(prefs.host) : Boolean(endpoint));
            return (
              <li key={key} class={`radio-row ${isOpen ? "open" : ""}`} data-radio={key}>
                <div class="row">
                  <button type="button" class="link grow" aria-expanded={isOpen} onClick={() => setOpen(isOpen ? null : key)}>
                    <b>{label}</b>
                    {isCurrent && <span class="muted"> · {translate("w użyciu")}</span>}
                  </button>
                  <span class="muted summary">{summary}</span>
                  <span class={`state ${state.tone}`} data-tone={state.tone} title={state.detail || undefined}>
                    {state.text}
                  </span>
                  <label class="switch">
                    <input type="checkbox" checked={on} aria-label={translate("Czytaj {0} przez CAT", { 0: label })} onChange={(e) => void switchRow(name, (e.target as HTMLInputElement).checked)} />
                  </label>
                </div>
                {isOpen && (
                  <div class="radio-detail">
                    {on && state.detail && <p class="warn">{state.detail}</p>}
                    <div class="segmented" role="radiogroup" aria-label={translate("Połączenie")} title={translate("Sieć: rigctld na innym komputerze, uruchomiony z opcją -T 0.0.0.0.")}>
                      <button
                        type="button"
                        role="radio"
                        aria-checked={!onNetwork}
                        class={!onNetwork ? "on" : ""}
                        onClick={() => {
                          setNetwork((n) => ({ ...n, [key.toLowerCase()]: false }));
                          if (endpoint && name !== null) void send(rig(withoutEndpoint(name)));
                        }}
                      >
                        {translate("Ten komputer")}
                      </button>
                      <button type="button" role="radio" aria-checked={onNetwork} class={onNetwork ? "on" : ""} onClick={() => setNetwork((n) => ({ ...n, [key.toLowerCase()]: true }))}>
                        {translate("Sieć (rigctld)")}
                      </button>
                    </div>
                    {launch && name !== null && !isCurrent && !onNetwork && (
                      <button type="button" class="small" disabled={testing === name} onClick={() => test(name, launch)}>
                        {translate("Sprawdź połączenie")}
                      </button>
                    )}
                    {(launch || endpoint || (name !== null && isPending(name))) && (
                      <button type="button" class="small danger" onClick={() => void removeSetup(key)}>
                        {translate("Usuń ustawienia")}
                      </button>
                    )}
                    {onNetwork && name === null ? (
                      <EndpointForm api={api} host={prefs.host} port={prefs.port} identify="rig_identify" onSave={(host, port) => api.run(rig(enabledWith({ ...prefs, host, port }, on)), false)} />
                    ) : onNetwork && name !== null ? (
                      <EndpointForm
                        api={api}
                        host={endpoint?.host ?? ""}
                        port={endpoint?.port ?? null}
                        placeholder={String(prefs.port + 1)}
                        identify="rig_identify"
                        onSave={(host, port) =>
                          api.run(rig(enabledWith(withRadios(prefs, [...endpoints.filter((r) => !sameName(r.name, name)), { name, host, port }]), on)), false)
                        }
                      />
                    ) : (
                      <LaunchEditor
                        api={api}
                        tool="rig"
                        models={models}
                        radio={key}
                        launch={launch ?? { enabled: on, model: 0, device: "", speed: 0 }}
                        enabled={on}
                        ports={ports}
                        daemon={isCurrent || name === null ? view.daemon : undefined}
                        port={prefs.port}
                        onStored={() => {
                          if (on && !prefs.enabled) void send(rig(enabledWith(prefs, on)));
                        }}
                      />
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <label class="switch">
        <input type="checkbox" checked={Boolean(prefs.tune)} disabled={!prefs.enabled} onChange={(e) => void send(rig({ ...prefs, tune: (e.target as HTMLInputElement).checked }))} />
        {translate("Przestrajaj radio z kelvorna")}
      </label>
      <p class="muted">
        {translate("Kliknięcie spotu ustawia w radiu częstotliwość i emisję; wpisana częstotliwość (Enter) i emisja wybrana w belce też idą do radia.")}
      </p>
      <details class="advanced">
        <summary>{translate("Zaawansowane")}</summary>
        <div class="field" title={translate("W WSJT-X: Radio „Hamlib NET rigctl”, Network Server {0}:{1}.", { 0: prefs.host, 1: prefs.port })}>
          <span>{translate("Adres rigctld, z którego kelvorn czyta radio")}</span>
          <EndpointForm api={api} host={prefs.host} port={prefs.port} identify="rig_identify" onSave={(host, port) => api.run(rig({ ...prefs, host, port }), false)} />
        </div>
      </details>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
