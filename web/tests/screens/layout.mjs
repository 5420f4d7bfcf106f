// The layout of every main screen at the default window (1280×850) and at the
// smallest one (840×640): a screenshot of each, and a check of the boxes on it;
// in English, the same screens hold no text of the Polish side. Registered by
// run.mjs with its helpers.
import { readFileSync } from "node:fs";

const PROGRAMS = JSON.parse(readFileSync(new URL("./programs-fixtures.json", import.meta.url), "utf8"));
const copy = (v) => JSON.parse(JSON.stringify(v));

// What is wrong with the boxes the window shows, in the page's own terms.
//  - A group of controls (the toolbars' groups, tab bars, a dialog's buttons)
//    keeps its controls on one row; a toolbar wraps only between its groups and
//    controls, never between two of its buttons; with `oneRow`, every toolbar
//    is one row.
//  - Every input, select, textarea and button lies inside its parent's box and
//    inside the window, and no text of one runs past its box.
//  - Nothing scrolls sideways but a file's text.
//  - The station belt takes at most `beltRows` rows, and a label or value it
//    shortens keeps its whole text in its tooltip.
function boxFaults({ oneRow, beltRows }) {
  const out = [];
  const shown = (e) => e.checkVisibility?.({ checkOpacity: true, checkVisibilityCSS: true }) && e.getClientRects().length > 0;
  const name = (e) => {
    const label = e.getAttribute("aria-label") || e.name || e.closest("label")?.textContent.trim() || e.textContent.trim() || e.placeholder || e.type;
    return `${e.tagName.toLowerCase()} "${String(label).replace(/\s+/g, " ").slice(0, 40)}"`;
  };
  const where = (e) => {
    const c = e.closest("dialog, section, [class]");
    return c ? `${c.tagName.toLowerCase()}.${[...c.classList].join(".")}` : "page";
  };
  // The rows of a box's visible children: a child that begins below every child of the row before starts one.
  const rowsOf = (box) => {
    const kids = [...box.children].filter(shown).map((c) => ({ c, b: c.getBoundingClientRect() })).filter((k) => k.b.width > 0);
    kids.sort((x, y) => x.b.top - y.b.top);
    const rows = [];
    let bottom = -Infinity;
    for (const k of kids) {
      if (k.b.top >= bottom - 1) {
        rows.push([k.c]);
        bottom = k.b.bottom;
      } else {
        rows[rows.length - 1].push(k.c);
        bottom = Math.max(bottom, k.b.bottom);
      }
    }
    return rows;
  };
  const GROUPS = ".toolbar-group, .toolbar-actions, .tab-bar, [role=tablist], .log-tabs-row, [role=toolbar], dialog .row.end";
  for (const g of document.querySelectorAll(GROUPS)) {
    if (!shown(g)) continue;
    const rows = rowsOf(g);
    if (rows.length > 1) out.push(`${where(g)}: the group ${[...g.classList].join(".") || g.getAttribute("role")} wraps, ${rows.map((r) => r.length).join(" + ")} on ${rows.length} rows, "${rows[rows.length - 1].map((c) => c.textContent.trim()).join(" ")}" below`);
  }
  for (const bar of document.querySelectorAll(".toolbar")) {
    if (!shown(bar)) continue;
    const rows = rowsOf(bar);
    if (oneRow && rows.length > 1) out.push(`${where(bar.parentElement)}: a toolbar takes ${rows.length} rows`);
    for (let i = 1; i < rows.length; i++) {
      const last = rows[i - 1][rows[i - 1].length - 1];
      const first = rows[i][0];
      if (last.tagName === "BUTTON" && first.tagName === "BUTTON") out.push(`${where(bar.parentElement)}: a toolbar breaks between the buttons "${last.textContent.trim()}" and "${first.textContent.trim()}"`);
    }
  }
  for (const belt of document.querySelectorAll(".station-belt")) {
    if (!shown(belt)) continue;
    const rows = rowsOf(belt);
    if (rows.length > beltRows) out.push(`the station belt takes ${rows.length} rows, "${rows[rows.length - 1].map((c) => c.textContent.trim()).join(" ")}" on the last`);
    for (const e of belt.querySelectorAll(".belt-field > span")) {
      if (shown(e) && e.scrollWidth > e.clientWidth + 1 && e.title !== e.textContent) out.push(`the station belt cuts the label "${e.textContent}" with no tooltip`);
    }
    for (const e of belt.querySelectorAll("select")) {
      const text = e.selectedOptions[0]?.textContent ?? "";
      if (shown(e) && text && e.title !== text && getComputedStyle(e).textOverflow === "ellipsis") out.push(`the station belt may cut "${text}" with no tooltip`);
    }
  }
  // The belt's sync chip may show its icon alone, but then says what it shows to the pointer and to a reader.
  for (const chip of document.querySelectorAll(".sync-chip")) {
    const label = chip.querySelector(".sync-label");
    if (!shown(chip) || !label || shown(label)) continue;
    if (chip.title !== label.textContent || chip.getAttribute("aria-label") !== label.textContent) out.push(`the sync chip hides "${label.textContent}" with no tooltip or name`);
  }
  // The box an element is measured against: its nearest ancestor that makes a box of its own.
  const parentBox = (e) => {
    for (let p = e.parentElement; p; p = p.parentElement) {
      const d = getComputedStyle(p).display;
      if (d !== "contents" && d !== "inline") return p;
    }
    return document.body;
  };
  // Inside a box that scrolls sideways or clips on purpose, the box's own check applies.
  const scrolls = (e) => {
    for (let p = e.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (/(auto|scroll)/.test(s.overflowX) && p.scrollWidth > p.clientWidth + 1) return true;
    }
    return false;
  };
  const TEXT = new Set(["text", "search", "number", "tel", "email", "url", "password", ""]);
  const measure = document.createElement("canvas").getContext("2d");
  for (const e of document.querySelectorAll("input, select, textarea, button")) {
    if (!shown(e)) continue;
    const s = getComputedStyle(e);
    if (s.position === "absolute" || s.position === "fixed") continue;
    if (e.type === "checkbox" || e.type === "radio" || e.type === "hidden") continue;
    const b = e.getBoundingClientRect();
    if (b.width < 2 || b.height < 2) continue;
    const p = parentBox(e).getBoundingClientRect();
    if (b.left < p.left - 0.5 || b.right > p.right + 0.5 || b.top < p.top - 0.5 || b.bottom > p.bottom + 0.5)
      out.push(`${where(e)}: ${name(e)} outside its parent (${Math.round(b.left)}–${Math.round(b.right)} in ${Math.round(p.left)}–${Math.round(p.right)}, ${Math.round(b.top)}–${Math.round(b.bottom)} in ${Math.round(p.top)}–${Math.round(p.bottom)})`);
    if (!scrolls(e) && (b.left < -0.5 || b.right > window.innerWidth + 0.5)) out.push(`${where(e)}: ${name(e)} outside the window (${Math.round(b.left)}–${Math.round(b.right)} of ${window.innerWidth})`);
    if ((e.tagName === "INPUT" && TEXT.has(e.type) && e.value) || e.tagName === "BUTTON") {
      if (e.scrollWidth > e.clientWidth + 1) out.push(`${where(e)}: ${name(e)} shows ${e.clientWidth} of ${e.scrollWidth} px of its text`);
    }
    if (e.tagName === "SELECT" && e.selectedOptions[0]) {
      measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const text = measure.measureText(e.selectedOptions[0].textContent).width;
      // The arrow takes the padding at the right.
      const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      if (text > room + 1) out.push(`${where(e)}: ${name(e)} shows ${Math.round(room)} of ${Math.round(text)} px of "${e.selectedOptions[0].textContent}"`);
    }
  }
  // A list or panel that scrolls sideways hides what lies past its edge; a file's text may.
  for (const e of document.querySelectorAll("body *")) {
    if (e.closest("pre") || !shown(e)) continue;
    const s = getComputedStyle(e);
    if (/(auto|scroll)/.test(s.overflowX) && e.scrollWidth > e.clientWidth + 1) {
      const edge = e.getBoundingClientRect().right;
      const past = [...e.querySelectorAll("*")].filter((c) => c.getBoundingClientRect().right > edge + 1 && ![...c.children].some((k) => k.getBoundingClientRect().right > edge + 1));
      const tag = (c) => `${c.tagName.toLowerCase()}${c.classList.length ? "." + [...c.classList].join(".") : ""}`;
      const chain = [];
      for (let c = past[0]; c && c !== e; c = c.parentElement) chain.unshift(`${tag(c)}(${Math.round(c.getBoundingClientRect().width)})`);
      const names = [[...new Set(past.map(tag))].slice(0, 4).join(", "), chain.join(" > ")];
      out.push(`${where(e)}: ${e.tagName.toLowerCase()}.${[...e.classList].join(".")} scrolls sideways (${e.clientWidth} of ${e.scrollWidth} px; past its edge: ${names.join(", ")})`);
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push(`the page is ${document.documentElement.scrollWidth} px wide in ${window.innerWidth}`);
  // An open menu lies inside the window, and each of its items can be seen and clicked where it is drawn.
  for (const menu of document.querySelectorAll("[role=menu]")) {
    if (!shown(menu)) continue;
    const b = menu.getBoundingClientRect();
    if (b.left < -0.5 || b.top < -0.5 || b.right > window.innerWidth + 0.5 || b.bottom > window.innerHeight + 0.5)
      out.push(`${where(menu)}: a menu outside the window (${Math.round(b.left)}–${Math.round(b.right)} × ${Math.round(b.top)}–${Math.round(b.bottom)} in ${window.innerWidth} × ${window.innerHeight})`);
    for (const item of menu.querySelectorAll("[role=menuitem]")) {
      const r = item.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !item.contains(hit)) out.push(`${where(menu)}: the menu item ${name(item)} is hidden where it is drawn${hit ? ` (by ${hit.tagName.toLowerCase()}.${[...hit.classList].join(".")})` : ""}`);
    }
  }
  return [...new Set(out)];
}

const T0 = Date.parse("2026-03-01T12:00:05Z") / 1000;
const heard = (call, frequency_hz, mode, program, code, name, band) => ({
  call, frequency_hz, band, mode, at: T0 - 60, references: [{ program, code, name }], place: "", comment: "",
});
const SPOTS = [
  heard("SP1AAA", 14285000, "USB", "POTA", "SP-0001", "Wigry", "20m"),
  heard("SP2BBB", 14074000, "FT8", "WWFF", "SPFF-0002", "Biebrza", "20m"),
  heard("DL1XX", 7150000, "SSB", "WWFF", "DLFF-0001", "", "40m"),
];
// Two programs whose references the spots carry: the Spots page is offered with them.
const spotProgram = (field) => ({ digest: `d-${field}`, rules: { name: field, reference_program: field }, station_callsign: "", signed: { signer: "k" }, active: true });
const SPOT_PROGRAMS = [spotProgram("POTA"), spotProgram("SPFF")];

// A log as large as a keen operator's: five- and six-digit counts wherever the page writes one.
const LARGE = { active: 120_000, conflicts: 12_345, trash: 10_234, review: 1_234 };
function largeRows(fx, page) {
  const out = fx.rowsFor(page);
  out.total = page === "active" ? LARGE.active : page === "trash" ? LARGE.trash : LARGE.conflicts;
  out.bands = [{ name: "20m", count: 45_678 }, { name: "40m", count: 38_765 }, { name: "80m", count: 21_098 }, { name: "2m", count: 9_876 }, { name: "70cm", count: 4_583 }];
  out.modes = [{ name: "SSB", count: 61_234 }, { name: "CW", count: 40_321 }, { name: "FT8", count: 18_445 }];
  out.activities = [{ name: "Domowa", count: 101_234 }, { name: "SPFF-0100", count: 18_766 }];
  return out;
}
function largeSnapshot(fx, over) {
  const other = (id, name, pending) => ({ device: { id, name }, address: "192.168.1.30:7355", internet_route: false, revoked: false, hidden: false, sync: { ok: true, checked_at: 1772366400, error: null, confirmed_at: 1772366400, pending } });
  return fx.snapshot({
    counts: LARGE,
    devices: [...fx.snapshot().devices, other("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "Komputer z Linuksem w piwnicy", 123_456), other("8c7b6a5f-4e3d-4c2b-9a1f-0e9d8c7b6a5f", "Laptop terenowy", 45_678)],
    ...over,
  });
}
const largeBackup = (fx) => ({
  folder: "/media/op/Kopie zapasowe/kelvorn",
  logbooks: [{ collection: fx.COLLECTION, name: "Główny", at: 1772366400 - 3600, contacts: 180_053, file: "/media/op/Kopie zapasowe/kelvorn/a.kelvorn", error: null, holds_key: true, kit: true }],
});

export function register({ test, open, finish, eq, fx, shot, waitUntil, sweep }) {
  const SIZES = [
    [1280, 850],
    [840, 640],
  ];
  const handlers = () => ({
    statistics: () => fx.statistics(),
    programs: () => copy(PROGRAMS.programs),
    catalogs: () => copy(PROGRAMS.catalogs),
    published_programs: () => copy(PROGRAMS.published_programs),
    reference_marks: () => copy(PROGRAMS.reference_marks),
    completion_entries: () => ({ total: 0, entries: [] }),
    heard: () => ({ spots: SPOTS, failed: [], at: T0 }),
    spot_marks: (r) => r.spots.map(() => ({ marks: [{ count: 0 }], new_in: [], b4: false, today: false })),
    find_pairing: () => [],
    lotw_accounts: () => fx.lotwAccounts(),
    lotw_sending: () => fx.lotwSending(),
    eqsl_accounts: () => fx.eqslAccounts(),
    eqsl_waiting: () => fx.eqslWaiting(),
    qrz_accounts: () => fx.qrzAccounts(),
    qrz_waiting: () => fx.qrzWaiting(),
    review: () => null,
    reviews: () => fx.reviews(),
    pick_adif: () => ({ path: "/home/op/Zawody SP DX 2026.adi", selection: "token-1" }),
    import_adif: () => ({
      path: "/home/op/Zawody SP DX 2026.adi", unowned: 0, added: 1234, duplicates: 56, completed: 0, stations: [["SP5ABC", 1234]],
      skipped: [], skipped_count: 0, uncompleted: [], uncompleted_count: 0, dry_run: true, needs_encoding: false, non_ascii: false, samples: [], room: 100000,
    }),
    contest_sessions: () => [
      { contest: "SPDX", start: "2026-04-04T12:00:00Z", end: "2026-04-05T11:00:00Z", count: 1, station: "SP5ABC", suggested: { category_operator: "SINGLE-OP", category_band: "20M", category_mode: "CW", category_power: "LOW", location: "DX" } },
    ],
    cabrillo: () => ({ text: "START-OF-LOG: 3.0\nQSO: 14025 CW 2026-04-04 1200 SP5ABC 599 001 DL1ABC 599 001\nEND-OF-LOG:\n", count: 1, unanswered: 0, file_name: "SP5ABC.cbr", path: null }),
    prepare_export: () => null,
  });
  const nav = async (page, label, ready) => {
    await page.locator(".nav-item", { hasText: label }).first().click();
    await page.locator(ready).first().waitFor();
  };
  const toLog = async (page) => {
    await page.keyboard.press("Control+2");
    await page.locator("tr[data-id]").first().waitFor();
  };
  const closeDialog = async (page) => {
    await page.keyboard.press("Escape");
    await page.locator("dialog[open]").waitFor({ state: "detached" }).catch(() => undefined);
    await waitUntil(page, async () => (await page.locator("dialog[open]").count()) === 0, "the dialog closes");
  };
  // Each screen: how to reach it from the Work page, and whether its toolbars are one row at the default size.
  const SCREENS = [
    { name: "work", go: async () => undefined, oneRow: true },
    { name: "log", go: toLog, oneRow: true },
    {
      name: "log-editor",
      go: async (page) => {
        await toLog(page);
        await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
        await page.locator(".contact-editor").waitFor();
      },
      // Beside the editor the filters wrap between their controls, as designed.
      oneRow: false,
    },
    {
      name: "log-checked",
      go: async (page) => {
        await toLog(page);
        await page.locator(`tr[data-id="${fx.IDS.a}"] input[type=checkbox]`).check();
        await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
        await page.locator(".contact-editor").waitFor();
      },
      oneRow: false,
    },
    {
      name: "statistics",
      go: async (page, L) => {
        await toLog(page);
        await page.getByRole("tab", { name: L("Statystyki", "Statistics") }).click();
        await page.locator(".stats-dxcc").first().waitFor();
      },
      oneRow: true,
    },
    {
      name: "map",
      go: async (page, L) => {
        await toLog(page);
        await page.getByRole("tab", { name: L("Mapa", "Map") }).click();
        await page.getByText(L("Wybierz kwadrat lub stację, aby zobaczyć łączności.", "Choose a square or a station to see its contacts.")).waitFor({ timeout: 20000 });
      },
      oneRow: true,
    },
    {
      name: "trash",
      go: async (page, L) => {
        await toLog(page);
        await page.getByRole("button", { name: new RegExp(`^${L("Kosz", "Trash")}`) }).click();
        await page.locator(`tr[data-id="${fx.IDS.t}"]`).waitFor();
      },
      oneRow: true,
    },
    { name: "programs", go: (page, L) => nav(page, L("Programy", "Programs"), "section.programs-page"), oneRow: true },
    {
      name: "spots",
      go: async (page, L) => {
        await page.locator(".nav-item", { hasText: L("Spoty", "Spots") }).click();
        await page.clock.runFor(100);
        await page.locator(".spots-table").waitFor();
      },
      oneRow: true,
    },
    { name: "devices", go: (page, L) => nav(page, L("Urządzenia", "Devices"), ".devices-page"), oneRow: true },
    {
      name: "decisions",
      go: async (page, L) => {
        await nav(page, L("Do decyzji", "Decisions"), "tr[data-id]");
        await page.locator(`tr[data-id="${fx.IDS.x}"]`).click();
      },
      oneRow: false,
    },
    {
      name: "settings",
      go: async (page) => {
        await page.keyboard.press("Control+,");
        await page.locator("#settings-appearance").waitFor();
      },
      oneRow: true,
    },
    {
      name: "confirmations",
      go: async (page) => {
        await page.evaluate(() => window.dispatchEvent(new CustomEvent("kelvorn-confirmations", { detail: { rows: [] } })));
        await page.locator("dialog.confirmations").waitFor();
        for (const tab of ["LoTW", "eQSL", "QRZ.com"]) await page.locator("dialog.confirmations .tab-bar").getByRole("button", { name: tab, exact: true }).click();
        await page.locator("dialog.confirmations .tab-bar").getByRole("button", { name: "LoTW", exact: true }).click();
      },
      oneRow: true,
    },
    {
      name: "import",
      go: async (page, L) => {
        await toLog(page);
        await openFileWork(page, L, L("Importuj plik…", "Import a file…"));
        await page.locator("dialog.import-dialog .import-summary").waitFor();
      },
      oneRow: true,
    },
    {
      name: "cabrillo",
      go: async (page, L) => {
        await toLog(page);
        await openFileWork(page, L, "Cabrillo…");
        await page.locator("dialog.cabrillo-dialog .cabrillo-preview pre").waitFor();
      },
      oneRow: true,
    },
    {
      name: "export",
      go: async (page, L) => {
        await toLog(page);
        await openFileWork(page, L, L("Paczki eksportowe", "Export packages"));
        await page.locator("section.export-packages").waitFor();
      },
      oneRow: true,
    },
  ];
  // The screens whose counts grow with the log, for the run with a large one.
  const LARGE_SCREENS = ["work", "log", "log-editor", "trash", "devices", "settings"];
  // The file menu over a list of one row: nothing below the toolbar to give it room.
  const menuScreen = {
    name: "log-files-menu",
    go: async (page, L) => {
      await toLog(page);
      const menu = page.locator(".log-main .toolbar").getByRole("button", { name: new RegExp(`^${L("Pliki", "Files")}`) });
      if (!(await menu.isVisible())) {
        // Beside the editor the toolbar is narrow enough for the menu at any size.
        await page.locator(`tr[data-id="${fx.IDS.a}"]`).click();
        await page.locator(".contact-editor").waitFor();
      }
      await menu.click();
      await page.getByRole("menuitem", { name: "Cabrillo…" }).waitFor();
    },
    oneRow: false,
    rows: (r) => {
      const out = largeRows(fx, r.page);
      if (r.page === "active") {
        out.rows = out.rows.slice(0, 1);
        out.total = 1;
      }
      return out;
    },
  };
  // The Log's file work, wherever the toolbar keeps it.
  async function openFileWork(page, L, label) {
    const direct = page.locator(".log-main .toolbar button", { hasText: label });
    if (!(await direct.isVisible())) await page.locator(".log-main .toolbar").getByRole("button", { name: new RegExp(`^${L("Pliki", "Files")}`) }).click();
    await page.getByRole("button", { name: label }).or(page.getByRole("menuitem", { name: label })).first().click();
  }

  for (const english of [false, true]) {
    test(`layout: with a log of 120,000 contacts the Log, Work, Devices and Settings pages at 1280×850 and 840×640 keep their toolbars and menus${english ? ", English" : ""}`, async () => {
      const found = [];
      const screens = [...SCREENS.filter((s) => LARGE_SCREENS.includes(s.name)), menuScreen];
      for (const screen of screens) {
        for (const [width, height] of SIZES) {
          const t = await open({
            handlers: (state) => ({ ...handlers(state), backup: () => largeBackup(fx) }),
            rows: screen.rows ?? ((r) => largeRows(fx, r.page)),
            snapshot: largeSnapshot(fx, { programs: SPOT_PROGRAMS }),
            storage: english ? { "kelvorn.language": "en" } : undefined,
          });
          const { page } = t;
          await page.setViewportSize({ width, height });
          await screen.go(page, english ? (_pl, en) => en : (pl) => pl);
          await page.waitForTimeout(50);
          await shot(page, `layout-large-${screen.name}-${width}x${height}${english ? "-en" : ""}`);
          const faults = await page.evaluate(boxFaults, { oneRow: screen.oneRow && width === 1280, beltRows: width === 1280 ? 1 : 2 });
          for (const f of faults) found.push(`${screen.name} ${width}×${height}: ${f}`);
          await finish(t);
        }
      }
      eq(found, [], "the boxes of every screen with large counts");
    });

    test(`layout: every main screen at 1280×850 and 840×640, no toolbar wraps and no field is cut${english ? ", English" : ""}`, async () => {
      const found = [];
      for (const screen of SCREENS) {
        for (const [width, height] of SIZES) {
          const t = await open({ handlers, snapshot: fx.snapshot({ programs: SPOT_PROGRAMS }), storage: english ? { "kelvorn.language": "en" } : undefined });
          const { page } = t;
          await page.setViewportSize({ width, height });
          await screen.go(page, english ? (_pl, en) => en : (pl) => pl);
          await page.waitForTimeout(50);
          await shot(page, `layout-${screen.name}-${width}x${height}${english ? "-en" : ""}`);
          const faults = await page.evaluate(boxFaults, { oneRow: screen.oneRow && width === 1280, beltRows: width === 1280 ? 1 : 2 });
          if (english) await sweep(page, `${screen.name} ${width}×${height}`).catch((e) => found.push(e.message));
          for (const f of faults) found.push(`${screen.name} ${width}×${height}: ${f}`);
          await finish(t);
        }
      }
      eq(found, [], "the boxes of every screen");
    });
  }
}
