// The log's table: one row per contact with its marks of new and confirmed,
// a click to open it and, on the log itself, a box to check it.
import { translate } from "../i18n";
import type { QsoView, RowsView } from "../types";
import { anyQso } from "../types";
import { frequencyText } from "../bands";
import { CountryLabel } from "../app/Country";
import { channelLetter, channelName, confirmedBy, confirmedTitle, type Channel } from "./confirmed";
import { modeText } from "./form";

export interface LogTableProps {
  rowPage: "active" | "trash" | "conflicts";
  shownTab: string;
  rows: QsoView[];
  data: RowsView | null;
  selected: string | null;
  setSelected: (id: string) => void;
  panelOpen: boolean;
  checked: Set<string>;
  setChecked: (checked: Set<string>) => void;
}

export function LogTable(props: LogTableProps) {
  const { shownTab, rows, data, selected, setSelected, panelOpen, checked, setChecked } = props;
  return (
    <table class="log-table" hidden={shownTab !== "list"}>
      <thead>
        <tr>
          {props.rowPage === "active" && <th aria-label={translate("Zaznacz")} />}
          <th>{translate("Czas UTC")}</th>
          <th>{translate("Znak")}</th>
          <th>{translate("Pasmo")}</th>
          <th>{translate("Emisja")}</th>
          <th>MHz</th>
          <th>RST</th>
          <th>{translate("Imię")}</th>
          <th>{translate("Kraj")}</th>
          <th title={translate("Potwierdzenia")}>{translate("Potw.")}</th>
          <th>{translate("Uwagi")}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => {
          const q = anyQso(r, data?.remembered);
          return (
            <tr
              key={r.id}
              data-id={r.id}
              class={`${r.id === selected ? "selected" : ""} ${r.conflict ? "conflict" : ""}`}
              onClick={() => {
                if (panelOpen && selected !== r.id) return;
                setSelected(r.id);
              }}
            >
              {props.rowPage === "active" && (
                <td onClick={(e) => e.stopPropagation()}>
                  <input
                    type="checkbox"
                    aria-label={translate("Zaznacz")}
                    checked={checked.has(r.id)}
                    onChange={(e) => {
                      const s = new Set(checked);
                      if ((e.target as HTMLInputElement).checked) s.add(r.id);
                      else s.delete(r.id);
                      setChecked(s);
                    }}
                  />
                </td>
              )}
              <td class="mono start">
                {/* A narrow list breaks a start between its day and its time, never inside either. */}
                {q ? (
                  <>
                    <span class="day">{q.start_utc.slice(0, 10)}</span> <span class="time">{q.start_utc.slice(11, 16)}</span>
                  </>
                ) : (
                  ""
                )}
              </td>
              <td class="mono call">
                {q?.call ?? ""}
                {data?.news?.[r.id]?.length ? <span class="mark new">{translate("nowe")}</span> : null}
              </td>
              <td>{q?.band ?? ""}</td>
              <td class="mode">{q ? modeText(q) : ""}</td>
              <td class="mono">{q?.frequency_hz ? frequencyText(q.frequency_hz) : ""}</td>
              <td class="mono">{q ? `${q.rst_sent ?? ""} ${q.rst_rcvd ?? ""}` : ""}</td>
              <td>{q?.fields?.NAME ?? ""}</td>
              <td>{q && <CountryLabel dxcc={q.fields?.DXCC} country={q.fields?.COUNTRY} />}</td>
              <td class="confirmed">
                <ConfirmedMarks channels={confirmedBy(q, data?.confirmations?.[r.id])} />
              </td>
              <td class="comment">{q?.comment ?? ""}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

/** A row's confirming channels, one letter each, named by their tooltips. */
function ConfirmedMarks(props: { channels: Channel[] }) {
  if (props.channels.length === 0) return null;
  return (
    <span class="confirmed-marks" title={confirmedTitle(props.channels)}>
      {props.channels.map((c) => (
        <span key={c} class={`qsl-mark ${c}`} title={channelName(c)} aria-label={channelName(c)}>
          {channelLetter(c)}
        </span>
      ))}
    </span>
  );
}
