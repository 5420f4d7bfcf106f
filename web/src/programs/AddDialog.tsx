// The add dialog of the Programs page: the published list by kind, a program
// from a file, signing a template with this computer's author key, the check
// before adding and saving the signed file.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine, ModalDialog } from "../app/frames";
import { FileButton } from "../app/FileButton";
import type { ShellApi } from "../shell-api";
import { KIND_ORDER, publishedKind, updateAvailable, type Published, type PublishedProgram } from "./library";
import { isTemplate, type Program, type Report } from "./page";
import { AuthorBlock } from "./ProgramTabs";
import { ResultView } from "./ResultView";
import { KIND_LABELS } from "./Widgets";

const PROGRAM_FILE_MAX = 65_536;

export function AddDialog(props: {
  api: ShellApi;
  host: string | null;
  published: Published | null;
  setPublished: (p: Published | null) => void;
  busy: string | null;
  setBusy: (b: string | null) => void;
  onAddPublished: (entry: PublishedProgram) => Promise<boolean>;
  onInstalled: (p: Program) => void;
  onClose: () => void;
}) {
  const { api } = props;
  const [error, setError] = useState("");
  const [fileName, setFileName] = useState("");
  const [text, setText] = useState("");
  const [signedHere, setSignedHere] = useState(false);
  const [preview, setPreview] = useState<Report | null>(null);
  const [saved, setSaved] = useState("");
  const choice = useRef(0);
  const busy = props.busy !== null || api.busy;

  useEffect(() => {
    if (!props.host) return;
    api
      .run<Published>({ command: "published_programs", background: false }, false)
      .then((p) => props.setPublished(p))
      .catch(() => undefined);
    return () => {
      choice.current++;
    };
  }, []);

  const pick = async (file: File) => {
    const mine = ++choice.current;
    setText("");
    setPreview(null);
    setSaved("");
    setError("");
    setSignedHere(false);
    setFileName("");
    if (file.size > PROGRAM_FILE_MAX) {
      setError(translate("Plik jest za duży. Maksymalny rozmiar to 64 KiB."));
      return;
    }
    try {
      const t = await file.text();
      if (mine !== choice.current) return;
      setText(t);
      setFileName(file.name);
    } catch {
      if (mine === choice.current) setError(translate("Nie udało się odczytać pliku."));
    }
  };

  const step = async <T,>(what: string, request: { command: string } & Record<string, unknown>): Promise<T | undefined> => {
    const mine = choice.current;
    props.setBusy(what);
    setError("");
    try {
      const answer = await api.run<T>(request, false);
      return mine === choice.current ? answer : undefined;
    } catch (e) {
      if (mine === choice.current) setError(explainError(e));
      return undefined;
    } finally {
      props.setBusy(null);
    }
  };

  const check = async (t: string) => {
    const report = await step<Report>("check", { command: "preview_program", text: t, station_callsign: "" });
    if (report) setPreview(report);
  };
  const sign = async () => {
    const answer = await step<{ text: string }>("sign", { command: "sign_program", text });
    if (!answer) return;
    setText(answer.text);
    setSignedHere(true);
    await check(answer.text);
  };
  const install = async () => {
    const p = await step<Program>("install", { command: "install_program", text, station_callsign: "" });
    if (p) props.onInstalled(p);
  };
  const save = async () => {
    setError("");
    try {
      const path = (await ipc.invoke("save_program", { text })) as string | null;
      if (path) setSaved(translate("Zapisano: {0}", { 0: path }));
    } catch (e) {
      setError(explainError(e));
    }
  };

  const template = text !== "" && !signedHere && isTemplate(text);
  const list = props.published?.programs ?? [];
  const previewProgram = preview?.program;
  return (
    <ModalDialog title={translate("Dodaj program")} onClose={props.onClose} className="add-program">
      {error && <ErrorLine text={error} />}
      <section class="published">
        {!props.host ? (
          <p class="muted">{translate("Gotowe programy nie są dostępne w tej wersji.")}</p>
        ) : (
          KIND_ORDER.map((kind) => {
            const group = list.filter((e) => publishedKind(e) === kind);
            if (!group.length) return null;
            const open = group.filter((e) => e.installed === null || updateAvailable(e));
            const done = group.filter((e) => e.installed !== null && !updateAvailable(e));
            return (
              <div key={kind} class="published-group">
                <h4>
                  {translate(KIND_LABELS[kind])} · {open.length ? translate("do dodania: {0}", { 0: open.length }) : translate("wszystkie dodane")}
                </h4>
                <ul>
                  {open.map((e) => (
                    <li key={e.file}>
                      {e.name}{" "}
                      <button type="button" class="small" disabled={busy} onClick={() => void props.onAddPublished(e)}>
                        {props.busy === `add:${e.file}` ? translate("Dodawanie…") : e.installed === null ? translate("+ Dodaj") : translate("Zaktualizuj do wersji {0}", { 0: e.version })}
                      </button>
                    </li>
                  ))}
                </ul>
                {done.length > 0 && (
                  <p class="muted">
                    {translate("Dodane:")} {done.map((e) => e.name).join(", ")}
                  </p>
                )}
              </div>
            );
          })
        )}
      </section>
      <section class="from-file">
        <div class="field">
          <span>{translate("Z pliku")}</span>
          <div class="row tight">
            <FileButton accept=".yaml,.yml,.json" disabled={busy} onFile={(f) => void pick(f)}>
              {translate("Wybierz plik programu…")}
            </FileButton>
            {fileName ? (
              <span>
                {translate("Wybrano:")} <span class="mono">{fileName}</span>
              </span>
            ) : (
              <span class="muted">{translate("Nie wybrano pliku.")}</span>
            )}
          </div>
        </div>
        {template ? (
          <>
            <p class="note">
              {translate(
                "Ten plik nie ma podpisu — to szablon. Podpisz go kluczem autora tego komputera: program zadziała u Ciebie i u każdego, komu przekażesz podpisany plik.",
              )}
            </p>
            <button type="button" class="primary" disabled={busy} onClick={() => void sign()}>
              {props.busy === "sign" ? translate("Podpisywanie…") : translate("Podpisz moim kluczem i sprawdź")}
            </button>
          </>
        ) : (
          !preview && (
            <button type="button" disabled={busy || text.trim() === ""} onClick={() => void check(text)}>
              {translate("Sprawdź program")}
            </button>
          )
        )}
      </section>
      {preview && (
        <section class="preview">
          <h3>{previewProgram?.rules.name ?? ""}</h3>
          {previewProgram && <AuthorBlock program={previewProgram} />}
          <ResultView rules={previewProgram?.rules ?? { id: "", name: "", version: 0 }} report={preview} />
          {(previewProgram?.rules.presentation?.notes ?? []).length > 0 && (
            <ul>
              {previewProgram!.rules.presentation!.notes!.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          {signedHere && !saved && <p class="note">{translate("Podpisano kluczem autora tego komputera. Nowe wersje programu podpisuj na tym samym komputerze — wtedy zastąpią poprzednią.")}</p>}
          {saved && (
            <p class="saved" role="status">
              {saved}
            </p>
          )}
          <div class="row">
            <button type="button" class="primary" disabled={busy} onClick={() => void install()}>
              {translate("Dodaj do logbooka")}
            </button>
            {signedHere && (
              <button type="button" disabled={busy} onClick={() => void save()}>
                {translate("Zapisz podpisany plik…")}
              </button>
            )}
          </div>
        </section>
      )}
    </ModalDialog>
  );
}
