/*
 * Checks how confirmation fields are sorted into channels and how a confirmation stays tied to the
 * contact it was matched with. A contact is reduced to a text key of five parts joined by "|";
 * bind stores that key in a confirmation, and still later decides whether the contact, perhaps
 * edited since, fits it. split and of_fields group a contact's fields by the channel that
 * channel_of names. The tests share only the sample contact and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confirmations/confirmations.hpp"

namespace kelvorn::confirmations {
namespace {

// Its key is SP9XYZ|DL1ABC|20m|PHONE|2024-05-01T12:00:00Z, which the tests below also write out by
// hand; a change here has to be carried over to them.
model::Qso contact() {
    model::Qso q;
    q.station_callsign = "SP9XYZ";
    q.call = "DL1ABC";
    q.band = "20m";
    q.mode = "SSB";
    q.start_utc = "2024-05-01T12:00:00Z";
    return q;
}

TEST(ChannelOf, OwnersAreExactUpperCaseNames) {
    struct Case {
        std::string field;
        std::optional<std::string_view> channel;
    };
    // The name is matched as it stands, with neither case folding nor trimming, so "qsl_rcvd" and
    // "QSL_RCVD " have no channel. Status, date and via fields of one direction share a channel.
    const Case cases[] = {
        {"QSL_RCVD", "card_rcvd"},
        {"QSL_SENT_VIA", "card_sent"},
        {"LOTW_QSLRDATE", "lotw_rcvd"},
        {"EQSL_QSL_SENT", "eqsl_sent"},
        {"APP_KELVORN_QRZ_QSL_RCVD", "qrz_rcvd"},
        {"QRZCOM_QSO_UPLOAD_DATE", "qrz_sent"},
        {"DCL_QSL_RCVD", "dcl_rcvd"},
        {"DCL_QSLSDATE", "dcl_sent"},
        {"qsl_rcvd", std::nullopt},
        {"EQSL_AG", std::nullopt},
        {"QSL_RCVD ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_of(c.field), c.channel) << c.field;
}

TEST(Key, JoinsBaseCallsBandModeGroupAndStart) {
    model::Qso q = contact();
    q.station_callsign = " sp9xyz/p ";
    q.call = "HB9/dl1abc/MM";
    q.band = " 20M\t";
    q.mode = "usb";
    q.start_utc = "  2024-05-01T12:00:00Z ";
    // Spaces and tabs are trimmed, calls go to capitals and lose both prefix and suffix, the band
    // goes to lower case and USB becomes its group, PHONE.
    EXPECT_EQ(key(q), "SP9XYZ|DL1ABC|20m|PHONE|2024-05-01T12:00:00Z");

    q.mode = "";
    q.call = "";
    // Empty parts keep their separators, so the key still splits into five.
    EXPECT_EQ(key(q), "SP9XYZ||20m||2024-05-01T12:00:00Z");
}

TEST(Still, ToleratesThirtyWholeMinutesAndNothingElse) {
    const std::string stored = key(contact());
    struct Case {
        const char* what;
        void (*edit)(model::Qso&);
        bool fits;
    };
    // The distance is cut to whole minutes before it is compared: 30 min 59.9 s counts as 30 and
    // fits, while 31 min does not. Starts are compared as instants, so 14:00 at +02:00 equals
    // 12:00Z.
    const Case cases[] = {
        {"unchanged", [](model::Qso&) {}, true},
        {"portable suffix", [](model::Qso& q) { q.call = "DL1ABC/P"; }, true},
        {"other mode of the same group", [](model::Qso& q) { q.mode = "AM"; }, true},
        {"30 min 59 s later", [](model::Qso& q) { q.start_utc = "2024-05-01T12:30:59Z"; }, true},
        {"30 min 59.9 s earlier", [](model::Qso& q) { q.start_utc = "2024-05-01T11:29:00.1Z"; }, true},
        {"same instant, other offset", [](model::Qso& q) { q.start_utc = "2024-05-01T14:00:00+02:00"; }, true},
        {"31 min later", [](model::Qso& q) { q.start_utc = "2024-05-01T12:31:00Z"; }, false},
        {"31 min earlier", [](model::Qso& q) { q.start_utc = "2024-05-01T11:29:00Z"; }, false},
        {"band", [](model::Qso& q) { q.band = "40m"; }, false},
        {"mode group", [](model::Qso& q) { q.mode = "CW"; }, false},
        {"call", [](model::Qso& q) { q.call = "DL1ABD"; }, false},
        {"station", [](model::Qso& q) { q.station_callsign = "SP9XYA"; }, false},
        {"start no longer a date-time", [](model::Qso& q) { q.start_utc = "2024-05-01 12:00"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh contact for each case, so that edits don't add up.
        model::Qso q = contact();
        c.edit(q);
        EXPECT_EQ(still(stored, q), c.fits) << c.what;
    }
}

TEST(Still, MalformedStoredKeys) {
    const model::Qso q = contact();
    // Four parts, six parts and an empty text all fail to fit: a stored key needs exactly five.
    EXPECT_FALSE(still("SP9XYZ|DL1ABC|20m|PHONE", q));
    EXPECT_FALSE(still("SP9XYZ|DL1ABC|20m|PHONE|2024-05-01T12:00:00Z|x", q));
    EXPECT_FALSE(still("", q));

    // A start that can't be parsed fits only the identical text, capitals included, and never a
    // stored start that does parse.
    model::Qso odd = contact();
    odd.start_utc = "yesterday";
    EXPECT_TRUE(still("SP9XYZ|DL1ABC|20m|PHONE|yesterday", odd));
    EXPECT_FALSE(still("SP9XYZ|DL1ABC|20m|PHONE|Yesterday", odd));
    EXPECT_FALSE(still("SP9XYZ|DL1ABC|20m|PHONE|2024-05-01T12:00:00Z", odd));
}

TEST(Bind, OnlyUnboundServiceConfirmationsWithFields) {
    const model::Qso q = contact();
    std::vector<Confirmation> list(5);
    list[0].channel = "card_rcvd";
    list[0].fields = {{"QSL_RCVD", "Y"}};
    list[1].channel = "lotw_rcvd";
    list[1].fields = {{"LOTW_QSL_RCVD", "Y"}};
    list[2].channel = "eqsl_rcvd";  // clearing: nothing to bind
    list[3].channel = "qrz_sent";
    list[3].fields = {{"QRZCOM_QSO_UPLOAD_STATUS", "Y"}};
    list[3].matched = "kept";
    list[4].channel = "card_sent";
    list[4].fields = {{"QSL_SENT", "Y"}};
    // Only lotw_rcvd gains a key. Card channels stay unbound even with fields, a confirmation
    // without fields is left alone, and an existing `matched` isn't overwritten.
    bind(list, q);
    EXPECT_EQ(list[0].matched, std::nullopt);
    EXPECT_EQ(list[1].matched, key(q));
    EXPECT_EQ(list[2].matched, std::nullopt);
    EXPECT_EQ(list[3].matched, "kept");
    EXPECT_EQ(list[4].matched, std::nullopt);
}

TEST(Split, TakesAllConfirmationFieldsKeepsOnlyNonBlank) {
    base::TextMap fields = {{"QSL_RCVD", " Y "}, {"QSLRDATE", " "},     {"EQSL_AG", "Y"},
                     {"qsl_rcvd", "N"},   {"LOTW_QSL_SENT", "Y"}, {"DCL_QSL_RCVD", "\t"}};
    const base::TextMap before = fields;
    const ChannelFields expected = {{"card_rcvd", {{"QSL_RCVD", "Y"}}}, {"lotw_sent", {{"LOTW_QSL_SENT", "Y"}}}};

    // of_fields gives the same grouping as split but leaves its input as it was.
    EXPECT_EQ(of_fields(fields), expected);
    EXPECT_EQ(fields, before);

    // Blank confirmation fields leave the map too, though they don't appear in the result; kept
    // values are trimmed. What remains are the names that have no channel.
    EXPECT_EQ(split(fields), expected);
    EXPECT_EQ(fields, (Fields{{"EQSL_AG", "Y"}, {"qsl_rcvd", "N"}}));

    // A channel with nothing but blanks gets no entry at all, yet its field is still removed.
    base::TextMap blank_only = {{"QSLRDATE", "  "}};
    EXPECT_TRUE(split(blank_only).empty());
    EXPECT_TRUE(blank_only.empty());
}

}  // namespace
}  // namespace kelvorn::confirmations
