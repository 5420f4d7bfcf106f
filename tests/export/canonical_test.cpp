/*
 * Compares two ways of writing canonical JSON: the export module's appenders, which add text to a
 * string, and the general JSON writer, whose output is taken as right. Contacts, source lists and
 * file lists are built, rendered both ways and compared byte for byte. The list digests are
 * compared with the hash of the general writer's text, so one changed byte in a list shows up as
 * another digest too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "export/canonical.hpp"
#include "export/export.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace kelvorn::export_ {
namespace {

using testing_support::nth_id;

// The general writer's text of a list, as the digests were first defined.
template <class T>
std::string sorted_text(const std::vector<T>& items) {
    // The array is opened and closed here and the items write themselves into the same writer, so
    // an empty list gives just the two brackets.
    json::CanonicalWriter w;
    w.begin_array();
    for (const T& item : items) item.write(w);
    w.end_array();
    return w.take();
}

// Starts from a string that already holds text, because the appender must add to its output and
// not clear or overwrite it. The six bytes of the prefix are checked, then cut off.
std::string direct(const model::Qso& q) {
    std::string out = "before";
    detail::append_canonical(out, q);
    EXPECT_EQ(out.substr(0, 6), "before");
    return out.substr(6);
}

TEST(CanonicalContact, WritesTheBytesOfTheSortingWriter) {
    using Edit = std::function<void(model::Qso&)>;
    struct Case {
        const char* name;
        Edit edit;
    };
    std::vector<Case> cases = {
        {"bare", [](model::Qso&) {}},
        {"every optional member",
         [](model::Qso& q) {
             q.end_utc = "2024-05-01T12:05:00Z";
             q.submode = "FT4";
             q.frequency_hz = 14074000;
             q.rst_sent = "-10";
             q.rst_rcvd = "+03";
             q.gridsquare = "JO91";
             q.my_gridsquare = "KO02md";
             q.comment = "hello";
             // In byte order these names run A, A0, AB, APP_KELVORN_ACTIVITY_ID, APP_OTHER_X, A_B,
             // NOTES. Some are prefixes of others, and a digit, letters and an underscore compete
             // for the second place.
             q.references = {{"POTA", "SP-0001", model::Side::local}, {"IOTA", "EU-001", model::Side::remote}};
             q.fields = {{"APP_KELVORN_ACTIVITY_ID", "a1"}, {"APP_OTHER_X", "x"}, {"NOTES", "n"}, {"A_B", "1"},
                         {"AB", "2"}, {"A", "3"}, {"A0", "4"}};
         }},
        {"frequency zero", [](model::Qso& q) { q.frequency_hz = 0; }},
        {"empty members always written",
         [](model::Qso& q) {
             q.call.clear();
             q.station_callsign.clear();
             q.operator_.clear();
             q.start_utc.clear();
             q.band.clear();
             q.mode.clear();
         }},
        {"escapes and other scripts",
         [](model::Qso& q) {
             q.comment = "Łódź \"<b>\" back\\slash\nline\ttab\r\x01\x1f\x7f end";
             q.references = {{"p\"q", "c\\d\n", model::Side::remote}};
             q.fields = {{"NOTES", "zażółć \"gęślą\"\n"}};
         }},
        {"one long plain comment", [](model::Qso& q) { q.comment = std::string(10000, 'c'); }},
        {"long comment escaped at its end", [](model::Qso& q) { q.comment = std::string(9000, 'c') + "\"\n"; }},
        {"many long fields",
         [](model::Qso& q) {
             // Byte order is not number order here: F10 to F19 come between F1 and F2.
             for (int i = 0; i < 40; ++i) {
                 std::string name(1, 'F');
                 name += std::to_string(i);
                 q.fields[name] = std::string(300, static_cast<char>('a' + i % 26));
             }
         }},
        // Names a validated contact cannot hold: their escaped texts sort
        // apart from their bytes, first or after names already written.
        {"name with a blank", [](model::Qso& q) { q.fields = {{"A", "1"}, {"A B", "2"}, {"A!", "3"}, {"A_", "4"}}; }},
        {"name with a quote", [](model::Qso& q) { q.fields = {{"A\"", "1"}, {"A", "2"}}; }},
        {"name with a backslash", [](model::Qso& q) { q.fields = {{"B", "1"}, {"B\\", "2"}, {"B\\\\", "3"}}; }},
        {"name with a control", [](model::Qso& q) { q.fields = {{"C\x01", "1"}, {"C", "2"}, {"C\n", "3"}}; }},
        {"empty name", [](model::Qso& q) { q.fields = {{"", "1"}, {"Z", "2"}}; }},
        {"name in another script", [](model::Qso& q) { q.fields = {{"Ä", "1"}, {"A", "2"}, {"Z", "3"}}; }},
    };
    // Each escaped byte at every place around the word boundaries, and bytes
    // that need no escape beside them.
    for (const char c : std::string("\"\\\n\x1f\x20\x21\x7f\x80\xff", 9))
        for (std::size_t at = 0; at < 18; ++at)
            cases.push_back({"a byte at a place", [c, at](model::Qso& q) {
                                 // Eighteen bytes make two words of eight and two bytes over, so
                                 // the byte falls at each place of a word and in the tail.
                                 q.comment = std::string(18, 'x');
                                 q.comment[at] = c;
                                 // The call ends right at the byte, so its length runs from 1 to
                                 // 18 and the byte is also tried as the last of a text. With at =
                                 // 7 the call fills exactly one word of eight.
                                 q.call = q.comment.substr(0, at + 1);
                             }});
    for (const Case& c : cases) {
        model::Qso q = collection_support::contact();
        c.edit(q);
        EXPECT_EQ(direct(q), json::canonical(q)) << c.name;
    }
}

TEST(CanonicalLists, WriteTheBytesOfTheSortingWriter) {
    const std::string digest(64, 'd');
    // No record, one without heads, and two whose heads and digest need escaping, so separators
    // and nested arrays are covered with none, one and several items.
    const std::vector<std::vector<SourceRecord>> sources = {
        {},
        {{nth_id(1), {}, digest}},
        {{nth_id(1), {std::string(64, 'a')}, digest}, {nth_id(2), {"b", "a\"\n"}, "q\\"}},
    };
    for (const auto& list : sources) {
        std::string text;
        detail::append_canonical(text, std::span<const SourceRecord>(list));
        EXPECT_EQ(text, sorted_text(list));
        EXPECT_EQ(sources_digest(list), crypto::hash_bytes(sorted_text(list)));
    }
    // Three hundred ids make one long nested array, and the count 18446744073709551615 beside it
    // is the largest 64-bit value, twenty digits long.
    std::vector<base::Uuid> many;
    for (unsigned i = 0; i < 300; ++i) many.push_back(nth_id(i));
    const std::vector<std::vector<ExportFile>> files = {
        {},
        {{"SP1ABC.adi", {"SP1ABC"}, 1, digest, {nth_id(1)}}},
        {{"A.adi", {}, 0, "", {}}, {"Ł\".adi", {"x\n", "y"}, 18446744073709551615u, "\\", many}},
    };
    for (const auto& list : files) {
        std::string text;
        detail::append_canonical(text, std::span<const ExportFile>(list));
        EXPECT_EQ(text, sorted_text(list));
        EXPECT_EQ(files_digest(list), crypto::hash_bytes(sorted_text(list)));
    }
}

}  // namespace
}  // namespace kelvorn::export_
