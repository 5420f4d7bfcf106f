// The Programs page in the real window, end to end: the test host serves, as
// programs.test, an index with one award program signed in this run's keyring
// (reference program PGA) and a PGA directory of three entries. The operator
// adds the program from its template file (signing it with this computer's
// key), switches it on, downloads the directory, logs a contact with two PGA
// references, and loads a four-entry directory from a file. The screen tests'
// stand-in fixtures are compared key by key with this run's real answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Session, folders, makeCa, startHost, startKeyring } from "./harness.mjs";
import { ARTIFACTS, Page, eventually, request } from "./page.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const PRODUCT = process.env.KELVORN_PRODUCT;
const here = dirname(fileURLToPath(import.meta.url));
const FIXTURES = JSON.parse(readFileSync(join(here, "../../../web/tests/screens/programs-fixtures.json"), "utf8"));

const TEMPLATE = `format: vizeroz/3
id: test.pga
name: Polish Gardens Award
version: 1
role: hunter
reference_program: PGA
reference_format:
  example: SP-0001
  pattern: "^SP-[0-9]{4}$"
scoring:
  points: 1
  unique_by:
    - remote_reference
requirements:
  minimum_score: 3
`;

function directory(version, codes) {
  return (
    `format: hamcatalog/1\nid: pga-dir\nname: PGA directory\nprogram: PGA\nversion: ${version}\nsource: the maker\nentries:\n` +
    codes.map((c) => `  - code: ${c}\n    name: Garden ${c}\n`).join("")
  );
}

/** Reloads the page and waits for the new one: the old page may still answer as ready. */
async function reload(s, before = "") {
  await s.script(`window.__leaving = true; ${before} location.reload()`);
  await eventually(async () => (await s.script("return !window.__leaving && document.readyState === 'complete' && !!window.kelvornShell")) || false, "the page reloads", 60000);
}

/** Every key path of `fixture` must be in `real`, with the same kind of value; arrays by their first element. */
function sameKeys(fixture, real, path, faults) {
  const kind = (v) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);
  if (fixture === null || real === null) return;
  if (kind(fixture) !== kind(real)) return faults.push(`${path}: ${kind(fixture)} in the fixture, ${kind(real)} in the answer`);
  if (Array.isArray(fixture)) {
    if (fixture.length && real.length) sameKeys(fixture[0], real[0], `${path}[0]`, faults);
    return;
  }
  if (kind(fixture) !== "object") return;
  // Records whose members vary by content (exclusions, a signed pack's body) are compared by kind only.
  if (/\.(exclusions|signed|body)$/.test(path)) return;
  for (const k of new Set([...Object.keys(fixture), ...Object.keys(real)])) {
    if (!(k in real)) faults.push(`${path}.${k}: in the fixture, not in the answer`);
    else if (!(k in fixture)) faults.push(`${path}.${k}: in the answer, not in the fixture`);
    else sameKeys(fixture[k], real[k], `${path}.${k}`, faults);
  }
}

test("add a program from its template, switch it on, download its directory, log a contact, load a directory", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("programs");
  const root = join(f.root, "host");
  const published = join(root, "programs");
  mkdirSync(published, { recursive: true });
  const three = directory(1, ["SP-0001", "SP-0002", "SP-0003"]);
  writeFileSync(join(published, "pga-dir.yaml"), three);
  const ca = makeCa(join(f.root, "ca"), ["programs.test"]);
  const host = await startHost(HOST_PROGRAM, root, ca, join(f.root, "host.log"));
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=programs.test:${host.port}\nprograms_host=programs.test\n`);
  const keyring = await startKeyring(f);
  // A wrapper keeps the program's exit status.
  const wrapper = join(f.root, "exit-status.sh");
  writeFileSync(wrapper, `#!/bin/sh\n"${PRODUCT}" "$@" 2>>"${f.root}/program.err"\necho $? > "${f.root}/exit-status"\n`);
  chmodSync(wrapper, 0o755);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, wrapper);
  const p = new Page(s);
  try {
    await s.waitReady();
    await reload(s, "localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1');");
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const init = await s.invoke("desktop_request", { logbook, request: { command: "init", name: "Programy", join_device: false, listener: false } });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", { operating: { station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "SSB", frequency_hz: 14200000 } });
    assert.ok(set.ok, JSON.stringify(set));

    // The published program is the same template, signed in this run's keyring.
    const signed = await request(s, "sign_program", { text: TEMPLATE });
    assert.ok(signed.ok, JSON.stringify(signed));
    writeFileSync(join(published, "pga-award.signed.json"), signed.value.text);
    writeFileSync(join(published, "index.json"), JSON.stringify({
      programs: [{ file: "pga-award.signed.json", id: "test.pga", name: "Polish Gardens Award", version: 1, role: "hunter", contest: false }],
      catalogs: [{ file: "pga-dir.yaml", id: "pga-dir", name: "PGA directory", program: "PGA", version: 1, size: Buffer.byteLength(three) }],
    }));
    const template = join(f.root, "pga.yaml");
    writeFileSync(template, TEMPLATE);
    await reload(s);

    // 1. Programs → "+ Dodaj": the published list, then the template from a file, signed and added.
    await p.clickOn(".nav-item", "Programy");
    await p.find("section.programs-page");
    await p.clickOn(".programs-head button", "+ Dodaj");
    await p.find("dialog.add-program .published", "Polish Gardens Award", { timeout: 20000 });
    // Under WebDriver, WebKit's automation answers a file input itself, so the file is given as the driver gives it.
    await p.keys(await p.find("dialog.add-program input[type=file]", null, { visible: false }), template);
    await p.find("dialog.add-program", "Wybrano: pga.yaml");
    await p.clickOn("dialog.add-program button", "Podpisz moim kluczem i sprawdź");
    await p.find("dialog.add-program .preview", "Polish Gardens Award", { timeout: 20000 });
    await p.clickOn("dialog.add-program button", "Dodaj do logbooka");
    await p.find("section.programs-page", "Program dodany do tego logbooka.", { timeout: 20000 });
    await p.shot("programs-added");

    // 2. Switch it on; the result has no completion and offers the download.
    await p.click(await p.find(".program-row input[role=switch]", null));
    await p.find("section.programs-page", "Program włączony.", { timeout: 20000 });
    await p.clickOn(".program-result button", "Pobierz katalog · 1 kB");
    await p.find(".completion h4", "Zdobyte 0 z 3", { timeout: 30000 });
    const log = readFileSync(join(f.root, "host.log"), "utf8").split("\n").filter(Boolean).map((l) => l.split("\t"));
    const asked = log.map((l) => l[0]).filter((x) => x.startsWith("/programs/"));
    assert.ok(asked.includes("/programs/index.json") && asked.includes("/programs/pga-dir.yaml"), JSON.stringify(asked));
    assert.deepEqual(asked.filter((x) => x !== "/programs/index.json" && x !== "/programs/pga-dir.yaml"), [], "nothing but the index and the directory");
    assert.ok(log.every((l) => !/accept-encoding/i.test(l[5])), "no Accept-Encoding");

    // 3. On Work: the marks of a new code and of one the directory does not list; logged.
    await p.clickOn(".nav-item", "Praca");
    await p.type(await p.find(".entry .field.call input"), "sp9xyz");
    await p.type(await p.find('.field.reference[data-program="PGA"] input'), "sp-0002, xx-1");
    await p.find(".ref-mark.new", "★ NEW", { timeout: 15000 });
    await p.find(".ref-mark.unlisted", "spoza katalogu");
    await p.find(".mark.new-times", "NEW × 1");
    await p.find(".gains .gain-row", "PGA");
    await p.shot("programs-work-marks");
    const marks = await request(s, "reference_marks", {
      references: [{ program: "PGA", code: "SP-0002", side: "remote" }, { program: "PGA", code: "XX-1", side: "remote" }],
      own: [],
      draft: { call: "SP9XYZ", band: "20m", mode: "SSB" },
    });
    assert.ok(marks.ok, JSON.stringify(marks));
    await p.clickOn(".entry-actions button", "Zapisz QSO");
    await p.find(".entry-actions .saved", "Zapisano SP9XYZ", { timeout: 20000 });
    await p.clickOn(".nav-item", "Programy");
    await p.find(".completion h4", "Zdobyte 1 z 3", { timeout: 30000 });

    // 4. A four-entry directory from a file: the facts, then the re-evaluation.
    const four = join(f.root, "pga-four.yaml");
    writeFileSync(four, directory(2, ["SP-0001", "SP-0002", "SP-0003", "SP-0004"]));
    await p.keys(await p.find(".program-detail input[type=file]", null, { visible: false }), four);
    await p.find("section.programs-page", "Wgrano „PGA directory”: 4 pozycje.", { timeout: 20000 });
    await p.find(".completion h4", "Zdobyte 1 z 4", { timeout: 30000 });
    await p.clickOn(".tabs button", "Pola i katalog");
    await p.find(".directory-facts .directory-entries", "4 pozycje");
    await p.shot("programs-four-entries");

    // 5. The stand-in's fixtures against this run's answers, key by key.
    const faults = [];
    const cards = await request(s, "programs");
    const catalogs = await request(s, "catalogs");
    const index = await request(s, "published_programs", { background: false });
    for (const [name, answer] of [["programs", cards], ["catalogs", catalogs], ["published_programs", index], ["reference_marks", marks]]) {
      assert.ok(answer.ok, `${name}: ${JSON.stringify(answer)}`);
      sameKeys(FIXTURES[name], answer.value, name, faults);
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, "programs-answers.json"), JSON.stringify({ programs: cards.value, catalogs: catalogs.value, published_programs: index.value, reference_marks: marks.value }, null, 2));
    assert.deepEqual(faults, [], "the fixtures have the real answers' keys");

    // 6. The window closed as a user closes it: the program ends with status 0.
    const id = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(s.program), "--name", "^kelvorn$"], { encoding: "utf8" }).stdout.trim().split("\n")[0];
    assert.ok(id, "the window is found");
    spawnSync("xdotool", ["windowclose", id]);
    const status = join(f.root, "exit-status");
    await eventually(() => existsSync(status) && readFileSync(status, "utf8").trim() !== "", "the program ends", 15000);
    assert.equal(readFileSync(status, "utf8").trim(), "0", readFileSync(join(f.root, "program.err"), "utf8"));
  } finally {
    await s.end();
    host.stop();
    await keyring.stop();
  }
});
