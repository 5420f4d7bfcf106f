#pragma once
// A writing logbook on a real store with two operating profiles, and the probes
// the field suites share: a request's answer or refusal, the rows field mode
// keeps, contacts written straight into the log.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/collection.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "replay/rebuild.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::field::test {

// 2025-03-01T18:04:05.750Z, as the collection support's clock starts.
inline constexpr std::string_view TODAY = "2025-03-01";

struct Outcome {
    bool ok = false;
    json::Value answer;
    std::string message;
};

class FieldTest : public collection_support::WritingProfileTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }

    void SetUp() override {
        WritingProfileTest::SetUp();
        park_ = preset("Park", "SSB");
        summit_ = preset("Summit", "CW");
    }

    // A profile of SP1ABC on 20 m in `mode`, with a contest when given.
    base::Uuid preset(std::string name, std::string mode, std::string contest = "", std::uint32_t serial = 0) {
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.operator_ = "SP1ABC";
        o.band = "20m";
        o.mode = std::move(mode);
        o.frequency_hz = 14'200'000;
        o.contest_id = std::move(contest);
        o.serial = serial;
        return store_->write_equipment_preset(std::nullopt, name, o, nullptr);
    }

    Outcome run(std::string_view text, store::Store* on = nullptr,
                const std::function<void(const base::Uuid&)>& before_append = nullptr) {
        Outcome out;
        try {
            out.answer = (on ? *on : *store_).field_execute(Request::from_value(json::parse(text)), before_append);
            out.ok = true;
        } catch (const Error& e) {
            out.message = e.message();
        }
        return out;
    }
    // The answer of a request that must pass.
    json::Value ok(std::string_view text) {
        Outcome o = run(text);
        EXPECT_TRUE(o.ok) << text << ": " << o.message;
        return o.answer;
    }
    // The refusal of a request that must fail, with every row it could touch unchanged.
    std::string refused(std::string_view text) {
        const std::string before = rows();
        Outcome o = run(text);
        EXPECT_FALSE(o.ok) << text;
        EXPECT_EQ(rows(), before) << text;
        return o.message;
    }

    // Every row field mode reads or writes, byte for byte.
    std::string rows() {
        return collection_support::rows_of(
            conn(), "SELECT id, json FROM meta WHERE id LIKE 'field/%' OR id IN "
                    "('operating','active_activity','preset_serials') ORDER BY id");
    }
    std::string start(const base::Uuid& profile) {
        const json::Value state = ok(fmt::format(R"({{"command":"start","profile":"{}"}})", profile.to_string()));
        return state.find("current")->find("id")->as_string();
    }
    Draft current_draft() {
        std::optional<Activation> a = current(conn());
        EXPECT_TRUE(a);
        return draft(conn(), a->id);
    }
    // save_draft of `d` as it stands (its revision the one the caller saw).
    Outcome save(const Draft& d) {
        return run(fmt::format(R"({{"command":"save_draft","draft":{}}})", json::compact(d)));
    }
    std::optional<std::string> meta(const std::string& key) {
        return store::detail::row_text(conn(), store::Table::meta, key);
    }
    std::int64_t count(std::string_view sql) { return collection_support::count(conn(), sql); }

    // A contact written straight into the log, logged under `profile` and
    // `activation` when given.
    model::Qso qso(std::string call, std::string start, std::optional<base::Uuid> profile = std::nullopt,
                   std::optional<base::Uuid> activation = std::nullopt) {
        model::Qso q = collection_support::contact(std::move(call));
        q.start_utc = std::move(start);
        q.band = "20m";
        q.mode = "SSB";
        if (profile) q.fields[std::string(operating::ACTIVITY_ID_FIELD)] = profile->to_string();
        if (activation) q.fields[std::string(ACTIVATION_ID_FIELD)] = activation->to_string();
        return q;
    }
    std::vector<base::Uuid> write(std::vector<model::Qso> contacts) {
        return store_->create_contacts_with(std::move(contacts), store::quiet);
    }

    base::Uuid park_, summit_;
};

}  // namespace kelvorn::field::test
