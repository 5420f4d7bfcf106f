// Reading and writing confirmation files, the file-safe calls and the names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../claim/support.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "qsl_file/qsl_file.hpp"

namespace kelvorn::qsl_file {
namespace {

namespace cs = claim::testing_support;

// The start is n seconds past noon, so 125 gives 12:02:05, and it repeats after 3600. The claim id
// is new on each call: the same n twice gives two different claims. Both are set before the
// envelope is made around the claim.
claim::ClaimEnvelope numbered(int n, std::string_view authority = cs::AUTHORITY_A,
                              std::string_view device = cs::DEVICE_A) {
    claim::QsoClaim c = cs::claim_of(authority);
    c.claim_id = base::Uuid::v4();
    c.start_utc = fmt::format("2024-05-01T12:{:02}:{:02}Z", (n / 60) % 60, n % 60);
    return cs::envelope_of(std::move(c), device, authority);
}

// Nothing is checked here, which lets the tests write files that parse must refuse, such as an
// empty one or one with another format.
std::string file_of(std::vector<claim::ClaimEnvelope> claims, std::string format = std::string(FORMAT)) {
    return pretty(File{std::move(format), std::move(claims)});
}

// Gives the text of the refusal, or "(no error)" when the file is accepted.
std::string parse_message(std::string_view text) {
    return cs::outer_message_of([&] { (void)parse(text); });
}

TEST(Parse, RefusalsInTheirOrder) {
    const std::string one = file_of({numbered(1)});
    // The compact form ends in the closing brace, which a case below cuts off to append an extra
    // member.
    const std::string object = json::compact(File{std::string(FORMAT), {numbered(1)}});
    std::vector<claim::ClaimEnvelope> many;
    for (int i = 0; i < 251; ++i) many.push_back(numbered(i));
    const claim::ClaimEnvelope twice = numbered(2);
    claim::ClaimEnvelope regranted = twice;
    // The claim stays the same and only the grant around it changes, so the repeat must be
    // recognised by the claim and not by the whole envelope.
    regranted.grant = cs::grant_of(cs::device_of(cs::DEVICE_A, "another name"), cs::AUTHORITY_A);
    claim::ClaimEnvelope broken = numbered(3, cs::AUTHORITY_B, cs::DEVICE_B);
    // Swapping the first character for one that surely differs breaks the signature but keeps its
    // length.
    broken.claim.signature[0] = broken.claim.signature[0] == '0' ? '1' : '0';
    const claim::ClaimEnvelope other = numbered(4, cs::AUTHORITY_B, cs::DEVICE_B);
    // Files long enough that their signatures are checked on several threads:
    // the first refusal in file order is still the one given.
    const auto long_file = [&](std::vector<std::pair<std::size_t, claim::ClaimEnvelope>> replaced) {
        std::vector<claim::ClaimEnvelope> claims;
        // Numbers 100 to 299 start between 12:01:40 and 12:04:59, apart from the low numbers put
        // in their place.
        for (int i = 0; i < 200; ++i) claims.push_back(numbered(100 + i));
        for (auto& [at, envelope] : replaced) claims[at] = std::move(envelope);
        return file_of(std::move(claims));
    };
    claim::ClaimEnvelope broken_own = numbered(7);
    broken_own.claim.signature[0] = broken_own.claim.signature[0] == '0' ? '1' : '0';
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string not_file = "This is not a kelvorn confirmation file.";
    // Within a file the earliest bad envelope decides: a repeat at 150 wins over a broken
    // signature at 180, and another sender at 90 over one at 191. When one envelope is both broken
    // and from another sender, the signature is reported. White space around the JSON is accepted,
    // other text is not, and the file may also be an array of its values in order.
    const Case cases[] = {
        {std::string(MAX_BYTES + 1, ' '), "The confirmation file exceeds 2 MiB."},
        {object.substr(0, object.size() - 1) + ",\"extra\":1}", not_file},
        {one + " x", not_file},
        {"not json", not_file},
        {"{\"format\":\"kelvorn.qsl-file/1\"}", not_file},
        {file_of({numbered(1)}, "kelvorn.qsl-file/2"), "Unsupported confirmation file version."},
        {file_of({}), "The file must contain from 1 to 250 QSOs."},
        {file_of(many), "The file must contain from 1 to 250 QSOs."},
        {file_of({twice, regranted}), "The file contains a repeated claim."},
        {file_of({numbered(1), other}), "The file contains signatures of different senders."},
        {file_of({numbered(1), broken}), "The file signature is invalid."},
        {long_file({{60, twice}, {150, regranted}, {180, broken_own}}), "The file contains a repeated claim."},
        {long_file({{120, broken_own}, {199, other}}), "The file signature is invalid."},
        {long_file({{3, broken_own}}), "The file signature is invalid."},
        {long_file({{0, broken_own}}), "The file signature is invalid."},
        {long_file({{199, broken_own}}), "The file signature is invalid."},
        {long_file({{90, other}, {191, broken_own}}), "The file contains signatures of different senders."},
        {long_file({}), "(no error)"},
        {"\r\n\t " + one + " \n", "(no error)"},
        {"[\"kelvorn.qsl-file/1\",[" + json::compact(numbered(5)) + "]]", "(no error)"},
    };
    i18n::set_english(true);
    // The text is cut to 200 characters because the first case alone is over 2 MiB.
    for (const Case& c : cases) EXPECT_EQ(parse_message(c.text), c.message) << c.text.substr(0, 200);
    i18n::set_english(false);
    EXPECT_EQ(parse_message(file_of({})), "Plik musi zawierać od 1 do 250 QSO.");
}

TEST(Parse, TheSizeBoundIsInclusive) {
    const std::string one = file_of({numbered(1)});
    // Trailing blanks are accepted by parse, so the padding changes nothing but the size, which
    // lands exactly on the limit.
    std::string padded = one + std::string(MAX_BYTES - one.size(), ' ');
    ASSERT_EQ(padded.size(), MAX_BYTES);
    const Parsed p = parse(padded);
    EXPECT_EQ(p.file.claims.size(), 1u);
    // Digests run parallel to the claims: the same index means the same envelope.
    EXPECT_EQ(p.digests[0], p.file.claims[0].digest());
    padded.push_back(' ');
    i18n::set_english(true);
    EXPECT_EQ(parse_message(padded), "The confirmation file exceeds 2 MiB.");
    i18n::set_english(false);
}

TEST(Write, EachEnvelopeAsItsClaimTextNoFinalBreak) {
    const claim::ClaimEnvelope e = numbered(1);
    const std::string text = file_of({e});
    // The claim text, indented one level deeper inside the array.
    std::string indented;
    // Array elements sit two levels deep at two spaces each, so four spaces follow each line
    // break. The first line gets its indent from the expected text below.
    for (const char c : claim::claim_text(e)) {
        indented.push_back(c);
        if (c == '\n') indented += "    ";
    }
    EXPECT_EQ(text, "{\n  \"format\": \"kelvorn.qsl-file/1\",\n  \"claims\": [\n    " + indented + "\n  ]\n}");
    EXPECT_NE(text.back(), '\n');
    // The file starts without a byte order mark.
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(parse(text).file.claims, std::vector<claim::ClaimEnvelope>{e});
}

TEST(Names, SafeCalls) {
    // Letters are raised to capitals, a slash becomes a hyphen and a hyphen stays. Blanks, dots,
    // underscores and letters outside ASCII are dropped, so "a.b c_d" gives ABCD.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" sp1abc/p ", "SP1ABC-P"}, {"dl2-xyz", "DL2-XYZ"}, {"a.b c_d", "ABCD"}, {"SQ9ł", "SQ9"}, {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(safe(in), out) << in;
}

}  // namespace
}  // namespace kelvorn::qsl_file
