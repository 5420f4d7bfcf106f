// A log of 120,000 contacts in the real window, at the default size (1280×850)
// and at the smallest (840×640): the Log's toolbars keep their rows with six-digit
// counts, the file menu over a list of one row can be seen and used, the dates do
// not break inside a day or a time, the trash panel writes its time as the list
// does, and an empty band and mode on the belt are not marked before a contact is
// typed. The Work, Devices and Settings pages are looked at too. The log comes
// from an ADIF file through the program's own import.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { Dialogs, folders } from "./harness.mjs";
import { bigFile, showPage, startLogging } from "./logging.mjs";
import { Page, eventually, request, startImport } from "./page.mjs";

const PRODUCT = process.env.KELVORN_PRODUCT;
const N = 120_000;
const SIZES = [
  [1280, 850],
  [840, 640],
];
// Calls the file holds once each (it repeats its calls every 87,880 contacts), one per size.
const SINGLE = ["OK0VZC", "OK1VZD"];

// What the page shows of its boxes: rows of a toolbar, a page wider than the window,
// a day or a time broken over lines, marked belt fields.
const LOOK = `
  const shown = (e) => e.getClientRects().length > 0;
  const rows = (box) => {
    const tops = [];
    for (const c of box.children) {
      if (!shown(c)) continue;
      const b = c.getBoundingClientRect();
      if (b.width === 0) continue;
      if (!tops.some((t) => Math.abs(t.top - b.top) < b.height / 2 || (b.top >= t.top && b.top < t.bottom - 1))) tops.push({ top: b.top, bottom: b.bottom });
    }
    return tops.length;
  };
  return {
    toolbars: [...document.querySelectorAll(".log-main .toolbar")].filter(shown).map(rows),
    wide: document.documentElement.scrollWidth > innerWidth + 1,
    broken: [...document.querySelectorAll("td.start .day, td.start .time")].filter((e) => e.getClientRects().length > 1).length,
    starts: [...document.querySelectorAll("td.start")].slice(0, 3).map((e) => e.textContent),
    marked: document.querySelectorAll(".station-belt select.missing").length,
    facets: [...document.querySelectorAll(".log-main .facet select option")].map((o) => o.textContent),
  };
`;

test("a log of 120,000 contacts at 1280×850 and 840×640: the toolbars, the file menu, the dates, the trash and the belt", async () => {
  assert.ok(PRODUCT, "KELVORN_PRODUCT names the program with its page");
  const f = folders("large-log");
  const file = join(f.root, "duzy.adi");
  bigFile(file, N, { bands: ["20m", "40m", "80m", "15m"], modes: ["CW", "SSB", "FT8"] });
  const dialogs = new Dialogs(f.root);
  const { s, keyring, operating } = await startLogging(f, { KELVORN_TEST_DIALOGS: dialogs.folder }, "Komputer z Linuksem");
  const p = new Page(s);
  try {
    // A profile whose band and mode nobody has chosen yet.
    const set = await request(s, "set_operating", { operating: { ...operating, band: "", mode: "", submode: "", frequency_hz: null } });
    assert.ok(set.ok, JSON.stringify(set));
    await showPage(s, p);
    await p.find(".entry .field.call input");
    assert.equal((await s.script(LOOK)).marked, 0, "an empty band and mode are not marked before anything is typed");

    await startImport(p, dialogs, file);
    await p.find(".notice", "Zaimportowano", { timeout: 600000 });
    const total = await request(s, "rows", { page: "active", sort: "time", limit: 1 });
    assert.equal(total.value.total, N);

    for (const [i, [w, h]] of SIZES.entries()) {
      const at = `${w}×${h}`;
      await p.resize(w, h);
      const search = await p.find(".log-main .toolbar input[type=search]");
      await p.type(search, "");
      await eventually(async () => (await p.shownCalls()).length > 10, `${at}: the list of the whole log`);
      const look = await s.script(LOOK);
      if (w === 1280) assert.deepEqual(look.toolbars, look.toolbars.map(() => 1), `${at}: each toolbar on one row: ${JSON.stringify(look)}`);
      assert.equal(look.wide, false, `${at}: nothing wider than the window`);
      assert.equal(look.broken, 0, `${at}: no day or time broken over lines: ${JSON.stringify(look.starts)}`);
      assert.ok(look.facets.some((t) => /\(\d{5,}\)/.test(t)), `${at}: the facets count in five and six digits: ${JSON.stringify(look.facets)}`);
      assert.equal(look.marked, 0, `${at}: the belt marks nothing`);
      await p.shot(`large-log-${w}x${h}`);

      // One row: the file menu still opens over the page, and Cabrillo… can be pressed.
      await p.type(search, SINGLE[i]);
      await p.showsCalls([SINGLE[i]], `${at}: one row`);
      if (w === 1280) {
        // Beside the editor the toolbar has no room for the file buttons at this size.
        await p.clickOn("tr[data-id] td.call", SINGLE[i]);
        await p.find(".contact-editor");
      }
      await p.clickOn(".log-main .toolbar .file-menu button", "Pliki");
      const item = await p.find("[role=menu] [role=menuitem]", "Cabrillo…");
      await p.shot(`large-log-files-menu-${w}x${h}`);
      const hit = await s.script(
        "const r = arguments[0].getBoundingClientRect(); const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return { inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth, takes: arguments[0].contains(e), rect: [r.left, r.top, r.right, r.bottom], window: [innerWidth, innerHeight], at: e?.outerHTML.slice(0, 80) }",
        [item],
      );
      assert.ok(hit.inside && hit.takes, `${at}: Cabrillo… is in the window and takes the click: ${JSON.stringify(hit)}`);
      await p.click(item);
      await p.find("dialog.cabrillo-dialog", "W dzienniku nie ma łączności z zawodów.");
      await p.find("dialog.cabrillo-dialog .cabrillo-none", "CONTEST_ID");
      await p.shot(`large-log-cabrillo-${w}x${h}`);
      await p.clickOn("dialog.cabrillo-dialog button", "Anuluj");
      await p.gone("dialog.cabrillo-dialog", null);
      if (w === 1280) {
        await p.clickOn(".contact-editor button", "Anuluj");
        await p.gone(".contact-editor", null);
      }

      // The trash panel writes the time as the list does.
      await p.click(await s.script("return document.querySelector('tr[data-id] input[type=checkbox]')"));
      await p.clickOn(".log-main .toolbar button", "Do kosza");
      await p.showsCalls([], `${at}: moved to the trash`);
      await p.clickOn(".log-tabs-row button", "Kosz");
      await p.clickOn("tr[data-id] td.call", SINGLE[i]);
      await p.find(".record dd.mono", "20");
      const shown = await s.script("return [...document.querySelectorAll('.record dd.mono')].map((e) => e.textContent)");
      assert.ok(shown.some((t) => /^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(t)), `${at}: the time as the list writes it: ${JSON.stringify(shown)}`);
      assert.ok(!shown.some((t) => /T\d\d:\d\d:\d\dZ/.test(t)), `${at}: no raw time: ${JSON.stringify(shown)}`);
      await p.shot(`large-log-trash-${w}x${h}`);
      await p.clickOn(".page-title button", "Dziennik");

      // The other pages with the same counts.
      for (const [nav, ready, name] of [["Praca", ".entry .field.call input", "work"], ["Urządzenia", ".devices-page", "devices"], ["Ustawienia", "#settings-appearance", "settings"]]) {
        await p.clickOn(".nav-item", nav);
        await p.find(ready);
        const other = await s.script(LOOK);
        assert.equal(other.wide, false, `${at} ${name}: nothing wider than the window`);
        assert.equal(other.marked, 0, `${at} ${name}: the belt marks nothing`);
        await p.shot(`large-log-${name}-${w}x${h}`);
      }
      await p.clickOn(".nav-item", "Dziennik");
    }
  } finally {
    await s.end();
    await keyring.stop();
  }
});
