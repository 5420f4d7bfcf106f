import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import { defaultComputerName, initLogbook, passphraseLongEnough } from "../../src/app/Welcome";
import { fileName } from "../../src/ipc";

afterEach(() => useLanguageForPage("pl"));

describe("first run", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Komputer z Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Komputer z Linuksem"],
    ["Mozilla/5.0 (X11; FreeBSD amd64)", "Mój komputer"],
  ])("the default computer name of %s", (agent, name) => expect(defaultComputerName(agent)).toBe(name));

  it("names the log as typed, else the translated default, else nothing beside another log", () => {
    expect(initLogbook("new", "  SP5ABC ", false)).toBe("SP5ABC");
    expect(initLogbook("new", "  ", false)).toBe("Osobisty");
    expect(initLogbook("new", "", true)).toBeNull();
    expect(initLogbook("join", "SP5ABC", false)).toBeNull();
    useLanguageForPage("en");
    expect(initLogbook("new", "", false)).toBe("Personal");
  });

  it("counts the passphrase in code points and shows file names of either separator", () => {
    expect(passphraseLongEnough("a".repeat(11))).toBe(false);
    expect(passphraseLongEnough("a".repeat(12))).toBe(true);
    expect(passphraseLongEnough("😀".repeat(6))).toBe(false);
    expect(passphraseLongEnough("😀".repeat(12))).toBe(true);
    expect(fileName("/home/op/kit.json")).toBe("kit.json");
    expect(fileName("C:\\kits\\kit.json")).toBe("kit.json");
  });
});
