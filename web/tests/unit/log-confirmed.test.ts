import { afterEach, describe, expect, it } from "vitest";
import { useLanguageForPage } from "../../src/i18n";
import { channelLetter, confirmedBy, confirmedTitle } from "../../src/log/confirmed";
import type { Qso } from "../../src/types";

const qso = (fields: Record<string, string>): Qso => ({
  station_callsign: "SP1ABC",
  call: "DL1ABC",
  operator: "SP1ABC",
  start_utc: "2026-03-01T12:00:00Z",
  band: "20m",
  mode: "CW",
  frequency_hz: null,
  references: [],
  comment: "",
  fields,
});

describe("the channels of a row's confirmation marks", () => {
  afterEach(() => useLanguageForPage("pl"));
  it.each([
    ["nothing received", {}, undefined, []],
    ["a card, trimmed and in lower case", { QSL_RCVD: " y " }, undefined, ["card"]],
    ["verified counts, requested does not", { LOTW_QSL_RCVD: "V", EQSL_QSL_RCVD: "R" }, undefined, ["lotw"]],
    ["every channel in the fixed order", { EQSL_QSL_RCVD: "Y", QSL_RCVD: "Y", LOTW_QSL_RCVD: "Y" }, ["Plik", "QRZ"], ["card", "lotw", "eqsl", "qrz", "file"]],
    ["the marks alone", { QSL_SENT: "Y" }, ["Plik"], ["file"]],
  ] as const)("%s", (_name, fields, marks, channels) => {
    expect(confirmedBy(qso({ ...fields }), marks ? [...marks] : undefined)).toEqual(channels);
  });
  it("a row without a contact has only its marks", () => {
    expect(confirmedBy(undefined, ["QRZ"])).toEqual(["qrz"]);
  });
  it("names the channels in both languages", () => {
    expect([channelLetter("card"), channelLetter("file"), confirmedTitle(["card", "lotw", "file"])]).toEqual(["K", "P", "Potwierdzone: Karta QSL, LoTW, Plik QSL"]);
    useLanguageForPage("en");
    expect([channelLetter("card"), channelLetter("file"), confirmedTitle(["card", "qrz", "file"])]).toEqual(["C", "F", "Confirmed: QSL card, QRZ, QSL file"]);
  });
});
