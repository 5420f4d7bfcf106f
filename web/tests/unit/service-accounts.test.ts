import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import {
  asciiUpper,
  canSubmit,
  clearRequest,
  prefill,
  qrzKeyHint,
  readAccounts,
  readTqsl,
  savedNotice,
  setRequest,
  stateText,
  submitLabel,
  tqslHint,
  tqslSaveDisabled,
  tqslSaved,
  type Account,
} from "../../src/confirm/accounts";

afterEach(() => useLanguageForPage("pl"));

const acc = (key: string, over: Partial<Account> = {}): Account => ({ key, nickname: "", since: "", ...over });

describe("confirmation service accounts", () => {
  it("reads each service's list in the form the back end answers, skipping other shapes", () => {
    expect(readAccounts("qrz", ["SP5ABC", "SP5ABC/P", 7, "", null])).toEqual([acc("SP5ABC"), acc("SP5ABC/P")]);
    expect(readAccounts("eqsl", [{ user: "SP5ABC", nickname: "Dom" }, { user: "SP6X" }, "SP7Y", { nickname: "x" }])).toEqual([
      acc("SP5ABC", { nickname: "Dom" }),
      acc("SP6X"),
    ]);
    expect(readAccounts("lotw", [{ user: "SP5ABC", since: "2024-05-03 08:00:00" }, { user: "SP6X", since: null }])).toEqual([
      acc("SP5ABC", { since: "2024-05-03 08:00:00" }),
      acc("SP6X"),
    ]);
    for (const answer of [null, {}, "SP5ABC", { accounts: [] }]) expect(readAccounts("qrz", answer)).toEqual([]);
  });

  it.each([
    ["qrz", acc("SP5ABC"), "Połączony", "Connected"],
    ["eqsl", acc("SP5ABC", { nickname: "Działka" }), "QTH: Działka", "QTH: Działka"],
    ["eqsl", acc("SP5ABC"), "Zapisane", "Saved"],
    ["lotw", acc("SP5ABC", { since: "2024-05-03 08:00:00" }), "potwierdzenia do 2024-05-03", "confirmations up to 2024-05-03"],
    ["lotw", acc("SP5ABC", { since: "2024-05" }), "potwierdzenia do 2024-05", "confirmations up to 2024-05"],
    ["lotw", acc("SP5ABC"), "Zapisane", "Saved"],
  ] as const)("the state of a %s account %j", (service, a, polish, english) => {
    expect(stateText(service, a)).toBe(polish);
    useLanguageForPage("en");
    expect(stateText(service, a)).toBe(english);
  });

  it("prefills the station call unless it already has an account; a change keeps the account's key", () => {
    const list = [acc("SP5ABC"), acc("SP6XYZ", { nickname: "Dom" })];
    expect(prefill([], " sp5abc ", null)).toEqual({ call: "SP5ABC", nickname: "", focus: "secret" });
    expect(prefill(list, " sp5abc ", null)).toEqual({ call: "", nickname: "", focus: "call" });
    expect(prefill(list, "SP7QRP", null)).toEqual({ call: "SP7QRP", nickname: "", focus: "secret" });
    expect(prefill(list, "", null)).toEqual({ call: "", nickname: "", focus: "call" });
    expect(prefill(list, "SP7QRP", list[1])).toEqual({ call: "SP6XYZ", nickname: "Dom", focus: "secret" });
  });

  it("upper-cases ASCII only, so the length and the cursor stay", () => {
    for (const [typed, shown] of [
      ["sp5abc", "SP5ABC"],
      ["SP5abc/p", "SP5ABC/P"],
      ["straße", "STRAßE"],
      ["ąę sp", "ąę SP"],
      ["", ""],
    ]) {
      expect(asciiUpper(typed)).toBe(shown);
      expect(asciiUpper(typed).length).toBe(typed.length);
    }
  });

  it.each([
    ["qrz", "SP5ABC", "ABCD-1234", false, true],
    ["qrz", "SP5ABC", "   ", false, false],
    ["qrz", "  ", "ABCD-1234", false, false],
    ["qrz", "SP5ABC", "ABCD-1234", true, false],
    ["eqsl", "SP5ABC", " ", false, true],
    ["eqsl", "SP5ABC", "", false, false],
    ["lotw", " ", "hasło", false, false],
    ["lotw", "SP5ABC", "hasło", false, true],
  ] as const)("%s: call %j, secret %j, working %s → submit %s", (service, call, secret, working, can) => {
    expect(canSubmit(service, { call, secret, nickname: "" }, working)).toBe(can);
  });

  it("labels the submit button by whether the trimmed call has an account", () => {
    const list = [acc("SP5ABC")];
    const rows = [
      ["qrz", "SP5ABC ", "Zapisz nowy klucz", "Save new key"],
      ["qrz", "SP6X", "Połącz z QRZ.com", "Connect to QRZ.com"],
      ["eqsl", "SP5ABC", "Zapisz zmiany", "Save changes"],
      ["eqsl", "SP6X", "Dodaj konto eQSL", "Add eQSL account"],
      ["lotw", " SP5ABC", "Zapisz zmiany", "Save changes"],
      ["lotw", "", "Dodaj konto LoTW", "Add a LoTW account"],
    ] as const;
    for (const [service, call, polish] of rows) expect(submitLabel(service, list, call)).toBe(polish);
    useLanguageForPage("en");
    for (const [service, call, , english] of rows) expect(submitLabel(service, list, call)).toBe(english);
  });

  it("sends the fields as typed and removes by the account's key", () => {
    const f = { call: " SP5ABC ", secret: " Ą€-key ", nickname: " Dom " };
    expect(setRequest("qrz", f)).toEqual({ command: "set_qrz", call: " SP5ABC ", key: " Ą€-key " });
    expect(setRequest("eqsl", f)).toEqual({ command: "set_eqsl", user: " SP5ABC ", password: " Ą€-key ", nickname: " Dom " });
    expect(setRequest("lotw", f)).toEqual({ command: "set_lotw", user: " SP5ABC ", password: " Ą€-key " });
    expect([clearRequest("qrz", "SP5ABC"), clearRequest("eqsl", "SP5ABC"), clearRequest("lotw", "SP5ABC")]).toEqual([
      { command: "clear_qrz", call: "SP5ABC" },
      { command: "clear_eqsl", user: "SP5ABC" },
      { command: "clear_lotw", user: "SP5ABC" },
    ]);
  });

  it("names the call in the notice: QRZ as typed, eQSL and LoTW trimmed and upper-cased", () => {
    expect(savedNotice("qrz", "SP5ABC/P")).toBe("Połączono dziennik QRZ SP5ABC/P.");
    expect(savedNotice("eqsl", " sp5abc ")).toBe("Zapisano konto eQSL SP5ABC. Hasło sprawdzi pierwsze wysłanie albo pobranie.");
    expect(savedNotice("lotw", " sp5abc ")).toBe("Zapisano konto LoTW SP5ABC. Hasło sprawdzi pierwsze pobranie.");
    useLanguageForPage("en");
    expect(savedNotice("lotw", "sp5abc")).toBe("LoTW account SP5ABC saved. The first download checks the password.");
  });

  it("shows the TQSL block only for a chosen path given as text", () => {
    const sending = { tqsl: "/usr/bin/tqsl", chosen: "", locations: [], calls: [] };
    expect(readTqsl(sending)).toEqual({ found: "/usr/bin/tqsl", chosen: "" });
    expect(readTqsl({ ...sending, tqsl: null, chosen: "/opt/tqsl" })).toEqual({ found: null, chosen: "/opt/tqsl" });
    for (const answer of [null, "x", { tqsl: "/usr/bin/tqsl" }, { ...sending, chosen: null }]) expect(readTqsl(answer)).toBeNull();
  });

  it("words the TQSL hint and the saved notice by whether a program was found; Save waits for a change", () => {
    const found = { found: "/usr/bin/tqsl", chosen: "/usr/bin/tqsl" };
    const none = { found: null, chosen: "" };
    expect(tqslHint(found)).toBe("Do wysyłania łączności do LoTW kelvorn używa TQSL: /usr/bin/tqsl");
    expect(tqslSaved(found)).toBe("TQSL: /usr/bin/tqsl");
    expect(tqslSaved(none)).toBe("Nie ma TQSL pod tą ścieżką.");
    useLanguageForPage("en");
    expect(tqslHint(none)).toBe(
      "TQSL — ARRL’s program that signs and sends contacts to LoTW — was not found. Install it from the ARRL website or choose where it is.",
    );
    expect(tqslSaveDisabled(" /usr/bin/tqsl ", found, false)).toBe(true);
    expect(tqslSaveDisabled("", found, false)).toBe(false);
    expect(tqslSaveDisabled("  ", none, false)).toBe(true);
    expect(tqslSaveDisabled("/opt/tqsl", none, true)).toBe(true);
  });

  it("names the QRZ logbook host in the key hint only once the hosts are known", () => {
    expect(qrzKeyHint("")).toBe("W ustawieniach dziennika QRZ. Wymaga abonamentu QRZ XML lub wyższego. Znak z /P ma osobny dziennik i osobny klucz.");
    expect(qrzKeyHint("logbook.qrz.test")).toBe(
      "Na logbook.qrz.test, w ustawieniach dziennika. Wymaga abonamentu QRZ XML lub wyższego. Znak z /P ma osobny dziennik i osobny klucz.",
    );
    useLanguageForPage("en");
    expect(qrzKeyHint("")).toBe("In the QRZ logbook's settings. Needs a QRZ XML subscription or higher. A /P callsign has its own logbook and its own key.");
    for (const host of ["", "logbook.qrz.test"]) expect(qrzKeyHint(host)).not.toMatch(/^On ,|^Na ,/);
  });
});
