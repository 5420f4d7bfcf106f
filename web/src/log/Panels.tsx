// The log's side panel: the correction of a contact in the log, and the record
// of one in the trash or in conflict, with its restore, its versions and its
// removal for good.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate } from "../i18n";
import type { ShellApi } from "../shell-api";
import type { Qso, QsoView } from "../types";
import { currentQso, heads } from "../types";
import { useArmed } from "../app/frames";
import { ContactEditor } from "./ContactEditor";
import { startText } from "./form";
import { versionDifferences, type Difference } from "./differences";

export function CorrectionPanel(props: {
  api: ShellApi;
  row: QsoView;
  closeRequest: number;
  onKeepEditing: () => void;
  onClose: () => void;
  trashToast: (ids: string[], label: string) => void;
}) {
  const { api, row } = props;
  const q = currentQso(row)!;
  return (
    <ContactEditor
      base={q}
      busy={api.busy}
      title={translate("Edytuj łączność")}
      closeRequest={props.closeRequest}
      onKeepEditing={props.onKeepEditing}
      onCancel={props.onClose}
      onSave={async (edited) => {
        await api.quiet({ command: "save", id: row.id, qso: edited, expected_heads: heads(row), restore: false });
        props.onClose();
      }}
      extra={
        <button
          type="button"
          class="danger"
          disabled={api.busy}
          onClick={async () => {
            try {
              await api.quiet({ command: "delete", id: row.id, expected_heads: heads(row) });
              props.trashToast([row.id], q.call || "1");
              props.onClose();
            } catch {
              /* the gate's refusal leaves the panel as it is */
            }
          }}
        >
          {translate("Do kosza")}
        </button>
      }
    />
  );
}

export function RecordPanel(props: {
  api: ShellApi;
  row: QsoView;
  remembered?: Qso;
  closeRequest: number;
  onKeepEditing: () => void;
  onClose: () => void;
  trashToast: (ids: string[], label: string) => void;
}) {
  const { api, row } = props;
  const [editing, setEditing] = useState<Qso | null>(null);
  const [armed, setArmed] = useArmed();
  const first = useRef(props.closeRequest);
  useEffect(() => {
    if (!editing && props.closeRequest !== first.current) props.onClose();
  }, [props.closeRequest]);
  const title = row.conflict ? translate("Rozwiąż konflikt QSO") : row.deleted ? translate("Przywróć łączność") : translate("Edytuj łączność");
  const variants = row.variants.map((v) => ({ v, q: v.change.kind === "put" || v.change.kind === "restore" ? v.change.qso : undefined }));
  if (editing) {
    return (
      <ContactEditor
        base={editing}
        busy={api.busy}
        title={title}
        unsaved={row.deleted}
        closeRequest={props.closeRequest}
        onKeepEditing={props.onKeepEditing}
        onCancel={() => {
          setEditing(null);
          props.onClose();
        }}
        onSave={async (edited) => {
          await api.quiet({ command: "save", id: row.id, qso: edited, expected_heads: heads(row), restore: row.deleted });
          setEditing(null);
          props.onClose();
        }}
      />
    );
  }
  const shown = props.remembered ?? variants.find((x) => x.q)?.q;
  const differences = row.conflict ? versionDifferences(variants.map((x) => x.q)) : [];
  const alike = row.conflict && differences.length === 0 && variants.filter((x) => x.q).length > 1;
  return (
    <div class="record-panel">
      <h2>{title}</h2>
      {row.conflict ? (
        <ul class="variants">
          {variants.map(({ v, q }, i) => (
            <li key={v.head}>
              <div>
                <b class="mono">{q?.call ?? translate("(usunięcie)")}</b> {q ? `${startText(q.start_utc)} ${q.band} ${q.mode}` : ""}
              </div>
              <div class="muted mono">
                {translate("Urządzenie")}: {api.snapshot.devices?.find((d) => d.device.id === v.author)?.device.name ?? v.author.slice(0, 8)} ·{" "}
                {translate("Wersja {0}", { 0: i + 1 })}
              </div>
              {q && <VersionDifferences differences={differences} index={i} />}
              {q && (
                <button type="button" class="small" onClick={() => setEditing(q)}>
                  {translate("Zacznij od tej wersji")}
                </button>
              )}
            </li>
          ))}
          {alike && <p class="muted">{translate("Pola łączności są we wszystkich wersjach takie same.")}</p>}
        </ul>
      ) : (
        shown && (
          <dl class="record">
            <dt>{translate("Znak")}</dt>
            <dd class="mono">{shown.call}</dd>
            <dt>{translate("Czas UTC")}</dt>
            <dd class="mono">{startText(shown.start_utc)}</dd>
            <dt>{translate("Pasmo")}</dt>
            <dd>
              {shown.band} {shown.mode}
            </dd>
            <dt>{translate("Uwagi")}</dt>
            <dd>{shown.comment}</dd>
          </dl>
        )
      )}
      <div class="row">
        {row.deleted && shown && (
          <button type="button" class="primary" disabled={api.busy} onClick={() => setEditing(shown)}>
            {translate("Przywróć")}
          </button>
        )}
        {!row.deleted && !row.conflict && (
          <button
            type="button"
            disabled={api.busy}
            onClick={async () => {
              try {
                await api.run({ command: "delete", id: row.id, expected_heads: heads(row) });
                props.onClose();
                props.trashToast([row.id], shown?.call || "1");
              } catch {
                /* shown by the gate */
              }
            }}
          >
            {translate("Do kosza")}
          </button>
        )}
        <button
          type="button"
          class={armed ? "danger" : ""}
          disabled={api.busy}
          onClick={async () => {
            if (!armed) return setArmed(true);
            setArmed(false);
            try {
              await api.run({ command: "purge", id: row.id, expected_heads: heads(row) });
              props.onClose();
              api.notice(translate("Usunięto na zawsze, także z pozostałych urządzeń."));
            } catch {
              /* shown by the gate */
            }
          }}
        >
          {armed ? translate("Usunąć na zawsze? Kliknij jeszcze raz") : translate("Usuń na zawsze")}
        </button>
        <span class="grow" />
        <button type="button" onClick={props.onClose}>
          {translate("Zamknij")}
        </button>
      </div>
    </div>
  );
}

/** Under one version: each field the versions differ in, this version's value first, then the others'. */
function VersionDifferences(props: { differences: Difference[]; index: number }) {
  const { differences, index } = props;
  if (differences.length === 0) return null;
  const blank = (v: string | null) => v || "—";
  return (
    <dl class="variant-differences">
      {differences.map((d) => (
        <div key={d.label} class="variant-difference">
          <dt>{translate(d.label)}</dt>
          <dd class="this-version">{blank(d.values[index])}</dd>
          {d.values.map((v, j) =>
            j === index || v === null ? null : (
              <dd key={j} class="other-version muted">
                {translate("Wersja {0}", { 0: j + 1 })}: {blank(v)}
              </dd>
            ),
          )}
        </div>
      ))}
    </dl>
  );
}
