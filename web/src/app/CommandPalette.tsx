// The command palette: the commands that match what is typed, chosen with
// the arrows and Enter or the mouse.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ModalDialog } from "./frames";
import { paletteMatches } from "./shell-state";
import type { PaletteCommand } from "./palette";

export function CommandPalette(props: { commands: PaletteCommand[]; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [hi, setHi] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = props.commands.filter((c) => paletteMatches(query, c.label, c.hint));
  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    document.getElementById(`cmd-${list[hi]?.id}`)?.scrollIntoView?.({ block: "nearest" });
  }, [hi, query]);
  const choose = (c: PaletteCommand | undefined) => {
    if (!c) return;
    props.onClose();
    c.run();
  };
  return (
    <ModalDialog title={translate("Polecenia")} onClose={props.onClose} bare className="palette">
      <input
        ref={input}
        class="palette-input"
        value={query}
        placeholder={translate("Wpisz, co zrobić…")}
        onInput={(e) => {
          setQuery((e.target as HTMLInputElement).value);
          setHi(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") {
            e.preventDefault();
            setHi((h) => Math.min(h + 1, Math.max(list.length - 1, 0)));
          } else if (e.key === "ArrowUp") {
            e.preventDefault();
            setHi((h) => Math.max(h - 1, 0));
          } else if (e.key === "Enter") {
            e.preventDefault();
            choose(list[hi]);
          }
        }}
      />
      <ul class="palette-list" role="listbox">
        {list.length === 0 && <li class="muted">{translate("Nic takiego.")}</li>}
        {list.map((c, i) => (
          <li
            id={`cmd-${c.id}`}
            key={c.id}
            role="option"
            aria-selected={i === hi}
            class={i === hi ? "highlight" : ""}
            onMouseMove={() => setHi(i)}
            onClick={() => choose(c)}
          >
            <span>{c.label}</span>
            {c.hint && <span class="muted">{c.hint}</span>}
          </li>
        ))}
      </ul>
    </ModalDialog>
  );
}
