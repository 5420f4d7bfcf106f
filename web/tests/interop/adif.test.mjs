// Our ADIF files against two independent readers and writers from npm, both
// ways: adif-parser-ts and tcadif read what the export writes, and what they
// write imports with every field. The back end is the test tool
// kelvorn-adif-interop (tests/app/tools), driving a real logbook.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

const require = createRequire(import.meta.url);
const { AdifParser, AdifFormatter } = require("adif-parser-ts");
const { ADIF } = require("tcadif");

const tool = process.env.KELVORN_ADIF_TOOL;
if (!tool) throw new Error("KELVORN_ADIF_TOOL names the kelvorn-adif-interop program");
const work = mkdtempSync(join(tmpdir(), "kelvorn-interop-"));
after(() => rmSync(work, { recursive: true, force: true }));
let folders = 0;

function backend(...args) {
  return JSON.parse(execFileSync(tool, args, { encoding: "utf8" }));
}
function exported(fixture) {
  const file = join(work, `${fixture}.adi`);
  const contacts = backend("export", join(work, `log${++folders}`), fixture, file);
  return { contacts, bytes: readFileSync(file) };
}
function imported(name, text) {
  const file = join(work, name);
  writeFileSync(file, text);
  return backend("import", join(work, `log${++folders}`), file);
}

// What each stored contact must show as ADIF fields (references aside).
function adifFields(q) {
  const f = {
    CALL: q.call,
    STATION_CALLSIGN: q.station_callsign,
    OPERATOR: q.operator,
    QSO_DATE: q.start_utc.slice(0, 10).replaceAll("-", ""),
    TIME_ON: q.start_utc.slice(11, 19).replaceAll(":", ""),
    BAND: q.band,
    MODE: q.mode,
    ...q.fields,
  };
  if (q.end_utc) {
    f.QSO_DATE_OFF = q.end_utc.slice(0, 10).replaceAll("-", "");
    f.TIME_OFF = q.end_utc.slice(11, 19).replaceAll(":", "");
  }
  if (q.submode) f.SUBMODE = q.submode;
  if (q.frequency_hz != null) f.FREQ = String(q.frequency_hz / 1e6);
  for (const key of ["rst_sent", "rst_rcvd", "comment"]) if (q[key]) f[key.toUpperCase()] = q[key];
  if (q.gridsquare) f.GRIDSQUARE = q.gridsquare;
  if (q.my_gridsquare) f.MY_GRIDSQUARE = q.my_gridsquare;
  return f;
}

test("adif-parser-ts reads every field of our export, its own fields and the header", () => {
  const { contacts, bytes } = exported("rich");
  // It counts lengths in string units: hand it the bytes as latin1 and take
  // each value back from UTF-8.
  const parsed = AdifParser.parseAdi(bytes.toString("latin1"));
  const utf8 = (s) => Buffer.from(s, "latin1").toString("utf8");
  assert.equal(parsed.header.adif_ver, "3.1.5");
  assert.equal(parsed.header.programid, "KELVorn");
  assert.match(parsed.header.created_timestamp, /^\d{8} \d{6}$/);
  assert.equal(utf8(parsed.header.text), "ADIF export from KELVorn");
  assert.equal(parsed.records.length, contacts.length);
  const byCall = new Map(parsed.records.map((r) => [utf8(r.call), r]));
  for (const q of contacts) {
    const record = byCall.get(q.call);
    assert.ok(record, q.call);
    for (const [name, value] of Object.entries(adifFields(q))) {
      assert.equal(utf8(record[name.toLowerCase()] ?? ""), value, `${q.call} ${name}`);
    }
  }
  const rich = byCall.get("DL1ABC");
  assert.equal(utf8(rich.comment), "Łódź <EOR> a<b\nsecond line");
  assert.equal(utf8(rich.app_kelvorn_activity_name), "Park Łęg");
  assert.equal(rich.pota_ref, "SP-0001");
  assert.equal(rich.my_sota_ref, "SP/BZ-001");
});

test("tcadif reads every standard field of an ASCII export", () => {
  const { contacts, bytes } = exported("ascii");
  const parsed = ADIF.parse(bytes.toString("utf8")).toObject();
  assert.equal(parsed.qsos.length, contacts.length);
  for (const q of contacts) {
    const record = parsed.qsos.find((r) => r.CALL === q.call);
    assert.ok(record, q.call);
    // It writes enumerations and locators in capitals.
    const capitals = new Set(["BAND", "GRIDSQUARE", "MY_GRIDSQUARE"]);
    for (const [name, value] of Object.entries(adifFields(q))) {
      const want = capitals.has(name) ? value.toUpperCase() : value;
      assert.equal(record[name], want, `${q.call} ${name}`);
    }
  }
});

// Fields a contact of the other program's file must come back with.
const OTHER = {
  CALL: "DL1ABC",
  QSO_DATE: "20240501",
  TIME_ON: "0905",
  BAND: "20m",
  MODE: "SSB",
  SUBMODE: "USB",
  FREQ: "14.2001",
  RST_SENT: "59",
  RST_RCVD: "57",
  GRIDSQUARE: "JO62QM",
  STATION_CALLSIGN: "SP5XYZ",
  OPERATOR: "SP5OP",
  NAME: "Hans",
  QTH: "Berlin",
  TX_PWR: "100",
  COMMENT: "tnx fer QSO",
};

function checkImported(answer, { band }) {
  assert.equal(answer.outcome.added, 1, JSON.stringify(answer.outcome));
  assert.deepEqual(answer.outcome.skipped, []);
  const [q] = answer.contacts;
  assert.equal(q.call, "DL1ABC");
  assert.equal(q.station_callsign, "SP5XYZ");
  assert.equal(q.operator, "SP5OP");
  assert.equal(q.start_utc, "2024-05-01T09:05:00Z");
  assert.equal(q.band, band);
  assert.equal(q.mode, "SSB");
  assert.equal(q.submode, "USB");
  assert.equal(q.frequency_hz, 14_200_100);
  assert.equal(q.rst_sent, "59");
  assert.equal(q.rst_rcvd, "57");
  assert.equal(q.gridsquare, "JO62qm");
  assert.equal(q.comment, "tnx fer QSO");
  assert.equal(q.fields.NAME, "Hans");
  assert.equal(q.fields.QTH, "Berlin");
  assert.equal(q.fields.TX_PWR, "100");
}

test("what adif-parser-ts writes imports with every field", () => {
  const records = [Object.fromEntries(Object.entries(OTHER).map(([k, v]) => [k.toLowerCase(), v]))];
  const text = AdifFormatter.formatAdi({ header: { adif_ver: "3.1.5", programid: "adif-parser-ts" }, records });
  // Lower-case tags, one field per line, blank lines, a free first line.
  assert.match(text, /<call:6>DL1ABC\n/);
  assert.match(text, /<eoh>\n\n/);
  checkImported(imported("parser.adi", text), { band: "20m" });
});

test("what tcadif writes imports with every field", () => {
  const text = new ADIF({ header: { ADIF_VER: "3.1.5" }, qsos: [OTHER] }).stringify();
  // Type indicators, an upper-case band, a 4-digit time.
  assert.match(text, /<BAND:3:E>20M/);
  assert.match(text, /<TIME_ON:4:T>0905/);
  checkImported(imported("tcadif.adi", text), { band: "20M" });
});
