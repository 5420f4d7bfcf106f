import { Component, type ComponentChildren } from "preact";
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { Toast } from "../shell-api";

export function ModalDialog(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  className?: string;
  bare?: boolean;
  /** Out of sight while kept: the dialog's state stays for when it is shown again. */
  hidden?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const dialog = ref.current!;
    if (!dialog.open) dialog.showModal();
    // Escape asks; the owner decides. The dialog never closes by itself.
    const cancel = (e: Event) => {
      e.preventDefault();
      onClose.current();
    };
    dialog.addEventListener("cancel", cancel);
    return () => {
      dialog.removeEventListener("cancel", cancel);
      if (dialog.open) dialog.close();
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
  useLayoutEffect(() => {
    const dialog = ref.current!;
    if (props.hidden && dialog.open) dialog.close();
    else if (!props.hidden && !dialog.open) dialog.showModal();
  }, [props.hidden]);
  return createPortal(
    <dialog ref={ref} class={`modal ${props.bare ? "bare" : ""} ${props.className ?? ""}`} aria-label={props.title}>
      <header class="modal-head">
        <h2 class={props.bare ? "visually-hidden" : ""}>{props.title}</h2>
        <button type="button" class="icon-button" aria-label={translate("Zamknij okno")} title={translate("Zamknij okno")} onClick={() => props.onClose()}>
          ×
        </button>
      </header>
      <div class="modal-body">{props.children}</div>
    </dialog>,
    document.body,
  );
}


export function UndoToast(props: { toast: Toast | null; onClose: () => void }) {
  const [shown, setShown] = useState<Toast | null>(props.toast);
  const [undoing, setUndoing] = useState(false);
  useEffect(() => {
    setShown(props.toast);
    setUndoing(false);
  }, [props.toast]);
  useEffect(() => {
    if (!shown || undoing) return;
    const t = window.setTimeout(() => props.onClose(), shown.undo ? 8000 : 3500);
    return () => window.clearTimeout(t);
  }, [shown, undoing]);
  if (!shown) return null;
  const undo = async () => {
    if (!shown.undo) return;
    setUndoing(true);
    try {
      await shown.undo();
      setShown({ text: translate("Przywrócono.") });
      setUndoing(false);
    } catch {
      props.onClose();
    }
  };
  return (
    <div class="toast" role="status">
      <span>{shown.text}</span>
      {shown.undo && (
        <button type="button" disabled={undoing} onClick={undo}>
          {translate("Cofnij")}
        </button>
      )}
      <button type="button" class="icon-button" aria-label={translate("Zamknij")} onClick={() => props.onClose()}>
        ×
      </button>
    </div>
  );
}

interface BoundaryState {
  error: Error | null;
  key: unknown;
}

export class ErrorBoundary extends Component<{ resetKey: unknown; children: ComponentChildren }, BoundaryState> {
  override state: BoundaryState = { error: null, key: undefined };
  static override getDerivedStateFromProps(props: { resetKey: unknown }, state: BoundaryState): Partial<BoundaryState> | null {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }
  override componentDidCatch(error: Error) {
    console.error(error);
    this.setState({ error });
  }
  private resetTables = () => {
    try {
      const keys: string[] = [];
      for (let i = 0; i < window.localStorage.length; i++) {
        const k = window.localStorage.key(i);
        if (k && k.startsWith("kelvorn.table")) keys.push(k);
      }
      keys.forEach((k) => window.localStorage.removeItem(k));
    } catch {
      /* storage that cannot be listed leaves the views as they are */
    }
    this.setState({ error: null });
  };
  override render() {
    if (!this.state.error) return this.props.children;
    return (
      <div class="panel boundary" role="alert">
        <h2>{translate("Tego ekranu nie udało się wyświetlić")}</h2>
        <p>{translate("Dziennik i łączności są bezpieczne — to błąd wyświetlania. Jeśli pojawił się po zmianie widoku tabeli, przywróć widok domyślny.")}</p>
        <pre class="mono">{this.state.error.message}</pre>
        <div class="row">
          <button type="button" onClick={() => this.setState({ error: null })}>
            {translate("Spróbuj ponownie")}
          </button>
          <button type="button" onClick={this.resetTables}>
            {translate("Przywróć domyślny widok tabeli")}
          </button>
        </div>
      </div>
    );
  }
}

const two = (n: number) => String(n).padStart(2, "0");
export function localDate(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}
export function localDateTime(d: Date): string {
  return `${localDate(d)} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** An error line announced to assistive technology; nothing when the text is empty. */
export function ErrorLine(props: { text: string; class?: string }) {
  if (!props.text) return null;
  return (
    <p class={`error ${props.class ?? ""}`} role="alert">
      {props.text}
    </p>
  );
}

/** A destructive button's first click arms it; it disarms itself after 4 s. */
export function useArmed(): [boolean, (on: boolean) => void] {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const t = window.setTimeout(() => setArmed(false), 4000);
    return () => window.clearTimeout(t);
  }, [armed]);
  return [armed, setArmed];
}
