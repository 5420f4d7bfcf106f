// Today's activation progress in the field snapshot: every live contact of the
// UTC day made at the park counts, logged in the activation or not.
#include "../programs/support.hpp"
#include "support.hpp"

namespace kelvorn::field::test {
namespace {

// Adds a builder for contacts made at a park, so a test varies just the call, the start and the
// park code. The reference sits on the local side, the side progress is counted for.
class FieldProgress : public FieldTest {
protected:
    model::Qso at_park(std::string call, std::string start, std::string code = "SP-0001") {
        model::Qso q = qso(std::move(call), std::move(start));
        q.references = {{"POTA", std::move(code), model::Side::local}};
        return q;
    }
};

TEST_F(FieldProgress, TodaysContactsAtTheParkCountWhereverTheyWereLogged) {
    rules::RulePack activator = programs::testing_support::pack("pota", "POTA activator", {rules::Field::remote_call}, 10);
    activator.role = rules::Role::activator;
    activator.reference_program = "pota";
    const programs::Program installed =
        programs::install(*store_, programs::testing_support::file_of(activator), "");
    programs::set_active(*store_, installed.digest, installed.station_callsign, true);

    operating::Operating o;
    o.station_callsign = "SP1ABC";
    o.band = "20m";
    o.mode = "SSB";
    // Two local references give two progress rows. The pack installed above covers POTA and
    // supplies its target of 10; WWFF has no program here, so its target is written as null.
    o.references = {{"POTA", "SP-0001", model::Side::local}, {"WWFF", "SPFF-0001", model::Side::local}};
    const base::Uuid park = store_->write_equipment_preset(std::nullopt, "Wigry", o, nullptr);
    const base::Uuid activation = base::Uuid::parse(start(park));

    // Three of the five contacts fall on March 1 at SP-0001, yet the count is 2: DL1A appears
    // twice and the pack tells contacts apart by remote call. OK1C was at another park and DL3C a
    // second before the day began.
    model::Qso in_activation = at_park("DL1A", "2025-03-01T10:00:00Z");
    in_activation.fields[std::string(ACTIVATION_ID_FIELD)] = activation.to_string();
    write({in_activation, at_park("DL1A", "2025-03-01T11:00:00Z"), at_park("DL2B", "2025-03-01T12:00:00Z"),
           at_park("OK1C", "2025-03-01T12:30:00Z", "SP-0002"), at_park("DL3C", "2025-02-28T23:59:59Z")});

    const json::Value state = ok(R"({"command": "state"})");
    EXPECT_EQ(json::to_text(*state.find("progress")),
              R"([{"code":"SP-0001","count":2,"program":"POTA","target":10},)"
              R"({"code":"SPFF-0001","count":0,"program":"WWFF","target":null}])");
    // The snapshot's own count covers the activation, so it is 1 while progress is 2.
    EXPECT_EQ(state.find("count")->as_u64(), 1u);

    // Past midnight UTC the day starts over.
    clock_->set_unix_millis(1'740'873'601'000);  // 2025-03-02T00:00:01Z
    // Nothing is written in between, so the clock alone takes the count from 2 to 0.
    EXPECT_EQ(json::to_text(*ok(R"({"command": "state"})").find("progress")),
              R"([{"code":"SP-0001","count":0,"program":"POTA","target":10},)"
              R"({"code":"SPFF-0001","count":0,"program":"WWFF","target":null}])");
    // A start at exactly midnight belongs to the new day.
    write({at_park("SP9Z", "2025-03-02T00:00:00Z")});
    EXPECT_EQ(ok(R"({"command": "state"})").find("progress")->as_array()[0].find("count")->as_u64(), 1u);
    // Only remote references: no progress, and nothing read.
    EXPECT_TRUE(store_->field_progress({{"POTA", "SP-0001", model::Side::remote}}).empty());
}

}  // namespace
}  // namespace kelvorn::field::test
