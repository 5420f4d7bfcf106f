import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const SRC = resolve(__dirname, "../../src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx|js)$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

// The page's own modules a file names, type-only imports included: a circle of
// types is still a circle for whoever reads the code.
function imports(file: string, root = SRC): string[] {
  const text = readFileSync(file, "utf8");
  const out: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;'"]*?\bfrom\s*["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)/g)) {
    const spec = m[1] ?? m[2];
    if (!spec.startsWith(".")) continue;
    const base = resolve(dirname(file), spec);
    const found = [base, `${base}.ts`, `${base}.tsx`, `${base}.js`, join(base, "index.ts")].find((p) => existsSync(p) && statSync(p).isFile());
    if (found && found.startsWith(root)) out.push(found);
  }
  return out;
}

/** Every circle of imports, each as the list of files around it. */
function circles(root: string): string[][] {
  const files = sources(root);
  const graph = new Map(files.map((f) => [f, imports(f, root)]));
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const found: string[][] = [];
  const visit = (f: string) => {
    state.set(f, "open");
    stack.push(f);
    for (const g of graph.get(f) ?? []) {
      if (state.get(g) === "open") found.push(stack.slice(stack.indexOf(g)).map((p) => relative(root, p)));
      else if (!state.has(g)) visit(g);
    }
    stack.pop();
    state.set(f, "done");
  };
  for (const f of files) if (!state.has(f)) visit(f);
  return found;
}

describe("the page's modules", () => {
  it("import one another without a circle", () => {
    expect(circles(SRC)).toEqual([]);
  });

  it("take the frame's shared types from beside the IPC client, never from the frame", () => {
    const frame = join(SRC, "app/AppRoot.tsx");
    const importers = sources(SRC)
      .filter((f) => imports(f).includes(frame))
      .map((f) => relative(SRC, f));
    expect(importers).toEqual(["app/mount.tsx"]);
  });

  it("are checked by a reader that sees a circle of types", () => {
    expect(circles(resolve(__dirname, "import-circle"))).toEqual([["frame.ts", "page.ts"]]);
  });
});
