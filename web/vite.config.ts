import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { readFileSync } from "node:fs";

// The UI version is the project's own: read from the top CMakeLists.txt so it is
// written in one place only.
function projectVersion(): string {
  const text = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const m = /project\s*\(\s*kelvorn[^)]*VERSION\s+([0-9.]+)/i.exec(text);
  return m ? m[1] : "0.0.0";
}

export default defineConfig({
  base: "./",
  plugins: [preact({ devtoolsInProd: false, prefreshEnabled: false })],
  define: { __UI_VERSION__: JSON.stringify(projectVersion()) },
  build: {
    outDir: process.env.KELVORN_WEB_OUT || "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    target: "es2022",
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
