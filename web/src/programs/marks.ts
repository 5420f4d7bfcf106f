// What the entry form shows from one answer of "reference_marks": each typed
// reference's mark, "NEW ×" beside the call, the belt's bars of today's
// activation and the context column's gains rows. Screens read these; nothing
// here talks to the back end.
import { pl, translate } from "../i18n";
import { canonicalJson } from "../types";

export interface Reference {
  program: string;
  code: string;
  side: "local" | "remote";
}

export interface CatalogMark {
  listed: boolean;
  retired: boolean;
  source: string;
}
export interface ReferenceMark {
  catalog: CatalogMark | null;
  code: string;
  count: number;
  new: boolean;
  p2p: boolean;
  program: string;
}
export interface Progress {
  program: string;
  code: string;
  count: number;
  target: number | null;
}
export interface Gain {
  digest: string;
  gain: "new" | "wait" | "done" | "none" | string;
  station: string;
}
export interface MarksAnswer {
  activation: Progress[];
  gains: Gain[];
  in_activation: number;
  marks: ReferenceMark[];
  new_ones: string[];
  programs: unknown[];
}

export interface Draft {
  call: string;
  band: string;
  mode: string;
  gridsquare?: string;
  dxcc?: string;
  cqz?: string;
  state?: string;
  fields?: Record<string, string>;
}
export interface MarksRequest {
  references: Reference[];
  own: Reference[];
  draft: Draft;
}

// ---- marks -----------------------------------------------------------------------

export type MarkKind = "unlisted" | "retired" | "new" | "repeat";

/** One kind per mark, in this order: not in its directory, withdrawn, never worked, worked before. */
export function markKind(m: ReferenceMark): MarkKind {
  if (m.catalog && !m.catalog.listed) return "unlisted";
  if (m.catalog?.retired) return "retired";
  if (m.new) return "new";
  return "repeat";
}

export function markShort(m: ReferenceMark): string {
  switch (markKind(m)) {
    case "unlisted":
      return translate("spoza katalogu");
    case "retired":
      return translate("wycofana");
    case "new":
      return "★ NEW";
    default:
      return `#${m.count + 1}`;
  }
}

export function markLong(m: ReferenceMark): string {
  const source = m.catalog?.source ?? "";
  switch (markKind(m)) {
    case "unlisted":
      return translate("{0}: nie ma w katalogu ({1}). Sprawdź kod — albo katalog nie zna jeszcze tej referencji.", { 0: m.code, 1: source });
    case "retired":
      return translate("{0}: wycofana według katalogu ({1}).", { 0: m.code, 1: source });
    case "new":
      return translate("{0}: pierwsza łączność z tą referencją", { 0: m.code });
    default:
      return translate("{0}: {1}. łączność z tą referencją", { 0: m.code, 1: m.count + 1 });
  }
}

export function p2pText(m: ReferenceMark): string | null {
  return m.p2p ? translate("{0}: park to park", { 0: m.code }) : null;
}

/** The compact entry line's sum of several codes of one kind; null for one code or a repeat. */
export function markSummary(kind: MarkKind, count: number): string | null {
  if (count < 2) return null;
  if (kind === "new") return translate("★ {0} nowe", { 0: count });
  if (kind === "unlisted") return translate("{0} spoza katalogu", { 0: count });
  if (kind === "retired") return translate("{0} wycofane", { 0: count });
  return null;
}

/** "NEW ×" and the number of programs the contact is new in, once the call has 3 characters; null for none. */
export function newTimes(answer: MarksAnswer | null, call: string): { text: string; title: string } | null {
  if (!answer || call.trim().length < 3) return null;
  const n = answer.gains.filter((g) => g.gain === "new").length;
  if (n === 0) return null;
  return { text: `NEW × ${n}`, title: translate("Nowe w tylu programach") };
}

// ---- the request and its answer ----------------------------------------------------

/** The request of the form's state: the remote references in `references`, the local ones in `own`. */
export function marksRequest(entered: Reference[], own: Reference[], draft: Draft): MarksRequest {
  return {
    references: entered.filter((r) => r.side === "remote"),
    own: own.filter((r) => r.side === "local"),
    draft,
  };
}

/**
 * One key per request content: an answer is shown only beside the request it was computed for.
 * The own references come from the back end's answers, whose member order varies: a key that
 * followed it would drop the marks and ask again, and the form would jump under the pointer.
 */
export function requestKey(r: MarksRequest): string {
  return canonicalJson(r);
}

export const MARKS_DELAY_MS = 250;

/**
 * Sends one request 250 ms after the last change of anything it carries, and
 * keeps the answer only while it answers the current request: after a change,
 * or a failed request for changed input, nothing is shown rather than marks
 * computed for another contact.
 */
export class MarksFollower {
  private key = "";
  private answered: { key: string; answer: MarksAnswer } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sent = 0;

  constructor(
    private readonly send: (r: MarksRequest) => Promise<MarksAnswer>,
    private readonly changed: () => void,
  ) {}

  /** The form changed: the next request is due in 250 ms. */
  follow(r: MarksRequest): void {
    const key = requestKey(r);
    if (key === this.key) return;
    this.key = key;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      const mine = ++this.sent;
      this.send(r).then(
        (answer) => {
          if (mine !== this.sent) return;
          this.answered = { key, answer };
          this.changed();
        },
        () => {
          if (mine === this.sent) this.changed();
        },
      );
    }, MARKS_DELAY_MS);
    this.changed();
  }

  /** The answer for the request of the current input, or null. */
  current(): MarksAnswer | null {
    return this.answered && this.answered.key === this.key ? this.answered.answer : null;
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.sent++;
  }
}

// ---- the belt ------------------------------------------------------------------------

export interface BeltBar {
  label: string;
  count: number;
  target: number | null;
  done: boolean;
}

/** Today's count per own reference; a code that does not begin with its program is shown after it. */
export function beltBars(activation: Progress[]): BeltBar[] {
  return activation.map((p) => ({
    label: p.code.toUpperCase().startsWith(p.program.toUpperCase()) ? p.code : `${p.program} ${p.code}`,
    count: p.count,
    target: p.target,
    done: p.target !== null && p.count >= p.target,
  }));
}

// ---- the gains panel -----------------------------------------------------------------

interface CardRules {
  name: string;
  role?: string;
  reference_program?: string | null;
  filter?: { confirmed_only?: boolean; credit?: string[] };
}
interface Card {
  digest: string;
  station_callsign: string;
  rules: CardRules;
  last_result?: {
    evaluation?: { score?: number; target?: number | null };
    target?: number | null;
    confirmed_score?: number | null;
    worked_score?: number | null;
  } | null;
}

export interface GainRow {
  key: string;
  name: string;
  title: string[];
  verdict: string | null;
  codes: string;
  standing: string;
  plus: boolean;
  segments: { counted: number; other: number; waiting: number; own: number };
}

const VERDICTS: Record<string, string> = {
  new: pl("Nowe w tym programie"),
  wait: pl("Program ma już to w logu; liczy się po potwierdzeniu"),
  done: pl("Program ma to już zaliczone"),
};
const CHANNELS: Record<string, string> = {
  card: pl("karta QSL"),
  lotw: "LoTW",
  eqsl: "eQSL",
  qrz: "QRZ",
  qsl_file: pl("plik QSL"),
};
const NEW_ONES: Record<string, string> = { GRID_BAND: pl("GRID/PASMO"), STREFA: pl("STREFA"), STAN: pl("STAN") };

export function newOneLabel(kind: string): string {
  return NEW_ONES[kind] ? translate(NEW_ONES[kind]) : kind;
}

/** The rows of the gains panel and the one folded line of the programs this contact does not concern. */
export function gainRows(answer: MarksAnswer | null, call: string, entered: Reference[]): { rows: GainRow[]; folded: string | null; heading: string } {
  const asks = call.trim().length >= 3;
  const cards = ((answer?.programs ?? []) as Card[]).filter((c) => c.rules.role !== "activator");
  const rows: GainRow[] = [];
  const none: string[] = [];
  for (const c of cards) {
    const name = c.rules.reference_program || c.rules.name;
    const verdict = asks ? answer?.gains.find((g) => g.digest === c.digest && g.station === c.station_callsign)?.gain ?? null : null;
    if (verdict === "none") {
      none.push(name);
      continue;
    }
    const r = c.last_result;
    const credited = r?.evaluation?.score ?? 0;
    const confirmed = Math.max(credited, r?.confirmed_score ?? credited);
    const worked = Math.max(confirmed, r?.worked_score ?? 0);
    const only = c.rules.filter?.confirmed_only === true;
    const other = only ? confirmed - credited : 0;
    const waiting = only ? worked - confirmed : 0;
    const own = verdict === "new" ? 1 : 0;
    // The report carries the target beside its evaluation.
    const target = r?.target ?? r?.evaluation?.target ?? null;
    const scale = Math.max(target ?? 0, credited + other + waiting + own, 1);
    const title = [c.rules.name];
    if (verdict && VERDICTS[verdict]) title.push(translate(VERDICTS[verdict]));
    const credit = c.rules.filter?.credit ?? [];
    if (only && credit.length)
      title.push(translate("Program zalicza tylko potwierdzenia: {0}.", { 0: credit.map((ch) => (CHANNELS[ch] ? translate(CHANNELS[ch]) : ch)).join(", ") }));
    rows.push({
      key: `${c.digest}:${c.station_callsign}`,
      name,
      title,
      verdict,
      codes: entered
        .filter((e) => e.side === "remote" && e.program.toLowerCase() === name.toLowerCase())
        .map((e) => e.code)
        .join(", "),
      standing: !r ? "—" : target !== null && target !== undefined ? `${credited}/${target}` : String(credited),
      plus: verdict === "new",
      segments: r
        ? { counted: credited / scale, other: other / scale, waiting: waiting / scale, own: own / scale }
        : { counted: 0, other: 0, waiting: 0, own: own / scale },
    });
  }
  const fresh = rows.filter((r) => r.verdict === "new").length;
  const heading =
    translate("Ta łączność daje") + (fresh === 0 ? "" : " " + (fresh === 1 ? translate("1 nowe") : translate("{0} nowe", { 0: fresh })));
  const folded = none.length ? `${none.join(" · ")} — ${translate("nie dotyczy tej łączności")}` : null;
  return { rows, folded, heading };
}
