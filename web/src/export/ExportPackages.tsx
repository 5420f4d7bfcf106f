// The export packages page: the rules (a built-in split, a program's recipe,
// own YAML or a pasted signed pack), the station, activity and UTC range, the
// check of what the package holds, and the save into a new folder. Everything
// that comes from outside (names, calls, ids, reasons, paths, error texts) is
// set as text, never as markup.
import { useEffect, useMemo, useState } from "preact/hooks";
import { formatNumber, pl, plural, translate } from "../i18n";
import { ipc } from "../ipc";
import { explainError } from "../errors";
import { ErrorLine } from "../app/frames";
import type { ShellApi } from "../shell-api";
import {
  CALL_MAX,
  ISSUES_SHOWN,
  KEY_MAX,
  NEUTRAL_YAML,
  RECIPE_MAX,
  REFERENCE_YAML,
  TEXT_MAX,
  hasUnsafeInteger,
  programRecipes,
  utcInstant,
  type Manifest,
} from "./package";

type Builtin = "station" | "activity" | "reference" | "custom" | "signed";

const BUILTIN_LABELS: Record<Builtin, string> = {
  station: pl("Według znaku nadawanego · ADIF"),
  activity: pl("Według aktywności i daty UTC · ADIF"),
  reference: pl("Według referencji POTA i daty UTC · szablon ADIF"),
  custom: pl("Własne reguły YAML"),
  signed: pl("Podpisany pakiet Vizeroz"),
};

const DATE_HINT = pl("Wpisz datę jako RRRR-MM-DD, z godziną UTC albo bez: 2026-09-01 12:00.");

function reasonText(reason: string): string {
  if (reason === "unresolved conflict") return translate("Wybierz wersję konfliktowego QSO.");
  if (reason.startsWith("missing:")) return translate("Uzupełnij {0}", { 0: reason.slice(8).trim() });
  return reason;
}

export function ExportPackages(props: { api: ShellApi }) {
  const { api } = props;
  const recipes = useMemo(() => programRecipes(api.snapshot.programs), [api.snapshot.programs]);
  const presets = api.snapshot.presets ?? [];

  const [choice, setChoice] = useState<string>("station");
  const [text, setText] = useState(NEUTRAL_YAML);
  const [recipe, setRecipe] = useState("by-station");
  const [key, setKey] = useState("");
  const [call, setCall] = useState("");
  const [activity, setActivity] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [preview, setPreview] = useState<Manifest | null>(null);
  const [saved, setSaved] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const program = choice.startsWith("program:") ? recipes.find((r) => r.key === choice) ?? null : null;
  const signature = program?.signature ?? "";

  // A new signature of the chosen program's pack makes the preview stale; a
  // re-read snapshot with the same pack does not.
  useEffect(() => {
    setPreview(null);
    setSaved("");
  }, [signature]);

  const changed = () => {
    setPreview(null);
    setSaved("");
    setError("");
  };

  const choose = (value: string) => {
    changed();
    setChoice(value);
    if (value === "station" || value === "activity") {
      setText(NEUTRAL_YAML);
      setRecipe(value === "station" ? "by-station" : "by-activity");
    } else if (value === "reference") {
      setText(REFERENCE_YAML);
      setRecipe("by-reference");
    } else if (value === "signed") {
      setText("");
    }
  };

  const start = utcInstant(from);
  const end = utcInstant(to);
  const datesValid = start !== null && end !== null;
  const editable = choice === "custom" || choice === "signed";
  const programGone = choice.startsWith("program:") && !program;
  const blank =
    program !== null
      ? false
      : text.trim() === "" || recipe.trim() === "" || (choice === "signed" && key.trim() === "");
  const working = busy || api.busy;
  const canPrepare = datesValid && !programGone && !blank && !working;

  const prepare = async () => {
    let source: Record<string, unknown>;
    if (program) {
      source = { kind: "signed", pack: program.pack, publisher: program.signer };
    } else if (choice === "signed") {
      let pack: unknown;
      try {
        pack = JSON.parse(text);
      } catch (e) {
        setError(e instanceof Error ? e.message : String(e));
        return;
      }
      if (hasUnsafeInteger(text)) {
        setError(translate("Koperta ma liczbę większą niż 9007199254740991. Strona nie przekaże jej bez zmiany, a wtedy podpis by się nie zgadzał."));
        return;
      }
      source = { kind: "signed", pack, publisher: key.trim() };
    } else {
      source = { kind: "yaml", text };
    }
    const selection = {
      station_callsign: call.trim().toUpperCase(),
      activity_ids: activity ? [activity] : [],
      filter: { bands: [], modes: [], start_utc: start || null, end_utc: end || null },
    };
    setBusy(true);
    setError("");
    setSaved("");
    try {
      const manifest = await api.quiet<Manifest>({
        command: "prepare_export",
        source,
        recipe: program ? program.recipe : recipe.trim(),
        selection,
      });
      setPreview(manifest);
    } catch (e) {
      setPreview(null);
      setError(explainError(e));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    if (!preview) return;
    setBusy(true);
    setError("");
    try {
      const answer = (await ipc.invokeWithLogbook("save_package", { preview: preview.id })) as { directory?: unknown } | null;
      if (answer && typeof answer.directory === "string") setSaved(answer.directory);
    } catch (e) {
      setError(explainError(e));
    } finally {
      setBusy(false);
    }
  };

  const dateField = (label: string, value: string, set: (v: string) => void, valid: boolean) => (
    <label class={`field${valid ? "" : " invalid"}`}>
      <span>{translate(label)}</span>
      <input
        type="text"
        value={value}
        disabled={working}
        placeholder="2026-09-01 12:00"
        aria-invalid={!valid}
        onInput={(e) => {
          changed();
          set((e.target as HTMLInputElement).value);
        }}
      />
    </label>
  );

  const issues = preview?.issues ?? [];
  return (
    <section class="export-packages">
      <label class="field">
        <span>{translate("Podział plików")}</span>
        <select value={choice} disabled={working} onChange={(e) => choose((e.target as HTMLSelectElement).value)}>
          {(["station", "activity", "reference"] as Builtin[]).map((b) => (
            <option key={b} value={b}>
              {translate(BUILTIN_LABELS[b])}
            </option>
          ))}
          {recipes.map((r) => (
            <option key={r.key} value={r.key}>
              {r.label}
            </option>
          ))}
          {programGone && <option value={choice}>{translate("Przepis programu nie jest już dostępny")}</option>}
          {(["custom", "signed"] as Builtin[]).map((b) => (
            <option key={b} value={b}>
              {translate(BUILTIN_LABELS[b])}
            </option>
          ))}
        </select>
      </label>
      {choice === "reference" && <p class="muted small">{translate("Szablon podziału plików. Nie sprawdza zasad zaliczenia POTA.")}</p>}
      {program && (
        <p class="muted small">
          {translate("Profil z podpisanej definicji. Wymagane dane:")}{" "}
          {program.required.length > 0 ? program.required.join(", ") : translate("bez dodatkowych wymagań")}
          {translate(". Eksport zachowuje również pozostałe pola ADIF; układ tabeli nie ogranicza pliku.")}
        </p>
      )}
      {programGone && <ErrorLine text={translate("Przepis programu nie jest już dostępny")} />}
      {editable && (
        <>
          <label class="field">
            <span>{choice === "signed" ? translate("Podpisana koperta JSON") : translate("Definicja YAML")}</span>
            <textarea
              rows={12}
              value={text}
              maxLength={TEXT_MAX}
              disabled={working}
              spellcheck={false}
              onInput={(e) => {
                changed();
                setText((e.target as HTMLTextAreaElement).value);
              }}
            />
          </label>
          <label class="field">
            <span>{translate("Id przepisu eksportu")}</span>
            <input
              type="text"
              value={recipe}
              maxLength={RECIPE_MAX}
              disabled={working}
              onInput={(e) => {
                changed();
                setRecipe((e.target as HTMLInputElement).value);
              }}
            />
          </label>
          {choice === "signed" && (
            <label class="field">
              <span>{translate("Zaufany klucz wydawcy")}</span>
              <input
                type="text"
                value={key}
                maxLength={KEY_MAX}
                disabled={working}
                spellcheck={false}
                onInput={(e) => {
                  changed();
                  setKey((e.target as HTMLInputElement).value);
                }}
              />
            </label>
          )}
        </>
      )}
      <div class="export-scope">
        <label class="field">
          <span>{translate("Znak nadawany do eksportu")}</span>
          <input
            type="text"
            value={call}
            maxLength={CALL_MAX}
            disabled={working}
            placeholder={translate("Wszystkie znaki")}
            onInput={(e) => {
              changed();
              setCall((e.target as HTMLInputElement).value.toUpperCase());
            }}
          />
        </label>
        <label class="field">
          <span>{translate("Aktywność")}</span>
          <select
            value={activity}
            disabled={working}
            onChange={(e) => {
              changed();
              setActivity((e.target as HTMLSelectElement).value);
            }}
          >
            <option value="">{translate("Wszystkie aktywności i wcześniejsze wpisy")}</option>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {`${p.name} · ${p.operating?.station_callsign ?? ""}`}
              </option>
            ))}
          </select>
        </label>
        {dateField(pl("Od · UTC"), from, setFrom, start !== null)}
        {dateField(pl("Do · UTC, bez tej chwili"), to, setTo, end !== null)}
      </div>
      {!datesValid && <p class="error small">{translate(DATE_HINT)}</p>}
      <div class="actions">
        <button type="button" disabled={!canPrepare} onClick={prepare}>
          {translate("Sprawdź zawartość paczki")}
        </button>
        <button type="button" disabled={!preview?.ready || working || saved !== ""} onClick={save}>
          {translate("Zapisz paczkę…")}
        </button>
      </div>
      <ErrorLine text={error} />
      {saved && (
        <p class="notice">
          {translate("Zapisano paczkę w")} <code>{saved}</code>
          {translate(". Pliki są gotowe do przekazania.")}
        </p>
      )}
      {preview && (
        <div class="export-preview">
          <h2>
            {`${formatNumber(preview.sources.length)} QSO · `}
            {plural(preview.files.length, "plik ADIF", "pliki ADIF", "plików ADIF")}
          </h2>
          <p>
            {translate("Poza paczką:")} {formatNumber(preview.excluded)}
          </p>
          <p>{preview.ready ? translate("Gotowe do zapisania.") : translate("Popraw wskazane wpisy lub wybierz inny zakres.")}</p>
          {issues.length > 0 && (
            <>
              <p>
                {translate("Do poprawienia:")} {formatNumber(issues.length)}
              </p>
              <ul class="export-issues">
                {issues.slice(0, ISSUES_SHOWN).map((i, n) => (
                  <li key={`${i.id}-${n}`}>{`${i.call || i.id}: ${reasonText(i.reason)}`}</li>
                ))}
              </ul>
            </>
          )}
          <ul class="export-files">
            {preview.files.map((f) => (
              <li key={f.name}>{`${f.group.join(" · ")} — ${formatNumber(f.records)} QSO`}</li>
            ))}
          </ul>
          <details>
            <summary>{translate("Wersja i źródło reguł")}</summary>
            <p>{choice === "signed" ? translate("Podpis wydawcy zweryfikowany.") : translate("Lokalnie wybrana definicja reguł.")}</p>
            <p>
              <code>{preview.rule_digest}</code>
            </p>
            <p>
              {translate("Podgląd:")} {preview.created_at}
            </p>
          </details>
        </div>
      )}
    </section>
  );
}
