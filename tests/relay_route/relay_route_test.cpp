// Relayed route addresses: which texts decode (and to what), the message of every
// refusal with the decoder's error kept beneath it, and the publishing check with
// its order of tests.
#include <gtest/gtest.h>

#include <ostream>

#include "addresses.hpp"
#include "base/error.hpp"
#include "../support/english.hpp"

namespace kelvorn::relay_route::testing {
namespace {

const std::string NOT_RELAYED = "not a relayed address";
const std::string NOT_BASE64 = "relayed address is not valid base64url";
const std::string NOT_ENDPOINT = "relayed address is not a valid endpoint address";

const std::string RELAY_A = relay_entry("https://a.relay.example/");
const std::string RELAY_B = relay_entry("https://b.relay.example/");
const std::string IP4 = R"({"Ip":"192.0.2.7:11204"})";
const std::string IP6 = R"({"Ip":"[2001:db8::1]:11204"})";
const std::string CUSTOM = R"({"Custom":{"id":7,"data":[1,2]}})";

// The outermost message, or "" when the text decodes; `full` gets the whole chain.
std::string decode_error(const std::string& text, std::string* full = nullptr) {
    try {
        (void)decode_address(text);
        return "";
    } catch (const Error& e) {
        if (full) *full = e.full_message();
        return e.message();
    }
}

std::string publish_error(const std::string& text) {
    try {
        check_published(text);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

struct DecodeCase {
    std::string name;
    std::string text;
    std::string error;  // "" when it decodes
    std::string cause = {};  // a part of the cause beneath the message, which shows the fault found
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheMessageOfTheFirstFault) {
    const kelvorn::test::InEnglish in_english;
    const auto& c = GetParam();
    std::string full;
    EXPECT_EQ(decode_error(c.text, &full), c.error);
    if (!c.cause.empty()) {
        EXPECT_NE(full.find(c.cause), std::string::npos) << full;
    }
}

// "e30" is "{}"; its last symbol carries two spare bits, which must be zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, Decode,
    ::testing::Values(
        DecodeCase{"four_bytes", "mesh", NOT_RELAYED},
        DecodeCase{"empty", "", NOT_RELAYED},
        DecodeCase{"prefix_in_capitals", "MESH:" + base64url(endpoint_json(RELAY_A)), NOT_RELAYED},
        DecodeCase{"prefix_half_capital", "Mesh:" + base64url(endpoint_json(RELAY_A)), NOT_RELAYED},
        DecodeCase{"direct_ipv4", "192.0.2.7:7300", NOT_RELAYED},
        DecodeCase{"prefix_alone", "mesh:", NOT_ENDPOINT},
        DecodeCase{"padding", relayed(endpoint_json(RELAY_A)) + "=", NOT_BASE64},
        DecodeCase{"padded_braces", "mesh:e30=", NOT_BASE64},
        DecodeCase{"plus_of_standard_alphabet", "mesh:e3+9", NOT_BASE64, "invalid symbol at offset 2"},
        DecodeCase{"slash_of_standard_alphabet", "mesh:e3/9", NOT_BASE64},
        DecodeCase{"one_symbol_left_over", "mesh:e30fe", NOT_BASE64, "invalid length 5"},
        DecodeCase{"spare_bits_set", "mesh:e31", NOT_BASE64, "non-zero trailing bits"},
        DecodeCase{"space_inside", "mesh:e3 0", NOT_BASE64},
        DecodeCase{"empty_object", "mesh:e30", NOT_ENDPOINT},
        DecodeCase{"relay_only", relayed(endpoint_json(RELAY_A)), ""},
        DecodeCase{"empty_addrs", relayed(endpoint_json("")), ""},
        DecodeCase{"every_kind", relayed(endpoint_json(RELAY_A + "," + IP4 + "," + IP6 + "," + CUSTOM)), ""},
        DecodeCase{"addrs_before_id", relayed(R"({"addrs":[)" + RELAY_A + R"(],"id":")" + std::string(POINT) + "\"}"), ""},
        DecodeCase{"extra_key_skipped",
                   relayed(R"({"id":")" + std::string(POINT) + R"(","v":[1,{"x":null}],"addrs":[]})"), ""},
        DecodeCase{"trailing_blanks", relayed(endpoint_json(RELAY_A) + " \n"), ""},
        DecodeCase{"missing_addrs", relayed(R"({"id":")" + std::string(POINT) + "\"}"), NOT_ENDPOINT, "missing field `addrs`"},
        DecodeCase{"missing_id", relayed(R"({"addrs":[]})"), NOT_ENDPOINT, "missing field `id`"},
        DecodeCase{"id_twice",
                   relayed(R"({"id":")" + std::string(POINT) + R"(","id":")" + std::string(POINT) +
                           R"(","addrs":[]})"),
                   NOT_ENDPOINT, "duplicate field `id`"},
        DecodeCase{"addrs_twice", relayed(R"({"id":")" + std::string(POINT) + R"(","addrs":[],"addrs":[]})"),
                   NOT_ENDPOINT, "duplicate field `addrs`"},
        DecodeCase{"id_not_a_point", relayed(endpoint_json(RELAY_A, NOT_A_POINT)), NOT_ENDPOINT, "not an Ed25519 public key"},
        DecodeCase{"id_short", relayed(endpoint_json(RELAY_A, POINT.substr(2))), NOT_ENDPOINT},
        DecodeCase{"id_not_hex", relayed(endpoint_json(RELAY_A, "zz" + std::string(POINT.substr(2)))),
                   NOT_ENDPOINT},
        DecodeCase{"second_document", relayed(endpoint_json(RELAY_A) + "{}"), NOT_ENDPOINT, "trailing characters"},
        DecodeCase{"array_not_object", relayed("[]"), NOT_ENDPOINT},
        DecodeCase{"not_utf8", relayed(endpoint_json(relay_entry("https://\xff.example/"))), NOT_ENDPOINT,
                   "invalid unicode code point"},
        DecodeCase{"entry_of_unknown_kind", relayed(endpoint_json(R"({"Dns":"x"})")), NOT_ENDPOINT, "unknown variant `Dns`"},
        DecodeCase{"entry_of_two_kinds", relayed(endpoint_json(R"({"Relay":"https://a/","Ip":"1.2.3.4:5"})")),
                   NOT_ENDPOINT},
        DecodeCase{"entry_empty", relayed(endpoint_json("{}")), NOT_ENDPOINT},
        DecodeCase{"relay_not_a_string", relayed(endpoint_json(R"({"Relay":5})")), NOT_ENDPOINT},
        DecodeCase{"relay_without_scheme", relayed(endpoint_json(relay_entry("relay.example"))), NOT_ENDPOINT},
        DecodeCase{"ip_octet_too_large", relayed(endpoint_json(R"({"Ip":"192.0.2.256:80"})")), NOT_ENDPOINT,
                   "invalid socket address"},
        DecodeCase{"ip_leading_zero", relayed(endpoint_json(R"({"Ip":"192.0.2.07:80"})")), NOT_ENDPOINT},
        DecodeCase{"ip_without_port", relayed(endpoint_json(R"({"Ip":"192.0.2.7"})")), NOT_ENDPOINT},
        DecodeCase{"ip_port_too_large", relayed(endpoint_json(R"({"Ip":"192.0.2.7:65536"})")), NOT_ENDPOINT},
        DecodeCase{"ipv6_without_brackets", relayed(endpoint_json(R"({"Ip":"2001:db8::1:80"})")), NOT_ENDPOINT},
        DecodeCase{"custom_without_data", relayed(endpoint_json(R"({"Custom":{"id":7}})")), NOT_ENDPOINT, "missing field `data`"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeAddress, KeepsTheDecodersErrorAsTheCause) {
    const kelvorn::test::InEnglish in_english;
    for (const std::string& text : {std::string("mesh:e31"), std::string("mesh:e30")}) {
        try {
            (void)decode_address(text);
            ADD_FAILURE() << text << " decoded";
        } catch (const Error& e) {
            ASSERT_EQ(e.causes().size(), 1u) << e.full_message();
            EXPECT_FALSE(e.causes()[0].empty());
        }
    }
    try {
        (void)decode_address("mesh");
        ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), NOT_RELAYED);
    }
}

TEST(DecodeAddress, GivesTheEntriesWithRepeatsCollapsed) {
    EndpointAddress a = decode_address(relayed(endpoint_json(
        RELAY_B + "," + RELAY_A + "," + RELAY_B + "," + IP4 + R"(,{"Ip":"[2001:db8::1]:11204"},)" +
        R"({"Ip":"[2001:0db8:0:0::1]:11204"},{"Ip":"[2001:db8::1%3]:11204"},)" + CUSTOM + "," + CUSTOM)));
    EXPECT_EQ(a.id[0], 0xd7);
    EXPECT_EQ(a.id[31], 0x1a);
    EXPECT_EQ(a.relays, (std::set<std::string>{"https://a.relay.example/", "https://b.relay.example/"}));
    ASSERT_EQ(a.direct.size(), 3u);  // the IPv4 one, the IPv6 one in two spellings, and one with a zone
    const SocketAddress& v4 = *a.direct.begin();
    EXPECT_FALSE(v4.v6);
    EXPECT_EQ(v4.port, 11204);
    EXPECT_EQ((std::array<std::uint8_t, 4>{v4.address[0], v4.address[1], v4.address[2], v4.address[3]}),
              (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
    EXPECT_EQ(a.custom.size(), 1u);
}

TEST(DecodeAddress, KeyOrderDoesNotChangeTheAddress) {
    EXPECT_EQ(decode_address(relayed(endpoint_json(RELAY_A + "," + IP4))),
              decode_address(relayed(R"({"addrs":[)" + IP4 + "," + RELAY_A + R"(],"id":")" + std::string(POINT) +
                                     "\"}")));
}

TEST(IsRelayAddress, LooksAtThePrefixAlone) {
    EXPECT_TRUE(is_relay_address("mesh:"));
    EXPECT_TRUE(is_relay_address("mesh:not base64 at all"));
    EXPECT_FALSE(is_relay_address("mesh"));
    EXPECT_FALSE(is_relay_address("MESH:e30"));
    EXPECT_FALSE(is_relay_address("192.0.2.7:7300"));
    EXPECT_FALSE(is_relay_address(""));
}

struct PublishCase {
    std::string name;
    std::string text;
    std::string error;
    friend void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }
};

class Publish : public ::testing::TestWithParam<PublishCase> {};

TEST_P(Publish, RunsItsTestsInOrder) {
    const kelvorn::test::InEnglish in_english;
    const auto& c = GetParam();
    EXPECT_EQ(publish_error(c.text), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Publish,
    ::testing::Values(
        PublishCase{"one_relay", relayed(endpoint_json(RELAY_A)), ""},
        PublishCase{"two_relays", relayed(endpoint_json(RELAY_A + "," + RELAY_B)), ""},
        PublishCase{"exactly_1024_bytes", relay_only_of_size(1024), ""},
        PublishCase{"1025_bytes", relay_only_of_size(1025), "route address too long"},
        PublishCase{"1025_bytes_of_nothing", std::string(1025, 'x'), "route address too long"},
        PublishCase{"1025_bytes_of_bad_base64", "mesh:" + std::string(1020, '='), "route address too long"},
        PublishCase{"direct_address", "192.0.2.7:7300", NOT_RELAYED},
        PublishCase{"bad_base64", "mesh:e31", NOT_BASE64},
        PublishCase{"bad_endpoint", "mesh:e30", NOT_ENDPOINT},
        PublishCase{"no_entries", relayed(endpoint_json("")), "route address names no relay"},
        PublishCase{"direct_entries_only", relayed(endpoint_json(IP4 + "," + IP6)), "route address names no relay"},
        PublishCase{"custom_only", relayed(endpoint_json(CUSTOM)), "route address names no relay"},
        PublishCase{"relay_and_direct", relayed(endpoint_json(RELAY_A + "," + IP4)),
                    "route address may name relays only"},
        PublishCase{"relay_and_custom", relayed(endpoint_json(RELAY_A + "," + CUSTOM)),
                    "route address may name relays only"}),
    [](const auto& info) { return info.param.name; });

TEST(Publish, SizeCasesAreWhatTheyClaim) {
    EXPECT_EQ(relay_only_of_size(1024).size(), 1024u);
    EXPECT_EQ(relay_only_of_size(1025).size(), 1025u);
}

}  // namespace
}  // namespace kelvorn::relay_route::testing
