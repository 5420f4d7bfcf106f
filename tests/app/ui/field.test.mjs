// Field mode and the spot commands in the real window: a field client's
// requests through window.kelvornShell.invoke, and the spot feeds and the
// self-spot post reaching the window runs' one test host through the test
// network settings (honoured only with the automation switch).
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, makeCa, startHost, startKeyring } from "./harness.mjs";

const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;

// The feeds as the services write them, with times of now.
function writeFeeds(root) {
  const now = new Date();
  const potaTime = new Date(now.getTime() - 120_000).toISOString().slice(0, 19);
  const wwffTime = Math.floor(now.getTime() / 1000) - 60;
  mkdirSync(join(root, "spot"), { recursive: true });
  mkdirSync(join(root, "static"), { recursive: true });
  writeFileSync(join(root, "spot", "activator"), JSON.stringify([
    { spotId: 1, activator: "SP1ABC/P", frequency: "14074", mode: "FT8", reference: "SP-0123", name: "Wigry",
      spotTime: potaTime, comments: "cq", source: "Web", locationDesc: "PL-PD", expire: 1200 },
  ]));
  writeFileSync(join(root, "static", "spots.json"), JSON.stringify([
    { id: 7, activator: "SP1ABC/P", frequency_khz: 14074.6, spot_time: wwffTime, mode: "FT8",
      reference: "SPFF-0042", reference_name: "Wigierski PN", remarks: "" },
    { id: 8, activator: "DL9XX", frequency_khz: "7150.25", spot_time: wwffTime, mode: "SSB",
      reference: "DLFF-0001", reference_name: "", remarks: "via RBN" },
  ]));
}

function posts(log) {
  return readFileSync(log, "utf8").trim().split("\n").map((l) => l.split("\t"))
    .filter((f) => f[4] === "POST")
    .map(([path, , agent, status, method, headers, body]) => ({ path, agent, status, method,
      headers: JSON.parse(headers), body: Buffer.from(body, "hex").toString("utf8") }));
}

test("a field client's requests and the spot services through the test host", async () => {
  assert.ok(HOST_PROGRAM, "KELVORN_MAP_HOST_PROGRAM names the test host");
  const f = folders("field");
  const root = join(f.root, "host");
  writeFeeds(root);
  const ca = makeCa(join(f.root, "ca"), ["pota.test", "wwff.test"]);
  const log = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, log);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=pota.test:${host.port}\nhost=wwff.test:${host.port}\n` +
    "pota_host=pota.test\nwwff_host=wwff.test\n");
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam });
  try {
    await s.waitReady();
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const init = await s.invoke("desktop_request", { logbook, request: { command: "init", name: "Pole", join_device: false, listener: false } });
    assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
    const operating = { station_callsign: "SP1ABC", operator: "SP1ABC", band: "20m", mode: "SSB", frequency_hz: 14200000 };
    const preset = await s.invoke("desktop_request", { logbook, request: { command: "save_preset", name: "Park", operating } });
    assert.ok(preset.ok, `save_preset: ${JSON.stringify(preset)}`);
    const field = (request) => s.invoke("field_request", { logbook, request });

    // start, log and state, with "kelvorn-changed" after the log.
    const first = await field(["state"]);
    assert.ok(first.ok, JSON.stringify(first));
    const profile = first.value.profiles.find((p) => p.name === "Park").id;
    const started = await field({ command: "start", profile });
    assert.ok(started.ok, JSON.stringify(started));
    const draft = { ...started.value.draft, entry: { ...started.value.draft.entry, call: "DL2XYZ" } };
    const saved = await field({ command: "save_draft", draft });
    assert.ok(saved.ok, JSON.stringify(saved));
    const logged = await s.asyncScript(`const done = arguments[arguments.length - 1];
      let changed = false;
      const stop = window.kelvornShell.listen("kelvorn-changed", () => { changed = true; });
      window.kelvornShell.invoke("field_request", arguments[0]).then(async (value) => {
        for (let i = 0; i < 100 && !changed; i++) await new Promise((r) => setTimeout(r, 50));
        stop();
        done({ ok: true, value, changed });
      }, (error) => done({ ok: false, error }));`,
      [{ logbook, request: { command: "log", id: saved.value.draft.id, revision: saved.value.draft.revision } }]);
    assert.deepEqual(logged, { ok: true, value: { saved: saved.value.draft.id }, changed: true });
    const after = await field(["state"]);
    assert.equal(after.value.count, 1);
    assert.equal(after.value.recent[0].qso.call, "DL2XYZ");
    assert.equal(after.value.recent[0].qso.fields.APP_KELVORN_ACTIVATION_ID, started.value.current.id);
    assert.equal(after.value.today, 1);
    assert.notEqual(after.value.draft.id, saved.value.draft.id);

    // A request for a logbook that is no longer the active one.
    const stale = await s.invoke("field_request", { logbook: "00000000-0000-4000-8000-000000000000", request: ["state"] });
    assert.deepEqual(stale, { ok: false, error: "dziennik zmienił się; otwórz widok ponownie" });

    // heard answers the host's two feeds merged.
    writeFeeds(root);
    const heard = await s.invoke("heard", { sources: ["pota", "wwff"] });
    assert.ok(heard.ok, JSON.stringify(heard));
    assert.deepEqual(heard.value.failed, []);
    assert.deepEqual(heard.value.spots.map((h) => [h.call, h.references.map((r) => r.code)]),
      [["SP1ABC/P", ["SP-0123", "SPFF-0042"]], ["DL9XX", ["DLFF-0001"]]]);
    assert.equal(heard.value.spots[0].frequency_hz, 14074600);
    assert.equal(heard.value.spots[1].comment, "");

    // spot with send true reaches the host with the exact compact body; 201 is accepted.
    const spot = { activator: "sp1abc/p", spotter: "sp2xyz", frequency_hz: 14074000, mode: "ft8",
      reference: "sp-0123", comment: "Zażółć" };
    const preview = await s.invoke("spot", { spot, send: false });
    assert.deepEqual(preview.value.problems, []);
    assert.equal(preview.value.outcome, null);
    assert.equal(preview.value.server, "pota.test");
    assert.equal(posts(log).length, 0);
    const sent = await s.invoke("spot", { spot, send: true });
    assert.deepEqual(sent.value.outcome, { status: "accepted" });
    const [post] = posts(log);
    assert.equal(post.path, "/spot");
    assert.equal(post.status, "201");
    assert.equal(post.agent, "kelvorn/0.48.1");
    assert.equal(post.headers["Content-Type"], "application/json");
    assert.equal(post.body,
      '{"activator":"SP1ABC/P","spotter":"SP2XYZ","frequency":"14074","reference":"SP-0123","mode":"FT8","source":"kelvorn","comments":"Zażółć"}');
    // The status the test names.
    writeFileSync(join(root, "spot", "status"), "400");
    writeFileSync(join(root, "spot", "answer"), JSON.stringify({ message: "Invalid park" }));
    const rejected = await s.invoke("spot", { spot, send: true });
    assert.deepEqual(rejected.value.outcome, { status: "rejected", message: "Invalid park" });
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
});
