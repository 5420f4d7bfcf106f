// The bytes every writer produces for a contact. These texts are signed, so they
// are pinned byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"

namespace kelvorn::model::testing {
namespace {

// The compact text keeps one declared member order. It writes `frequency_hz` as null and keeps the
// empty list and the empty comment, while `end_utc`, `submode`, the reports, the grid squares and
// `fields` do not appear at all. Adjacent raw literals join into one string, so the line breaks
// here add no bytes.
const char* const MINIMAL_COMPACT =
    R"({"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z",)"
    R"("band":"20m","mode":"FT8","frequency_hz":null,"references":[],"comment":""})";
// The same members as in the compact text, sorted by name, so the declared order leaves no trace
// in these bytes.
const char* const MINIMAL_CANONICAL =
    R"({"band":"20m","call":"DL2XYZ","comment":"","frequency_hz":null,"mode":"FT8","operator":"SP1ABC",)"
    R"("references":[],"start_utc":"2024-05-01T12:00:00Z","station_callsign":"SP1ABC"})";

const char* const FULL_COMPACT =
    R"({"station_callsign":"SP1ABC/P","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z",)"
    R"("end_utc":"2024-05-01T12:01:30Z","band":"20m","mode":"MFSK","submode":"FT4","frequency_hz":14080000,)"
    R"("rst_sent":"-10","rst_rcvd":"+03","gridsquare":"JO62qm","my_gridsquare":"JO91ab",)"
    R"("references":[{"program":"POTA","code":"SP-0001","side":"local"},{"program":"IOTA","code":"EU-005","side":"remote"}],)"
    R"("comment":"Zażółć gęślą\t\u001f a/b \"q\" \\",)"
    R"("fields":{"APP_KELVORN_X":"1","QSL_RCVD":"Y","QSL_RCVD_VIA":"E"}})";
// Sorting reaches into nested objects, so a reference runs `code`, `program`, `side`. Arrays keep
// their order: the POTA entry stays ahead of the IOTA one.
const char* const FULL_CANONICAL =
    R"({"band":"20m","call":"DL2XYZ","comment":"Zażółć gęślą\t\u001f a/b \"q\" \\",)"
    R"("end_utc":"2024-05-01T12:01:30Z","fields":{"APP_KELVORN_X":"1","QSL_RCVD":"Y","QSL_RCVD_VIA":"E"},)"
    R"("frequency_hz":14080000,"gridsquare":"JO62qm","mode":"MFSK","my_gridsquare":"JO91ab","operator":"SP1ABC",)"
    R"("references":[{"code":"SP-0001","program":"POTA","side":"local"},{"code":"EU-005","program":"IOTA","side":"remote"}],)"
    R"("rst_rcvd":"+03","rst_sent":"-10","start_utc":"2024-05-01T12:00:00Z","station_callsign":"SP1ABC/P","submode":"FT4"})";

// Collects what a size-capped writer hands to its sink.
struct Recorder final : json::ByteSink {
    std::string bytes;
    // Counted because the joined bytes cannot tell one large write from several small ones; a
    // writer that built the whole text first would pass the byte comparison alone.
    std::size_t writes = 0;
    void write(std::string_view b) override {
        bytes += b;
        ++writes;
    }
};

struct Golden {
    const char* name;
    Qso qso;
    const char* compact;
    const char* canonical;

    // GoogleTest finds this hook by argument-dependent lookup and prints the short name in place
    // of a dump of the struct.
    friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }
};

class QsoWrite : public ::testing::TestWithParam<Golden> {};

TEST_P(QsoWrite, CompactText) { EXPECT_EQ(json::compact(GetParam().qso), GetParam().compact); }

TEST_P(QsoWrite, CanonicalText) { EXPECT_EQ(json::canonical(GetParam().qso), GetParam().canonical); }

// For these ASCII keys the value form's byte order is the canonical order.
TEST_P(QsoWrite, ValueFormHoldsTheCanonicalMembers) {
    json::Value v = json::to_value(GetParam().qso);
    EXPECT_EQ(json::to_text(v), GetParam().canonical);
    EXPECT_EQ(v, json::parse(GetParam().canonical));
}

TEST_P(QsoWrite, SizeCappedWriterHandsOverTheCompactBytes) {
    Recorder r;
    json::write_to(GetParam().qso, r);
    EXPECT_EQ(r.bytes, GetParam().compact);
    EXPECT_GT(r.writes, 1u) << "the sink is fed in several writes";
}

// Between them the three readers see both member orders, since the bytes reader gets the canonical
// text and the other two the compact one.
TEST_P(QsoWrite, ReadsBackFromEveryText) {
    const Qso& q = GetParam().qso;
    EXPECT_EQ(json::read_text<Qso>(GetParam().compact), q);
    EXPECT_EQ(json::read_bytes<Qso>(GetParam().canonical), q);
    EXPECT_EQ(json::read_content<Qso>(json::parse(GetParam().compact)), q);
}

Qso max_frequency() {
    Qso q = minimal_qso();
    // 2^64 - 1 is far above 2^53, so passing it through a double on the way in or out would change
    // its last digits.
    q.frequency_hz = UINT64_MAX;
    // An optional that holds "" differs from an empty optional: the first writes `"end_utc":""`,
    // the second writes no member.
    q.end_utc = "";
    return q;
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, QsoWrite,
    ::testing::Values(
        Golden{"minimal", minimal_qso(), MINIMAL_COMPACT, MINIMAL_CANONICAL},
        Golden{"full", full_qso(), FULL_COMPACT, FULL_CANONICAL},
        // An empty end is present and written; u64 max keeps all twenty digits.
        Golden{"max_frequency_empty_end", max_frequency(),
               R"({"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z",)"
               R"("end_utc":"","band":"20m","mode":"FT8","frequency_hz":18446744073709551615,"references":[],"comment":""})",
               R"({"band":"20m","call":"DL2XYZ","comment":"","end_utc":"","frequency_hz":18446744073709551615,"mode":"FT8",)"
               R"("operator":"SP1ABC","references":[],"start_utc":"2024-05-01T12:00:00Z","station_callsign":"SP1ABC"})"}),
    [](const ::testing::TestParamInfo<Golden>& i) { return std::string(i.param.name); });

// `fields` names may be any text. Canonical order is the byte order of the escaped
// key texts, which differs from raw byte order for a line feed and from UTF-16
// order above U+FFFF.
TEST(QsoCanonical, FieldNamesSortByTheirEscapedBytes) {
    Qso q = minimal_qso();
    // Escaped, the second byte of `a!` is 21 hex, while the line feed and the backslash keys both
    // go on with 5C, then 6E for `n` and 5C for the second backslash. That gives `a!`, `a\\`,
    // `a\n`, although a raw line feed (0A) would come first. U+FF61 starts with EF and U+10000
    // with F0, so U+FF61 leads, where UTF-16 would put the surrogate D800 first.
    q.fields = {{"a\n", "1"}, {"a!", "2"}, {"\xf0\x90\x80\x80", "3"}, {"\xef\xbd\xa1", "4"}, {"a\\", "5"}};
    const std::string c = json::canonical(q);
    const std::string want = R"("fields":{"a!":"2","a\\":"5","a\n":"1","｡":"4","𐀀":"3"})";
    EXPECT_NE(c.find(want), std::string::npos) << c;
    EXPECT_EQ(json::read_text<Qso>(c), q);
}

TEST(QsoEquality, EveryFieldCounts) {
    // The full contact is the base because an edit such as `clear()` or `reset()` only changes
    // something when the field is filled to begin with.
    const Qso base = full_qso();
    // Each edit touches one field. For the optional fields, absent and empty or zero are separate
    // edits, since both must differ from the base. A field added to the contact needs a row here,
    // or a comparison that skips it goes unnoticed.
    std::vector<std::pair<const char*, std::function<void(Qso&)>>> edits = {
        {"station_callsign", [](Qso& q) { q.station_callsign += "X"; }},
        {"call", [](Qso& q) { q.call = "dl2xyz"; }},
        {"operator", [](Qso& q) { q.operator_.clear(); }},
        {"start_utc", [](Qso& q) { q.start_utc = "2024-05-01T12:00:01Z"; }},
        {"end_utc absent", [](Qso& q) { q.end_utc.reset(); }},
        {"end_utc empty", [](Qso& q) { q.end_utc = ""; }},
        {"band", [](Qso& q) { q.band = "20M"; }},
        {"mode", [](Qso& q) { q.mode = "FT8"; }},
        {"submode", [](Qso& q) { q.submode.clear(); }},
        {"frequency absent", [](Qso& q) { q.frequency_hz.reset(); }},
        {"frequency zero", [](Qso& q) { q.frequency_hz = 0; }},
        {"rst_sent", [](Qso& q) { q.rst_sent = "-11"; }},
        {"rst_rcvd", [](Qso& q) { q.rst_rcvd = "+04"; }},
        {"gridsquare", [](Qso& q) { q.gridsquare = "JO62QM"; }},
        {"my_gridsquare", [](Qso& q) { q.my_gridsquare.clear(); }},
        {"references order",
         [](Qso& q) {
             std::vector<Reference> refs(q.references);
             std::swap(refs[0], refs[1]);
             q.references = refs;
         }},
        {"reference side",
         [](Qso& q) {
             std::vector<Reference> refs(q.references);
             // The first reference of the full contact is local, so this is a real change.
             refs[0].side = Side::remote;
             q.references = refs;
         }},
        {"comment", [](Qso& q) { q.comment.pop_back(); }},
        {"fields value case", [](Qso& q) { q.fields["QSL_RCVD"] = "y"; }},
        {"fields extra entry", [](Qso& q) { q.fields["X"] = ""; }},
    };
    // `other` starts from the base again in each round, so edits never add up and a failure points
    // to one field.
    for (auto& [what, edit] : edits) {
        Qso other = base;
        edit(other);
        EXPECT_NE(base, other) << what;
        // The signed bytes must tell the two contacts apart as well; a field that equality
        // compares but the writer drops would fail here.
        EXPECT_NE(json::canonical(base), json::canonical(other)) << what;
    }
    // The loop only asks for differences, which a comparison that never finds two contacts equal
    // would also satisfy. This is the opposite check.
    Qso copy = base;
    EXPECT_EQ(copy, base);
}

}  // namespace
}  // namespace kelvorn::model::testing
