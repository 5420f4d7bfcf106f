import { useRef } from "preact/hooks";
import type { ComponentChildren } from "preact";

/**
 * A button of the page that opens the system's file chooser. The engine's own
 * file control ("Choose File", "no file selected") speaks the system's
 * language, not the page's, so it is never shown: the input stays out of the
 * layout and out of the tab order, and the button, labelled by the page,
 * opens it. The chosen file is handed over once; the input forgets it at once,
 * so choosing the same file again reads it again.
 */
export function FileButton(props: {
  accept: string;
  onFile: (file: File) => void;
  disabled?: boolean;
  class?: string;
  title?: string;
  label?: string;
  children: ComponentChildren;
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button
        type="button"
        class={props.class}
        title={props.title}
        aria-label={props.label}
        disabled={props.disabled}
        onClick={() => input.current?.click()}
      >
        {props.children}
      </button>
      <input
        ref={input}
        type="file"
        class="hidden"
        accept={props.accept}
        aria-hidden="true"
        tabIndex={-1}
        onChange={(e) => {
          const el = e.target as HTMLInputElement;
          const file = el.files?.[0];
          el.value = "";
          if (file) props.onFile(file);
        }}
      />
    </>
  );
}
