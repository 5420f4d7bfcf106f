// The "what's new" panel. Its words are the notes' own language: they are not translated.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { Icon } from "./icons";
import { firstLimit, headingVersions, orderedChanges, type Release } from "./releases";
import { useHosts } from "./Updates";

// The notes are Polish only, and so are the panel's own words.
const WORDS = {
  label: "Co nowego",
  close: "Zamknij",
  minor: "Drobne zmiany",
  footer: "Jeśli kelvorn Ci się przydaje, możesz wesprzeć mój projekt.",
} as const;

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
      <WhatsNewFooter />
    </aside>
  );
}

// Without the build's addresses there is nothing to support or recommend, and no
// line inviting to.
function WhatsNewFooter() {
  const hosts = useHosts();
  if (!hosts || (!hosts.support && !hosts.site)) return null;
  return (
    <footer class="whats-new-footer">
      {hosts.support && <p>{WORDS.footer}</p>}
      <SupportBlock />
    </footer>
  );
}

const COPIED_FOR_MS = 2000;

/** "Wesprzyj" and "Poleć", each only when the build names its address. */
export function SupportBlock(props: { className?: string; onSupport?: () => void }) {
  const hosts = useHosts();
  const [copied, setCopied] = useState(false);
  const [fallback, setFallback] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_FOR_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);
  // Focused in the same commit that shows the field: an effect would wait for the
  // next frame, and a click elsewhere in between would lose the focus.
  useLayoutEffect(() => {
    if (fallback) field.current?.focus();
  }, [fallback]);
  if (!hosts || (!hosts.support && !hosts.site)) return null;
  const share = `${translate("Sprawdź kelvorn — bezpłatny dziennik krótkofalarski.")} ${hosts.site}`;

  const support = () => {
    ipc.openLink("open_support");
    props.onSupport?.();
  };
  const recommend = async () => {
    setFallback(false);
    setCopied(false);
    try {
      // Missing outside a secure context: the field below serves instead.
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(share);
      setCopied(true);
    } catch {
      setFallback(true);
    }
  };
  const label = translate("Wiadomość z linkiem do kelvorn");
  return (
    <div class={`support-block${props.className ? ` ${props.className}` : ""}`}>
      <div class="row">
        {hosts.support && (
          <button type="button" class="small" title={translate("Strona wsparcia projektu kelvorn")} onClick={support}>
            <Icon name="heart" size={16} /> {translate("Wesprzyj")}
          </button>
        )}
        {hosts.site && (
          <button
            type="button"
            class="small"
            title={translate("Kopiuje wiadomość z linkiem do strony kelvorn")}
            onClick={() => void recommend()}
          >
            <Icon name={copied ? "check" : "share"} size={16} /> {translate("Poleć")}
          </button>
        )}
      </div>
      <p class="visually-hidden" role="status">
        {copied ? translate("Skopiowano wiadomość z linkiem.") : ""}
      </p>
      {fallback && (
        <label class="field support-share">
          <span>{label}</span>
          <input ref={field} readOnly value={share} onFocus={(e) => e.currentTarget.select()} />
        </label>
      )}
    </div>
  );
}
