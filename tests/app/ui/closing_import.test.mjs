// Closing the window while a large import runs, in the real window: the close
// asks first and the import goes on unless the operator chooses to stop it;
// a kill half way leaves a record that the Log page tells once at the next
// start, with what was saved of what, and importing the same file again adds
// the rest without doubling anything.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { Session } from "./harness.mjs";
import { ENTER, Page, eventually, request } from "./page.mjs";
import { showPage, startWithFile } from "./logging.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const WM_DELETE = process.env.KELVORN_WM_DELETE;
const DIALOG = "dialog.import-dialog";
const QUESTION = "dialog.close-question";

async function windowOf(pid) {
  for (let i = 0; i < 200; i++) {
    const r = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^kelvorn$"], { encoding: "utf8" });
    const id = r.stdout.trim().split("\n").filter(Boolean)[0];
    if (id) return id;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("no window named kelvorn");
}

const total = async (s) => {
  const r = await request(s, "rows", { page: "active", sort: "time", limit: 1 });
  assert.ok(r.ok, JSON.stringify(r));
  return r.value.total;
};
const digits = (text) => text.replace(/\s/g, "");
const textOf = (s, el) => s.script("return arguments[0].textContent", [el]);

// The file chosen on the Log page and its import started; returns once the
// import writes (the status bar shows its share done) and its dialog is closed.
async function startImport(p, s, dialogs, file) {
  await p.clickOn(".nav-item", "Dziennik");
  await p.clickOn(".toolbar button", "Importuj plik…");
  await dialogs.answer("open_file", file);
  await p.clickOn(`${DIALOG} button.primary`, "łączności", { timeout: 180000 });
  await p.find(".running-jobs", "W toku: Pliki", { timeout: 30000 });
  await p.clickOn(`${DIALOG} button`, "Zamknij");
  await p.gone(DIALOG, null);
  await p.find(".running-jobs", "%", { timeout: 120000 });
}

test("a close during an import asks first; answered no, the import ends whole", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  assert.ok(WM_DELETE, "KELVORN_WM_DELETE names the close sender");
  const N = 40_000;
  const { file, dialogs, s, keyring } = await startWithFile("closing-import", N, "Import i zamknięcie");
  const p = new Page(s);
  try {
    await showPage(s, p);
    await startImport(p, s, dialogs, file);
    spawnSync(WM_DELETE, [await windowOf(s.program)]);
    const asked = digits(await textOf(s, await p.find(`${QUESTION} .close-question-text`, "Zamknąć program i przerwać import?")));
    assert.match(asked, new RegExp(`^Importplikucontest\\.aditrwa:zapisano\\d+z${N}\\.Zamknąćprogramiprzerwaćimport\\?$`), asked);
    await p.shot("closing-import-question");
    // Going on is the default: the first button has the focus.
    assert.equal(await s.script("return document.activeElement?.textContent ?? ''"), "Pracuj dalej");
    await p.clickOn(`${QUESTION} button`, "Pracuj dalej");
    await p.gone(QUESTION, null);
    await p.find(".notice", "Zaimportowano", { timeout: 600000 });
    assert.match(digits(await s.script("return document.querySelector('.notice').textContent")), new RegExp(`Zaimportowano${N}łączności\\.`));
    assert.equal(await total(s), N);
    assert.ok(existsSync(`/proc/${s.program}`), "the program still runs");
  } finally {
    await s.end();
    await keyring.stop();
  }
});

test("a kill during an import is told once at the next start, and the same file again brings the log to the file's count", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const N = 40_000;
  const { f, file, dialogs, s, keyring } = await startWithFile("killed-import", N, "Import przerwany");
  let again;
  try {
    const p = new Page(s);
    await showPage(s, p);
    await startImport(p, s, dialogs, file);
    // A contact logged meanwhile: the import commits the steps it has written
    // for it, so that the kill finds some of the file in the log.
    await p.clickOn(".nav-item", "Praca");
    const call = await p.find(".entry .field.call input");
    await p.type(call, "SP1KIL");
    await p.keys(call, ENTER);
    await p.waitText("Zapisano SP1KIL", 20000);
    s.kill();
    await new Promise((resolve) => setTimeout(resolve, 200));

    again = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_DIALOGS: dialogs.folder }, PRODUCT);
    await again.waitReady();
    const q = new Page(again);
    await showPage(again, q);
    const stored = await total(again);
    const saved = stored - 1;
    assert.ok(saved > 0 && saved < N, `${saved} of the file's contacts stored before the kill`);
    await q.clickOn(".nav-item", "Dziennik");
    const notice = digits(await textOf(again, await q.find("div.notice span", "przerwano po", { timeout: 30000 })));
    assert.equal(
      notice,
      digits(`Import pliku contest.adi przerwano po ${saved} z ${N} łączności. Zaimportuj ten plik ponownie, aby dodać resztę (nic się nie powtórzy).`),
    );
    await q.shot("killed-import-notice");
    // Once: after a reload the Log page tells nothing more.
    await again.script("location.reload()");
    await again.waitReady();
    await q.find(".logbook-button", null, { timeout: 30000 });
    await q.clickOn(".nav-item", "Dziennik");
    await q.find(".toolbar button", "Importuj plik…");
    assert.equal(await again.script("return document.querySelector('div.notice')?.textContent ?? ''"), "");

    // The same file again: the rest comes in, nothing twice.
    await q.clickOn(".toolbar button", "Importuj plik…");
    await dialogs.answer("open_file", file);
    // The check before it: what the kill left counts as already in the log.
    await q.find(`${DIALOG} button.primary`, "łączności", { timeout: 180000 });
    const inLog = await again.script(
      `return [...document.querySelectorAll("${DIALOG} div")].find((d) => d.querySelector("span")?.textContent === "Już w dzienniku")?.querySelector("strong")?.textContent ?? ""`,
    );
    assert.equal(digits(inLog), String(saved));
    await q.clickOn(`${DIALOG} button.primary`, "łączności", { timeout: 180000 });
    // The dialog left open shows the outcome itself.
    const outcome = await textOf(again, await q.find(DIALOG, "Zaimportowano", { timeout: 600000 }));
    assert.match(digits(outcome), new RegExp(`Zaimportowano${N - saved}łączności\\.`), outcome);
    assert.equal(await total(again), N + 1);
  } finally {
    s.kill();
    if (again) await again.end();
    await keyring.stop();
  }
});
