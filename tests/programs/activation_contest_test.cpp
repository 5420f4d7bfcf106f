// Activation keys and progress, contest rules and the exchange they complete,
// and the pages of completion entries.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "catalog/catalog.hpp"
#include "support.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;

// Each contact carries its own reference POTA US-0001, so by default all of them count as made
// from that park. The references are assigned, not appended, and replace whatever contact() set.
model::Qso made(std::string call, std::string band, std::string mode, std::string submode = "",
                std::string start = "2024-05-01T12:00:00Z") {
    model::Qso q = contact(std::move(call), std::move(band), std::move(mode));
    q.submode = std::move(submode);
    q.start_utc = std::move(start);
    q.references = {local("POTA", "US-0001")};
    return q;
}

// The program name is lower-case while the contacts say POTA, so a match has to ignore case. The
// minimum comes back as the target of the progress, 10 unless a test gives another.
Program activator(std::vector<rules::Field> dimensions, bool active = true, std::uint64_t minimum = 10) {
    Program p;
    p.rules = pack("pota", "POTA activator");
    p.rules.role = rules::Role::activator;
    p.rules.reference_program = "pota";
    p.rules.requirements = rules::Requirements{minimum, {}, std::move(dimensions)};
    p.active = active;
    return p;
}

TEST(Activation, KeysFollowTheDimensions) {
    const std::vector<rules::Field> none;
    // Without dimensions the key holds call, band and mode. Blanks around the call go and all
    // three are upper-cased: " dl1a ", "20M", "ssb" become DL1A, 20M, SSB.
    EXPECT_EQ(activation_key(made(" dl1a ", "20M", "ssb"), "POTA", none),
              (ActivationKey{"DL1A", "20M", "SSB", {}}));
    // A sideband is folded into SSB, but a digital submode replaces its mode: SSB with USB stays
    // SSB, FT8 with ft4 becomes FT4.
    EXPECT_EQ(activation_key(made("DL1A", "20m", "SSB", "USB"), "POTA", none).mode, "SSB");
    EXPECT_EQ(activation_key(made("DL1A", "20m", "FT8", "ft4"), "POTA", none).mode, "FT4");
    EXPECT_EQ(activation_key(made("DL1A", "20m", "CW"), "POTA", none).mode, "CW");
    model::Qso refs = made("DL1A", "20m", "CW");
    // Of four references the key keeps the remote ones of the program asked for, trimmed,
    // upper-cased, sorted and without repeats: " us-0002" and "US-0002" become one entry, and the
    // SOTA one drops out.
    refs.references = {remote("pota", " us-0002"), remote("POTA", "US-0001"), remote("SOTA", "X"), remote("POTA", "US-0002")};
    EXPECT_EQ(activation_key(refs, "POTA", none).references, (std::vector<std::string>{"US-0001", "US-0002"}));
    const std::vector<rules::Field> call_only{rules::Field::remote_call};
    // Named dimensions replace the default ones. What they leave out stays empty, the references
    // too, although this contact has some.
    EXPECT_EQ(activation_key(refs, "POTA", call_only), (ActivationKey{"DL1A", "", "", {}}));
    // The contact's own reference is compared by program and code without regard to case. The
    // reference passed in may be a remote one.
    EXPECT_TRUE(made_from(made("DL1A", "20m", "CW"), remote("pota", "us-0001")));
    EXPECT_FALSE(made_from(made("DL1A", "20m", "CW"), local("POTA", "US-0002")));
}

TEST(Activation, ProgressPerOwnReference) {
    // The first three contacts share one key, since call and sideband are normalised: DL1A, 20m,
    // SSB. The fourth differs by band, and the last is one second before the day asked for.
    const std::vector<model::Qso> day{made("DL1A", "20m", "SSB"), made("dl1a ", "20m", "USB"), made("DL1A", "20m", "LSB"),
                                      made("DL1A", "40m", "SSB"),
                                      made("OK1A", "20m", "CW", "", "2024-04-30T23:59:59Z")};
    // The remote reference in the middle is not the station's own, so three references give two
    // progress entries, in the order and spelling given here.
    const std::vector<model::Reference> own{local("pota", "us-0001"), remote("POTA", "US-0001"), local("SOTA", "S-1")};
    // Default dimensions: 20m and 40m count apart; the day before does not count.
    std::vector<Progress> p = activation_progress({}, own, "2024-05-01", day);
    ASSERT_EQ(p.size(), 2u);
    // Five contacts shrink to 2: three fall on the 20m key, one on the 40m key, and OK1A belongs
    // to the day before. With no program there is no target.
    EXPECT_EQ(p[0], (Progress{"pota", "us-0001", 2, std::nullopt}));
    // A reference without contacts keeps its entry, with a count of zero.
    EXPECT_EQ(p[1], (Progress{"SOTA", "S-1", 0, std::nullopt}));
    EXPECT_EQ(json::compact(p[0]), R"({"program":"pota","code":"us-0001","count":2,"target":null})");
    // The program's dimensions: the call only.
    p = activation_progress({activator({rules::Field::remote_call})}, own, "2024-05-01", day);
    // By call alone the 20m and 40m contacts merge into one DL1A.
    EXPECT_EQ(p[0], (Progress{"pota", "us-0001", 1, 10}));
    // A switched-off program does not apply; an empty day keeps every contact.
    p = activation_progress({activator({rules::Field::remote_call}, false)}, own, "", day);
    // The default dimensions apply again and the target is gone. The three keys are DL1A on 20m,
    // DL1A on 40m and OK1A on 20m.
    EXPECT_EQ(p[0], (Progress{"pota", "us-0001", 3, std::nullopt}));
    // Optional contacts: the absent ones are skipped.
    const std::vector<std::optional<model::Qso>> some{day[0], std::nullopt, day[3]};
    EXPECT_EQ(activation_progress({}, own, "2024-05-01", some)[0].count, 2u);
    EXPECT_TRUE(activation_progress({}, {}, "2024-05-01", day).empty());
}

// The sent parts decide which of the station's own zones are filled in. The received part decides
// which field takes the zone read from SRX_STRING.
rules::Logging logging(std::string id, std::vector<rules::ExchangePart> sent, std::optional<rules::ExchangePart> received) {
    return rules::Logging{std::move(id), std::nullopt, std::move(sent), received};
}

Program contest_program(std::string name, std::string id, bool active) {
    Program p;
    p.rules = pack(name, name);
    p.rules.logging = logging(std::move(id), {rules::ExchangePart::serial}, rules::ExchangePart::cq_zone);
    p.active = active;
    return p;
}

TEST(Contest, TheFirstSwitchedOnProgramOfTheContest) {
    // The label tells this program from the later one of the same contest, which would match just
    // as well.
    Program first = contest_program("A", "SP-DX", true);
    first.rules.logging->exchange_label = "first";
    // The switched-off program stands first, so taking the first match by contest id alone would
    // pick the wrong one.
    const std::vector<Program> programs{contest_program("0 off", "SP-DX", false), first, contest_program("B", "SP-DX", true)};
    EXPECT_EQ(contest_rules(programs, " sp-dx ")->exchange_label, "first");
    EXPECT_FALSE(contest_rules(programs, "OTHER"));
    // A blank contest id is no contest and finds no program.
    EXPECT_FALSE(contest_rules(programs, "   "));
    EXPECT_FALSE(contest_rules(std::vector<Program>{contest_program("0 off", "SP-DX", false)}, "SP-DX"));
}

TEST(Contest, CompletingTheZones) {
    const rules::Logging cq = logging("C", {rules::ExchangePart::cq_zone, rules::ExchangePart::itu_zone}, rules::ExchangePart::cq_zone);
    // Every call starts from a fresh contact, so no zone is left from the previous case. A missing
    // CQZ is returned as "-", which no valid zone can equal.
    const auto cqz = [&](std::string received) {
        model::Qso q = contact("DL1A");
        q.fields["SRX_STRING"] = std::move(received);
        complete_contest(cq, q);
        const auto it = q.fields.find("CQZ");
        return it == q.fields.end() ? std::string("-") : it->second;
    };
    // A plus sign, outer blanks and leading zeros are accepted, and the plain number is stored.
    EXPECT_EQ(cqz("+14"), "14");
    EXPECT_EQ(cqz(" 014 "), "14");
    // CQ zones run from 1 to 40, so 0 and 41 are the nearest refused values. The 20-digit number
    // does not fit in 64 bits and must be refused, not wrapped into range.
    for (const char* none : {"0", "41", "-5", "256", "14A", "+", "", "1 4", "99999999999999999999"})
        EXPECT_EQ(cqz(none), "-") << none;
    // The received zone overwrites an old CQZ, while an own zone is written only where the field
    // is missing or blank. The 99 stays although it is no CQ zone: what is already there is not
    // checked.
    model::Qso q = contact("DL1A", "20m", "CW", {{"CQZ", "3"}, {"MY_CQ_ZONE", "99"}, {"MY_ITU_ZONE", " "}, {"SRX_STRING", "15"}});
    complete_contest(cq, q);
    EXPECT_EQ(q.fields.at("CQZ"), "15");      // replaced
    EXPECT_EQ(q.fields.at("MY_CQ_ZONE"), "99");  // kept
    EXPECT_EQ(q.fields.at("MY_ITU_ZONE"), "28");  // SP1ABC: filled from the country table
    // An own call the table does not place leaves the own zones alone.
    model::Qso unknown = contact("DL1A", "20m", "CW", {{"SRX_STRING", "7"}});
    unknown.station_callsign = "Q0Q";
    complete_contest(cq, unknown);
    EXPECT_FALSE(unknown.fields.contains("MY_CQ_ZONE"));
    EXPECT_EQ(unknown.fields.at("CQZ"), "7");
    // With nothing to send, no own zone is filled in. ITU zones go up to 90, so 90 is stored and
    // 91 is not.
    const rules::Logging itu = logging("I", {}, rules::ExchangePart::itu_zone);
    model::Qso i = contact("DL1A", "20m", "CW", {{"SRX_STRING", "90"}});
    complete_contest(itu, i);
    EXPECT_EQ(i.fields.at("ITUZ"), "90");
    EXPECT_FALSE(i.fields.contains("MY_CQ_ZONE"));
    // Assigning the whole map also removes the ITUZ left by the step before. Otherwise the last
    // check would find the old 90.
    i.fields = {{"SRX_STRING", "91"}};
    complete_contest(itu, i);
    EXPECT_FALSE(i.fields.contains("ITUZ"));
}

class CompletionPages : public ProgramsTest {
protected:
    base::ManualClock clock{1'740'852'245'000};
};

TEST_F(CompletionPages, PagesCountEveryMatchAndHoldAtMostAThousand) {
    std::string entries;
    // Codes run from SPFF-0000 to SPFF-1499. Entry 7 alone has another name, so a query for that
    // name can match just one entry.
    for (int i = 0; i < 1500; ++i)
        entries += (i ? "," : "") + fmt::format(R"({{"code":"SPFF-{:04}","name":"{}"}})", i, i == 7 ? "Puszcza" : "park");
    (void)catalog::install(store(), R"({"format":"hamcatalog/1","id":"sp","name":"Parks","program":"SPFF","version":2,"entries":[)" +
                                         entries + "]}");
    rules::RulePack p = pack("spff", "SPFF", {rules::Field::remote_reference});
    p.reference_program = "SPFF";
    const Program prog = installed(p);
    model::Qso a = contact("SP1A");
    // One of the 1500 entries is held, which leaves the 1499 missing ones that the totals below
    // expect.
    a.references = {remote("SPFF", "SPFF-0003")};
    (void)add(a);
    const auto page = [&](bool missing, std::string query, std::uint64_t offset, std::uint64_t limit) {
        return completion_entries(store(), prog, missing, query, offset, limit, clock);
    };
    // The limit of 5000 is cut to 1000 entries, but the total still counts every match, so a
    // caller can tell that more pages follow.
    json::Value big = page(true, "", 0, 5000);
    EXPECT_EQ(*big.find("total"), json::Value(std::uint64_t{1499}));
    EXPECT_EQ(big.find("entries")->as_array().size(), 1000u);
    // A limit of zero means an empty page, not a default size.
    EXPECT_EQ(page(true, "", 0, 0).find("entries")->as_array().size(), 0u);
    EXPECT_EQ(*page(true, "", 0, 0).find("total"), json::Value(std::uint64_t{1499}));
    const json::Value past = page(true, "", 1499, 10);
    EXPECT_TRUE(past.find("entries")->as_array().empty());
    EXPECT_EQ(*past.find("total"), json::Value(std::uint64_t{1499}));
    // Offset plus limit would overflow here. An offset past the end gives an empty page whatever
    // the limit.
    EXPECT_TRUE(page(true, "", UINT64_MAX, UINT64_MAX).find("entries")->as_array().empty());
    // Entries 1495 to 1498 remain. Computed as a plain 64-bit sum, the end of this page would wrap
    // to 1494, before its own start.
    EXPECT_EQ(page(true, "", 1495, UINT64_MAX).find("entries")->as_array().size(), 4u);
    // Held; the query trimmed and upper-cased, matched in the code or the name.
    const json::Value held = page(false, "", 0, 10);
    EXPECT_EQ(json::to_text(*held.find("entries")), R"([{"code":"SPFF-0003","name":"park"}])");
    EXPECT_EQ(*page(true, " puszcza ", 0, 10).find("total"), json::Value(std::uint64_t{1}));
    // Ten codes begin with SPFF-000, and SPFF-0003 is held, so nine are missing.
    EXPECT_EQ(*page(true, "spff-000", 0, 10).find("total"), json::Value(std::uint64_t{9}));
    // No directory completion: nothing, whatever is asked.
    const Program bare = installed(pack("calls", "Calls"));
    EXPECT_EQ(json::to_text(completion_entries(store(), bare, true, "x", 3, 4, clock)), R"({"entries":[],"total":0})");
}

}  // namespace
}  // namespace kelvorn::programs
