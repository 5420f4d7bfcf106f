// What the product's end-to-end suites share: a private unlocked keyring in the
// session bus, the page driven through the W3C calls as an operator drives it,
// and requests to the active logbook through the bridge.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { sleep } from "./harness.mjs";

const ARTIFACTS = process.env.KELVORN_ARTIFACTS || join(process.env.TMPDIR || "/tmp", "kelvorn-ui-artifacts");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const ENTER = "\uE007";
const KEYRING_PASSWORD = "kelvorn-test-password";

// gnome-keyring-daemon in this session bus, its login keyring created and
// unlocked with a known password, under a home of the test's own.
export async function startKeyring(f) {
  const home = join(f.root, "home");
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: f.data, XDG_RUNTIME_DIR: f.runtime };
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  daemon.stdin.end(KEYRING_PASSWORD);
  for (let i = 0; i < 200; i++) {
    const r = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { encoding: "utf8" });
    if (r.stdout.includes("boolean true")) return { home, stop: () => daemon.kill("SIGTERM") };
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("gnome-keyring-daemon did not take the Secret Service name");
}

// Page helpers over the W3C calls: elements found by selector and text, then
// clicked and typed into through the driver.
export class Page {
  constructor(s) {
    this.s = s;
  }
  async find(css, text, { timeout = 10000, visible = true } = {}) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        const found = await this.s.script(
          `const [css, text, visible] = arguments;
           return [...document.querySelectorAll(css)].find((e) =>
             (!visible || e.getClientRects().length > 0) &&
             (text === null || e.textContent.replace(/\\s+/g, " ").includes(text))) || null;`,
          [css, text ?? null, visible],
        );
        if (found) return found;
      } catch (e) {
        last = e;
      }
      await sleep(50);
    }
    throw new Error(`no ${css}${text ? ` with "${text}"` : ""} within ${timeout} ms${last ? `: ${last.message}` : ""}\n` +
      (await this.text().catch(() => "")));
  }
  async field(label, scope = "") {
    const box = await this.find(`${scope} label.field, ${scope} label.belt-field`.trim(), label);
    return this.s.script("return arguments[0].querySelector('input, select, textarea')", [box]);
  }
  id(el) {
    return el[ELEMENT];
  }
  // A user scrolls what they want to press into the middle of the window first:
  // the driver's own scrolling may leave it under a toast fixed to the bottom.
  async click(el) {
    await this.s.script("arguments[0].scrollIntoView({ block: 'center', inline: 'center' })", [el]);
    return this.s.call("POST", `/element/${this.id(el)}/click`, {});
  }
  async clickOn(css, text) {
    await this.click(await this.find(css, text));
  }
  async type(el, text) {
    await this.s.call("POST", `/element/${this.id(el)}/clear`, {});
    if (text !== "") await this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  keys(el, text) {
    return this.s.call("POST", `/element/${this.id(el)}/value`, { text });
  }
  async choose(select, value) {
    const option = await this.s.script("return [...arguments[0].options].find((o) => o.value === arguments[1] || o.textContent === arguments[1]) || null", [select, value]);
    assert.ok(option, `no option ${value}`);
    await this.click(select);
    await this.click(option);
  }
  value(el) {
    return this.s.script("return arguments[0].value", [el]);
  }
  text() {
    return this.s.script("return document.body.innerText");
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
  // The window as the X server shows it: the driver's screenshot call does not
  // answer on this display.
  async shot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const id = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^kelvorn$"], { encoding: "utf8" })
      .stdout.trim().split("\n")[0];
    const file = join(ARTIFACTS, `e2e-${name}.png`);
    await sleep(300);
    const r = spawnSync("import", ["-window", id, file]);
    assert.equal(r.status, 0, `screenshot ${name}`);
    console.log(`screenshot: ${file}`);
  }
}

export async function request(s, command, args = {}) {
  const list = await s.invoke("logbooks");
  assert.ok(list.ok, JSON.stringify(list));
  const logbook = list.value.find((e) => e.active).id;
  return s.invoke("desktop_request", { logbook, request: { command, ...args } });
}

