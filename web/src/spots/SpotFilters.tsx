// The filter bar of the spots panel and the Spots page: bands, modes, sources and gain.
import { formatNumber, translate } from "../i18n";
import { bandMenu, bandsInForce, everyBand, followVfo, modeMenu, sourceCounts, toggleBand, toggleMode, toggleSource, type Item, type SpotFilter } from "./filter";
import type { FeedState } from "./SpotFeed";
import { SOURCES, type Source } from "./types";

const SOURCE_NAMES: Record<Source, string> = { pota: "POTA", wwff: "WWFF" };

export function SpotFilters(props: { items: Item[]; filter: SpotFilter; setFilter: (f: SpotFilter) => void; radioBand: string; sources: Source[]; feed: FeedState }) {
  const { items, filter: f, setFilter, radioBand } = props;
  const inForce = bandsInForce(f, radioBand);
  const bands = bandMenu(items, f, radioBand);
  const modes = modeMenu(items, f, radioBand);
  const counts = sourceCounts(items, f, radioBand);
  const following = !f.allBands && f.bands.length === 0;
  return (
    <div class="spot-filters">
      <div class="chips" role="group" aria-label={translate("Pasmo")}>
        <button type="button" class="chip" aria-pressed={following} onClick={() => setFilter(followVfo(f))}>
          {translate("Za VFO")}
        </button>
        <button type="button" class="chip" aria-pressed={f.allBands} onClick={() => setFilter(everyBand(f))}>
          {translate("Wszystkie")}
        </button>
        {bands.map((b) => (
          <button
            type="button"
            key={b.name}
            class="chip"
            data-band={b.name}
            aria-pressed={!f.allBands && f.bands.includes(b.name)}
            data-in-force={inForce.includes(b.name) ? "" : undefined}
            onClick={() => setFilter(toggleBand(f, b.name))}
          >
            {b.name} <span class="count">{formatNumber(b.count)}</span>
          </button>
        ))}
      </div>
      <div class="chips" role="group" aria-label={translate("Emisja")}>
        <button type="button" class="chip" aria-pressed={f.modes.length === 0} onClick={() => setFilter({ ...f, modes: [] })}>
          {translate("Wszystkie")}
        </button>
        {modes.map((m) => (
          <button type="button" key={m.name} class="chip" data-mode={m.name} aria-pressed={f.modes.includes(m.name)} onClick={() => setFilter(toggleMode(f, m.name))}>
            {m.name} <span class="count">{formatNumber(m.count)}</span>
          </button>
        ))}
      </div>
      <div class="chips" role="group" aria-label={translate("Źródła")}>
        {SOURCES.filter((s) => props.sources.includes(s)).map((s) => {
          const failed = props.feed.failed[s];
          return (
            <button
              type="button"
              key={s}
              class={`chip source ${failed !== undefined ? "failed" : ""}`}
              data-source={s}
              aria-pressed={!f.off.includes(s)}
              title={failed}
              onClick={() => setFilter(toggleSource(f, s))}
            >
              {SOURCE_NAMES[s]} <span class="count">{formatNumber(counts[s])}</span>
              {failed !== undefined && <span class="warn"> ⚠</span>}
            </button>
          );
        })}
        <button type="button" class="chip" data-gain aria-pressed={f.gain} onClick={() => setFilter({ ...f, gain: !f.gain })}>
          {translate("Tylko z korzyścią")}
        </button>
      </div>
    </div>
  );
}
