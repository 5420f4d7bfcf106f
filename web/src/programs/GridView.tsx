// The grid of a program that counts values on bands: each cell confirmed,
// confirmed by another channel or waiting, and a click lists its contacts.
import { translate } from "../i18n";
import { CountryLabel } from "../app/Country";
import type { Program, Report } from "./page";

export function GridView(props: { report: Report; rules: Program["rules"]; showRows: (ids: string[], label: string) => void }) {
  const g = props.report.grid!;
  const credit = props.rules.filter?.credit ?? [];
  const name = props.rules.reference_program || props.rules.name.split(" · ")[0];
  if (!g.bands.length) return <p class="muted">{translate("Jeszcze żadnej łączności, która by się liczyła.")}</p>;
  const count = { confirmed: 0, other: 0, worked: 0, missing: 0 };
  for (const row of g.rows) {
    if (row.confirmed.length) count.confirmed++;
    else if (row.other?.length) count.other++;
    else if (row.worked.length) count.worked++;
    else count.missing++;
  }
  const contacts = (value: string, band: string) => g.contacts?.find((x) => x.value === value && x.band === band)?.ids ?? [];
  return (
    <section class="grid">
      <h4>{translate("{0} na pasmach", { 0: g.label })}</h4>
      <p class="muted">
        {credit.length
          ? translate("Zaliczalne: {0} · potwierdzone innym kanałem: {1} · czeka na potwierdzenie: {2} · brak: {3}", { 0: count.confirmed, 1: count.other, 2: count.worked, 3: count.missing })
          : translate("Potwierdzone: {0} · czeka na potwierdzenie: {1} · brak: {2}", { 0: count.confirmed, 1: count.worked, 2: count.missing })}
      </p>
      <table>
        <thead>
          <tr>
            <th />
            {g.bands.map((b) => (
              <th key={b}>{b.replace(/m$/, "")}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {g.rows.map((row) => (
            <tr key={row.value}>
              <th>{g.dxcc ? <CountryLabel dxcc={row.value} country={row.value} /> : row.value}</th>
              {g.bands.map((b) => {
                const mark = row.confirmed.includes(b) ? "confirmed" : row.other?.includes(b) ? "other" : row.worked.includes(b) ? "worked" : "";
                const stateText =
                  mark === "confirmed"
                    ? credit.length
                      ? translate("zaliczalne")
                      : translate("potwierdzone")
                    : mark === "other"
                      ? translate("potwierdzone innym kanałem")
                      : mark === "worked"
                        ? translate("pracowane, czeka na potwierdzenie")
                        : "—";
                const ids = contacts(row.value, b);
                const title = `${row.value} · ${b}: ${stateText}${ids.length ? ` · ${translate("{0} QSO", { 0: ids.length })}` : ""}`;
                return (
                  <td key={b} class={`cell ${mark}`} title={title}>
                    {ids.length ? (
                      <button type="button" class="cell-button" aria-label={title} onClick={() => props.showRows(ids, `${name} · ${row.value} · ${b}`)}>
                        {mark ? "●" : "·"}
                      </button>
                    ) : mark ? (
                      "●"
                    ) : (
                      ""
                    )}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
