/*
 * Turns a command's JSON input into the log records, refusing input of the wrong shape. The record
 * readers pair a rule table with a callback: json::read_record passes the position of the matched
 * rule, and the callback reads the value from the same input into the matching member, so table
 * order and callback order have to change together. A Selection goes another way: it is read whole
 * and checked before its one member is handed to the list or filter reader. The enumeration
 * readers turn a position in a name table into an enumerator.
 */
#include "desktop/log/log_records.hpp"

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"

namespace kelvorn::desktop {

namespace {

std::vector<std::string> read_texts(json::Input& in) {
    std::vector<std::string> out;
    json::read_list(in, [&] { out.push_back(in.read_string()); });
    return out;
}

std::vector<base::Uuid> read_uuids(json::Input& in) {
    std::vector<base::Uuid> out;
    json::read_list(in, [&] { out.push_back(json::read_uuid(in)); });
    return out;
}

// Built from LogFilter::FIELDS so that the names and their order stand in one place. The position
// in that list is also the case number in LogFilter::read: "ids" is entry 8 and is read by case 8.
// A new key needs its name in FIELDS, the larger size here and a case there.
constexpr std::array<json::FieldRule, 10> FILTER_RULES = [] {
    std::array<json::FieldRule, 10> rules{};
    for (std::size_t i = 0; i < rules.size(); ++i) rules[i] = json::FieldRule{LogFilter::FIELDS[i], false, true};
    return rules;
}();

constexpr std::array<std::string_view, 2> SELECTION_FORMS{"ids", "filter"};

constexpr json::FieldRule REFERENCE_RULES[] = {{"program", true}, {"code", true}};
constexpr json::FieldRule SPOT_RULES[] = {
    {"call", true}, {"band", false, true}, {"mode", false, true}, {"frequency_hz", false, true},
    {"references", false, true}};
// The seven text keys come first, in the order of the pointers in Draft::read; "fields" stays last
// because positions from 7 on are read as a map.
constexpr json::FieldRule DRAFT_RULES[] = {
    {"call", false, true},  {"band", false, true}, {"mode", false, true},  {"gridsquare", false, true},
    {"dxcc", false, true},  {"cqz", false, true},  {"state", false, true}, {"fields", false, true}};

}  // namespace

LogFilter LogFilter::read(json::Input& in) {
    LogFilter f;
    json::read_record(in, json::RecordShape{"struct LogFilter", FILTER_RULES}, [&](std::size_t i) {
        switch (i) {
            case 0: f.query = in.read_string(); break;
            case 1: f.only_new = in.read_bool(); break;
            case 2: f.unconfirmed = in.read_bool(); break;
            case 3: f.confirmed = in.read_bool(); break;
            case 4: f.bands = read_texts(in); break;
            case 5: f.modes = read_texts(in); break;
            case 6: f.activities = read_texts(in); break;
            case 7: f.grid = in.read_string(); break;
            case 8: f.ids = read_uuids(in); break;
            case 9: f.day = in.read_string(); break;
        }
    });
    return f;
}

Selection Selection::read(json::Input& in) {
    // The key count is checked before any content is read, so that two keys are
    // refused as such whatever the first one holds.
    const json::Value whole = in.read_value();
    // The steps below count on in.fail not returning: as_object would otherwise be reached with a
    // value that is no object, and front with an empty one.
    if (!whole.is_object()) in.fail(json::msg::invalid_type(json::msg::unexpected(whole), "enum Selection"));
    const json::Object& members = whole.as_object();
    if (members.size() != 1) in.fail(json::msg::invalid_value("map", "map with a single key"));
    const json::Member& only = members.front();
    // The table's size stands for no match, as it is no valid position: {"ids": []} gives 0,
    // {"filter": {}} gives 1, and another key leaves 2, which is refused.
    std::size_t form = SELECTION_FORMS.size();
    for (std::size_t i = 0; i < SELECTION_FORMS.size(); ++i)
        if (SELECTION_FORMS[i] == only.key) form = i;
    if (form == SELECTION_FORMS.size()) in.fail(json::msg::unknown_variant(only.key, SELECTION_FORMS));
    // The type each branch returns picks the variant's alternative: the uuid list is index 0,
    // which by_ids tests for.
    return json::read_held(in, only.value, [&](json::Input& content) {
        if (form == 0) return Selection{read_uuids(content)};
        return Selection{LogFilter::read(content)};
    });
}

SpotProbeReference SpotProbeReference::read(json::Input& in) {
    SpotProbeReference r;
    json::read_record(in, json::RecordShape{"struct SpotProbeReference", REFERENCE_RULES}, [&](std::size_t i) {
        (i == 0 ? r.program : r.code) = in.read_string();
    });
    return r;
}

SpotProbe SpotProbe::read(json::Input& in) {
    SpotProbe s;
    json::read_record(in, json::RecordShape{"struct SpotProbe", SPOT_RULES}, [&](std::size_t i) {
        switch (i) {
            case 0: s.call = in.read_string(); break;
            case 1: s.band = in.read_string(); break;
            case 2: s.mode = in.read_string(); break;
            // Null is taken here and means no frequency; a number may use the full unsigned 64-bit
            // range.
            case 3:
                if (in.take_null())
                    s.frequency_hz.reset();
                else
                    s.frequency_hz = in.read_unsigned(UINT64_MAX, "u64");
                break;
            case 4:
                // Emptied first, so that reading this key again would replace the references
                // rather than add to them.
                s.references.clear();
                json::read_list(in, [&] { s.references.push_back(SpotProbeReference::read(in)); });
                break;
        }
    });
    return s;
}

Draft Draft::read(json::Input& in) {
    Draft d;
    std::string* texts[] = {&d.call, &d.band, &d.mode, &d.gridsquare, &d.dxcc, &d.cqz, &d.state};
    json::read_record(in, json::RecordShape{"struct Draft", DRAFT_RULES}, [&](std::size_t i) {
        if (i < 7) {
            *texts[i] = in.read_string();
            return;
        }
        d.fields.clear();
        // A name handed over twice keeps its later text.
        json::read_map(in, [&](const std::string& key) { d.fields.insert_or_assign(key, in.read_string()); });
    });
    return d;
}

// The position of the name becomes the enumerator, so each name table must keep the order of its
// enum: "conflicts" is entry 2 and LogPage::conflicts is 2. The three readers below rest on the
// same rule.
LogPage read_log_page(json::Input& in) { return static_cast<LogPage>(in.read_enum(LOG_PAGE_NAMES)); }
SortBy read_sort_by(json::Input& in) { return static_cast<SortBy>(in.read_enum(SORT_BY_NAMES)); }
Channel read_channel(json::Input& in) { return static_cast<Channel>(in.read_enum(CHANNEL_NAMES)); }
CardVia read_card_via(json::Input& in) { return static_cast<CardVia>(in.read_enum(CARD_VIA_NAMES)); }

}  // namespace kelvorn::desktop
