// Relay URLs against Node's URL parser, the length and userinfo mends, the
// encoding of whole endpoint addresses, and the endpoint secret.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "addresses.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "i18n/i18n.hpp"
#include "relay_route/published.hpp"
#include "relay_route/relay_route.hpp"
#include "../support/real_component.hpp"

namespace kelvorn::relay_route::testing {
namespace {

std::string url_error(std::string_view text) {
    try {
        (void)relay_url(text);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

struct Language {
    explicit Language(bool english) : before(i18n::english()) { i18n::set_english(english); }
    ~Language() { i18n::set_english(before); }
    bool before;
};

// Inputs whose href Node's URL gives (or refuses: "") must match ours. The
// one difference we keep: userinfo is refused (it would be published).
const std::vector<std::string> ORACLE_INPUTS = {
    "https://faß.de/",
    "http://0x7f.1/",
    "http://1.2.3/",
    "https://[0:0::1]:443/",
    "http://a.b/%7e/./x/../y?a b#c d",
    "http://a\\b\\c",
    "http:///x",
    "https://x:65536/",
    "https://xn--a.de/",
    "https://Relay.Example.COM:8443/kelvorn-relay/",
    "http://relay.example:80/",
    "https://relay.example:443",
    "http://127.0.0.1:7357/",
    "http://0177.0.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://256.1.1.1/",
    "http://[2001:DB8:0:0:1:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:2:3:4:5:6:7:8]:8080/p",
    "http://[::1/",
    "http://a b/",
    "http://a%20b/",
    "http://exa%41mple.org/",
    "http://a.b/%2e%2E/c/%2e/d",
    "http://a.b/x/..",
    "http://a.b/x/.",
    "http://a.b?q=<'\">`",
    "http://a.b/#<'\">`",
    "http://a.b/{}|^`",
    "http://a.b/\xc3\xa9?\xc3\xa9#\xc3\xa9",
    "http://ex\tam\nple.org/p\ra",
    "http://a.b:/",
    "http://a.b:0/",
    "http://a.b:08/",
    "http://a.b:8x/",
    "http://a..b/",
    "http://a.b./",
    "http://-a.b-/",
    "http://ab--cd.ef/",
    "http://\xe2\x80\x8d.example/",
    "http://münchen.de/",
    "https://ПРИМЕР.рф/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://a%25b/",
    "http://",
    "http://?x",
    "http://[::]/",
    "http://[0:0:0:0:0:0:0:0]/",
    "http://[1::2:0:0:0:3]/",
    "http://[1:0:0:2::3]/",
    "http://0x/",
    "http://0x100.1/",
    "http://1.0x10.0.1/",
};

TEST(RelayUrlOracle, GivesNodesHrefForEveryInput) {
    std::FILE* probe = popen("node --version 2>/dev/null", "r");
    char version[64] = {};
    const bool have_node = probe && std::fgets(version, sizeof version, probe) != nullptr;
    if (probe) pclose(probe);
    if (!have_node) KELVORN_REAL_COMPONENT_UNAVAILABLE("node (the URL oracle) is not installed");

    // One JSON line in, one JSON array of hrefs ("" for a refusal) out.
    std::string input = "[";
    for (std::size_t i = 0; i < ORACLE_INPUTS.size(); ++i) {
        if (i) input += ",";
        input += "[";
        for (std::size_t j = 0; j < ORACLE_INPUTS[i].size(); ++j) {
            if (j) input += ",";
            input += std::to_string(static_cast<unsigned char>(ORACLE_INPUTS[i][j]));
        }
        input += "]";
    }
    input += "]";
    char dir[] = "/tmp/kelvorn-url-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in_path = std::string(dir) + "/in.json";
    std::ofstream(in_path) << input;
    const std::string script =
        "const fs=require('fs');const cases=JSON.parse(fs.readFileSync(process.argv[1]));"
        "const out=cases.map(b=>{const t=Buffer.from(b).toString('utf8');try{return new URL(t).href}catch(e){return ''}});"
        "process.stdout.write(out.map(h=>Buffer.from(h).toString('hex')).join('\\n'))";
    const std::string command = "node -e \"" + script + "\" " + in_path;
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0);
    std::remove(in_path.c_str());
    rmdir(dir);
    std::vector<std::string> hrefs;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::uint8_t> bytes = base::hex::decode(line);
        hrefs.emplace_back(bytes.begin(), bytes.end());
    }
    ASSERT_EQ(hrefs.size(), ORACLE_INPUTS.size());
    for (std::size_t i = 0; i < ORACLE_INPUTS.size(); ++i) {
        std::string ours;
        try {
            ours = relay_url(ORACLE_INPUTS[i]).href;
        } catch (const Error&) {
        }
        EXPECT_EQ(ours, hrefs[i]) << "input: " << ORACLE_INPUTS[i];
        if (!ours.empty()) {
            EXPECT_EQ(relay_url(ours).href, ours) << "not idempotent: " << ORACLE_INPUTS[i];
        }
    }
}

TEST(RelayUrl, GivesTheSeenHrefs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://1.2.3/", "http://1.2.0.3/"},
        {"https://[0:0::1]:443/", "https://[::1]/"},
        {"http://a.b/%7e/./x/../y?a b#c d", "http://a.b/%7e/y?a%20b#c%20d"},
        {"http://a\\b\\c", "http://a/b/c"},
        {"http:///x", "http://x/"},
        {"  https://relay.example:8443/r?x=1  ", "https://relay.example:8443/r?x=1"},
    };
    for (const auto& [in, href] : cases) EXPECT_EQ(relay_url(in).href, href) << in;
}

TEST(RelayUrl, KeepsThePartsTheClientNeeds) {
    const RelayUrl a = relay_url("https://Relay.Example:8443/kelvorn-relay/?k=v#frag");
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(a.host, "relay.example");
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.target, "/kelvorn-relay/?k=v");
    const RelayUrl b = relay_url("http://[::1]");
    EXPECT_FALSE(b.tls);
    EXPECT_EQ(b.host, "[::1]");
    EXPECT_EQ(b.port, 80);
    EXPECT_EQ(b.target, "/");
}

TEST(RelayUrl, RefusesWithTheMessageOfItsStepInBothLanguages) {
    struct Case {
        std::string text, polish, english;
    };
    const std::string long_pl = "adres przekaźnika może mieć najwyżej 512 znaków";
    const std::string long_en = "a relay address may have at most 512 characters";
    const std::string scheme_pl = "adres przekaźnika musi zaczynać się od https:// lub http://";
    const std::string scheme_en = "a relay address must start with https:// or http://";
    const std::string invalid_pl = "nieprawidłowy adres przekaźnika";
    const std::string invalid_en = "invalid relay address";
    const std::string exactly_512 = "https://r.example/" + std::string(512 - 18, 'a');
    const std::vector<Case> cases = {
        {"", scheme_pl, scheme_en},
        {"HTTPS://relay.example/", scheme_pl, scheme_en},
        {"ftp://relay.example/", scheme_pl, scheme_en},
        {"http:/", scheme_pl, scheme_en},
        // The URL Standard reads these, but the prefix is compared byte for byte first.
        {"https:/x.y/", scheme_pl, scheme_en},
        {"http:\\\\a.b\\c", scheme_pl, scheme_en},
        {"http://", invalid_pl, invalid_en},
        {exactly_512 + "a", long_pl, long_en},
        // Within 512 bytes as typed, over them once percent-encoded.
        {"https://r.example/" + std::string(200, ' ') + "x", long_pl, long_en},
        {"https://user:secret@relay.example/", invalid_pl, invalid_en},
        {"https://user@relay.example/", invalid_pl, invalid_en},
        {"https://x:65536/", invalid_pl, invalid_en},
        {"https://xn--a.de/", invalid_pl, invalid_en},
    };
    for (const Case& c : cases) {
        {
            Language pl(false);
            EXPECT_EQ(url_error(c.text), c.polish) << c.text.substr(0, 60);
        }
        {
            Language en(true);
            EXPECT_EQ(url_error(c.text), c.english) << c.text.substr(0, 60);
        }
    }
    EXPECT_EQ(relay_url(exactly_512).href, exactly_512);
}

TEST(EncodeAddress, RoundTripsAndGivesOneTextWhateverTheOrder) {
    EndpointAddress a;
    std::vector<std::uint8_t> id = base::hex::decode(POINT);
    std::copy(id.begin(), id.end(), a.id.begin());
    SocketAddress v4;
    v4.address = {192, 0, 2, 7};
    v4.port = 11204;
    SocketAddress v6;
    v6.v6 = true;
    v6.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.port = 443;
    SocketAddress zoned = v6;
    zoned.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    zoned.scope = 3;
    EndpointAddress b = a;
    a.relays = {"https://b.relay.example/", "https://a.relay.example/"};
    a.direct = {v6, zoned, v4};
    a.custom = {R"({"id":7,"data":[1,2]})"};
    b.custom = a.custom;
    b.direct.insert(zoned);
    b.direct.insert(v4);
    b.direct.insert(v6);
    b.relays.insert("https://a.relay.example/");
    b.relays.insert("https://b.relay.example/");
    const std::string text = encode_address(a);
    EXPECT_EQ(text, encode_address(b));
    EXPECT_EQ(decode_address(text), a);
    EXPECT_EQ(text, relayed(endpoint_json(relay_entry("https://a.relay.example/") + "," +
                                          relay_entry("https://b.relay.example/") +
                                          R"(,{"Ip":"192.0.2.7:11204"},{"Ip":"[2001:db8::1]:443"},)"
                                          R"({"Ip":"[fe80::9%3]:443"},{"Custom":{"id":7,"data":[1,2]}})")));
    // The published form keeps the relays alone, through the same writer.
    EXPECT_EQ(*published_address(text),
              relayed(endpoint_json(relay_entry("https://a.relay.example/") + "," + relay_entry("https://b.relay.example/"))));
}

TEST(EndpointSecret, GivesTheGoldenSecretAndId) {
    std::string transport;
    for (int i = 0; i < 32; ++i) transport += base::hex::encode(std::string(1, static_cast<char>(i)));
    const base::SecretBuffer secret = endpoint_secret(transport);
    EXPECT_EQ(base::hex::encode(std::span<const std::uint8_t>(secret.data(), secret.size())),
              "9e68589b598aaeecf3473526c6d07a324ce7da3a32123714391e32acb738da5a");
    EXPECT_EQ(base::hex::encode(endpoint_id(secret)), "727ccd052e7cb920d4b1f7cc8e71b1facfb381b99544d5ef68f575ff0828172f");
    std::string other = transport;
    other[63] = 'e';
    const base::SecretBuffer different = endpoint_secret(other);
    EXPECT_NE(std::memcmp(different.data(), secret.data(), 32), 0);
}

TEST(EndpointSecret, PassesTheHexDecodersErrors) {
    const std::string good(64, 'a');
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {good.substr(0, 63), "Odd number of digits"},
             {good + "a", "Odd number of digits"},
             {good.substr(0, 62), "Invalid string length"},
             {good.substr(0, 63) + "g", "Invalid character in secret key"},
         }) {
        try {
            (void)endpoint_secret(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message) << text;
        }
    }
}

}  // namespace
}  // namespace kelvorn::relay_route::testing
