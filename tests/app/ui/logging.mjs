// The start shared by the window runs that log beside long work: the program
// with its page and a keyring, the log made and the station set, the page in
// Polish, and a large file to import.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dialogs, Session, folders, startKeyring } from "./harness.mjs";
import { inPolish, request } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;

// The program with its page, a keyring, the log made and the station set
// through the bridge, then the page reloaded in Polish as an operator keeps it.
export async function startLogging(f, env, name) {
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, ...env }, PRODUCT);
  try {
    await s.waitReady();
    const init = await request(s, "init", { name, join_device: false, listener: false });
    assert.ok(init.ok, JSON.stringify(init));
    const set = await request(s, "set_operating", {
      operating: { ...init.value.operating, station_callsign: "SP5ABC", operator: "SP5ABC", band: "20m", mode: "FT8", frequency_hz: 14074000 },
    });
    assert.ok(set.ok, JSON.stringify(set));
    const logbook = (await s.invoke("logbooks")).value.find((e) => e.active).id;
    return { s, keyring, logbook, operating: set.value.operating };
  } catch (e) {
    await s.end();
    await keyring.stop();
    throw e;
  }
}

export async function showPage(s, p) {
  await inPolish(s);
  await p.find(".logbook-button", null, { timeout: 30000 });
}

// A file as a contest logger writes it: one station, calls and minutes all
// different; with several bands and modes the contacts go round them in turn.
export function bigFile(path, n, { bands = ["20m"], modes = ["CW"] } = {}) {
  const field = (name, value) => `<${name}:${value.length}>${value}`;
  const parts = ["Generated for the long-work run\n<EOH>\n"];
  const start = Date.UTC(2021, 0, 1);
  for (let i = 0; i < n; i++) {
    const t = new Date(start + i * 60_000).toISOString();
    const letters = [26 * 26, 26, 1].map((d) => String.fromCharCode(65 + (Math.floor(i / d) % 26))).join("");
    const call = `OK${i % 10}${letters}`;
    parts.push(
      field("CALL", call) + field("QSO_DATE", t.slice(0, 10).replaceAll("-", "")) + field("TIME_ON", t.slice(11, 19).replaceAll(":", "")) +
        field("BAND", bands[i % bands.length]) + field("MODE", modes[i % modes.length]) + field("STATION_CALLSIGN", "SP5ABC") + "<EOR>\n",
    );
  }
  writeFileSync(path, parts.join(""));
}

// A run of its own with a file of `n` contacts to import through the scripted
// open dialog, and the program started on it as startLogging starts it.
export async function startWithFile(name, n, logbookName) {
  const f = folders(name);
  const file = join(f.root, "contest.adi");
  bigFile(file, n);
  const dialogs = new Dialogs(f.root);
  const started = await startLogging(f, { KELVORN_TEST_DIALOGS: dialogs.folder }, logbookName);
  return { f, file, dialogs, ...started };
}
