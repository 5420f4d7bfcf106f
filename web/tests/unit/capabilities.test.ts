import { beforeAll, describe, expect, it, vi } from "vitest";
import { CAPABILITIES, type Capabilities, type Capability } from "../../src/capabilities";
import { NAV_BOTTOM, NAV_TOP, present } from "../../src/app/pages";
import { paletteCommands } from "../../src/app/palette";
import { statusNotices } from "../../src/app/status";
import { shownGroups, type SectionContext } from "../../src/app/Settings";
import { welcomeChoices } from "../../src/app/Welcome";
import { logTabs } from "../../src/log/tabs";
import type { ShellApi } from "../../src/shell-api";
import type { Snapshot } from "../../src/types";

const NAMES = Object.keys(CAPABILITIES) as Capability[];
const ALL_ON = Object.fromEntries(NAMES.map((c) => [c, true])) as Capabilities;

// A set-up logbook whose every section's own condition holds, so only the table decides.
const snapshot: Snapshot = { collection: { collection: "c" }, device: { id: "d", name: "Laptop" }, can_invite: true, presets: [] };
const ctx: SectionContext = { api: { snapshot, busy: false } as ShellApi, revoked: false, openAbout: () => undefined };

/** Everything the page offers under a capability table, as "place:id". */
function surface(caps: Capabilities): string[] {
  return [
    ...[...NAV_TOP, ...NAV_BOTTOM].filter((p) => present(p, caps)).map((p) => `nav:${p}`),
    ...paletteCommands({ collection: true, presets: [], goTo: () => undefined, about: () => undefined, sync: () => undefined }, caps).map((c) => `palette:${c.id}`),
    ...logTabs(caps).map((t) => `log-tab:${t.id}`),
    ...shownGroups(ctx, caps).flatMap((g) => g.sections.map((s) => `settings:${s.id}`)),
    ...statusNotices({ backupWarning: true, whatsNew: true, newer: true }, caps).map((n) => `status:${n}`),
    ...welcomeChoices(caps).map((c) => `welcome:${c}`),
  ];
}

// What each capability brings; a subsystem that flips its line adds its screens here.
const BRINGS: Record<Capability, string[]> = {
  programs: ["nav:programs", "palette:go-programs"],
  spots: ["nav:spoty", "palette:go-spoty"],
  devices_and_sync: ["nav:devices", "palette:go-devices", "palette:sync-now", "settings:settings-network", "welcome:join"],
  reviews_and_confirmations: ["settings:settings-qrz-logbook", "settings:settings-eqsl", "settings:settings-lotw"],
  qsl_files: ["palette:confirmations"],
  adif: [],
  cabrillo: [],
  export_packages: [],
  lookup: ["settings:settings-lookup"],
  station_hardware: ["settings:settings-rig", "settings:settings-rotor", "settings:settings-wsjtx"],
  maps: ["log-tab:map", "settings:settings-map"],
  statistics: ["log-tab:statistics"],
  backups: ["settings:settings-backup", "status:backup"],
  recovery: ["settings:settings-recovery", "welcome:recover"],
  updates: ["settings:settings-updates", "status:newer"],
  release_notes: ["status:whats-new"],
};

describe("the capability table", () => {
  // The About section is left out on Apple systems only; this runs as Linux.
  beforeAll(() => vi.stubGlobal("navigator", { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }));

  it.each(NAMES)("%s turned off hides its screens, and turned on shows them", (c) => {
    const on = surface(ALL_ON);
    const off = surface({ ...ALL_ON, [c]: false });
    expect(on.filter((x) => !off.includes(x))).toEqual(BRINGS[c]);
    expect(off.filter((x) => !on.includes(x))).toEqual([]);
  });

  it("keeps what needs no capability with every line off", () => {
    const none = Object.fromEntries(NAMES.map((c) => [c, false])) as Capabilities;
    expect(surface(none)).toEqual([
      "nav:praca",
      "nav:dziennik",
      "nav:conflicts",
      "nav:settings",
      "palette:go-praca",
      "palette:go-dziennik",
      "palette:go-conflicts",
      "palette:go-settings",
      "palette:go-trash",
      "palette:profile-new",
      "palette:about",
      "log-tab:list",
      "settings:settings-profiles",
      "settings:settings-appearance",
      "settings:settings-data",
      "settings:settings-about",
      "welcome:new",
    ]);
  });

  it("shows what this build ships: statistics and the release notes among them", () => {
    const shipped = surface(CAPABILITIES);
    for (const c of ["statistics", "release_notes", "maps", "backups", "recovery", "updates", "programs", "devices_and_sync"] as Capability[])
      for (const item of BRINGS[c]) expect(shipped).toContain(item);
    for (const item of BRINGS.spots) expect(shipped).toContain(item);
  });
});
