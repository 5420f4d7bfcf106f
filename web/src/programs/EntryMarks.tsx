// The entry form's program pieces: the reference fields with their marks, the
// fields programs count, "NEW ×" beside the call, the belt's activation bars and
// the work facts. One "reference_marks" answer feeds them all (and the gains
// panel); it is shown only beside the input it was computed for.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import { ipc } from "../ipc";
import type { Reference } from "../types";
import { countedHint, type FieldValues } from "./counted";
import { unusualCode } from "./patterns";
import type { CatalogSummary } from "./library";
import { MarksFollower, beltBars, requestKey, markKind, markLong, markShort, markSummary, p2pText, type MarkKind, type MarksAnswer, type MarksRequest, type ReferenceMark } from "./marks";
import type { Program } from "./page";
import type { Pace } from "../work/pace";

export const REFERENCE_MAX = 2048;

/** The answer of "reference_marks" for the current request, asked 250 ms after it last changed. */
export function useMarks(visible: boolean, request: MarksRequest | null): MarksAnswer | null {
  const [, redraw] = useState(0);
  const follower = useRef<MarksFollower | null>(null);
  if (!follower.current)
    follower.current = new MarksFollower(
      (r) => ipc.sendRequest<MarksAnswer>({ command: "reference_marks", references: r.references, own: r.own, draft: r.draft }),
      () => redraw((n) => n + 1),
    );
  const key = request ? requestKey(request) : "";
  useEffect(() => {
    if (visible && request) follower.current!.follow(request);
  }, [key, visible]);
  useEffect(() => () => follower.current!.stop(), []);
  return request ? follower.current.current() : null;
}

/** The directory summaries, read once per page and again when `revision` changes. */
export function useCatalogs(wanted: boolean, revision: number): CatalogSummary[] {
  const [list, setList] = useState<CatalogSummary[]>([]);
  useEffect(() => {
    if (!wanted) return;
    ipc
      .sendRequest<CatalogSummary[]>({ command: "catalogs" })
      .then(setList)
      .catch(() => undefined);
  }, [wanted, revision]);
  return list;
}

function ownsStation(p: Program, station: string): boolean {
  return p.station_callsign === "" || p.station_callsign.toUpperCase() === station.trim().toUpperCase();
}

/** The programs whose reference fields the entry line shows, and whether each is active. */
export function referencePrograms(programs: Program[], station: string, entered: Reference[]): { program: string; active: boolean; format: { pattern: string; example: string } | null }[] {
  const out: { program: string; active: boolean; format: { pattern: string; example: string } | null }[] = [];
  const seen = new Set<string>();
  for (const p of programs) {
    const code = p.rules.reference_program;
    if (!code || !p.active || !p.signed || !ownsStation(p, station) || seen.has(code.toUpperCase())) continue;
    seen.add(code.toUpperCase());
    const f = p.rules.reference_format;
    out.push({ program: code, active: true, format: f && f.pattern ? { pattern: f.pattern, example: f.example } : null });
  }
  for (const r of entered) {
    if (seen.has(r.program.toUpperCase())) continue;
    seen.add(r.program.toUpperCase());
    out.push({ program: r.program, active: false, format: null });
  }
  return out;
}

/** The fields programs count, merged per ADIF field: each value set a program accepts. */
export function countedFields(programs: Program[], station: string): { adif: string; label: string; values: FieldValues[] }[] {
  const out = new Map<string, { adif: string; label: string; values: FieldValues[] }>();
  for (const p of programs) {
    const f = p.rules.field;
    if (!f || !p.active || !p.signed || !ownsStation(p, station)) continue;
    const key = f.adif.toUpperCase();
    const entry = out.get(key) ?? { adif: key, label: f.label, values: [] };
    entry.values.push(f.values ?? {});
    out.set(key, entry);
  }
  return [...out.values()];
}

/** The distinct codes of a field's text, upper-cased, in order. */
export function codesOf(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(",")) {
    const code = part.trim().toUpperCase();
    if (code && !out.includes(code)) out.push(code);
  }
  return out;
}

function Marks(props: { marks: ReferenceMark[] }) {
  const byKind = new Map<MarkKind, ReferenceMark[]>();
  for (const m of props.marks) byKind.set(markKind(m), [...(byKind.get(markKind(m)) ?? []), m]);
  const out = [];
  for (const [kind, list] of byKind) {
    const summary = markSummary(kind, list.length);
    if (summary) out.push(<span key={kind} class={`mark ref-mark ${kind}`} title={list.map(markLong).join("\n")}>{summary}</span>);
    else
      for (const m of list)
        out.push(
          <span key={`${kind}${m.code}`} class={`mark ref-mark ${kind}`} title={markLong(m)} data-code={m.code}>
            {markShort(m)}
          </span>,
        );
  }
  for (const m of props.marks)
    if (m.p2p)
      out.push(
        <span key={`p2p${m.code}`} class="mark p2p" title={p2pText(m) ?? ""}>
          P2P
        </span>,
      );
  return <>{out}</>;
}

/** The entry line's reference fields and counted fields, with their marks and hints. */
export function ReferenceFields(props: {
  programs: Program[];
  station: string;
  references: Reference[];
  fields: Record<string, string>;
  summaries: CatalogSummary[];
  answer: MarksAnswer | null;
  locked: boolean;
  onReferences: (refs: Reference[]) => void;
  onField: (adif: string, value: string) => void;
}) {
  const shown = referencePrograms(props.programs, props.station, props.references);
  const counted = countedFields(props.programs, props.station);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [focused, setFocused] = useState<string | null>(null);
  // A reset of the entry (a saved or cleared contact) empties the typed texts too.
  useEffect(() => {
    if (props.references.length === 0) setTexts({});
  }, [props.references.length === 0]);
  if (!shown.length && !counted.length) return null;
  const textOf = (program: string) =>
    texts[program] ??
    props.references
      .filter((r) => r.program === program && r.side === "remote")
      .map((r) => r.code)
      .join(", ");
  const change = (program: string, text: string) => {
    const upper = text.toUpperCase();
    setTexts((t) => ({ ...t, [program]: upper }));
    const others = props.references.filter((r) => r.program !== program);
    props.onReferences([...others, ...codesOf(upper).map((code) => ({ program, code, side: "remote" as const }))]);
  };
  return (
    <div class="entry-line references">
      {shown.map((s) => {
        const text = textOf(s.program);
        const codes = codesOf(text);
        // The code being typed is judged once its marks have come: a pause in typing, so that
        // leaving the field (a press on "Zapisz QSO") does not move the line under the pointer.
        const last = codes[codes.length - 1];
        const typing = focused === s.program && !text.trimEnd().endsWith(",") && !(props.answer?.marks ?? []).some((m) => m.program === s.program && m.code === last);
        const judged = typing ? codes.slice(0, -1) : codes;
        const hints = judged.map((c) => unusualCode(s.format, c)).filter((h): h is string => h !== null);
        const summary = props.summaries.find((x) => x.program.toUpperCase() === s.program.toUpperCase());
        // Room for the longest code known or typed, and one character for the caret: a cut code reads as another.
        const width = Math.max(8, summary?.longest ?? 0, s.format?.example.length ?? 0, ...codes.map((c) => c.length)) + 1;
        const marks = (props.answer?.marks ?? []).filter((m) => m.program === s.program && codes.includes(m.code));
        return (
          <label class="field reference" key={s.program} data-program={s.program}>
            <span>
              {s.program} <Marks marks={marks} />
            </span>
            <input
              class="mono"
              size={width}
              maxLength={REFERENCE_MAX}
              value={text}
              disabled={props.locked}
              title={translate("Kod lub kody oddzielone przecinkami")}
              placeholder={s.format?.example}
              onFocus={() => setFocused(s.program)}
              onBlur={() => setFocused(null)}
              onInput={(e) => change(s.program, (e.target as HTMLInputElement).value)}
            />
            {!s.active && <em class="hint">{translate("Referencja zachowana w tym wpisie; program nieaktywny.")}</em>}
            {hints.map((h) => (
              <em class="hint" key={h}>
                {h}
              </em>
            ))}
          </label>
        );
      })}
      {counted.map((f) => {
        const value = props.fields[f.adif] ?? "";
        const hints = f.values.map((v) => countedHint(v, value));
        const hint = hints.every((h) => h !== null) ? hints[0] : null;
        return (
          <label class="field counted" key={f.adif}>
            <span>{f.label}</span>
            <input class="mono" maxLength={32} value={value} disabled={props.locked} onInput={(e) => props.onField(f.adif, (e.target as HTMLInputElement).value)} />
            {hint && <em class="hint">{hint}</em>}
          </label>
        );
      })}
    </div>
  );
}

/** "NEW ×" and the number of programs the contact is new in. */
export function NewTimesMark(props: { answer: MarksAnswer | null; call: string }) {
  if (!props.answer || props.call.trim().length < 3) return null;
  const n = props.answer.gains.filter((g) => g.gain === "new").length;
  if (n === 0) return null;
  return (
    <span class="mark new-times" title={translate("Nowe w tylu programach")}>
      NEW × {n}
    </span>
  );
}

/** Today's count per own reference against its program's target. */
export function ActivationBars(props: { answer: MarksAnswer | null }) {
  const bars = beltBars(props.answer?.activation ?? []);
  if (!bars.length) return null;
  return (
    <div class="activation-bars" title={translate("Łączności z tej referencji dziś (UTC)")}>
      {bars.map((b) => (
        <span key={b.label} class={`activation-bar ${b.done ? "done" : ""}`}>
          <span class="mono">{b.label}</span>
          <progress value={b.target === null ? 0 : Math.min(b.count, b.target)} max={Math.max(1, b.target ?? 1)} />
          <span>
            {b.count}
            {b.target !== null ? `/${b.target}` : ""} {translate("QSO dziś")}
          </span>
        </span>
      ))}
    </div>
  );
}

/** The work facts: the next serial, the count after this contact per activation reference, park to park. */
export function WorkFacts(props: { answer: MarksAnswer | null; serial: number | null; pace?: Pace | null }) {
  const facts: string[] = [];
  if (props.serial !== null) facts.push(`${translate("Następny nr")} ${props.serial}`);
  if (props.pace) facts.push(`${translate("Tempo 10 min")} ${props.pace.ten}`, `${translate("Tempo 60 min")} ${props.pace.sixty}`);
  for (const b of beltBars(props.answer?.activation ?? [])) if (b.target !== null) facts.push(`${b.label} ${b.count + 1}/${b.target}`);
  const p2p = (props.answer?.marks ?? []).filter((m) => m.p2p).length;
  if (p2p === 1) facts.push(translate("1 referencja park to park"));
  else if (p2p > 1) facts.push(translate("{0} referencje park to park", { 0: p2p }));
  if (!facts.length) return null;
  return <p class="work-facts muted">{facts.join(" · ")}</p>;
}

/** The profile editor's own references: a field per program, each code one local reference. */
export function OwnReferences(props: { programs: Program[]; station: string; references: Reference[]; onChange: (refs: Reference[]) => void }) {
  const own = props.references.filter((r) => r.side === "local");
  const shown = referencePrograms(props.programs, props.station, own);
  const [texts, setTexts] = useState<Record<string, string>>({});
  if (!shown.length)
    return <p class="muted own-references-hint">{translate("Aktywacja: wgraj program aktywatora (POTA, SOTA…) w Programach i włącz go — pojawi się tu pole Twojej referencji.")}</p>;
  return (
    <div class="grid2 own-references">
      {shown.map((s) => {
        const text = texts[s.program] ?? own.filter((r) => r.program === s.program).map((r) => r.code).join(", ");
        return (
          <label class="field reference" key={s.program} data-program={s.program}>
            <span>{s.program}</span>
            <input
              class="mono"
              maxLength={REFERENCE_MAX}
              value={text}
              title={translate("Kod lub kody oddzielone przecinkami")}
              placeholder={s.format?.example}
              onInput={(e) => {
                const upper = (e.target as HTMLInputElement).value.toUpperCase();
                setTexts((t) => ({ ...t, [s.program]: upper }));
                const others = props.references.filter((r) => !(r.side === "local" && r.program === s.program));
                props.onChange([...others, ...codesOf(upper).map((code) => ({ program: s.program, code, side: "local" as const }))]);
              }}
            />
            {!s.active && <em class="hint">{translate("Referencja zachowana w tym wpisie; program nieaktywny.")}</em>}
          </label>
        );
      })}
    </div>
  );
}
