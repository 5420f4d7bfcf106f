import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc, type LogbookEntry, type Request } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine } from "./frames";

export interface Removal {
  name: string;
  contacts: number;
  devices: number;
  elsewhere: boolean;
  holds_key: boolean;
}

// Each remove view has its own ticket: a cost asked for by an earlier one, even
// for the same logbook, is not this view's.
type View =
  | { kind: "list" }
  | { kind: "rename"; value: string }
  | { kind: "remove"; logbook: LogbookEntry; cost: Removal | null; typed: string; ticket: number };

export interface TileActions {
  list: () => Promise<LogbookEntry[]>;
  choose: (id: string) => Promise<void>;
  add: () => Promise<void>;
  removal: (id: string) => Promise<unknown>;
  remove: (id: string, typed: string) => Promise<unknown>;
}
const DEFAULT_ACTIONS: TileActions = {
  list: () => ipc.logbooks(),
  choose: (id) => ipc.switchLogbook(id),
  add: () => ipc.addLogbook(),
  removal: (id) => ipc.logbookRemoval(id),
  remove: (id, typed) => ipc.deleteLogbook(id, typed),
};

const BOOK = "M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h11";
const CHECK = "M3.5 8.5l3 3 6-7";
const BIN = "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5M7 7v4M9 7v4";

export function LogbookTile(props: {
  name: string;
  listener: boolean;
  busy: boolean;
  run: (r: Request, showErrors?: boolean) => Promise<unknown>;
  unsaved: boolean;
  actions?: Partial<TileActions>;
}) {
  const actions = { ...DEFAULT_ACTIONS, ...props.actions };
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<View>({ kind: "list" });
  const [logbooks, setLogbooks] = useState<LogbookEntry[]>([]);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const tile = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const tickets = useRef(0);
  const viewRef = useRef(view);
  viewRef.current = view;

  const others = logbooks.filter((l) => !l.active);
  const blocked = props.busy || working || props.unsaved;
  const fetchList = () =>
    actions
      .list()
      .then((l) => setLogbooks(Array.isArray(l) ? l : []))
      .catch(() => setLogbooks([]));

  const close = (refocus: boolean) => {
    setOpen(false);
    setView({ kind: "list" });
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (tile.current && !tile.current.contains(e.target as Node)) close(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close(true);
      }
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const act = async (work: () => Promise<unknown>) => {
    setWorking(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(explainError(e));
    } finally {
      setWorking(false);
    }
  };

  const startRemove = (entry: LogbookEntry) => {
    setError("");
    const ticket = ++tickets.current;
    const current = () => {
      const v = viewRef.current;
      return v.kind === "remove" && v.ticket === ticket ? v : null;
    };
    setView({ kind: "remove", logbook: entry, cost: null, typed: "", ticket });
    actions
      .removal(entry.id)
      .then((cost) => {
        const v = current();
        if (v) setView({ ...v, cost: cost as Removal });
      })
      .catch((e) => {
        if (current()) setError(explainError(e));
      });
  };

  const label = (l: LogbookEntry) => l.name ?? translate("Dziennik nieczytelny");

  return (
    <div
      class="logbook-tile"
      ref={tile}
      onFocusOut={(e) => {
        const next = (e as FocusEvent).relatedTarget as Node | null;
        if (open && next && tile.current && !tile.current.contains(next)) close(false);
      }}
    >
      <button
        ref={button}
        type="button"
        class={`logbook-button ${props.listener ? "listener" : ""} ${open ? "open" : ""}`}
        aria-label={translate("Dziennik: {0}", { 0: props.name })}
        title={translate("Dziennik: {0}", { 0: props.name })}
        aria-expanded={open}
        aria-controls="logbook-menu"
        onClick={() => {
          const next = !open;
          setOpen(next);
          setView({ kind: "list" });
          setError("");
          if (next) void fetchList();
        }}
      >
        <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" aria-hidden="true">
          <path d={BOOK} />
        </svg>
        <span class="logbook-lines">
          <span class="kind">{props.listener ? translate("Dziennik nasłuchowy") : translate("Dziennik")}</span>
          <span class="logbook-name">{props.name}</span>
        </span>
        <svg class="chevron" width="10" height="6" viewBox="0 0 10 6" fill="none" stroke="currentColor" stroke-width="1.6" aria-hidden="true">
          <path d="M1 1l4 4 4-4" />
        </svg>
      </button>
      <div id="logbook-menu" class="logbook-menu" hidden={!open}>
        {view.kind === "list" && (
          <>
            <h3>{translate("Dzienniki na tym komputerze")}</h3>
            <ul class="logbook-list">
              <li class="current" aria-current="true">
                <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.6" aria-hidden="true">
                  <path d={CHECK} />
                </svg>
                <span class="grow">{props.name}</span>
                <span class="muted">{translate("otwarty")}</span>
              </li>
              {others.map((l) => (
                <li key={l.id}>
                  <button
                    type="button"
                    class="open-logbook grow"
                    disabled={blocked || l.unreadable || l.name === null}
                    onClick={() => act(() => actions.choose(l.id))}
                  >
                    <span>{label(l)}</span>
                    <span class="hover-note">{translate("Otwórz")}</span>
                  </button>
                  <button
                    type="button"
                    class="remove-logbook"
                    disabled={props.busy || working || l.name === null}
                    aria-label={translate("Usuń dziennik {0}…", { 0: label(l) })}
                    title={translate("Usuń dziennik {0}…", { 0: label(l) })}
                    onClick={() => startRemove(l)}
                  >
                    <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
                      <path d={BIN} />
                    </svg>
                  </button>
                </li>
              ))}
            </ul>
            {props.unsaved && (
              <p class="hint">
                {translate(
                  "Najpierw zapisz albo wyczyść wpis na ekranie Praca i zamknij edycję łączności lub profilu — przejście do innego dziennika by je porzuciło.",
                )}
              </p>
            )}
            <div class="row">
              <button type="button" disabled={props.busy || working} onClick={() => setView({ kind: "rename", value: props.name })}>
                {translate("Zmień nazwę")}
              </button>
              <button type="button" disabled={blocked} onClick={() => act(() => actions.add())}>
                {translate("Dodaj dziennik…")}
              </button>
            </div>
            <p class="hint">
              {others.length > 0
                ? translate("Każdy dziennik ma własne urządzenia i synchronizację. Nic nie przechodzi między nimi.")
                : translate("Masz jeden dziennik. Kolejny zakłada się wtedy, gdy dane należą do kogoś innego — na przykład dla stacji klubowej.")}
            </p>
          </>
        )}
        {view.kind === "rename" && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const name = view.value.trim();
              if (!name) return;
              props
                .run({ command: "rename_logbook", name })
                .then(() => close(true))
                .catch(() => undefined);
            }}
          >
            <label>
              {translate("Nazwa dziennika")}
              <input
                autoFocus
                maxLength={64}
                value={view.value}
                onInput={(e) => setView({ kind: "rename", value: (e.target as HTMLInputElement).value })}
              />
            </label>
            <p class="hint">{translate("Zmieni się na wszystkich urządzeniach tego dziennika.")}</p>
            <div class="row">
              <button type="button" onClick={() => setView({ kind: "list" })}>
                {translate("Anuluj")}
              </button>
              <button type="submit" class="primary" disabled={props.busy || view.value.trim() === ""}>
                {translate("Zapisz")}
              </button>
            </div>
          </form>
        )}
        {view.kind === "remove" && (
          <form
            class="logbook-removal"
            onSubmit={(e) => {
              e.preventDefault();
              const v = view;
              void act(async () => {
                await actions.remove(v.logbook.id, v.typed);
                await fetchList();
                setView({ kind: "list" });
              });
            }}
          >
            <h3>{translate("Usunięcie z tego komputera")}</h3>
            <p>
              <b>{label(view.logbook)}</b>
            </p>
            {!view.cost && !error && <p class="hint">{translate("Sprawdzanie…")}</p>}
            {view.cost && (
              <ul class="cost">
                <li>{translate("{0} QSO, klucze i ustawienia tego dziennika znikną z tego komputera.", { 0: formatNumber(view.cost.contacts) })}</li>
                {view.cost.devices === 0 ? (
                  <li class="warn">
                    {translate(
                      "To jedyne urządzenie tego dziennika: łączności przepadną bezpowrotnie. Jeśli chcesz je zachować, najpierw otwórz ten dziennik i wyeksportuj ADIF.",
                    )}
                  </li>
                ) : view.cost.elsewhere ? (
                  <li>{translate("Dziennik zostaje na innych urządzeniach ({0}).", { 0: view.cost.devices })}</li>
                ) : (
                  <li class="warn">
                    {translate(
                      "Żadne inne urządzenie nie potwierdziło, że ma wszystko — część łączności może istnieć tylko tutaj. Najpierw otwórz ten dziennik i go zsynchronizuj.",
                    )}
                  </li>
                )}
                {view.cost.holds_key && view.cost.devices > 0 && (
                  <li class="warn">
                    {translate(
                      "Ten komputer wpuszcza nowe urządzenia do tego dziennika. Po usunięciu zrobi to tylko komputer odtworzony z pakietu odzyskiwania.",
                    )}
                  </li>
                )}
              </ul>
            )}
            <label>
              {translate("Wpisz nazwę dziennika, aby potwierdzić")}
              <input autoFocus maxLength={64} value={view.typed} onInput={(e) => setView({ ...view, typed: (e.target as HTMLInputElement).value })} />
            </label>
            <div class="row">
              <button type="button" onClick={() => setView({ kind: "list" })}>
                {translate("Anuluj")}
              </button>
              <button
                type="submit"
                class="danger"
                disabled={props.busy || working || !view.cost || view.typed.trim() !== (view.logbook.name ?? "")}
              >
                {translate("Usuń z tego komputera")}
              </button>
            </div>
          </form>
        )}
        <ErrorLine text={error} />
      </div>
    </div>
  );
}

export function LogbookReturnNote(props: { logbooks: LogbookEntry[]; busy: boolean; choose?: (id: string) => Promise<void> }) {
  const choose = props.choose ?? ((id: string) => ipc.switchLogbook(id));
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState("");
  return (
    <div class="logbook-return" role="note">
      <p>
        <b>{translate("Kolejny dziennik na tym komputerze.")}</b>{" "}
        {translate("Ma własne urządzenia i synchronizację; Twoje dotychczasowe dzienniki zostają, jak są. Jeśli się rozmyślisz, wróć — ten nowy zniknie.")}
      </p>
      <div class="row">
        {props.logbooks.map((l) => (
          <button
            key={l.id}
            type="button"
            disabled={props.busy || switching}
            onClick={() => {
              setSwitching(true);
              setError("");
              choose(l.id).catch((e) => {
                setError(explainError(e));
                setSwitching(false);
              });
            }}
          >
            {translate("← Wróć do: {0}", { 0: l.name ?? "" })}
          </button>
        ))}
      </div>
      <ErrorLine text={error} />
    </div>
  );
}
