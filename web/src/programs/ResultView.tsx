// A report as the Programs page shows it: the score against the threshold,
// the three numbers of a confirmed-only program, the bands and the details.
import { pl, translate } from "../i18n";
import { Bar, unitOf } from "./Widgets";
import { bandOrder, reasonText, threeNumbers, type Program, type Report } from "./page";

const CHANNELS: Record<string, string> = { card: pl("karta QSL"), lotw: "LoTW", eqsl: "eQSL", qrz: "QRZ", qsl_file: pl("plik QSL") };
const channelName = (c: string) => (CHANNELS[c] ? translate(CHANNELS[c]) : c);

/** The result view of a report: the score, the bands and the details. */
export function ResultView(props: { rules: Program["rules"]; report: Report }) {
  const { rules, report: r } = props;
  const n = threeNumbers(r);
  const unit = unitOf(rules);
  const target = r.target ?? 0;
  const activator = rules.role === "activator";
  const confirmedOnly = rules.filter?.confirmed_only === true;
  const credit = rules.filter?.credit ?? [];
  const bands = [...(r.bands ?? [])].sort((a, b) => bandOrder(a.band, b.band));
  const exclusions = Object.entries(r.exclusions ?? {});
  return (
    <div class="result-view">
      {activator || target === 0 ? (
        <p class="score">
          <strong>{n.credited}</strong> {unit}
        </p>
      ) : (
        <>
          <p class="score">
            <strong>{n.credited}</strong> / {target} {unit}
          </p>
          <Bar value={n.credited} max={target} />
          <p>{r.evaluation.achieved ? translate("Próg osiągnięty") : translate("Do progu brakuje: {0}.", { 0: r.evaluation.missing_score ?? 0 })}</p>
        </>
      )}
      {confirmedOnly && (
        <dl class="three-numbers">
          <dt>{translate("Zaliczalne")}</dt>
          <dd>
            {n.credited} · {credit.length ? credit.map(channelName).join(", ") : translate("każdy kanał")}
          </dd>
          <dt>{translate("Potwierdzone")}</dt>
          <dd>
            {n.confirmed} · {translate("dowolnym kanałem")}
          </dd>
          <dt>{translate("Pracowane")}</dt>
          <dd>
            {n.worked} · {unit}
          </dd>
        </dl>
      )}
      {r.evaluation.complete === false && <p class="note">{translate("Wynik niepełny: rozstrzygnij konflikty w dzienniku.")}</p>}
      {bands.length > 0 && (
        <section>
          <h4>{translate("Według pasm")}</h4>
          <ul class="band-results">
            {bands.map((b) => (
              <li key={b.band}>
                <span class="mono">{b.band}</span>
                <Bar value={b.score} max={target} />
                <span>
                  {b.score} {unit} · {b.qso_count} QSO
                  {confirmedOnly &&
                    (credit.length
                      ? translate(" · potwierdzone: {0} · pracowane: {1}", { 0: b.confirmed_score ?? b.score, 1: b.worked_score })
                      : translate(" · pracowane: {0}", { 0: b.worked_score }))}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <details>
        <summary>{translate("Szczegóły wyniku")}</summary>
        {exclusions.length > 0 && (
          <>
            <h4>{translate("Poza wynikiem")}</h4>
            <ul>
              {exclusions.map(([reason, count]) => (
                <li key={reason}>
                  {reasonText(reason)}: {count}
                </li>
              ))}
            </ul>
          </>
        )}
        {(r.entities ?? []).length > 0 && (
          <table class="entities">
            <thead>
              <tr>
                <th>{translate("Podmiot / klucz")}</th>
                <th>{translate("Znak")}</th>
                <th>{translate("Pasmo / emisja")}</th>
              </tr>
            </thead>
            <tbody>
              {(r.entities ?? []).map((e, i) => (
                <tr key={i}>
                  <td>{e.dxcc ?? ""}</td>
                  <td class="mono">{e.call}</td>
                  <td>
                    {e.band} {e.mode}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <p class="muted">{translate("Lokalne obliczenie, nie decyzja organizatora o przyznaniu dyplomu.")}</p>
      </details>
    </div>
  );
}
