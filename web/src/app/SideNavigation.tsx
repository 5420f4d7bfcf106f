// The side navigation: the pages the capability table offers, each with its
// icon and shortcut, and the mark of what waits among the conflicts.
import { translate } from "../i18n";
import { shortcutLabel } from "./shell-state";
import { PAGES, NAV_TOP, NAV_BOTTOM, VIEW_KEYS, present, type PageId } from "./pages";
import { Icon, type IconName } from "./icons";

const NAV_ICONS: Record<PageId, IconName> = {
  praca: "radio",
  dziennik: "book",
  programs: "award",
  spoty: "antenna",
  devices: "devices",
  conflicts: "fork",
  settings: "gear",
  trash: "trash",
  export: "box",
};

export function SideNavigation(props: { current: PageId; waitingCount: number; goTo: (p: PageId) => void }) {
  const item = (id: PageId) => {
    if (!present(id)) return null;
    const title = translate(PAGES[id].title);
    const key = VIEW_KEYS.indexOf(id);
    const tip = key >= 0 ? `${title} · ${shortcutLabel({ key: String(key + 1) })}` : title;
    return (
      <button
        type="button"
        key={id}
        class={`nav-item ${props.current === id ? "current" : ""}`}
        aria-current={props.current === id ? "page" : undefined}
        title={tip}
        onClick={() => props.goTo(id)}
      >
        <Icon name={NAV_ICONS[id]} size={20} />
        <span>{title}</span>
        {id === "conflicts" && props.waitingCount > 0 && (
          <span class="dot" aria-label={translate("{0} czeka", { 0: props.waitingCount })} />
        )}
      </button>
    );
  };
  return (
    <nav class="side-nav" aria-label={translate("Główna nawigacja")}>
      <div class="brand" title={translate("kelvorn — projekt otwartego dziennika krótkofalarskiego")}>
        <Icon name="logo" size={28} />
        <span class="brand-name">kelvorn</span>
      </div>
      {NAV_TOP.map(item)}
      <div class="nav-gap" />
      {NAV_BOTTOM.map(item)}
    </nav>
  );
}
