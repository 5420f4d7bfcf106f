// The contact editor's form as plain values: read from a stored contact and
// written back over it, so every field the editor does not show goes back as
// it came.
import { frequencyText, parseFrequency } from "../bands";
import type { Qso } from "../types";
import { heldStart } from "../work/entry";

/** The mode with the submode where one is stored: "MFSK · FT4". */
/** A contact's start as the log writes it: "2024-01-01 23:58" (UTC, to the minute). */
export function startText(startUtc: string): string {
  return startUtc.slice(0, 16).replace("T", " ");
}

export function modeText(q: Qso): string {
  return q.submode ? `${q.mode} · ${q.submode}` : q.mode;
}

/** The fields the editor shows; everything else in the contact goes back as it came. */
export function editedQso(base: Qso, form: QsoForm): Qso {
  const q: Qso = JSON.parse(JSON.stringify(base));
  q.call = form.call;
  // Untouched, the stored time stays exactly as it was written.
  const shown = formOf(base);
  if (form.date !== shown.date || form.time !== shown.time) q.start_utc = heldStart(form.date.trim(), form.time.trim()) ?? q.start_utc;
  q.band = form.band;
  q.mode = form.mode;
  if (form.submode.trim()) q.submode = form.submode.trim();
  else delete q.submode;
  const hz = parseFrequency(form.freq);
  q.frequency_hz = form.freq.trim() === "" ? null : hz ?? q.frequency_hz;
  const opt = (k: "rst_sent" | "rst_rcvd" | "gridsquare", v: string) => {
    if (v) q[k] = v;
    else delete q[k];
  };
  opt("rst_sent", form.rst_sent);
  opt("rst_rcvd", form.rst_rcvd);
  opt("gridsquare", form.gridsquare);
  q.comment = form.comment;
  const fields = { ...(q.fields ?? {}) };
  const setField = (k: string, v: string) => {
    if (v.trim()) fields[k] = v;
    else delete fields[k];
  };
  setField("NAME", form.name);
  setField("QTH", form.qth);
  setField("COUNTRY", form.country);
  setField("DXCC", form.dxcc);
  if (Object.keys(fields).length) q.fields = fields;
  else delete q.fields;
  return q;
}

export interface QsoForm {
  call: string;
  /** The start as the entry form shows it: 2026-09-11 and 14:09:58, in UTC. */
  date: string;
  time: string;
  band: string;
  mode: string;
  submode: string;
  freq: string;
  rst_sent: string;
  rst_rcvd: string;
  gridsquare: string;
  name: string;
  qth: string;
  country: string;
  dxcc: string;
  comment: string;
}
export function formOf(q: Qso): QsoForm {
  return {
    call: q.call,
    date: q.start_utc.slice(0, 10),
    time: q.start_utc.slice(11, 19),
    band: q.band,
    mode: q.mode,
    submode: q.submode ?? "",
    freq: q.frequency_hz ? frequencyText(q.frequency_hz) : "",
    rst_sent: q.rst_sent ?? "",
    rst_rcvd: q.rst_rcvd ?? "",
    gridsquare: q.gridsquare ?? "",
    name: q.fields?.NAME ?? "",
    qth: q.fields?.QTH ?? "",
    country: q.fields?.COUNTRY ?? "",
    dxcc: q.fields?.DXCC ?? "",
    comment: q.comment,
  };
}
