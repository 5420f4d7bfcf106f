// The context column's program gains: what the contact being typed brings each
// program, with the program's standing split into counted, another channel,
// waiting and this contact. It reads the entry form's one marks answer.
import { translate } from "../i18n";
import type { Reference } from "../types";
import { gainRows, newOneLabel, type MarksAnswer } from "./marks";

const ICONS: Record<string, string> = { new: "★", wait: "⧗", done: "✓" };

export function GainsPanel(props: { answer: MarksAnswer | null; call: string; references: Reference[]; openProgram?: (key: string) => void }) {
  const { rows, folded, heading } = gainRows(props.answer, props.call, props.references);
  const newOnes = props.call.trim().length >= 3 ? props.answer?.new_ones ?? [] : [];
  if (!rows.length && !folded && !newOnes.length) return null;
  const pct = (x: number) => `${Math.round(x * 1000) / 10}%`;
  return (
    <section class="gains" aria-label={translate("Ta łączność daje")}>
      <h3>{heading}</h3>
      {newOnes.length > 0 && (
        <p class="new-ones">
          {translate("Nowe w dzienniku")}{" "}
          {newOnes.map((k) => (
            <span key={k} class="mark new-one">
              ★ {newOneLabel(k)}
            </span>
          ))}
        </p>
      )}
      <ul>
        {rows.map((r) => (
          <li key={r.key}>
            <button type="button" class="gain-row" data-verdict={r.verdict ?? ""} title={r.title.join("\n")} onClick={() => props.openProgram?.(r.key)}>
              <span class="gain-icon" aria-hidden="true">
                {r.verdict ? ICONS[r.verdict] ?? "·" : "·"}
              </span>
              <span class="gain-name">{r.name}</span>
              {r.codes && <span class="mono gain-codes">{r.codes}</span>}
              {r.plus && <span class="gain-plus">+1</span>}
              <span class="mono gain-standing">{r.standing}</span>
              <span class="gain-bar" aria-hidden="true">
                <span class="counted" style={{ width: pct(r.segments.counted) }} />
                <span class="other" style={{ width: pct(r.segments.other) }} />
                <span class="waiting" style={{ width: pct(r.segments.waiting) }} />
                <span class="own" style={{ width: pct(r.segments.own) }} />
              </span>
            </button>
          </li>
        ))}
      </ul>
      {folded && <p class="muted gains-folded">{folded}</p>}
      <p class="gain-legend muted">
        <span class="counted">{translate("zaliczone")}</span> <span class="other">{translate("innym kanałem")}</span> <span class="waiting">{translate("czeka")}</span>{" "}
        <span class="own">{translate("ta łączność")}</span>
      </p>
    </section>
  );
}
