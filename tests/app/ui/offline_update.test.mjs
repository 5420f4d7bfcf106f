// The update check in the real window on a computer without a network:
// offline.sh runs this file in a network namespace with loopback only, and the
// test network settings name an update host that nothing maps or resolves.
// The automatic check stays silent and saves its state unchanged; "check now"
// says that it could not check, within the client's time-out, and saves nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, startKeyring } from "./harness.mjs";
import { Page, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;

test("offline: the automatic check shows nothing and keeps its file; check now says why it failed", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the product");
  // Only loopback: no route leads anywhere.
  const routes = spawnSync("ip", ["-4", "route", "show"], { encoding: "utf8" });
  assert.equal(routes.status, 0, routes.stderr);
  assert.equal(routes.stdout.trim(), "", "run through offline.sh: this namespace must have no route");

  const f = folders("offline-update");
  const keyring = await startKeyring(f);
  const network = join(f.root, "network");
  writeFileSync(network, "update_host=updates.kelvorn.test\n");
  // A state an automatic check would act on (an earlier day), in a form the
  // program would not write itself: the automatic check saves it in its own.
  mkdirSync(f.kelvorn, { mode: 0o700 });
  const stateFile = join(f.kelvorn, "update-check.json");
  const state = '{ "enabled": true, "checked_on": "2020-01-01", "announced": true }\n';
  writeFileSync(stateFile, state);

  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: network }, PRODUCT);
  const p = new Page(s);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name: "Laptop", join_device: false, logbook: "Offline", listener: false });
    assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
    // The page's own automatic check runs once the snapshot arrives, again on this load.
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await p.find(".logbook-button", "Offline");
    const hosts = await s.invoke("configured_hosts");
    assert.deepEqual(hosts, { ok: true, value: { update: true, map: false, programs: null, qrz_logbook: "logbook.qrz.com", site: "https://kelvorn.example.org", support: true } }, "the test settings name the update host");

    // The hourly check's request, as the page sends it: the view, unchanged.
    const automatic = await request(s, "check_update");
    assert.ok(automatic.ok, JSON.stringify(automatic));
    assert.deepEqual(automatic.value, { enabled: true, current: "0.48.1", latest: null, newer: false, url: null });
    const saved = readFileSync(stateFile, "utf8");
    assert.deepEqual(JSON.parse(saved), { enabled: true, checked_on: "2020-01-01", announced: true, latest: null, url: null },
      "the automatic check saves the state unchanged");

    await p.clickOn(".nav-item", "Ustawienia");
    const status = await p.find("#settings-updates .update-status", null, { visible: false });
    assert.equal((await s.script("return arguments[0].textContent", [status])).trim(), "", "the page shows nothing");
    assert.equal(await s.script("return document.querySelectorAll('.update-chip, [role=alert]').length"), 0);

    const started = Date.now();
    await p.clickOn("#settings-updates button", "Sprawdź teraz");
    const failed = await p.find("#settings-updates .update-status", "Nie udało się sprawdzić: ", { timeout: 12000 });
    const took = Date.now() - started;
    const text = await s.script("return arguments[0].textContent", [failed]);
    assert.ok(took < 10000, `the failure took ${took} ms`);
    assert.match(text, /^Nie udało się sprawdzić: \S/);
    assert.doesNotMatch(text, /\/v1\/latest|https:/, "no URL in the message");
    console.log(`check now: "${text}" after ${took} ms`);
    assert.equal(readFileSync(stateFile, "utf8"), saved, "a failed check now saves nothing");
    await p.shot("offline-check-now");
  } finally {
    await s.end();
    await keyring.stop();
  }
});
