// What the product's end-to-end suites share: the page driven through the W3C
// calls as an operator drives it, and requests to the active logbook through
// the bridge.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { sleep } from "./harness.mjs";

export const ARTIFACTS = process.env.KELVORN_ARTIFACTS || join(process.env.TMPDIR || "/tmp", "kelvorn-ui-artifacts");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const ENTER = "\uE007";
export const CONTROL = "\uE009";
export const NO_KEYS = "\uE000";
export const BACKSPACE = "\uE003";
export const ESCAPE = "\uE00C";

// Page helpers over the W3C calls: elements found by selector and text, then
// clicked and typed into through the driver.
export class Page {
  constructor(s) {
    this.s = s;
  }
  async find(css, text, { timeout = 10000, visible = true, enabled = false } = {}) {
    return eventually(
      () => this.s.script(
        `const [css, text, visible, enabled] = arguments;
         return [...document.querySelectorAll(css)].find((e) =>
           (!visible || e.getClientRects().length > 0) &&
           (!enabled || !e.disabled) &&
           (text === null || e.textContent.replace(/\\s+/g, " ").includes(text))) || false;`,
        [css, text ?? null, visible, enabled],
      ),
      `no ${enabled ? "enabled " : ""}${css}${text ? ` with "${text}"` : ""}`,
      timeout,
    ).catch(async (e) => {
      throw new Error(`${e.message}\n` + (await this.text().catch(() => "")));
    });
  }
  async field(label, scope = "") {
    const box = await this.find(`${scope} label.field, ${scope} label.belt-field`.trim(), label);
    return this.s.script("return arguments[0].querySelector('input, select, textarea')", [box]);
  }
  // The input, select or textarea inside the first label of `css` that holds `text`.
  async inputIn(css, text) {
    return this.s.script("return arguments[0].querySelector('input, select, textarea')", [await this.find(css, text)]);
  }
  // The calls the Log table shows, top to bottom.
  shownCalls() {
    return this.s.script("return [...document.querySelectorAll('tr[data-id] td.call')].map((td) => td.childNodes[0]?.textContent ?? '')");
  }
  async showsCalls(calls, what) {
    await eventually(async () => JSON.stringify(await this.shownCalls()) === JSON.stringify(calls), `${what}: the table shows ${JSON.stringify(calls)}`)
      .catch(async (e) => {
        throw new Error(`${e.message}; it shows ${JSON.stringify(await this.shownCalls())}`);
      });
  }
  id(el) {
    return el[ELEMENT];
  }
  // A user scrolls what they want to press into the middle of the window first:
  // the driver's own scrolling may leave it under a toast fixed to the bottom.
  // Sections that fill in as their answers arrive move what lies below them, so
  // the control is pressed only once it has stayed put for a moment.
  async click(el) {
    const rect = "const r = arguments[0].getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(' ')";
    await this.s.script("arguments[0].scrollIntoView({ block: 'center', inline: 'center' })", [el]);
    let before = await this.s.script(rect, [el]);
    for (let i = 0; i < 20; i++) {
      await sleep(100);
      const now = await this.s.script(rect, [el]);
      if (now === before) break;
      await this.s.script("arguments[0].scrollIntoView({ block: 'center', inline: 'center' })", [el]);
      before = await this.s.script(rect, [el]);
    }
    return this.s.call("POST", `/element/${this.id(el)}/click`, {});
  }
  // As a user does, it waits until the control can be pressed: a button
  // disabled while an answer is on its way ignores a click.
  // A control drawn anew between finding and pressing is found again.
  async clickOn(css, text, { timeout = 10000 } = {}) {
    for (let attempt = 0; ; attempt++) {
      try {
        return await this.click(await this.find(css, text, { timeout, enabled: true }));
      } catch (e) {
        if (attempt >= 3 || !String(e.message).includes("stale element reference")) throw e;
      }
    }
  }
  // Replaces what the field holds as a user does: select all, delete, type. The
  // driver's own clear sends no input event, so the page would put the old
  // value back.
  async type(el, text) {
    await this.s.call("POST", `/element/${this.id(el)}/value`, { text: `${CONTROL}a${NO_KEYS}${BACKSPACE}` });
    if (text !== "") await this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  keys(el, text) {
    return this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  async choose(select, value) {
    // The options may come with an answer still on its way.
    const option = await eventually(
      () => this.s.script("return [...arguments[0].options].find((o) => o.value === arguments[1] || o.textContent === arguments[1]) || false", [select, value]),
      `option ${value}`,
    );
    await this.click(select);
    await this.click(option);
  }
  value(el) {
    return this.s.script("return arguments[0].value", [el]);
  }
  // What the window shows, with the values of its fields, which innerText leaves out.
  text() {
    return this.s.script(`return document.body.innerText + "\\n-- fields: " + [...document.querySelectorAll("input, select, textarea")]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => (e.name || e.getAttribute("aria-label") || e.closest("label")?.textContent.trim().slice(0, 20) || e.type) + "=" + JSON.stringify(e.type === "checkbox" ? e.checked : e.value) + (e.disabled ? " (disabled)" : ""))
      .join("; ")`);
  }
  async waitText(text, timeout = 10000) {
    return this.find("body *", text, { timeout });
  }
  async gone(css, text, timeout = 10000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      const n = await this.s.script(
        `const [css, text] = arguments;
         return [...document.querySelectorAll(css)].filter((e) => e.getClientRects().length > 0 &&
           (text === null || e.textContent.includes(text))).length;`,
        [css, text ?? null],
      );
      if (n === 0) return;
      await sleep(50);
    }
    throw new Error(`${css} "${text}" still shown`);
  }
  // This session's window, as the X server knows it.
  windowId() {
    const search = (criteria) => spawnSync("xdotool", ["search", "--onlyvisible", ...criteria], { encoding: "utf8" })
      .stdout.trim().split("\n").filter(Boolean);
    const own = this.s.program ? search(["--pid", String(this.s.program)]) : [];
    return { id: (own.length ? own : search(["--name", "^kelvorn$"]))[0], own: own.length > 0 };
  }
  // The window resized, once the window manager's part (here GTK's own) has given it that size.
  async resize(width, height) {
    spawnSync("xdotool", ["windowsize", this.windowId().id, String(width), String(height)]);
    await eventually(async () => {
      const r = await this.s.call("GET", "/window/rect");
      return r.width === width && r.height === height;
    }, `the window at ${width}×${height}`, 20000);
  }
  // The window as the X server shows it: the driver's screenshot call does not
  // answer on this display. With two programs on one display the window is the
  // one of this session's program, raised first: this display keeps no
  // contents for a covered window, and its picture would come out black.
  async shot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const { id, own } = this.windowId();
    if (own) spawnSync("xdotool", ["windowraise", id]);
    const file = join(ARTIFACTS, `e2e-${name}.png`);
    await sleep(300);
    const r = spawnSync("import", ["-window", id, file]);
    assert.equal(r.status, 0, `screenshot ${name}`);
    console.log(`screenshot: ${file}`);
    return file;
  }
}

// The page reloaded as an operator keeps it: Polish, light, this version's
// release notes read (their panel would lie over the pages).
export async function inPolish(s) {
  await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.theme', 'light'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
  await s.waitReady();
}

// An ADIF file imported from the Log's toolbar, the dialog closed once the import
// runs (with `progress`, once the dialog shows how far it is): its progress stays
// in the status bar.
export async function startImport(p, dialogs, file, { progress = false } = {}) {
  await p.clickOn(".nav-item", "Dziennik");
  await p.clickOn(".toolbar button", "Importuj plik…");
  await dialogs.answer("open_file", file);
  const dialog = "dialog.import-dialog";
  await p.clickOn(`${dialog} button.primary`, "łączności", { timeout: 180000 });
  await p.find(".running-jobs", "W toku: Pliki");
  if (progress) await p.find(`${dialog} .progress, ${dialog} progress, ${dialog} [role=progressbar]`, null, { timeout: 30000 });
  await p.clickOn(`${dialog} button`, "Zamknij");
  await p.gone(dialog, null);
}

export async function request(s, command, args = {}) {
  const list = await s.invoke("logbooks");
  assert.ok(list.ok, JSON.stringify(list));
  const logbook = list.value.find((e) => e.active).id;
  return s.invoke("desktop_request", { logbook, request: { command, ...args } });
}

// Resolves to what `check` answers once it answers anything but false.
export async function eventually(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const r = await check();
      if (r !== false) return r;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`${what}: not within ${timeout} ms${last ? `: ${last.message}` : ""}`);
}

// What the stand-in's fixtures rely on, key by key and type by type, checked on
// a real answer: a key the fixture has and the real answer lacks (or types
// otherwise) means the screens test against a back end that does not exist. A
// null on either side is not compared; members named in `maps` are keyed by data
// (field names, contact ids) and hold what the record holds.
const shapeOf = (v) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);
// Maps keyed by data (field names, contact ids) in every answer the runs compare.
const MAPS = new Set(["fields", "news", "confirmations", "remembered"]);
export function sameShape(real, fixture, path, out, maps = MAPS) {
  if (fixture === null || real === null) return;
  if (shapeOf(real) !== shapeOf(fixture)) return void out.push(`${path}: ${shapeOf(real)} in the real answer, ${shapeOf(fixture)} in the fixture`);
  if (Array.isArray(fixture)) {
    if (real.length && fixture.length) sameShape(real[0], fixture[0], `${path}[0]`, out, maps);
    return;
  }
  if (typeof fixture !== "object" || maps.has(path.replace(/^.*\./, ""))) return;
  for (const key of Object.keys(fixture)) {
    if (!(key in real)) out.push(`${path}.${key}: missing in the real answer`);
    else sameShape(real[key], fixture[key], `${path}.${key}`, out, maps);
  }
}
