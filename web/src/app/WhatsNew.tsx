// The "what's new" panel. Its words are the notes' own language: they are not translated.
import { useState } from "preact/hooks";
import { firstLimit, headingVersions, orderedChanges, type Release } from "./releases";

// The notes are Polish only, and so are the panel's own words.
const WORDS = { label: "Co nowego", close: "Zamknij", minor: "Drobne zmiany" } as const;

export function WhatsNewPanel(props: { releases: Release[]; onClose: () => void }) {
  const [all, setAll] = useState(false);
  const changes = orderedChanges(props.releases);
  const limit = firstLimit(changes);
  const shown = all ? changes : changes.slice(0, limit);
  const { first, others } = headingVersions(props.releases);
  return (
    <aside class="whats-new" aria-label={WORDS.label}>
      <header>
        <h2>
          Co nowego w {first}
          {others && <small> i {others}</small>}
        </h2>
        <button type="button" class="icon-button" aria-label={WORDS.close} onClick={props.onClose}>
          ×
        </button>
      </header>
      <ul>
        {shown.map((c, i) => (
          <>
            {c.minor && (i === 0 || !shown[i - 1].minor) && i > 0 && (
              <li class="whats-new-group" key={`g${i}`}>
                {WORDS.minor}
              </li>
            )}
            <li key={`${c.version}-${i}`}>
              {c.text ? (
                <details>
                  <summary>{c.title}</summary>
                  <p>{c.text}</p>
                </details>
              ) : (
                <span>{c.title}</span>
              )}
            </li>
          </>
        ))}
      </ul>
      {!all && changes.length > limit && (
        <button type="button" class="link-button" onClick={() => setAll(true)}>
          i {changes.length - limit} więcej
        </button>
      )}
    </aside>
  );
}
