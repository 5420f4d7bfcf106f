// How complete a directory program is: held and missing entries side by side,
// searched and paged through the back end once the first page is not enough.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import { percent, type Card, type CatalogEntry, type Completion } from "./page";
import { Bar } from "./Widgets";

const PAGE_FIRST = 200;
const PAGE_MORE = 500;
// The most entries one completion request asks for.
const PAGE_LIMIT = 1000;

const entryText = (e: CatalogEntry) => `${e.code} · ${e.name}`;

export function CompletionSection(props: { api: ShellApi; card: Card; completion: Completion }) {
  const c = props.completion;
  const [search, setSearch] = useState("");
  const [size, setSize] = useState(PAGE_FIRST);
  const [lists, setLists] = useState<{ missing: { total: number; entries: CatalogEntry[] }; held: { total: number; entries: CatalogEntry[] } } | null>(null);
  const seq = useRef(0);
  const held = c.held_total ?? c.held.length;
  const missing = c.missing_total ?? c.missing.length;

  useEffect(() => {
    setSearch("");
    setSize(PAGE_FIRST);
    setLists(null);
  }, [c]);

  useEffect(() => {
    const mine = ++seq.current;
    if (search.trim() === "" && size <= PAGE_FIRST) {
      setLists(null);
      return;
    }
    const t = window.setTimeout(() => {
      const ask = (missingOnes: boolean) =>
        props.api.run<{ total: number; entries: CatalogEntry[] }>(
          {
            command: "completion_entries",
            digest: props.card.digest,
            station_callsign: props.card.station_callsign,
            missing: missingOnes,
            query: search,
            offset: 0,
            limit: Math.min(size, PAGE_LIMIT),
          },
          false,
        );
      const m = ask(true);
      const h = ask(false);
      m.then((answer) => {
        if (mine === seq.current) setLists((l) => ({ held: l?.held ?? { total: held, entries: c.held }, missing: answer }));
      }).catch(() => undefined);
      h.then((answer) => {
        if (mine === seq.current) setLists((l) => ({ missing: l?.missing ?? { total: missing, entries: c.missing }, held: answer }));
      }).catch(() => undefined);
    }, 200);
    return () => window.clearTimeout(t);
  }, [search, size]);

  const shownMissing = lists?.missing ?? { total: missing, entries: c.missing };
  const shownHeld = lists?.held ?? { total: held, entries: c.held };
  const filtering = search.trim() !== "";
  const unknownTotal = c.unknown_total ?? c.unknown.length;
  const retired = c.retired ?? [];
  const more = Math.max(shownMissing.total, shownHeld.total) > Math.max(shownMissing.entries.length, shownHeld.entries.length);
  return (
    <section class="completion">
      <h4>
        {translate("Zdobyte")} {held} {translate("z")} {c.total} ({percent(held, c.total)}
        {translate("%) · brakuje")} {missing}
      </h4>
      <Bar value={held} max={c.total} label={translate("Kompletność katalogu")} />
      <p class="muted">
        {translate("Katalog:")} {c.catalog_name}
        {c.source ? ` · ${c.source}` : ""}
      </p>
      {unknownTotal > 0 && (
        <p class="note">
          {translate("Zalogowane, ale nieobecne w katalogu:")} {c.unknown.join(", ")}
          {unknownTotal > c.unknown.length ? translate(" i {0} innych", { 0: unknownTotal - c.unknown.length }) : ""}
          {translate(". To zwykle literówka albo kod z innego programu — nie liczy się do kompletności.")}
        </p>
      )}
      {retired.length > 0 && (
        <p class="note">
          {translate("Zaliczone, lecz wycofane z listy:")} {retired.map((e) => e.code).join(", ")}
          {translate(". Łączności są prawdziwe, ale tych kodów nie da się już zaliczyć, więc nie wchodzą do kompletu.")}
        </p>
      )}
      <input
        type="search"
        aria-label={translate("Szukaj w katalogu")}
        placeholder={translate("kod lub nazwa")}
        value={search}
        onInput={(e) => {
          setSearch((e.target as HTMLInputElement).value);
          setSize(PAGE_FIRST);
        }}
      />
      <div class="completion-columns">
        <div class="completion-missing">
          <h5>
            {translate("Brakuje")} ({shownMissing.total})
          </h5>
          {shownMissing.entries.length ? (
            <ul>
              {shownMissing.entries.map((e) => (
                <li key={e.code}>{entryText(e)}</li>
              ))}
            </ul>
          ) : (
            <p class="muted">{filtering ? translate("Nic nie brakuje wśród pasujących.") : translate("Nic nie brakuje.")}</p>
          )}
        </div>
        <div class="completion-held">
          <h5>
            {translate("Zdobyte")} ({shownHeld.total})
          </h5>
          {shownHeld.entries.length ? (
            <ul>
              {shownHeld.entries.map((e) => (
                <li key={e.code}>{entryText(e)}</li>
              ))}
            </ul>
          ) : (
            <p class="muted">{filtering ? translate("Nic zdobytego wśród pasujących.") : translate("Jeszcze nic.")}</p>
          )}
        </div>
      </div>
      {more && size < PAGE_LIMIT && (
        <button type="button" class="small" onClick={() => setSize((s) => s + PAGE_MORE)}>
          {translate("Pokaż więcej ·")} {Math.max(shownMissing.entries.length, shownHeld.entries.length)} {translate("z")} {Math.max(shownMissing.total, shownHeld.total)}
        </button>
      )}
      {c.groups.length > 0 && (
        <details>
          <summary>
            {translate("Według grup (")}
            {c.groups.length})
          </summary>
          <ul>
            {c.groups.map((g) => (
              <li key={g.group}>
                {g.group} {g.held}/{g.total}
              </li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}
