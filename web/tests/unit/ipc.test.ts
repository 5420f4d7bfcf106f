import { afterEach, describe, expect, it, vi } from "vitest";
import { IpcClient, RequestError, SelectionMap, SELECTION_LIMIT, withTokens } from "../../src/ipc";
import { Gate, Lanes, Sequence, debounce, laneOf, paletteMatches } from "../../src/app/shell-state";
import type { KelvornShell } from "../../src/wire";

function withShell(invoke: KelvornShell["invoke"]) {
  (globalThis as any).window = { kelvornShell: { invoke, listen: () => () => undefined, setTheme: () => undefined } };
}
afterEach(() => {
  delete (globalThis as any).window;
});

describe("selection map", () => {
  it("keeps the order below the limit and evicts the oldest at it", () => {
    const m = new SelectionMap();
    m.record("adif", "/a", "t1");
    m.record("adif", "/b", "t2");
    m.record("adif", "/a", "t3");
    expect(m.keys()).toEqual(["adif:/a", "adif:/b"]);
    expect(m.token("adif", "/a")).toBe("t3");
    for (let i = 2; i < SELECTION_LIMIT; i++) m.record("tqsl", `/p${i}`, `x${i}`);
    expect(m.keys().length).toBe(SELECTION_LIMIT);
    m.record("adif", "/b", "t4"); // re-recording at the limit still evicts the oldest
    expect(m.token("adif", "/a")).toBeUndefined();
    expect(m.keys().length).toBe(SELECTION_LIMIT - 1);
    expect(m.token("adif", "/b")).toBe("t4");
  });
});

describe("request tokens", () => {
  const m = new SelectionMap();
  m.record("adif", "/log.adi", "A");
  m.record("recovery", "/kit.json", "R");
  m.record("backup_file", "/b.kelvorn", "B");
  m.record("backup_folder", "/bk", "F");
  m.record("tqsl", "/usr/bin/tqsl", "T");
  m.record("hamlib", "/opt/hamlib", "H");
  m.record("backup_search", "/search", "S");
  it.each([
    [{ command: "import_adif", path: "/log.adi" }, { path: "A" }],
    [{ command: "inspect_recovery", path: "/kit.json" }, { path: "R" }],
    [{ command: "restore_recovery", path: "/kit.json", backup: "/b.kelvorn" }, { path: "R", backup: "B" }],
    [{ command: "restore_recovery", path: "/kit.json", backup: "" }, { path: "R", backup: "" }],
    [{ command: "restore_recovery", path: "/kit.json", backup: null }, { path: "R", backup: null }],
    [{ command: "find_backups", folder: "/search" }, { folder: "S" }],
    [{ command: "set_backup_folder", folder: "/bk" }, { folder: "F" }],
    [{ command: "set_backup_folder", folder: null }, { folder: null }],
    [{ command: "set_tqsl", path: "/usr/bin/tqsl" }, { path: "T" }],
    [{ command: "set_tqsl", path: "" }, { path: "" }],
    [{ command: "hamlib_folder", program: "/opt/hamlib" }, { program: "H" }],
    [{ command: "hamlib_folder", program: null }, { program: null }],
    [{ command: "rows", path: "/log.adi" }, { path: "/log.adi" }],
  ])("%j", (request, expected) => {
    expect(withTokens(request as any, m)).toMatchObject(expected);
  });
  it.each([
    { command: "import_adif", path: "/other.adi" },
    { command: "import_adif", path: "" },
    { command: "find_backups", folder: "" },
    { command: "set_tqsl", path: "/other" },
    { command: "set_backup_folder", folder: "" },
  ])("refuses a path without a token: %j", (request) => {
    expect(() => withTokens(request as any, m)).toThrow("Wybierz plik lub folder ponownie w oknie systemowym.");
  });
  it("sends nothing for a path without a token", async () => {
    const invoke = vi.fn(async () => [{ id: "main", name: null, active: true, unreadable: false }]);
    withShell(invoke as any);
    await expect(new IpcClient().sendRequest({ command: "import_adif", path: "/x" })).rejects.toThrow();
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("IPC client", () => {
  it("asks for the logbook once for many first calls", async () => {
    const invoke = vi.fn(async (command: string, _args?: unknown) => (command === "logbooks" ? [{ id: "lb", name: null, active: true, unreadable: false }] : { ok: 1 }));
    withShell(invoke as any);
    const c = new IpcClient();
    await Promise.all([1, 2, 3, 4, 5].map(() => c.sendRequest({ command: "snapshot" })));
    expect(invoke.mock.calls.filter(([cmd]) => cmd === "logbooks").length).toBe(1);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === "desktop_request").every(([, a]) => (a as any).logbook === "lb")).toBe(true);
  });
  it("keeps a missing active logbook for the page's life", async () => {
    const invoke = vi.fn(async () => [{ id: "x", name: "x", active: false, unreadable: false }]);
    withShell(invoke as any);
    const c = new IpcClient();
    await expect(c.sendRequest({ command: "snapshot" })).rejects.toThrow("Nie ma aktywnego dziennika.");
    await expect(c.sendRequest({ command: "snapshot" })).rejects.toThrow("Nie ma aktywnego dziennika.");
    expect(invoke).toHaveBeenCalledTimes(1);
  });
  it("wraps the log entry's error object and passes texts unchanged", async () => {
    let error: unknown = { message: "rejected", completed: true };
    withShell((async (command: string) => {
      if (command === "logbooks") return [{ id: "lb", name: null, active: true, unreadable: false }];
      throw error;
    }) as any);
    const c = new IpcClient();
    const e: any = await c.sendRequest({ command: "log_entry" }).catch((x) => x);
    expect(e).toBeInstanceOf(RequestError);
    expect(e.completed).toBe(true);
    error = "plain";
    expect(await c.sendRequest({ command: "rows" }).catch((x) => x)).toBe("plain");
  });
  it("outside the shell: empty lists and a refused request", async () => {
    (globalThis as any).window = {};
    const c = new IpcClient();
    expect(await c.logbooks()).toEqual([]);
    await expect(c.sendRequest({ command: "snapshot" })).rejects.toThrow(/make run/);
  });
});

describe("shell logic", () => {
  it("the gate refuses a second call in the same tick", async () => {
    const g = new Gate();
    const busy: boolean[] = [];
    const a = g.run(async () => "a", (b) => busy.push(b), () => new Error("busy"));
    const b = g.run(async () => "b", (x) => busy.push(x), () => new Error("busy"));
    await expect(a).resolves.toBe("a");
    await expect(b).rejects.toThrow("busy");
    expect(busy).toEqual([true, false]);
  });
  it("work waiting for the gate runs after each holder in turn, never refused", async () => {
    const g = new Gate();
    const order: string[] = [];
    let open!: () => void;
    const held = g.run(() => new Promise<void>((r) => (open = r)), () => undefined, () => new Error("busy"));
    const waiter = (name: string) => g.run(async () => void order.push(name), () => undefined, () => new Error(`busy: ${name}`), true);
    const both = Promise.all([waiter("rig"), waiter("rotor")]);
    expect(order).toEqual([]);
    open();
    await held;
    await both;
    expect(order).toEqual(["rig", "rotor"]);
    await expect(g.run(async () => "free", () => undefined, () => new Error("busy"))).resolves.toBe("free");
  });
  it.each([
    [{ command: "qrz_compare" }, "qrz"],
    [{ command: "lotw_send" }, "lotw"],
    [{ command: "eqsl_receive" }, "eqsl"],
    [{ command: "import_adif", dry_run: false }, "files"],
    [{ command: "import_adif", dry_run: true }, undefined],
    [{ command: "prepare_export" }, "files"],
    [{ command: "back_up_now" }, "files"],
    [{ command: "log_entry" }, undefined],
    [{ command: "save" }, undefined],
  ])("%o runs in lane %s", (request, lane) => expect(laneOf(request)).toBe(lane));
  it("lanes: two services at once, a second job of one service refused, the running set told", async () => {
    const l = new Lanes();
    const seen: string[][] = [];
    l.subscribe((now) => seen.push([...now].sort()));
    let endQrz!: () => void;
    const qrz = l.run("qrz", () => new Promise<string>((r) => (endQrz = () => r("compared"))), () => new Error("busy"));
    const lotw = l.run("lotw", async () => "sent", () => new Error("busy"));
    await expect(lotw).resolves.toBe("sent");
    await expect(l.run("qrz", async () => "again", () => new Error("busy"))).rejects.toThrow("busy");
    expect(l.busy("qrz")).toBe(true);
    expect(l.running()).toEqual(["qrz"]);
    endQrz();
    await expect(qrz).resolves.toBe("compared");
    expect(l.running()).toEqual([]);
    expect(seen).toEqual([["qrz"], ["lotw", "qrz"], ["qrz"], []]);
  });
  it("only the newest read counts, and an unmount drops them all", () => {
    const s = new Sequence();
    const older = s.next();
    const newer = s.next();
    expect(s.isCurrent(older)).toBe(false);
    expect(s.isCurrent(newer)).toBe(true);
    s.advance();
    expect(s.isCurrent(newer)).toBe(false);
  });
  it("two signals 50 ms apart give one call 100 ms after the second", () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const d = debounce(fn, 100);
    d.signal();
    vi.advanceTimersByTime(50);
    d.signal();
    vi.advanceTimersByTime(99);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
  it("palette words match label and hint", () => {
    expect(paletteMatches("syn teraz", "Synchronizuj teraz")).toBe(true);
    expect(paletteMatches("prof sp5", "Zawody", "Profil pracy · SP5ABC")).toBe(true);
    expect(paletteMatches("xyz", "Synchronizuj teraz")).toBe(false);
  });
});
