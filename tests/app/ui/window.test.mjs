// The real window, driven through WebKitWebDriver, and the ways it starts and
// ends. Run by run.sh under Xvfb with a private session bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync, writeFileSync, mkdirSync, readdirSync, chmodSync, statSync } from "node:fs";
import { join } from "node:path";
import { PROGRAM, Session, folders, environment, sleep, descendants, settledWithin, startKeyring } from "./harness.mjs";

const WM_DELETE = process.env.KELVORN_WM_DELETE;

async function withSession(name, body, extra, binary) {
  const f = folders(name);
  const s = await Session.start(f, extra, binary);
  try {
    await s.waitReady();
    await body(s, f);
  } finally {
    await s.end();
  }
}

function stateFile(f) {
  return join(f.config, "org.kelvorn.desktop", ".window-state.json");
}

// The program started directly, as `make run` starts it.
function startProgram(f, extra = {}, program = PROGRAM) {
  const env = environment(f, extra);
  if (!("KELVORN_TEST_AUTOMATION" in extra)) delete env.KELVORN_TEST_AUTOMATION;
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function windowOf(pid) {
  for (let i = 0; i < 200; i++) {
    // --all: xdotool otherwise takes a window meeting any one of the conditions.
    const r = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^kelvorn$"], {
      encoding: "utf8",
    });
    const id = r.stdout.trim().split("\n").filter(Boolean)[0];
    if (id) return id;
    await sleep(50);
  }
  throw new Error("no window named kelvorn");
}

// The window's geometry once it matches `want`, or as it stands after ten
// seconds: on a loaded machine a kept size may be applied after the window shows.
async function geometryOf(id, want) {
  let g;
  for (let i = 0; i < 200; i++) {
    g = spawnSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" }).stdout;
    if (want.test(g)) break;
    await sleep(50);
  }
  return g;
}

const TIMED_OUT = Symbol("timed out");

async function within(promise, ms, what) {
  const r = await settledWithin(promise, ms, TIMED_OUT);
  if (r === TIMED_OUT) throw new Error(`${what}: not within ${ms} ms`);
  return r;
}

test("the window has its size, its minimum and a painted page", async () => {
  await withSession("size", async (s) => {
    const rect = await s.call("GET", "/window/rect");
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 850);
    // Without a window manager GTK itself keeps the minimum.
    const id = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^kelvorn$"], { encoding: "utf8" })
      .stdout.trim().split("\n")[0];
    spawnSync("xdotool", ["windowsize", id, "600", "400"]);
    // The display takes the small size first and GTK then restores its minimum:
    // the rect is read until that has happened (or ten seconds have passed).
    let small;
    const settled = (r) => r.width !== 1280 && r.width >= 840 && r.height >= 640;
    for (let i = 0; i < 200 && !settled((small = await s.call("GET", "/window/rect"))); i++) await sleep(50);
    assert.ok(small.width >= 840 && small.height >= 640, JSON.stringify(small));
    const background = await s.script("return getComputedStyle(document.body).backgroundColor");
    assert.equal(background, "rgb(18, 52, 86)");
    // The window as the X server shows it (the driver's screenshot call does
    // not answer on this display).
    const file = join(process.env.TMPDIR || "/tmp", `kelvorn-shot-${process.pid}.png`);
    spawnSync("import", ["-window", id, file]);
    const mean = spawnSync("convert", [file, "-format", "%[fx:mean]", "info:"], { encoding: "utf8" });
    const value = Number(mean.stdout);
    assert.ok(value > 0.05 && value < 0.95, `screenshot mean ${mean.stdout}`);
  });
});

test("the bridge answers through the frame and carries large text intact", async () => {
  await withSession("bridge", async (s, f) => {
    const frozen = await s.script("return Object.isFrozen(window.kelvornShell) && Object.keys(window.kelvornShell).join()");
    assert.equal(frozen, "invoke,listen,setTheme");
    // The window reaches the data folder's logbooks: a fresh folder holds "main".
    assert.deepEqual(await s.invoke("logbooks"), {
      ok: true,
      value: [{ id: "main", name: null, active: true, unreadable: false }],
    });
    const snapshot = await s.invoke("desktop_request", { logbook: "main", request: { command: "snapshot" } });
    assert.equal(snapshot.ok, true, JSON.stringify(snapshot));
    assert.equal(typeof snapshot.value, "object");
    assert.ok(snapshot.value !== null && !Array.isArray(snapshot.value), JSON.stringify(snapshot.value));
    const name = "x\u2028</script>\u0142".repeat(20000);
    const big = await s.invoke(name);
    assert.equal(big.ok, false);
    assert.equal(big.error, `command ${name} not found`);
    assert.deepEqual(await s.invoke("set_language", { english: "yes" }), {
      ok: false,
      error: "invalid args `english` for command `set_language`: invalid type: string, expected a boolean",
    });
    assert.deepEqual(await s.invoke("set_language", { english: true }), { ok: true, value: null });
    assert.deepEqual(await s.invoke("open_site"), { ok: true, value: null });
    assert.deepEqual(await s.invoke("open_profile_page", { provider: "qrz.com", call: "sp9abc/p " }), {
      ok: true,
      value: null,
    });
    const log = join(f.root, "opened.jsonl");
    for (let i = 0; i < 100 && !(existsSync(log) && readFileSync(log, "utf8").split("\n").length > 2); i++)
      await sleep(50);
    // The two openers run side by side, so their lines may come in either order.
    const lines = readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.equal(lines.length, 2);
    assert.ok(lines.every((l) => l.length === 1));
    const targets = lines.map((l) => l[0]).sort();
    assert.equal(targets[0], "https://kelvorn.example.org/en.html");
    assert.match(targets[1], /\/db\/SP9ABC\/P$/);
    // Events reach listeners with their payload as detail.
    const unsubscribed = await s.script(`
      const seen = [];
      const stop = window.kelvornShell.listen("kelvorn-changed", (d) => seen.push(d));
      window.dispatchEvent(new CustomEvent("kelvorn-changed", { detail: null }));
      stop();
      window.dispatchEvent(new CustomEvent("kelvorn-changed", { detail: 1 }));
      return seen;`);
    assert.deepEqual(unsubscribed, [null]);
  });
});

// A loopback HTTP server that records what is asked of it, for probes that must reach nothing.
async function withLoopback(body) {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.end("hello");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    return await body(server.address().port, hits);
  } finally {
    server.close();
  }
}

test("the probes find the page shut off from everything outside", async () => {
  await withLoopback(async (port, hits) => {
    await withSession("probes", async (s) => {
      const probes = await s.script("return window.probeResults");
      assert.equal(probes.inlineScriptRan, false);
      assert.equal(probes.evalThrew, true);
      assert.equal(probes.openResult, "null");
      assert.equal(probes.shellPresent, true);
      const net = await s.asyncScript(
        "const done = arguments[arguments.length - 1]; window.runNetworkProbes(arguments[0]).then(done);",
        [port],
      );
      assert.equal(net.fetch, "refused");
      const directives = net.violations.map((v) => v.directive);
      assert.ok(directives.includes("connect-src"), JSON.stringify(net.violations));
      assert.ok(directives.includes("frame-src"), JSON.stringify(net.violations));
      await s.script("window.navigateAway(arguments[0]); return true;", [port]);
      await sleep(500);
      assert.equal(await s.script("return location.href"), "kelvorn://app/");
      assert.deepEqual(hits, []);
      // A missing asset is a real 404.
      try {
        await s.call("POST", "/url", { url: "kelvorn://app/missing.html" });
      } catch {}
      assert.equal(await s.script("return document.body.innerText.trim()"), "not found");
    });
  });
});

test("closing by the window manager ends with status 0 and the state is kept", async () => {
  assert.ok(WM_DELETE, "KELVORN_WM_DELETE names the close sender");
  const f = folders("close");
  const first = startProgram(f);
  const id = await windowOf(first.pid);
  const web = () => descendants(first.pid).filter((p) => p.comm.startsWith("WebKitWebProces"));
  for (let i = 0; i < 100 && web().length === 0; i++) await sleep(50);
  const webPids = web().map((p) => p.pid);
  assert.ok(webPids.length > 0, "a web process runs");
  spawnSync("xdotool", ["windowsize", id, "1000", "700"]);
  for (let i = 0; i < 100; i++) {
    const g = spawnSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" }).stdout;
    if (/Geometry: 1000x700/.test(g)) break;
    await sleep(50);
  }
  await sleep(300);
  spawnSync(WM_DELETE, [id]);
  const end = await within(first.ended, 10000, "exit after WM_DELETE_WINDOW");
  assert.deepEqual(end, { code: 0, signal: null }, first.output);
  const gone = () => webPids.every((pid) => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z"));
  for (let i = 0; i < 100 && !gone(); i++) await sleep(50);
  assert.ok(gone(), "the web processes are gone");
  const state = JSON.parse(readFileSync(stateFile(f), "utf8"));
  assert.equal(state.width, 1000);
  assert.equal(state.height, 700);

  // The next start restores the size; SIGTERM takes the same way out.
  const second = startProgram(f);
  const id2 = await windowOf(second.pid);
  const geometry = await geometryOf(id2, /Geometry: 1000x700/);
  assert.match(geometry, /Geometry: 1000x700/);
  second.kill("SIGTERM");
  assert.deepEqual(await within(second.ended, 10000, "exit after SIGTERM"), { code: 0, signal: null });

  // A damaged file or an off-screen position gives the default placement.
  const cases = [
    ["{\"width\":", /Geometry: 1280x850/],
    [JSON.stringify({ width: 1000, height: 700, x: 9000, y: 9000 }), /Geometry: 1000x700/],
  ];
  for (const [text, size] of cases) {
    writeFileSync(stateFile(f), text);
    const third = startProgram(f);
    const id3 = await windowOf(third.pid);
    const g = await geometryOf(id3, size);
    assert.doesNotMatch(g, /Position: 9000/);
    assert.match(g, size);
    third.kill("SIGINT");
    assert.deepEqual(await within(third.ended, 10000, "exit after SIGINT"), { code: 0, signal: null });
  }
});

test("closing while a scripted dialog holds a worker answers the dialog and ends with status 0", async () => {
  const f = folders("dialog-close");
  const dialogs = join(f.root, "dialogs");
  mkdirSync(dialogs);
  // The scripted dialogs answer only beside the automation switch.
  const s = await Session.start(f, { KELVORN_TEST_DIALOGS: dialogs }, statusKeeper(f));
  try {
    await s.waitReady();
    // A dialog that nobody answers keeps its worker waiting.
    s.invoke("pick_adif", { logbook: "main" }).catch(() => {});
    await waitFor("the open dialog", () => lines(join(dialogs, "dialogs.jsonl")).length === 1);
    assert.equal(JSON.parse(lines(join(dialogs, "dialogs.jsonl"))[0]).kind, "open_file");
    // The window destroyed without asking: the same close sequence runs and
    // answers the dialog as cancelled, so no worker is left behind.
    spawnSync("xdotool", ["windowclose", await windowOf(s.program)]);
    const status = await waitFor("exit after the window was destroyed", () => lines(join(f.root, "exit-status"))[0], 12000);
    const errors = readFileSync(join(f.root, "program.err"), "utf8");
    assert.equal(status, "0", errors);
    assert.match(errors, /KELVORN_TEST_DIALOGS is set/);
    assert.doesNotMatch(errors, /commands still running at exit/);
  } finally {
    await s.end();
  }
});

test("one process per session and per data folder", async () => {
  const f = folders("single");
  const first = startProgram(f);
  await windowOf(first.pid);
  // The same session bus: the second start hands over to the first and ends.
  const second = startProgram(f);
  assert.deepEqual(await within(second.ended, 10000, "second start"), { code: 0, signal: null });
  assert.equal(first.exitCode, null, "the first window stays");
  // Another session bus with the same data folder: refused by the lock.
  const before = readdirSync(f.kelvorn).sort();
  const elsewhere = spawn("dbus-run-session", ["--", PROGRAM], {
    env: (() => { const e = environment(f); delete e.KELVORN_TEST_AUTOMATION; return e; })(),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  elsewhere.stderr.on("data", (d) => (err += d));
  const code = await within(new Promise((r) => elsewhere.on("exit", (c) => r(c))), 10000, "other bus");
  assert.equal(code, 1);
  assert.match(err, new RegExp(`kelvorn is already running with the data folder ${f.kelvorn}`));
  assert.deepEqual(readdirSync(f.kelvorn).sort(), before);
  // Two data folders on two buses run side by side.
  const g = folders("single-other");
  const beside = spawn("dbus-run-session", ["--", PROGRAM], {
    env: (() => { const e = environment(g); delete e.KELVORN_TEST_AUTOMATION; return e; })(),
    stdio: "ignore",
  });
  const besideEnded = new Promise((resolve) => beside.on("exit", resolve));
  let besideProgram;
  for (let i = 0; i < 200 && !besideProgram && beside.exitCode === null; i++) {
    besideProgram = descendants(beside.pid).find((p) => p.comm.startsWith("kelvorn"))?.pid;
    if (!besideProgram) await sleep(50);
  }
  assert.ok(besideProgram, "the second folder's program is found");
  // Its window shows once it has started, and its signal handlers are set by then.
  await windowOf(besideProgram);
  assert.equal(beside.exitCode, null, "the second folder's program runs");
  assert.equal(first.exitCode, null);
  // The program itself is asked to end: dbus-run-session does not pass a
  // signal on, and a program left running would keep its window.
  process.kill(besideProgram, "SIGTERM");
  first.kill("SIGTERM");
  assert.deepEqual(await within(first.ended, 10000, "first exit"), { code: 0, signal: null });
  assert.equal(await within(besideEnded, 10000, "the second folder's exit"), 0);
});

// Windows mapped on the display while `run` runs, seen by xev on the root window.
// A property set on the root before and after marks where the watch begins and
// where every event of the run has been read.
async function windowsMappedDuring(run) {
  const xev = spawn("xev", ["-root", "-event", "substructure", "-event", "property"], { stdio: ["ignore", "pipe", "ignore"] });
  let seen = "";
  xev.stdout.on("data", (d) => (seen += d));
  const mark = async (n) => {
    for (let i = 0; i < 200 && !seen.includes(`_KELVORN_MARK_${n}`); i++) {
      spawnSync("xprop", ["-root", "-f", `_KELVORN_MARK_${n}`, "8s", "-set", `_KELVORN_MARK_${n}`, "x"]);
      await sleep(50);
    }
    assert.ok(seen.includes(`_KELVORN_MARK_${n}`), "xev watches the root window");
  };
  try {
    await mark(1);
    const from = seen.length;
    const result = await run();
    await mark(2);
    const during = seen.slice(from, seen.indexOf("_KELVORN_MARK_2"));
    return { result, maps: (during.match(/^MapNotify/gm) ?? []).length };
  } finally {
    xev.kill();
  }
}

test("start-up failures leave no window and say why", async () => {
  const f = folders("fail");
  const plain = join(f.root, "plain-file");
  writeFileSync(plain, "x");
  const { result: child, maps } = await windowsMappedDuring(async () => {
    const c = startProgram(f, { KELVORN_DATA: plain });
    c.end = await within(c.ended, 10000, "failed start");
    return c;
  });
  assert.deepEqual(child.end, { code: 1, signal: null });
  assert.equal(maps, 0, "no window was shown");
  // The program speaks Polish until the page chooses otherwise.
  assert.equal(child.output.trim().split("\n").at(-1), `folder danych ${plain} nie jest folderem`);
  // The watch does see a window: a start that succeeds maps one.
  const { maps: shown } = await windowsMappedDuring(async () => {
    const c = startProgram(folders("fail-not"));
    await windowOf(c.pid);
    c.kill("SIGTERM");
    await within(c.ended, 10000, "exit after SIGTERM");
  });
  assert.ok(shown > 0, "the watch saw the window of a good start");
});

// The window's real dialogs, asked from a worker as the commands ask.
async function dialogWindow(title) {
  for (let i = 0; i < 600; i++) {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" });
    const id = r.stdout.trim().split("\n").filter(Boolean)[0];
    if (id) return id;
    await sleep(50);
  }
  throw new Error(`no dialog titled ${title}`);
}

async function dialogGone(title) {
  for (let i = 0; i < 600; i++) {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" });
    if (!r.stdout.trim()) return;
    await sleep(50);
  }
  throw new Error(`the dialog titled ${title} stays`);
}

const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8", timeout: 5000 });

// Keys go to the window with the focus; under load a dialog mapped a moment ago
// may not have it yet, and keys sent then are lost. So the focus is given and
// then read back until the X server reports the dialog.
async function focusDialog(id) {
  for (let i = 0; i < 100; i++) {
    xdotool("windowfocus", "--sync", id);
    if (xdotool("getwindowfocus").stdout.trim() === id) return;
    await sleep(100);
  }
  throw new Error(`the dialog ${id} never had the focus`);
}

// Answers a dialog with key sequences (xdotool argument lists) sent while it has
// the focus, again until `answered` settles: a dialog still settling may drop
// keys even with the focus. The answer, or a failure after the last try.
async function answerDialog(id, sequences, answered, what) {
  for (let i = 0; i < 8; i++) {
    await focusDialog(id);
    await sleep(200);
    for (const keys of sequences) {
      xdotool(...keys);
      await sleep(200);
    }
    const answer = await settledWithin(answered, 3000, TIMED_OUT);
    if (answer !== TIMED_OUT) return answer;
    console.log(`${what}: no answer after try ${i + 1}, the focus on ${xdotool("getwindowfocus").stdout.trim()} (the dialog is ${id})`);
  }
  throw new Error(`${what}: the dialog never answered`);
}

// The file chooser's keys for a path, typed whole again on each try over what
// the location entry holds: a slash, wherever the focus is in the dialog, opens
// the entry holding just "/" (with the entry focused its text is selected
// first, so the slash replaces it); keys typed while the entry is still taking
// the focus are lost, so the rest of the path waits a moment. A key lost in the
// folders' part leaves a path whose folder does not exist, which the dialog
// does not answer.
const typePath = (path) => [["key", "ctrl+a"], ["key", "slash"], ["sleep", "0.3"], ["type", "--delay", "20", path.slice(1)], ["key", "Return"]];
const ESCAPE = [["key", "Escape"]];

function probeDialog(kind, ...rest) {
  const child = spawn(process.env.KELVORN_DIALOG_PROBE, [kind, ...rest], { stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.ended = new Promise((resolve) => child.on("exit", resolve));
  return child;
}

test("the GTK dialogs carry their titles and answer the chosen path", async () => {
  const f = folders("dialogs");
  const file = join(f.root, "LOG.ADI");
  writeFileSync(file, "<EOH>");
  const open = probeDialog("open");
  await answerDialog(await dialogWindow("Open File"), typePath(file), open.ended, "open dialog answer");
  assert.deepEqual(JSON.parse(open.output), { outcome: "path", path: file });

  const cancelled = probeDialog("folder");
  await answerDialog(await dialogWindow("Select Folder"), ESCAPE, cancelled.ended, "folder dialog answer");
  assert.deepEqual(JSON.parse(cancelled.output), { outcome: "cancelled", path: "" });

  const save = probeDialog("save", "k.json");
  await answerDialog(await dialogWindow("Save File"), ESCAPE, save.ended, "save dialog answer");
  assert.equal(JSON.parse(save.output).outcome, "cancelled");
});

test("pick_adif in the real window answers a token from the GTK dialog, and null when escaped", async () => {
  await withSession("pick", async (s, f) => {
    const file = join(f.root, "LOG.ADI");
    writeFileSync(file, "<EOH>");
    const pending = s.invoke("pick_adif", { logbook: "main" });
    const picked = await answerDialog(await dialogWindow("Open File"), typePath(file), pending, "pick_adif answer");
    assert.equal(picked.ok, true, JSON.stringify(picked));
    assert.equal(picked.value.path, file);
    assert.match(picked.value.selection, /^[0-9a-f-]{36}$/);

    // The first dialog is gone before the second one is looked for.
    await dialogGone("Open File");
    const escaped = s.invoke("pick_adif", { logbook: "main" });
    const answer = await answerDialog(await dialogWindow("Open File"), ESCAPE, escaped, "pick_adif escaped");
    assert.deepEqual(answer, { ok: true, value: null });
  });
});

test("the product shows its page in a window named kelvorn", async () => {
  const product = process.env.KELVORN_PRODUCT;
  assert.ok(product, "KELVORN_PRODUCT names the product");
  await withSession("product", async (s) => {
    assert.match(await s.script("return document.title"), /^kelvorn/);
    const placeholder = await s.script("return document.querySelectorAll('script').length === 0 && document.body.innerText.trim()");
    // Until the front end is built into it, the page is one sentence without script.
    if (placeholder) assert.equal(placeholder, "The kelvorn interface is not built yet.");
    assert.equal(await s.script("return typeof window.kelvornShell"), "object");
  }, {}, product);
});

test("web storage lives in the data folder and survives a restart", async () => {
  const f = folders("storage");
  let s = await Session.start(f);
  try {
    await s.waitReady();
    await s.script("localStorage.setItem('pending', 'SP9ABC 14.074'); return true;");
  } finally {
    await s.end();
  }
  // The first program must be gone before the second may hold the data folder.
  for (let i = 0; i < 100 && s.program && existsSync(`/proc/${s.program}`); i++) await sleep(50);
  assert.ok(existsSync(join(f.kelvorn, ".webview")));
  s = await Session.start(f);
  try {
    await s.waitReady();
    assert.equal(await s.script("return localStorage.getItem('pending')"), "SP9ABC 14.074");
  } finally {
    await s.end();
  }
});

// The window driven through the page's commands and then closed by the window
// manager. The driver starts the program through a small script that keeps
// its exit status and its error output.
function statusKeeper(f) {
  const script = join(f.root, "exit-status.sh");
  writeFileSync(script, `#!/bin/sh\n"${PROGRAM}" "$@" 2>>"${f.root}/program.err"\necho $? > "${f.root}/exit-status"\n`);
  chmodSync(script, 0o755);
  return script;
}

async function waitFor(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(50);
  }
}

const lines = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);

// Backup pairs under the folder: a ".kelvorn" file with its ".adi" beside it.
function pairs(folder) {
  return readdirSync(folder, { recursive: true })
    .filter((name) => name.endsWith(".kelvorn") && existsSync(join(folder, name.slice(0, -".kelvorn".length) + ".adi")))
    .length;
}

// A logbook with an identity and a backup folder chosen as the user chooses
// it (the folder dialog, then its token), changed since its last backup; then
// `before` runs and the window is closed.
async function closeWithBackupFolder(name, extra, before) {
  assert.ok(WM_DELETE, "KELVORN_WM_DELETE names the close sender");
  const f = folders(name);
  const keyring = await startKeyring(f);
  const dialogs = join(f.root, "dialogs");
  const backups = join(f.root, "backups");
  mkdirSync(dialogs);
  mkdirSync(backups);
  let s;
  try {
    s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_DIALOGS: dialogs, ...extra }, statusKeeper(f));
    await s.waitReady();
    const request = (r) => s.invoke("desktop_request", { logbook: "main", request: r });
    const init = await request({ command: "init", name: "Shack", join_device: false, logbook: "Home" });
    assert.equal(init.ok, true, JSON.stringify(init));
    const picking = s.invoke("pick_backup_folder", { logbook: "main", restore: false });
    await waitFor("the folder dialog", () => lines(join(dialogs, "dialogs.jsonl")).length === 1);
    assert.equal(JSON.parse(lines(join(dialogs, "dialogs.jsonl"))[0]).kind, "choose_folder");
    writeFileSync(join(dialogs, "answers"), `path ${Buffer.from(backups).toString("hex")}\n`);
    const picked = await within(picking, 10000, "pick_backup_folder answer");
    assert.equal(picked.ok, true, JSON.stringify(picked));
    assert.equal(picked.value.path, backups);
    const set = await request({ command: "set_backup_folder", folder: picked.value.selection });
    assert.equal(set.ok, true, JSON.stringify(set));
    const renamed = await request({ command: "rename_logbook", name: "Shack log" });
    assert.equal(renamed.ok, true, JSON.stringify(renamed));
    const pairsBefore = pairs(backups);
    const ctx = { s, f, dialogs };
    if (before) await before(ctx);
    const id = await windowOf(s.program);
    const started = Date.now();
    spawnSync(WM_DELETE, [id]);
    const status = await waitFor("exit after WM_DELETE_WINDOW", () => lines(join(f.root, "exit-status"))[0], 15000);
    const elapsed = Date.now() - started;
    const errors = readFileSync(join(f.root, "program.err"), "utf8");
    assert.equal(status, "0", errors);
    assert.doesNotMatch(errors, /CRITICAL/);
    assert.equal(pairs(backups), pairsBefore + 1, "exactly one new pair at the close");
    const state = JSON.parse(readFileSync(stateFile(f), "utf8"));
    assert.equal(state.width, 1280);
    return { f, keyring, errors, elapsed };
  } finally {
    if (s) await s.end();
    await keyring.stop();
  }
}

test("closing with a backup folder set takes exactly one backup", async () => {
  await closeWithBackupFolder("backup-close", {});
});

test("closing while a command and a dialog hold workers ends with status 0 and loses nothing", async () => {
  const { f, errors, elapsed } = await closeWithBackupFolder(
    "hold-close",
    { KELVORN_TEST_HOLD: "logbook_removal" },
    async ({ s, f, dialogs }) => {
      // A command blocks its worker with its lease taken, and a dialog is open.
      s.invoke("logbook_removal", { logbook: "main", id: "main" }).catch(() => {});
      await waitFor("the held command", () =>
        readFileSync(join(f.root, "program.err"), "utf8").includes("a call of logbook_removal waits on its worker"));
      s.invoke("pick_adif", { logbook: "main" }).catch(() => {});
      await waitFor("the open dialog", () => lines(join(dialogs, "dialogs.jsonl")).length === 2);
    },
  );
  assert.match(errors, /KELVORN_TEST_HOLD is set: calls of logbook_removal wait until the program ends/);
  // The process ended after its bounded wait for the held worker, not never.
  assert.match(errors, /commands still running at exit/);
  assert.ok(elapsed < 14000, `ended after ${elapsed} ms`);
  // The next start finds what was done before the close.
  const keyring = await startKeyring(f);
  try {
    const s = await Session.start(f, { HOME: keyring.home });
    try {
      await s.waitReady();
      assert.deepEqual(await s.invoke("logbooks"), {
        ok: true,
        value: [{ id: "main", name: "Shack log", active: true, unreadable: false }],
      });
    } finally {
      await s.end();
    }
  } finally {
    await keyring.stop();
  }
});

test("the page's theme choice reaches the window", async () => {
  const f = folders("theme");
  const s = await Session.start(f, {}, statusKeeper(f));
  try {
    await s.waitReady();
    const dark = () => s.script("return matchMedia('(prefers-color-scheme: dark)').matches");
    const start = await dark();
    await s.script("window.kelvornShell.setTheme('dark'); return true;");
    let seen;
    for (let i = 0; i < 40 && (seen = await dark()) !== true; i++) await sleep(50);
    assert.equal(seen, true);
    await s.script("window.kelvornShell.setTheme(null); return true;");
    for (let i = 0; i < 40 && (seen = await dark()) !== start; i++) await sleep(50);
    assert.equal(seen, start);
  } finally {
    await s.end();
  }
  // The theme handler once read its message as the wrong type, and GLib said so.
  assert.doesNotMatch(readFileSync(join(f.root, "program.err"), "utf8"), /CRITICAL/);
});

test("a subframe's messages, a link to a new window and a dropped file reach nothing", async () => {
  await withLoopback(async (port, hits) => {
    await withSession("gate", async (s, f) => {
      const dark = () => s.script("return matchMedia('(prefers-color-scheme: dark)').matches");
      const before = await dark();
      const probe = await s.asyncScript("const done = arguments[arguments.length - 1]; window.subframeProbe().then(done);");
      // The frame has handlers of its own: only the top frame's bridge may use them.
      assert.deepEqual(probe, { frame: "refused: not allowed here", forged: "refused: not allowed here", theme: "sent" });
      assert.equal(await dark(), before, "a subframe's theme message is ignored");
      // The bridge itself still answers.
      assert.deepEqual(await s.invoke("logbooks"), { ok: true, value: [{ id: "main", name: null, active: true, unreadable: false }] });

      // Links that ask for a new window, clicked as a user clicks them.
      await s.script("window.blankLinks(arguments[0]); window.sameDocument = true; return true;", [port]);
      for (const id of ["blank-app", "blank-outside"]) {
        const link = await s.call("POST", "/element", { using: "css selector", value: `#${id}` });
        await s.call("POST", `/element/${link["element-6066-11e4-a52e-4f735466cecf"]}/click`, {});
      }
      // A call answered after both clicks were handled.
      assert.equal(await s.script("return window.sameDocument === true && location.href"), "kelvorn://app/");
      assert.deepEqual(await s.call("GET", "/window/handles").then((h) => h.length), 1);
      const windows = () => spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(s.program), "--name", "."], { encoding: "utf8" })
        .stdout.trim().split("\n").filter(Boolean);
      assert.equal(windows().length, 1, "one window of the program");

      // A file dragged from another program and dropped on the view.
      const file = join(f.root, "LOG.ADI");
      writeFileSync(file, "<EOH>");
      const source = spawn(process.env.KELVORN_DRAG_SOURCE, [`file://${file}`], { stdio: ["ignore", "pipe", "inherit"] });
      let said = "";
      source.stdout.on("data", (d) => (said += d));
      const ended = new Promise((r) => source.on("exit", r));
      try {
        await waitFor("the drag source", () => said.includes("ready"));
        const target = await windowOf(s.program);
        const geometry = spawnSync("xdotool", ["getwindowgeometry", "--shell", target], { encoding: "utf8" }).stdout;
        const g = Object.fromEntries(geometry.trim().split("\n").map((l) => l.split("=")));
        const [x, y] = [Number(g.X) + Math.floor(Number(g.WIDTH) / 2), Number(g.Y) + Math.floor(Number(g.HEIGHT) / 2)];
        xdotool("mousemove", "--sync", "80", "40");
        xdotool("mousedown", "1");
        // The drag starts once the pointer has moved past GTK's threshold, then crosses to the view.
        for (let i = 1; i <= 10; i++) {
          xdotool("mousemove", "--sync", String(80 + Math.round(((x - 80) * i) / 10)), String(40 + Math.round(((y - 40) * i) / 10)));
          await sleep(50);
        }
        for (let i = 0; i < 100 && !(await s.script("return window.probeResults.dragged")).includes("dragenter"); i++) await sleep(50);
        xdotool("mouseup", "1");
        await within(ended, 10000, "the drag ends");
      } finally {
        source.kill();
      }
      assert.match(said, /asked/, "the view took the file's address");
      // The drag reached the page, which takes no drop: the view's own handling had the file.
      const dragged = await s.script("return window.probeResults.dragged");
      assert.ok(dragged.includes("dragenter") && !dragged.includes("drop"), JSON.stringify(dragged));
      assert.equal(await s.script("return window.sameDocument === true && location.href"), "kelvorn://app/");
      assert.deepEqual(hits, []);
    });
  });
});

test("a fresh account with nothing in its home starts and makes its data folder and a logbook", async () => {
  const f = folders("fresh-home");
  // Identities need the keyring; its own files go to the test's folders.
  const keyring = await startKeyring(f);
  const home = keyring.home;
  assert.deepEqual(readdirSync(home), [], "the home holds nothing");
  // As `make run` on an account that has never run a desktop: no folders named,
  // no ~/.local, ~/.config or ~/.cache yet.
  const unset = { XDG_DATA_HOME: undefined, XDG_CONFIG_HOME: undefined, XDG_CACHE_HOME: undefined, XDG_STATE_HOME: undefined, KELVORN_DATA: undefined };
  let s;
  try {
    s = await Session.start(f, { HOME: home, ...unset }, statusKeeper(f));
    await s.waitReady();
    const data = join(home, ".local", "share", "org.kelvorn.desktop");
    assert.equal(statSync(data).mode & 0o777, 0o700, "the data folder is the user's alone");
    assert.equal(statSync(join(home, ".local", "share")).mode & 0o777, 0o700);
    const made = await s.invoke("desktop_request", { logbook: "main", request: { command: "init", name: "Nowy", join_device: false, logbook: "Pierwszy" } });
    assert.equal(made.ok, true, JSON.stringify(made));
    assert.deepEqual((await s.invoke("logbooks")).value.map((l) => [l.id, l.name, l.active]), [["main", "Pierwszy", true]]);
    assert.ok(readdirSync(data, { recursive: true }).some((n) => String(n).endsWith("kelvorn.sqlite3")), "the logbook's database is in the data folder");
  } finally {
    if (s) await s.end();
    await keyring.stop();
  }
  assert.doesNotMatch(readFileSync(join(f.root, "program.err"), "utf8"), /cannot create/);
});
