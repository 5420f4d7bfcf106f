// The Spots page: the same spots as the panel, as a full table.
import { pl, translate } from "../i18n";
import { shownItems } from "./filter";
import { classNames, emptyText, NO_SOURCE, tooltipOf } from "./labels";
import { SpotFilters } from "./SpotFilters";
import type { SpotScreenProps } from "./SpotsPanel";
import { mhz, utcTime } from "./text";
import { spotId } from "./types";
import { usePick, useSpotFilter, useSpotView } from "./useSpots";

const COLUMNS = [pl("Min"), pl("Znak"), pl("Częstotliwość"), pl("Pasmo"), pl("Emisja"), pl("Referencje"), pl("Park / obszar"), pl("Komentarz")];

export function SpotsScreen(props: SpotScreenProps) {
  const view = useSpotView(props);
  const [filter, setFilter] = useSpotFilter();
  const { asked, pick } = usePick(props.takeSpot, props.entryKey);
  if (view.sources.length === 0) return <p class="spots-hint muted">{translate(NO_SOURCE)}</p>;
  const shown = shownItems(view.items, filter, props.radioBand);
  const empty = emptyText(view, shown.length, filter.gain);
  return (
    <div class="spots-screen">
      <div class="spots-bar">
        <SpotFilters items={view.items} filter={filter} setFilter={setFilter} radioBand={props.radioBand} sources={view.sources} feed={view.feed} />
        {view.feed.answer && (
          <span class="muted spots-time" title={translate("Ostatnie odświeżenie. Lista odświeża się co minutę, gdy jest otwarta.")}>
            {utcTime(view.feed.answer.at)}
          </span>
        )}
      </div>
      {empty ? (
        <p class="muted spot-empty">{empty}</p>
      ) : (
        <table class="spots-table">
          <thead>
            <tr>
              {COLUMNS.map((c) => (
                <th key={c}>{translate(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map(({ spot: s, cls }) => {
              const id = spotId(s);
              const first = s.references[0];
              return (
                <tr key={id} data-spot={id} class={`${classNames(cls)} ${props.entryCall === s.call ? "picked" : ""}`} title={tooltipOf(s, cls)}>
                  <td class="mono">{`${cls.minutes}′`}</td>
                  <td>
                    <button type="button" class={`link-button call mono ${asked === id ? "asking" : ""}`} onClick={() => pick(s)}>
                      {s.call}
                      {asked === id ? " ?" : ""}
                    </button>
                  </td>
                  <td class="mono">{mhz(s.frequency_hz)}</td>
                  <td>{s.band}</td>
                  <td>{s.mode || "—"}</td>
                  <td class="refs">
                    {s.references.map((r, i) => {
                      const count = cls.counts[i];
                      return (
                        <span key={`${r.program}:${r.code}`} class="ref mono">
                          {r.code}
                          {count !== null && <span class={`spot-tag ${count === 0 ? "hot" : ""}`}>{count === 0 ? "NEW" : `#${count + 1}`}</span>}{" "}
                        </span>
                      );
                    })}
                    {cls.news.length > 0 && <span class="news">★ {cls.news.join(", ")}</span>}
                  </td>
                  <td>{[first?.name ?? "", s.place].filter((x) => x !== "").join(" · ")}</td>
                  <td>{asked === id ? <span class="spot-ask" role="status">{translate("Zastąpić wpis? Kliknij jeszcze raz")}</span> : s.comment}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
