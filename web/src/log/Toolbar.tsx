// The log toolbars' own controls: a facet's select and the file work folded
// into one menu where the toolbar is too narrow for its buttons.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";

export interface FileWork {
  label: string;
  disabled: boolean;
  run: () => void;
}

/** The file work in one menu, for a toolbar too narrow for its buttons (the stylesheet shows one or the other). */
export function FileMenu(props: { items: FileWork[] }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setOpen(false);
      }
    };
    window.addEventListener("mousedown", away);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", away);
      window.removeEventListener("keydown", key, true);
    };
  }, [open]);
  return (
    <span class="file-menu" ref={box}>
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {translate("Pliki")} ▾
      </button>
      {open && (
        <span class="menu" role="menu">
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
        </span>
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
      <select ref={ref} value={props.chosen} onChange={(e) => props.onChoose((e.target as HTMLSelectElement).value)}>
        <option value="">{translate("Wszystkie")}</option>
        {options.map((c) => (
          <option key={c.name} value={c.name}>
            {c.count < 0 ? (c.label ?? c.name) : `${c.label ?? (c.name || "—")} (${c.count})`}
          </option>
        ))}
      </select>
    </label>
  );
}
