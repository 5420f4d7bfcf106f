import { describe, expect, it } from "vitest";
// @ts-expect-error the checker is a plain script
import { check } from "../../scripts/check-dictionary.mjs";

const dir = new URL("../dictionary-fixture/", import.meta.url).pathname;

describe("dictionary check", () => {
  const faults: Array<{ file: string; line: number; message: string }> = check(dir, `${dir}dictionary.ts`);
  const at = (file: string, line: number, text: string) =>
    faults.some((f) => f.file.endsWith(file) && f.line === line && f.message.includes(text));
  it.each([
    ["faults.tsx", 7, 'no dictionary row for "Brak wiersza"'],
    ["dictionary.ts", 3, 'row "Od {0}" has placeholders'],
    ["dictionary.ts", 4, "not numbered from {0} in order"],
    ["faults.tsx", 10, 'no dictionary row for "kot|koty|kotów"'],
    ["faults.tsx", 11, "needs a literal"],
    ["faults.tsx", 12, "needs a literal"],
    ["faults.tsx", 13, "needs three literal forms"],
    ["faults.tsx", 15, 'JSX text "Zapisz"'],
    ["faults.tsx", 5, 'title "Zamknij"'],
    ["dictionary.ts", 5, 'row "Nikt mnie nie używa" is used by no code'],
  ])("%s:%i %s", (file, line, text) => expect(at(file, line, text)).toBe(true));
  it("reports nothing else", () => expect(faults.length).toBe(10));
  it("passes the real tree", () => {
    const src = new URL("../../src/", import.meta.url).pathname;
    expect(check(src, `${src}dictionary.ts`)).toEqual([]);
  });
});
