import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { readFileSync } from "node:fs";
import { baseMapPlugin } from "./scripts/basemap.mjs";

// The UI version is the project's own: given by CMake when it runs the build
// (KELVORN_VERSION), else read from the top CMakeLists.txt, so it is written in
// one place only. A version that cannot be found stops the build.
function projectVersion(): string {
  if (process.env.KELVORN_VERSION) return process.env.KELVORN_VERSION;
  const text = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const m = /project\s*\(\s*kelvorn[^)]*VERSION\s+([0-9.]+)/i.exec(text);
  if (!m) throw new Error("no project version in CMakeLists.txt");
  return m[1];
}

// The flags the page can show: only those the DXCC display table names, plus the two
// language choices. They are one lazily loaded chunk of asset URLs.
function flagSet() {
  const id = "virtual:flags";
  return {
    name: "kelvorn-flags",
    resolveId(source: string) {
      return source === id ? "\0" + id : undefined;
    },
    load(resolved: string) {
      if (resolved !== "\0" + id) return undefined;
      const table = JSON.parse(readFileSync(new URL("../data/dxcc_display.json", import.meta.url), "utf8")) as Record<string, [string | null, string]>;
      const codes = new Set(["pl", "gb"]);
      for (const [iso] of Object.values(table)) if (iso) codes.add(iso.toLowerCase());
      const list = [...codes].sort();
      const imports = list.map((c, i) => `import f${i} from "flag-icons/flags/4x3/${c}.svg?url";`).join("\n");
      const map = list.map((c, i) => `${JSON.stringify(c)}: f${i}`).join(", ");
      return `${imports}\nexport const FLAGS = { ${map} };\n`;
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [preact({ devtoolsInProd: false, prefreshEnabled: false }), flagSet(), baseMapPlugin()],
  define: { __UI_VERSION__: JSON.stringify(projectVersion()) },
  build: {
    outDir: process.env.KELVORN_WEB_OUT || "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    target: "es2022",
    // The manifest lets the screen tests check what each chunk holds (never embedded: a dot folder).
    manifest: true,
    // The map chunk holds the renderer and the built-in world map, loaded only with a map.
    chunkSizeWarningLimit: 4096,
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
