// Completion of a directory by held codes: matching on normalized codes, retired
// and unknown codes, groups, the record's invariants over generated cases and
// its JSON forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "json/json.hpp"
#include "support.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::catalog {
namespace {

using namespace testing_support;

// Fills the descriptive fields with fixed texts, so a test states only its entries. The id, name
// and source are expected again in the completion record.
Catalog directory(std::vector<Entry> entries) {
    Catalog c;
    c.format = std::string(FORMAT);
    c.id = "d";
    c.name = "Directory";
    c.program = "PGA";
    c.source = "somewhere";
    c.entries = std::move(entries);
    return c;
}

// Gives the codes as written and in list order, so comparing the result checks spelling and order
// along with membership.
std::vector<std::string> codes_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.code);
    return out;
}

TEST(DirectoryCompletion, CodesMatchNormalizedWhileHeldCodesAreNotTrimmed) {
    const Catalog c = directory({{"SP-0001", "", "Zone 1", false},
                                 {"  sp-0002 ", "Second", "zone 1", false},
                                 {"SP-0003", "", "", false},
                                 {"OLD-1", "", "Zone 1", true},
                                 {"OLD-2", "", "", true}});
    // The directory's codes are trimmed and upper-cased for matching, held codes only upper-cased.
    // "SP-0002" therefore finds "  sp-0002 ", while " SP-0003" finds nothing: it is reported as
    // unknown and its entry stays missing.
    const Completion done = c.completion({"sp-0001", "SP-0002", " SP-0003", "old-1", "ZZ-9", "straße"});
    // The entries come back as the directory wrote them, blanks and lower case included.
    EXPECT_EQ(codes_of(done.held), (std::vector<std::string>{"SP-0001", "  sp-0002 "}));
    EXPECT_EQ(codes_of(done.missing), std::vector<std::string>{"SP-0003"});
    // Upper-cased, blanks kept, ascending by bytes.
    EXPECT_EQ(done.unknown, (std::vector<std::string>{" SP-0003", "STRASSE", "ZZ-9"}));
    EXPECT_EQ(codes_of(done.retired), std::vector<std::string>{"OLD-1"});
    // Retired entries are outside the total, so of five entries three count: two held and one
    // missing.
    EXPECT_EQ(done.total, 3u);
    EXPECT_EQ(done.held_total, 2u);
    EXPECT_EQ(done.missing_total, 1u);
    EXPECT_EQ(done.unknown_total, 3u);
    // Group texts exactly as written: upper case first; the empty group in none;
    // retired entries in none.
    ASSERT_EQ(done.groups.size(), 2u);
    // OLD-1 names this group too and is held, but it is retired and adds to neither number.
    EXPECT_EQ(done.groups[0], (GroupCompletion{"Zone 1", 1, 1}));
    EXPECT_EQ(done.groups[1], (GroupCompletion{"zone 1", 1, 1}));
    EXPECT_EQ(done.catalog_id, "d");
    EXPECT_EQ(done.catalog_name, "Directory");
    EXPECT_EQ(done.source, "somewhere");

    const Completion none = c.completion({});
    EXPECT_TRUE(none.held.empty());
    // With nothing held the three current entries are missing; the retired ones are not listed
    // there.
    EXPECT_EQ(none.missing.size(), 3u);
    EXPECT_TRUE(none.unknown.empty());
    EXPECT_TRUE(none.retired.empty());
    // Groups are still listed when nothing in them is held.
    for (const GroupCompletion& g : none.groups) EXPECT_EQ(g.held, 0u);

    const Completion retired_only = directory({{"A", "", "G", true}, {"B", "", "", true}}).completion({"A"});
    // A directory with only retired entries has a total of zero. B, retired and not held, appears
    // in no list.
    EXPECT_EQ(retired_only.total, 0u);
    EXPECT_TRUE(retired_only.groups.empty());
    EXPECT_EQ(codes_of(retired_only.retired), std::vector<std::string>{"A"});
}

TEST(DirectoryCompletion, InvariantsHoldOverGeneratedDirectoriesAndHeldSets) {
    // The fixed seed repeats the same cases on the next run, so a failing round can be looked at
    // again.
    std::mt19937 random(20240501);
    // These differ by case or by a leading blank, and each non-empty text has to stay a group of
    // its own.
    const char* const groups[] = {"", "North", "north", "South", " North"};
    const std::string prefixes[] = {"c", "C", "\u00e7", "\u00c7"};
    for (int round = 0; round < 200; ++round) {
        std::vector<Entry> entries;
        std::set<std::string> normalized;
        // Zero is possible, so empty directories are covered as well.
        const std::size_t n = random() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            // Small and capital letters, ASCII and not: codes that upper-case to
            // one another and change their order by it.
            std::string code = prefixes[random() % 4] + std::to_string(random() % 60);
            // About one code in five gets outer blanks, which matching has to ignore.
            if (random() % 5 == 0) code = " " + code + " ";
            // Codes that normalize alike are skipped, so the directory may hold fewer than n
            // entries. Two such entries would answer to the same held code and be counted twice in
            // the sums below.
            if (!normalized.insert(normalized_code(code)).second) continue;
            entries.push_back({code, "", groups[random() % 5], random() % 6 == 0});
        }
        std::set<std::string> held;
        // Held numbers run up to 79 and the directory's only to 59, so codes from 60 on are sure
        // to be unknown.
        for (std::size_t i = random() % 30; i > 0; --i) held.insert(prefixes[random() % 4] + std::to_string(random() % 80));
        const Catalog c = directory(entries);
        const Completion done = c.completion(held);
        EXPECT_EQ(done.total, done.held_total + done.missing_total);
        EXPECT_EQ(done.held_total, done.held.size());
        EXPECT_EQ(done.missing_total, done.missing.size());
        EXPECT_EQ(done.unknown_total, done.unknown.size());
        std::uint64_t grouped = 0, ungrouped = 0;
        // Current entries without a group are counted here because they are part of the total but
        // of no group.
        for (const Entry& e : entries) ungrouped += !e.retired && e.group.empty();
        for (const GroupCompletion& g : done.groups) {
            EXPECT_LE(g.held, g.total);
            grouped += g.total;
        }
        EXPECT_EQ(grouped, done.total - ungrouped);
        EXPECT_TRUE(std::is_sorted(done.unknown.begin(), done.unknown.end()));
        // Every held code is in exactly one place: an entry held, retired or unknown.
        std::set<std::string> upper;
        // Held codes that differ only in case, such as c5 and C5, become one here. The sum is
        // therefore compared with this set and not with the held codes as given.
        for (const std::string& h : held) upper.insert(unicode::to_upper(h));
        std::size_t placed = done.unknown.size();
        // Adds one only when the entry's code was really held, so an entry listed by mistake
        // leaves the sum short.
        for (const Entry& e : done.held) placed += upper.contains(normalized_code(e.code));
        for (const Entry& e : done.retired) placed += upper.contains(normalized_code(e.code));
        EXPECT_EQ(placed, upper.size());
        // The same check from the directory's side: an entry is held, missing, retired and held,
        // or retired and not held. The last kind is in no list and has to be counted separately.
        EXPECT_EQ(done.held.size() + done.missing.size() + done.retired.size() +
                      std::count_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.retired && !upper.contains(normalized_code(e.code)); }),
                  entries.size());
        // The lists entry by entry, against a walk with nothing but sets.
        std::vector<std::string> held_codes, missing_codes, retired_codes;
        std::set<std::string> known;
        std::map<std::string, GroupCompletion> by_group;
        for (const Entry& e : entries) {
            const bool in = upper.contains(normalized_code(e.code));
            // Noted before retired entries are skipped, since a held retired code is known too.
            known.insert(normalized_code(e.code));
            if (e.retired) {
                if (in) retired_codes.push_back(e.code);
                continue;
            }
            (in ? held_codes : missing_codes).push_back(e.code);
            // An entry without a group has already gone into the held or missing list; only the
            // group count passes it by.
            if (e.group.empty()) continue;
            // The first use of a group text creates its record with zero counts.
            GroupCompletion& g = by_group[e.group];
            g.group = e.group;
            ++g.total;
            g.held += in;
        }
        EXPECT_EQ(codes_of(done.held), held_codes);
        EXPECT_EQ(codes_of(done.missing), missing_codes);
        EXPECT_EQ(codes_of(done.retired), retired_codes);
        std::vector<std::string> unknown;
        // Both sets are sorted by bytes, as set_difference requires, and so is its result. The
        // comparison below thus covers the order too.
        std::set_difference(upper.begin(), upper.end(), known.begin(), known.end(), std::back_inserter(unknown));
        EXPECT_EQ(done.unknown, unknown);
        std::vector<GroupCompletion> groups_expected;
        // The map yields the group texts in byte order: " North", "North", "South", "north".
        for (const auto& [text, g] : by_group) groups_expected.push_back(g);
        EXPECT_EQ(done.groups, groups_expected);
        // The form that takes the entries gives the same record.
        EXPECT_EQ(Catalog(c).completion(held), done);
        // Written and read back, the record is the same.
        EXPECT_EQ(json::read_text<Completion>(json::compact(done)), done);
    }
}

TEST(DirectoryCompletion, TheCachedFormReadsWithDefaultsAndStrictEntries) {
    // The three counts and the retired list are absent, and two keys are unknown: "note" on the
    // record and "later" in a group. Both are passed over.
    const Completion read = json::read_text<Completion>(
        R"({"catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[{"code":"A"}],"missing":[],)"
        R"("unknown":["X"],"groups":[{"group":"g","total":1,"held":1,"later":true}],"note":{}})");
    // Zero although one entry is held: an absent count takes its default and is not worked out
    // from the list.
    EXPECT_EQ(read.held_total, 0u);
    EXPECT_EQ(read.missing_total, 0u);
    EXPECT_EQ(read.unknown_total, 0u);
    EXPECT_TRUE(read.retired.empty());
    EXPECT_EQ(read.groups.size(), 1u);
    // Writing uses a fixed key order, adds the defaulted fields and drops the unknown keys. The
    // entry is written with its code alone.
    EXPECT_EQ(json::compact(read),
              R"({"catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[{"code":"A"}],"missing":[],)"
              R"("unknown":["X"],"held_total":0,"missing_total":0,"unknown_total":0,"retired":[],)"
              R"("groups":[{"group":"g","total":1,"held":1}]})");
    // Unknown keys are tolerated on the record and its groups but not on an entry. Absent groups,
    // a repeated key and an incomplete group are refused as well.
    const char* const refused[] = {
        // An entry with a key of its own.
        R"({"catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[{"code":"A","x":1}],"missing":[],"unknown":[],"groups":[]})",
        // No groups.
        R"({"catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[],"missing":[],"unknown":[]})",
        // A repeated key.
        R"({"catalog_id":"d","catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[],"missing":[],"unknown":[],"groups":[]})",
        // A group without its count.
        R"({"catalog_id":"d","catalog_name":"n","source":"","total":3,"held":[],"missing":[],"unknown":[],"groups":[{"group":"g","total":1}]})",
    };
    // An error message that is not empty is taken as proof of the refusal; its wording is left
    // open.
    for (const char* text : refused) EXPECT_NE(thrown([&] { (void)json::read_text<Completion>(text); }).message, "") << text;
}

}  // namespace
}  // namespace kelvorn::catalog
