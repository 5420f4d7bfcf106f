import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { currentLanguage, currentLocale, pageToReopen, translate } from "../i18n";
import { ipc, type LogbookEntry, type Request } from "../ipc";
import { explainError } from "../errors";
import type { Snapshot } from "../types";
import { BUSY, Gate, LANE_LABEL, SERVICE_LANES, Sequence, WAITS_FOR_GATE, debounce, laneOf, lanes, matchesShortcut, paletteMatches, shortcutLabel, type Lane } from "./shell-state";
import { ModalDialog, UndoToast, ErrorBoundary } from "./frames";
import type { ShellApi, Toast } from "../shell-api";
import { PAGES, NAV_TOP, NAV_BOTTOM, VIEW_KEYS, isPageId, present, type PageId } from "./pages";
import { paletteCommands, type PaletteCommand } from "./palette";
import { statusNotices } from "./status";
import { has } from "../capabilities";
import { Icon, type IconName } from "./icons";
import { SettingsPage } from "./Settings";
import { LogbookTile, LogbookReturnNote } from "./LogbookTile";
import { WelcomeScreen } from "./Welcome";
import { configuredHosts, setUpdateView, useUpdateView, type UpdateView } from "./Updates";
import { RELEASES, SEEN_KEY, UI_VERSION, releasesToShow, type Release } from "./releases";
import { WhatsNewPanel } from "./WhatsNew";

import { WorkScreen } from "../work/Work";
import { ExportPackages } from "../export/ExportPackages";
import { ProgramsPage } from "../programs/ProgramsPage";
import { LogScreen, type LogFocus, type FromWork } from "../log/Log";
import { CONFIRMATIONS_EVENT, ConfirmationsDialog, openConfirmations, type ConfirmationsRequest, type ConfirmationsTab } from "../log/ConfirmationsDialog";
import { ServiceStatus } from "../confirm/ServiceStatus";
import { DevicesPage } from "../devices/DevicesPage";
import { SyncChip } from "../devices/SyncChip";
import { useProgress } from "../log/Progress";
import { progressShare } from "../log/files";
import { autoSyncDelay, lastFailedAfter, syncInputs, syncNeeded, syncPreferences, type Outcome } from "./sync";

// Plain reads: the directory search asks two pages at once, and a background
// index of a silent host must not hold the gate that the belt and switches need.
const UNGATED = new Set([
  "find_pairing",
  "programs",
  "catalogs",
  "preview_program",
  "evaluate_program",
  "completion_entries",
  "published_programs",
]);
const UPDATE_PERIOD_MS = 3_600_000;

export function AppRoot() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState(0);
  const [page, setPage] = useState<PageId>(() => {
    const p = pageToReopen();
    return isPageId(p) ? p : "praca";
  });
  const [palette, setPalette] = useState(false);
  const [about, setAbout] = useState(false);
  // A Settings section to bring into view once the Settings page shows.
  const [settingsTarget, setSettingsTarget] = useState<string | null>(null);
  const update = useUpdateView();
  const [toast, setToast] = useState<Toast | null>(null);
  const [otherLogbooks, setOtherLogbooks] = useState<LogbookEntry[]>([]);
  const [dirty, setDirty] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [closeRequest, setCloseRequest] = useState(0);
  const waiting = useRef<PageId | null>(null);
  const [focus, setFocus] = useState<LogFocus | null>(null);
  const [programKey, setProgramKey] = useState<string | null>(null);
  const [openRow, setOpenRow] = useState<{ id: string; from: FromWork } | null>(null);

  const [notes, setNotes] = useState<Release[] | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);
  const seq = useRef(new Sequence());
  const gate = useRef(new Gate());
  const restartsDone = useRef(false);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  // Sync now and automatic sync: whether one runs, and when the last one failed (ms, 0: it did not).
  const [syncing, setSyncing] = useState(false);
  const [running, setRunning] = useState<Lane[]>(() => lanes.running());
  useEffect(() => lanes.subscribe(setRunning), []);
  const [lastFailed, setLastFailed] = useState(0);
  // What the last failed run met (syncInputs); only while it stays so does the retry interval hold.
  const [failedInputs, setFailedInputs] = useState("");
  const syncingRef = useRef(false);
  const snapshotRef = useRef<Snapshot | null>(null);
  snapshotRef.current = snapshot;

  const readSnapshot = useCallback(async () => {
    const ticket = seq.current.next();
    const s = await ipc.sendRequest<Snapshot>({ command: "snapshot" });
    if (seq.current.isCurrent(ticket)) setSnapshot(s);
    return s;
  }, []);

  // Change signals and focus come in bursts; one read follows each burst.
  useEffect(() => {
    const burst = debounce(() => {
      bump();
      readSnapshot().catch((e) => setError(explainError(e)));
    }, 100);
    let end: (() => void) | undefined;
    let alive = true;
    ipc
      .listen("kelvorn-changed", () => burst.signal())
      .then((stop) => {
        if (alive) end = stop;
        else stop();
      })
      .catch((e) => setError(translate("Nie działają powiadomienia o zmianach. {0}", { 0: explainError(e) })))
      .finally(() => {
        if (alive) readSnapshot().catch((e) => setError(explainError(e)));
      });
    const onFocus = () => burst.signal();
    window.addEventListener("focus", onFocus);
    return () => {
      alive = false;
      seq.current.advance();
      burst.cancel();
      end?.();
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  const ungated = useCallback(async <T,>(request: Request): Promise<T> => {
    const result = await ipc.sendRequest<T>(request);
    bump();
    readSnapshot().catch(() => undefined);
    return result;
  }, []);
  // A service's job may outlive the dialog that started it: its failure then
  // shows in the page's error line rather than in a tab no longer there.
  const confirmationsOpen = useRef(false);
  const run = useCallback(async <T,>(request: Request, showErrors = true, wait = false): Promise<T> => {
    if (UNGATED.has(request.command)) return ipc.sendRequest<T>(request);
    const lane = laneOf(request);
    if (lane) {
      return lanes.run(lane, () =>
        ungated<T>(request).catch((e) => {
          if (showErrors || (lane !== "files" && !confirmationsOpen.current)) setError(explainError(e));
          throw e;
        }),
      );
    }
    return gate.current.run(
      async () => {
        setError("");
        setNotice("");
        let result: T;
        try {
          result = await ipc.sendRequest<T>(request);
        } catch (e) {
          if (showErrors) setError(explainError(e));
          throw e;
        }
        bump();
        try {
          await readSnapshot();
        } catch (e) {
          setError(translate("Operacja wykonana, ale nie udało się odświeżyć widoku. {0}", { 0: explainError(e) }));
        }
        return result;
      },
      setBusy,
      () => new Error(translate(BUSY)),
      wait || WAITS_FOR_GATE.has(request.command),
    );
  }, []);
  const quiet = useCallback(<T,>(request: Request) => run<T>(request, false), [run]);

  // Sent outside the gate, so a gated request may start beside it; none starts
  // while another sync or a gated request runs. Only a manual one shows its failure.
  const runSync = useCallback(async (manual: boolean) => {
    if (syncingRef.current || gate.current.busy) return;
    syncingRef.current = true;
    setSyncing(true);
    if (manual) setError("");
    const devices = snapshotRef.current?.devices ?? [];
    try {
      const outcomes = await ipc.sendRequest<Outcome[]>({ command: "sync" });
      const failed = lastFailedAfter(Array.isArray(outcomes) ? outcomes : [], devices, Date.now());
      bump();
      const after = await readSnapshot();
      setFailedInputs(syncInputs(after));
      setLastFailed(failed);
    } catch (e) {
      if (snapshotRef.current) setFailedInputs(syncInputs(snapshotRef.current));
      setLastFailed(Date.now());
      if (manual) setError(explainError(e));
    } finally {
      syncingRef.current = false;
      setSyncing(false);
    }
  }, []);
  const manualSync = useCallback(() => void runSync(true), [runSync]);

  const needed = snapshot !== null && has("devices_and_sync") && syncNeeded(snapshot);
  const retrySeconds = snapshot ? syncPreferences(snapshot).retry_seconds : 300;
  const inputs = snapshot ? syncInputs(snapshot) : "";
  const changed = lastFailed > 0 && inputs !== failedInputs;
  useEffect(() => {
    if (!needed || busy || syncing) return;
    const t = window.setTimeout(() => void runSync(false), autoSyncDelay(lastFailed, retrySeconds, Date.now(), changed));
    return () => window.clearTimeout(t);
  }, [needed, busy, syncing, lastFailed, retrySeconds, inputs, failedInputs]);

  // An open pairing window closes by itself: the snapshot is read again just after.
  const openSeconds = snapshot?.pairing?.open_seconds ?? null;
  const pairingPending = Boolean(snapshot?.pairing?.pending);
  useEffect(() => {
    if (openSeconds === null || pairingPending) return;
    const t = window.setTimeout(() => readSnapshot().catch(() => undefined), (openSeconds + 1) * 1000);
    return () => window.clearTimeout(t);
  }, [snapshot?.pairing]);

  const hasSnapshot = snapshot !== null;
  const collection = snapshot?.collection?.collection ?? null;
  const deviceId = snapshot?.device?.id ?? null;
  const revoked = Boolean(snapshot?.devices?.some((d) => d.device.id === deviceId && d.revoked));

  // The hourly update check, only when the build names an endpoint; errors are dropped.
  useEffect(() => {
    if (!hasSnapshot || !has("updates")) return;
    let t: number | undefined;
    let alive = true;
    void configuredHosts().then((h) => {
      if (!alive || !h.update) return;
      const check = () =>
        ipc
          .sendRequest<UpdateView>({ command: "check_update" })
          .then(setUpdateView)
          .catch(() => undefined);
      void check();
      t = window.setInterval(check, UPDATE_PERIOD_MS);
    });
    return () => {
      alive = false;
      window.clearInterval(t);
    };
  }, [hasSnapshot]);

  // What's new since the version last acknowledged: once per page life.
  useEffect(() => {
    if (!snapshot || !collection || notes !== null) return;
    if (!has("release_notes")) {
      setNotes([]);
      return;
    }
    let seen: string | null;
    try {
      seen = localStorage.getItem(SEEN_KEY);
    } catch {
      setNotes([]);
      return;
    }
    const english = currentLanguage() === "en";
    const { show, storeSeen } = releasesToShow(RELEASES, UI_VERSION, seen || null, (snapshot.counts?.active ?? 0) > 0, english);
    if (storeSeen) {
      try {
        localStorage.setItem(SEEN_KEY, UI_VERSION);
      } catch {
        // Unwritable: the notes come back after the next reload.
      }
    }
    setNotes(show);
    const op = snapshot.operating;
    const working = Boolean(op?.contest_id) || Boolean(op?.references?.some((r) => r.side === "local"));
    if (show.length && !working) setNotesOpen(true);
  }, [snapshot]);
  const dismissNotes = () => {
    setNotesOpen(false);
    setNotes([]);
    try {
      localStorage.setItem(SEEN_KEY, UI_VERSION);
    } catch {
      // Unwritable: shown again after a reload.
    }
  };

  // Station services come back once per page life, from their stored settings.
  useEffect(() => {
    if (!snapshot || !collection || restartsDone.current || gate.current.busy || revoked) return;
    restartsDone.current = true;
    const s = snapshot as Record<string, any>;
    const steps: Request[] = [];
    if (s.wsjtx?.preferences?.enabled && !s.wsjtx?.status?.listening) steps.push({ command: "wsjtx", preferences: s.wsjtx.preferences });
    if (s.rig?.preferences?.enabled && !s.rig?.status?.polling) steps.push({ command: "rig", preferences: s.rig.preferences });
    if (s.rotor?.preferences?.enabled && !s.rotor?.status?.polling) steps.push({ command: "rotor", preferences: s.rotor.preferences });
    const sync = s.sync_preferences ?? { lan: true, internet: false };
    if (sync.lan || sync.internet) steps.push({ command: "network", lan: Boolean(sync.lan), internet: Boolean(sync.internet) });
    void (async () => {
      for (const step of steps) {
        // A radio that answers makes the belt write at once, and that write holds the gate:
        // a service refused as busy would stay off until the next start.
        await run(step, false, true).catch(() => undefined);
      }
    })();
  }, [snapshot]);

  // First run: the other named logbooks, offered above the first-run panel.
  useEffect(() => {
    if (!snapshot || snapshot.collection) return;
    ipc
      .logbooks()
      .then((list) => setOtherLogbooks(list.filter((e) => !e.active && e.name)))
      .catch(() => undefined);
  }, [hasSnapshot && !snapshot?.collection]);

  const goTo = useCallback(
    (p: PageId) => {
      if (!present(p)) return;
      if (panelOpen) {
        waiting.current = p;
        setCloseRequest((n) => n + 1);
        return;
      }
      if (p !== "dziennik" && p !== "trash" && p !== "conflicts") setFocus(null);
      setOpenRow(null);
      setPage(p);
    },
    [panelOpen],
  );

  const openSettingsAt = useCallback(
    (section: string) => {
      setSettingsTarget(section);
      goTo("settings");
    },
    [goTo],
  );
  useEffect(() => {
    if (page !== "settings" || !settingsTarget) return;
    document.getElementById(settingsTarget)?.scrollIntoView({ block: "start" });
    setSettingsTarget(null);
  }, [page, settingsTarget]);

  const onPanelClosed = useCallback((fromWork: boolean) => {
    setPanelOpen(false);
    const w = waiting.current;
    waiting.current = null;
    if (w) {
      setOpenRow(null);
      setPage(w);
    } else if (fromWork) {
      setOpenRow(null);
      setPage("praca");
    }
  }, []);
  const onKeepEditing = useCallback(() => {
    waiting.current = null;
  }, []);

  // Global keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (matchesShortcut(e, { key: "k" })) {
        e.preventDefault();
        setPalette((v) => !v);
        return;
      }
      if (matchesShortcut(e, { key: "," })) {
        e.preventDefault();
        goTo("settings");
        return;
      }
      VIEW_KEYS.forEach((p, i) => {
        if (matchesShortcut(e, { key: String(i + 1) })) {
          e.preventDefault();
          goTo(p);
        }
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [goTo]);

  // The confirmations dialog, opened from the Log's toolbar or the palette.
  // Closed while a service job it started runs, it is only hidden: the job's
  // outcome lands in its tab, and opening the dialog again shows it there. A
  // dialog opened for chosen contacts or a file meanwhile is one of its own, so
  // the hidden one keeps its job's tab until it is shown and closed again.
  type ShownConfirmations = { request: ConfirmationsRequest; key: number; hidden: boolean; asked?: { tab: ConfirmationsTab; n: number }; started: Lane[] };
  const [confirmations, setConfirmations] = useState<ShownConfirmations[]>([]);
  confirmationsOpen.current = confirmations.some((c) => !c.hidden);
  useEffect(() => {
    let opened = 0;
    const open = (e: Event) => {
      const request = (e as CustomEvent<ConfirmationsRequest>).detail;
      const plain = request.rows.length === 0 && !request.scope && request.file === undefined;
      setConfirmations((all) => {
        const kept = all.filter((c) => c.hidden);
        const last = kept[kept.length - 1];
        if (plain && last)
          return [...kept.slice(0, -1), { ...last, hidden: false, asked: request.tab ? { tab: request.tab, n: ++opened } : last.asked }];
        return [...kept, { request, key: ++opened, hidden: false, started: [] }];
      });
    };
    window.addEventListener(CONFIRMATIONS_EVENT, open);
    return () => window.removeEventListener(CONFIRMATIONS_EVENT, open);
  }, []);
  const closeConfirmations = () =>
    setConfirmations((all) =>
      all.flatMap((c) => (c.hidden ? [c] : c.started.some((l) => lanes.busy(l)) ? [{ ...c, hidden: true }] : [])),
    );
  // A job started while a dialog is in sight is that dialog's; one that ends
  // behind a hidden dialog says where its outcome is.
  const servicesRunning = useRef<Lane[]>([]);
  useEffect(() => {
    const now = running.filter((l) => SERVICE_LANES.includes(l));
    const ended = servicesRunning.current.filter((l) => !now.includes(l));
    const started = now.filter((l) => !servicesRunning.current.includes(l));
    servicesRunning.current = now;
    if (started.length > 0)
      setConfirmations((all) => all.map((c) => (c.hidden ? c : { ...c, started: [...new Set([...c.started, ...started])] })));
    const behind = confirmations.filter((c) => c.hidden).flatMap((c) => c.started);
    const theirs = ended.filter((l) => behind.includes(l));
    if (theirs.length > 0)
      setNotice(translate("{0}: zakończone. Wynik jest w oknie Potwierdzenia.", { 0: theirs.map((l) => translate(LANE_LABEL[l])).join(", ") }));
  }, [running]);

  useEffect(() => {
    let end: (() => void) | undefined;
    let alive = true;
    ipc
      .listen("kelvorn-about", () => setAbout(true))
      .then((stop) => (alive ? (end = stop) : stop()))
      .catch(() => undefined);
    return () => {
      alive = false;
      end?.();
    };
  }, []);

  const api: ShellApi | null = useMemo(
    () =>
      snapshot
        ? {
            snapshot,
            busy: busy || revoked,
            version,
            run,
            quiet,
            ungated,
            goTo,
            toast: setToast,
            notice: setNotice,
            bump,
            sync: manualSync,
            syncing,
            canSync: !busy && !syncing,
            openNetworkSettings: () => openSettingsAt("settings-network"),
          }
        : null,
    [snapshot, busy, revoked, version, goTo, syncing, openSettingsAt],
  );

  const trashToast = useCallback(
    (ids: string[], label: string) => {
      setToast({
        text: translate("Przeniesiono do kosza: {0}.", { 0: label }),
        undo: ids.length
          ? async () => {
              await quiet({ command: "restore_contacts", ids });
              bump();
            }
          : undefined,
      });
    },
    [quiet],
  );

  const commands = useMemo(
    () =>
      paletteCommands({ collection: Boolean(collection), presets: snapshot?.presets ?? [], goTo, about: () => setAbout(true), sync: manualSync }),
    [snapshot, goTo, manualSync],
  );

  let body;
  if (!snapshot) {
    body = <div class="center-note">{error ? <Heading error={error} notice="" onRetry={() => { setError(""); readSnapshot().catch((e) => setError(explainError(e))); }} onClearError={() => setError("")} onClearNotice={() => undefined} /> : translate("Otwieranie lokalnego logu…")}</div>;
  } else if (!snapshot.collection) {
    body = (
      <main class="first-run">
        {otherLogbooks.length > 0 && <LogbookReturnNote logbooks={otherLogbooks} busy={busy} />}
        <Heading error={error} notice={notice} onRetry={() => { setError(""); readSnapshot().catch((e) => setError(explainError(e))); }} onClearError={() => setError("")} onClearNotice={() => setNotice("")} />
        {snapshot.device && page === "devices" && present("devices") && api ? (
          <DevicesPage api={api} />
        ) : snapshot.device ? (
          // Prepared to join: the pairing on the devices page brings the collection.
          <div class="panel join-note">
            <h2>{translate("Połącz to urządzenie ze swoim logiem")}</h2>
            <p>{translate("Otwórz zakładkę Urządzenia, wybierz komputer z dziennikiem i wpisz jego kod parowania.")}</p>
            {present("devices") && (
              <button type="button" class="primary" onClick={() => goTo("devices")}>
                {translate("Przejdź do parowania")}
              </button>
            )}
          </div>
        ) : (
          <WelcomeScreen
            busy={busy}
            run={run}
            otherExists={otherLogbooks.length > 0}
            openDevices={() => setPage("devices")}
          />
        )}
      </main>
    );
  } else {
    const navCurrent = page === "trash" || page === "export" ? "dziennik" : page;
    const waitingCount = (snapshot.counts?.conflicts ?? 0) + (snapshot.counts?.review ?? 0);
    body = (
      <div class="shell">
        <SideNavigation current={navCurrent} waitingCount={waitingCount} goTo={goTo} />
        <div class="main-column">
          <header class="belt">
            <LogbookTile
              name={snapshot.logbook ?? ""}
              listener={Boolean(snapshot.listener)}
              busy={busy || revoked}
              run={run}
              unsaved={dirty || panelOpen}
            />
            <div id="station-belt" class="belt-host" />
            {api && has("devices_and_sync") && <SyncChip api={api} openDevices={() => goTo("devices")} />}
          </header>
          <main class="workspace" id="workspace">
            {page !== "praca" && (
              <div class="page-title">
                {(page === "trash" || page === "export") && (
                  <button type="button" class="link-button" onClick={() => goTo("dziennik")}>
                    {translate("← Dziennik")}
                  </button>
                )}
                {snapshot.device && <h1>{translate(PAGES[page].title)}</h1>}
                {PAGES[page].description && <p class="muted">{translate(PAGES[page].description!)}</p>}
              </div>
            )}
            <Heading
              error={error}
              notice={notice}
              onRetry={() => {
                setError("");
                readSnapshot().catch((e) => setError(explainError(e)));
              }}
              onClearError={() => setError("")}
              onClearNotice={() => setNotice("")}
            />
            {api && (
              <div class={page === "praca" || (page === "spoty" && has("spots")) ? "" : "hidden"}>
                <WorkScreen
                  api={api}
                  visible={page === "praca"}
                  page={page}
                  onDirty={setDirty}
                  openContact={(id, from) => {
                    setOpenRow({ id, from });
                    setFocus(null);
                    setPage("dziennik");
                  }}
                  showRows={(f) => {
                    setFocus(f);
                    setOpenRow(null);
                    setPage("dziennik");
                  }}
                  openProgram={(key) => {
                    setProgramKey(key);
                    goTo("programs");
                  }}
                />
              </div>
            )}
            <ErrorBoundary resetKey={page}>
              {api && (page === "dziennik" || page === "trash" || page === "conflicts") && (
                <LogScreen
                  key={page}
                  api={api}
                  rowPage={page === "dziennik" ? "active" : page === "trash" ? "trash" : "conflicts"}
                  collection={collection!}
                  focus={focus}
                  clearFocus={() => setFocus(null)}
                  openRow={openRow}
                  closeRequest={closeRequest}
                  onPanelOpen={() => setPanelOpen(true)}
                  onPanelClosed={onPanelClosed}
                  onKeepEditing={onKeepEditing}
                  trashToast={trashToast}
                  openTrash={() => goTo("trash")}
                  openExport={() => goTo("export")}
                />
              )}
              {api && page === "export" && <ExportPackages api={api} />}
              {api && page === "programs" && present("programs") && (
                <ProgramsPage
                  api={api}
                  selectKey={programKey}
                  openExport={present("export") ? () => goTo("export") : undefined}
                  showRows={(ids, label) => {
                    setFocus({ ids, label });
                    setOpenRow(null);
                    setPage("dziennik");
                  }}
                />
              )}
              {api && page === "devices" && present("devices") && <DevicesPage api={api} />}
              {api && page === "settings" && <SettingsPage api={api} revoked={revoked} openAbout={() => setAbout(true)} />}
            </ErrorBoundary>
          </main>
          <StatusBar
            backupWarning={snapshot.backup_warning ?? undefined}
            openBackup={() => openSettingsAt("settings-backup")}
            whatsNew={notes && notes.length > 0 && !notesOpen ? () => setNotesOpen(true) : undefined}
            newer={update?.newer && update.latest ? update.latest : undefined}
            openUpdates={() => openSettingsAt("settings-updates")}
            services={has("reviews_and_confirmations") ? api?.version ?? 0 : undefined}
            running={running}
          />
        </div>
      </div>
    );
  }

  return (
    <>
      {body}
      {palette && <CommandPalette commands={commands} onClose={() => setPalette(false)} />}
      {api &&
        confirmations.map((c) => (
          <ConfirmationsDialog
            key={c.key}
            api={api}
            request={c.request}
            hidden={c.hidden}
            asked={c.asked}
            listener={Boolean(api.snapshot.listener)}
            onClose={closeConfirmations}
            openSettingsAt={openSettingsAt}
          />
        ))}
      {about && <AboutDialog newer={update?.newer && update.latest ? update.latest : undefined} onClose={() => setAbout(false)} />}
      {notesOpen && notes && notes.length > 0 && <WhatsNewPanel releases={notes} onClose={dismissNotes} />}
      <UndoToast toast={toast} onClose={() => setToast(null)} />
    </>
  );
}

function Heading(props: { error: string; notice: string; onRetry: () => void; onClearError: () => void; onClearNotice: () => void }) {
  return (
    <>
      {props.error && (
        <div class="alert" role="alert">
          <span class="pre-line">{props.error}</span>
          <button type="button" onClick={props.onRetry}>
            {translate("Sprawdź ponownie")}
          </button>
          <button type="button" class="icon-button" aria-label={translate("Zamknij komunikat o błędzie")} onClick={props.onClearError}>
            ×
          </button>
        </div>
      )}
      {props.notice && (
        <div class="notice" role="status">
          <span>{props.notice}</span>
          <button type="button" class="icon-button" aria-label={translate("Zamknij komunikat")} onClick={props.onClearNotice}>
            ×
          </button>
        </div>
      )}
    </>
  );
}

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

function SideNavigation(props: { current: PageId; waitingCount: number; goTo: (p: PageId) => void }) {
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

function StatusBar(props: {
  backupWarning?: string;
  openBackup: () => void;
  whatsNew?: () => void;
  newer?: string;
  openUpdates: () => void;
  /** The data version the service button follows; absent when the services are not offered. */
  services?: number;
  /** The lanes whose long work runs now. */
  running: Lane[];
}) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = window.setInterval(() => setNow(new Date()), 1000);
    return () => window.clearInterval(t);
  }, []);
  const clock = new Intl.DateTimeFormat(currentLocale(), {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
    timeZone: "UTC",
  }).format(now);
  const hint = (s: { key: string; shift?: boolean }, text: string) => (
    <span class="key-hint">
      <kbd>{shortcutLabel(s)}</kbd> {text}
    </span>
  );
  return (
    <footer class="status-bar" aria-label={translate("Pasek stanu")}>
      <span class="clock">{clock} UTC</span>
      <span class="hints" aria-hidden="true">
        {hint({ key: "k" }, translate("polecenia"))}
        {hint({ key: "1–4" }, translate("widoki"))}
        {hint({ key: "s", shift: true }, translate("profil"))}
        {hint({ key: "," }, translate("ustawienia"))}
      </span>
      <span class="notices">
        {props.running.length > 0 && <RunningJobs lanes={props.running} />}
        {statusNotices({ backupWarning: Boolean(props.backupWarning), whatsNew: Boolean(props.whatsNew), newer: Boolean(props.newer) }).map((n) =>
          n === "backup" ? (
            <button type="button" key={n} class="chip warning-chip" title={props.backupWarning} onClick={props.openBackup}>
              {translate("Kopia zapasowa")}
            </button>
          ) : n === "whats-new" ? (
            <button type="button" key={n} class="chip" onClick={props.whatsNew}>
              {translate("Co nowego")}
            </button>
          ) : (
            <button type="button" key={n} class="chip update-chip" title={translate("Nowe wersje")} onClick={props.openUpdates}>
              {/* The version comes from the update server: one line, cut, never markup. */}
              <span class="one-line">{translate("Nowa wersja {0}", { 0: props.newer! })}</span>
            </button>
          ),
        )}
        {props.services !== undefined && <ServiceStatus version={props.services} open={() => openConfirmations({ rows: [] })} />}
      </span>
    </footer>
  );
}

function CommandPalette(props: { commands: PaletteCommand[]; onClose: () => void }) {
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

function AboutDialog(props: { newer?: string; onClose: () => void }) {
  return (
    <ModalDialog title={translate("O kelvornie")} onClose={props.onClose} bare className="about">
      <div class="brand lying">
        <Icon name="logo" size={40} />
        <span class="brand-name">kelvorn</span>
      </div>
      <p class="slogan">Your log is yours.</p>
      <p>{translate("Nowoczesny logbook krótkofalarski, który należy do Ciebie.")}</p>
      <dl class="facts">
        <dt>{translate("Na Twoich urządzeniach")}</dt>
        <dd>{translate("Dziennik jest zapisany lokalnie, nie w cudzej chmurze.")}</dd>
        <dt>{translate("Bez konta")}</dt>
        <dd>{translate("Komputery łączą się ze sobą bezpośrednio.")}</dd>
      </dl>
      <p class="row">
        <button type="button" class="link-button" onClick={() => ipc.openLink("open_site")}>
          WWW
        </button>
        <button type="button" class="link-button" onClick={() => ipc.openLink("open_mail")}>
          E-mail
        </button>
      </p>
      <footer class="muted">
        {translate("Wersja")} <span class="mono">{__UI_VERSION__}</span>
        {props.newer && (
          <>
            {" "}
            <button type="button" class="link-button newer-link" onClick={() => ipc.openLink("open_download_page")}>
              <span class="one-line">{translate("· dostępna {0}", { 0: props.newer })}</span>
            </button>
          </>
        )}
        <br />
        {translate("Tworzony przez projekt kelvorn.")} 73!
      </footer>
    </ModalDialog>
  );
}

/** What runs beside the page, with the latest progress it reported: it stays in sight when its dialog is closed. */
function RunningJobs(props: { lanes: Lane[] }) {
  const event = useProgress(true);
  const share = event ? progressShare(event) : null;
  const names = props.lanes.map((l) => translate(LANE_LABEL[l])).join(", ");
  return (
    <span class="chip running-jobs" role="status">
      {translate("W toku: {0}", { 0: names })}
      {share && props.lanes.includes("files") ? ` · ${translate(share.label)} ${Math.round(share.value * 100)}%` : ""}
    </span>
  );
}
