// The frame of the page: the snapshot and the requests (requests.ts), the
// shell around the pages with its navigation and status bar, the first-run
// screens, and the dialogs the frame owns. Its work beside the pages lives in
// plain modules beside it: sync-runs.ts, whats-new.ts, confirmations.ts and
// background.ts.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { pageToReopen, translate } from "../i18n";
import { ipc, type LogbookEntry } from "../ipc";
import { explainError } from "../errors";
import type { Snapshot } from "../types";
import { Gate, Sequence, lanes, type Lane } from "./shell-state";
import { UndoToast, ErrorBoundary } from "./frames";
import type { ShellApi, Toast } from "../shell-api";
import { PAGES, isPageId, present, type PageId } from "./pages";
import { paletteCommands } from "./palette";
import { has } from "../capabilities";
import { SettingsPage } from "./Settings";
import { LogbookTile, LogbookReturnNote } from "./LogbookTile";
import { WelcomeScreen } from "./Welcome";
import { useUpdateView } from "./Updates";
import { WhatsNewPanel } from "./WhatsNew";
import { RecoveredBackupNote } from "./Backup";
import { AboutDialog } from "./AboutDialog";
import { CloseQuestion } from "./CloseQuestion";
import { longWrites, stoppedNotice, type LongWrite } from "./long_writes";
import { CommandPalette } from "./CommandPalette";
import { Heading } from "./Heading";
import { SideNavigation } from "./SideNavigation";
import { StatusBar } from "./StatusBar";
import { useRequests } from "./requests";
import { useSync } from "./sync-runs";
import { useReleaseNotes } from "./whats-new";
import { useConfirmations } from "./confirmations";
import { useGlobalKeys, useServiceRestarts, useUpdateCheck } from "./background";

import { WorkScreen } from "../work/Work";
import { ExportPackages } from "../export/ExportPackages";
import { ProgramsPage } from "../programs/ProgramsPage";
import { LogScreen, type LogFocus, type FromWork } from "../log/Log";
import { ConfirmationsDialog } from "../log/ConfirmationsDialog";
import { DevicesPage } from "../devices/DevicesPage";
import { SyncChip } from "../devices/SyncChip";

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

  const seq = useRef(new Sequence());
  const gate = useRef(new Gate());
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const [running, setRunning] = useState<Lane[]>(() => lanes.running());
  useEffect(() => lanes.subscribe(setRunning), []);

  const { readSnapshot, ungated, run, quiet, confirmationsOpen } = useRequests({ seq, gate, bump, setSnapshot, setError, setNotice, setBusy });

  const { syncing, manualSync } = useSync({ snapshot, busy, gate, bump, readSnapshot, setError });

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

  useUpdateCheck(hasSnapshot);

  const { notes, notesOpen, setNotesOpen, dismissNotes } = useReleaseNotes(snapshot, collection);

  useServiceRestarts(snapshot, collection, revoked, gate, run);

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

  useGlobalKeys(goTo, setPalette);

  const { confirmations, closeConfirmations } = useConfirmations(running, confirmationsOpen, setNotice);

  // The window's close while a long write runs asks first.
  const [closeAsked, setCloseAsked] = useState<LongWrite[] | null>(null);
  useEffect(() => {
    let end: (() => void) | undefined;
    let alive = true;
    ipc
      .listen("kelvorn-close-asked", (detail) => {
        const writes = longWrites(detail);
        if (writes.length > 0) setCloseAsked(writes);
      })
      .then((stop) => (alive ? (end = stop) : stop()))
      .catch(() => undefined);
    return () => {
      alive = false;
      end?.();
    };
  }, []);
  // A long write that a kill or a close cut short is told once, on the Log page.
  const stoppedAsked = useRef(false);
  useEffect(() => {
    if (page !== "dziennik" || !snapshot?.collection || stoppedAsked.current) return;
    stoppedAsked.current = true;
    quiet<unknown>({ command: "stopped_writes" })
      .then((answer) => {
        const told = longWrites(answer).map(stoppedNotice);
        if (told.length > 0) setNotice(told.join(" "));
      })
      .catch(() => {
        stoppedAsked.current = false;
      });
  }, [page, snapshot?.collection]);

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
            openWork={() => setPage("praca")}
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
            {api && page === "praca" && <RecoveredBackupNote api={api} />}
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
      {closeAsked && <CloseQuestion writes={closeAsked} onStay={() => setCloseAsked(null)} />}
      {about && <AboutDialog newer={update?.newer && update.latest ? update.latest : undefined} onClose={() => setAbout(false)} />}
      {/* Beside the contact editor the card would lie over its fields: it waits until the editor closes. */}
      {notesOpen && notes && notes.length > 0 && !panelOpen && <WhatsNewPanel releases={notes} onClose={dismissNotes} />}
      <UndoToast toast={toast} onClose={() => setToast(null)} />
    </>
  );
}
