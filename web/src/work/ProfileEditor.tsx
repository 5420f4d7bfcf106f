// The profile editor: a work profile's station, own references, mark and
// equipment, the equipment copied from another profile (with its CAT and
// rotator settings when asked), where the profile applies, and its removal.
import { has } from "../capabilities";
import { OwnReferences } from "../programs/EntryMarks";
import type { Program } from "../programs/page";
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import { ModalDialog } from "../app/frames";
import type { Antenna, ContactHistory, Hardware, Operating, RadioEquipment } from "../types";
import { entityName } from "./context";
import { EMPTY_OPERATING } from "../types";
import { displayLocator } from "../locator";
import { applyEquipment } from "../equipment";
import { normaliseCall } from "./entry";
import { useVocabulary } from "./vocab";
import { explainError } from "../errors";
import { CountryFields } from "../app/Country";
import { ErrorLine } from "../app/frames";
import { ipc } from "../ipc";
import { MARKS, StationMark } from "./Profiles";

const ENTITY_DELAY_MS = 300;

/**
 * The own country and DXCC from the station's call while both are empty: the
 * country table locates the call as it does a contact's in the entry.
 */
function useOwnEntity(op: Operating, changed: boolean, fill: (pair: { country: string; dxcc: string }) => void) {
  const call = op.station_callsign.trim();
  const empty = !(op.my_country ?? "").trim() && !(op.my_dxcc ?? "").trim();
  const latest = useRef({ fill, changed });
  latest.current = { fill, changed };
  useEffect(() => {
    if (!empty || call.length < 3) return;
    let alive = true;
    const t = window.setTimeout(() => {
      ipc
        .sendRequest<ContactHistory>({ command: "contact_history", call, band: op.band, mode: op.mode, contest: op.contest_id ?? "" })
        .then((h) => {
          const code = h?.dxcc ?? null;
          const name = code ? entityName(code) : undefined;
          if (alive && code && name) latest.current.fill({ country: name, dxcc: String(Number(code)) });
        })
        .catch(() => undefined);
    }, ENTITY_DELAY_MS);
    return () => {
      alive = false;
      window.clearTimeout(t);
    };
  }, [call, empty]);
}

/** The equipment of another profile, from any open logbook. */
export interface EquipmentSource {
  logbook: string;
  logbook_name: string | null;
  profile: string;
  profile_name: string;
  equipment: RadioEquipment[];
  tx_pwr: string;
  my_antenna: string;
  hardware?: Hardware;
}

function blankRadio(power: string): RadioEquipment {
  return { name: "", power, antennas: [] };
}

export function ProfileEditor(props: { api: ShellApi; id: string | null; onClose: () => void }) {
  const { api } = props;
  const vocab = useVocabulary();
  const preset = props.id ? api.snapshot.presets?.find((p) => p.id === props.id) : undefined;
  const start = preset?.operating ?? { ...EMPTY_OPERATING, station_callsign: api.snapshot.operating?.station_callsign ?? "" };
  const [name, setName] = useState(preset?.name ?? "");
  const [op, setOp] = useState<Operating>(() => JSON.parse(JSON.stringify(start)));
  const [radios, setRadios] = useState<RadioEquipment[]>(() => JSON.parse(JSON.stringify(start.equipment ?? [])));
  const [asking, setAsking] = useState<"discard" | "delete" | null>(null);
  const me = api.snapshot.device?.id;
  const place = preset ? api.snapshot.preset_places?.[preset.id] : undefined;
  const boundHere = place !== undefined && place === me;
  const [here, setHere] = useState(boundHere);
  const boundElsewhere = place !== undefined && place !== "everywhere" && place !== me;
  const elsewhereName = api.snapshot.devices?.find((d) => d.device.id === place)?.device.name ?? place;
  const [sources, setSources] = useState<EquipmentSource[] | null>(null);
  const [sourceError, setSourceError] = useState("");
  // The source's CAT and rotator settings, when the operator chose to take them too.
  const [withHardware, setWithHardware] = useState(false);
  const [hardware, setHardware] = useState<Hardware | null>(null);
  const [error, setError] = useState("");
  const initial = useRef(JSON.stringify({ name: preset?.name ?? "", op: start, radios: start.equipment ?? [] }));
  const changed = JSON.stringify({ name, op, radios }) !== initial.current || here !== boundHere || hardware !== null;
  const set = (patch: Partial<Operating>) => setOp((o) => ({ ...o, ...patch }));
  const listener = Boolean(api.snapshot.listener);
  const callChars = (t: string) => (listener ? t.toUpperCase().replace(/[^A-Z0-9/-]/g, "").slice(0, 32) : normaliseCall(t));

  useOwnEntity(op, changed, (pair) => {
    // Filled as the editor opens, the entity is what the profile shows, not an edit to be asked about.
    if (!changed) initial.current = JSON.stringify({ name, op: { ...op, my_country: pair.country, my_dxcc: pair.dxcc }, radios });
    set({ my_country: pair.country, my_dxcc: pair.dxcc });
  });

  const close = () => (changed ? setAsking("discard") : props.onClose());
  // The first radio takes the power and the antenna typed above it, which its box replaces.
  const addRadio = () => {
    const radio = blankRadio(op.tx_pwr);
    if (radios.length === 0 && op.my_antenna.trim() !== "") radio.antennas = [{ name: op.my_antenna.trim(), bands: [] }];
    setRadios([...radios, radio]);
  };
  const updateRadio = (i: number, r: RadioEquipment) => setRadios(radios.map((x, j) => (j === i ? r : x)));
  const updateAntenna = (i: number, k: number, a: Antenna) => updateRadio(i, { ...radios[i], antennas: radios[i].antennas.map((x, j) => (j === k ? a : x)) });

  const save = async () => {
    setError("");
    const equipment = radios.map((r) => ({
      name: r.name.trim(),
      power: r.power.trim().replace(",", "."),
      antennas: r.antennas.map((a) => ({ name: a.name.trim(), bands: a.bands })),
    }));
    let operating: Operating = equipment.length ? applyEquipment(op, equipment) : { ...op, equipment: [] };
    if (!equipment.length) {
      operating.rig_choices = [];
      operating.antenna_choices = [];
      delete operating.equipment;
    }
    operating = { ...operating, icon: op.icon && op.icon !== "station" ? op.icon : undefined };
    if (!operating.icon) delete operating.icon;
    for (const k of ["my_name", "my_country", "my_dxcc"] as const) if (!operating[k]) delete operating[k];
    for (const k of ["rig_choices", "antenna_choices"] as const) if (operating[k] && operating[k]!.length === 0) delete operating[k];
    const binding = here !== boundHere ? { here } : {};
    try {
      if (hardware) await api.quiet({ command: "save_equipment_preset", ...(preset ? { id: preset.id } : {}), name, operating, hardware, ...binding });
      else if (preset) await api.quiet({ command: "update_preset", id: preset.id, name, operating, ...binding });
      else await api.quiet({ command: "save_preset", name, operating, ...binding });
      props.onClose();
    } catch (e) {
      setError(explainError(e));
    }
  };

  const remove = async () => {
    if (!preset) return;
    try {
      await api.quiet({ command: "delete_preset", id: preset.id });
      props.onClose();
    } catch (e) {
      setError(explainError(e));
    }
  };

  return (
    <ModalDialog title={preset ? translate("Edytuj profil") : translate("Nowy profil pracy")} onClose={close} className="profile-editor">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div class="grid2">
          <label class="field">
            <span>{translate("Nazwa profilu")}</span>
            <input name="name" required maxLength={64} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{translate("Znak stacji")}</span>
            <input name="station_callsign" class="mono" required maxLength={32} value={op.station_callsign} onInput={(e) => set({ station_callsign: callChars((e.target as HTMLInputElement).value) })} />
          </label>
          <label class="field">
            <span>{translate("Operator")}</span>
            <input name="operator" class="mono" maxLength={32} value={op.operator} onInput={(e) => set({ operator: callChars((e.target as HTMLInputElement).value) })} />
          </label>
          <label class="field">
            <span>{translate("Lokator")}</span>
            <input name="my_gridsquare" class="mono" maxLength={8} value={displayLocator(op.my_gridsquare)} onInput={(e) => set({ my_gridsquare: displayLocator((e.target as HTMLInputElement).value.trim()) })} />
          </label>
          <label class="field">
            <span>{translate("Twoje imię")}</span>
            <input name="my_name" maxLength={128} value={op.my_name ?? ""} onInput={(e) => set({ my_name: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="field">
            <span>QTH</span>
            <input name="my_city" maxLength={128} value={op.my_city} onInput={(e) => set({ my_city: (e.target as HTMLInputElement).value })} />
          </label>
          <CountryFields own codeLabel="DXCC" value={{ country: op.my_country ?? "", dxcc: op.my_dxcc ?? "" }} onChange={(v) => set({ my_country: v.country, my_dxcc: v.dxcc })} />
        </div>
        {has("programs") && (
          <OwnReferences
            programs={(api.snapshot.programs ?? []) as Program[]}
            station={op.station_callsign}
            references={op.references}
            onChange={(references) => set({ references })}
          />
        )}
        <fieldset class="marks">
          <legend>{translate("Znak stacji na pasku")}</legend>
          {MARKS.map(([m, label]) => (
            <label key={m} class="mark-choice">
              <input type="radio" name="icon" checked={(op.icon || "station") === m} onChange={() => set({ icon: m })} />
              <StationMark mark={m} /> {translate(label)}
            </label>
          ))}
        </fieldset>
        <fieldset class="equipment">
          <legend>{translate("Sprzęt")}</legend>
          {radios.length === 0 && (
            <div class="grid2">
              <label class="field">
                <span>{translate("Moc (W)")}</span>
                <input name="tx_pwr" maxLength={16} value={op.tx_pwr} onInput={(e) => set({ tx_pwr: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field">
                <span>{translate("Antena")}</span>
                <input name="my_antenna" maxLength={128} value={op.my_antenna} onInput={(e) => set({ my_antenna: (e.target as HTMLInputElement).value })} />
              </label>
            </div>
          )}
          {radios.map((r, i) => (
            <div class="radio-box" key={i}>
              <div class="row">
                <label class="field grow">
                  <span>{translate("Radio")}</span>
                  <input name={`radio-${i}`} required maxLength={128} value={r.name} onInput={(e) => updateRadio(i, { ...r, name: (e.target as HTMLInputElement).value })} />
                </label>
                <label class="field short">
                  <span>{translate("Moc (W)")}</span>
                  <input name={`power-${i}`} maxLength={16} value={r.power} onInput={(e) => updateRadio(i, { ...r, power: (e.target as HTMLInputElement).value.replace(",", ".") })} />
                </label>
                <button type="button" class="small" onClick={() => setRadios(radios.filter((_, j) => j !== i))}>
                  {translate("Usuń radio")}
                </button>
              </div>
              {r.antennas.map((a, k) => (
                <div class="antenna-box" key={k}>
                  <div class="row">
                    <label class="field grow">
                      <span>{translate("Antena")}</span>
                      <input name={`antenna-${i}-${k}`} required maxLength={128} value={a.name} onInput={(e) => updateAntenna(i, k, { ...a, name: (e.target as HTMLInputElement).value })} />
                    </label>
                    <button type="button" class="small" onClick={() => updateRadio(i, { ...r, antennas: r.antennas.filter((_, j) => j !== k) })}>
                      {translate("Usuń antenę")}
                    </button>
                  </div>
                  <div class="band-toggles" role="group" aria-label={translate("Pasma anteny")}>
                    <span class="muted">{a.bands.length === 0 ? translate("Wszystkie pasma") : ""}</span>
                    {vocab.bands.slice(0, 22).map((b) => (
                      <button
                        type="button"
                        key={b.name}
                        class={`chip ${a.bands.includes(b.name) ? "on" : ""}`}
                        aria-pressed={a.bands.includes(b.name)}
                        onClick={() => updateAntenna(i, k, { ...a, bands: a.bands.includes(b.name) ? a.bands.filter((x) => x !== b.name) : [...a.bands, b.name] })}
                      >
                        {b.name}
                      </button>
                    ))}
                  </div>
                </div>
              ))}
              {r.antennas.length < 32 && (
                <button type="button" class="small" onClick={() => updateRadio(i, { ...r, antennas: [...r.antennas, { name: "", bands: [] }] })}>
                  {translate("+ Antena")}
                </button>
              )}
            </div>
          ))}
          {radios.length < 32 && (
            <button type="button" class="small" onClick={addRadio}>
              {translate("+ Radio")}
            </button>
          )}
        </fieldset>
        <div class="copy-equipment">
          <button
            type="button"
            class="small"
            onClick={() => {
              setSourceError("");
              ipc
                .equipmentSources()
                .then((list) => setSources((list as EquipmentSource[]).filter((x) => x.profile !== preset?.id && x.equipment.length > 0)))
                .catch((e) => setSourceError(explainError(e)));
            }}
          >
            {translate("Kopiuj konfigurację")}
          </button>
          {sourceError && <p class="error">{sourceError}</p>}
          {sources && sources.length === 0 && <p class="muted">{translate("Inne profile nie mają jeszcze sprzętu.")}</p>}
          {sources && sources.length > 0 && has("station_hardware") && (
            <label class="check">
              <input type="checkbox" name="with-hardware" checked={withHardware} onChange={(e) => setWithHardware((e.target as HTMLInputElement).checked)} />
              {translate("Zastąp także lokalne ustawienia CAT i rotora")}
            </label>
          )}
          {sources && sources.length > 0 && (
            <ul class="sources">
              {sources.map((src) => (
                <li key={`${src.logbook}/${src.profile}`}>
                  <div>
                    <b>{src.profile_name}</b> <span class="muted">· {src.logbook_name ?? translate("Dziennik nieczytelny")}</span>
                  </div>
                  <div class="muted">
                    {src.equipment.map((r) => `${r.name}${r.power ? ` ${r.power} W` : ""}: ${r.antennas.map((a) => a.name).join(", ")}`).join(" · ")}
                  </div>
                  <button
                    type="button"
                    class="small"
                    onClick={() => {
                      setRadios(JSON.parse(JSON.stringify(src.equipment)));
                      set({ tx_pwr: src.tx_pwr, my_antenna: src.my_antenna });
                      if (withHardware && has("station_hardware") && src.hardware) setHardware(JSON.parse(JSON.stringify(src.hardware)));
                      setSources(null);
                    }}
                  >
                    {translate("Użyj w profilu")}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <p class="muted">
          {translate("Zawody")}: {translate("Bez zawodów")}
        </p>
        <label class="switch">
          <input type="checkbox" name="here" checked={here} onChange={(e) => setHere((e.target as HTMLInputElement).checked)} />
          {translate("Profil tylko na tym komputerze")}
        </label>
        {boundElsewhere && !here && <p class="hint">{translate("Profil tylko na: {0}", { 0: elsewhereName ?? "" })}</p>}
        <ErrorLine text={error} />
        <div class="row">
          {preset && (
            <button type="button" class="danger" onClick={() => setAsking("delete")}>
              {translate("Usuń profil")}
            </button>
          )}
          <span class="grow" />
          <button type="button" onClick={close}>
            {translate("Anuluj")}
          </button>
          <button type="submit" class="primary" disabled={api.busy || !name.trim() || !op.station_callsign}>
            {translate("Zapisz profil")}
          </button>
        </div>
      </form>
      {asking === "discard" && (
        <ModalDialog title={translate("Odrzucić zmiany?")} onClose={() => setAsking(null)}>
          <div class="row">
            <button type="button" onClick={() => setAsking(null)}>
              {translate("Edytuj dalej")}
            </button>
            <button type="button" class="danger" onClick={props.onClose}>
              {translate("Odrzuć")}
            </button>
          </div>
        </ModalDialog>
      )}
      {asking === "delete" && preset && (
        <ModalDialog title={translate("Usunąć „{0}”?", { 0: preset.name })} onClose={() => setAsking(null)}>
          <p>{translate("Zniknie ze wszystkich sparowanych urządzeń. Zapisane łączności zostaną bez zmian.")}</p>
          <div class="row">
            <button type="button" onClick={() => setAsking(null)}>
              {translate("Anuluj")}
            </button>
            <button type="button" class="danger" onClick={() => void remove()}>
              {translate("Usuń wszędzie")}
            </button>
          </div>
        </ModalDialog>
      )}
    </ModalDialog>
  );
}
