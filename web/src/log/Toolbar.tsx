// The log toolbars' own controls: a facet's select and the file work folded
// into one menu where the toolbar is too narrow for its buttons.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { createPortal } from "preact/compat";
import { translate } from "../i18n";

export interface FileWork {
  label: string;
  disabled: boolean;
  run: () => void;
}

/**
 * The file work in one menu, for a toolbar too narrow for its buttons (the stylesheet shows one or the other).
 * The menu is drawn over the page at the window's level: inside the list's box, which scrolls, a list of
 * one row would cut it off. It opens below its button, or above it where the window has no room below.
 */
export function FileMenu(props: { items: FileWork[] }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !menu.current?.contains(t)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setOpen(false);
      }
    };
    // Drawn where its button was: once the page moves under it, it closes.
    const moved = (e: Event) => {
      if (!menu.current?.contains(e.target as Node)) setOpen(false);
    };
    const close = () => setOpen(false);
    window.addEventListener("mousedown", away);
    window.addEventListener("keydown", key, true);
    window.addEventListener("scroll", moved, true);
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("mousedown", away);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("scroll", moved, true);
      window.removeEventListener("resize", close);
    };
  }, [open]);
  useLayoutEffect(() => {
    const m = menu.current;
    const b = button.current;
    if (!open || !m || !b) return;
    const at = b.getBoundingClientRect();
    const height = m.offsetHeight;
    const below = at.bottom + 4;
    const top = below + height <= window.innerHeight - 4 ? below : Math.max(4, at.top - 4 - height);
    m.style.top = `${top}px`;
    m.style.left = `${Math.max(4, Math.min(at.right - m.offsetWidth, window.innerWidth - 4 - m.offsetWidth))}px`;
    m.style.visibility = "visible";
  }, [open]);
  return (
    <span class="file-menu" ref={box}>
      <button type="button" ref={button} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {translate("Pliki")} ▾
      </button>
      {open &&
        createPortal(
          <span class="file-menu-list menu" role="menu" ref={menu}>
            {props.items.map((w) => (
              <button
                type="button"
                role="menuitem"
                key={w.label}
                disabled={w.disabled}
                onClick={() => {
                  setOpen(false);
                  w.run();
                }}
              >
                {w.label}
              </button>
            ))}
          </span>,
          document.body,
        )}
    </span>
  );
}

/**
 * One facet's select. It always reads the choice in force: a choice the counts
 * do not list (nothing of it under the other choices, or the rows not read yet)
 * keeps an option of its own, and the value is set again after every change of
 * the options, whatever the engine did with the selection meanwhile.
 */
export function FacetSelect(props: {
  label: string;
  list: Array<{ name: string; count: number; label?: string }> | undefined;
  chosen: string;
  loaded: boolean;
  onChoose: (value: string) => void;
}) {
  const ref = useRef<HTMLSelectElement>(null);
  const list = props.list ?? [];
  const options = props.chosen && !list.some((c) => c.name === props.chosen) ? [...list, { name: props.chosen, count: props.loaded ? 0 : -1 }] : list;
  useLayoutEffect(() => {
    if (ref.current && ref.current.value !== props.chosen) ref.current.value = props.chosen;
  });
  return (
    <label class="facet">
      <span>{props.label}</span>
      <select ref={ref} value={props.chosen} title={chosenText(options, props.chosen)} onChange={(e) => props.onChoose((e.target as HTMLSelectElement).value)}>
        <option value="">{translate("Wszystkie")}</option>
        {options.map((c) => (
          <option key={c.name} value={c.name}>
            {optionText(c)}
          </option>
        ))}
      </select>
    </label>
  );
}

function optionText(c: { name: string; count: number; label?: string }): string {
  return c.count < 0 ? (c.label ?? c.name) : `${c.label ?? (c.name || "—")} (${c.count})`;
}

/** The choice in force as its list writes it, for the tooltip of a list too narrow for a long one. */
function chosenText(options: Array<{ name: string; count: number; label?: string }>, chosen: string): string {
  const c = options.find((o) => o.name === chosen);
  return c ? optionText(c) : translate("Wszystkie");
}
