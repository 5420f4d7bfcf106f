// Drives the real window: WebKitWebDriver on a free port starts the shell's
// test build, and the W3C calls go over Node's fetch. Every test gets its own
// folders (configuration, data, cache, runtime, the logbooks' data folder).
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import { appendFileSync, mkdtempSync, mkdirSync, chmodSync, writeFileSync, existsSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const PROGRAM = process.env.KELVORN_SHELL_TEST;
if (!PROGRAM) throw new Error("KELVORN_SHELL_TEST names the program under test");

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export function folders(name) {
  const root = mkdtempSync(join(tmpdir(), `kelvorn-ui-${name}-`));
  const f = {
    root,
    config: join(root, "config"),
    data: join(root, "data"),
    cache: join(root, "cache"),
    runtime: join(root, "runtime"),
    kelvorn: join(root, "kelvorn"),
    bin: join(root, "bin"),
  };
  for (const d of [f.config, f.data, f.cache, f.runtime, f.bin]) mkdirSync(d, { recursive: true });
  chmodSync(f.runtime, 0o700);
  // A stand-in opener that records its arguments, one JSON line per start.
  writeFileSync(
    join(f.bin, "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- "$@")" >> ${root}/opened.jsonl\n`,
  );
  chmodSync(join(f.bin, "xdg-open"), 0o755);
  return f;
}

// `extra` overrides the folders; a key given as undefined is left out.
export function environment(f, extra = {}) {
  const env = {
    ...process.env,
    PATH: `${f.bin}:${process.env.PATH}`,
    XDG_CONFIG_HOME: f.config,
    XDG_DATA_HOME: f.data,
    XDG_CACHE_HOME: f.cache,
    XDG_RUNTIME_DIR: f.runtime,
    KELVORN_DATA: f.kelvorn,
    KELVORN_TEST_AUTOMATION: "1",
    ...extra,
  };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What `promise` settles to, or `fallback` if it has not within `ms`. The timer
// is cleared either way: a pending one would hold the file's run open until it
// fires, long after its tests have ended.
export async function settledWithin(promise, ms, fallback) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((resolve) => (timer = setTimeout(resolve, ms, fallback)))]);
  } finally {
    clearTimeout(timer);
  }
}

async function wd(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) {
    const e = new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    e.value = json.value;
    throw e;
  }
  return json.value;
}

// Children the given process started, by walking /proc.
export function descendants(pid) {
  const out = [];
  const r = spawnSync("ps", ["-e", "-o", "pid=,ppid=,comm="], { encoding: "utf8" });
  const rows = r.stdout.trim().split("\n").map((l) => l.trim().split(/\s+/));
  const walk = (p) => {
    for (const [c, pp, comm] of rows) if (Number(pp) === p) { out.push({ pid: Number(c), comm }); walk(Number(c)); }
  };
  walk(pid);
  return out;
}

export class Session {
  static async start(f, extra = {}, binary = PROGRAM) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: environment(f, extra),
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    driver.stderr.on("data", (d) => (stderr += d));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      try {
        await fetch(base + "/status");
        break;
      } catch {
        await sleep(50);
      }
    }
    const s = new Session(base, driver, () => stderr);
    const created = await settledWithin(
      wd(base, "POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } } },
      }),
      30000,
      null,
    );
    if (!created) {
      s.kill();
      throw new Error("the session did not start:\n" + stderr);
    }
    s.id = created.sessionId;
    s.program = descendants(driver.pid).find((p) => p.comm.startsWith("kelvorn"))?.pid;
    // A session that fails from here on is ended: its program and driver would
    // otherwise keep the test file running until its time is up.
    try {
      await s.call("POST", "/timeouts", { pageLoad: 3000, script: 30000 });
      await s.onAppPage();
    } catch (e) {
      await s.end();
      throw e;
    }
    return s;
  }

  // Returns once the view shows the app page. The automation session starts
  // its view on about:blank and the program loads the app page itself, before
  // or after that. A call made while a load is under way answers "timeout" once
  // the page-load limit has passed; on a loaded machine a load takes longer, so
  // the call is made again until the page is there.
  async onAppPage(ms = 60000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        if ((await this.script("return location.href")) === "kelvorn://app/") return;
        await this.call("POST", "/url", { url: "kelvorn://app/" });
      } catch (e) {
        if (e.value?.error !== "timeout" || Date.now() > end) throw e;
      }
    }
  }

  constructor(base, driver, stderr) {
    this.base = base;
    this.driver = driver;
    this.stderr = stderr;
  }

  call(method, path, body) {
    return wd(this.base, method, `/session/${this.id}${path}`, body);
  }

  script(source, args = []) {
    return this.call("POST", "/execute/sync", { script: source, args });
  }

  asyncScript(source, args = []) {
    return this.call("POST", "/execute/async", { script: source, args });
  }

  // A command through the bridge: {ok, value} or {ok: false, error}.
  invoke(command, args = {}) {
    return this.asyncScript(
      `const done = arguments[arguments.length - 1];
       window.kelvornShell.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [command, args],
    );
  }

  // Waits for the loaded page and its bridge, however long a loaded machine takes (a minute at most).
  async waitReady(ms = 60000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try {
        const s = await this.script("return document.readyState === 'complete' && !!window.kelvornShell;");
        if (s) return;
      } catch {}
      await sleep(50);
    }
    throw new Error("the page did not load");
  }

  // Ends the session, which closes the window through its close sequence; the
  // program is killed only if it has not ended within a few seconds.
  async end() {
    try {
      // A driver stuck in a load may never answer: the kill below ends it then.
      await settledWithin(this.call("DELETE", ""), 15000, null);
    } catch {}
    for (let i = 0; i < 100 && this.program && existsSync(`/proc/${this.program}`); i++) {
      const stat = readFileSync(`/proc/${this.program}/stat`, "utf8");
      if (stat.includes(") Z")) break;
      await sleep(50);
    }
    this.kill();
  }

  kill() {
    if (this.program) try { process.kill(this.program, "SIGKILL"); } catch {}
    try { this.driver.kill("SIGKILL"); } catch {}
  }
}

// gnome-keyring-daemon in this session bus, its login keyring created and
// unlocked with a known password, under a home of the test's own. Identities
// and backups need it. `stop` resolves once the daemon has ended, so the next
// test's daemon can take the Secret Service name.
// `bus` names another session bus than this process's (a second program
// instance with a keyring of its own).
export async function startKeyring(f, password = "kelvorn-test-password", bus = undefined) {
  const home = join(f.root, "home");
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: f.data, XDG_RUNTIME_DIR: f.runtime };
  if (bus) env.DBUS_SESSION_BUS_ADDRESS = bus;
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  const ended = new Promise((resolve) => daemon.on("exit", resolve));
  daemon.stdin.end(password);
  const owned = () =>
    spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { encoding: "utf8", env })
      .stdout.includes("boolean true");
  for (let i = 0; i < 200; i++) {
    if (daemon.exitCode === null && owned()) {
      return {
        home,
        stop: async () => {
          daemon.kill("SIGTERM");
          await ended;
          for (let j = 0; j < 100 && owned(); j++) await sleep(50);
        },
      };
    }
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("gnome-keyring-daemon did not take the Secret Service name");
}

// A CA and a server certificate for `names` signed by it, made with openssl in
// `dir`: what the test host serves with and the program trusts through its test
// network settings.
export function makeCa(dir, names) {
  mkdirSync(dir, { recursive: true });
  const openssl = (args) => {
    const r = spawnSync("openssl", args, { cwd: dir, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`openssl ${args.join(" ")}: ${r.stderr}`);
  };
  const alt = names.map((n) => `DNS:${n}`).join(",");
  writeFileSync(join(dir, "ext.cnf"), `subjectAltName=${alt}\nbasicConstraints=CA:FALSE\n`);
  openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kelvorn-test-host", "-keyout", "ca.key", "-out", "ca.pem"]);
  openssl(["req", "-newkey", "rsa:2048", "-nodes", "-subj", `/CN=${names[0]}`, "-keyout", "server.key", "-out", "server.csr"]);
  openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem"]);
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key") };
}

// The test host's LoTW account under `root`: the login SP5ABC with `password`,
// and an empty report until a test writes one.
export function lotwAccount(root, password) {
  mkdirSync(join(root, "lotw"), { recursive: true });
  writeFileSync(join(root, "lotw", "login"), "SP5ABC");
  writeFileSync(join(root, "lotw", "password"), password);
  writeFileSync(join(root, "lotw", "report"), "");
}

// The window runs' test host (kelvorn-map-host, tests/app/ui/map_host.cpp)
// serving `root` with the certificate of `ca`, one log line per request in `log`.
export async function startHost(program, root, ca, log) {
  const host = spawn(program, [ca.cert, ca.key, root, log], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: host.stdout }).once("line", resolve);
    host.once("exit", (code) => reject(new Error(`the test host ended with ${code}`)));
  });
  return { port: Number(first), stop: () => host.stdin.end() };
}

// The build's own relay server (kelvorn-relay) on 127.0.0.1, serving the URL
// "http://127.0.0.1:PORT/" a node signs its registration for. The port is
// chosen free first: the URL must name it before the server binds, so a port
// taken meanwhile is tried again with another. A server that never says it
// listens fails the caller: the relay is built with the tree.
export async function startRelay(program) {
  let log = "";
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await freePort();
    const listen = `127.0.0.1:${port}`;
    const relay = spawn(program, ["--listen", listen, "--url", `http://${listen}/`], { stdio: ["ignore", "pipe", "pipe"] });
    relay.stderr.on("data", (d) => (log += d));
    const ended = new Promise((resolve) => relay.once("exit", resolve));
    const first = await settledWithin(
      new Promise((resolve) => {
        createInterface({ input: relay.stdout }).once("line", resolve);
        relay.once("exit", () => resolve(null));
      }),
      10000,
      null,
    );
    if (first === `kelvorn-relay: listening on ${listen}`) {
      return {
        port,
        url: `http://${listen}/`,
        log: () => log,
        stop: async () => {
          relay.kill("SIGTERM");
          await ended;
        },
      };
    }
    relay.kill("SIGKILL");
    await ended;
  }
  throw new Error(`kelvorn-relay did not start:\n${log}`);
}

// The scripted dialogs of one program: each request shown is a JSON line in
// "dialogs.jsonl"; an answer is a line written to the FIFO "answers".
export class Dialogs {
  constructor(root) {
    this.folder = join(root, "dialogs");
    mkdirSync(this.folder, { recursive: true });
    this.seen = 0;
  }
  shown() {
    const log = join(this.folder, "dialogs.jsonl");
    return existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  }
  // Waits for the next dialog and answers it with a path, or cancels it.
  async answer(kind, path) {
    const want = this.seen + 1;
    for (let i = 0; i < 200 && this.shown().length < want; i++) await sleep(50);
    const shown = this.shown();
    assert.ok(shown.length >= want, `no ${kind} dialog was shown`);
    assert.equal(shown[want - 1].kind, kind, JSON.stringify(shown[want - 1]));
    this.seen = want;
    appendFileSync(join(this.folder, "answers"), path === null ? "cancel\n" : `path ${Buffer.from(path).toString("hex")}\n`);
    return shown[want - 1];
  }
}

// How many kelvorn entries the session's keyring holds.
export function keyringEntries() {
  const r = spawnSync("secret-tool", ["search", "--all", "service", "org.kelvorn.identity"], { encoding: "utf8" });
  return (r.stdout + r.stderr).split("\n").filter((l) => l.startsWith("attribute.account = ")).length;
}

// Every file of the folder that holds the bytes, at any depth.
export function holding(folder, bytes) {
  const found = [];
  for (const e of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (!e.isFile()) continue;
    const path = join(e.parentPath ?? e.path, e.name);
    if (readFileSync(path).includes(Buffer.from(bytes))) found.push(path);
  }
  return found;
}

export { sleep };
