/*
 * Turns a JSON request into one alternative of the Request variant, and answers simple questions
 * about the result. from_value normalises the value, splits off the command name and looks it up
 * in NAMES; the position found there then drives everything else. Commands without fields go
 * through unit, the others through read_variant, which picks a field table and fills the matching
 * struct. The same position is the variant index, so NAMES, EXPECTED, the switch cases and the
 * order of Request::Value must all agree.
 */
#include <array>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/uuid.hpp"

namespace kelvorn::field {

namespace {

constexpr std::string_view REQUEST_EXPECTED = "internally tagged enum Request";

// Ordered as the alternatives of Request::Value. Position 6, for example, is "log", is read by
// case 6 and is requests::Log in the variant, which lets name() go back from value.index() to the
// text.
constexpr std::string_view NAMES[] = {"state", "start",    "resume",  "pause", "finish",  "save_draft", "log",
                                      "context", "contacts", "map", "contact", "trash", "correct"};
// Catches a command added on one side only. It compares counts, so two swapped names would still
// compile.
static_assert(std::size(NAMES) == std::variant_size_v<Request::Value>);

// The record name in the reader's length messages.
constexpr std::string_view EXPECTED[] = {
    "struct variant Request::State",    "struct variant Request::Start",   "struct variant Request::Resume",
    "struct variant Request::Pause",    "struct variant Request::Finish",  "struct variant Request::SaveDraft",
    "struct variant Request::Log",      "struct variant Request::Context", "struct variant Request::Contacts",
    "struct variant Request::Map",      "struct variant Request::Contact", "struct variant Request::Trash",
    "struct variant Request::Correct"};

// Shorthand for a field that must be present and may not be null, the only kind the tables below
// hold.
constexpr json::FieldRule F(std::string_view name) { return {name, true, false}; }
constexpr std::array<json::FieldRule, 1> PROFILE{{F("profile")}};
constexpr std::array<json::FieldRule, 1> ACTIVATION{{F("activation")}};
constexpr std::array<json::FieldRule, 1> DRAFT{{F("draft")}};
constexpr std::array<json::FieldRule, 2> LOG{{F("id"), F("revision")}};
constexpr std::array<json::FieldRule, 1> CALL{{F("call")}};
// The order matters twice: the callback in read_variant picks the member by position, and the
// positional form of a request lists its values in this order.
constexpr std::array<json::FieldRule, 6> CONTACTS{
    {F("profile"), F("offset"), F("limit"), F("query"), F("grid"), F("squares")}};
constexpr std::array<json::FieldRule, 1> ID{{F("id")}};
constexpr std::array<json::FieldRule, 2> TRASH{{F("id"), F("expected_heads")}};
constexpr std::array<json::FieldRule, 3> CORRECT{{F("id"), F("expected_heads"), F("correction")}};

// Keeps the heads in the order received, duplicates included, and gives an empty vector for an
// empty list. Judging them is left to the command.
std::vector<std::string> read_heads(json::Input& in) {
    std::vector<std::string> heads;
    json::read_list(in, [&] { heads.push_back(in.read_string("a string")); });
    return heads;
}

std::uint64_t read_u64(json::Input& in) { return in.read_unsigned(UINT64_MAX, "u64"); }
// Takes the same range as read_u64; only the type name in an error message differs.
std::uint64_t read_usize(json::Input& in) { return in.read_unsigned(UINT64_MAX, "usize"); }

// Pairs a field table with the record name at the same index, so a wrong index shows up as a wrong
// name in messages. The callback runs with the field's position and has to consume exactly that
// field's value from the input.
template <std::size_t N, class F>
void read_fields(json::Input& in, std::size_t index, const std::array<json::FieldRule, N>& rules, F&& read) {
    json::read_record(in, json::RecordShape{EXPECTED[index], rules}, std::forward<F>(read));
}

// Must not be called with 0, 3 or 4: they have no case here and would fall to the default, which
// reads a Correct. from_value sends those three to unit instead.
Request::Value read_variant(std::size_t index, json::Input& in) {
    switch (index) {
        case 1: {
            requests::Start r;
            read_fields(in, index, PROFILE, [&](std::size_t) { r.profile = json::read_uuid(in); });
            return r;
        }
        case 2: {
            requests::Resume r;
            read_fields(in, index, ACTIVATION, [&](std::size_t) { r.activation = json::read_uuid(in); });
            return r;
        }
        case 5: {
            requests::SaveDraft r;
            // The nested draft is read by its own shape, which skips unknown keys, although an
            // unknown key next to "draft" in the request itself is refused.
            read_fields(in, index, DRAFT, [&](std::size_t) { r.draft = std::make_unique<Draft>(Draft::read(in)); });
            return r;
        }
        case 6: {
            requests::Log r;
            read_fields(in, index, LOG, [&](std::size_t i) {
                if (i == 0)
                    r.id = json::read_uuid(in);
                else
                    r.revision = read_u64(in);
            });
            return r;
        }
        case 7: {
            requests::Context r;
            read_fields(in, index, CALL, [&](std::size_t) { in.read_string(r.call, "a string"); });
            return r;
        }
        case 8: {
            requests::Contacts r;
            read_fields(in, index, CONTACTS, [&](std::size_t i) {
                switch (i) {
                    case 0: r.profile = json::read_uuid(in); break;
                    case 1: r.offset = read_usize(in); break;
                    case 2: r.limit = read_usize(in); break;
                    case 3: in.read_string(r.query, "a string"); break;
                    case 4: in.read_string(r.grid, "a string"); break;
                    default: r.squares = in.read_bool(); break;
                }
            });
            return r;
        }
        case 9: {
            requests::Map r;
            read_fields(in, index, PROFILE, [&](std::size_t) { r.profile = json::read_uuid(in); });
            return r;
        }
        case 10: {
            requests::Contact r;
            read_fields(in, index, ID, [&](std::size_t) { r.id = json::read_uuid(in); });
            return r;
        }
        case 11: {
            requests::Trash r;
            read_fields(in, index, TRASH, [&](std::size_t i) {
                if (i == 0)
                    r.id = json::read_uuid(in);
                else
                    r.expected_heads = read_heads(in);
            });
            return r;
        }
        // Stands for position 12, the last command. A command added to NAMES needs its own case
        // above, or its content would be read with the CORRECT table.
        default: {
            requests::Correct r;
            read_fields(in, index, CORRECT, [&](std::size_t i) {
                if (i == 0)
                    r.id = json::read_uuid(in);
                else if (i == 1)
                    r.expected_heads = read_heads(in);
                else
                    r.correction = std::make_unique<Correction>(Correction::read(in));
            });
            return r;
        }
    }
}

// Expects 0, 3 or 4 only; any other position would come back as Finish.
Request::Value unit(std::size_t index) {
    switch (index) {
        case 0: return requests::State{};
        case 3: return requests::Pause{};
        default: return requests::Finish{};
    }
}

}  // namespace

Request Request::from_value(json::Value value) {
    json::Tagged tagged = json::split_tagged(json::normalized(std::move(value)), "command", REQUEST_EXPECTED);
    // A linear search that stops at the first match; ending at the size of NAMES means that no
    // command has this name.
    std::size_t index = 0;
    while (index < std::size(NAMES) && NAMES[index] != tagged.name) ++index;
    if (index == std::size(NAMES)) throw Error(json::msg::unknown_variant(tagged.name, NAMES));
    // With {"command": "pause", "x": 1} the extra member is dropped and a Pause results, but
    // ["pause", 1] leaves one element after the name and throws a length error that expects 0.
    // These positions must match the cases of unit.
    if (index == 0 || index == 3 || index == 4) {
        // Members of the object form are ignored; the positional form takes none.
        if (tagged.positional && !tagged.content.as_array().empty())
            throw Error(json::msg::invalid_length(tagged.content.as_array().size(), json::msg::elements_in_sequence(0)));
        return Request{unit(index)};
    }
    json::TreeInput in(tagged.content);
    return Request{read_variant(index, in)};
}

std::string_view Request::name() const noexcept { return NAMES[value.index()]; }

// Lists its alternatives one by one, so a new command answers false until it is added here. State,
// save_draft, context, contacts, map and contact answer false.
bool Request::announces() const noexcept {
    return std::holds_alternative<requests::Start>(value) || std::holds_alternative<requests::Resume>(value) ||
           std::holds_alternative<requests::Pause>(value) || std::holds_alternative<requests::Finish>(value) ||
           std::holds_alternative<requests::Log>(value) || std::holds_alternative<requests::Trash>(value) ||
           std::holds_alternative<requests::Correct>(value);
}

}  // namespace kelvorn::field
