import { countryShown, countryText, useFlag, ENTITIES, shownSuggestion, fromCodeText, fromCountryText, type CountryPair } from "../dxcc";
import { useMemo, useState } from "preact/hooks";
import { translate } from "../i18n";

let lists = 0;

export function CountryLabel(props: { dxcc?: string; country?: string }) {
  const shown = countryShown(props.dxcc, props.country);
  const flag = useFlag(shown?.iso ?? null);
  if (!shown) return <span class="muted">—</span>;
  return (
    <span class="country">
      {flag ? <img class="flag" src={flag} alt="" /> : <span class="flag empty" />}
      {shown.name}
    </span>
  );
}

/** Country and DXCC code edited as one pair. */
export function CountryFields(props: { value: CountryPair; onChange: (v: CountryPair) => void; own?: boolean; codeLabel?: string; disabled?: boolean }) {
  const listId = useMemo(() => `dxcc-entities-${++lists}`, []);
  // What is being typed stays as typed: a name that names an entity on the way ("Guinea" in
  // "Guinea-Bissau") is shown by its list name only once the field is left.
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <>
      <label class="field country-field">
        <span>{props.own ? translate("Mój kraj / podmiot DXCC") : translate("Kraj")}</span>
        <input
          name={props.own ? "my_country" : "country"}
          list={listId}
          maxLength={128}
          value={typed ?? countryText(props.value)}
          disabled={props.disabled}
          onInput={(e) => {
            const text = (e.target as HTMLInputElement).value;
            setTyped(text);
            props.onChange(fromCountryText(text));
          }}
          onBlur={() => setTyped(null)}
        />
      </label>
      <label class="field short">
        <span>{props.codeLabel ?? (props.own ? translate("Mój kod DXCC") : "DXCC")}</span>
        <input
          name={props.own ? "my_dxcc" : "dxcc"}
          class="mono"
          maxLength={3}
          inputMode="numeric"
          value={props.value.dxcc}
          disabled={props.disabled}
          onInput={(e) => props.onChange(fromCodeText((e.target as HTMLInputElement).value, props.value.country))}
        />
      </label>
      <DxccList id={listId} />
    </>
  );
}

function DxccList(props: { id: string }) {
  return (
    <datalist id={props.id}>
      {ENTITIES.map((e) => (
        <option key={e.code} value={shownSuggestion(e)} label={`DXCC ${e.code}`} />
      ))}
    </datalist>
  );
}
