// Export packages read by programs that share none of our code: adif-parser-ts
// and tcadif read the ADIF files, Python's json and hashlib check the manifest's
// key order and every digest, and python3-nacl verifies the signed pack that
// python3-nacl itself signed. The back end is kelvorn-adif-interop, publishing
// two packages from a real logbook of about 200 contacts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

const require = createRequire(import.meta.url);
const { AdifParser } = require("adif-parser-ts");
const { ADIF } = require("tcadif");

const tool = process.env.KELVORN_ADIF_TOOL;
if (!tool) throw new Error("KELVORN_ADIF_TOOL names the kelvorn-adif-interop program");
const work = mkdtempSync(join(tmpdir(), "kelvorn-export-interop-"));
after(() => rmSync(work, { recursive: true, force: true }));

const REFERENCE_YAML =
  "format: vizeroz/2\nid: interop.refs\nname: Refs\nversion: 3\nrole: activator\nreference_program: POTA\n" +
  "reference_format:\n  example: SP-0001\n  pattern: '^[A-Z]{2}-[0-9]{4}$'\n" +
  "exports:\n  - id: by-reference\n    name: Reference split\n    format: adif\n" +
  "    group_by: [station_call, local_reference, utc_date]\n    required_fields: [CALL, MY_POTA_REF]\n";
const SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

function python(script, input) {
  return execFileSync("/usr/bin/python3", ["-c", script], { input, encoding: "utf8" });
}

// The body as our canonical writer gives it, signed by python3-nacl over
// "kelvorn/vizeroz/2", a zero byte and that body.
function signedPack() {
  const yamlFile = join(work, "refs.yaml");
  writeFileSync(yamlFile, REFERENCE_YAML);
  const body = execFileSync(tool, ["pack-body", yamlFile], { encoding: "utf8" });
  const signed = JSON.parse(
    python(
      `import sys, json, nacl.signing
key = nacl.signing.SigningKey(bytes.fromhex("${SECRET}"))
body = sys.stdin.buffer.read()
sig = key.sign(b"kelvorn/vizeroz/2" + b"\\x00" + body).signature
print(json.dumps({"signer": key.verify_key.encode().hex(), "signature": sig.hex()}))`,
      body,
    ),
  );
  const file = join(work, "signed.json");
  writeFileSync(file, `{"body":${body},"signer":"${signed.signer}","signature":"${signed.signature}"}`);
  return { file, signer: signed.signer };
}

const { file: signedFile, signer } = signedPack();
const byActivity = join(work, "by-activity");
const byReference = join(work, "by-reference");
const contacts = JSON.parse(execFileSync(tool, ["package", join(work, "log"), byActivity, byReference, signedFile], { encoding: "utf8" }));

const utf8 = (s) => Buffer.from(s, "latin1").toString("utf8");
function adifFiles(folder) {
  const manifest = JSON.parse(readFileSync(join(folder, "manifest.json"), "utf8"));
  return { manifest, files: manifest.files.map((f) => ({ entry: f, bytes: readFileSync(join(folder, f.name)) })) };
}

test("adif-parser-ts reads every file: the counts, the fields, no own fields, only the file's code", () => {
  for (const folder of [byActivity, byReference]) {
    const { manifest, files } = adifFiles(folder);
    assert.deepEqual(readdirSync(folder).sort(), [...manifest.files.map((f) => f.name), "manifest.json", "rules.json"].sort());
    for (const { entry, bytes } of files) {
      const parsed = AdifParser.parseAdi(bytes.toString("latin1"));
      assert.equal(parsed.records.length, entry.records, entry.name);
      parsed.records.forEach((r, i) => {
        const q = contacts[entry.source_ids[i]];
        assert.ok(q, entry.source_ids[i]);
        assert.equal(r.call, q.call);
        assert.equal(r.station_callsign, q.station_callsign);
        assert.equal(r.band, q.band);
        assert.equal(r.mode, q.mode);
        assert.equal(r.qso_date, q.start_utc.slice(0, 10).replaceAll("-", ""));
        assert.equal(utf8(r.comment ?? ""), q.comment);
        assert.ok(!Object.keys(r).some((k) => k.startsWith("app_kelvorn_")), JSON.stringify(r));
        if (folder === byReference) assert.equal(r.my_pota_ref, entry.group[1], entry.name);
      });
    }
  }
  // The contact with two codes is in two files.
  const { files } = adifFiles(byReference);
  const twice = Object.entries(contacts).find(([, q]) => q.references.filter((r) => r.program === "POTA").length === 2)[0];
  assert.equal(files.filter((f) => f.entry.source_ids.includes(twice)).length, 2);
});

test("tcadif reads the ASCII-only station's files with every standard field", () => {
  const { files } = adifFiles(byActivity);
  const ascii = files.filter((f) => f.entry.group[0] === "SP5XYZ");
  assert.ok(ascii.length > 0);
  for (const { entry, bytes } of ascii) {
    const parsed = ADIF.parse(bytes.toString("utf8")).toObject();
    assert.equal(parsed.qsos.length, entry.records, entry.name);
    parsed.qsos.forEach((r, i) => {
      const q = contacts[entry.source_ids[i]];
      assert.equal(r.CALL, q.call);
      assert.equal(r.STATION_CALLSIGN, q.station_callsign);
      assert.equal(r.OPERATOR, q.operator);
      assert.equal(r.BAND.toLowerCase(), q.band);  // tcadif writes enumerations upper-cased
      assert.equal(r.MODE, q.mode);
      assert.equal(r.RST_SENT, q.rst_sent);
      assert.equal(r.COMMENT, q.comment);
      assert.equal(r.NAME, q.fields.NAME);
    });
  }
});

test("Python finds the manifest keys in order and every digest over the canonical forms", () => {
  for (const [folder, signed] of [[byActivity, false], [byReference, true]]) {
    const out = python(
      `import sys, json, hashlib, os
import nacl.signing
folder, signed, signer = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
def canonical(v): return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
def sha(b): return hashlib.sha256(b).hexdigest()
m = json.load(open(os.path.join(folder, "manifest.json"), encoding="utf-8"))
rules = json.load(open(os.path.join(folder, "rules.json"), encoding="utf-8"))
keys = ["format","id","collection","created_at","engine","rule_digest","rule_source_digest","trust","recipe","selection","input_digest","sources","files","issues","excluded","ready"]
assert list(m.keys()) == keys, list(m.keys())
assert list(m["selection"].keys()) == ["station_callsign","activity_ids","qso_ids","filter"]
for f in m["files"]:
    assert sha(open(os.path.join(folder, f["name"]), "rb").read()) == f["digest"], f["name"]
assert sha(canonical(rules)) == m["rule_source_digest"]
assert sha(canonical(m["sources"])) == m["input_digest"]
if signed:
    assert sha(canonical(rules["pack"]["body"])) == m["rule_digest"]
    assert rules["pack"]["signer"] == signer and m["trust"] == "explicitly trusted publisher: " + signer
    nacl.signing.VerifyKey(bytes.fromhex(rules["pack"]["signer"])).verify(
        b"kelvorn/vizeroz/2" + b"\\x00" + canonical(rules["pack"]["body"]), bytes.fromhex(rules["pack"]["signature"]))
else:
    assert rules["kind"] == "yaml" and m["trust"] == "local definition explicitly selected by operator"
print("ok", len(m["files"]), len(m["sources"]))`.replaceAll("sys.argv[1]", JSON.stringify(folder)).replaceAll("sys.argv[2] == \"1\"", signed ? "True" : "False").replaceAll("sys.argv[3]", JSON.stringify(signer)),
      "",
    );
    assert.match(out, /^ok \d+ \d+/, out);
  }
});
