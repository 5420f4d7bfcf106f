// The detail view's tabs of fields and directory, and of rules and author,
// with the author block the add dialog's check shows as well.
import { translate } from "../i18n";
import { entriesText, type CatalogSummary } from "./library";
import { EXCHANGE, periodText, roleText, type Card, type Program } from "./page";
import { unitOf } from "./Widgets";

export function FieldsTab(props: { card: Card; summary: CatalogSummary | null; dirProgram: string | null; openExport?: () => void }) {
  const rules = props.card.rules;
  const rows: [string, string][] = [];
  if (rules.field) rows.push([translate("Przy łączności"), `${rules.field.label} · ADIF ${rules.field.adif}`]);
  if (rules.reference_program) {
    rows.push([translate("Przy łączności"), `${rules.reference_program} ${translate("korespondenta")}`]);
    rows.push([translate("W ustawieniach stacji"), `${translate("Moja referencja")} ${rules.reference_program}`]);
  }
  if (rules.logging?.sent?.length) rows.push([translate("Wymiana nadana"), rules.logging.sent.map((s) => (EXCHANGE[s] ? translate(EXCHANGE[s]) : s)).join(", ")]);
  if (rules.logging) rows.push([translate("Wymiana zawodów"), `${rules.logging.exchange_label || translate("Odebrana wymiana")} · ${rules.logging.contest_id}`]);
  const exports = rules.exports ?? [];
  return (
    <div class="program-fields">
      <h4>{translate("Pola w Dzienniku")}</h4>
      {rows.length ? (
        <dl>{rows.flatMap(([k, v], i) => [<dt key={`k${i}`}>{k}</dt>, <dd key={`v${i}`}>{v}</dd>])}</dl>
      ) : (
        <p class="muted">{translate("Program liczy się ze wspólnych danych łączności i nie dodaje własnych pól.")}</p>
      )}
      {rules.reference_program && <p class="muted">{translate("Kilka kodów w jednym polu oddziel przecinkami.")}</p>}
      {!props.card.active && (rules.reference_program || rules.logging) && <p class="note">{translate("Pola pojawią się w Dzienniku po włączeniu programu na liście.")}</p>}
      {props.dirProgram && (
        <section class="directory-facts">
          <h4>{translate("Katalog referencji")}</h4>
          {props.summary ? (
            <dl>
              <dt>{translate("Katalog")}</dt>
              <dd>{props.summary.name}</dd>
              <dt>{translate("Pozycje")}</dt>
              <dd class="directory-entries">{entriesText(props.summary)}</dd>
              {props.summary.source && (
                <>
                  <dt>{translate("Źródło")}</dt>
                  <dd>{props.summary.source}</dd>
                </>
              )}
            </dl>
          ) : (
            <p class="muted">{translate("Nie wgrano katalogu — bez niego nie widać, czego brakuje. Wgrasz go ikoną katalogu w prawym górnym rogu.")}</p>
          )}
        </section>
      )}
      <section>
        <h4>{translate("Eksport")}</h4>
        {props.openExport && (
          <button type="button" class="small" onClick={props.openExport}>
            {translate("Przejdź do eksportu")}
          </button>
        )}
        {exports.length ? (
          <ul>
            {exports.map((e, i) => (
              <li key={i}>
                {e.name} · {e.required_fields?.length ? translate("Wymagane: {0}", { 0: e.required_fields.join(", ") }) : translate("Bez dodatkowych wymagań")}
              </li>
            ))}
          </ul>
        ) : (
          <p class="muted">{translate("Brak osobnego profilu — ogólny eksport ADIF zawiera wszystkie dane łączności.")}</p>
        )}
      </section>
    </div>
  );
}

export function AuthorBlock(props: { program: Program }) {
  const p = props.program;
  if (!p.signed) return <p class="note">{translate("Definicja bez podpisu — pola można włączyć dopiero po wgraniu podpisanej wersji autora.")}</p>;
  return (
    <dl class="author">
      <dt>{translate("Podpis")}</dt>
      <dd>{translate("✓ Poprawny")}</dd>
      <dt>{translate("Identyfikator")}</dt>
      <dd class="mono">{p.rules.id}</dd>
      <dt>{translate("Klucz autora")}</dt>
      <dd class="mono">{String(p.signed.signer ?? "")}</dd>
      <dd class="muted">{translate("Podpis potwierdza autora i nienaruszoną treść — nie jest zaliczeniem dyplomu.")}</dd>
    </dl>
  );
}

export function RulesTab(props: { card: Card }) {
  const rules = props.card.rules;
  const activator = rules.role === "activator";
  const min = rules.requirements?.minimum_score ?? 0;
  const unique = rules.requirements?.activation_unique_by ?? [];
  const threshold = activator
    ? unique.length === 1 && unique[0] === "remote_call"
      ? translate("{0} różnych stacji jednego dnia (UTC)", { 0: min })
      : translate("{0} QSO jednego dnia (UTC)", { 0: min })
    : `${min} ${unitOf(rules)}`;
  const notes = rules.presentation?.notes ?? [];
  return (
    <div class="program-rules">
      {rules.presentation?.description && <p>{rules.presentation.description}</p>}
      <h4>{translate("Co się liczy")}</h4>
      <dl>
        <dt>{translate("Rola")}</dt>
        <dd>{roleText(rules.role)}</dd>
        <dt>{activator ? translate("Próg aktywacji") : translate("Próg")}</dt>
        <dd>{threshold}</dd>
        <dt>{translate("Pasma")}</dt>
        <dd>{rules.filter?.bands?.length ? rules.filter.bands.join(", ") : translate("Wszystkie")}</dd>
        <dt>{translate("Emisje")}</dt>
        <dd>{rules.filter?.modes?.length ? rules.filter.modes.join(", ") : translate("Wszystkie")}</dd>
        <dt>{translate("Okres")}</dt>
        <dd>{periodText(rules.filter?.start_utc, rules.filter?.end_utc)}</dd>
        <dt>{translate("Potwierdzenie")}</dt>
        <dd>{rules.filter?.confirmed_only ? translate("Wymagane") : translate("Niewymagane")}</dd>
      </dl>
      <h4>{translate("Autor definicji")}</h4>
      <AuthorBlock program={props.card} />
      {notes.length > 0 && (
        <>
          <h4>{translate("Uwagi autora")}</h4>
          <ul>
            {notes.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
