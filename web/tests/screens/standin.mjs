// The test stand-in for the window shell: the same frozen window.kelvornShell object
// the desktop bridge defines, answered from scripted fixtures on the Node side.
// Every call is recorded with its arguments; answers travel in the shell's envelope
// ({ok, value} or {ok: false, error}).
import { readFileSync, existsSync } from "node:fs";
import { extname, join } from "node:path";
import { SHELL_EVENTS, envelopeError, envelopeOk } from "../../src/wire.js";

// The service chip's round, in the order it sends them (web/src/confirm/ServiceStatus.tsx).
const STATUS_READS = ["lotw_accounts", "lotw_sending", "eqsl_accounts", "eqsl_waiting", "qrz_accounts", "qrz_waiting"];

// The policy the app's scheme handler sends with every asset: one line, one place.
export const CSP = readFileSync(new URL("../../content-security-policy.txt", import.meta.url), "utf8").trim();

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff", ".json": "application/json", ".png": "image/png",
};

export const ORIGIN = "https://kelvorn.test";

/** A handler's answer that the page receives as an ArrayBuffer. */
export function bytes(buffer) {
  return { __bytes: Buffer.from(buffer).toString("base64") };
}

// Runs in the page before its scripts; receives the event names from the wire module.
const PAGE_SIDE = (names) => {
  const events = new Set(names);
  const bridge = Object.freeze({
    invoke(command, args) {
      return window.__kelvornStandIn(command, JSON.parse(JSON.stringify(args ?? {}))).then((env) => {
        if (!env.ok) return Promise.reject(env.error);
        // Raw byte answers arrive as an ArrayBuffer, as the shell sends them.
        const b64 = env.value && typeof env.value === "object" ? env.value.__bytes : undefined;
        return typeof b64 === "string" ? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer : env.value;
      });
    },
    listen(name, handler) {
      if (!events.has(name)) throw new TypeError("unknown event " + name);
      const f = (e) => handler(e.detail);
      window.addEventListener(name, f);
      return () => window.removeEventListener(name, f);
    },
    setTheme(theme) {
      void window.__kelvornStandIn("__set_theme", { theme });
    },
  });
  Object.defineProperty(window, "kelvornShell", { value: bridge, enumerable: true });
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
};

export class StandIn {
  /** `realWaitMs`: how long a release waits (real time) for its call to arrive from the page. */
  constructor(handlers, realWaitMs) {
    this.handlers = handlers;
    this.realWaitMs = realWaitMs;
    this.calls = [];
    this.held = new Map();
  }

  /** Answers of `name` wait until the test releases them. */
  hold(name) {
    const waiting = [];
    this.held.set(name, waiting);
    return {
      count: () => waiting.length,
      // The call may still be on its way from the page: wait for it (real time).
      release: async (i, envelope) => {
        const end = Date.now() + this.realWaitMs;
        while (!waiting[i] && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
        if (!waiting[i]) throw new Error(`no call ${i} to answer`);
        waiting[i](envelope);
      },
      stop: () => this.held.delete(name),
    };
  }

  async answer(command, args) {
    const name = command === "desktop_request" ? args.request?.command : command;
    const body = command === "desktop_request" ? args.request : args;
    this.calls.push({ command, name, args, raw: JSON.stringify(args) });
    const held = this.held.get(name);
    if (held) return new Promise((resolve) => held.push(resolve));
    const h = this.handlers[name];
    if (!h) return envelopeError(`${name} is not available yet`);
    try {
      return envelopeOk(await h(body, this));
    } catch (e) {
      return envelopeError(e instanceof Error ? e.message : e);
    }
  }

  named(name) {
    return this.calls.filter((c) => c.name === name);
  }

  /**
   * The calls named `name` less the status bar's service chip's rounds. The chip reads every
   * service 1.5 s after the data last changed, which a loaded machine can reach in the middle of
   * a screen's checks; it sends its six reads in one task, so they stand together and in order.
   */
  ownReads(name) {
    const own = [];
    for (let i = 0; i < this.calls.length; i++) {
      if (STATUS_READS.every((r, k) => this.calls[i + k]?.name === r)) {
        i += STATUS_READS.length - 1;
        continue;
      }
      if (this.calls[i].name === name) own.push(this.calls[i]);
    }
    return own;
  }

  async attach(page, dist) {
    await page.exposeBinding("__kelvornStandIn", (_source, command, args) => this.answer(command, args));
    await page.addInitScript(PAGE_SIDE, [...SHELL_EVENTS]);
    await page.route(`${ORIGIN}/**`, (route) => {
      const url = new URL(route.request().url());
      const file = join(dist, url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname));
      if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({
        status: 200,
        headers: { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP, "x-content-type-options": "nosniff" },
        body: readFileSync(file),
      });
    });
  }
}
