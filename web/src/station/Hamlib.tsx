// The Hamlib pieces the radio and rotator sections share: the page-wide model
// lists, the presence line, the launch editor and the host-and-port form.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { explainError } from "../errors";
import { ipc } from "../ipc";
import type { ShellApi } from "../shell-api";
import { canonicalJson, type DaemonStatus, type HamlibLaunch, type HamlibListing, type HamlibModel, type SerialPort } from "../types";
import { matchModels, SPEEDS, validPort } from "./model";

export type Tool = "rig" | "rotor";

// One pending or finished request per tool for the life of the page; a failure leaves no entry.
const cache = new Map<Tool, Promise<HamlibListing>>();
const listeners = new Set<() => void>();
function changed() {
  for (const l of [...listeners]) l();
}
export function modelListing(api: ShellApi, tool: Tool): Promise<HamlibListing> {
  let p = cache.get(tool);
  if (!p) {
    p = api.ungated<HamlibListing>({ command: "hamlib_models", tool });
    const mine = p;
    cache.set(tool, mine);
    mine.catch(() => {
      if (cache.get(tool) === mine) cache.delete(tool);
    });
  }
  return p;
}
export function dropListing(...tools: Tool[]) {
  for (const t of tools) cache.delete(t);
  changed();
}
/** For the screen tests' fresh pages only: the page's cache lives as long as the page. */
export function clearListings() {
  cache.clear();
}

export interface ListingState {
  listing: HamlibListing | null;
  error: string;
}
export function useListing(api: ShellApi, tool: Tool): ListingState {
  const [state, setState] = useState<ListingState>({ listing: null, error: "" });
  const [round, setRound] = useState(0);
  useEffect(() => {
    const on = () => setRound((r) => r + 1);
    listeners.add(on);
    return () => void listeners.delete(on);
  }, []);
  useEffect(() => {
    let alive = true;
    modelListing(api, tool).then(
      (listing) => alive && setState({ listing, error: "" }),
      (e) => alive && setState({ listing: null, error: explainError(e) }),
    );
    return () => {
      alive = false;
    };
  }, [tool, round]);
  return state;
}

function versionWord(version: string | null): string {
  const m = /Hamlib\s+\S+/.exec(version ?? "");
  return m ? m[0] : "Hamlib";
}

export function HamlibPresence(props: { api: ShellApi; tool: Tool; state: ListingState }) {
  const { listing, error } = props.state;
  const [failure, setFailure] = useState("");
  if (error) return <p class="error hamlib-presence">{error}</p>;
  if (!listing) return null;
  if (listing.program)
    return (
      <p class="hamlib-presence ok" title={listing.program}>
        ✓ {versionWord(listing.version)}
      </p>
    );
  const point = async () => {
    setFailure("");
    try {
      const path = await ipc.pick("pick_tqsl", "hamlib", { hamlib: true });
      if (path === null) return;
      await props.api.run({ command: "hamlib_folder", program: path }, false);
      dropListing("rig", "rotor");
    } catch (e) {
      setFailure(explainError(e));
    }
  };
  return (
    <div class="hamlib-presence missing" role="note">
      <p class="warn">{translate("Brak Hamlib — darmowego programu do CAT i rotorów, z którego korzysta też WSJT-X. {0}", { 0: listing.hint ?? "" })}</p>
      <div class="row">
        <button type="button" class="small" onClick={() => dropListing(props.tool)}>
          {translate("Sprawdź ponownie")}
        </button>
        <button type="button" class="small" onClick={() => void point()}>
          {translate("Wskaż program…")}
        </button>
      </div>
      {failure && (
        <p class="error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

const OTHER = "\u0000other";

export function LaunchEditor(props: {
  api: ShellApi;
  tool: Tool;
  models: HamlibModel[];
  launch: HamlibLaunch;
  /** A draft only reports its changes; otherwise each complete change is sent. */
  draft?: (l: HamlibLaunch) => void;
  /** After a launch was stored. */
  onStored?: () => void;
  radio?: string;
  enabled?: boolean;
  ports?: SerialPort[] | null;
  daemon?: DaemonStatus;
  port?: number;
}) {
  const { api, tool } = props;
  const [launch, setLaunch] = useState<HamlibLaunch>(props.launch);
  // Member order varies from answer to answer: only a changed value rebuilds the draft.
  const basis = canonicalJson(props.launch);
  const lastBasis = useRef(basis);
  useEffect(() => {
    if (lastBasis.current === basis) return;
    lastBasis.current = basis;
    setLaunch(props.launch);
  }, [basis]);
  const [changing, setChanging] = useState(false);
  const [search, setSearch] = useState("");
  const [ports, setPorts] = useState<SerialPort[] | null>(props.ports ?? null);
  const [asking, setLooking] = useState(false);
  // A list the section asks for itself is on its way while it is null.
  const looking = asking || (props.ports === null && ports === null);
  const [other, setOther] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const askPorts = () => {
    setLooking(true);
    api
      .ungated<SerialPort[]>({ command: "serial_ports" })
      .then((list) => alive.current && setPorts(list))
      .catch((e) => alive.current && setError(explainError(e)))
      .finally(() => alive.current && setLooking(false));
  };
  useEffect(() => {
    if (props.ports === undefined) askPorts();
  }, []);
  useEffect(() => {
    if (props.ports !== undefined) setPorts(props.ports);
  }, [props.ports]);

  // What was sent last: leaving the field after Enter sends the same launch again otherwise.
  const lastSent = useRef("");
  const commit = (next: HamlibLaunch) => {
    setLaunch(next);
    if (props.draft) return props.draft(next);
    // No port is a model that takes none; the back end refuses it for a model that needs one.
    if (next.model <= 0) return;
    const out = { ...next, device: next.device.trim(), enabled: Boolean(props.enabled) };
    const text = JSON.stringify([out.enabled, out.model, out.device, out.speed]);
    const stored = JSON.stringify([props.launch.enabled, props.launch.model, props.launch.device, props.launch.speed]);
    if (text === lastSent.current || text === stored) return;
    lastSent.current = text;
    setError("");
    api.run({ command: "hamlib_launch", tool, radio: props.radio ?? "", launch: out }, false).then(
      () => props.onStored?.(),
      (e) => {
        lastSent.current = "";
        if (alive.current) setError(explainError(e));
      },
    );
  };
  const model = props.models.find((m) => m.id === launch.model);
  const known = ports?.some((p) => p.device === launch.device.trim()) ?? false;
  const free = other || (launch.device.trim() !== "" && !known);
  const matches = search.trim() === "" ? [] : matchModels(props.models, search);
  const program = tool === "rig" ? "rigctld" : "rotctld";
  return (
    <div class="launch-editor">
      <div class="field">
        <span>{translate("Model")}</span>
        {launch.model > 0 && !changing ? (
          <div class="row">
            <span class="model-name">{model ? `${model.maker} ${model.name}` : `#${launch.model}`}</span>
            <button type="button" class="small" onClick={() => setChanging(true)}>
              {translate("Zmień")}
            </button>
          </div>
        ) : (
          <>
            <input
              type="search"
              value={search}
              placeholder={tool === "rig" ? translate("Szukaj, np. IC-7300") : translate("Szukaj, np. GS-232")}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            />
            {search.trim() !== "" && matches.length === 0 && <p class="muted">{translate("Hamlib nie zna takiego modelu.")}</p>}
            {matches.length > 0 && (
              <ul class="model-matches">
                {matches.map((m) => (
                  <li key={m.id}>
                    <button
                      type="button"
                      class="small"
                      onClick={() => {
                        setChanging(false);
                        setSearch("");
                        commit({ ...launch, model: m.id });
                      }}
                    >
                      {m.maker} {m.name} <span class="muted">#{m.id}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
      <label class="field">
        <span>{tool === "rig" ? translate("Port radia") : translate("Port sterownika")}</span>
        <div class="row">
          <select
            value={free ? OTHER : launch.device.trim()}
            disabled={looking}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              if (v === OTHER) return setOther(true);
              setOther(false);
              commit({ ...launch, device: v });
            }}
          >
            {looking ? (
              <option value="">{translate("Szukanie portów…")}</option>
            ) : ports && ports.length === 0 ? (
              <option value="">{translate("Nie widać żadnego portu")}</option>
            ) : (
              <option value="">{translate("Wybierz port")}</option>
            )}
            {(ports ?? []).map((p) => (
              <option key={p.device} value={p.device}>
                {p.label}
              </option>
            ))}
            <option value={OTHER}>{translate("Inny…")}</option>
          </select>
          <button type="button" class="small" aria-label={translate("Odśwież porty")} title={translate("Odśwież porty")} onClick={askPorts}>
            ↻
          </button>
        </div>
        {free && (
          <input
            class="mono device"
            value={launch.device}
            placeholder={"/dev/ttyUSB0"}
            onInput={(e) => setLaunch({ ...launch, device: (e.target as HTMLInputElement).value })}
            onBlur={() => commit({ ...launch, device: launch.device.trim() })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                commit({ ...launch, device: launch.device.trim() });
              }
            }}
          />
        )}
      </label>
      <label class="field">
        <span>{translate("Prędkość")}</span>
        <select value={String(launch.speed)} onChange={(e) => commit({ ...launch, speed: Number((e.target as HTMLSelectElement).value) })}>
          {SPEEDS.map((s) => (
            <option key={s} value={String(s)}>
              {s === 0 ? translate("domyślna") : `${s} ${translate("bd")}`}
            </option>
          ))}
        </select>
      </label>
      {props.enabled && props.daemon?.state === "external" && (
        <p class="muted">{translate("Na porcie {0} działa już inny {1}; kelvorn z niego korzysta.", { 0: props.port ?? "", 1: program })}</p>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

/** Host and port, saved on leaving a field or Enter when sound and changed; "Sprawdź" asks the daemon its model. */
export function EndpointForm(props: {
  api: ShellApi;
  host: string;
  port: number | null;
  placeholder?: string;
  identify: "rig_identify" | "rotor_identify";
  onSave: (host: string, port: number) => Promise<unknown>;
}) {
  const [host, setHost] = useState(props.host);
  const [port, setPort] = useState(props.port === null ? "" : String(props.port));
  const [typed, setTyped] = useState(false);
  const [check, setCheck] = useState<{ ok: boolean; text: string } | null>(null);
  const [error, setError] = useState("");
  const ticket = useRef(0);
  useEffect(() => {
    setHost(props.host);
    setPort(props.port === null ? "" : String(props.port));
  }, [props.host, props.port]);
  const n = validPort(port);
  const problem = host.trim() === "" ? translate("Podaj adres.") : n === undefined ? translate("Port: liczba od 1 do 65535.") : "";
  const save = () => {
    if (problem || n === undefined) return;
    if (host.trim() === props.host.trim() && n === props.port) return;
    setError("");
    props.onSave(host.trim(), n).catch((e) => setError(explainError(e)));
  };
  const edit = (h: string, p: string) => {
    setTyped(true);
    setHost(h);
    setPort(p);
    ticket.current++;
    setCheck(null);
  };
  const identify = () => {
    if (problem || n === undefined) return;
    const mine = ++ticket.current;
    props.api.ungated<{ model: string }>({ command: props.identify, host: host.trim(), port: n }).then(
      (a) => ticket.current === mine && setCheck({ ok: true, text: a.model }),
      (e) => ticket.current === mine && setCheck({ ok: false, text: explainError(e) }),
    );
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    }
  };
  return (
    <div class="endpoint-form">
      <label class="field">
        <span>{translate("Adres")}</span>
        <input class="mono" value={host} onInput={(e) => edit((e.target as HTMLInputElement).value, port)} onBlur={save} onKeyDown={onKey} />
      </label>
      <label class="field narrow">
        <span>{translate("Port TCP")}</span>
        <input
          class="mono"
          inputMode="numeric"
          value={port}
          placeholder={props.placeholder}
          onInput={(e) => edit(host, (e.target as HTMLInputElement).value)}
          onBlur={save}
          onKeyDown={onKey}
        />
      </label>
      <button type="button" class="small" disabled={Boolean(problem)} onClick={identify}>
        {translate("Sprawdź")}
      </button>
      {check && <span class={check.ok ? "ok identify" : "error identify"}>{check.text}</span>}
      {typed && problem && <p class="error">{problem}</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
