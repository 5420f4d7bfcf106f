/*
 * Checks two choices made after a comparison: which duplicate contacts in the log are spare, and
 * which QRZ records are still to be imported. Both read a store where contacts have been logged,
 * edited and removed, because dead contacts affect the answers too. Contacts logged through later
 * get creation times a minute apart, which settles which copy is the earliest and stays. The
 * resulting lists are compared in order, so their sequence is part of the contract.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"
#include "qrz/compare.hpp"
#include "support.hpp"

namespace kelvorn::qrz {
namespace {

class FollowUps : public test::QrzStore {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    // Logged a minute after the one before, so creation order is logging order.
    base::Uuid later(const model::Qso& q) {
        clock_->advance(60'000);
        return log(q);
    }
};

TEST_F(FollowUps, SpareCopies) {
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    // make does its logging when the loop calls it, then returns the groups to ask about and the
    // spares expected. The rows share one store, so equal contacts from earlier rows are still
    // there; they must not matter, since the groups do not name them.
    struct Row {
        std::string name;
        std::function<std::pair<std::vector<std::vector<base::Uuid>>, std::vector<base::Uuid>>()> make;
    };
    const std::vector<Row> rows = {
        {"three equal slots: the earliest stays, the others in logging order",
         [&] {
             const base::Uuid x = later(a), y = later(a), z = later(a);
             // x was logged first and stays although z leads the group. The spares come back as y,
             // z, which is logging order and not the order within the group.
             return std::make_pair(std::vector<std::vector<base::Uuid>>{{z, x, y}}, std::vector<base::Uuid>{y, z});
         }},
        {"an edited member: the slots differ",
         [&] {
             const base::Uuid x = later(a), y = later(a);
             // One minute later is another slot, so y is no longer a copy of x and neither is
             // spare.
             edit(s(), y, [](model::Qso& q) { q.start_utc = "2024-05-01T12:01:00Z"; });
             return std::make_pair(std::vector<std::vector<base::Uuid>>{{x, y}}, std::vector<base::Uuid>{});
         }},
        {"dead members leave one live contact",
         [&] {
             const base::Uuid x = later(a), y = later(a), z = later(a);
             remove(x);
             remove(z);
             return std::make_pair(std::vector<std::vector<base::Uuid>>{{x, y, z}}, std::vector<base::Uuid>{});
         }},
        {"a dead member is passed over",
         [&] {
             const base::Uuid x = later(a), y = later(a), z = later(a);
             remove(x);
             // x was the earliest but is dead, so y becomes the one that stays and z is spare,
             // even though z stands before y in the group.
             return std::make_pair(std::vector<std::vector<base::Uuid>>{{x, z, y}}, std::vector<base::Uuid>{z});
         }},
        {"groups in order, each on its own",
         [&] {
             const model::Qso b = test::contact("DL2BB", "2024-05-01T12:00:00Z");
             // The logging order is x, y, z, w. In {w, y} the later w is spare, in {z, x} it is z,
             // and the empty group adds nothing. w precedes z in the result because the order of
             // the groups outranks logging order.
             const base::Uuid x = later(b), y = later(a), z = later(b), w = later(a);
             return std::make_pair(std::vector<std::vector<base::Uuid>>{{w, y}, {z, x}, {}},
                                   std::vector<base::Uuid>{w, z});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [groups, spares] = row.make();
        std::vector<base::Uuid> got;
        for (const Spare& spare : spare_copies(s(), groups)) {
            EXPECT_EQ(spare.heads, s().view(spare.id).heads());
            got.push_back(spare.id);
        }
        EXPECT_EQ(got, spares);
    }
    // A dead member is passed over, but an id the store does not know is an error.
    EXPECT_THROW((void)spare_copies(s(), {{later(a), base::Uuid::v4()}}), Error);
}

TEST_F(FollowUps, AbsentAndCloseRecordsStillToImport) {
    log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    log(test::contact("DL4DD", "2024-05-01T12:00:00Z"));
    remove(log(test::contact("DL3CC", "2024-05-01T12:00:00Z")));
    struct Row {
        std::string name;
        model::Qso record;
        bool absent;  // imported as an absent record
        bool close;   // imported as a close one
    };
    // A record is left out of the close list when its exact slot is in the log or the trash. The
    // absent list also leaves out one with a contact of the same base call on the same UTC day, in
    // either place. For example, EA8/DL2BB at 12:40 has DL2BB at 12:00, so it is close but not
    // absent. A start without a time finds no such neighbour and lands in both.
    const std::vector<Row> rows = {
        {"two minutes from a contact of the family", test::contact("DL1AA", "2024-05-01T12:02:00Z"), false, true},
        {"40 minutes away on the same day, another written call", test::contact("EA8/DL2BB", "2024-05-01T12:40:00Z"),
         false, true},
        {"the next day", test::contact("DL2BB", "2024-05-02T12:40:00Z"), true, true},
        {"a twin in the trash", test::contact("DL3CC", "2024-05-01T12:03:00Z"), false, true},
        {"the trash's exact slot", test::contact("DL3CC", "2024-05-01T12:00:30Z"), false, false},
        {"the log's exact slot", test::contact("DL4DD", "2024-05-01T12:00:00Z"), false, false},
        {"a start that is no RFC 3339 time", test::contact("DL1AA", "2024-05-01"), true, true},
    };
    std::vector<model::Qso> records;
    std::vector<std::string> absent_want, close_want;
    for (const Row& row : rows) {
        records.push_back(row.record);
        if (row.absent) absent_want.push_back(row.record.call + " " + row.record.start_utc);
        if (row.close) close_want.push_back(row.record.call + " " + row.record.start_utc);
    }
    // Repeated slots: only the first of each is kept.
    records.push_back(rows[2].record);
    // The first repeat would be wanted in both lists and the second in the close list alone, so
    // dropping repeats is checked for each function.
    records.push_back(rows[0].record);
    auto names = [](const std::vector<model::Qso>& list) {
        std::vector<std::string> out;
        for (const model::Qso& q : list) out.push_back(q.call + " " + q.start_utc);
        return out;
    };
    EXPECT_EQ(names(absent_contacts(s(), records)), absent_want);
    EXPECT_EQ(names(close_contacts(s(), records)), close_want);
}

}  // namespace
}  // namespace kelvorn::qrz
