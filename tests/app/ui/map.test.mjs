// The product's maps with a test map host: a loopback HTTPS server with a CA made
// here, reached through the HTTPS client's test settings (honoured only with the
// automation switch). The detailed map must render, and every byte the host sends
// must have been asked for in byte ranges by the back end's client.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, folders, makeCa, sleep, startHost, startKeyring } from "./harness.mjs";
import { writeHost } from "./map_archive.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const HOST_PROGRAM = process.env.KELVORN_MAP_HOST_PROGRAM;
const MAX_RANGE = 4 * 1024 * 1024;

async function until(what, probe, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`${what} within ${timeout} ms (last: ${JSON.stringify(last)})`);
}

const MAP = "document.querySelector('.log-map .map-canvas')?.kelvornMap";

test("the detailed map renders from the test host, read only in byte ranges through basemap", async () => {
  assert.ok(PRODUCT && HOST_PROGRAM, "KELVORN_PRODUCT and KELVORN_MAP_HOST_PROGRAM name the programs");
  const f = folders("map");
  const root = join(f.root, "host");
  writeHost(root);
  const ca = makeCa(join(f.root, "ca"), ["map.test"]);
  const log = join(f.root, "host.log");
  const host = await startHost(HOST_PROGRAM, root, ca, log);
  const seam = join(f.root, "seam.txt");
  writeFileSync(seam, `ca=${ca.ca}\nhost=map.test:${host.port}\nmap_host=map.test\n`);
  const keyring = await startKeyring(f);
  const s = await Session.start(f, { HOME: keyring.home, KELVORN_TEST_NETWORK: seam }, PRODUCT);
  try {
    await s.waitReady();
    // Raw bytes reach the page as an ArrayBuffer, the archive's first bytes.
    const head = await s.asyncScript(`const done = arguments[arguments.length - 1];
      window.kelvornShell.invoke("basemap", { part: { kind: "range", offset: 0, length: 16 } }).then(
        (v) => done([Object.prototype.toString.call(v), String.fromCharCode(...new Uint8Array(v).slice(0, 7)), v.byteLength]), (e) => done(["error", String(e)]));`);
    assert.deepEqual(head, ["[object ArrayBuffer]", "PMTiles", 16]);
    const hosts = await s.invoke("configured_hosts");
    assert.deepEqual(hosts, { ok: true, value: { update: false, map: true, programs: null, qrz_logbook: "logbook.qrz.com", site: "https://kelvorn.example.org", support: true } }, "the map host is set through the test settings");
    const list = await s.invoke("logbooks");
    const logbook = list.value.find((e) => e.active).id;
    const init = await s.invoke("desktop_request", { logbook, request: { command: "init", name: "Mapa", join_device: false, listener: false } });
    assert.ok(init.ok, `init: ${JSON.stringify(init)}`);
    await s.script("localStorage.setItem('kelvorn.language', 'pl'); localStorage.setItem('kelvorn.seenVersion', '0.48.1'); location.reload()");
    await s.waitReady();
    await until("the shell", () => s.script("return !!document.querySelector('.logbook-button')"));
    await s.script("[...document.querySelectorAll('.nav-item')].find((e) => e.textContent.includes('Dziennik')).click()");
    await until("the map tab", () => s.script("const t = [...document.querySelectorAll('[role=tab]')].find((e) => e.textContent === 'Mapa'); if (t) t.click(); return !!t"));
    const webgl = await until("the map or its no-WebGL note", () =>
      s.script(`return ${MAP}?.isStyleLoaded() ? "map" : document.querySelector('.map-no-webgl') ? "none" : null`));
    assert.equal(webgl, "map", "the window draws WebGL (Mesa under Xvfb)");
    await s.script(`${MAP}.jumpTo({ zoom: 4.5, center: [21, 52] })`);
    const rendered = await until("rendered features of detail-earth", () =>
      s.script(`const m = ${MAP}; return m.loaded() ? m.queryRenderedFeatures({ layers: ['detail-earth'] }).length : 0`)).catch(async (e) => {
      const state = await s.script(`const m = ${MAP}; return { loaded: m.loaded(), zoom: m.getZoom(), detail: m.getStyle().layers.filter((l) => l.id.startsWith('detail-')).map((l) => l.layout?.visibility ?? 'visible'), credit: !!document.querySelector('.log-map .map-credit') }`);
      throw new Error(`${e.message}\nmap: ${JSON.stringify(state)}\nhost: ${readFileSync(log, "utf8").slice(0, 2000)}`);
    });
    assert.ok(rendered > 0);
    assert.equal(await s.script("return !!document.querySelector('.log-map .map-credit')"), true, "the credit shows while the detailed map is used");
  } finally {
    await s.end();
    await keyring.stop();
    host.stop();
  }
  const lines = readFileSync(log, "utf8").trim().split("\n").map((l) => l.split("\t"));
  const archive = lines.filter(([path]) => path === "/map/basemap-v4.pmtiles");
  assert.ok(archive.length > 0, "the archive was read");
  for (const [path, range, agent, status] of lines) {
    assert.equal(agent, "kelvorn/0.48.1", `${path} asked by the back end's client`);
    if (path !== "/map/basemap-v4.pmtiles") continue;
    const m = /^bytes=(\d+)-(\d+)$/.exec(range);
    assert.ok(m, `a byte range, not the whole archive: "${range}"`);
    const length = Number(m[2]) - Number(m[1]) + 1;
    assert.ok(length >= 1 && length <= MAX_RANGE, `a published range length: ${length}`);
    assert.equal(status, "206");
  }
});
