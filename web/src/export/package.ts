// What the export packages page sends and reads: the built-in recipe texts,
// the UTC dates of the range, the program recipes of the snapshot, the request
// of prepare_export and the manifest it answers.

/** The neutral recipes, byte for byte: the rule-source digest covers the exact text. */
export const NEUTRAL_YAML =
  "# Built-in neutral ADIF recipes. No program eligibility or upload is implied.\n" +
  "format: vizeroz/2\n" +
  "id: kelvorn.adif\n" +
  "name: Eksport ADIF\n" +
  "version: 1\n" +
  "role: participant\n" +
  "exports:\n" +
  "  - id: by-station\n" +
  "    name: Według znaku nadawanego\n" +
  "    format: adif\n" +
  "    group_by: [station_call]\n" +
  "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n" +
  "  - id: by-activity\n" +
  "    name: Według aktywności i daty UTC\n" +
  "    format: adif\n" +
  "    group_by: [station_call, activity, utc_date]\n" +
  "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n";

/** The example reference recipe, byte for byte. */
export const REFERENCE_YAML =
  "# Export-shape example, NOT official POTA rules or an eligibility check.\n" +
  "format: vizeroz/2\n" +
  "id: example.reference-export\n" +
  "name: Referencje POTA — szablon podziału ADIF\n" +
  "version: 2\n" +
  "role: activator\n" +
  "reference_program: POTA\n" +
  "# Kod parku: prefiks od 1 do 4 znaków i numer cztero- lub pięciocyfrowy,\n" +
  "# np. US-1234. Szablon poglądowy, nie lista parków organizatora.\n" +
  "reference_format:\n" +
  "  example: US-1234\n" +
  "  pattern: '^[A-Z0-9]{1,4}-[0-9]{4,5}$'\n" +
  "exports:\n" +
  "  - id: by-reference\n" +
  "    name: Według znaku, referencji i daty UTC\n" +
  "    format: adif\n" +
  "    group_by: [station_call, local_reference, utc_date]\n" +
  "    required_fields: [CALL, STATION_CALLSIGN, OPERATOR, BAND, MODE, MY_GRIDSQUARE, RST_SENT, RST_RCVD]\n";

export const TEXT_MAX = 65536;
export const RECIPE_MAX = 64;
export const KEY_MAX = 64;
export const CALL_MAX = 32;

/**
 * A range bound typed as YYYY-MM-DD with an optional " HH:MM" or "THH:MM",
 * read as UTC. "" when empty, null when it is no real date and time.
 */
export function utcInstant(text: string): string | null | "" {
  const t = text.trim();
  if (t === "") return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?$/.exec(t);
  if (!m) return null;
  const [year, month, day, hour, minute] = [m[1], m[2], m[3], m[4] ?? "0", m[5] ?? "0"].map(Number);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return null;
  // Date.UTC would take the years 0–99 as 1900–1999.
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, 0, 0);
  if (d.getUTCFullYear() !== year || d.getUTCMonth() !== month - 1 || d.getUTCDate() !== day) return null;
  return d.toISOString();
}

/**
 * Whether JSON text holds an integer that JSON.parse would round (beyond
 * 2^53 − 1): such a pack would be sent changed and fail its signature.
 */
export function hasUnsafeInteger(text: string): boolean {
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      i++;
      while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
      i++;
      continue;
    }
    if (c === "-" || (c >= "0" && c <= "9")) {
      const m = /^-?\d+(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
      if (!m) {
        i++;
        continue;
      }
      if (m[1] === undefined && m[2] === undefined) {
        const digits = m[0].replace("-", "");
        if (digits.length >= 16 && BigInt(digits) > BigInt(Number.MAX_SAFE_INTEGER)) return true;
      }
      i += m[0].length;
      continue;
    }
    i++;
  }
  return false;
}

export interface ProgramRecipe {
  /** The option's value: program digest, station and recipe id. */
  key: string;
  label: string;
  recipe: string;
  required: string[];
  pack: unknown;
  signer: string;
  /** The signature text: a new one clears the preview. */
  signature: string;
}

/** One option per export recipe of every signed program of the snapshot. */
export function programRecipes(programs: unknown[] | undefined): ProgramRecipe[] {
  const out: ProgramRecipe[] = [];
  for (const p of programs ?? []) {
    if (p === null || typeof p !== "object") continue;
    const program = p as {
      digest?: unknown;
      station_callsign?: unknown;
      signed?: { body?: { name?: unknown; exports?: unknown }; signer?: unknown; signature?: unknown } | null;
    };
    const signed = program.signed;
    if (!signed || typeof signed !== "object" || typeof signed.signer !== "string") continue;
    const name = typeof signed.body?.name === "string" ? signed.body.name : "";
    const exports = Array.isArray(signed.body?.exports) ? signed.body!.exports : [];
    for (const e of exports as unknown[]) {
      if (e === null || typeof e !== "object") continue;
      const recipe = e as { id?: unknown; name?: unknown; required_fields?: unknown };
      if (typeof recipe.id !== "string") continue;
      out.push({
        key: `program:${String(program.digest)}:${String(program.station_callsign)}:${recipe.id}`,
        label: `${name} · ${typeof recipe.name === "string" ? recipe.name : recipe.id}`,
        recipe: recipe.id,
        required: Array.isArray(recipe.required_fields)
          ? recipe.required_fields.filter((f): f is string => typeof f === "string")
          : [],
        pack: signed,
        signer: signed.signer,
        signature: typeof signed.signature === "string" ? signed.signature : "",
      });
    }
  }
  return out;
}

export interface ExportIssue {
  id: string;
  call: string;
  reason: string;
}
export interface ExportFile {
  name: string;
  group: string[];
  records: number;
}
export interface Manifest {
  id: string;
  ready: boolean;
  sources: unknown[];
  files: ExportFile[];
  issues: ExportIssue[];
  excluded: number;
  rule_digest: string;
  created_at: string;
}

export const ISSUES_SHOWN = 20;
