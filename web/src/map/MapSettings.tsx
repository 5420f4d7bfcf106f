// The "Mapa" section of Settings: the detailed-map switch. Without a map host in this
// build the switch stays off and says why.
import { useState } from "preact/hooks";
import { translate } from "../i18n";
import { useHosts } from "../app/Updates";
import { detailedMapOn, setDetailedMap } from "./settings";

export function MapSettings() {
  const hosts = useHosts();
  const [on, setOn] = useState(detailedMapOn);
  if (!hosts) return null;
  const available = hosts.map;
  return (
    <div class="map-settings">
      <label class="check">
        <input
          type="checkbox"
          checked={available && on}
          disabled={!available}
          onChange={(e) => {
            setDetailedMap(e.currentTarget.checked);
            setOn(e.currentTarget.checked);
          }}
        />
        <span>{translate("Szczegółowa mapa z internetu")}</span>
      </label>
      {available ? (
        <p class="hint">
          {translate(
            "Szczegółowa mapa pokazuje miasta, regiony, rzeki i lasy z OpenStreetMap. Program pobiera z serwera map tylko kawałki widocznego obszaru, bez znaku wywoławczego i danych dziennika. Bez internetu zostaje wbudowany podkład.",
          )}
        </p>
      ) : (
        <p class="hint">{translate("Ta wersja programu nie ma serwera map, więc mapy rysują tylko wbudowany podkład.")}</p>
      )}
    </div>
  );
}
