// The datagram decoder, the status texts and the records of the settings.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "datagrams.hpp"
#include "json/json.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {
namespace {

using test::Datagram;

// Gives the error text of a refused datagram, or an empty text when decoding succeeds, so an
// unexpected success fails the comparison.
std::string refusal(std::string_view bytes) {
    try {
        (void)decode(bytes);
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

TEST(WsjtxDecoder, Table) {
    const std::string magic("\xAD\xBC\xCB\xDA", 4);
    EXPECT_EQ(refusal(""), "truncated WSJT-X message");
    EXPECT_EQ(refusal(magic + std::string(7, '\0')), "truncated WSJT-X message");  // 11 bytes
    // The same four bytes in reverse order. The 24 bytes are long enough for the header, so it is
    // the magic that is refused here and not the length.
    EXPECT_EQ(refusal(std::string("\xDA\xCB\xBC\xAD", 4) + std::string(20, '\0')), "not a WSJT-X message");
    // The id is read for every type: a datagram without one is dropped.
    EXPECT_EQ(refusal(magic + std::string(8, '\0')), "truncated WSJT-X message");

    // Both schema numbers must decode to the same result.
    for (std::uint32_t schema : {2u, 3u}) {
        EXPECT_EQ(decode(test::heartbeat("WSJT-X", "2.6.1", schema)), (wsjtx::Datagram{Heartbeat{"WSJT-X", "2.6.1"}}));
        EXPECT_EQ(decode(test::logged("<call:4>DL1A <eor>", "JTDX", schema)),
                  (wsjtx::Datagram{LoggedAdif{"JTDX", "<call:4>DL1A <eor>"}}));
    }
    // A null version is accepted as an empty one, while the next line shows that a heartbeat with
    // no fields after its id is refused.
    EXPECT_EQ(decode(Datagram(0, "X").u32(3).null_text().bytes()), (wsjtx::Datagram{Heartbeat{"X", ""}}));
    EXPECT_EQ(refusal(Datagram(0, "X").bytes()), "truncated WSJT-X message");
    for (std::uint32_t type : {1u, 2u, 13u})
        EXPECT_EQ(decode(Datagram(type, "X").u32(7).text("body").bytes()), (wsjtx::Datagram{Other{"X"}})) << type;
    // Only the id is taken from this type; the body is not parsed, just as for the types above
    // that end as Other.
    EXPECT_EQ(decode(Datagram(5, "X").u32(7).text("body").bytes()), (wsjtx::Datagram{QsoLogged{"X"}}));
    // A cut ADIF string is no datagram at all.
    const std::string cut = test::logged("<call:4>DL1A <eor>");
    // The prefix still announces 18 bytes but only 15 follow, so the decoder must refuse the text
    // and not hand on a shortened record.
    EXPECT_EQ(refusal(cut.substr(0, cut.size() - 3)), "truncated WSJT-X message");
    // Trailing bytes are ignored; ill-formed UTF-8 in the id becomes U+FFFD,
    // while the ADIF comes as sent, for the listener to judge.
    EXPECT_EQ(decode(test::logged("x") + "trailing"), (wsjtx::Datagram{LoggedAdif{"WSJT-X", "x"}}));
    EXPECT_EQ(decode(Datagram(12, "a\xFF").text("b\xC3").bytes()),
              (wsjtx::Datagram{LoggedAdif{"a\xEF\xBF\xBD", "b\xC3"}}));
}

// Text from the network is shown to the user, so control characters are replaced and the length is
// limited.
TEST(WsjtxStatusTexts, ShownIsBoundedAndControlFree) {
    std::string id;
    // Each round adds 8 bytes with three control characters: 01, the two-byte C2 85 and 7F. The
    // result is 80,000 bytes, and the cut to 70,000 keeps 8,750 whole rounds.
    for (int i = 0; i < 10'000; ++i) id += "ab\x01\xC2\x85\x7F\xC5\x82";
    id.resize(70'000);
    const std::string kept = shown(id);
    EXPECT_LE(kept.size(), NAME_BYTES);
    // The cut falls between characters. A UTF-8 character has at most 4 bytes, so no more than 3
    // bytes of the limit stay unused.
    EXPECT_GE(kept.size(), NAME_BYTES - 3);
    // The literal is split before the second ab because a and b are hex digits and would otherwise
    // join the \x82 escape.
    EXPECT_EQ(kept.substr(0, 18), "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC5\x82" "ab\xEF\xBF\xBD");
    EXPECT_EQ(kept.find('\x01'), std::string::npos);
    EXPECT_EQ(shown("WSJT-X"), "WSJT-X");
}

// Missing members take their defaults, but an unknown one is refused, and so is a port above
// 65535.
TEST(WsjtxRecords, PreferencesAndStatus) {
    EXPECT_EQ(json::read_text<Preferences>("{}"), Preferences{});
    EXPECT_EQ(json::compact(Preferences{}), R"({"enabled":false,"port":2237,"multicast":""})");
    EXPECT_EQ(json::read_text<Preferences>(R"({"enabled":true,"port":2238,"multicast":"239.1.2.3"})"),
              (Preferences{true, 2238, "239.1.2.3"}));
    EXPECT_THROW((void)json::read_text<Preferences>(R"({"enabled":true,"group":""})"), Error);
    EXPECT_THROW((void)json::read_text<Preferences>(R"({"port":70000})"), Error);
    EXPECT_EQ(json::compact(Status{}),
              R"({"listening":false,"client":null,"version":null,"heard_at":null,"logged":0,"duplicates":0,)"
              R"("last":null,"error":null,"skipped":0,"skipped_reason":null,"only_qso_logged":false,)"
              R"("skipped_call":null,"replaced":0})");
    // Filled by position, so the values must follow the order of the members in Status. Distinct
    // counts (3, 1, 2, 4) make a swapped pair visible in the text below.
    const Status busy{true, "WSJT-X", "2.6.1", 1'714'564'800, 3, 1, "DL1A · 20m · FT8", "boom", 2, "no date",
                      true, "DL2B", 4};
    EXPECT_EQ(json::compact(busy),
              R"({"listening":true,"client":"WSJT-X","version":"2.6.1","heard_at":1714564800,"logged":3,)"
              R"("duplicates":1,"last":"DL1A · 20m · FT8","error":"boom","skipped":2,"skipped_reason":"no date",)"
              R"("only_qso_logged":true,"skipped_call":"DL2B","replaced":4})");
}

// A submode takes the place of the mode, so MFSK with FT4 shows FT4. Empty parts are left out
// together with their separator.
TEST(WsjtxDescription, JoinsThePresentParts) {
    EXPECT_EQ(description("DL1A", "20m", "MFSK", "FT4"), "DL1A · 20m · FT4");
    EXPECT_EQ(description("DL1A", "", "FT8", ""), "DL1A · FT8");
    EXPECT_EQ(description("DL1A", "", "", ""), "DL1A");
}

}  // namespace
}  // namespace kelvorn::wsjtx
